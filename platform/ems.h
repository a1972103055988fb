// The emulated LIM EMS driver: a pool of 16 KiB logical pages given out to
// handles, and a page frame of four physical pages in which logical pages are
// mapped. The frame is real memory: what is written through it is in the
// logical page, wherever in the frame that page is mapped later (the frame's
// pages are views of the pool, not copies).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quoll::platform {

// The driver's own status codes.
enum : std::uint8_t {
    EMS_OK = 0x00,
    EMS_SOFTWARE_FAULT = 0x80,   // the host refused to map a page
    EMS_BAD_HANDLE = 0x83,
    EMS_NO_HANDLES = 0x85,
    EMS_CONTEXT_ERROR = 0x86,    // the handle has a saved page map
    EMS_OVER_TOTAL = 0x87,       // more pages than the pool has
    EMS_OVER_FREE = 0x88,        // more pages than are unallocated
    EMS_ZERO_PAGES = 0x89,
    EMS_BAD_LOGICAL_PAGE = 0x8A,
    EMS_BAD_PHYSICAL_PAGE = 0x8B,
    EMS_CONTEXT_SAVED = 0x8D,    // a page map is saved for the handle already
    EMS_NO_CONTEXT = 0x8E,
    EMS_BAD_MAP = 0xA3,          // a page map to set names what does not exist
};

constexpr std::size_t EMS_PAGE_BYTES = 16384;
constexpr int EMS_FRAME_PAGES = 4;
constexpr std::uint16_t EMS_FRAME_SEGMENT = 0xE000;
constexpr std::uint16_t EMS_PAGES_MAX = 2048;   // LIM's 32 MiB
constexpr std::uint16_t EMS_UNMAPPED = 0xFFFF;  // logical page "nothing"

// Installs a driver of kib KiB (a multiple of 16, at most 32768; 0 removes
// it). False when the host cannot give the memory; no driver then.
bool ems_install(std::size_t kib);
void ems_uninstall();

// The device header the presence test looks at: "EMMXXXX0" at offset 10;
// null when no driver is installed.
const char* ems_device_header();

std::uint8_t ems_frame_segment(std::uint16_t& segment);
std::uint8_t ems_unallocated_pages(std::uint16_t& unallocated, std::uint16_t& total);
std::uint8_t ems_allocate(std::uint16_t pages, std::uint16_t& handle);
std::uint8_t ems_deallocate(std::uint16_t handle);
// The handle's page count; pages becomes the count after the call (also when
// the call fails).
std::uint8_t ems_reallocate(std::uint16_t handle, std::uint16_t& pages);
std::uint8_t ems_handle_pages(std::uint16_t handle, std::uint16_t& pages);
std::uint16_t ems_open_handles();

// The page map: which handle's logical page sits in each physical page.
struct EmsPageSlot {
    std::uint16_t handle = 0;
    std::uint16_t logical = EMS_UNMAPPED;
    bool operator==(const EmsPageSlot&) const = default;
};
struct EmsPageMap {
    EmsPageSlot slot[EMS_FRAME_PAGES];
    bool operator==(const EmsPageMap&) const = default;
};

// Saves the frame's mapping under the handle, and puts it back.
std::uint8_t ems_save_page_map(std::uint16_t handle);
std::uint8_t ems_restore_page_map(std::uint16_t handle);
std::uint8_t ems_get_page_map(EmsPageMap& map);
std::uint8_t ems_set_page_map(const EmsPageMap& map);
std::uint8_t ems_page_map_size(std::uint16_t& bytes);
// Bytes of a partial page map of that many physical pages.
std::uint8_t ems_partial_page_map_size(std::uint16_t pages, std::uint16_t& bytes);

// Maps the handle's logical pages (EMS_UNMAPPED: nothing) into physical pages.
// Every pair is checked before any is mapped.
struct EmsMapping {
    std::uint16_t logical = 0;
    std::uint16_t physical = 0;
};
std::uint8_t ems_map_pages(std::uint16_t handle, const EmsMapping* pairs, std::uint16_t count);

// The physical pages that can be mapped: segment and page number each.
struct EmsPhysicalPage {
    std::uint16_t segment = 0;
    std::uint16_t number = 0;
};
// count: room in out on entry, pages written on return.
std::uint8_t ems_mappable_pages(EmsPhysicalPage* out, std::uint16_t& count);

// Host memory behind a segment of the frame (EMS_FRAME_SEGMENT up to 64 KiB
// on); null outside the frame or without a driver.
std::uint8_t* ems_frame_memory(std::uint16_t segment, std::uint16_t offset = 0);

} // namespace quoll::platform
