// The system's heap: 8-byte units, address-ordered first fit, checked frees.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quoll::kernel {

extern std::uint32_t memory_threshold; // "thresh", 16384
extern std::uint16_t memory_waiters;   // its address is the memory event
extern std::uint16_t memory_minheap;   // "minheap", 16384: kept free while shelled out

// What the heap reads from the console, which sits above the kernel.
struct HeapHooks {
    std::uint16_t (*shell_state)() = nullptr; // 0 none, 1 preparing, 2 a child runs
    void (*status_refresh)() = nullptr;       // redraws the status lines
};
extern HeapHooks heap_hooks;

void* heap_alloc(std::size_t n);
void* heap_alloc_wait(std::size_t n);
void* heap_alloc_zeroed(std::size_t count, std::size_t size);
void* heap_alloc_zeroed_wait(std::size_t count, std::size_t size);
void heap_free(void* p);
char* string_copy(const char* s);

// Free units x 8 plus what the host can still give.
std::uint32_t heap_available();
// Free units x 8.
std::uint32_t heap_free_bytes();

// Blocks handed out and not freed (allocs - frees), for leak checks.
std::uint32_t heap_live_blocks();

using MemoryPressureHook = void (*)(int red);
// Adds a hook after the ones already registered (TCP, IP, UDP, sockets).
void memory_pressure_hook_add(MemoryPressureHook hook);

void gcollect_process(int, void*, void*);
// One pass of "gcollect" after its sleep: the collections and the top.
void gcollect_step();
// The memory status lines to the log (only while "memory debug" is not 0).
void heap_log_status();
int memory_command(int argc, char** argv, void* context);

} // namespace quoll::kernel
