#include "mail/detail/mail_text.h"

#include <cstdarg>

#include "console/console.h"
#include "mail/smtp_settings.h"
#include "socket/stream.h"

namespace quoll::mail::detail {

namespace {

void to_console(const char* format, va_list args) {
    if (console::stdout_socket < 0) return;
    sock::usvprintf(console::stdout_socket, format, args);
    sock::sock_flush(console::stdout_socket);
}

} // namespace

const char* this_host() { return console::host_name ? console::host_name : ""; }

void trace(int level, const char* format, ...) {
    if (smtp_settings.trace <= level) return;
    va_list args;
    va_start(args, format);
    to_console(format, args);
    va_end(args);
}

void console_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    to_console(format, args);
    va_end(args);
}

std::size_t read_piece(std::FILE* f, char* buffer, std::size_t size) {
    std::size_t n = 0;
    while (n + 1 < size) {
        int c = getc_unlocked(f);
        if (c == EOF) break;
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[n] = 0;
    return n;
}

} // namespace quoll::mail::detail
