// The heap's host region: mmap'd PROT_NONE up front, opened page by page.
#include "platform/heap_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(QUOLL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/platform.h"

namespace quoll::platform {

HostRegion host_heap_region;

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Bytes past the end of the used part that shrinking leaves mapped.
constexpr std::size_t KEEP_MAPPED = 64 * 1024;

std::size_t round_to_page(std::size_t n) {
    const std::size_t page = page_size();
    return (n + page - 1) / page * page;
}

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
        void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        base_ = static_cast<unsigned char*>(p);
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
    if (base_) munmap(base_, size_);
    base_ = nullptr;
    size_ = used_ = committed_ = 0;
    reserved_ = false;
}

void* HostRegion::grow(std::size_t n) {
    ensure();
    if (n > size_ - used_) return nullptr;
    const std::size_t want = round_to_page(used_ + n);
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
    // A little above the end stays mapped, so that a heap that frees and
    // takes its top block again and again (a packet buffer per frame) does
    // not map, fault in and unmap pages each time. What stays is zeroed, as
    // fresh pages would be.
    const std::size_t keep = std::min(committed_, round_to_page(used_) + KEEP_MAPPED);
    const std::size_t zeroed = std::min(n, keep - used_);
#if defined(QUOLL_ASAN)
    // What the heap poisoned when it gave it back stays poisoned.
    const bool poisoned = zeroed && __asan_region_is_poisoned(base_ + used_, zeroed) != nullptr;
    ASAN_UNPOISON_MEMORY_REGION(base_ + used_, zeroed);
#endif
    std::memset(base_ + used_, 0, zeroed);
#if defined(QUOLL_ASAN)
    if (poisoned) ASAN_POISON_MEMORY_REGION(base_ + used_, zeroed);
#endif
    if (keep < committed_) {
        // The pages go back to the host; a later grow gets fresh zero pages.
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
