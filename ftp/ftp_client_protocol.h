// The FTP client's pure pieces: reply lines, the login steps' texts, the
// host file, mget's names, the PORT and resume lines, rates and the help
// layout. Nothing here touches a socket or a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quoll::ftp {

// A reply line's leading decimal number (0 when it has none).
int reply_code(std::string_view line);
// Whether reading goes on after this line: its fourth character is '-'
// (a multi-line reply) or its code is below the minimum asked for.
bool reply_continues(std::string_view line, int minimum);

// The hexadecimal challenge between "[" and a later "]" of a 331 reply.
std::optional<std::uint32_t> reply_challenge(std::string_view text);
// A SYST reply whose text after its first blank begins with "MSDOS" (any case).
bool syst_names_msdos(std::string_view text);

struct HostEntry {
    std::string user;     // "*" already turned into "anonymous"
    std::string password; // empty when the line has none
    bool has_password = false;
};
// The entry of one host-file line for host (compared exactly); none for a
// comment, another host or a line without a user name.
std::optional<HostEntry> host_file_entry(std::string_view line, std::string_view host);

// An NLST name that a server may not steer outside the local directory:
// false for names beginning with '/' or '\', holding ':' or a ".." component.
bool nlst_name_safe(std::string_view name);
// A name cut at its second '.', so that at most one dot remains.
std::string cut_second_dot(std::string_view name);
// The local name of a list-file line: the text after its last character
// from \ / [ ] < > , ? # ~ ( ) & %, cut at its second '.'.
std::string list_file_local_name(std::string_view line);

// "PORT h1,h2,h3,h4,p1,p2\n" for an address (host order) and port.
std::string port_command(std::uint32_t address, std::uint16_t port);

// The server's offset and checksum of an RPUT ("%ld %lu"); none unless the
// line is exactly two decimal numbers (the first may be negative).
struct ResumePoint {
    long long offset = 0;
    unsigned long long sum = 0;
};
std::optional<ResumePoint> parse_resume_line(std::string_view line);

// Bytes per second: 0 for no elapsed time; below 4294967 bytes bytes × 1000
// / ms, else bytes / (ms / 1000), and bytes × 1000 / ms in 64 bits under a
// second (where that would divide by zero).
std::uint64_t transfer_rate(std::uint64_t bytes, std::uint32_t ms);

// The help listing: every line 75 blanks and a line feed, with seven names
// at columns 0, 10, ... 60 (a last partial line when names remain).
std::vector<std::string> client_help_lines(const std::vector<const char*>& names);

} // namespace quoll::ftp
