// The allocator behind heap_alloc/heap_free, over one host region.
//
// Blocks live in the region: an 8-byte header (next, size in 8-byte units)
// in front of the caller's area. next is a byte offset into the region: the
// next free block (or the base entry) while free, the block's own offset
// while allocated. The free list is kept in address order through those
// links; beside it an index over the region's address space, in host memory,
// finds the lowest block of a given size, and a block's neighbours, without
// walking the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/heap_region.h"

namespace quoll::kernel::detail {

constexpr std::uint32_t UNIT = 8;
constexpr std::uint32_t BASE_LINK = 0xFFFFFFFFu; // the base entry's "offset"
constexpr std::uint32_t NO_BLOCK = 0xFFFFFFFFu;  // no unit index
constexpr std::uint32_t GROW_MAX = 32767;        // bytes per request to the host
constexpr int SIZE_SLOTS = 16;

struct BlockHeader {
    std::uint32_t next;
    std::uint32_t size; // units, header included
};
static_assert(sizeof(BlockHeader) == UNIT);

struct HeapCounters {
    std::uint32_t heap_size = 0; // bytes obtained and not returned
    std::uint32_t free_units = 0;
    std::uint32_t morecores = 0;
    std::uint32_t allocs = 0;
    std::uint32_t frees = 0;
    std::uint32_t reallocs = 0;
    std::uint32_t alloc_fails = 0;
    std::uint32_t invalid_frees = 0;
    std::uint32_t overused = 0;
    std::uint32_t yellow = 0;
    std::uint32_t red = 0;
    std::uint32_t ints_off_malloc = 0;
    std::uint32_t ints_off_free = 0;
    std::uint32_t sizes[SIZE_SLOTS] = {};
};

enum class FreeResult { freed, given_back, invalid };

// Units taken by a request of n bytes (after minalloc): the header plus the
// data rounded up to 16 bytes.
constexpr std::uint64_t request_units(std::size_t n) {
    return (static_cast<std::uint64_t>(n / UNIT + (n % UNIT != 0)) + 2) & ~std::uint64_t{1};
}

// Size histogram slot: 2^k <= n < 2^(k+1), the last slot taking the rest.
int size_slot(std::size_t n);

class HeapArena {
public:
    constexpr explicit HeapArena(platform::HostRegion& region) : region_(region) {}
    HeapArena(const HeapArena&) = delete;
    HeapArena& operator=(const HeapArena&) = delete;

    void* alloc(std::size_t n);
    FreeResult free(void* p);
    // Gives the highest free block back to the host when it ends the heap.
    bool collect_top();

    // Bytes the host can still give.
    std::size_t coreleft() const;
    platform::HostRegion& region() { return region_; }
    unsigned char* base() const { return region_.base(); }

    // The lowest free block at or above a unit index: its unit index and
    // size, false when none. Safe to use across waits (no list links kept).
    bool free_block_from(std::uint32_t unit, std::uint32_t& start, std::uint32_t& units) const;
    // The first link of the free list (BASE_LINK when empty).
    std::uint32_t first_link() const { return base_.next; }

    // Walks list and index and checks every invariant; the first fault found.
    bool verify(std::string* fault) const;
    // Unmaps the index (tests; the system's heap lives until exit).
    void release();

    HeapCounters counters;
    std::uint16_t minalloc = 0;
    std::uint16_t debug = 0; // 2: a failure was logged since the last success
    // Called when growing fails while debug is 1 (bytes asked, bytes left).
    void (*grow_failed)(std::size_t requested, std::size_t left) = nullptr;
    // Reads the DOS shell state (0 when null).
    std::uint16_t (*shell_state)() = nullptr;

private:
    BlockHeader* header(std::uint32_t unit) const {
        return reinterpret_cast<BlockHeader*>(region_.base() + std::size_t{unit} * UNIT);
    }
    std::uint32_t used_units() const { return static_cast<std::uint32_t>(region_.used() / UNIT); }
    // The next link of a free block, or of the base entry for NO_BLOCK.
    std::uint32_t& link_of(std::uint32_t unit) { return unit == NO_BLOCK ? base_.next : header(unit)->next; }
    std::uint16_t shell() const { return shell_state ? shell_state() : 0; }

    FreeResult invalid_free() {
        ++counters.invalid_frees;
        return FreeResult::invalid;
    }
    bool index_ready() { return (started_ && region_.size() == indexed_size_) || build_index(); }
    bool build_index();
    bool grow(std::uint64_t units);
    void give_back(std::size_t bytes);
    // Puts a block (header already valid) on the free list, merging.
    void insert_free(std::uint32_t unit, std::uint32_t pred, std::uint32_t succ);

    // ---- The index: per 64-unit chunk a bitmap of free block starts and the
    // largest free block starting there; above that, levels of 16-way bounds
    // (at least the largest block below, 0 only when there is none).
    using ChunkBits = std::uint64_t;
    static constexpr int CHUNK_BITS = 6;
    static constexpr std::uint32_t CHUNK = 1u << CHUNK_BITS;
    static constexpr int FAN_BITS = 4;
    static constexpr std::uint32_t FAN = 1u << FAN_BITS;
    static constexpr int MAX_LEVELS = 8;
    static std::uint32_t chunk_of(std::uint32_t unit) { return unit >> CHUNK_BITS; }
    static ChunkBits bit_of(std::uint32_t unit) { return ChunkBits{1} << (unit & (CHUNK - 1)); }
    bool is_start(std::uint32_t unit) const { return bits_[chunk_of(unit)] & bit_of(unit); }
    void set_start(std::uint32_t unit) { bits_[chunk_of(unit)] |= bit_of(unit); }
    void clear_start(std::uint32_t unit) { bits_[chunk_of(unit)] &= ~bit_of(unit); }
    void update_chunk(std::uint32_t chunk);
    // A block of the chunk grew to value units (or a new one starts there).
    void raise_chunk(std::uint32_t chunk, std::uint32_t value);
    // The block at unit, of before units, shrank or left the list.
    void block_left(std::uint32_t unit, std::uint32_t before);
    std::uint32_t first_fit(std::uint32_t units); // mends the bounds it passes
    // Whether the lowest free block (at unit) holds units.
    bool fits_lowest(std::uint32_t units, std::uint32_t& unit) const;
    std::uint32_t free_below(std::uint32_t unit) const; // highest free start < unit
    std::uint32_t free_from(std::uint32_t unit) const;  // lowest free start >= unit
    std::uint32_t descend(int level, std::uint32_t node, bool rightmost) const;

    platform::HostRegion& region_;
    BlockHeader base_{BASE_LINK, 1};
    bool started_ = false;
    std::size_t indexed_size_ = 0;
    std::uint32_t chunks_ = 0; // padded, a multiple of FAN
    int levels_ = 0;
    ChunkBits* bits_ = nullptr;
    std::uint32_t* level_[MAX_LEVELS] = {};
    std::uint32_t level_size_[MAX_LEVELS] = {};
};

} // namespace quoll::kernel::detail

namespace quoll::kernel::detail {

// The system's heap, over the host region of platform.h.
extern HeapArena system_heap;

// The status figures shared by the report and the log.
struct HeapStatus {
    unsigned long heap_size, avail, percent, morecores, coreleft;
    unsigned long allocs, frees, diff, reallocs, alloc_fails, invalid_frees, overused;
    unsigned long threshold;
    unsigned minheap, minalloc;
    unsigned long yellow, red, ints_off_malloc, ints_off_free;
};
HeapStatus heap_status(const HeapArena& heap);

// The report and listings of the memory command, line by line through out
// (con_puts for the command); each stops at the first failed write (-1).
using LineOut = int (*)(const char* text);
int heap_status_print(const HeapArena& heap, LineOut out);
int heap_freelist_print(const HeapArena& heap, LineOut out);
int heap_sizes_print(const HeapArena& heap, LineOut out);

} // namespace quoll::kernel::detail
