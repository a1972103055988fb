// First fit by address over an index of the free blocks.
#include "kernel/detail/heap_arena.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(QUOLL_ASAN)
#include <sanitizer/asan_interface.h>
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

} // namespace

int size_slot(std::size_t n) {
    if (n == 0) return 0;
    const int k = static_cast<int>(std::bit_width(n)) - 1;
    return k < SIZE_SLOTS ? k : SIZE_SLOTS - 1;
}

// ---- Index ------------------------------------------------------------------------

bool HeapArena::index_ready() {
    region_.ensure();
    const std::uint64_t units = region_.size() / UNIT;
    // One spare chunk so that the end of the heap has a slot too.
    const std::uint32_t want = static_cast<std::uint32_t>((units / FAN + 1 + FAN - 1) / FAN * FAN);
    if (started_ && want <= chunks_) return true;
    if (started_ && region_.used() != 0) return true; // region cannot have changed
    release();
    std::uint32_t count = want;
    bits_ = static_cast<std::uint16_t*>(std::calloc(count, sizeof(std::uint16_t)));
    if (!bits_) return false;
    chunks_ = count;
    levels_ = 0;
    while (true) {
        const std::uint32_t padded = (count + FAN - 1) / FAN * FAN;
        level_[levels_] = static_cast<std::uint32_t*>(std::calloc(padded, sizeof(std::uint32_t)));
        if (!level_[levels_]) {
            release();
            return false;
        }
        level_size_[levels_] = padded;
        ++levels_;
        if (count == 1 || levels_ == MAX_LEVELS) break;
        count = (count + FAN - 1) / FAN;
    }
    base_.next = BASE_LINK;
    started_ = true;
    return true;
}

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

void HeapArena::update_chunk(std::uint32_t chunk) {
    std::uint32_t value = 0;
    for (std::uint32_t m = bits_[chunk]; m; m &= m - 1) {
        const std::uint32_t unit = chunk * FAN + static_cast<std::uint32_t>(std::countr_zero(m));
        value = std::max(value, header(unit)->size);
    }
    std::uint32_t node = chunk;
    for (int k = 0; k < levels_; ++k) {
        if (level_[k][node] == value) return; // the levels above already agree
        level_[k][node] = value;
        const std::uint32_t* group = level_[k] + (node & ~(FAN - 1));
        value = 0;
        for (std::uint32_t i = 0; i < FAN; ++i) value = std::max(value, group[i]);
        node >>= FAN_BITS;
    }
}

std::uint32_t HeapArena::first_fit(std::uint32_t units) const {
    if (levels_ == 0 || level_[levels_ - 1][0] < units) return NO_BLOCK;
    std::uint32_t node = 0;
    for (int k = levels_ - 2; k >= 0; --k) {
        const std::uint32_t* group = level_[k] + node * FAN;
        std::uint32_t i = 0;
        while (group[i] < units) ++i;
        node = node * FAN + i;
    }
    for (std::uint32_t m = bits_[node]; m; m &= m - 1) {
        const std::uint32_t unit = node * FAN + static_cast<std::uint32_t>(std::countr_zero(m));
        if (header(unit)->size >= units) return unit;
    }
    return NO_BLOCK; // not reached while the index agrees with the headers
}

std::uint32_t HeapArena::descend(int level, std::uint32_t node, bool rightmost) const {
    for (int k = level; k > 0; --k) {
        const std::uint32_t* group = level_[k - 1] + node * FAN;
        std::uint32_t i = rightmost ? FAN - 1 : 0;
        while (group[i] == 0) rightmost ? --i : ++i;
        node = node * FAN + i;
    }
    const std::uint32_t m = bits_[node];
    const int bit = rightmost ? 31 - std::countl_zero(m) : std::countr_zero(m);
    return node * FAN + static_cast<std::uint32_t>(bit);
}

std::uint32_t HeapArena::free_below(std::uint32_t unit) const {
    if (levels_ == 0) return NO_BLOCK;
    std::uint32_t node = unit >> FAN_BITS;
    std::uint32_t m;
    if (node >= chunks_) {
        node = chunks_ - 1;
        m = bits_[node];
    } else {
        m = bits_[node] & ((1u << (unit & (FAN - 1))) - 1);
    }
    if (m) return node * FAN + static_cast<std::uint32_t>(31 - std::countl_zero(m));
    for (int k = 0; k < levels_; ++k) {
        const std::uint32_t first = node & ~(FAN - 1);
        for (std::uint32_t i = node; i > first; --i)
            if (level_[k][i - 1]) return descend(k, i - 1, true);
        node >>= FAN_BITS;
    }
    return NO_BLOCK;
}

std::uint32_t HeapArena::free_from(std::uint32_t unit) const {
    if (levels_ == 0) return NO_BLOCK;
    std::uint32_t node = unit >> FAN_BITS;
    if (node >= chunks_) return NO_BLOCK;
    const std::uint32_t m = bits_[node] & ~((1u << (unit & (FAN - 1))) - 1);
    if (m) return node * FAN + static_cast<std::uint32_t>(std::countr_zero(m));
    for (int k = 0; k < levels_; ++k) {
        const std::uint32_t last = (node & ~(FAN - 1)) + FAN - 1;
        for (std::uint32_t i = node + 1; i <= last; ++i)
            if (level_[k][i]) return descend(k, i, false);
        node >>= FAN_BITS;
    }
    return NO_BLOCK;
}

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

void* HeapArena::alloc(std::size_t n) {
    if (n == 0) return nullptr;
    ++counters.sizes[size_slot(n)];
    if (minalloc != 0 && n < minalloc) n = minalloc;
    const std::uint64_t units = request_units(n);
    if (!index_ready()) {
        ++counters.alloc_fails;
        return nullptr;
    }
    std::uint32_t unit;
    while ((unit = units <= 0xFFFFFFFFu ? first_fit(static_cast<std::uint32_t>(units)) : NO_BLOCK) == NO_BLOCK) {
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
        const std::uint32_t pred = free_below(unit);
        link_of(pred) = h->next;
        clear_start(unit);
        update_chunk(unit >> FAN_BITS);
        block = unit;
        taken = h->size;
    } else {
        // Its last u units; the free part stays where it is.
        h->size -= u;
        update_chunk(unit >> FAN_BITS);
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
    if (shell() == 2 || units * UNIT > GROW_MAX) return false;
    const std::size_t bytes = static_cast<std::size_t>(units * UNIT);
    void* memory = region_.grow(bytes);
    if (!memory) {
        if (debug == 1) {
            if (grow_failed) grow_failed(bytes, region_.left());
            debug = 2;
        }
        return false;
    }
    if (debug == 2) debug = 1;
    const std::uint32_t unit = static_cast<std::uint32_t>((static_cast<unsigned char*>(memory) - base()) / UNIT);
    unpoison(memory, UNIT);
    poison(static_cast<unsigned char*>(memory) + UNIT, bytes - UNIT);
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
    poison(region_.base() + region_.used() - bytes, bytes);
    counters.heap_size -= static_cast<std::uint32_t>(bytes);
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
    std::uint32_t touched[3];
    int ntouched = 0;
    if (succ != NO_BLOCK && unit + h->size == succ) {
        // Merge with the block above.
        BlockHeader* above = header(succ);
        h->size += above->size;
        h->next = above->next;
        above->next = scrubbed(succ);
        poison(above, UNIT);
        clear_start(succ);
        touched[ntouched++] = succ >> FAN_BITS;
    } else {
        h->next = succ == NO_BLOCK ? BASE_LINK : succ * UNIT;
    }
    BlockHeader* below = pred == NO_BLOCK ? nullptr : header(pred);
    if (below && pred + below->size == unit) {
        // Merge into the block below: this header is gone.
        below->size += h->size;
        below->next = h->next;
        h->next = scrubbed(unit);
        poison(h, UNIT);
        touched[ntouched++] = pred >> FAN_BITS;
    } else {
        link_of(pred) = unit * UNIT;
        set_start(unit);
        touched[ntouched++] = unit >> FAN_BITS;
    }
    for (int i = 0; i < ntouched; ++i) update_chunk(touched[i]);
}

FreeResult HeapArena::free(void* p) {
    if (!started_ || !base()) return invalid_free();
    // Only pointers that could be ours are looked at: inside the live part
    // of the region, on a unit boundary, past the first header.
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto lo = reinterpret_cast<std::uintptr_t>(base());
    if (addr < lo + UNIT || addr >= lo + region_.used() || (addr - lo) % UNIT != 0) return invalid_free();
    const std::uint32_t unit = static_cast<std::uint32_t>((addr - lo) / UNIT) - 1;
    // Inside a free block (e.g. one merged away): its header may be gone.
    const std::uint32_t pred = free_below(unit);
    if (pred != NO_BLOCK && pred + header(pred)->size > unit) return invalid_free();
    BlockHeader* h = header(unit);
    if (h->next != unit * UNIT) return invalid_free();
    const std::uint32_t size = h->size;
    const std::uint32_t link = link_of(pred);
    const std::uint32_t succ = link == BASE_LINK ? NO_BLOCK : link / UNIT;
    if (size < 2 || size > used_units() - unit || (succ != NO_BLOCK && unit + size > succ))
        return invalid_free();

    ++counters.frees;
    if (shell() == 0 && unit + size == used_units()) {
        h->next = scrubbed(unit);
        give_back(std::size_t{size} * UNIT);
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
    if (top + size != used_units()) return false;
    const std::uint32_t pred = free_below(top);
    link_of(pred) = h->next;
    clear_start(top);
    update_chunk(top >> FAN_BITS);
    h->next = scrubbed(top);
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
        for (std::uint32_t m = bits_[c]; m; m &= m - 1)
            value = std::max(value, header(c * FAN + static_cast<std::uint32_t>(std::countr_zero(m)))->size);
        if (level_[0][c] != value) return fail("chunk maximum wrong");
    }
    if (starts != count) return fail("index holds blocks not on the list");
    for (int k = 1; k < levels_; ++k) {
        for (std::uint32_t node = 0; node < level_size_[k]; ++node) {
            std::uint32_t value = 0;
            for (std::uint32_t i = 0; i < FAN; ++i) {
                const std::uint32_t child = node * FAN + i;
                if (child < level_size_[k - 1]) value = std::max(value, level_[k - 1][child]);
            }
            if (level_[k][node] != value) return fail("level maximum wrong");
        }
    }
    return true;
}

} // namespace quoll::kernel::detail
