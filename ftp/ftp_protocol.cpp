// The FTP server's command table, path rules, reply texts and listing lines.
#include "ftp/ftp_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace quoll::ftp {

// Turns the text an FTP client sends into values and builds the reply and listing text that goes
// back, keeping no state between calls. A command line becomes an index into this table, and the
// index selects both the login rule and the handler, so the rows must stay in step with FtpOp and
// the CHECK_ numbers (DELE is row 6, RPUT is row 22). Paths are joined and normalised by
// resolve_path first and then compared, as plain text, with the trees of a permission string.
// Listings go from a search pattern through name matching and ordering to a total and one line per
// entry.
const FtpCommand ftp_commands[FTP_COMMAND_COUNT] = {
    {"USER", true},  {"ACCT", false}, {"PASS", true},  {"TYPE", false}, {"LIST", false}, {"CWD", false},
    {"DELE", false}, {"HELP", true},  {"QUIT", true},  {"RETR", false}, {"STOR", false}, {"PORT", false},
    {"NLST", false}, {"PWD", false},  {"XPWD", false}, {"MKD ", false}, {"XMKD", false}, {"XRMD", false},
    {"RMD ", false}, {"STRU", false}, {"MODE", false}, {"RSME", false}, {"RPUT", false}, {"NOOP", false},
    {"SYST", false}, {"PASV", false}, {"SIZE", false}, {"APPE", false}, {"XLZW", false}, {"CDUP", false},
    {"REST", false},
};

namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    return s.substr(i);
}

bool has_drive(std::string_view s) { return s.size() >= 2 && s[1] == ':'; }

// Length of R's drive prefix ("C:"), or 0.
std::size_t drive_length(const std::string& r) { return has_drive(r) ? 2 : 0; }

// Appends text t to result r, component by component.
void component_walk(std::string& r, std::string_view t) {
    // A drive in t throws away all of r, even when it names the same drive: "C:/a" joined with
    // "C:b" gives "C:/b".
    if (has_drive(t)) {
        r.assign(t.substr(0, 2));
        t.remove_prefix(2);
    }
    // A leading '/' restarts at the top but keeps r's drive: "C:/a" joined with "/b" gives "C:/b".
    if (!t.empty() && t[0] == '/') {
        r.resize(drive_length(r));
        while (!t.empty() && t[0] == '/') t.remove_prefix(1);
    }
    while (!t.empty()) {
        std::size_t end = t.find('/');
        std::string_view part = t.substr(0, end);
        if (part == "..") {
            std::size_t slash = r.rfind('/');
            std::size_t keep = drive_length(r);
            // Cutting at the last '/' removes one component: "C:/a" becomes "C:", and a further
            // ".." finds no slash and changes nothing. This keeps ".." from eating the drive.
            if (slash != std::string::npos && slash >= keep) r.resize(slash);
        } else if (part != "." && !part.empty()) {
            r += '/';
            r += part;
        }
        if (end == std::string_view::npos) break;
        t.remove_prefix(end);
        while (!t.empty() && t[0] == '/') t.remove_prefix(1);
    }
}

// A permission value: "0x" hexadecimal, else decimal.
long value_of(std::string_view word) {
    char text[24];
    // Longer words are cut to 23 characters. An empty word becomes an empty string, which reads as
    // 0 and so grants nothing.
    std::size_t n = std::min(word.size(), sizeof text - 1);
    std::memcpy(text, word.data(), n);
    text[n] = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return static_cast<long>(std::strtoul(text + 2, nullptr, 16));
    return std::strtol(text, nullptr, 10);
}

// Matches whole components only: tree "/pub" covers "/pub" and "/pub/x" but not "/public". A tree
// that ends in '/', such as "/", already stops at a component boundary. An empty tree covers
// nothing.
bool path_matches(std::string_view path, std::string_view tree) {
    if (tree.empty() || path.substr(0, tree.size()) != tree) return false;
    return path.size() == tree.size() || path[tree.size()] == '/' || tree.back() == '/';
}

// A decimal number as the runtime reads one: blanks, a sign, digits. False
// when there is no digit.
bool read_number(std::string_view& s, long& value) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    std::size_t digits = i;
    long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past this limit are still consumed but no longer added, so v stays at 999999 or
        // below and cannot overflow. Such a value is still far outside the range that
        // parse_port_argument accepts.
        if (v < 100000) v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i == digits) return false;
    value = negative ? -v : v;
    s.remove_prefix(i);
    return true;
}

// Matches without recursion: star remembers the last '*' and mark where its run ends in the name.
// On a mismatch that run grows by one character and matching resumes just after the '*'. For "a*c"
// against "abcc" the run grows from "" to "b" and then to "bc", and the last 'c' completes the
// match.
bool glob(std::string_view p, std::string_view n) {
    std::size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ni;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

std::string_view sort_key(const std::string& name) { return std::string_view(name).substr(0, name.find('.')); }

} // namespace

// The returned argument is a view into line, so the caller's buffer must stay unchanged while it
// is in use.
CommandLine parse_command_line(std::string_view line) {
    CommandLine out;
    line = line.substr(0, line.find_first_of("\r\n"));
    for (int i = 0; i < FTP_COMMAND_COUNT; ++i) {
        std::size_t n = std::strlen(ftp_commands[i].name);
        // A name matches as a prefix in any letter case, and nothing checks what follows it. "MKD"
        // without a blank matches no row, because that row's name includes the blank.
        if (line.size() >= n && strncasecmp(line.data(), ftp_commands[i].name, n) == 0) {
            out.command = i;
            std::string_view argument = line.substr(n);
            // Options such as "-l" are not interpreted: "LIST -l" is treated like a bare LIST,
            // which lists the current directory.
            if ((i == OP_LIST || i == OP_NLST) && argument.find('-') != std::string_view::npos) argument = {};
            out.argument = skip_blanks(argument);
            return out;
        }
    }
    return out;
}

std::string resolve_path(std::string_view cwd, std::string_view argument) {
    cwd = skip_blanks(cwd);
    argument = skip_blanks(argument);
    // Without an argument the current directory is returned as it stands, not normalised again.
    if (argument.empty()) return std::string(cwd);
    std::string arg(argument);
    std::replace(arg.begin(), arg.end(), '\\', '/');
    std::string r;
    // A lone "/" skips cwd and so loses its drive: from "C:/a" it gives "/", while "/b" gives
    // "C:/b".
    if (!(arg == "/" || arg.rfind("/:", 0) == 0)) component_walk(r, cwd);
    component_walk(r, arg);
    if (r.empty()) return "/";
    // A bare drive gets its slash, so "C:/a" with ".." ends as "C:/", the form that search_pattern
    // and the CWD handler recognise as a root.
    if (r.size() == 2 && has_drive(r)) r += '/';
    return r;
}

std::string home_directory(std::string_view perms) {
    std::size_t tab = perms.find('\t');
    if (tab != std::string_view::npos) perms = skip_blanks(perms.substr(tab + 1));
    else perms = skip_blanks(perms);
    std::string home(perms.substr(0, perms.find_first_of("; \t")));
    return home.empty() ? "/" : home;
}

// The string is read as pairs of a tree list (trees joined by ';') and a value. The first pair
// with a matching tree decides, even if it refuses, so narrower trees must come before wider ones.
// With "/pub/in 3 /pub 1", a new file may be stored in /pub/in, while the rest of /pub can only be
// read. The returned tree is a view into perms.
Permission permission_check(int op, std::string_view perms, std::string_view path, bool exists) {
    Permission result;
    if (perms.empty() || path.empty() || path.find_first_of("\"[]|<>+=;,") != std::string_view::npos) return result;
    std::string_view rest = perms;
    for (;;) {
        rest = skip_blanks(rest);
        if (rest.empty()) return result;
        std::size_t end = rest.find_first_of(" \t");
        // A tree list with nothing after it has no value, so it grants nothing.
        if (end == std::string_view::npos) return result;
        std::string_view list = rest.substr(0, end);
        rest = skip_blanks(rest.substr(end));
        std::string_view value_word = rest.substr(0, rest.find_first_of(" \t"));
        rest.remove_prefix(value_word.size());
        std::string_view tree;
        bool matched = false;
        while (!matched) {
            std::size_t semi = list.find(';');
            tree = list.substr(0, semi);
            matched = path_matches(path, tree);
            if (semi == std::string_view::npos) break;
            list.remove_prefix(semi + 1);
        }
        if (!matched) continue;
        long v = value_of(value_word);
        result.tree = tree;
        switch (op) {
        case CHECK_DELETE:
        case CHECK_RMDIR:
        case CHECK_WRITE: result.allowed = (v & 4) != 0; break;
        case CHECK_READ: result.allowed = (v & 1) != 0; break;
        case CHECK_STORE:
        // Bit 4 allows writing in any case, bit 2 only where nothing exists yet: value 3 permits
        // storing a new name but not replacing an old one.
        case CHECK_MKDIR: result.allowed = (v & 4) != 0 || ((v & 2) != 0 && !exists); break;
        default: result.allowed = false; break;
        }
        return result;
    }
}

std::optional<ip::SocketAddress> parse_port_argument(std::string_view argument) {
    std::uint32_t address = 0;
    long parts[6];
    for (int i = 0; i < 6; ++i) {
        if (!read_number(argument, parts[i]) || parts[i] < 0 || parts[i] > 255) return std::nullopt;
        if (i < 5) {
            if (argument.empty() || argument[0] != ',') return std::nullopt;
            argument.remove_prefix(1);
        }
    }
    for (int i = 0; i < 4; ++i) address = address * 256 + static_cast<std::uint32_t>(parts[i]);
    return ip::SocketAddress{address, static_cast<std::uint16_t>(parts[4] * 256 + parts[5])};
}

std::string format_passive_reply(ip::IpAddress a, std::uint16_t port) {
    char text[80];
    std::snprintf(text, sizeof text, "227 Entering Passive Mode. %u,%u,%u,%u,%u,%u\n", (a >> 24) & 255u,
                  (a >> 16) & 255u, (a >> 8) & 255u, a & 255u, static_cast<unsigned>(port >> 8),
                  static_cast<unsigned>(port & 255));
    return text;
}

std::vector<std::string> help_lines(std::string_view host_name) {
    std::vector<std::string> lines;
    lines.emplace_back("214-The following commands are recognized.\n");
    std::string row;
    for (int i = 0; i < FTP_COMMAND_COUNT; ++i) {
        row += "   ";
        row += ftp_commands[i].name;
        // Rows hold eight names; the second condition flushes the last, shorter row.
        if (i % 8 == 7 || i == FTP_COMMAND_COUNT - 1) {
            for (char& c : row) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            lines.push_back(row + "\n");
            row.clear();
        }
    }
    lines.push_back("214 Report problems to sysop@" + std::string(host_name) + "\n");
    return lines;
}

std::string search_pattern(std::string_view path, bool is_directory) {
    if (path.empty() || path == "\\" || path == "/") return "/*.*";
    // Handled apart because the general directory case would put a second slash after "C:/".
    if (path.size() == 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\'))
        return std::string(1, path[0]) + ":/*.*";
    if (is_directory) return std::string(path) + "/*.*";
    return std::string(path);
}

bool pattern_matches(std::string_view pattern, std::string_view name) {
    // The glob would demand a dot for "*.*", so names without one would be left out of a listing.
    if (pattern == "*.*" || pattern == "*") return true;
    return glob(pattern, name);
}

void list_sort(std::vector<ListEntry>& entries) {
    // Reversing before a stable sort makes equal keys come out last found first: a.c, a.h, b
    // becomes a.h, a.c, b.
    std::reverse(entries.begin(), entries.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListEntry& a, const ListEntry& b) { return sort_key(a.name) < sort_key(b.name); });
}

bool list_name_before(std::string_view a, std::string_view b) {
    std::string_view key_a = a.substr(0, a.find('.'));
    std::string_view key_b = b.substr(0, b.find('.'));
    return key_a != key_b ? key_a < key_b : b < a;
}

std::string list_total(const std::vector<ListEntry>& entries) {
    unsigned long total = 0;
    // Each size is rounded up to whole KiB on its own: 1 and 1024 bytes count as 1, 1025 bytes as
    // 2.
    for (const ListEntry& e : entries) total += (static_cast<unsigned long>(e.size < 0 ? 0 : e.size) + 1023) / 1024;
    char text[40];
    std::snprintf(text, sizeof text, "total %lu\n", total);
    return text;
}

std::string list_line(const ListEntry& e, int current_year) {
    std::string line = e.directory ? "d" : "-";
    line += e.read_only ? "r-xr-xr-x" : "rwxrwxrwx";
    line += "  1  owner group";
    char size[24];
    std::snprintf(size, sizeof size, "%ld", e.size);
    char field[40];
    std::snprintf(field, sizeof field, "%10s", size);
    // A size of ten digits or more fills the field: the blank before it keeps
    // it apart from the group, or clients read no size at all.
    if (field[0] != ' ') line += ' ';
    line += field;
    char date[48];
    // The double remainder keeps the index within 0 to 11 even for a negative month: -1 gives 11.
    const char* month = MONTHS[(e.time.tm_mon % 12 + 12) % 12];
    if (e.time.tm_year + 1900 == current_year)
        std::snprintf(date, sizeof date, " %s %2d %2d:%02d ", month, e.time.tm_mday, e.time.tm_hour, e.time.tm_min);
    else
        std::snprintf(date, sizeof date, " %s %2d  %4d ", month, e.time.tm_mday, e.time.tm_year + 1900);
    line += date;
    line += e.name;
    line += '\n';
    return line;
}

std::string time_text(const std::tm& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", WEEKDAYS[(t.tm_wday % 7 + 7) % 7],
                  MONTHS[(t.tm_mon % 12 + 12) % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return text;
}

std::optional<std::string> format_text(const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return std::nullopt;
    // The extra byte is room for the terminator that vsnprintf writes; the final resize drops it
    // again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

} // namespace quoll::ftp
