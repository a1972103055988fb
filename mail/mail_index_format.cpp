// The index file format and records built from header lines: pure.
#include <algorithm>
#include <cstring>

#include "mail/mail_header.h"
#include "mail/mail_index.h"

namespace quoll::mail {

namespace {

constexpr std::size_t FIXED_BYTES = 10; // number, type, flags, size
constexpr std::size_t DATE_BYTES = 8;
// Strings of a record that does not fit are cut to this first.
constexpr std::size_t STRING_CUT = 1024;
// Entries take two bytes at least: a record holds no more than this many.
constexpr std::size_t LIST_KEPT = INDEX_RECORD_MAX / 2;

// Numbers are stored low byte first whatever the machine's own order: 0x0102 becomes 02 01.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    // Widened before the shift: p[3] << 24 as an int could run into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A string as the file holds it: up to its first NUL.
std::string_view stored(const std::string& s) {
    // The file ends strings with a NUL, so text after an embedded one could not be read back.
    // Sizing and writing must use the same cut, or the length word would be wrong.
    std::string_view v(s);
    return v.substr(0, v.find('\0'));
}

std::size_t list_bytes(const std::vector<std::string>& list) {
    // Starts at one for the empty string that ends a list. Empty entries are left out here and in
    // put_list, since on reading they would end the list early.
    std::size_t n = 1;
    for (const std::string& s : list)
        if (!stored(s).empty()) n += stored(s).size() + 1;
    return n;
}

// Must agree byte for byte with what emit_index_record writes after the length word. An empty
// record takes 25: 10 fixed, 8 for the dates, 5 empty strings and 2 list ends.
std::size_t record_bytes(const IndexRecord& r) {
    std::size_t n = FIXED_BYTES + DATE_BYTES;
    for (const std::string* s : {&r.recipient, &r.sender, &r.subject, &r.reply, &r.message_id})
        n += stored(*s).size() + 1;
    return n + list_bytes(r.cc) + list_bytes(r.forwarded);
}

// A record that fits: long strings cut, then the oldest Cc addresses and
// forwarding marks left out.
IndexRecord fitted(const IndexRecord& r) {
    // The five strings are held to 1,024 characters in every case. With their NULs they take at
    // most 5,125 bytes, the fixed parts and list ends 20 more, so emptying list entries is always
    // enough to get down to 8,192.
    IndexRecord f = r;
    for (std::string* s : {&f.recipient, &f.sender, &f.subject, &f.reply, &f.message_id}) {
        *s = std::string(stored(*s));
        if (s->size() > STRING_CUT) s->resize(STRING_CUT);
    }
    std::size_t total = record_bytes(f);
    for (std::vector<std::string>* list : {&f.cc, &f.forwarded}) {
        for (std::size_t i = 0; i < list->size() && total > INDEX_RECORD_MAX; ++i) {
            std::size_t n = stored((*list)[i]).size();
            // The same cost as in list_bytes, text and NUL, so total stays exact. An entry is
            // cleared, not erased, and put_list skips empty ones.
            if (n > 0) total -= n + 1;
            (*list)[i].clear();
        }
    }
    return f;
}

std::uint8_t* put_string(std::uint8_t* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    return p + s.size() + 1;
}

std::uint8_t* put_list(std::uint8_t* p, const std::vector<std::string>& list) {
    // From the back, so the newest comes first: {a, b} is stored as b, a and an empty string.
    // take_list turns it round again.
    for (std::size_t i = list.size(); i-- > 0;)
        if (!stored(list[i]).empty()) p = put_string(p, stored(list[i]));
    *p++ = 0;
    return p;
}

// Reads a NUL-ended string within [p, end); false when it runs past.
bool take_string(const std::uint8_t*& p, const std::uint8_t* end, std::string& out) {
    // p moves on only after a NUL was found before end, so a damaged string cannot lead reading
    // past the record.
    const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
    if (!nul) return false;
    const auto* z = static_cast<const std::uint8_t*>(nul);
    out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(z - p));
    p = z + 1;
    return true;
}

bool take_list(const std::uint8_t*& p, const std::uint8_t* end, std::vector<std::string>& out) {
    out.clear();
    for (;;) {
        std::string s;
        if (!take_string(p, end, s)) return false;
        if (s.empty()) break;
        out.push_back(std::move(s));
    }
    std::reverse(out.begin(), out.end());
    return true;
}

std::string_view skip_blanks(std::string_view s) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    return s;
}

} // namespace

// ---- The file format ---------------------------------------------------------------

bool parse_index_header(std::span<const std::uint8_t> bytes, IndexHeader& out) {
    if (bytes.size() < INDEX_HEADER_SIZE) return false;
    out.version = get16(bytes.data());
    out.count = get16(bytes.data() + 2);
    out.new_count = get16(bytes.data() + 4);
    return true;
}

void emit_index_header(const IndexHeader& header, std::span<std::uint8_t, INDEX_HEADER_SIZE> out) {
    put16(out.data(), header.version);
    put16(out.data() + 2, header.count);
    put16(out.data() + 4, header.new_count);
}

std::size_t emit_index_record(const IndexRecord& record, std::span<std::uint8_t> out) {
    const IndexRecord r = fitted(record);
    const std::size_t length = record_bytes(r);
    // Checked before the first byte goes out, so 0 means out is untouched. The length is at most
    // 8,192 and fits its word.
    if (out.size() < length + 2) return 0;
    std::uint8_t* p = out.data();
    put16(p, static_cast<std::uint16_t>(length));
    p += 2;
    put32(p, r.number);
    p[4] = static_cast<std::uint8_t>(r.type);
    p[5] = r.flags;
    put32(p + 6, r.size);
    p += FIXED_BYTES;
    for (const std::string* s : {&r.recipient, &r.sender, &r.subject, &r.reply, &r.message_id}) p = put_string(p, *s);
    put32(p, r.arrival);
    put32(p + 4, r.date);
    p += DATE_BYTES;
    p = put_list(p, r.cc);
    p = put_list(p, r.forwarded);
    return static_cast<std::size_t>(p - out.data());
}

std::size_t parse_index_record(std::span<const std::uint8_t> bytes, IndexRecord& out) {
    out = IndexRecord{};
    if (bytes.size() < 2) return 0;
    const std::size_t length = get16(bytes.data());
    // The lower bound makes the fixed fields below readable without further tests; the last test
    // rejects a record cut off by the end of bytes.
    if (length > INDEX_RECORD_MAX || length < FIXED_BYTES + DATE_BYTES || bytes.size() < length + 2) return 0;
    const std::uint8_t* p = bytes.data() + 2;
    const std::uint8_t* end = p + length;
    IndexRecord r;
    r.number = get32(p);
    r.type = static_cast<char>(p[4]);
    r.flags = p[5];
    r.size = get32(p + 6);
    p += FIXED_BYTES;
    bool ok = true;
    for (std::string* s : {&r.recipient, &r.sender, &r.subject, &r.reply, &r.message_id})
        ok = ok && take_string(p, end, *s);
    if (!ok || end - p < static_cast<long>(DATE_BYTES)) return 0;
    r.arrival = get32(p);
    r.date = get32(p + 4);
    p += DATE_BYTES;
    // Both lists must end exactly where the length says; bytes left over mean damage. out is
    // filled only after this, so a failure leaves it cleared.
    if (!take_list(p, end, r.cc) || !take_list(p, end, r.forwarded) || p != end) return 0;
    out = std::move(r);
    return length + 2;
}

void index_header_count(IndexHeader& header, const IndexRecord& record) {
    if (header.count < 0xFFFF) ++header.count;
    if (!(record.flags & (INDEX_READ | INDEX_HELD)) && header.new_count < 0xFFFF) ++header.new_count;
}

// ---- Records from header lines -----------------------------------------------------------

void index_begin(IndexRecord& record) { record = IndexRecord{}; }

void index_take_line(std::string_view line, IndexRecord& r, int kind) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const bool continuation = is_continuation(line);
    if (continuation) line = skip_blanks(line);
    if (line.empty()) return;
    // A header's value: what follows its name and colon, blanks skipped.
    std::string_view value = line;
    if (!continuation) {
        std::size_t colon = line.find(':');
        value = colon == std::string_view::npos ? std::string_view{} : skip_blanks(line.substr(colon + 1));
    }
    // Without an address the field keeps what it had; otherwise the latest one wins, be it from a
    // repeated header or a continuation line.
    auto address = [&](std::string& into) {
        if (auto a = extract_address(line, continuation)) into = std::move(*a);
    };
    switch (kind) {
    case HEADER_FROM: address(r.sender); break;
    case HEADER_TO: address(r.recipient); break;
    case HEADER_DATE: r.date = static_cast<std::uint32_t>(parse_mail_date(value)); break;
    case HEADER_MESSAGE_ID: address(r.message_id); break;
    case HEADER_SUBJECT:
        // Keeps a subject with endless continuation lines from growing without limit; fitted()
        // cuts it to 1,024 on writing.
        if (r.subject.size() > INDEX_RECORD_MAX) break;
        if (continuation) {
            // "Subject: Hello" followed by a line of a tab and "world" gives "Hello world": the
            // leading blanks become a single one.
            r.subject += ' ';
            r.subject += value;
        } else {
            r.subject = std::string(value);
        }
        break;
    case HEADER_REPLY_TO: address(r.reply); break;
    case HEADER_STATUS:
        // Only the first character counts: "RO" marks the message read, "O" does not.
        if (!value.empty() && value[0] == 'R') r.flags |= INDEX_READ;
        break;
    case HEADER_MSG_TYPE:
        if (!value.empty()) r.type = value[0];
        break;
    case HEADER_FORWARDED_TO:
        if (!value.empty()) r.forwarded.emplace_back(value.substr(0, INDEX_MARK_MAX));
        break;
    case HEADER_CC:
        while (!value.empty()) {
            std::size_t comma = value.find(',');
            std::string_view part = value.substr(0, comma);
            // The parts carry no header name, so they are passed as continuation text; otherwise a
            // bare address would give nothing for lack of a ':'. Empty parts, as after a trailing
            // comma, are dropped.
            if (auto a = extract_address(part, true); a && !a->empty()) r.cc.push_back(std::move(*a));
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
        break;
    case HEADER_APPARENTLY_TO:
        // Used while no recipient is known; an address from a later To line still replaces it.
        if (r.recipient.empty()) address(r.recipient);
        break;
    // The header's presence is enough, whatever its value.
    case HEADER_HOLD: r.flags |= INDEX_HELD; break;
    default: break;
    }
    // More entries than a record can hold are never kept: the oldest go.
    for (std::vector<std::string>* list : {&r.cc, &r.forwarded})
        if (list->size() > LIST_KEPT * 2) list->erase(list->begin(), list->end() - LIST_KEPT);
}

} // namespace quoll::mail
