// The heap's host region: mmap'd PROT_NONE up front, opened at its end a
// huge-page granule at a time.
#include "platform/heap_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"

#if defined(QUOLL_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace quoll::platform {

HostRegion host_heap_region;

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_to_page(std::size_t n) {
    const std::size_t page = page_size();
    return (n + page - 1) / page * page;
}

// Memory is opened and given back in granules of one huge page, so that the
// host can back the heap with huge pages (fewer TLB misses on a large heap).
constexpr std::size_t GRANULE = std::size_t{2} << 20;
std::size_t round_to_granule(std::size_t n) { return (n + GRANULE - 1) / GRANULE * GRANULE; }

} // namespace

std::size_t heap_region_default_bytes() {
    constexpr std::size_t DEFAULT_KIB = 16384;
    const char* text = std::getenv("VEXHEAP");
    if (!text || !*text) return DEFAULT_KIB * 1024;
    std::size_t kib = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return DEFAULT_KIB * 1024;
        kib = kib * 10 + static_cast<std::size_t>(*c - '0');
        if (kib > HOST_REGION_MAX / 1024) return HOST_REGION_MAX;
    }
    return kib * 1024;
}

bool HostRegion::init(std::size_t bytes) {
    if (used_ != 0) return false;
    release();
    if (bytes > HOST_REGION_MAX) bytes = HOST_REGION_MAX;
    bytes = round_to_page(bytes);
    if (bytes != 0) {
        // Reserved with a granule to spare, so that the base can be aligned.
        const std::size_t span = round_to_granule(bytes) + GRANULE;
        void* p = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        auto* start = static_cast<unsigned char*>(p);
        auto* aligned = reinterpret_cast<unsigned char*>(round_to_granule(reinterpret_cast<std::uintptr_t>(start)));
        if (aligned > start) munmap(start, static_cast<std::size_t>(aligned - start));
        unsigned char* end = start + span;
        unsigned char* keep_end = aligned + round_to_granule(bytes);
        if (end > keep_end) munmap(keep_end, static_cast<std::size_t>(end - keep_end));
        madvise(aligned, round_to_granule(bytes), MADV_HUGEPAGE);
        base_ = aligned;
#if defined(QUOLL_ASAN)
        // Heap blocks hold pointers to host memory too: the leak checker
        // looks through the region (the parts opened) for them.
        __lsan_register_root_region(base_, round_to_granule(bytes));
#endif
    }
    size_ = bytes;
    used_ = 0;
    committed_ = 0;
    reserved_ = true;
    return true;
}

void HostRegion::ensure() {
    if (!reserved_ && !init(heap_region_default_bytes())) {
        // Nothing reserved: the region stays empty and every grow fails.
        reserved_ = true;
    }
}

void HostRegion::release() {
#if defined(QUOLL_ASAN)
    // The heap poisons what it does not hand out; a later mapping at the same
    // place must not inherit that.
    if (base_) ASAN_UNPOISON_MEMORY_REGION(base_, size_);
    if (base_) __lsan_unregister_root_region(base_, round_to_granule(size_));
#endif
    if (base_) munmap(base_, round_to_granule(size_));
    base_ = nullptr;
    size_ = used_ = committed_ = 0;
    reserved_ = false;
}

void* HostRegion::grow(std::size_t n) {
    ensure();
    if (n > size_ - used_) return nullptr;
    const std::size_t want = std::min(round_to_granule(used_ + n), round_to_granule(size_));
    if (want > committed_) {
        if (mprotect(base_ + committed_, want - committed_, PROT_READ | PROT_WRITE) != 0)
            return nullptr;
        committed_ = want;
    }
    unsigned char* start = base_ + used_;
    used_ += n;
    return start;
}

void HostRegion::shrink(std::size_t n) {
    if (n > used_) n = used_;
    used_ -= n;
    const std::size_t keep = round_to_granule(used_);
    if (keep < committed_) {
        // Whole granules go back to the host; a later grow gets zero pages.
        madvise(base_ + keep, committed_ - keep, MADV_DONTNEED);
        mprotect(base_ + keep, committed_ - keep, PROT_NONE);
        committed_ = keep;
    }
}

// ---- The calls of platform.h --------------------------------------------------

bool heap_region_init(std::size_t bytes) { return host_heap_region.init(bytes); }

unsigned char* heap_region_base() {
    host_heap_region.ensure();
    return host_heap_region.base();
}

std::size_t heap_region_size() {
    host_heap_region.ensure();
    return host_heap_region.size();
}

std::size_t heap_region_used() { return host_heap_region.used(); }

void* heap_region_grow(std::size_t n) { return host_heap_region.grow(n); }

void heap_region_shrink(std::size_t n) { host_heap_region.shrink(n); }

std::size_t heap_region_left() {
    host_heap_region.ensure();
    return host_heap_region.left();
}

} // namespace quoll::platform
