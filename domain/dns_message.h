// DNS messages (RFC 1035 over UDP) and the resource record that the resolver,
// its cache, the name server and the domain file all share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quoll::domain {

// Record types; the names are used in the domain file, listings and traces.
constexpr std::uint16_t TYPE_NONE = 0;
constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_NS = 2;
constexpr std::uint16_t TYPE_MD = 3;
constexpr std::uint16_t TYPE_MF = 4;
constexpr std::uint16_t TYPE_CNAME = 5;
constexpr std::uint16_t TYPE_SOA = 6;
constexpr std::uint16_t TYPE_MB = 7;
constexpr std::uint16_t TYPE_MG = 8;
constexpr std::uint16_t TYPE_MR = 9;
constexpr std::uint16_t TYPE_NULL = 10;
constexpr std::uint16_t TYPE_WKS = 11;
constexpr std::uint16_t TYPE_PTR = 12;
constexpr std::uint16_t TYPE_HINFO = 13;
constexpr std::uint16_t TYPE_MINFO = 14;
constexpr std::uint16_t TYPE_MX = 15;
constexpr std::uint16_t TYPE_TXT = 16;
constexpr std::uint16_t TYPE_OPT = 41;  // EDNS (RFC 6891): the additional record of a query or reply
constexpr std::uint16_t TYPE_ANY = 255; // questions only

constexpr std::uint16_t CLASS_IN = 1;
constexpr std::uint16_t CLASS_ANY = 255;

// Reply codes.
constexpr std::uint8_t RCODE_NOERROR = 0;
constexpr std::uint8_t RCODE_FORMERR = 1;
constexpr std::uint8_t RCODE_SERVFAIL = 2;
constexpr std::uint8_t RCODE_NXDOMAIN = 3;
constexpr std::uint8_t RCODE_NOTIMP = 4;
constexpr std::uint8_t RCODE_REFUSED = 5;
// Extended (EDNS) code 16: the upper eight bits, 1, go in the OPT record.
constexpr std::uint8_t EXTENDED_RCODE_BADVERS = 1;

// No TTL given: never ages, never expires.
constexpr std::int32_t TTL_NONE = INT32_MIN;

constexpr std::uint16_t DNS_PORT = 53;
constexpr std::size_t DNS_HEADER_SIZE = 12;
constexpr std::size_t QUERY_BUFFER_SIZE = 512;
constexpr std::size_t REPLY_BUFFER_SIZE = 4352;
// A UDP reply to a query without EDNS (RFC 1035 4.2.1).
constexpr std::size_t UDP_REPLY_MAX = 512;
// The most an EDNS reply over UDP carries, whatever the query offers (the
// 2020 DNS flag day: no IP fragments).
constexpr std::size_t EDNS_REPLY_MAX = 1232;
// A message over TCP, after its two-byte length (RFC 1035 4.2.2).
constexpr std::size_t STREAM_MESSAGE_MAX = 65535;
// The OPT record of a reply: root name, type, class, TTL, empty data.
constexpr std::size_t OPT_RECORD_SIZE = 11;
// Longest name on the wire, length octets and the final zero included.
constexpr std::size_t NAME_WIRE_MAX = 255;
constexpr std::size_t LABEL_MAX = 63;

// Where a record came from.
enum class RecordSource : std::uint8_t {
    none = 0,
    file = 1,           // read from the domain file, or already written to it
    question = 4,       // decoded from a received message ...
    answer = 5,
    authority = 6,
    additional = 7,
    local_question = 8, // asked by this system
    inverse_data = 9,   // an address to look for, paired with a reverse question
};

// A: the address, host order.
struct AddressData {
    std::uint32_t address = 0;
    bool operator==(const AddressData&) const = default;
};

// NS, CNAME, MB, MG, MR, PTR (a name) and TXT (a text).
struct TextData {
    std::string text;
    // TXT only: more was there than the one string kept (further strings
    // on the wire, further words in the file), so the record is not whole.
    bool partial = false;
    bool operator==(const TextData&) const = default;
};

struct SoaData {
    std::string primary;
    std::string mailbox;
    std::uint32_t serial = 0;
    std::uint32_t refresh = 0;
    std::uint32_t retry = 0;
    std::uint32_t expire = 0;
    std::uint32_t minimum = 0;
    bool operator==(const SoaData&) const = default;
};

struct HinfoData {
    std::string cpu;
    std::string os;
    bool operator==(const HinfoData&) const = default;
};

struct MxData {
    std::uint16_t preference = 0;
    std::string exchange;
    bool operator==(const MxData&) const = default;
};

// monostate = no data (questions, negative answers, types whose data is not kept).
using RecordData = std::variant<std::monostate, AddressData, TextData, SoaData, HinfoData, MxData>;

struct ResourceRecord {
    RecordSource source = RecordSource::none;
    std::optional<std::string> text;   // the "$origin" line of the domain file; no name, type 0
    std::string name;                  // absolute (ends with "."), compared ignoring case
    std::optional<std::string> origin; // origin in effect when read from the domain file
    std::int32_t ttl = TTL_NONE;       // seconds; 0 = expired
    std::uint16_t rclass = 0;
    std::uint16_t type = TYPE_NONE;
    RecordData data;
    // Negative entries of the cache (learned questions without data): the
    // reply code of the answer that made them, 0 (no data) or 3 (no such name).
    std::uint8_t rcode = 0;

    bool has_data() const { return !std::holds_alternative<std::monostate>(data); }
    bool operator==(const ResourceRecord&) const = default;
};

struct DnsMessage {
    std::uint16_t id = 0;
    bool qr = false;
    std::uint8_t opcode = 0;
    bool aa = false;
    bool tc = false;
    bool rd = false;
    bool ra = false;
    std::uint8_t rcode = 0;
    std::uint16_t qdcount = 0;
    std::uint16_t ancount = 0;
    std::uint16_t nscount = 0;
    std::uint16_t arcount = 0;
    std::vector<ResourceRecord> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authority;
    std::vector<ResourceRecord> additional;

    bool operator==(const DnsMessage&) const = default;
};

enum class DnsError : std::uint8_t {
    none = 0,
    truncated,            // a field reaches past the end of the message
    label_reserved,       // label length 64..191 (reserved label types)
    pointer_forward,      // compression pointer not strictly before the name it continues
    too_many_pointers,    // more compression pointers in one name than any real name needs
    name_too_long,        // over 255 octets
    unsafe_name,          // a byte the domain file cannot carry
    unsafe_string,        // likewise in a character-string, or an empty one
    data_past_end,        // RDLENGTH reaches past the end of the message
    data_length_mismatch, // the data does not fill exactly its RDLENGTH
    bad_name,             // encoding: empty or over-long label in a name's text
    data_mismatch,        // encoding: the record's data does not suit its type
    no_space,             // encoding: the buffer is too small
};

const char* to_string(DnsError error);

// What parse_dns_message made of a message. On failure the sections hold what
// was decoded before the fault, later sections are empty, and the counts keep
// the header's values; callers that want only whole messages check ok().
struct DnsParseResult {
    DnsMessage message;
    DnsError error = DnsError::none;
    std::size_t error_offset = 0; // where in the message decoding failed

    bool ok() const { return error == DnsError::none; }
};

DnsParseResult parse_dns_message(std::span<const std::uint8_t> bytes);
// The same into result, whose lists keep their room (for a reader of many
// messages).
void parse_dns_message(std::span<const std::uint8_t> bytes, DnsParseResult& result);

// A reader of one name at a position of a message: the text with a "." after
// every label ("." for the root), and the bytes it takes at that position.
struct NameRead {
    std::string text;
    std::size_t used = 0;
    DnsError error = DnsError::none;
};
NameRead read_dns_name(std::span<const std::uint8_t> message, std::size_t position);

enum class EmitMode : std::uint8_t {
    whole, // a message that does not fit fails with no_space
    cut,   // the records that do not fit are left out and tc is set
    // An answer or authority RRset (the records of one name, type and class
    // standing together) that does not fit is left out whole with what
    // follows, and tc is set; additional records that do not fit are left
    // out without tc (RFC 2181 9).
    cut_sets,
};

struct DnsEmitResult {
    std::size_t length = 0;
    DnsError error = DnsError::none;
    bool ok() const { return error == DnsError::none; }
};

// The header counts written are the numbers of records actually written: the
// first qdcount questions (no more than the list holds), and every record of a
// section whose count is non-zero.
DnsEmitResult emit_dns_message(const DnsMessage& message, std::span<std::uint8_t> out,
                               EmitMode mode = EmitMode::whole);

// A query for the first question of the list (after skipping leading inverse-query
// data records for opcode 0): recursion desired, no compression. Length 0 when
// there is no question to ask or it does not fit.
std::size_t emit_dns_query(std::uint16_t id, std::uint8_t opcode,
                           std::span<const ResourceRecord> questions, std::span<std::uint8_t> out);

// Whether two records belong to one RRset: name (case ignored), type and class.
bool same_rrset(const ResourceRecord& a, const ResourceRecord& b);
// Whether two names are equal with ASCII case ignored (as strncasecmp in the
// C locale).
bool names_equal(std::string_view a, std::string_view b);

// "A", "MX", ... ; "" for type 0; "{%d}" for types above 16.
std::string type_name(std::uint16_t type);
// The type of a name, case ignored; 0 for an unknown name.
std::uint16_t type_from_name(std::string_view name);
// Whether a record of this type carries data (and which kind).
bool type_has_data(std::uint16_t type);

// Bytes that a name label or a character-string may hold so that the domain
// file carries it as one token: printable ASCII other than blank, "#", ";",
// "(" and ")"; a name label may not hold "." either.
bool safe_text_byte(std::uint8_t byte);

// Dotted text of a host-order address, and back (four decimal numbers 0..255).
std::string format_dotted(std::uint32_t address);
std::optional<std::uint32_t> parse_dotted(std::string_view text);

} // namespace quoll::domain
