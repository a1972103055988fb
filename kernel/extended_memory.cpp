// Detection of expanded and extended memory, saved screens in them, and
// their lines of the memory status.
#include <cstdio>
#include <cstring>

#include "kernel/detail/ems_store.h"
#include "kernel/expanded_memory.h"
#include "platform/ems.h"
#include "platform/xms.h"
#include "socket/stream.h"

namespace quoll::kernel {

// Screens are saved in one of two ways. An expanded-memory block has to be mapped into the page
// frame and is then copied with memcpy, while an extended-memory block is moved by the driver from
// its handle alone. Allocation folds failures into EMS_NO_BLOCK or 0, values the free functions
// ignore, so a caller may free whatever it was given. Detection sets the two flags, which decide
// the status lines printed.
bool ems_present = false;
bool xms_present = false;

bool expanded_memory_detect() { return ems_present = ems_store_open() == 0; }

bool extended_memory_detect() { return xms_present = platform::xms_installed() == 0x80; }

namespace {

// The block's bytes, mapped, when a copy of bytes fits in it.
std::uint8_t* ems_screen_memory(EmsHandle handle, std::size_t bytes) {
    // EMS_NO_BLOCK finds no entry: 56 pages of 1170 entries end at 65,519. A free fragment may
    // pass the size test, but the mapping refuses it, since its owner is not its own number.
    const EmsDirectoryEntry* e = detail::ems_store_entry(handle);
    if (!e || bytes > e->size) return nullptr;
    const EmsAddress a = ems_block_address(handle);
    return a.status ? nullptr : a.address;
}

} // namespace

EmsHandle ems_screen_alloc(std::size_t bytes) {
    const EmsAlloc a = ems_block_alloc(bytes);
    return a.status ? EMS_NO_BLOCK : a.handle;
}

bool ems_screen_save(EmsHandle handle, const std::uint8_t* screen, std::size_t bytes) {
    std::uint8_t* at = ems_screen_memory(handle, bytes);
    if (!at) return false;
    std::memcpy(at, screen, bytes);
    return true;
}

bool ems_screen_restore(EmsHandle handle, std::uint8_t* screen, std::size_t bytes) {
    const std::uint8_t* at = ems_screen_memory(handle, bytes);
    if (!at) return false;
    std::memcpy(screen, at, bytes);
    return true;
}

void ems_screen_free(EmsHandle handle) {
    // Without the test, freeing nothing would open a closed store. Freeing the last block releases
    // the store, and the next allocation opens it again.
    if (handle != EMS_NO_BLOCK) ems_block_free(handle);
}

std::uint16_t xms_screen_alloc(std::uint16_t kb) {
    std::uint16_t handle = 0;
    return platform::xms_allocate(kb, handle) == platform::XMS_OK ? handle : 0;
}

bool xms_screen_save(std::uint16_t handle, const std::uint8_t* screen, std::size_t bytes) {
    // The length field has 32 bits, so larger sizes are refused before the cast. In an XMS move
    // handle 0 means conventional memory, never a block.
    if (handle == 0 || bytes > 0xFFFFFFFFu) return false;
    platform::XmsMove move;
    move.length = static_cast<std::uint32_t>(bytes);
    move.source_offset = reinterpret_cast<std::uintptr_t>(screen);
    move.dest_handle = handle;
    return platform::xms_move(move) == platform::XMS_OK;
}

bool xms_screen_restore(std::uint16_t handle, std::uint8_t* screen, std::size_t bytes) {
    if (handle == 0 || bytes > 0xFFFFFFFFu) return false;
    platform::XmsMove move;
    move.length = static_cast<std::uint32_t>(bytes);
    move.source_handle = handle;
    move.dest_offset = reinterpret_cast<std::uintptr_t>(screen);
    return platform::xms_move(move) == platform::XMS_OK;
}

void xms_screen_free(std::uint16_t handle) {
    if (handle != 0) platform::xms_free(handle);
}

int expanded_memory_status(int socket) {
    if (ems_present &&
        sock::sock_printf(socket, "EMS: %u bytes contiguous available.\n", unsigned{ems_largest_block()}) < 0)
        return -1;
    if (!xms_present) return 0;
    std::uint16_t largest = 0;
    std::uint16_t total = 0;
    platform::xms_query_free(largest, total);
    if (total == 0) return 0;
    std::uint16_t segment = 0;
    std::uint16_t umb = 0;
    // 32,767 paragraphs is almost 512 KB, more than the upper memory area holds; the refusal
    // brings back the largest free size in umb.
    platform::xms_request_umb(0x7FFF, segment, umb);
    return sock::sock_printf(socket, "XMS: total %ld KB, largest block %ld KB, largest UMB %u paras\n", long{total},
                             long{largest}, unsigned{umb}) < 0
               ? -1
               : 0;
}

bool memory_drivers_released() {
    const std::uint16_t ems = platform::ems_open_handles();
    const std::uint16_t xms = platform::xms_open_handles();
    if (ems == 0 && xms == 0) return true;
    std::fprintf(stderr, "quoll: at exit %u EMS and %u XMS handles are still held\n", ems, xms);
    return false;
}

} // namespace quoll::kernel
