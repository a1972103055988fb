// The host region the heap grows into: reserved once, grown and shrunk at its end.
#pragma once

#include <cstddef>

namespace quoll::platform {

// One reserved stretch of address space. Only the used part (rounded up to
// whole pages) is accessible; the rest costs nothing until it is grown into.
class HostRegion {
public:
    constexpr HostRegion() = default;
    HostRegion(const HostRegion&) = delete;
    HostRegion& operator=(const HostRegion&) = delete;

    // Reserves bytes (rounded up to pages). A region already reserved is
    // replaced only while nothing of it is in use.
    bool init(std::size_t bytes);
    // Reserves the default size (VEXHEAP) when nothing is reserved yet.
    void ensure();
    // Unmaps the region (tests; the program's region lives until exit).
    void release();

    unsigned char* base() const { return base_; }
    std::size_t size() const { return size_; }
    std::size_t used() const { return used_; }
    std::size_t left() const { return size_ - used_; }

    // Makes n more bytes usable at the end; their start, or null.
    void* grow(std::size_t n);
    // Gives n bytes back from the end; whole pages go back to the host.
    void shrink(std::size_t n);

private:
    unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    std::size_t committed_ = 0; // accessible bytes, whole pages
    bool reserved_ = false;
};

// The region of the system's heap (behind the heap_region_* calls).
extern HostRegion host_heap_region;

// VEXHEAP in bytes when it is a valid number of KiB, else 16384 KiB.
std::size_t heap_region_default_bytes();

// Offsets into a region are 32 bits wide, so no region is larger than this.
constexpr std::size_t HOST_REGION_MAX = 0xFFFF0000u;

} // namespace quoll::platform
