// The FTP client's reply lines, login texts, host-file lines, mget names,
// PORT and resume lines, rates and help layout.
#include "ftp/ftp_client_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace quoll::ftp {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    return s.substr(i);
}

// Takes the next word off the front of s, so repeated calls walk a line field by field. The result
// views the caller's text, and it is empty once only blanks are left.
std::string_view word(std::string_view& s) {
    s = skip_blanks(s);
    std::size_t n = 0;
    while (n < s.size() && !blank(s[n])) ++n;
    std::string_view w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An empty view fails, which is how parse_resume_line refuses a missing field or a lone "-".
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

// "226 Done" gives 226. A line starting with a blank gives 0, so for a positive minimum
// reply_continues reads past it. The cap stops the value at six digits, well inside an int.
int reply_code(std::string_view line) {
    int code = 0;
    for (char c : line) {
        if (c < '0' || c > '9') break;
        // Kept small: a line of digits is no reply code anyway.
        if (code < 100000) code = code * 10 + (c - '0');
    }
    return code;
}

// With a minimum of 200, "150 Opening" and "226-Notes" both go on, while "226 Done" ends the
// reply.
bool reply_continues(std::string_view line, int minimum) {
    return (line.size() >= 4 && line[3] == '-') || reply_code(line) < minimum;
}

std::optional<std::uint32_t> reply_challenge(std::string_view text) {
    std::size_t open = text.find('[');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(open + 1, close - open - 1);
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (char c : inside) {
        int v = hex_value(c);
        if (v < 0) break;
        // Unsigned arithmetic wraps, so of more than eight digits only the last eight count.
        // "[1f]" gives 31, and "[1g]" stops at the g and gives 1.
        value = value * 16u + static_cast<std::uint32_t>(v);
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

bool syst_names_msdos(std::string_view text) {
    std::size_t b = text.find(' ');
    if (b == std::string_view::npos) return false;
    std::string_view after = text.substr(b + 1);
    static constexpr char WORD[] = "MSDOS";
    if (after.size() < 5) return false;
    // Only the first five characters count, so longer words with this beginning match too. The
    // cast matters because toupper is undefined for negative char values.
    for (std::size_t i = 0; i < 5; ++i)
        if (std::toupper(static_cast<unsigned char>(after[i])) != WORD[i]) return false;
    return true;
}

std::optional<HostEntry> host_file_entry(std::string_view line, std::string_view host) {
    // Without a line end the search gives npos, and substr then keeps the whole line.
    line = line.substr(0, line.find_first_of("\r\n"));
    if (line.empty() || line[0] == '#') return std::nullopt;
    std::string_view rest = line;
    std::string_view name = word(rest);
    if (name.empty() || name != host) return std::nullopt;
    std::string_view user = word(rest);
    if (user.empty()) return std::nullopt;
    HostEntry e;
    e.user = user == "*" ? "anonymous" : std::string(user);
    std::string_view password = word(rest);
    if (!password.empty()) {
        e.password = std::string(password);
        // The flag tells a line without a password from one that has it; words after the third are
        // ignored.
        e.has_password = true;
    }
    return e;
}

bool nlst_name_safe(std::string_view name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    if (name.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The bound includes size() so that an empty last component, as in "a/", is still a valid
    // substr. Whole components are compared: "a/../b" fails, "a..b" passes.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string cut_second_dot(std::string_view name) {
    std::size_t first = name.find('.');
    if (first == std::string_view::npos) return std::string(name);
    std::size_t second = name.find('.', first + 1);
    // With a single dot, second is npos and the whole name stays; "a.tar.gz" becomes "a.tar".
    return std::string(name.substr(0, second));
}

std::string list_file_local_name(std::string_view line) {
    std::size_t last = line.find_last_of("\\/[]<>,?#~()&%");
    if (last != std::string_view::npos) line.remove_prefix(last + 1);
    return cut_second_dot(line);
}

std::string port_command(std::uint32_t a, std::uint16_t port) {
    char text[64];
    // The port goes out high byte first: 5001 becomes 19,137, as 19 * 256 + 137 = 5001.
    std::snprintf(text, sizeof text, "PORT %u,%u,%u,%u,%u,%u\n", (a >> 24) & 255u, (a >> 16) & 255u, (a >> 8) & 255u,
                  a & 255u, static_cast<unsigned>(port >> 8), static_cast<unsigned>(port & 255));
    return text;
}

std::optional<ResumePoint> parse_resume_line(std::string_view line) {
    line = line.substr(0, line.find_first_of("\r\n"));
    std::string_view rest = line;
    std::string_view first = word(rest);
    std::string_view second = word(rest);
    if (!skip_blanks(rest).empty()) return std::nullopt;
    bool negative = !first.empty() && first[0] == '-';
    std::string_view digits = negative ? first.substr(1) : first;
    // The length limits keep the sums below from overflowing: 18 digits fit a signed 64-bit value,
    // 19 an unsigned one.
    if (!all_digits(digits) || !all_digits(second) || digits.size() > 18 || second.size() > 19) return std::nullopt;
    ResumePoint p;
    for (char c : digits) p.offset = p.offset * 10 + (c - '0');
    // A negative offset still parses; send refuses it later as outside the local file.
    if (negative) p.offset = -p.offset;
    for (char c : second) p.sum = p.sum * 10 + static_cast<unsigned>(c - '0');
    return p;
}

std::uint64_t transfer_rate(std::uint64_t bytes, std::uint32_t ms) {
    if (ms == 0) return 0;
    if (bytes < 4294967u || ms < 1000) return bytes * 1000u / ms;
    // Whole seconds only: 5000000 bytes in 2500 ms are divided by 2, giving 2500000. The test
    // above guarantees at least 1000 ms here, so the divisor is never zero.
    return bytes / (ms / 1000u);
}

std::vector<std::string> client_help_lines(const std::vector<const char*>& names) {
    constexpr std::size_t WIDTH = 75;
    constexpr std::size_t COLUMN = 10;
    constexpr std::size_t PER_LINE = 7;
    std::vector<std::string> lines;
    std::string line(WIDTH, ' ');
    std::size_t column = 0;
    for (const char* name : names) {
        std::size_t n = std::strlen(name);
        // A name is never written past the line's end.
        std::size_t at = column * COLUMN;
        // Equal counts are removed and inserted, so the line stays 75 characters long. A name over
        // ten characters runs into the next column, where the following name overwrites it.
        line.replace(at, std::min(n, WIDTH - at), name, std::min(n, WIDTH - at));
        if (++column == PER_LINE) {
            lines.push_back(line + "\n");
            line.assign(WIDTH, ' ');
            column = 0;
        }
    }
    // Exactly seven names leave column at 0 and add no blank line; an empty list gives no lines.
    if (column > 0) lines.push_back(line + "\n");
    return lines;
}

} // namespace quoll::ftp
