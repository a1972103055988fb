// The PC's memory as the console's dump reads it: an emulated map of
// linear addresses (segment x 16 + offset) holding the heap, the text
// screen's video buffer, the expanded memory's page frame (E000:0000, 64
// KiB) and whatever other areas are added. Every other byte reads 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quoll::kernel {

// Where the program seems to be loaded ("status" names them): its code,
// which reads as 0, and its data, whose first byte is the heap's.
constexpr std::uint16_t CODE_SEGMENT = 0x1000;
constexpr std::uint16_t DATA_SEGMENT = 0x2000;
// The heap shows below the video memory, as conventional memory would.
constexpr std::uint32_t CONVENTIONAL_END = 0xA0000;
constexpr std::uint16_t VIDEO_SEGMENT = 0xB800;

struct MemoryArea {
    std::uint32_t linear = 0; // its first address
    std::uint32_t size = 0;
    // Copies n bytes from offset on (all within the area) into out.
    void (*read)(std::uint32_t offset, std::uint8_t* out, std::uint32_t n) = nullptr;
};

// Adds an area; where areas overlap, the one added last is read.
void memory_map_add(const MemoryArea& area);
// n bytes at segment:offset, the offset wrapping within its segment as a
// far pointer's does.
void memory_read(std::uint16_t segment, std::uint16_t offset, std::uint8_t* out, std::size_t n);

} // namespace quoll::kernel
