// First fit by address over an index of the free blocks.
#include "kernel/detail/heap_arena.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(QUOLL_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quoll::kernel::detail {

namespace {

// Under the sanitizer the data of free blocks is poisoned, so a use after
// heap_free is reported where it happens.
inline void poison(void* p, std::size_t n) {
#if defined(QUOLL_ASAN)
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}
inline void unpoison(void* p, std::size_t n) {
#if defined(QUOLL_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

// A header that has become part of a larger free block: anything but its
// own offset, so a second free of that block is caught.
constexpr std::uint32_t scrubbed(std::uint32_t unit) { return ~(unit * UNIT); }

// Group scans over the 16 entries of one level node (one cache line). Sizes
// stay below 2^31, so the signed compares of SSE2 are exact.
constexpr std::uint32_t GROUP = 16;

#if defined(__SSE2__)
// Bit i set where group[i] > limit.
inline std::uint64_t above_mask(const std::uint32_t* group, std::uint32_t limit) {
    // The aligned loads below need a group to start on a 16-byte boundary. The level arrays are
    // 64-byte aligned and a group is 64 bytes long, so any group starting at a multiple of FAN
    // qualifies.
    const __m128i l = _mm_set1_epi32(static_cast<int>(limit));
    const auto* g = reinterpret_cast<const __m128i*>(group);
    std::uint64_t mask = 0;
    for (int i = 0; i < static_cast<int>(GROUP / 16); ++i, g += 4) {
        const __m128i a = _mm_cmpgt_epi32(_mm_load_si128(g), l);
        const __m128i b = _mm_cmpgt_epi32(_mm_load_si128(g + 1), l);
        const __m128i c = _mm_cmpgt_epi32(_mm_load_si128(g + 2), l);
        const __m128i d = _mm_cmpgt_epi32(_mm_load_si128(g + 3), l);
        // Each compare yields lanes of 0 or -1, which the saturating packs narrow to bytes without
        // changing their value or order. movemask then gives one bit per entry, entry 0 lowest.
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d))));
        mask |= std::uint64_t{m & 0xFFFFu} << (16 * i);
    }
    return mask;
}
#else
inline std::uint64_t above_mask(const std::uint32_t* group, std::uint32_t limit) {
    std::uint64_t mask = 0;
    for (std::uint32_t i = 0; i < GROUP; ++i) mask |= std::uint64_t{group[i] > limit} << i;
    return mask;
}
#endif

// Bit i set when group[i] is not 0 (the subtree holds a free block).
inline std::uint64_t nonzero_mask(const std::uint32_t* group) { return above_mask(group, 0); }

// The largest entry, skipping one lane.
inline std::uint32_t group_max_without(const std::uint32_t* group, std::uint32_t lane) {
#if defined(__SSE2__)
    const auto* g = reinterpret_cast<const __m128i*>(group);
    const __m128i skip = _mm_set1_epi32(static_cast<int>(lane));
    // SSE2 has no 32-bit maximum, so one is built from a compare and a blend.
    auto max = [](__m128i x, __m128i y) {
        const __m128i gt = _mm_cmpgt_epi32(x, y);
        return _mm_or_si128(_mm_and_si128(gt, x), _mm_andnot_si128(gt, y));
    };
    auto keep = [&](int i) {
        // The skipped lane is replaced by 0, which cannot win against a real size.
        const __m128i lanes = _mm_setr_epi32(4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3);
        return _mm_andnot_si128(_mm_cmpeq_epi32(lanes, skip), _mm_load_si128(g + i));
    };
    __m128i m = max(max(keep(0), keep(1)), max(keep(2), keep(3)));
    // Swapping halves and then neighbours folds the four lanes, so lane 0 ends up with the
    // largest.
    m = max(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = max(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
#else
    std::uint32_t m = 0;
    for (std::uint32_t i = 0; i < GROUP; ++i)
        if (i != lane) m = std::max(m, group[i]);
    return m;
#endif
}

inline std::uint32_t group_max(const std::uint32_t* group) { return group_max_without(group, GROUP); }

// Both helpers need a mask that is not 0: an empty one gives -1 here and 64 from lowest.
inline int highest(std::uint64_t m) { return 63 - std::countl_zero(m); }
inline int lowest(std::uint64_t m) { return std::countr_zero(m); }
// Bits below / above position i.
inline std::uint64_t below_bits(std::uint32_t i) { return (std::uint64_t{1} << i) - 1; }
// For i = 3 this is ~15, bits 4 and up, while below_bits(3) is 7. Neither includes bit i itself.
inline std::uint64_t above_bits(std::uint32_t i) { return i >= 63 ? 0 : ~((std::uint64_t{2} << i) - 1); }
static_assert(GROUP == 1u << 4, "the group scans follow the index's fan-out");

} // namespace

// 100 has bit width 7 and lands in slot 6 (64 to 127). 65536 would be slot 16 and is held at 15.
int size_slot(std::size_t n) {
    if (n == 0) return 0;
    const int k = static_cast<int>(std::bit_width(n)) - 1;
    return k < SIZE_SLOTS ? k : SIZE_SLOTS - 1;
}

// ---- Index ------------------------------------------------------------------------

bool HeapArena::build_index() {
    region_.ensure();
    const std::uint64_t units = region_.size() / UNIT;
    // One spare chunk so that the end of the heap has a slot too.
    const std::uint32_t want = static_cast<std::uint32_t>((units / CHUNK + 1 + FAN - 1) / FAN * FAN);
    if (started_ && want <= chunks_) return true;
    if (started_ && region_.used() != 0) return true; // region cannot have changed
    release();
    bits_ = static_cast<ChunkBits*>(std::calloc(want, sizeof(ChunkBits)));
    if (!bits_) return false;
    chunks_ = want;
    levels_ = 0;
    std::uint32_t count = want;
    while (true) {
        const std::uint32_t padded = (count + FAN - 1) / FAN * FAN;
        level_[levels_] = static_cast<std::uint32_t*>(std::aligned_alloc(64, padded * sizeof(std::uint32_t)));
        if (!level_[levels_]) {
            release();
            return false;
        }
        std::memset(level_[levels_], 0, padded * sizeof(std::uint32_t));
        level_size_[levels_] = padded;
        ++levels_;
        if (count == 1 || levels_ == MAX_LEVELS) break;
        count = (count + FAN - 1) / FAN;
    }
    base_.next = BASE_LINK;
    started_ = true;
    indexed_size_ = region_.size();
    return true;
}

// Pointers and counts are reset, so a second call does nothing, and clearing started_ makes the
// next index_ready build anew.
void HeapArena::release() {
    std::free(bits_);
    bits_ = nullptr;
    for (int k = 0; k < levels_; ++k) {
        std::free(level_[k]);
        level_[k] = nullptr;
        level_size_[k] = 0;
    }
    levels_ = 0;
    chunks_ = 0;
    started_ = false;
}

void HeapArena::raise_chunk(std::uint32_t chunk, std::uint32_t value) {
    std::uint32_t node = chunk;
    if (level_[0][node] >= value) return;
    level_[0][node] = value;
    for (int k = 1; k < levels_; ++k) {
        node >>= FAN_BITS;
        std::uint32_t& parent = level_[k][node];
        if (parent >= value) return;
        parent = value;
    }
}

void HeapArena::block_left(std::uint32_t unit, std::uint32_t before) {
    // The chunk's largest block stays where another one was the largest.
    const std::uint32_t chunk = chunk_of(unit);
    if (level_[0][chunk] == before) update_chunk(chunk);
}

void HeapArena::update_chunk(std::uint32_t chunk) {
    const ChunkBits m = bits_[chunk];
    std::uint32_t value = 0;
    if (m && (m & (m - 1)) == 0) {
        value = header(chunk * CHUNK + static_cast<std::uint32_t>(std::countr_zero(m)))->size;
    } else {
        for (ChunkBits rest = m; rest; rest &= rest - 1) {
            const std::uint32_t unit = chunk * CHUNK + static_cast<std::uint32_t>(std::countr_zero(rest));
            value = std::max(value, header(unit)->size);
        }
    }
    std::uint32_t* entry = level_[0] + chunk;
    const std::uint32_t old = *entry;
    if (old == value) return;
    *entry = value;
    std::uint32_t node = chunk;
    if (value > old) {
        // A larger entry raises each parent it passes.
        for (int k = 1; k < levels_; ++k) {
            node >>= FAN_BITS;
            std::uint32_t& parent = level_[k][node];
            if (parent >= value) return;
            parent = value;
        }
        return;
    }
    // A smaller one leaves the parents as they are, bounds from above, which
    // first_fit mends where it finds one too high: most allocations shrink
    // the largest block, and lowering every level for each would cost more
    // than the few mends. Only whether a subtree holds a block at all is
    // kept exact (its neighbours are found by it): a chunk left without
    // blocks lowers each parent to its group's maximum until one stays above 0.
    if (value != 0) return;
    for (int k = 1; k < levels_; ++k) {
        const std::uint32_t group = node & ~(FAN - 1);
        node >>= FAN_BITS;
        const std::uint32_t maximum = group_max(level_[k - 1] + group);
        level_[k][node] = maximum;
        if (maximum != 0) return;
    }
}

std::uint32_t HeapArena::first_fit(std::uint32_t units) {
    if (levels_ == 0 || level_[levels_ - 1][0] < units) return NO_BLOCK;
    // Down from the root, at each level the lowest child whose bound is
    // large enough; a subtree without a block that large (its bound too
    // high) gets its bound mended to its children's maximum, and the next
    // child is tried.
    const int top = levels_ - 1;
    std::uint32_t nodes[MAX_LEVELS];
    std::uint64_t lanes[MAX_LEVELS]; // the children of nodes[k] still to try
    int k = top;
    nodes[k] = 0;
    lanes[k] = above_mask(level_[k - 1], units - 1);
    for (;;) {
        if (lanes[k] == 0) {
            level_[k][nodes[k]] = group_max(level_[k - 1] + nodes[k] * FAN);
            if (k == top) return NO_BLOCK;
            ++k;
            continue;
        }
        const std::uint32_t child = nodes[k] * FAN + static_cast<std::uint32_t>(lowest(lanes[k]));
        lanes[k] &= lanes[k] - 1;
        if (k == 1) {
            // The chunk maxima are exact: this chunk holds the block.
            __builtin_prefetch(header(child * CHUNK + static_cast<std::uint32_t>(std::countr_zero(bits_[child]))));
            for (ChunkBits m = bits_[child]; m; m &= m - 1) {
                const std::uint32_t unit = child * CHUNK + static_cast<std::uint32_t>(std::countr_zero(m));
                if (header(unit)->size >= units) return unit;
            }
            return NO_BLOCK; // not reached while the index agrees with the headers
        }
        --k;
        nodes[k] = child;
        // The bitmaps of the last group are loaded beside its maxima.
        if (k == 1) __builtin_prefetch(bits_ + child * FAN);
        lanes[k] = above_mask(level_[k - 1] + child * FAN, units - 1);
    }
}

// Finds the first or last free block under a node. The node's entry must not be 0: then each group
// on the way has a nonzero child and no mask is empty.
std::uint32_t HeapArena::descend(int level, std::uint32_t node, bool rightmost) const {
    for (int k = level; k > 0; --k) {
        const std::uint64_t m = nonzero_mask(level_[k - 1] + node * FAN);
        node = node * FAN + static_cast<std::uint32_t>(rightmost ? highest(m) : lowest(m));
    }
    const ChunkBits m = bits_[node];
    return node * CHUNK + static_cast<std::uint32_t>(rightmost ? highest(m) : lowest(m));
}

std::uint32_t HeapArena::free_below(std::uint32_t unit) const {
    if (levels_ == 0) return NO_BLOCK;
    std::uint32_t node = chunk_of(unit);
    ChunkBits m;
    // A unit past the indexed range has every chunk below it, so the search starts with the whole
    // last chunk.
    if (node >= chunks_) {
        node = chunks_ - 1;
        m = bits_[node];
    } else {
        // Keeps the starts strictly below unit: 130 is bit 2 of chunk 2, the mask is 3, and only
        // 128 and 129 remain.
        m = bits_[node] & (bit_of(unit) - 1);
    }
    if (m) return node * CHUNK + static_cast<std::uint32_t>(highest(m));
    // Climbs until a subtree to the left holds a free block, then takes the highest start in the
    // nearest one. NO_BLOCK from here stands for the base entry when given to link_of.
    for (int k = 0; k < levels_; ++k) {
        const std::uint32_t first = node & ~(FAN - 1);
        const std::uint64_t below = nonzero_mask(level_[k] + first) & below_bits(node & (FAN - 1));
        if (below) return descend(k, first + static_cast<std::uint32_t>(highest(below)), true);
        node >>= FAN_BITS;
    }
    return NO_BLOCK;
}

std::uint32_t HeapArena::free_from(std::uint32_t unit) const {
    if (levels_ == 0) return NO_BLOCK;
    std::uint32_t node = chunk_of(unit);
    if (node >= chunks_) return NO_BLOCK;
    // Unlike free_below, this keeps unit itself.
    const ChunkBits m = bits_[node] & ~(bit_of(unit) - 1);
    if (m) return node * CHUNK + static_cast<std::uint32_t>(lowest(m));
    for (int k = 0; k < levels_; ++k) {
        const std::uint32_t first = node & ~(FAN - 1);
        // Only lanes to the right count, as the node's own subtree has been searched already.
        const std::uint64_t above = nonzero_mask(level_[k] + first) & above_bits(node & (FAN - 1));
        if (above) return descend(k, first + static_cast<std::uint32_t>(lowest(above)), false);
        node >>= FAN_BITS;
    }
    return NO_BLOCK;
}

// Calling again with start + units finds the next free block, so a listing needs to keep only a
// number between calls.
bool HeapArena::free_block_from(std::uint32_t unit, std::uint32_t& start, std::uint32_t& units) const {
    const std::uint32_t b = free_from(unit);
    if (b == NO_BLOCK) return false;
    start = b;
    units = header(b)->size;
    return true;
}

// ---- Allocation ----------------------------------------------------------------

std::size_t HeapArena::coreleft() const {
    region_.ensure();
    return region_.left();
}

bool HeapArena::fits_lowest(std::uint32_t units, std::uint32_t& unit) const {
    if (base_.next == BASE_LINK) return false;
    unit = base_.next / UNIT;
    return header(unit)->size >= units;
}

void* HeapArena::alloc(std::size_t n) {
    if (n == 0) return nullptr;
    ++counters.sizes[size_slot(n)];
    if (minalloc != 0 && n < minalloc) n = minalloc;
    const std::uint64_t units = request_units(n);
    if (!index_ready()) {
        ++counters.alloc_fails;
        return nullptr;
    }
    std::uint32_t unit = NO_BLOCK;
    // The lowest free block first: it often fits, and the list's base is
    // before it.
    const bool lowest = units <= 0xFFFFFFFFu && fits_lowest(static_cast<std::uint32_t>(units), unit);
    while (!lowest && (unit = units <= 0xFFFFFFFFu ? first_fit(static_cast<std::uint32_t>(units)) : NO_BLOCK) == NO_BLOCK) {
        if (!grow(units)) {
            ++counters.alloc_fails;
            return nullptr;
        }
    }
    const std::uint32_t u = static_cast<std::uint32_t>(units);
    BlockHeader* h = header(unit);
    std::uint32_t block;
    std::uint32_t taken;
    if (h->size == u || h->size == u + 1) {
        // The whole block: unlink it.
        const std::uint32_t pred = lowest ? NO_BLOCK : free_below(unit);
        link_of(pred) = h->next;
        clear_start(unit);
        block_left(unit, h->size);
        block = unit;
        taken = h->size;
    } else {
        // Its last u units; the free part stays where it is.
        const std::uint32_t before = h->size;
        h->size -= u;
        block_left(unit, before);
        block = unit + h->size;
        taken = u;
        unpoison(header(block), UNIT);
        header(block)->size = u;
    }
    BlockHeader* b = header(block);
    b->next = block * UNIT;
    unpoison(b + 1, std::size_t{b->size} * UNIT - UNIT);
    ++counters.allocs;
    counters.free_units -= taken;
    return b + 1;
}

bool HeapArena::grow(std::uint64_t units) {
    ++counters.morecores;
    // The limit is 4095 units, or 32760 bytes. A refusal here, or while the shell state is 2, is
    // not reported and leaves debug alone.
    if (shell() == 2 || units > GROW_MAX / UNIT) return false; // no product to wrap
    const std::size_t bytes = static_cast<std::size_t>(units * UNIT);
    void* memory = region_.grow(bytes);
    if (!memory) {
        if (debug == 1) {
            // Marked first: the report itself may allocate.
            debug = 2;
            if (grow_failed) grow_failed(bytes, region_.left());
        }
        return false;
    }
    // A success arms the report again, so a run of failures is logged once.
    if (debug == 2) debug = 1;
    const std::uint32_t unit = static_cast<std::uint32_t>((static_cast<unsigned char*>(memory) - base()) / UNIT);
    unpoison(memory, UNIT);
    poison(static_cast<unsigned char*>(memory) + UNIT, bytes - UNIT);
    // insert_free relies on the size in this header, so the header is filled in first. If a free
    // block ends where the new memory starts, the two become one.
    BlockHeader* h = header(unit);
    h->next = unit * UNIT;
    h->size = static_cast<std::uint32_t>(units);
    counters.heap_size += static_cast<std::uint32_t>(bytes);
    const std::uint32_t pred = free_below(unit);
    const std::uint32_t link = link_of(pred);
    insert_free(unit, pred, link == BASE_LINK ? NO_BLOCK : link / UNIT);
    return true;
}

void HeapArena::give_back(std::size_t bytes) {
    // Done before shrinking, while used() still marks the end of the bytes being returned. The
    // caller must already have taken them off the list and out of the index.
    poison(region_.base() + region_.used() - bytes, bytes);
    counters.heap_size -= static_cast<std::uint32_t>(bytes);
    // Each step is at most GROW_MAX: 40000 bytes go back as 32767 and 7233.
    while (bytes > 0) {
        const std::size_t step = bytes < GROW_MAX ? bytes : GROW_MAX;
        region_.shrink(step);
        bytes -= step;
    }
}

void HeapArena::insert_free(std::uint32_t unit, std::uint32_t pred, std::uint32_t succ) {
    BlockHeader* h = header(unit);
    counters.free_units += h->size;
    poison(h + 1, std::size_t{h->size} * UNIT - UNIT);
    std::uint32_t merged_above = 0; // the size of the block above that joined this one
    if (succ != NO_BLOCK && unit + h->size == succ) {
        // Merge with the block above.
        BlockHeader* above = header(succ);
        merged_above = above->size;
        h->size += above->size;
        h->next = above->next;
        above->next = scrubbed(succ);
        poison(above, UNIT);
        clear_start(succ);
    } else {
        h->next = succ == NO_BLOCK ? BASE_LINK : succ * UNIT;
    }
    if (merged_above != 0) block_left(succ, merged_above);
    BlockHeader* below = pred == NO_BLOCK ? nullptr : header(pred);
    if (below && pred + below->size == unit) {
        // Merge into the block below: this header is gone.
        below->size += h->size;
        below->next = h->next;
        h->next = scrubbed(unit);
        poison(h, UNIT);
        raise_chunk(chunk_of(pred), below->size);
    } else {
        link_of(pred) = unit * UNIT;
        set_start(unit);
        raise_chunk(chunk_of(unit), h->size);
    }
}

FreeResult HeapArena::free(void* p) {
    if (!started_ || !base()) return invalid_free();
    // Only pointers that could be ours are looked at: inside the live part
    // of the region, on a unit boundary, past the first header.
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto lo = reinterpret_cast<std::uintptr_t>(base());
    if (addr < lo + UNIT || addr >= lo + region_.used() || (addr - lo) % UNIT != 0) return invalid_free();
    // The caller's pointer is one unit past the header.
    const std::uint32_t unit = static_cast<std::uint32_t>((addr - lo) / UNIT) - 1;
    // Started together: the header, and the index entries the search below reads.
    __builtin_prefetch(header(unit));
    __builtin_prefetch(bits_ + chunk_of(unit));
    __builtin_prefetch(level_[0] + chunk_of(unit));
    // Inside a free block (e.g. one merged away): its header may be gone.
    const std::uint32_t pred = free_below(unit);
    if (pred != NO_BLOCK && pred + header(pred)->size > unit) return invalid_free();
    BlockHeader* h = header(unit);
    // A free block's next names a later block or the base entry, so a second free of a block still
    // on the list fails here.
    if (h->next != unit * UNIT) return invalid_free();
    const std::uint32_t size = h->size;
    // With pred the nearest free block below, its link leads to the first free block above, so the
    // list is never walked.
    const std::uint32_t link = link_of(pred);
    const std::uint32_t succ = link == BASE_LINK ? NO_BLOCK : link / UNIT;
    // A damaged size must not reach past the heap or into the next free block. Comparing with the
    // units that remain avoids a sum that could wrap.
    if (size < 2 || size > used_units() - unit || (succ != NO_BLOCK && unit + size > succ))
        return invalid_free();

    ++counters.frees;
    // The last block of the heap goes straight to the host. free_units stays as it is, because
    // alloc took these units out and they never rejoin the list. A free block just below remains
    // listed until collect_top.
    if (shell() == 0 && unit + size == used_units()) {
        h->next = scrubbed(unit);
        give_back(std::size_t{size} * UNIT);
        // reallocs counts blocks returned to the host, here and in collect_top.
        ++counters.reallocs;
        return FreeResult::given_back;
    }
    insert_free(unit, pred, succ);
    return FreeResult::freed;
}

bool HeapArena::collect_top() {
    if (!started_) return false;
    const std::uint32_t top = free_below(used_units());
    if (top == NO_BLOCK) return false;
    BlockHeader* h = header(top);
    const std::uint32_t size = h->size;
    // An allocated block above the highest free one pins the top, and nothing can be returned.
    if (top + size != used_units()) return false;
    const std::uint32_t pred = free_below(top);
    // Unlinking, the index update and the scrub all come before give_back, after which this header
    // is no longer part of the heap.
    link_of(pred) = h->next;
    clear_start(top);
    update_chunk(chunk_of(top));
    h->next = scrubbed(top);
    // Unlike the direct return in free, this block was on the list and its units were counted.
    counters.free_units -= size;
    give_back(std::size_t{size} * UNIT);
    ++counters.reallocs;
    return true;
}

// ---- Checks ----------------------------------------------------------------------

bool HeapArena::verify(std::string* fault) const {
    auto fail = [&](const std::string& why) {
        if (fault) *fault = why;
        return false;
    };
    if (counters.heap_size != region_.used()) return fail("heap size differs from the region");
    if (!started_) return counters.free_units == 0 ? true : fail("free units without an index");
    std::uint64_t free_units = 0;
    std::uint32_t last_end = 0;
    std::uint32_t count = 0;
    bool first = true;
    for (std::uint32_t link = base_.next; link != BASE_LINK;) {
        if (link % UNIT) return fail("misaligned link");
        const std::uint32_t unit = link / UNIT;
        if (unit >= used_units()) return fail("link outside the heap");
        const BlockHeader* h = header(unit);
        if (h->size < 2 || unit + h->size > used_units()) return fail("bad free block size");
        if (!first && unit <= last_end) return fail("free list not in address order or not merged");
        if (!is_start(unit)) return fail("free block missing from the index");
        free_units += h->size;
        last_end = unit + h->size;
        first = false;
        if (++count > used_units()) return fail("free list loops");
        link = h->next;
    }
    if (free_units != counters.free_units) return fail("free units differ from the list");
    std::uint32_t starts = 0;
    for (std::uint32_t c = 0; c < chunks_; ++c) {
        starts += static_cast<std::uint32_t>(std::popcount(bits_[c]));
        std::uint32_t value = 0;
        for (ChunkBits m = bits_[c]; m; m &= m - 1)
            value = std::max(value, header(c * CHUNK + static_cast<std::uint32_t>(std::countr_zero(m)))->size);
        if (level_[0][c] != value) return fail("chunk maximum wrong");
    }
    if (starts != count) return fail("index holds blocks not on the list");
    // Above the chunks an entry is a bound: at least its children's
    // maximum, and 0 only with them.
    for (int k = 1; k < levels_; ++k) {
        for (std::uint32_t node = 0; node < level_size_[k]; ++node) {
            std::uint32_t value = 0;
            for (std::uint32_t i = 0; i < FAN; ++i) {
                const std::uint32_t child = node * FAN + i;
                if (child < level_size_[k - 1]) value = std::max(value, level_[k - 1][child]);
            }
            if (level_[k][node] < value || (level_[k][node] == 0) != (value == 0)) return fail("level bound wrong");
        }
    }
    return true;
}

} // namespace quoll::kernel::detail
