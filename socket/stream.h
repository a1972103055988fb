// Stream I/O on sockets: text mode, buffered output, lines and files.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace quoll::kernel {
struct Process;
struct PacketBuffer;
} // namespace quoll::kernel

namespace quoll::sock {

int sock_putc(int s, int c);
int sock_puts(int s, const char* string);
int sock_write(int s, const void* data, std::size_t n);
// The bytes whole, as sock_write would put them (text mode turns "\n" into
// the eol sequence), only if the socket can take them now; never waits, not
// even for memory. 0, or -1 when nothing was sent (EWOULDBLOCK: no room).
int sock_write_nowait(int s, const void* data, std::size_t n);
int sock_printf(int s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int usvprintf(int s, const char* format, va_list args);
int sock_flush(int s);
int sock_set_mode(int s, int mode);
int sock_set_eol(int s, const char* sequence);
int sock_set_flush_char(int s, int c);

int sock_get_byte(int s);
int sock_get_char(int s);
int sock_get_line(int s, char* buffer, int size);
int wait_for_key(const char* prompt, int discard);

int con_putc(int c);
int con_puts(const char* string);
int con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int con_flush();

long send_file(std::FILE* file, int s, int mode, int progress);
// Up to n bytes of the file as a chain of buffers the heap can give at once
// (16 KiB at most each); none at the end of the file.
kernel::PacketBuffer* file_read_chain(std::FILE* file, std::uint32_t n);
// The bytes a binary sender reads and hands to a stream at a time when
// nothing shows the block size.
constexpr std::uint32_t SEND_BLOCK = 65536;
long recv_file(std::FILE* file, int s, int mode, int progress, std::uint32_t timeout_ms);
int file_looks_binary(std::FILE* file);
long file_length(std::FILE* file);
std::uint32_t file_checksum(std::FILE* file, long n);

// Long formatted output held by a process that was killed while sending it.
void format_areas_free(kernel::Process* p);

} // namespace quoll::sock
