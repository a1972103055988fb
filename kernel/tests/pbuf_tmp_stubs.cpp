// Temporary stand-ins for the heap, the interrupt state, events and stream
// output, so the buffer tests link before those land. Weak, so the real ones
// (or another folder's stand-ins) win where they exist. Removed at the merge.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernel/heap.h"
#include "kernel/process.h"
#include "socket/stream.h"

namespace quoll::kernel {

[[gnu::weak]] std::uint32_t memory_threshold = 16384;
[[gnu::weak]] std::uint16_t memory_waiters = 0;

[[gnu::weak]] void* heap_alloc(std::size_t n) { return n == 0 ? nullptr : std::malloc(n); }
[[gnu::weak]] void* heap_alloc_wait(std::size_t n) {
    void* p = heap_alloc(n);
    if (n != 0 && p == nullptr) std::abort();
    return p;
}
[[gnu::weak]] void heap_free(void* p) { std::free(p); }
[[gnu::weak]] std::uint32_t heap_available() { return 1u << 30; }

namespace {
int interrupt_state = 1;
}
[[gnu::weak]] int interrupts_disable() {
    int previous = interrupt_state;
    interrupt_state = 0;
    return previous;
}
[[gnu::weak]] void interrupts_restore(int state) { interrupt_state = state != 0 ? 1 : 0; }
[[gnu::weak]] int interrupts_enabled() { return interrupt_state; }
[[gnu::weak]] int event_signal(Event, int) { return 0; }

} // namespace quoll::kernel

namespace quoll::sock {

[[gnu::weak]] int sock_printf(int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vprintf(format, args);
    va_end(args);
    return n;
}

} // namespace quoll::sock
