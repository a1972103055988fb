// Reader and writer of the domain file's text.
#include "domain/domain_file_format.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace quoll::domain {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Unlike is_blank this includes the line ends, so a carriage return left at the end of a line
// never becomes part of a token.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only the ASCII letters, independent of the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    // The size test comes first because std::equal reads as many characters of text as the prefix
    // has.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

// The leading decimal number of a token ("-" allowed when signed), clamped to
// [low, high]; 0 when it has no digits.
std::int64_t leading_number(std::string_view token, std::int64_t low, std::int64_t high) {
    // Reading stops at the first character that is no digit: "12h" gives 12. With limits 0 and
    // 65535, "-5" gives 0 and "70000" gives 65535.
    bool negative = false;
    if (!token.empty() && token.front() == '-') {
        negative = true;
        token.remove_prefix(1);
    }
    std::int64_t value = 0;
    for (char c : token) {
        if (!is_digit(c)) break;
        // Capping at 2^40 in every step keeps a long row of digits from overflowing 64 bits. The
        // cap lies above every limit used here, so the final clamp still yields the upper limit.
        value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    if (negative) value = -value;
    return std::clamp(value, low, high);
}

// A number after a one-character prefix ("<1>", "{28}"); a value outside 16
// bits is taken as 0.
std::uint16_t prefixed_number(std::string_view token) {
    // The limits lie one step outside the valid range, so an excessive value stays recognisable
    // after clamping: "<70000>" becomes 65536 and then 0. The token must not be empty, and a
    // closing bracket simply ends the number.
    std::int64_t value = leading_number(token.substr(1), -1, 0x10000);
    return value < 0 || value > 0xFFFF ? 0 : static_cast<std::uint16_t>(value);
}

std::uint32_t unsigned_number(std::string_view token) {
    return static_cast<std::uint32_t>(leading_number(token, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Whether the first non-blank character makes the line one to skip.
bool skipped_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) return true;
    // The carriage return counts because next_line leaves it in the text; an empty line ending in
    // CR LF is skipped too.
    const char c = line[i];
    return c == '#' || c == ';' || c == '\r' || c == '\n';
}

// Cuts a line at the first line end, then at the first comment.
std::string_view cut_line(std::string_view line) {
    // There is no quoting: a "#" or ";" inside a word starts a comment as well, which is why
    // token_safe refuses both when writing.
    line = line.substr(0, line.find_first_of("\r\n"));
    return line.substr(0, line.find_first_of("#;"));
}

// The text is a view into the whole file's text and is valid only as long as that is.
struct PhysicalLine {
    std::string_view text;
    bool too_long = false;
};

// Returns the line at position and moves position behind its line end, or to the end of the text
// for a last line without one. Position must not lie beyond the text.
PhysicalLine next_line(std::string_view text, std::size_t& position) {
    const std::size_t end = text.find('\n', position);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    PhysicalLine line{text.substr(position, stop - position)};
    position = end == std::string_view::npos ? text.size() : end + 1;
    std::size_t length = line.text.size();
    // The carriage return does not count towards the limit, so a line of exactly FILE_LINE_MAX
    // characters is accepted with either kind of line end.
    if (length > 0 && line.text[length - 1] == '\r') --length;
    line.too_long = length > FILE_LINE_MAX;
    return line;
}

// The tokens are views into the line, so the line has to outlive them.
std::vector<std::string_view> tokens_of(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_separator(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_separator(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

std::string with_final_dot(std::string name) {
    if (name.empty() || name.back() != '.') name += '.';
    return name;
}

// Owner names and CNAME data are made absolute: taken as they are when they
// end with ".", otherwise completed with the origin.
std::string absolute_name(std::string_view owner, const std::optional<std::string>& origin,
                          const DomainFileOptions& options) {
    // The owner must not be empty, since its last character is read below. An "@" stands for the
    // origin itself, or for the default domain when there is none.
    if (owner == "@") return with_final_dot(origin ? *origin : options.default_domain);
    if (owner.back() == '.') return std::string(owner);
    std::string name(owner);
    name += '.';
    // With origin "lan." the owner "pc" becomes "pc.lan."; with no origin or "." it stays "pc.".
    // Appending the root would give a double dot.
    if (origin && *origin != "." && !origin->empty()) name = with_final_dot(name + *origin);
    return name;
}

// A written word must read back as the same single token, so it may hold none of the characters
// the reader treats as a separator, comment or parenthesis.
bool token_safe(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return is_separator(c) || c == '#' || c == ';' || c == '(' || c == ')';
    });
}

void append_number(std::string& out, const char* format, long long value) {
    // Big enough for any 64-bit number of up to 20 characters with the tab and brackets that the
    // formats here add.
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

} // namespace

std::optional<ResourceRecord> parse_domain_line(std::string_view line, const ResourceRecord* previous,
                                                const DomainFileOptions& options) {
    std::vector<std::string_view> tokens = tokens_of(line);
    if (tokens.empty()) return std::nullopt;
    ResourceRecord r;
    r.source = RecordSource::file;
    std::size_t next = 0;

    if (line.front() == '$' && starts_with_ignoring_case(tokens[0], "$origin")) {
        r.type = TYPE_NONE;
        r.text = "$origin";
        if (tokens.size() > 1) {
            std::string origin(tokens[1]);
            // Names are kept absolute, so the origin is too.
            if (origin.back() != '.') origin += '.';
            r.origin = origin;
            *r.text += '\t';
            *r.text += origin;
        }
        return r;
    }

    if (line.front() != '$' && previous != nullptr && previous->origin)
        r.origin = previous->origin;
    else if (!options.suffix.empty())
        r.origin = options.suffix;

    if (is_blank(line.front()) && previous != nullptr && !previous->name.empty()) {
        r.name = previous->name;
    } else {
        r.name = absolute_name(tokens[next++], r.origin, options);
    }

    auto more = [&] { return next < tokens.size(); };
    if (more() && (is_digit(tokens[next].front()) || tokens[next].front() == '-')) {
        r.ttl = static_cast<std::int32_t>(
            leading_number(tokens[next++], std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max()));
    } else {
        r.ttl = TTL_NONE;
    }

    if (!more()) {
        r.rclass = 0;
        r.type = TYPE_NONE;
        return r;
    }
    if (tokens[next].front() == '<') {
        r.rclass = prefixed_number(tokens[next++]);
    } else if (equals_ignoring_case(tokens[next], "IN")) {
        r.rclass = CLASS_IN;
        ++next;
    } else {
        r.rclass = CLASS_IN;
    }

    if (!more()) return r;
    if (tokens[next].front() == '{')
        r.type = prefixed_number(tokens[next++]);
    else
        r.type = type_from_name(tokens[next++]);
    if (r.type == TYPE_NONE) return r;

    // Data; a record whose data tokens are missing or unreadable has none.
    const std::size_t left = tokens.size() - next;
    const auto* d = tokens.data() + next;
    switch (r.type) {
    case TYPE_A:
        if (left >= 1)
            if (auto address = parse_dotted(d[0])) r.data = AddressData{*address};
        break;
    case TYPE_NS:
    case TYPE_MB:
    case TYPE_MG:
    case TYPE_MR:
    case TYPE_PTR:
    case TYPE_TXT: // only the first word
        if (left >= 1) r.data = TextData{std::string(d[0]), r.type == TYPE_TXT && left > 1};
        break;
    case TYPE_CNAME:
        if (left >= 1) r.data = TextData{absolute_name(d[0], r.origin, options)};
        break;
    case TYPE_SOA:
        if (left >= 7)
            r.data = SoaData{std::string(d[0]), std::string(d[1]), unsigned_number(d[2]), unsigned_number(d[3]),
                             unsigned_number(d[4]), unsigned_number(d[5]), unsigned_number(d[6])};
        break;
    case TYPE_HINFO:
        if (left >= 2) r.data = HinfoData{std::string(d[0]), std::string(d[1])};
        break;
    case TYPE_MX:
        if (left >= 2)
            r.data = MxData{static_cast<std::uint16_t>(leading_number(d[0], 0, 0xFFFF)), std::string(d[1])};
        break;
    default:
        break;
    }
    return r;
}

// Returns the next record from position on, joining lines in parentheses into one first. On
// success, next is where the following call has to start.
FileRead read_domain_record(std::string_view text, std::size_t position, const ResourceRecord* previous,
                            const DomainFileOptions& options) {
    FileRead result;
    while (true) {
        if (position >= text.size()) {
            result.status = FileReadStatus::end;
            result.next = text.size();
            return result;
        }
        PhysicalLine line = next_line(text, position);
        // Such a line is dropped whole and counted; reading goes on with the next.
        if (line.too_long) {
            ++result.long_lines;
            continue;
        }
        if (skipped_line(line.text)) continue;
        std::string logical(cut_line(line.text));

        const std::size_t open = logical.find('(');
        if (open != std::string::npos) {
            // A blank takes the place of the parenthesis, so the words on both sides stay separate
            // tokens.
            logical[open] = ' ';
            std::size_t close = logical.find(')');
            // The start of the line after the opening one. It is reported when the parenthesis is
            // never closed or the record grows too long.
            const std::size_t broken_at = position;
            while (close == std::string::npos) {
                if (position >= text.size()) {
                    result.status = FileReadStatus::broken;
                    result.next = broken_at;
                    return result;
                }
                PhysicalLine more = next_line(text, position);
                // Empty and comment lines may stand between the parentheses without ending the
                // record.
                if (!more.too_long && skipped_line(more.text)) continue;
                std::string_view piece = more.too_long ? more.text : cut_line(more.text);
                // Tested before joining, with 1 for the blank between the pieces, so a join never
                // takes the record past the limit.
                if (logical.size() + 1 + piece.size() > FILE_RECORD_MAX) {
                    result.status = FileReadStatus::broken;
                    result.next = broken_at;
                    return result;
                }
                // The earlier text held no closing parenthesis, so the search starts at the new
                // piece: with 10 characters so far, the blank is at index 10 and the piece at 11.
                const std::size_t joined_at = logical.size() + 1;
                logical += ' ';
                logical += piece;
                close = logical.find(')', joined_at);
            }
            logical[close] = ' ';
        }
        // Further parentheses are read as blanks: a token holding one would
        // open a continuation when written back.
        std::replace_if(logical.begin(), logical.end(), [](char c) { return c == '(' || c == ')'; }, ' ');

        // A line of nothing but parentheses leaves no tokens and gives no record; the loop then
        // takes the next line.
        if (std::optional<ResourceRecord> record = parse_domain_line(logical, previous, options)) {
            result.status = FileReadStatus::record;
            result.record = std::move(*record);
            result.next = position;
            return result;
        }
    }
}

DomainFileContents parse_domain_file(std::string_view text, const DomainFileOptions& options) {
    DomainFileContents contents;
    std::size_t position = 0;
    while (true) {
        // The pointer to the last record is used only during this call, before push_back can move
        // the vector's elements.
        FileRead read = read_domain_record(text, position, contents.records.empty() ? nullptr : &contents.records.back(),
                                           options);
        // Added before the status is examined, because a result of end or broken also carries the
        // lines skipped on the way.
        contents.long_lines += read.long_lines;
        if (read.status == FileReadStatus::end) break;
        // The records read so far are kept, and nothing after the broken one is tried.
        if (read.status == FileReadStatus::broken) {
            contents.broken = true;
            contents.broken_at = read.next;
            break;
        }
        contents.records.push_back(std::move(read.record));
        position = read.next;
    }
    return contents;
}

// The counterpart of parse_domain_line: tab-separated fields in the order the parser expects, with
// one line end. An owner "pc.lan." with ttl 3600 starts as "pc.lan.", tab, "3600", tab, "IN".
std::string format_record(const ResourceRecord& r) {
    if (r.name.empty() && r.text) return *r.text + "\n";
    std::string line = r.name;
    if (r.ttl != TTL_NONE) append_number(line, "\t%lld", r.ttl);
    if (r.rclass == CLASS_IN)
        line += "\tIN";
    else
        append_number(line, "\t<%lld>", r.rclass);
    line += '\t';
    line += type_name(r.type);

    // Each branch tests the stored data and the type together; if they disagree, the line ends
    // after the type and carries no data.
    if (const auto* a = std::get_if<AddressData>(&r.data); a != nullptr && r.type == TYPE_A) {
        line += '\t';
        line += format_dotted(a->address);
    } else if (const auto* t = std::get_if<TextData>(&r.data);
               t != nullptr && (r.type == TYPE_NS || r.type == TYPE_CNAME || r.type == TYPE_MB || r.type == TYPE_MG ||
                                r.type == TYPE_MR || r.type == TYPE_PTR || r.type == TYPE_TXT)) {
        line += '\t';
        line += t->text;
    } else if (const auto* soa = std::get_if<SoaData>(&r.data); soa != nullptr && r.type == TYPE_SOA) {
        line += '\t';
        line += soa->primary;
        line += '\t';
        line += soa->mailbox;
        // This order has to match the one in which the parser fills SoaData from the third to the
        // seventh word.
        for (std::uint32_t n : {soa->serial, soa->refresh, soa->retry, soa->expire, soa->minimum})
            append_number(line, "\t%lld", n);
    } else if (const auto* h = std::get_if<HinfoData>(&r.data); h != nullptr && r.type == TYPE_HINFO) {
        line += '\t';
        line += h->cpu;
        line += '\t';
        line += h->os;
    } else if (const auto* mx = std::get_if<MxData>(&r.data); mx != nullptr && r.type == TYPE_MX) {
        append_number(line, "\t%lld", mx->preference);
        line += '\t';
        line += mx->exchange;
    }
    line += '\n';
    return line;
}

std::string format_domain_file(std::span<const ResourceRecord> records) {
    std::string text;
    for (const ResourceRecord& r : records) text += format_record(r);
    return text;
}

bool record_fits_file(const ResourceRecord& r) {
    if (format_record(r).size() - 1 > FILE_LINE_MAX) return false;
    if (r.name.empty()) {
        if (!r.text) return false;
        std::vector<std::string_view> tokens = tokens_of(*r.text);
        return r.text->find_first_of("\r\n#;()") == std::string::npos && !tokens.empty() &&
               equals_ignoring_case(tokens[0], "$origin") && tokens.size() <= 2;
    }
    if (!token_safe(r.name) || r.name.front() == '$') return false;
    // A TXT record of which only a part was kept would read back as a whole one.
    if (const auto* t = std::get_if<TextData>(&r.data)) return token_safe(t->text) && !t->partial;
    if (const auto* soa = std::get_if<SoaData>(&r.data)) return token_safe(soa->primary) && token_safe(soa->mailbox);
    if (const auto* h = std::get_if<HinfoData>(&r.data)) return token_safe(h->cpu) && token_safe(h->os);
    if (const auto* mx = std::get_if<MxData>(&r.data)) return token_safe(mx->exchange);
    return true;
}

std::int32_t age_ttl(std::int32_t ttl, std::uint32_t seconds) {
    // Zero and negative values pass through unchanged, so ageing never turns a negative ttl into
    // an expired one.
    if (ttl <= 0) return ttl;
    // Computed in 64 bits, since the unsigned seconds would make a 32-bit difference wrap. A ttl
    // of 300 after 250 seconds gives 50; one of 100 gives -150 and so 0.
    const std::int64_t aged = static_cast<std::int64_t>(ttl) - seconds;
    return aged <= 0 ? 0 : static_cast<std::int32_t>(aged);
}

void age_record(ResourceRecord& record, std::uint32_t seconds) { record.ttl = age_ttl(record.ttl, seconds); }

// The order of the two times does not matter: a file dated 60 seconds ahead counts as 60 seconds
// old. Differences too large for 32 bits end at the maximum.
std::uint32_t seconds_between(std::int64_t a, std::int64_t b) {
    const std::int64_t d = a > b ? a - b : b - a;
    return d > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(d);
}

// Expects a record that has already been aged. Directives stay; records without type or data go;
// with clean set, so do those whose ttl is exactly 0, while negative ones remain.
bool file_rewrite_keeps(const ResourceRecord& record, bool clean) {
    if (record.name.empty() && record.text) return true;
    if (record.type == TYPE_NONE || !record.has_data()) return false;
    return !(clean && record.ttl == 0);
}

} // namespace quoll::domain
