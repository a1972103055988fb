// The FTP server's pure pieces: the command table and command lines, path
// resolution and the permission check, PORT and PASV texts, HELP rows and
// the directory listing's lines. Nothing here touches a socket or a file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ip/address.h"

namespace quoll::ftp {

// The command table, in its search order; the position is the operation
// number of the permission check.
enum FtpOp : int {
    OP_USER, OP_ACCT, OP_PASS, OP_TYPE, OP_LIST, OP_CWD, OP_DELE, OP_HELP, OP_QUIT, OP_RETR, OP_STOR,
    OP_PORT, OP_NLST, OP_PWD, OP_XPWD, OP_MKD, OP_XMKD, OP_XRMD, OP_RMD, OP_STRU, OP_MODE, OP_RSME,
    OP_RPUT, OP_NOOP, OP_SYST, OP_PASV, OP_SIZE, OP_APPE, OP_XLZW, OP_CDUP, OP_REST,
    FTP_COMMAND_COUNT
};

struct FtpCommand {
    const char* name;  // "MKD " and "RMD " carry their blank
    bool before_login; // allowed before a login
};
extern const FtpCommand ftp_commands[FTP_COMMAND_COUNT];

// A command line holds at most this many bytes, its line end included.
constexpr int FTP_LINE_MAX = 511;

struct CommandLine {
    int command = -1;          // -1: no table name starts the line
    std::string_view argument; // leading blanks and tabs skipped
};
// The command of a line (cut at its first CR or LF) and its argument; for
// LIST and NLST an argument holding a '-' becomes empty.
CommandLine parse_command_line(std::string_view line);

// The current directory and an argument joined into an absolute path with
// '/' separators; ".." never climbs above the top (or a drive prefix).
std::string resolve_path(std::string_view cwd, std::string_view argument);

// The first path of a permission string: after its first TAB if it holds one,
// up to ';', blank or TAB; "/" when there is none.
std::string home_directory(std::string_view perms);

// Operation numbers of the permission check.
constexpr int CHECK_DELETE = 6;
constexpr int CHECK_READ = 9;
constexpr int CHECK_STORE = 10;
constexpr int CHECK_MKDIR = 15;
constexpr int CHECK_RMDIR = 18;
constexpr int CHECK_WRITE = 22;

struct Permission {
    bool allowed = false;
    std::string_view tree; // the path of the entry that decided, when one matched
};
// Checks operation op on path against the permission string; exists tells
// whether the path names something already (create-only rights need it not to).
Permission permission_check(int op, std::string_view perms, std::string_view path, bool exists);
// True when op on a path that exists would need the existence answer.
inline bool check_needs_existence(int op) { return op == CHECK_STORE || op == CHECK_MKDIR; }

// PORT h1,h2,h3,h4,p1,p2; none for bad syntax or a number outside 0 to 255.
std::optional<ip::SocketAddress> parse_port_argument(std::string_view argument);
// "227 Entering Passive Mode. %u,%u,%u,%u,%u,%u\n"
std::string format_passive_reply(ip::IpAddress address, std::uint16_t port);

// The HELP reply, every line with its "\n".
std::vector<std::string> help_lines(std::string_view host_name);

// ---- Directory listings -------------------------------------------------------------

struct ListEntry {
    std::string name;
    bool directory = false;
    bool read_only = false;
    long size = 0;
    std::tm time{}; // local time of the last change
};

// The search pattern of a LIST or NLST path; is_directory tells whether the
// path names an existing directory.
std::string search_pattern(std::string_view path, bool is_directory);
// The name part of a pattern matched against a name: "*" any run, "?" one
// character; "*.*" (and "*") match every name.
bool pattern_matches(std::string_view pattern, std::string_view name);
// Puts entries (in their order of discovery) in listing order: by the part of
// the name before its first '.', a prefix first, equal parts in reverse order
// of discovery.
void list_sort(std::vector<ListEntry>& entries);
// The same order as one comparison, for names of one directory discovered in
// name order: by the part before the first '.', equal parts by name from the
// last down.
bool list_name_before(std::string_view a, std::string_view b);
// "total %lu\n" over the entries.
std::string list_total(const std::vector<ListEntry>& entries);
// One long-form line; current_year is the calendar year now (e.g. 2026).
std::string list_line(const ListEntry& entry, int current_year);

// The 24-character time text: "Wed Jun  5 14:03:07 1996".
std::string time_text(const std::tm& local);

// The text of a printf format and its arguments, of any length; none where
// the format fails. For texts that hold names and paths from outside.
std::optional<std::string> format_text(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

} // namespace quoll::ftp
