// What the FTP client's session and transfer halves share.
#pragma once

#include <cstdio>
#include <string>

#include "ftp/ftp_client.h"

namespace quoll::ftp::detail {

// Text of any length on the session's output (names and reply lines come
// from outside, so nothing goes through a fixed formatting area).
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "word argument\n" on the control connection (sent when a reply is awaited).
void send_line(FtpClient& c, const char* word, const std::string& argument);
// Reads a reply whose final line has a code of at least minimum; the code,
// or -1 when the connection has gone.
int read_reply(FtpClient& c, int minimum);
// A text line of any length from a file, its line end cut (lines beyond
// limit characters are read to their end and cut there); false at the end.
bool read_text_line(std::FILE* f, std::string& line, std::size_t limit = 4096);

// RETR, RSME, LIST, NLST: into the local file named (joined with the local
// directory), into `into` when given, else onto the screen. The byte count
// or -1.
long receive(FtpClient& c, const char* command, const char* remote, const char* local, std::FILE* into = nullptr);
// STOR, or RPUT with resume. The byte count or -1.
long send(FtpClient& c, const char* local, const char* remote, bool resume);
int mget(FtpClient& c, int argc, char** argv);
int mput(FtpClient& c, int argc, char** argv);

} // namespace quoll::ftp::detail
