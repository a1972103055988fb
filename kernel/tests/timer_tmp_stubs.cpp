// Temporary stand-ins for the process kernel, the platform clock and the
// setting helper, until they land on main. Removed at the merge.
#include <cstdint>
#include <cstring>

#include "console/command.h"
#include "kernel/process.h"
#include "platform/platform.h"

namespace quoll::kernel {
Process* current_process = nullptr;
int stub_alerts = 0;
int stub_last_alert = 0;
void process_alert(Process* p, int value) {
    if (!p) return;
    ++stub_alerts;
    stub_last_alert = value;
    p->return_value = static_cast<std::int16_t>(value);
}
int event_wait(Event) { return 0; }
int event_signal(Event, int) { return 0; }
static int ints = 1;
int interrupts_disable() { int s = ints; ints = 0; return s; }
void interrupts_restore(int state) { ints = state ? 1 : 0; }
int interrupts_enabled() { return ints; }
} // namespace quoll::kernel

namespace quoll::platform {
std::uint32_t stub_bios = 0;
std::uint16_t stub_position = 0;
std::uint32_t bios_tick_count() { return stub_bios; }
std::uint16_t interval_timer_position() { return stub_position; }
void watchdog_configure(bool, std::uint16_t) {}
void console_write(const void*, std::size_t) {}
} // namespace quoll::platform

namespace quoll::console {
int setting_bool(std::uint16_t* variable, const char*, int argc, char** argv) {
    if (argc < 2) return 1;
    *variable = std::strcmp(argv[1], "on") == 0;
    return 0;
}
} // namespace quoll::console
