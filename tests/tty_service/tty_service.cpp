// A test-only QUOLL program for the terminal tests (not part of the product):
// the real program, and after its start-up script the ending that
// QUOLL_TTY_ENDING names, so that a test can see the terminal given back on
// the ways out it cannot bring about from the console:
//   watchdog  the watchdog on with the shortest period and no process switch
//             for a while: it restarts the program (once; the program started
//             again runs as usual)
//   overflow  a process that runs off its stack into the guard page
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/event_log.h"
#include "kernel/process.h"
#include "platform/platform.h"

namespace {

using namespace quoll;

// Deeper until the stack runs out; the limit is only there for the compiler.
int deeper(int n) {
    volatile char room[512];
    room[0] = static_cast<char>(n);
    if (n > 1000000) return room[0];
    return deeper(n + 1) + room[0];
}

void overflow_process(int, void*, void*) { deeper(0); }

void ending() {
    const char* how = std::getenv("QUOLL_TTY_ENDING");
    if (!how) return;
    if (std::strcmp(how, "watchdog") == 0 && !std::getenv("QUOLL_TTY_RESTARTED")) {
        setenv("QUOLL_TTY_RESTARTED", "1", 1);
        console::log_event(-1, "waiting for the watchdog");
        platform::file_appends_flush();
        platform::watchdog_configure(true, 1);
        // No switch from here on: the watchdog's count runs out.
        const std::uint64_t until = platform::monotonic_ns() + 5'000'000'000ULL;
        while (platform::monotonic_ns() < until) {
        }
    } else if (std::strcmp(how, "overflow") == 0) {
        kernel::process_create("overflow", 512, overflow_process, 0, nullptr, nullptr, 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    console::startup_extension = ending;
    return console::main_program(argc, argv);
}
