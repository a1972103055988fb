// The emulated memory map behind the console's memory dump.
#include "kernel/memory_map.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ems.h"
#include "platform/platform.h"
#include "platform/video.h"

namespace quoll::kernel {

namespace {

std::vector<MemoryArea>& added() {
    static std::vector<MemoryArea> areas;
    return areas;
}

// The byte at a linear address, from the areas added (last first), the
// video buffer or the heap.
std::uint8_t byte_at(std::uint32_t linear) {
    const std::vector<MemoryArea>& areas = added();
    for (auto a = areas.rbegin(); a != areas.rend(); ++a) {
        if (a->read && linear >= a->linear && linear - a->linear < a->size) {
            std::uint8_t b = 0;
            a->read(linear - a->linear, &b, 1);
            return b;
        }
    }
    // The expanded memory's page frame shows the logical pages mapped into
    // it; a physical page with none mapped reads 0 (and is not touched).
    constexpr std::uint32_t frame = static_cast<std::uint32_t>(platform::EMS_FRAME_SEGMENT) << 4;
    constexpr std::uint32_t frame_bytes = platform::EMS_FRAME_PAGES * platform::EMS_PAGE_BYTES;
    if (linear >= frame && linear - frame < frame_bytes) {
        platform::EmsPageMap map;
        const std::uint32_t at = linear - frame;
        if (platform::ems_get_page_map(map) != platform::EMS_OK ||
            map.slot[at / platform::EMS_PAGE_BYTES].logical == platform::EMS_UNMAPPED)
            return 0;
        const std::uint8_t* p = platform::ems_frame_memory(static_cast<std::uint16_t>(platform::EMS_FRAME_SEGMENT + at / 16),
                                                           static_cast<std::uint16_t>(at % 16));
        return p ? *p : 0;
    }
    constexpr std::uint32_t video = static_cast<std::uint32_t>(VIDEO_SEGMENT) << 4;
    if (linear >= video) {
        const platform::Video* v = platform::console_video();
        if (v && linear - video < v->bytes()) return v->data()[linear - video];
        return 0;
    }
    constexpr std::uint32_t heap = static_cast<std::uint32_t>(DATA_SEGMENT) << 4;
    if (linear >= heap && linear < CONVENTIONAL_END) {
        // Only the part of the heap's region in use is there to read.
        const std::size_t used = platform::heap_region_used();
        if (linear - heap < used && platform::heap_region_base()) return platform::heap_region_base()[linear - heap];
    }
    return 0;
}

} // namespace

void memory_map_add(const MemoryArea& area) { added().push_back(area); }

void memory_read(std::uint16_t segment, std::uint16_t offset, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t at = static_cast<std::uint16_t>(offset + i);
        out[i] = byte_at((static_cast<std::uint32_t>(segment) << 4) + at);
    }
}

} // namespace quoll::kernel
