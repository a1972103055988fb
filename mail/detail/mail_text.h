// Small helpers the mail files share: the host name, trace and console
// output, and reading a message file in line pieces.
#pragma once

#include <cstddef>
#include <cstdio>

namespace quoll::mail::detail {

// This host's configured name ("" before one is set).
const char* this_host();
// Prints on the program's standard output when the "smtp trace" level is
// above level.
void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints on the program's standard output (the console).
void console_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reads up to size - 1 bytes, stopping after a line feed; the count, 0 at
// the end. NUL bytes are data.
std::size_t read_piece(std::FILE* f, char* buffer, std::size_t size);

} // namespace quoll::mail::detail
