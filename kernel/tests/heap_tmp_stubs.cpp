// TEMPORARY: stand-ins for the process kernel, stream output, command helpers,
// event log and packet buffers until they land on main. Delete after merging.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/command.h"
#include "console/event_log.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::kernel {
Process* current_process = nullptr;
// A constant 1, so code that branches on it takes the process-level path throughout.
int interrupts_enabled() { return 1; }
int event_wait(Event) { return 0; }
int event_signal(Event, int) { return 0; }
int process_sleep(std::uint32_t) { return 0; }
// The address is shifted right by four and cut to 16 bits: a record at 0x12345670 gets handle
// 0x4567.
std::uint16_t handle_of(const void* record) { return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(record) >> 4); }
std::uint16_t Ibufsize = 2048;
std::int16_t interrupt_pool_target = 5;
void interrupt_pool_stats_reset() {}
int interrupt_pool_print(int) { return 0; }
} // namespace quoll::kernel

namespace quoll::console {
// The first argument is ignored. The newline is added here, so formats come without one.
int log_event(int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return 0;
}
// The value is read from argv[1]. Without it the result is 1 and *v keeps its old value. Text that
// atoi reads as 0 stores 0, and other numbers, such as -3, store 1.
int setting_bool(std::uint16_t* v, const char*, int argc, char** argv) {
    if (argc < 2) return 1;
    *v = static_cast<std::uint16_t>(std::atoi(argv[1]) != 0);
    return 0;
}
int setting_uint(std::uint16_t* v, const char*, int argc, char** argv) {
    if (argc < 2) return 1;
    *v = static_cast<std::uint16_t>(std::atol(argv[1]));
    return 0;
}
int setting_int(std::int16_t* v, const char*, int argc, char** argv) {
    if (argc < 2) return 1;
    *v = static_cast<std::int16_t>(std::atol(argv[1]));
    return 0;
}
int setting_long(std::int32_t* v, const char*, int argc, char** argv) {
    if (argc < 2) return 1;
    *v = static_cast<std::int32_t>(std::atol(argv[1]));
    return 0;
}
// The first entry whose name begins with argv[1] wins, so table order decides between names with a
// common prefix. The table must end with a null name, and the caller must supply argv[1]. The
// handler gets the arguments shifted by one, with the subcommand word as its argv[0].
int subcommand_dispatch(const CommandEntry* table, int argc, char** argv, void* context) {
    for (; table->name; ++table)
        if (std::strncmp(table->name, argv[1], std::strlen(argv[1])) == 0) return table->handler(argc - 1, argv + 1, context);
    return -1;
}
} // namespace quoll::console

namespace quoll::sock {
int con_puts(const char* s) { return std::fputs(s, stdout) < 0 ? -1 : 0; }
} // namespace quoll::sock

namespace quoll::platform {
void console_write(const void* data, std::size_t n) { std::fwrite(data, 1, n, stdout); }
void console_flush() { std::fflush(stdout); }
} // namespace quoll::platform
