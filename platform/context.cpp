// Process contexts: Boost.Context's fcontext on host stacks with a guard page.
#include <boost/context/detail/fcontext.hpp>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/platform.h"

#if defined(QUOLL_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace quoll::platform {

namespace bc = boost::context::detail;

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Freed stacks are kept for reuse, since servers start a process per connection.
struct CachedStack {
    unsigned char* base;
    std::size_t size;
};
std::vector<CachedStack> stack_cache;
constexpr std::size_t STACK_CACHE_MAX = 64;

Context* starting = nullptr;

// The marker in eight-byte words: a server starts a process (and fills a
// stack) per connection, so this runs thousands of times a second.
void fill_marker(unsigned char* from, std::size_t bytes) {
    constexpr std::uint64_t m = STACK_MARKER;
    constexpr std::uint64_t word = m | m << 16 | m << 32 | m << 48;
    std::size_t i = 0;
    // Four-byte aligned stretches go through the library's wide fill.
    if (reinterpret_cast<std::uintptr_t>(from) % alignof(wchar_t) == 0 && sizeof(wchar_t) == 4) {
        std::wmemset(reinterpret_cast<wchar_t*>(from), static_cast<wchar_t>(m | m << 16), bytes / 4);
        i = bytes / 4 * 4;
    }
    for (; i + 8 <= bytes; i += 8) std::memcpy(from + i, &word, 8);
    for (; i + 2 <= bytes; i += 2) std::memcpy(from + i, &word, 2);
}

// Bytes at the top of a stack no longer holding the marker (its high-water mark).
std::size_t touched_bytes(const unsigned char* bottom, std::size_t size) {
    // Most of a stack is never touched: it is compared a page at a time,
    // then a block at a time (memcmp's wide compares), then word by word in
    // the first block that differs.
    constexpr std::size_t PAGE = 4096;
    constexpr std::size_t BLOCK = 256;
    static const auto marker_page = [] {
        std::array<unsigned char, PAGE> b{};
        fill_marker(b.data(), b.size());
        return b;
    }();
    std::size_t untouched = 0;
    while (untouched + PAGE <= size && std::memcmp(bottom + untouched, marker_page.data(), PAGE) == 0)
        untouched += PAGE;
    while (untouched + BLOCK <= size && std::memcmp(bottom + untouched, marker_page.data(), BLOCK) == 0)
        untouched += BLOCK;
    while (untouched + 8 <= size) {
        std::uint64_t w;
        std::memcpy(&w, bottom + untouched, 8);
        constexpr std::uint64_t m = STACK_MARKER;
        if (w != (m | m << 16 | m << 32 | m << 48)) break;
        untouched += 8;
    }
    return size - untouched;
}

void start_switch(Context& from, const Context& to) {
#if defined(QUOLL_ASAN)
    __sanitizer_start_switch_fiber(&from.asan_fake_stack, to.host_bottom, to.host_size);
#else
    (void)from;
    (void)to;
#endif
}

void finish_switch(Context& self) {
#if defined(QUOLL_ASAN)
    __sanitizer_finish_switch_fiber(self.asan_fake_stack, nullptr, nullptr);
#else
    (void)self;
#endif
}

void trampoline(bc::transfer_t t) {
    Context* self = starting;
    starting = nullptr;
#if defined(QUOLL_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    static_cast<Context*>(t.data)->fctx = t.fctx;
    self->entry(self->entry_arg);
    std::fputs("quoll: a process entry returned past its end\n", stderr);
    std::abort();
}

// Runs the stack pointer down through the pages given, one frame a page, so
// that the host's stack is grown in order below the frames in use (as tools
// such as valgrind want) before the window is filled.
__attribute__((noinline)) void reach_down(std::size_t pages) {
    volatile unsigned char page[4000];
    page[0] = 0;
    page[sizeof page - 1] = 0;
    if (pages > 1) reach_down(pages - 1);
    // Used after the call, so the call is no jump that reuses this frame.
    page[1] = page[0];
}

} // namespace

std::size_t stack_bytes_for_words(unsigned words) {
    std::size_t bytes = static_cast<std::size_t>(words) * 32;
    if (bytes < 16384) bytes = 16384;
    const std::size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

bool context_create(Context& c, unsigned stack_words, void (*entry)(void*), void* arg) {
    const std::size_t bytes = stack_bytes_for_words(stack_words);
    const std::size_t page = page_size();
    unsigned char* base = nullptr;
    bool reused = false;
    // The stack freed last is taken first: its memory is still in the caches.
    for (std::size_t i = stack_cache.size(); i-- > 0;) {
        if (stack_cache[i].size == bytes + page) {
            base = stack_cache[i].base;
            stack_cache[i] = stack_cache.back();
            stack_cache.pop_back();
            reused = true;
            break;
        }
    }
    if (!base) {
        void* m = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (m == MAP_FAILED) return false;
        base = static_cast<unsigned char*>(m);
        if (mprotect(base, page, PROT_NONE) != 0) {
            munmap(base, bytes + page);
            return false;
        }
    }
    c.map_base = base;
    c.map_size = bytes + page;
    c.stack_bottom = base + page;
    c.stack_size = bytes;
    c.entry = entry;
    c.entry_arg = arg;
    c.asan_fake_stack = nullptr;
    c.host_bottom = c.stack_bottom;
    c.host_size = c.stack_size;
#if defined(QUOLL_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(c.stack_bottom, c.stack_size);
#endif
    if (reused) {
        // A cached stack still holds the marker below its old high-water mark.
        std::size_t touched = touched_bytes(c.stack_bottom, c.stack_size);
        fill_marker(c.stack_bottom + c.stack_size - touched, touched);
    } else {
        fill_marker(c.stack_bottom, c.stack_size);
    }
    c.fctx = bc::make_fcontext(c.stack_bottom + c.stack_size, c.stack_size, trampoline);
    return true;
}

void context_adopt_main(Context& c, std::size_t window_bytes) {
    volatile unsigned char here = 0;
    auto sp = reinterpret_cast<std::uintptr_t>(&here);
    // Leave room for the frames already on the stack above us.
    const std::uintptr_t top = (sp - 4096) & ~static_cast<std::uintptr_t>(15);
    c.map_base = nullptr;
    c.map_size = 0;
    c.stack_bottom = reinterpret_cast<unsigned char*>(top - window_bytes);
    c.stack_size = window_bytes + 4096;
    // The sanitizer wants the whole host stack of the main thread.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
        c.host_bottom = static_cast<unsigned char*>(addr);
        c.host_size = size;
    }
#if !defined(QUOLL_ASAN)
    reach_down((sp - reinterpret_cast<std::uintptr_t>(c.stack_bottom)) / 4000 + 1);
    fill_marker(c.stack_bottom, window_bytes);
#endif
}

void context_switch(Context& from, Context& to) {
    start_switch(from, to);
    // Read by the trampoline only when `to` runs for the first time.
    starting = &to;
    bc::transfer_t t = bc::jump_fcontext(to.fctx, &from);
    finish_switch(from);
    static_cast<Context*>(t.data)->fctx = t.fctx;
}

void context_destroy(Context& c) {
    if (!c.map_base) return;
    if (stack_cache.size() < STACK_CACHE_MAX) {
        stack_cache.push_back({c.map_base, c.map_size});
    } else {
        munmap(c.map_base, c.map_size);
    }
    c.map_base = nullptr;
    c.fctx = nullptr;
}

std::size_t context_stack_used(const Context& c) {
    if (!c.stack_bottom) return 0;
#if defined(QUOLL_ASAN)
    if (!c.map_base) return 0;
#endif
    const auto* w = reinterpret_cast<const std::uint16_t*>(c.stack_bottom);
    const std::size_t words = c.stack_size / 2;
    std::size_t untouched = 0;
    while (untouched < words && w[untouched] == STACK_MARKER) ++untouched;
    return (words - untouched) * 2;
}

void context_stack_in_use(const Context& c, unsigned char*& from, std::size_t& bytes) {
    auto* sp = static_cast<unsigned char*>(c.fctx);
    unsigned char* top = c.host_bottom + c.host_size;
    from = nullptr;
    bytes = 0;
    if (!sp || sp < c.host_bottom || sp >= top) return;
    from = sp;
    bytes = static_cast<std::size_t>(top - sp);
}

std::uintptr_t context_saved_sp(const Context& c) {
    return reinterpret_cast<std::uintptr_t>(c.fctx);
}

} // namespace quoll::platform
