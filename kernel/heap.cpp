// The system's heap: the calls every subsystem allocates through.
#include "kernel/heap.h"

#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/event_log.h"
#include "kernel/detail/heap_arena.h"
#include "kernel/process.h"
#include "platform/heap_region.h"
#include "platform/platform.h"

namespace quoll::kernel {

// Puts one arena over the host's heap region behind calls that add counting, waiting, zeroing and
// error reports. Allocations and frees go through heap(), which connects the arena's callbacks
// before handing it out. An accepted free signals the address of memory_waiters, where
// heap_alloc_wait sleeps between tries. Alongside, gcollect_process calls the pressure hooks when
// free memory falls under memory_threshold, then gives a free block at the top back to the region
// unless a shell state is set.
std::uint32_t memory_threshold = 16384;
std::uint16_t memory_waiters = 0;
std::uint16_t memory_minheap = 16384;
HeapHooks heap_hooks;

namespace {

std::uint16_t shell_state_now() { return heap_hooks.shell_state ? heap_hooks.shell_state() : 0; }

// The arena calls this while its debug is 1 and sets that to 2 first, so a failure during logging
// is not reported again, while heap_log_status still finds a nonzero value and prints.
void log_grow_failure(std::size_t requested, std::size_t left) {
    console::log_event(-1, "morecore: Failure requesting %lu (coreleft %lu)", static_cast<unsigned long>(requested),
                       static_cast<unsigned long>(left));
    heap_log_status();
}

constexpr int MAX_PRESSURE_HOOKS = 16;
// The extra slot stays null even with 16 hooks registered, so the walk in gcollect_step has an
// end.
MemoryPressureHook pressure_hooks[MAX_PRESSURE_HOOKS + 1] = {}; // null-terminated

// Clamps instead of wrapping: 2^32 + 8 free bytes would otherwise read as 8 and look like a
// shortage.
std::uint32_t saturate(std::uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

} // namespace

namespace detail {

// constinit guarantees static initialization, so the arena object is ready before the dynamic
// initializers of other globals run.
constinit HeapArena system_heap{platform::host_heap_region};

HeapStatus heap_status(const HeapArena& heap) {
    const HeapCounters& c = heap.counters;
    HeapStatus s{};
    s.heap_size = c.heap_size;
    s.avail = static_cast<unsigned long>(c.free_units) * UNIT;
    // An empty heap has no share to show (and nothing to divide by).
    s.percent = c.heap_size ? s.avail * 100 / c.heap_size : 0;
    s.morecores = c.morecores;
    s.coreleft = heap.coreleft();
    s.allocs = c.allocs;
    s.frees = c.frees;
    s.diff = static_cast<std::uint32_t>(c.allocs - c.frees);
    s.reallocs = c.reallocs;
    s.alloc_fails = c.alloc_fails;
    s.invalid_frees = c.invalid_frees;
    s.overused = c.overused;
    s.threshold = memory_threshold;
    s.minheap = memory_minheap;
    s.minalloc = heap.minalloc;
    s.yellow = c.yellow;
    s.red = c.red;
    s.ints_off_malloc = c.ints_off_malloc;
    s.ints_off_free = c.ints_off_free;
    return s;
}

} // namespace detail

using detail::system_heap;

namespace {

// The system's heap is wired to the console and the log on first use.
inline detail::HeapArena& heap() {
    // A null grow_failed also marks the arena as not yet connected, so both callbacks are set
    // together.
    if (!system_heap.grow_failed) {
        system_heap.grow_failed = log_grow_failure;
        system_heap.shell_state = shell_state_now;
    }
    return system_heap;
}

void report_invalid_free(void* p) {
    const char* name = current_process && current_process->name ? current_process->name : "";
    char line[256];
    // The caller's code position is not known on this host.
    int n = std::snprintf(line, sizeof line, "free: WARNING! %s (%p) pc = %04x:%04x proc %s%c", "invalid pointer", p,
                          0u, 0u, name, '\n');
    if (n < 0) return;
    // snprintf returns the length it wanted: 300 for a long process name, though only 255
    // characters fit. Without the cut, console_write would read past the buffer.
    if (static_cast<std::size_t>(n) >= sizeof line) n = sizeof line - 1;
    platform::console_write(line, static_cast<std::size_t>(n));
    platform::console_flush();
    console::log_event(-1, "free: WARNING! %s (%p) pc = %04x:%04x proc %s%c", "invalid pointer", p, 0u, 0u, name,
                       ' ');
    heap_log_status();
}

} // namespace

void* heap_alloc(std::size_t n) {
    detail::HeapArena& h = heap();
    if (!interrupts_enabled()) ++h.counters.ints_off_malloc;
    return h.alloc(n);
}

void* heap_alloc_wait(std::size_t n) {
    void* p;
    // A size of 0 yields null by design, so without the second test it would wait for memory for
    // ever. Each wake-up tries again, since another process may have taken the freed block.
    while ((p = heap_alloc(n)) == nullptr && n != 0) {
        // Counted before sleeping, because heap_free signals only when this is not 0.
        ++memory_waiters;
        event_wait(&memory_waiters);
        --memory_waiters;
    }
    return p;
}

namespace {

// The product must fit: a wrapped count x size would hand out a block far
// smaller than the caller goes on to use.
bool zeroed_size(std::size_t count, std::size_t size, std::size_t& n) {
    return !__builtin_mul_overflow(count, size, &n);
}

} // namespace

void* heap_alloc_zeroed(std::size_t count, std::size_t size) {
    std::size_t n;
    if (!zeroed_size(count, size, n)) return nullptr;
    void* p = heap_alloc(n);
    if (p) std::memset(p, 0, n);
    return p;
}

void* heap_alloc_zeroed_wait(std::size_t count, std::size_t size) {
    std::size_t n;
    // An overflowing product returns null at once, even from the waiting call, and so does a
    // product of 0.
    if (!zeroed_size(count, size, n)) return nullptr;
    void* p = heap_alloc_wait(n);
    if (p) std::memset(p, 0, n);
    return p;
}

void heap_free(void* p) {
    detail::HeapArena& h = heap();
    if (!interrupts_enabled()) ++h.counters.ints_off_free;
    // Null is accepted and frees nothing, though a call with interrupts off has already been
    // counted.
    if (!p) return;
    // The heap's region is all conventional memory: no block is an upper
    // memory block to hand back to the extended memory manager.
    if (h.free(p) == detail::FreeResult::invalid) {
        // A rejected pointer released no memory, so the waiters are left asleep.
        report_invalid_free(p);
        return;
    }
    if (memory_waiters != 0) event_signal(&memory_waiters, 0);
}

// The size includes the terminator, so "abc" takes 4 bytes and even an empty string asks for 1.
// The call may sleep, and the caller releases the copy with heap_free.
char* string_copy(const char* s) {
    if (!s) return nullptr;
    const std::size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(heap_alloc_wait(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

// A total, not the largest possible request: the free units may be scattered over many small
// blocks.
std::uint32_t heap_available() {
    const detail::HeapArena& h = heap();
    return saturate(std::uint64_t{h.counters.free_units} * detail::UNIT + h.coreleft());
}

std::uint32_t heap_free_bytes() { return saturate(std::uint64_t{heap().counters.free_units} * detail::UNIT); }

// The arena raises allocs only on success and frees only once a pointer has passed its checks, so
// failed calls do not disturb the difference.
std::uint32_t heap_live_blocks() {
    const detail::HeapCounters& c = heap().counters;
    return c.allocs - c.frees;
}

void memory_pressure_hook_add(MemoryPressureHook hook) {
    for (auto& slot : pressure_hooks) {
        if (slot == hook) return;
        if (!slot) {
            // The search stops at the final slot without filling it, so a seventeenth hook is
            // ignored.
            if (&slot != &pressure_hooks[MAX_PRESSURE_HOOKS]) slot = hook;
            return;
        }
    }
}

void gcollect_step() {
    detail::HeapArena& h = heap();
    const std::uint32_t available = heap_available();
    if (available < memory_threshold) {
        // With the default of 16384, 8192 to 16383 bytes is yellow and anything lower is red; the
        // hooks receive 0 or 1 accordingly.
        const int red = available < memory_threshold / 2;
        ++(red ? h.counters.red : h.counters.yellow);
        for (MemoryPressureHook* hook = pressure_hooks; *hook; ++hook) (*hook)(red);
    }
    if (shell_state_now() != 0) return;
    // Runs after the hooks, so memory they have just freed at the top can leave in the same pass.
    h.collect_top();
}

void gcollect_process(int, void*, void*) {
    for (;;) {
        if (console::status_lines != 0) {
            // Both branches sleep 1000 in total, so collection keeps its pace while the status
            // lines are redrawn twice per pass.
            process_sleep(500);
            if (heap_hooks.status_refresh) heap_hooks.status_refresh();
            process_sleep(500);
            if (heap_hooks.status_refresh) heap_hooks.status_refresh();
        } else {
            process_sleep(1000);
        }
        gcollect_step();
    }
}

void heap_log_status() {
    detail::HeapArena& h = heap();
    if (h.debug == 0) return;
    const detail::HeapStatus s = detail::heap_status(h);
    console::log_event(-1, "Memory status:");
    console::log_event(-1, "heap size %lu, avail %lu (%lu%%), morecores %lu, coreleft %lu", s.heap_size, s.avail,
                       s.percent, s.morecores, s.coreleft);
    console::log_event(-1, "allocs %lu, frees %lu (diff %lu), reallocs %lu, alloc fails %lu\ninvalid frees %lu, overused %lu",
                       s.allocs, s.frees, s.diff, s.reallocs, s.alloc_fails, s.invalid_frees, s.overused);
    console::log_event(-1, "garbage collections yellow %lu, red %lu", s.yellow, s.red);
    console::log_event(-1, "threshold %lu", s.threshold);
    console::log_event(-1, "interrupts-off calls to malloc %lu, free %lu", s.ints_off_malloc, s.ints_off_free);
    if (s.minalloc != 0) console::log_event(-1, "MinAlloc %u", s.minalloc);
}

} // namespace quoll::kernel
