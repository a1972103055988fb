// TEMPORARY: stand-ins for the stream layer, the socket table, the setting
// helpers, the console state and the platform clock, so these tests link
// before those land on main. Delete this file after merging them. Weak, so
// that the real ones (or another area's stand-ins) take precedence.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "console/command.h"
#include "console/console.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::console {
[[gnu::weak]] int screen_rows = 25;
[[gnu::weak]] int status_lines = 2;

[[gnu::weak]] int setting_bool(std::uint16_t* variable, const char* label, int argc, char** argv) {
    if (argc < 2) {
        std::printf("%s: %s\n", label, *variable ? "on" : "off");
        return 1;
    }
    if (strcasecmp(argv[1], "on") == 0) *variable = 1;
    else if (strcasecmp(argv[1], "off") == 0) *variable = 0;
    else return 1;
    return 0;
}
} // namespace quoll::console

namespace quoll::sock {
// Socket 5 has an internet peer; no other socket has one.
[[gnu::weak]] bool sock_peer_text(int s, char* out, int size) {
    if (s != 5) return false;
    std::snprintf(out, static_cast<std::size_t>(size), "%s", "192.0.2.7:1025");
    return true;
}
[[gnu::weak]] int con_puts(const char* string) {
    return std::fputs(string, stdout) < 0 ? -1 : static_cast<int>(std::strlen(string));
}
[[gnu::weak]] int con_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vprintf(format, args);
    va_end(args);
    return n;
}
} // namespace quoll::sock

namespace quoll::platform {
[[gnu::weak]] std::int64_t calendar_time() {
    return static_cast<std::int64_t>(std::time(nullptr));
}
} // namespace quoll::platform
