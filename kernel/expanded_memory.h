// Expanded memory (the EMS store of variable-sized blocks on two EMS handles)
// and extended memory (XMS blocks), where saved session screens are kept
// outside the heap; and their lines of the memory status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quoll::kernel {

// Store status codes; other non-zero values are the EMS driver's own.
enum : std::uint16_t {
    EMS_STORE_OK = 0,
    ERR_EMS_HANDLE = 208,    // invalid handle
    ERR_EMS_UNUSABLE = 209,  // fewer than 2 free pages, or the driver cannot reallocate
    ERR_EMS_DIRECTORY = 210, // no directory entry, or the directory is full
    ERR_EMS_SIZE = 211,      // size 0
    ERR_EMS_FRAME = 212,     // the block does not fit into the page frame
};

// A block handle is its directory entry's number; EMS_NO_BLOCK is never one.
using EmsHandle = std::uint16_t;
constexpr EmsHandle EMS_NO_BLOCK = 0xFFFF;

constexpr std::uint16_t EMS_ENTRIES_PER_PAGE = 1170;
constexpr std::uint16_t EMS_DIRECTORY_PAGES_MAX = 56;

// One directory entry, 14 bytes as stored in its directory page.
struct EmsDirectoryEntry {
    std::uint16_t owner = EMS_NO_BLOCK; // its own number while it holds a block
    std::uint16_t size = 0;             // with owner -1: a free fragment's size, 0 = unused
    std::uint16_t pages[4] = {0, 0, 0, 0};
    std::uint16_t offset = 0;           // where it begins in its first page
};

struct EmsAlloc {
    std::uint16_t status = 0;
    EmsHandle handle = EMS_NO_BLOCK;
};
struct EmsAddress {
    std::uint16_t status = 0;
    std::uint8_t* address = nullptr;
};

std::uint16_t ems_store_open();
// A size above 65,535 bytes is refused (212) before anything else is looked at.
EmsAlloc ems_block_alloc(std::size_t size);
std::uint16_t ems_block_free(EmsHandle handle);
// Maps the blocks into the frame together and gives each one's first byte.
// The blocks stay mapped; the addresses hold until the next store call or
// the next wait, whichever comes first.
std::uint16_t ems_blocks_map(std::span<const EmsHandle> handles, std::span<std::uint8_t*> addresses);
EmsAddress ems_block_address(EmsHandle handle);
std::uint32_t ems_free_total();
std::uint16_t ems_largest_block();
std::uint16_t ems_store_release();

// Found at start-up: expanded memory when the store opens, extended memory
// when the presence test answers.
extern bool ems_present;
extern bool xms_present;
bool expanded_memory_detect();
bool extended_memory_detect();

// Saved screens. Expanded memory: a block of the screen's bytes, mapped for
// every copy; extended memory: a block of kb KB, moved to and from offset 0.
// A copy that does not fit its block is refused, and nothing is copied.
EmsHandle ems_screen_alloc(std::size_t bytes);
bool ems_screen_save(EmsHandle handle, const std::uint8_t* screen, std::size_t bytes);
bool ems_screen_restore(EmsHandle handle, std::uint8_t* screen, std::size_t bytes);
void ems_screen_free(EmsHandle handle);
std::uint16_t xms_screen_alloc(std::uint16_t kb); // 0 on failure
bool xms_screen_save(std::uint16_t handle, const std::uint8_t* screen, std::size_t bytes);
bool xms_screen_restore(std::uint16_t handle, std::uint8_t* screen, std::size_t bytes);
void xms_screen_free(std::uint16_t handle);

// The EMS and XMS lines of the memory status, on the socket; -1 on an
// output error.
int expanded_memory_status(int socket);

// At shutdown, after the store's release and the screens': true when neither
// driver has a handle still given out, else false and a line on standard
// error saying what is held.
bool memory_drivers_released();

} // namespace quoll::kernel
