// DNS message decoding and encoding.
#include "domain/dns_message.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quoll::domain {

namespace {

// A name of 255 octets has at most 127 labels; no real compressor needs more
// pointers than that, and the cap keeps pointer chains from costing more than
// a few hundred steps per name.
constexpr int NAME_POINTERS_MAX = 127;

// The index is the type number, so the order must match the TYPE_ constants: slot 15 is "MX"
// because TYPE_MX is 15. Slot 0 is empty text, which type_name returns for type 0 and
// type_from_name leaves out by starting its search at 1.
constexpr std::array<const char*, 17> TYPE_NAMES = {
    "", "A", "NS", "MD", "MF", "CNAME", "SOA", "MB", "MG", "MR",
    "NULL", "WKS", "PTR", "HINFO", "MINFO", "MX", "TXT",
};

// Types whose data is exactly one domain name, held as TextData. read_data, write_data and
// type_has_data all branch on this, so adding a type here changes decoding, encoding and the data
// test together. SOA and MX have other fields beside their names and get branches of their own.
bool is_name_type(std::uint16_t type) {
    switch (type) {
    case TYPE_NS:
    case TYPE_CNAME:
    case TYPE_MB:
    case TYPE_MG:
    case TYPE_MR:
    case TYPE_PTR:
        return true;
    default:
        return false;
    }
}

// There is no bounds check here: the caller must know that at + 1 is inside b, which Reader
// ensures by calling take first. The bytes 0x01 0x2C give 0x012C, or 300.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Each byte is widened before its shift, because a plain byte promotes to signed int and a value
// of 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Reads fields in order up to an end; keeps its first error, after which
// every read yields zero or empty text.
DnsError read_name(std::span<const std::uint8_t> message, std::size_t position, std::string& text, std::size_t& used);

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> message) : message_(message), end_(message.size()) {}

    bool failed() const { return error_ != DnsError::none; }
    DnsError error() const { return error_; }
    std::size_t error_offset() const { return error_offset_; }
    std::size_t position() const { return position_; }
    std::size_t remaining() const { return failed() ? 0 : end_ - position_; }

    // Only the first error is recorded. The offset is the current position, and since a refused
    // read does not advance, it normally points at the start of the field that did not fit.
    void fail(DnsError error) {
        if (!failed()) {
            error_ = error;
            error_offset_ = position_;
        }
    }

    // Confines the reads to [position, end); reading across end fails with
    // the error given.
    void limit(std::size_t end, DnsError overrun) {
        // The caller must keep position_ <= end <= message size, because the room left is computed
        // as the unsigned difference end_ - position_ and would wrap to a huge number otherwise.
        end_ = end;
        overrun_ = overrun;
    }
    void unlimit() {
        end_ = message_.size();
        overrun_ = DnsError::truncated;
    }

    // take has already moved the position past the field, so the value is read from behind it. The
    // same holds for u16 and u32.
    std::uint8_t u8() { return take(1) ? message_[position_ - 1] : 0; }
    std::uint16_t u16() { return take(2) ? be16(message_, position_ - 2) : 0; }
    std::uint32_t u32() { return take(4) ? be32(message_, position_ - 4) : 0; }

    std::string name() {
        std::string text;
        name_into(text);
        return text;
    }

    // The same into text, in the room it has.
    void name_into(std::string& text) {
        text.clear();
        if (failed()) return;
        std::size_t used = 0;
        const DnsError error = read_name(message_, position_, text, used);
        if (error != DnsError::none) {
            // Running off the message inside a record's data is running off the data.
            fail(error == DnsError::truncated ? overrun_ : error);
            return;
        }
        if (used > end_ - position_) {
            text.clear();
            fail(overrun_);
            return;
        }
        position_ += used;
    }

    // A character-string: a length octet and that many bytes, all of which
    // the domain file must be able to carry.
    std::string character_string(bool check) {
        // The length octet is consumed before the text is tested, so the offset of a later error
        // here is that of the text's first byte. With check false the bytes may be anything and
        // the string may be empty, but the length must still fit.
        std::uint8_t length = u8();
        if (failed()) return {};
        if (length > end_ - position_) {
            fail(overrun_);
            return {};
        }
        std::string text(reinterpret_cast<const char*>(message_.data() + position_), length);
        if (check) {
            bool safe = length > 0 && std::all_of(text.begin(), text.end(), [](char c) {
                return safe_text_byte(static_cast<std::uint8_t>(c));
            });
            if (!safe) {
                fail(DnsError::unsafe_string);
                return {};
            }
        }
        position_ += length;
        return text;
    }

    // No range check is made; read_data passes the end of the record's data, which read_record has
    // already held against the end of the message.
    void skip_to(std::size_t at) {
        if (!failed()) position_ = at;
    }

private:
    bool take(std::size_t n) {
        if (failed()) return false;
        // Comparing with the difference instead of adding n to the position avoids overflow, and
        // relies on position_ never exceeding end_. On failure nothing is consumed.
        if (n > end_ - position_) {
            fail(overrun_);
            return false;
        }
        position_ += n;
        return true;
    }

    std::span<const std::uint8_t> message_;
    std::size_t position_ = 0;
    std::size_t end_;
    // The error reported when a read crosses end_: truncated for the message as a whole,
    // data_length_mismatch while a record's data is being read.
    DnsError overrun_ = DnsError::truncated;
    DnsError error_ = DnsError::none;
    std::size_t error_offset_ = 0;
};

void read_data(Reader& in, ResourceRecord& record, std::size_t data_end) {
    const std::uint16_t type = record.type;
    if (type == TYPE_A) {
        if (data_end - in.position() != 4) {
            in.fail(DnsError::data_length_mismatch);
            return;
        }
        record.data = AddressData{in.u32()};
    } else if (is_name_type(type)) {
        record.data = TextData{in.name()};
    } else if (type == TYPE_SOA) {
        SoaData soa;
        soa.primary = in.name();
        soa.mailbox = in.name();
        soa.serial = in.u32();
        soa.refresh = in.u32();
        soa.retry = in.u32();
        soa.expire = in.u32();
        soa.minimum = in.u32();
        record.data = std::move(soa);
    } else if (type == TYPE_HINFO) {
        HinfoData hinfo;
        hinfo.cpu = in.character_string(true);
        hinfo.os = in.character_string(true);
        record.data = std::move(hinfo);
    } else if (type == TYPE_MX) {
        MxData mx;
        mx.preference = in.u16();
        mx.exchange = in.name();
        record.data = std::move(mx);
    } else if (type == TYPE_TXT) {
        // The first character-string is kept; the others must still be well
        // formed and fill the data exactly.
        TextData txt{in.character_string(true)};
        while (!in.failed() && in.position() < data_end) {
            in.character_string(false);
            txt.partial = true;
        }
        record.data = std::move(txt);
    } else {
        in.skip_to(data_end);
    }
    if (!in.failed() && in.position() != data_end) in.fail(DnsError::data_length_mismatch);
}

bool read_question(Reader& in, ResourceRecord& record) {
    record.source = RecordSource::question;
    in.name_into(record.name);
    record.type = in.u16();
    record.rclass = in.u16();
    record.ttl = 0;
    return !in.failed();
}

bool read_record(Reader& in, ResourceRecord& record, RecordSource source) {
    record.source = source;
    in.name_into(record.name);
    record.type = in.u16();
    record.rclass = in.u16();
    std::uint32_t ttl = in.u32();
    // RFC 2181 8: a TTL with the top bit set is taken as zero. An OPT
    // record's TTL field holds the extended code, version and flags instead
    // (RFC 6891 6.1.3), kept bit for bit.
    if (record.type == TYPE_OPT)
        record.ttl = static_cast<std::int32_t>(ttl);
    else
        record.ttl = ttl & 0x80000000u ? 0 : static_cast<std::int32_t>(ttl);
    std::uint16_t data_length = in.u16();
    if (in.failed()) return false;
    if (data_length > in.remaining()) {
        in.fail(DnsError::data_past_end);
        return false;
    }
    // The next record starts at the data start plus RDLENGTH, whatever the type.
    const std::size_t data_end = in.position() + data_length;
    in.limit(data_end, DnsError::data_length_mismatch);
    read_data(in, record, data_end);
    in.unlimit();
    return !in.failed();
}

// Writes fields in order; an overflow leaves the position past the end and
// is checked by the caller.
class Writer {
public:
    explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

    bool overflow() const { return overflow_; }
    std::size_t position() const { return position_; }

    // Clears the overflow as well, so writing can go on after a record is taken back. The position
    // is not checked: it must lie within the buffer.
    void rewind(std::size_t position) {
        position_ = position;
        overflow_ = false;
    }

    void u8(std::uint8_t v) {
        if (!room(1)) return;
        out_[position_++] = v;
    }
    void u16(std::uint16_t v) {
        if (!room(2)) return;
        out_[position_++] = static_cast<std::uint8_t>(v >> 8);
        out_[position_++] = static_cast<std::uint8_t>(v);
    }
    // The halves are checked separately: with only two bytes of room the upper half is written and
    // the lower one sets the overflow.
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::string_view text) {
        if (!room(text.size())) return;
        std::copy(text.begin(), text.end(), out_.begin() + static_cast<std::ptrdiff_t>(position_));
        position_ += text.size();
    }
    // Fills in a field that was written earlier and does not move the position. There is no bounds
    // check, so the caller must first make sure that writing the field did not overflow.
    void put16_at(std::size_t at, std::uint16_t v) {
        out_[at] = static_cast<std::uint8_t>(v >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(v);
    }

private:
    bool room(std::size_t n) {
        // Once set, the overflow refuses every write until rewind, so a short field cannot slip in
        // after a longer one that was dropped. A refused write does not move position_, which
        // keeps the subtraction from wrapping.
        if (overflow_ || n > out_.size() - position_) {
            overflow_ = true;
            return false;
        }
        return true;
    }

    std::span<std::uint8_t> out_;
    std::size_t position_ = 0;
    bool overflow_ = false;
};

// Splits a name's text into labels; false for an empty or over-long label or
// a name over 255 octets. "" and "." are the root.
bool split_name(std::string_view name, std::vector<std::string_view>& labels) {
    // The labels are views into the caller's text and are valid only as long as that text is.
    labels.clear();
    if (name == "." || name.empty()) return true;
    if (name.back() == '.') name.remove_suffix(1);
    // Starts at 1 for the final zero octet, and each label adds its length octet and its bytes:
    // "a.bc." comes to 1 + 2 + 3 = 6.
    std::size_t wire = 1;
    while (true) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        // An empty label comes from a leading dot or from two dots in a row, as in "a..b". One dot
        // at the end was already removed above and is allowed.
        if (label.empty() || label.size() > LABEL_MAX) return false;
        wire += label.size() + 1;
        if (wire > NAME_WIRE_MAX) return false;
        labels.push_back(label);
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

struct CompressionEntry {
    // The rest of a name from one label on, as "a.b" (no final dot), viewing
    // the text of a record of the message being written.
    std::string_view suffix;
    std::uint16_t offset;
};

// Encoding never waits, so one compression table and one label list, which
// keep their room, serve every message.
struct EncoderScratch {
    std::vector<CompressionEntry> table;
    std::vector<std::string_view> labels;
};

EncoderScratch& encoder_scratch() {
    static EncoderScratch scratch;
    return scratch;
}

class Encoder {
public:
    explicit Encoder(std::span<std::uint8_t> out)
        : out_(out), table_(encoder_scratch().table), labels_(encoder_scratch().labels) {
        table_.clear();
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    Writer& writer() { return out_; }
    std::size_t mark_table() const { return table_.size(); }
    // The mark must come from an earlier mark_table call; entries added since then are removed,
    // the older ones stay.
    void drop_table(std::size_t mark) { table_.resize(mark); }

    // Writes a name, taking the longest rest of it already written as a
    // pointer (compared exactly: case counts).
    bool name(std::string_view text, bool compress) {
        if (!split_name(text, labels_)) return false;
        // The labels view the text: the rest of the name from a label on is
        // the text from that label to its end, without the final dot.
        const std::string_view whole =
            labels_.empty() ? std::string_view{}
                            : std::string_view(labels_.front().data(),
                                               static_cast<std::size_t>(labels_.back().data() + labels_.back().size() -
                                                                        labels_.front().data()));
        for (std::size_t i = 0; i < labels_.size(); ++i) {
            if (compress) {
                const std::string_view suffix = whole.substr(static_cast<std::size_t>(labels_[i].data() - whole.data()));
                auto found = std::find_if(table_.begin(), table_.end(),
                                          [&](const CompressionEntry& e) { return e.suffix == suffix; });
                if (found != table_.end()) {
                    out_.u16(static_cast<std::uint16_t>(0xC000 | found->offset));
                    return true;
                }
                // Pointers carry 14 bits of offset; names written further on
                // are not remembered.
                if (out_.position() < 0x4000 && !out_.overflow())
                    table_.push_back({suffix, static_cast<std::uint16_t>(out_.position())});
            }
            out_.u8(static_cast<std::uint8_t>(labels_[i].size()));
            out_.bytes(labels_[i]);
        }
        out_.u8(0);
        return true;
    }

private:
    Writer out_;
    std::vector<CompressionEntry>& table_;
    std::vector<std::string_view>& labels_;
};

// False only for a text too long for its one length octet; true does not mean that it fitted the
// buffer.
bool character_string(Writer& out, std::string_view text) {
    if (text.size() > 255) return false;
    out.u8(static_cast<std::uint8_t>(text.size()));
    out.bytes(text);
    return true;
}

// Returns data_mismatch when the variant holds another alternative than the type calls for, or
// when a name or string in it cannot be encoded. Running out of room is not reported here:
// write_record and the put step of emit_dns_message look at the overflow flag.
DnsError write_data(Encoder& enc, const ResourceRecord& record) {
    Writer& out = enc.writer();
    const std::uint16_t type = record.type;
    // A type without kept data must come with monostate, and its record goes out with a data
    // length of 0.
    if (!type_has_data(type)) return record.has_data() ? DnsError::data_mismatch : DnsError::none;
    if (type == TYPE_A) {
        const auto* a = std::get_if<AddressData>(&record.data);
        if (a == nullptr) return DnsError::data_mismatch;
        out.u32(a->address);
    } else if (is_name_type(type)) {
        const auto* t = std::get_if<TextData>(&record.data);
        if (t == nullptr || !enc.name(t->text, true)) return DnsError::data_mismatch;
    } else if (type == TYPE_SOA) {
        const auto* soa = std::get_if<SoaData>(&record.data);
        if (soa == nullptr || !enc.name(soa->primary, true) || !enc.name(soa->mailbox, true))
            return DnsError::data_mismatch;
        out.u32(soa->serial);
        out.u32(soa->refresh);
        out.u32(soa->retry);
        out.u32(soa->expire);
        out.u32(soa->minimum);
    } else if (type == TYPE_HINFO) {
        const auto* h = std::get_if<HinfoData>(&record.data);
        if (h == nullptr || !character_string(out, h->cpu) || !character_string(out, h->os))
            return DnsError::data_mismatch;
    } else if (type == TYPE_MX) {
        const auto* mx = std::get_if<MxData>(&record.data);
        if (mx == nullptr) return DnsError::data_mismatch;
        out.u16(mx->preference);
        if (!enc.name(mx->exchange, true)) return DnsError::data_mismatch;
    } else if (type == TYPE_TXT) {
        const auto* t = std::get_if<TextData>(&record.data);
        if (t == nullptr) return DnsError::data_mismatch;
        // A text longer than one character-string goes out in pieces of 255.
        std::string_view rest = t->text;
        // The body runs at least once, so an empty text still gives one string of length 0. A text
        // of 300 bytes goes out as 255 and 45; read_data would keep only the first of these.
        do {
            std::string_view piece = rest.substr(0, 255);
            character_string(out, piece);
            rest.remove_prefix(piece.size());
        } while (!rest.empty());
    }
    return DnsError::none;
}

DnsError write_question(Encoder& enc, const ResourceRecord& q) {
    if (!enc.name(q.name, true)) return DnsError::bad_name;
    enc.writer().u16(q.type);
    enc.writer().u16(q.rclass);
    return DnsError::none;
}

DnsError write_record(Encoder& enc, const ResourceRecord& r) {
    Writer& out = enc.writer();
    if (!enc.name(r.name, true)) return DnsError::bad_name;
    out.u16(r.type);
    out.u16(r.rclass);
    // RFC 2181 8: TTLs go out as 0..2^31-1; "no TTL" and negative values as
    // 0. An OPT record's field is its flags, as they are.
    if (r.type == TYPE_OPT)
        out.u32(static_cast<std::uint32_t>(r.ttl));
    else
        out.u32(r.ttl < 0 ? 0u : static_cast<std::uint32_t>(r.ttl));
    const std::size_t length_at = out.position();
    out.u16(0);
    DnsError error = write_data(enc, r);
    if (error != DnsError::none || out.overflow()) return error;
    const std::size_t data_length = out.position() - length_at - 2;
    if (data_length > 0xFFFF) return DnsError::data_mismatch;
    out.put16_at(length_at, static_cast<std::uint16_t>(data_length));
    return DnsError::none;
}

} // namespace

const char* to_string(DnsError error) {
    switch (error) {
    case DnsError::none: return "no error";
    case DnsError::truncated: return "message truncated";
    case DnsError::label_reserved: return "reserved label type";
    case DnsError::pointer_forward: return "compression pointer not backwards";
    case DnsError::too_many_pointers: return "too many compression pointers";
    case DnsError::name_too_long: return "name over 255 octets";
    case DnsError::unsafe_name: return "name holds a byte the domain file cannot carry";
    case DnsError::unsafe_string: return "string empty or holds a byte the domain file cannot carry";
    case DnsError::data_past_end: return "record data past the end of the message";
    case DnsError::data_length_mismatch: return "record data does not fill its length";
    case DnsError::bad_name: return "name cannot be encoded";
    case DnsError::data_mismatch: return "record data does not suit its type";
    case DnsError::no_space: return "message does not fit its buffer";
    }
    return "unknown error";
}

bool safe_text_byte(std::uint8_t byte) {
    // Leaves 0x21 to 0x7E. The "." passes, because a character-string may hold it; read_dns_name
    // refuses it in labels separately.
    if (byte <= 0x20 || byte >= 0x7F) return false;
    switch (byte) {
    case '#':
    case ';':
    case '(':
    case ')':
        return false;
    default:
        return true;
    }
}

namespace {

// A name read into text (empty on an error), and the bytes it takes at its position.
DnsError read_name(std::span<const std::uint8_t> message, std::size_t position, std::string& text, std::size_t& used) {
    std::size_t at = position;
    // Each pointer must lead strictly before the place where the labels it
    // continues began (RFC 9267 2.1), so positions only fall and no cycle,
    // self-pointer or forward pointer can keep the reader going.
    std::size_t segment_start = position;
    bool jumped = false;
    int pointers = 0;
    std::size_t wire = 1; // the final zero
    used = 0;
    auto fail = [&](DnsError error) {
        text.clear();
        used = 0;
        return error;
    };
    while (true) {
        if (at >= message.size()) return fail(DnsError::truncated);
        const std::uint8_t c = message[at];
        if (c >= 0xC0) {
            if (at + 1 >= message.size()) return fail(DnsError::truncated);
            const std::size_t target = static_cast<std::size_t>(c & 0x3F) << 8 | message[at + 1];
            if (!jumped) used = at + 2 - position;
            jumped = true;
            if (target >= segment_start) return fail(DnsError::pointer_forward);
            if (++pointers > NAME_POINTERS_MAX) return fail(DnsError::too_many_pointers);
            at = segment_start = target;
            continue;
        }
        if (c >= 0x40) return fail(DnsError::label_reserved);
        if (c == 0) {
            if (!jumped) used = at + 1 - position;
            break;
        }
        wire += c + 1u;
        if (wire > NAME_WIRE_MAX) return fail(DnsError::name_too_long);
        if (c > message.size() - at - 1) return fail(DnsError::truncated);
        for (std::size_t i = 1; i <= c; ++i) {
            const std::uint8_t b = message[at + i];
            if (b == '.' || !safe_text_byte(b)) return fail(DnsError::unsafe_name);
        }
        text.append(reinterpret_cast<const char*>(message.data() + at + 1), c);
        text += '.';
        at += 1u + c;
    }
    if (text.empty()) text.push_back('.');
    // A "$" at the start of a line is a directive in the domain file.
    if (text.front() == '$') return fail(DnsError::unsafe_name);
    return DnsError::none;
}

// A record as a new one, its name's room kept.
void reset_record(ResourceRecord& r) {
    std::string name = std::move(r.name);
    r = ResourceRecord{};
    name.clear();
    r.name = std::move(name);
}

// Reads up to count records into list, each into the room of the element
// it replaces; the list ends after the last one read whole.
template <typename Read>
void read_section(Reader& in, std::uint16_t count, std::vector<ResourceRecord>& list, Read read) {
    std::size_t n = 0;
    for (std::uint16_t i = 0; i < count && !in.failed(); ++i) {
        if (n == list.size())
            list.emplace_back();
        else
            reset_record(list[n]);
        if (read(list[n])) ++n;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
}

} // namespace

NameRead read_dns_name(std::span<const std::uint8_t> message, std::size_t position) {
    NameRead result;
    result.error = read_name(message, position, result.text, result.used);
    return result;
}

DnsParseResult parse_dns_message(std::span<const std::uint8_t> bytes) {
    DnsParseResult result;
    parse_dns_message(bytes, result);
    return result;
}

void parse_dns_message(std::span<const std::uint8_t> bytes, DnsParseResult& result) {
    DnsMessage& m = result.message;
    {
        // Everything as in a new result, but the room of the sections.
        DnsMessage fresh;
        fresh.questions.swap(m.questions);
        fresh.answers.swap(m.answers);
        fresh.authority.swap(m.authority);
        fresh.additional.swap(m.additional);
        result = DnsParseResult{};
        m.questions.swap(fresh.questions);
        m.answers.swap(fresh.answers);
        m.authority.swap(fresh.authority);
        m.additional.swap(fresh.additional);
    }
    Reader in(bytes);
    m.id = in.u16();
    const std::uint16_t flags = in.u16();
    m.qdcount = in.u16();
    m.ancount = in.u16();
    m.nscount = in.u16();
    m.arcount = in.u16();
    if (in.failed()) {
        m.questions.clear();
        m.answers.clear();
        m.authority.clear();
        m.additional.clear();
        result.error = in.error();
        result.error_offset = in.error_offset();
        return;
    }
    m.qr = (flags & 0x8000) != 0;
    m.opcode = static_cast<std::uint8_t>(flags >> 11 & 0x0F);
    m.aa = (flags & 0x0400) != 0;
    m.tc = (flags & 0x0200) != 0;
    m.rd = (flags & 0x0100) != 0;
    m.ra = (flags & 0x0080) != 0;
    m.rcode = static_cast<std::uint8_t>(flags & 0x0F);

    // Records are appended one by one as they decode; nothing is reserved by
    // the counts, which a sender may set to anything.
    read_section(in, m.qdcount, m.questions, [&](ResourceRecord& q) { return read_question(in, q); });
    const struct {
        std::uint16_t count;
        std::vector<ResourceRecord>* list;
        RecordSource source;
    } sections[] = {
        {m.ancount, &m.answers, RecordSource::answer},
        {m.nscount, &m.authority, RecordSource::authority},
        {m.arcount, &m.additional, RecordSource::additional},
    };
    for (const auto& section : sections)
        read_section(in, section.count, *section.list,
                     [&](ResourceRecord& r) { return read_record(in, r, section.source); });
    result.error = in.error();
    result.error_offset = in.error_offset();
}

DnsEmitResult emit_dns_message(const DnsMessage& message, std::span<std::uint8_t> out, EmitMode mode) {
    DnsEmitResult result;
    if (out.size() < DNS_HEADER_SIZE) {
        result.error = DnsError::no_space;
        return result;
    }
    Encoder enc(out);
    Writer& w = enc.writer();
    w.rewind(DNS_HEADER_SIZE);
    bool cut = false;
    // Writes one record; on running out of room in cut mode takes it back
    // (with the names it taught the compression table) and stops there.
    auto put = [&](const ResourceRecord& r, bool question) -> bool {
        const std::size_t start = w.position();
        const std::size_t mark = enc.mark_table();
        DnsError error = question ? write_question(enc, r) : write_record(enc, r);
        if (error == DnsError::none && w.overflow()) error = DnsError::no_space;
        if (error == DnsError::none) return true;
        if (error == DnsError::no_space && mode != EmitMode::whole) {
            w.rewind(start);
            enc.drop_table(mark);
            cut = true;
        } else {
            result.error = error;
        }
        return false;
    };

    std::uint16_t counts[4] = {0, 0, 0, 0};
    const std::size_t questions = std::min<std::size_t>(message.qdcount, message.questions.size());
    for (std::size_t i = 0; i < questions && put(message.questions[i], true); ++i) ++counts[0];
    const struct {
        std::uint16_t count;
        const std::vector<ResourceRecord>* list;
    } sections[] = {
        {message.ancount, &message.answers},
        {message.nscount, &message.authority},
        {message.arcount, &message.additional},
    };
    if (mode == EmitMode::cut_sets) {
        // Whole RRsets: a set that does not fit is taken back with the
        // records of it already written.
        for (int s = 0; s < 3; ++s) {
            if (sections[s].count == 0 || !result.ok() || cut) continue;
            const auto& list = *sections[s].list;
            std::size_t i = 0;
            while (i < list.size() && !cut && result.ok()) {
                std::size_t end = i + 1;
                while (end < list.size() && same_rrset(list[i], list[end])) ++end;
                const std::size_t start = w.position();
                const std::size_t mark = enc.mark_table();
                const std::uint16_t before = counts[s + 1];
                bool whole = end - i <= std::size_t{0xFFFF} - before;
                for (std::size_t k = i; k < end && whole; ++k) {
                    if (!put(list[k], false)) whole = false;
                    else ++counts[s + 1];
                }
                if (!result.ok()) break;
                if (!whole) {
                    w.rewind(start);
                    enc.drop_table(mark);
                    counts[s + 1] = before;
                    // Additional data is a help, not the answer: its leaving
                    // out sets no tc.
                    cut = s < 2;
                    break;
                }
                i = end;
            }
        }
    } else {
        for (int s = 0; s < 3; ++s) {
            if (sections[s].count == 0 || !result.ok() || cut) continue;
            for (const ResourceRecord& r : *sections[s].list) {
                if (counts[s + 1] == 0xFFFF || !put(r, false)) break;
                ++counts[s + 1];
            }
        }
    }
    if (!result.ok()) return result;

    const std::size_t length = w.position();
    w.rewind(0);
    w.u16(message.id);
    const bool tc = message.tc || cut;
    w.u16(static_cast<std::uint16_t>((message.qr ? 0x8000 : 0) | (message.opcode & 0x0F) << 11 |
                                     (message.aa ? 0x0400 : 0) | (tc ? 0x0200 : 0) | (message.rd ? 0x0100 : 0) |
                                     (message.ra ? 0x0080 : 0) | (message.rcode & 0x0F)));
    for (std::uint16_t c : counts) w.u16(c);
    result.length = length;
    return result;
}

std::size_t emit_dns_query(std::uint16_t id, std::uint8_t opcode, std::span<const ResourceRecord> questions,
                           std::span<std::uint8_t> out) {
    std::size_t first = 0;
    if (opcode == 0)
        while (first < questions.size() && questions[first].source == RecordSource::inverse_data) ++first;
    // Covers an empty list as well as one that holds nothing but leading inverse-query data.
    if (first == questions.size()) return 0;
    const ResourceRecord& q = questions[first];
    Encoder enc(out);
    Writer& w = enc.writer();
    w.u16(id);
    // 0x0100 is the recursion-desired bit; the other flags stay zero.
    w.u16(static_cast<std::uint16_t>((opcode & 0x0F) << 11 | 0x0100));
    w.u16(1);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    if (!enc.name(q.name, false)) return 0;
    w.u16(q.type);
    w.u16(q.rclass);
    // The overflow flag stays set once a write is refused, so this one test covers the header and
    // all later fields, and a buffer of any size may be passed.
    return w.overflow() ? 0 : w.position();
}

bool same_rrset(const ResourceRecord& a, const ResourceRecord& b) {
    return a.type == b.type && a.rclass == b.rclass && names_equal(a.name, b.name);
}

namespace {

bool bytes_equal_folded(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x == y) continue;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Eight bytes a step: 'A' to 'Z' given bit 5 where no byte has its top
    // bit (the sums then stay inside their bytes); others byte by byte.
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t TOPS = 0x8080808080808080u;
    auto fold = [](std::uint64_t w) {
        return w | ((w + (0x80 - 'A') * ONES) & ~(w + (0x7F - 'Z') * ONES) & TOPS) >> 2;
    };
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x == y) continue;
        if ((x | y) & TOPS) {
            if (!bytes_equal_folded(a.data() + i, b.data() + i, 8)) return false;
        } else if (fold(x) != fold(y)) {
            return false;
        }
    }
    return bytes_equal_folded(a.data() + i, b.data() + i, a.size() - i);
}

std::string type_name(std::uint16_t type) {
    // Above the table the number is printed in braces, so type 255 gives "{255}". The longest such
    // text, "{65535}", fits the buffer.
    if (type < TYPE_NAMES.size()) return TYPE_NAMES[type];
    char text[16];
    std::snprintf(text, sizeof text, "{%d}", type);
    return text;
}

std::uint16_t type_from_name(std::string_view name) {
    for (std::uint16_t t = 1; t < TYPE_NAMES.size(); ++t) {
        std::string_view known = TYPE_NAMES[t];
        // The sizes must be equal before the comparison, which reads as many characters from name
        // as the known text has. Only the caller's letters are folded to upper case, so entries in
        // the table must be upper case.
        if (known.size() == name.size() &&
            std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
                return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : b);
            }))
            return t;
    }
    return TYPE_NONE;
}

// Must agree with the branches of write_data: a type added only here would pass its first test,
// match no branch and go out with empty data and no error.
bool type_has_data(std::uint16_t type) {
    return type == TYPE_A || is_name_type(type) || type == TYPE_SOA || type == TYPE_HINFO || type == TYPE_MX ||
           type == TYPE_TXT;
}

std::string format_dotted(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, address >> 16 & 0xFF, address >> 8 & 0xFF,
                  address & 0xFF);
    return text;
}

std::optional<std::uint32_t> parse_dotted(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        std::uint32_t value = 0;
        // At most three digits are taken, so value cannot exceed 999. In "1234" the 4 is left over
        // and fails the next test. Leading zeros are accepted and read as decimal: "010" is 10.
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3) {
            value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        text.remove_prefix(digits);
        address = address << 8 | value;
    }
    // Anything after the fourth number, even a dot or a blank, refuses the text.
    if (!text.empty()) return std::nullopt;
    return address;
}

} // namespace quoll::domain
