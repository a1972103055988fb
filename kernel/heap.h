// The system's heap: 8-byte units, address-ordered first fit, checked frees.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quoll::kernel {

extern std::uint32_t memory_threshold; // "thresh", 16384
extern std::uint16_t memory_waiters;   // its address is the memory event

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
int memory_command(int argc, char** argv, void* context);

} // namespace quoll::kernel
