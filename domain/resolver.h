// The resolver: names to addresses and back, mail exchangers, through the
// memory cache, the domain file and the configured name servers.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/dns_message.h"

namespace quoll::domain {

struct NameServerEntry {
    std::uint32_t address = 0;
    std::uint32_t timeout = 0; // current reply time-out, ms
    std::uint32_t srtt = 0;    // smoothed round-trip time, ms
    std::uint32_t mdev = 0;    // mean deviation, ms
    std::uint32_t queries = 0;
    std::uint32_t responses = 0;
    std::uint32_t timeouts = 0;
};

// The server list, head first; new servers and the one that answered last
// stand at the head.
extern std::vector<NameServerEntry> name_servers;

struct ResolverSettings {
    std::uint16_t translate = 0;
    std::uint16_t verbose = 0;
    std::int32_t maxwait = 60; // seconds
    std::int16_t retries = 2;
    std::uint16_t trace = 0;
    std::int32_t ttl = 0; // given by the name server to answers without one
    std::uint16_t update = 1;
    std::uint16_t subnet = 1;
    std::int16_t maxclients = 6;
    std::string suffix; // "" = none; otherwise ends with "."
    std::uint16_t cache_clean = 0;
    std::int16_t cache_size = 20;
    std::int16_t cache_wait = 300; // seconds
};
extern ResolverSettings resolver;

// The memory cache, newest first, and the calendar time of its last pass.
extern std::list<ResourceRecord> memory_cache;
extern std::int64_t cache_pass_time;

using RecordList = std::vector<ResourceRecord>;

// One datagram as the resolver's transport hands it over.
struct Datagram {
    std::uint32_t from_address = 0;
    std::uint16_t from_port = 0;
    std::uint16_t to_port = 0; // the local port it arrived on
    std::vector<std::uint8_t> bytes;
};

// The resolver's way to the name servers; the socket layer's UDP unless a
// test puts its own in.
class DnsTransport {
public:
    virtual ~DnsTransport() = default;
    // A datagram endpoint bound to the local port; a handle or -1.
    virtual int open(std::uint16_t port) = 0;
    virtual int send(int handle, std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) = 0;
    // Waits at most timeout_ms for one datagram: 0, or -1 with errno
    // (ERR_ALARM for the time-out, ERR_SESSION_ABORT, others).
    virtual int receive(int handle, std::uint32_t timeout_ms, Datagram& out) = 0;
    virtual void close(int handle) = 0;
    // One query over TCP to port 53 of the server (RFC 7766: a truncated
    // reply is asked again this way): 0 and the reply's bytes, or -1 with
    // errno when no whole reply came within timeout_ms.
    virtual int ask_stream(std::uint32_t address, std::span<const std::uint8_t> query, std::uint32_t timeout_ms,
                           std::vector<std::uint8_t>& reply);
    virtual std::uint32_t now_ms() = 0;
    // 16 random bits, unpredictable to anyone off the host.
    virtual std::uint16_t random16() = 0;
};
// Null puts the socket layer's transport back.
void set_dns_transport(DnsTransport* transport);
DnsTransport& dns_transport();

// Counters of the resolver's exchanges with the name servers.
struct ResolverCounters {
    std::uint32_t replies_ignored = 0; // wrong source, port, ID or question
    std::uint32_t replies_damaged = 0; // accepted, but not wholly decoded
    std::uint32_t truncated = 0;       // replies with tc set, asked again over TCP
    std::uint32_t stream_failed = 0;   // of those, no whole reply over TCP
};
extern ResolverCounters resolver_counters;

// A server at the head of the list; whether one with the address was removed.
void name_server_add(std::uint32_t address, std::uint32_t timeout_ms);
bool name_server_drop(std::uint32_t address);

// Hooks to layers the resolver sits beside.
struct ResolverHooks {
    // The metric of the route to an address; -1 when there is none.
    long (*route_metric)(std::uint32_t address) = nullptr;
    // Whether start-up has finished (queries go out only then); null: yes.
    bool (*started)() = nullptr;
};
extern ResolverHooks resolver_hooks;

bool record_matches(std::span<const ResourceRecord> questions, const ResourceRecord& record);
RecordList cache_take(std::span<const ResourceRecord> questions);
void cache_add(RecordList list);
void cache_dump();
std::string qualify_name(const std::string& name);
// The same into out (not name itself), in the room it has.
void qualify_name_into(const std::string& name, std::string& out);

// What a lookup learned beside its records, for the reply code of an answer
// without records.
struct LookupOutcome {
    bool asked = false;     // a name server was asked
    bool answered = false;  // and its reply was taken
    bool negative = false;  // a negative entry of the cache answered
    std::uint8_t rcode = 0; // the reply's code, or the negative entry's
};

// Whether a record's time to live has run out (it is never answered).
bool record_expired(const ResourceRecord& record);

RecordList dns_query(RecordList questions);
RecordList dns_query(RecordList questions, LookupOutcome* outcome);
// The answer section for a question of another host: the records of the
// name and type, after the aliases (CNAME) that lead to them, whole RRsets
// only; outcome tells of the last name asked.
RecordList resolve_answer(const std::string& name, std::uint16_t type, LookupOutcome& outcome);
// The same from live records of the memory cache alone, without waiting;
// none when the cache cannot give it so.
std::optional<RecordList> resolve_answer_at_once(const std::string& name, std::uint16_t type);
// The same into answer, whose records' room is used again; false when the
// cache cannot give it so.
bool resolve_answer_at_once(const std::string& name, std::uint16_t type, RecordList& answer);
// Whether the memory cache or the domain file holds a live record of the
// name, or of a name below it (so the name exists, RFC 8020).
bool name_exists(const std::string& name);
// The SOA of the closest zone around the name that the memory cache or the
// domain file knows (file_only: the domain file's alone, also when its TTL
// has run out).
std::optional<ResourceRecord> zone_soa(const std::string& name, bool file_only = false);
// The TTL that a domain-file record without one goes out with: the ttl
// setting when above 0, else its zone's SOA minimum where the file holds
// that SOA, else an hour.
std::int32_t permanent_ttl(const std::string& name);
RecordList resolve_records(const std::string& name, std::uint16_t type, bool follow);
std::uint32_t resolve_name(const std::string& text);
std::optional<std::string> resolve_address(std::uint32_t address, bool shorten);
// The reverse question and its inverse-query data for an address.
RecordList reverse_questions(std::uint32_t address);
std::uint32_t resolve_mail_host(const std::string& name);
constexpr int MAIL_HOSTS = 5;
int resolve_mail_hosts(const std::string& name, std::uint32_t excluded, std::uint32_t (&table)[MAIL_HOSTS]);
RecordList resolve_mailbox(const std::string& name);

// Prints a decoded message on the standard output stream.
void dns_trace(const DnsMessage& message, std::uint32_t rtt);

// Installs the address translator for the address formatting.
void resolver_init();
// Back to the start state: no servers, empty cache, start settings.
void resolver_reset();

int domain_command(int argc, char** argv, void* context);

} // namespace quoll::domain
