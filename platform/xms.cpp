// The emulated XMS driver: one host region of the configured size, carved
// into blocks first fit in address order.
#include "platform/xms.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quoll::platform {

namespace {

// Keeps an emulated extended memory pool in one host mapping and hands out parts of it by handle.
// The block table is the only record of what is taken: there is no free list, so each_gap works
// out the free space from the used entries whenever xms_query_free or xms_allocate asks. A handle
// is the table index plus one, and block_of turns it back into an entry for xms_free and side.
// xms_move has side turn both ends into host pointers before it copies. All state sits in the
// driver object, which xms_install must fill before handles can be given out.
struct Block {
    bool used = false;
    std::uint32_t start_kb = 0;
    std::uint32_t kb = 0;
};

struct Driver {
    bool installed = false;
    std::uint8_t* pool = nullptr;
    std::uint32_t total_kb = 0;
    std::array<Block, XMS_HANDLES> blocks; // handle = index + 1
};

Driver driver;

Block* block_of(std::uint16_t handle) {
    if (!driver.installed || handle == 0 || handle > XMS_HANDLES) return nullptr;
    Block& b = driver.blocks[handle - 1];
    return b.used ? &b : nullptr;
}

// The free gaps between the blocks, in address order, each to fn(start, kb);
// fn returns true to stop.
template <typename Fn>
void each_gap(Fn fn) {
    std::array<const Block*, XMS_HANDLES> used{};
    std::size_t n = 0;
    for (const Block& b : driver.blocks)
        if (b.used) used[n++] = &b;
    // The table is in slot order, not address order, so the walk needs the blocks sorted by start.
    // In a 100 KB pool with 10 KB blocks at 0 and at 30, fn gets (10, 20) and then (40, 60).
    std::sort(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(n),
              [](const Block* a, const Block* b) { return a->start_kb < b->start_kb; });
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (used[i]->start_kb > at && fn(at, used[i]->start_kb - at)) return;
        // A block of 0 KB is stored with start 0; the max keeps it from moving the position back
        // over a block already passed.
        at = std::max(at, used[i]->start_kb + used[i]->kb);
    }
    if (driver.total_kb > at) fn(at, driver.total_kb - at);
}

// The bytes of one side of a move, or null when they do not lie inside.
std::uint8_t* side(std::uint16_t handle, std::uintptr_t offset, std::uint32_t length, std::uint8_t& error,
                   std::uint8_t bad_handle, std::uint8_t bad_offset) {
    if (handle == 0) {
        if (offset == 0) error = bad_offset;
        return reinterpret_cast<std::uint8_t*>(offset);
    }
    const Block* b = block_of(handle);
    if (!b) {
        error = bad_handle;
        return nullptr;
    }
    const std::uint64_t bytes = std::uint64_t{b->kb} * 1024;
    if (offset > bytes) {
        error = bad_offset;
        return nullptr;
    }
    // Written as a subtraction, which cannot wrap because offset is at most bytes by now. In a 4
    // KB block, offset 4000 leaves 96 bytes, so a length of 98 is refused.
    if (length > bytes - offset) {
        error = XMS_BAD_LENGTH;
        return nullptr;
    }
    return driver.pool + std::size_t{b->start_kb} * 1024 + offset;
}

} // namespace

bool xms_install(std::size_t kib) {
    xms_uninstall();
    if (kib == 0) return true;
    if (kib > XMS_KB_MAX) return false;
    void* pool = mmap(nullptr, kib * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pool == MAP_FAILED) return false;
    driver.pool = static_cast<std::uint8_t*>(pool);
    driver.total_kb = static_cast<std::uint32_t>(kib);
    driver.installed = true;
    return true;
}

void xms_uninstall() {
    if (driver.pool) munmap(driver.pool, std::size_t{driver.total_kb} * 1024);
    // Clears the block table as well, so handles given out earlier are no longer accepted, and a
    // second call finds no pool to unmap.
    driver = Driver{};
}

std::uint8_t xms_installed() { return driver.installed ? 0x80 : 0x00; }

std::uint8_t xms_query_free(std::uint16_t& largest_kb, std::uint16_t& total_kb) {
    std::uint32_t largest = 0;
    std::uint32_t total = 0;
    each_gap([&](std::uint32_t, std::uint32_t kb) {
        largest = std::max(largest, kb);
        total += kb;
        return false;
    });
    largest_kb = static_cast<std::uint16_t>(largest);
    total_kb = static_cast<std::uint16_t>(total);
    return total == 0 ? XMS_ALL_ALLOCATED : XMS_OK;
}

std::uint8_t xms_allocate(std::uint16_t kb, std::uint16_t& handle) {
    handle = 0;
    if (!driver.installed) return XMS_ALL_ALLOCATED;
    Block* slot = nullptr;
    for (Block& b : driver.blocks)
        if (!b.used) {
            slot = &b;
            break;
        }
    if (!slot) return XMS_NO_HANDLES;
    // A request for 0 KB takes a handle but no space, so it succeeds even when the pool is full.
    bool found = kb == 0;
    std::uint32_t start = 0;
    if (!found)
        each_gap([&](std::uint32_t at, std::uint32_t room) {
            if (room < kb) return false;
            start = at;
            found = true;
            return true;
        });
    if (!found) return XMS_ALL_ALLOCATED;
    *slot = Block{true, start, kb};
    handle = static_cast<std::uint16_t>(slot - driver.blocks.data() + 1);
    return XMS_OK;
}

std::uint8_t xms_free(std::uint16_t handle) {
    Block* b = block_of(handle);
    if (!b) return XMS_BAD_HANDLE;
    *b = Block{};
    return XMS_OK;
}

std::uint16_t xms_open_handles() {
    return static_cast<std::uint16_t>(std::count_if(driver.blocks.begin(), driver.blocks.end(),
                                                    [](const Block& b) { return b.used; }));
}

std::uint8_t xms_move(const XmsMove& move) {
    if (move.length % 2 != 0) return XMS_BAD_LENGTH;
    std::uint8_t error = XMS_OK;
    std::uint8_t* from = side(move.source_handle, move.source_offset, move.length, error, XMS_BAD_SOURCE_HANDLE,
                              XMS_BAD_SOURCE_OFFSET);
    if (error) return error;
    std::uint8_t* to =
        side(move.dest_handle, move.dest_offset, move.length, error, XMS_BAD_DEST_HANDLE, XMS_BAD_DEST_OFFSET);
    if (error) return error;
    // memmove, because both sides may lie in the same block and overlap.
    if (move.length) std::memmove(to, from, move.length);
    return XMS_OK;
}

std::uint8_t xms_request_umb(std::uint16_t, std::uint16_t& segment, std::uint16_t& largest) {
    segment = 0;
    largest = 0;
    return XMS_NO_UMB;
}

std::uint8_t xms_release_umb(std::uint16_t) { return XMS_BAD_UMB; }

} // namespace quoll::platform
