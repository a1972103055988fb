// The emulated XMS driver: extended memory blocks counted in KB, reached
// only through moves; no upper memory blocks to give.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quoll::platform {

// The driver's own error codes (0 when a call succeeds).
enum : std::uint8_t {
    XMS_OK = 0x00,
    XMS_ALL_ALLOCATED = 0xA0,
    XMS_NO_HANDLES = 0xA1,
    XMS_BAD_HANDLE = 0xA2,
    XMS_BAD_SOURCE_HANDLE = 0xA3,
    XMS_BAD_SOURCE_OFFSET = 0xA4,
    XMS_BAD_DEST_HANDLE = 0xA5,
    XMS_BAD_DEST_OFFSET = 0xA6,
    XMS_BAD_LENGTH = 0xA7,
    XMS_NO_UMB = 0xB1,
    XMS_BAD_UMB = 0xB2,
};

constexpr std::size_t XMS_KB_MAX = 65535;
constexpr int XMS_HANDLES = 32;

// Installs a driver of kib KiB (at most 65535; 0 removes it). False when the
// host cannot give the memory; no driver then.
bool xms_install(std::size_t kib);
void xms_uninstall();

// The multiplex presence test (4300h): 80h when a driver is there.
std::uint8_t xms_installed();

std::uint8_t xms_query_free(std::uint16_t& largest_kb, std::uint16_t& total_kb);
std::uint8_t xms_allocate(std::uint16_t kb, std::uint16_t& handle);
std::uint8_t xms_free(std::uint16_t handle);
std::uint16_t xms_open_handles();

// A move between blocks; handle 0 is the program's own memory, its offset
// then the address of the bytes. Offset plus length must lie inside a block,
// and the length must be even.
struct XmsMove {
    std::uint32_t length = 0;
    std::uint16_t source_handle = 0;
    std::uintptr_t source_offset = 0;
    std::uint16_t dest_handle = 0;
    std::uintptr_t dest_offset = 0;
};
std::uint8_t xms_move(const XmsMove& move);

// Upper memory blocks: none here. A request is refused with the largest
// available size, 0 paragraphs.
std::uint8_t xms_request_umb(std::uint16_t paragraphs, std::uint16_t& segment, std::uint16_t& largest);
std::uint8_t xms_release_umb(std::uint16_t segment);

} // namespace quoll::platform
