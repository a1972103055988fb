// The "memory" command: status, free list, size histogram and settings.
#include <cstdio>

#include "console/command.h"
#include "kernel/detail/heap_arena.h"
#include "kernel/expanded_memory.h"
#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "socket/stream.h"

namespace quoll::kernel {

namespace detail {

namespace {

// Answers the "memory" command by choosing a handler from a table, or by showing the status when
// no subcommand is named. The reports take an arena and an output function, and the handlers
// supply the system's heap and console_out. Formatted text passes through a 256-byte buffer, cut
// if longer, and a failed write comes back as -1. The settings handlers pass the console's helpers
// the address of a variable, or of a copy that is stored back.
template <typename... Args>
int print(LineOut out, const char* format, Args... args) {
    char line[256];
    const int n = std::snprintf(line, sizeof line, format, args...);
    if (n < 0) return -1;
    return out(line) < 0 ? -1 : 0;
}

} // namespace

int heap_status_print(const HeapArena& heap, LineOut out) {
    // One snapshot serves all the lines, so the figures agree with each other even if the heap
    // changes while output waits.
    const HeapStatus s = heap_status(heap);
    if (print(out, "heap size %lu, avail %lu (%lu%%), morecores %lu, coreleft %lu\n", s.heap_size, s.avail, s.percent,
              s.morecores, s.coreleft) < 0)
        return -1;
    if (print(out, "allocs %lu, frees %lu (diff %lu), reallocs %lu, alloc fails %lu\ninvalid frees %lu, overused %lu\n",
              s.allocs, s.frees, s.diff, s.reallocs, s.alloc_fails, s.invalid_frees, s.overused) < 0)
        return -1;
    if (print(out, "threshold %lu, minheap %u, minalloc %u\n", s.threshold, s.minheap, s.minalloc) < 0) return -1;
    if (print(out, "garbage collections yellow %lu, red %lu\n", s.yellow, s.red) < 0) return -1;
    if (print(out, "interrupts-off calls to malloc %lu, free %lu\n", s.ints_off_malloc, s.ints_off_free) < 0)
        return -1;
    return 0;
}

int heap_freelist_print(const HeapArena& heap, LineOut out) {
    // Found afresh from the index after every write: the output may wait,
    // and the list may change meanwhile.
    std::uint32_t from = 0;
    std::uint32_t start;
    std::uint32_t units;
    int column = 0;
    while (heap.free_block_from(from, start, units)) {
        if (column > 0) out(" | ");
        const void* where = heap.base() + std::size_t{start} * UNIT;
        // The size counts the block's 8-byte header too: 3 units print as 24, of which a caller
        // could use 16.
        print(out, "%4.4x %6lu", static_cast<unsigned>(handle_of(where)),
              static_cast<unsigned long>(units) * UNIT);
        // Five blocks make a row. Resetting the column means the newline after the loop is written
        // only for an unfinished row: seven blocks give rows of five and two.
        if (++column == 5) {
            if (out("\n") < 0) return -1;
            column = 0;
        }
        // Steps one unit past this start, not past the whole block: its size may be stale after
        // the write, and a new free block could begin inside the old extent.
        from = start + 1;
    }
    if (column > 0 && out("\n") < 0) return -1;
    return 0;
}

// Slot k counts requests of 2^k up to 2^(k+1) - 1 bytes, so 100 bytes appears under N>=64; the
// last slot also takes everything larger. Requests are counted as asked for, before the minalloc
// floor, and whether or not they succeed.
int heap_sizes_print(const HeapArena& heap, LineOut out) {
    const std::uint32_t* sizes = heap.counters.sizes;
    // Each pass reads four slots, so SIZE_SLOTS must stay a multiple of 4.
    for (int row = 0; row < SIZE_SLOTS; row += 4) {
        if (print(out, "N>=%5u:%7ld| N>=%5u:%7ld| N>=%5u:%7ld| N>=%5u:%7ld\n", 1u << row, long{sizes[row]},
                  1u << (row + 1), long{sizes[row + 1]}, 1u << (row + 2), long{sizes[row + 2]}, 1u << (row + 3),
                  long{sizes[row + 3]}) < 0)
            return -1;
    }
    return 0;
}

} // namespace detail

namespace {

using console::CommandEntry;
using detail::system_heap;

int console_out(const char* text) { return sock::con_puts(text); }

int sub_status(int, char**, void*) {
    detail::heap_status_print(system_heap, console_out);
    // The next two reports take an output number instead of a LineOut; -1 is passed when there is
    // no current process.
    const int out = current_process ? current_process->output : -1;
    interrupt_pool_print(out);
    expanded_memory_status(out);
    return 0;
}

int sub_debug(int argc, char** argv, void*) {
    // The arena also moves this flag between 1 and 2: 2 means a failure has been reported, and
    // further ones stay quiet until the heap grows again.
    return console::setting_bool(&system_heap.debug, "\"Mem stat\" to log after failures", argc, argv);
}

int sub_freelist(int, char**, void*) { return detail::heap_freelist_print(system_heap, console_out); }

int sub_ibufsize(int argc, char** argv, void*) {
    return console::setting_uint(&Ibufsize, "Interrupt buffer size", argc, argv);
}

int sub_minalloc(int argc, char** argv, void*) {
    // 0 turns the floor off. With 32, a 5-byte request is served as 32 bytes; blocks already
    // handed out keep their size.
    return console::setting_uint(&system_heap.minalloc, "Minimum allocation size (bytes)", argc, argv);
}

int sub_minheap(int argc, char** argv, void*) {
    return console::setting_uint(&memory_minheap, "Minimum free heap when shelled out", argc, argv);
}

int sub_nibufs(int argc, char** argv, void*) {
    const int result = console::setting_int(&interrupt_pool_target, "Interrupt pool buffers", argc, argv);
    // With a value given, the pool's statistics restart whatever setting_int returned; merely
    // showing the setting leaves them alone.
    if (argc >= 2) interrupt_pool_stats_reset();
    return result;
}

int sub_sizes(int, char**, void*) { return detail::heap_sizes_print(system_heap, console_out); }

int sub_thresh(int argc, char** argv, void*) {
    // The helper works on a signed 32-bit value, so it gets a copy. The casts keep the bits, and
    // an untouched copy is stored back unchanged.
    auto value = static_cast<std::int32_t>(memory_threshold);
    const int result = console::setting_long(&value, "Free memory threshold (bytes)", argc, argv);
    memory_threshold = static_cast<std::uint32_t>(value);
    return result;
}

// The table is passed on without a length, so the null row must stay last.
const CommandEntry memory_commands[] = {
    {"debug", sub_debug, 0, 0, nullptr},
    {"freelist", sub_freelist, 0, 0, nullptr},
    {"ibufsize", sub_ibufsize, 0, 0, nullptr},
    {"minalloc", sub_minalloc, 0, 0, nullptr},
    {"minheap", sub_minheap, 0, 0, nullptr},
    {"nibufs", sub_nibufs, 0, 0, nullptr},
    {"sizes", sub_sizes, 0, 0, nullptr},
    {"status", sub_status, 0, 0, nullptr},
    {"thresh", sub_thresh, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int memory_command(int argc, char** argv, void* context) {
    if (argc < 2) return sub_status(argc, argv, context);
    return console::subcommand_dispatch(memory_commands, argc, argv, context);
}

} // namespace quoll::kernel
