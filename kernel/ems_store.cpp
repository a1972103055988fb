// The EMS store: variable-sized blocks on two EMS handles, one holding the
// directory of entries, the other the data pages. The directory lives in its
// EMS pages; the store keeps the same entries at hand as well, so that
// mapping a block (every screen save and restore) needs no directory page in
// the frame. Entries changed by a call are written to their pages before the
// call ends.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/detail/ems_store.h"
#include "kernel/expanded_memory.h"
#include "platform/ems.h"

namespace quoll::kernel {

namespace {

using platform::EMS_PAGE_BYTES;
using platform::EmsMapping;

constexpr std::uint32_t PAGE = EMS_PAGE_BYTES;
constexpr std::uint32_t NONE = 0xFFFFFFFF;
constexpr std::size_t ENTRY_BYTES = 14;

struct Store {
    bool active = false;
    std::uint16_t directory_handle = 0;
    std::uint16_t data_handle = 0;
    std::uint16_t frame_segment = 0;
    std::uint8_t* frame = nullptr;
    int contiguous = 0;             // frame pages lying one after the other from its start
    std::uint16_t directory_pages = 0;
    std::uint16_t data_pages = 0;
    std::uint32_t hint = 0;         // every entry below it holds a block
    std::uint32_t high_water = 0;   // one past the highest entry ever used
    std::uint32_t blocks = 0;       // entries holding a block
    std::vector<std::int32_t> frame_map; // logical data page per frame page, -1 none
    std::vector<std::uint64_t> frame_used; // when each frame page was last given a block
    std::uint64_t clock = 0;
    std::vector<EmsMapping> pairs;       // the next multiple-page mapping
    std::vector<EmsDirectoryEntry> entries;
    std::vector<std::uint32_t> dirty;    // entries to write to their pages
};

Store store;

std::uint32_t capacity() { return std::uint32_t{store.directory_pages} * EMS_ENTRIES_PER_PAGE; }

bool is_free_fragment(const EmsDirectoryEntry& e) { return e.owner == EMS_NO_BLOCK && e.size != 0; }
bool is_unused(const EmsDirectoryEntry& e) { return e.owner == EMS_NO_BLOCK && e.size == 0; }

// Pages an entry spans from its offset.
std::uint32_t pages_spanned(const EmsDirectoryEntry& e) { return (e.offset + std::uint32_t{e.size} + PAGE - 1) / PAGE; }
// The part of a size in its last page: a whole page for a multiple of it.
std::uint32_t part_page(std::uint32_t size) { return size % PAGE ? size % PAGE : PAGE; }

void put(std::uint32_t index, const EmsDirectoryEntry& e) {
    store.entries[index] = e;
    store.dirty.push_back(index);
    if (index + 1 > store.high_water) store.high_water = index + 1;
}

void write_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Writes the changed entries to their directory pages, each page mapped in
// the frame's first page.
void flush_directory() {
    std::sort(store.dirty.begin(), store.dirty.end());
    std::uint32_t mapped = NONE;
    std::uint32_t last = NONE;
    for (const std::uint32_t index : store.dirty) {
        if (index == last) continue;
        last = index;
        const std::uint32_t page = index / EMS_ENTRIES_PER_PAGE;
        if (page != mapped) {
            const EmsMapping view{static_cast<std::uint16_t>(page), 0};
            if (platform::ems_map_pages(store.directory_handle, &view, 1) != platform::EMS_OK) continue;
            mapped = page;
            if (!store.frame_map.empty()) store.frame_map[0] = -1;
        }
        std::uint8_t* at = store.frame + (index % EMS_ENTRIES_PER_PAGE) * ENTRY_BYTES;
        const EmsDirectoryEntry& e = store.entries[index];
        write_le16(at, e.owner);
        write_le16(at + 2, e.size);
        for (int k = 0; k < 4; ++k) write_le16(at + 4 + 2 * k, e.pages[k]);
        write_le16(at + 12, e.offset);
    }
    store.dirty.clear();
}

// Every entry of a new directory page is written unused.
void mark_page(std::uint16_t page) {
    for (std::uint32_t i = 0; i < EMS_ENTRIES_PER_PAGE; ++i) store.dirty.push_back(std::uint32_t{page} * EMS_ENTRIES_PER_PAGE + i);
}

// One store call: the store opened when needed and the frame's mapping saved
// under the directory handle at the start; the directory written and the
// mapping put back at the end, so that a caller's mapping survives.
class StoreCall {
public:
    StoreCall() {
        if (!store.active) status = ems_store_open();
        if (status == 0) status = platform::ems_save_page_map(store.directory_handle);
        saved_ = status == 0;
    }
    ~StoreCall() { finish(); }
    void finish() {
        if (!saved_) return;
        saved_ = false;
        flush_directory();
        platform::ems_restore_page_map(store.directory_handle);
    }
    std::uint16_t status = 0;

private:
    bool saved_ = false;
};

std::uint16_t grow_directory() {
    if (store.directory_pages >= EMS_DIRECTORY_PAGES_MAX) return ERR_EMS_DIRECTORY;
    const std::uint16_t want = static_cast<std::uint16_t>(store.directory_pages + 1);
    std::uint16_t pages = want;
    const std::uint8_t st = platform::ems_reallocate(store.directory_handle, pages);
    if (st == platform::EMS_OVER_FREE || (st == 0 && pages != want)) {
        if (st == 0) {
            pages = store.directory_pages;
            platform::ems_reallocate(store.directory_handle, pages);
        }
        return ERR_EMS_UNUSABLE;
    }
    if (st) return st;
    store.entries.resize(std::size_t{want} * EMS_ENTRIES_PER_PAGE);
    mark_page(store.directory_pages);
    store.directory_pages = want;
    return 0;
}

// The unused entries from the hint on, at most n of them (entries at and
// past the high-water mark have never been used).
int find_unused(std::uint32_t* out, int n) {
    int found = 0;
    for (std::uint32_t e = store.hint; e < capacity() && found < n; ++e)
        if (e >= store.high_water || is_unused(store.entries[e])) out[found++] = e;
    return found;
}

// n unused entries for a call, the directory grown once more when they are
// not there (a split can take three).
std::uint16_t reserve_entries(std::uint32_t* out, int n) {
    if (find_unused(out, n) >= n) return 0;
    if (const std::uint16_t st = grow_directory()) return st;
    return find_unused(out, n) >= n ? 0 : ERR_EMS_DIRECTORY;
}

// An entry of size bytes from position (page index k of from's pages, offset).
EmsDirectoryEntry piece_of(const EmsDirectoryEntry& from, std::uint32_t k, std::uint32_t offset, std::uint32_t size) {
    EmsDirectoryEntry e;
    e.size = static_cast<std::uint16_t>(size);
    e.offset = static_cast<std::uint16_t>(offset);
    for (std::uint32_t i = 0; i < 4; ++i) e.pages[i] = k + i < 4 ? from.pages[k + i] : 0;
    return e;
}

// A free fragment never spans more pages than its size needs: one whose room
// in its first page is smaller than its part-page remainder keeps only that
// room, and the rest goes on from the start of its next page. So every free
// fragment can be taken whole by one block.
int fragment_pieces(const EmsDirectoryEntry& f, EmsDirectoryEntry* out) {
    const std::uint32_t room = PAGE - f.offset;
    out[0] = f;
    if (room >= part_page(f.size)) return 1;
    out[0].size = static_cast<std::uint16_t>(room);
    out[1] = piece_of(f, 1, 0, f.size - room);
    return 2;
}

bool handle_owns(EmsHandle h) {
    return store.active && h < capacity() && store.entries[h].owner == h && store.entries[h].size != 0;
}

// The entry ending exactly where e begins, or beginning exactly where e
// ends, in the same data page.
std::uint32_t fragment_before(std::uint32_t self) {
    const EmsDirectoryEntry& e = store.entries[self];
    for (std::uint32_t i = 0; i < store.high_water; ++i) {
        const EmsDirectoryEntry& p = store.entries[i];
        if (i == self || !is_free_fragment(p)) continue;
        const std::uint32_t end = p.offset + std::uint32_t{p.size};
        const std::uint32_t last = (end - 1) / PAGE;
        if (end - last * PAGE == e.offset && p.pages[last] == e.pages[0]) return i;
    }
    return NONE;
}

std::uint32_t fragment_after(std::uint32_t self) {
    const EmsDirectoryEntry& e = store.entries[self];
    const std::uint32_t end = e.offset + std::uint32_t{e.size};
    const std::uint32_t last = (end - 1) / PAGE;
    if (end - last * PAGE == PAGE) return NONE; // ends at a page's end: no seam inside a page
    for (std::uint32_t i = 0; i < store.high_water; ++i) {
        const EmsDirectoryEntry& n = store.entries[i];
        if (i != self && is_free_fragment(n) && n.offset == end - last * PAGE && n.pages[0] == e.pages[last]) return i;
    }
    return NONE;
}

// Joins second onto the end of first (their seam shares a page) when the
// result stays below 65536 bytes and within 4 pages; second becomes unused.
bool join(std::uint32_t first, std::uint32_t second) {
    const EmsDirectoryEntry a = store.entries[first];
    const EmsDirectoryEntry b = store.entries[second];
    const std::uint32_t size = std::uint32_t{a.size} + b.size;
    const std::uint32_t a_pages = pages_spanned(a);
    const std::uint32_t b_pages = pages_spanned(b);
    if (size >= 65536 || a_pages + b_pages - 1 > 4) return false;
    EmsDirectoryEntry j = a;
    j.size = static_cast<std::uint16_t>(size);
    for (std::uint32_t i = 1; i < b_pages; ++i) j.pages[a_pages - 1 + i] = b.pages[i];
    put(first, j);
    put(second, EmsDirectoryEntry{});
    return true;
}

// A driver short of pages makes the store unusable; other answers pass through.
std::uint16_t unusable_or(std::uint8_t st) {
    if (st == platform::EMS_OVER_FREE || st == platform::EMS_OVER_TOTAL) return ERR_EMS_UNUSABLE;
    return st;
}

} // namespace

std::uint16_t ems_store_open() {
    if (store.active) return 0;
    const char* header = platform::ems_device_header();
    if (!header || std::memcmp(header + 10, "EMMXXXX0", 8) != 0) return ERR_EMS_UNUSABLE;
    std::uint16_t unallocated = 0;
    std::uint16_t total = 0;
    platform::ems_unallocated_pages(unallocated, total);
    if (unallocated < 2) return ERR_EMS_UNUSABLE;
    // Setting up maps the directory; the caller's mapping is put back after.
    platform::EmsPageMap caller;
    platform::ems_get_page_map(caller);
    std::uint16_t data = 0;
    std::uint8_t st = platform::ems_allocate(1, data);
    if (st) return unusable_or(st);
    std::uint16_t pages = 0;
    if (platform::ems_reallocate(data, pages) != 0 || pages != 0) {
        platform::ems_deallocate(data);
        return ERR_EMS_UNUSABLE;
    }
    std::uint16_t directory = 0;
    st = platform::ems_allocate(1, directory);
    if (st) {
        platform::ems_deallocate(data);
        return unusable_or(st);
    }
    std::uint16_t segment = 0;
    platform::ems_frame_segment(segment);
    platform::EmsPhysicalPage physical[64];
    std::uint16_t count = 64;
    platform::ems_mappable_pages(physical, count);
    int contiguous = 0;
    for (bool more = true; more;) {
        more = false;
        for (std::uint16_t i = 0; i < count; ++i)
            if (physical[i].segment == segment + contiguous * (PAGE / 16)) {
                ++contiguous;
                more = true;
                break;
            }
    }
    store = Store{};
    store.directory_handle = directory;
    store.data_handle = data;
    store.frame_segment = segment;
    store.frame = platform::ems_frame_memory(segment);
    store.contiguous = contiguous;
    store.frame_map.assign(static_cast<std::size_t>(contiguous), -1);
    store.frame_used.assign(static_cast<std::size_t>(contiguous), 0);
    store.pairs.reserve(static_cast<std::size_t>(contiguous));
    store.directory_pages = 1;
    store.entries.assign(EMS_ENTRIES_PER_PAGE, EmsDirectoryEntry{});
    mark_page(0);
    store.active = true;
    flush_directory();
    platform::ems_set_page_map(caller);
    return 0;
}

EmsAlloc ems_block_alloc(std::size_t size) {
    if (size == 0) return {ERR_EMS_SIZE, EMS_NO_BLOCK};
    if (size > 65535) return {ERR_EMS_FRAME, EMS_NO_BLOCK};
    StoreCall call;
    if (call.status) return {call.status, EMS_NO_BLOCK};
    if (store.high_water + 2 >= capacity()) {
        // A full directory may still have room below its top.
        const std::uint16_t st = grow_directory();
        if (st && st != ERR_EMS_DIRECTORY) return {st, EMS_NO_BLOCK};
    }
    const auto want = static_cast<std::uint32_t>(size);
    const std::uint32_t part = part_page(want);
    const std::uint32_t need = (want + PAGE - 1) / PAGE;

    // The best free fragment: an exact one at once, else the smallest
    // remainder, one usable in place before one that must be split.
    std::uint32_t best = NONE;
    std::uint32_t best_left = 0;
    bool best_split = false;
    for (std::uint32_t e = store.hint; e < store.high_water; ++e) {
        const EmsDirectoryEntry& f = store.entries[e];
        if (!is_free_fragment(f) || f.size < want) continue;
        const std::uint32_t room = PAGE - f.offset;
        const bool split = room < part;
        if (split && f.size - room < want) continue;
        const std::uint32_t left = f.size - want;
        if (best == NONE || left < best_left || (left == best_left && best_split && !split)) {
            best = e;
            best_left = left;
            best_split = split;
            if (left == 0 && !split) break;
        }
    }

    std::uint32_t spare[3];
    EmsHandle handle;
    if (best != NONE) {
        const EmsDirectoryEntry f = store.entries[best];
        EmsDirectoryEntry source = f;
        EmsDirectoryEntry first_piece = f;
        if (best_split) {
            // The piece in the first page stays; the rest starts a new entry
            // at the next page, where the block begins.
            first_piece.size = static_cast<std::uint16_t>(PAGE - f.offset);
            source = piece_of(f, 1, 0, f.size - first_piece.size);
        }
        // The block takes the start; what is left follows it.
        EmsDirectoryEntry left[2];
        int lefts = 0;
        if (source.size > want) {
            const std::uint32_t end = source.offset + want;
            lefts = fragment_pieces(piece_of(source, end / PAGE, end % PAGE, source.size - want), left);
        }
        const int needed = (best_split ? 1 : 0) + lefts;
        if (const std::uint16_t st = reserve_entries(spare, needed)) return {st, EMS_NO_BLOCK};
        int used = 0;
        std::uint32_t at = best;
        if (best_split) {
            put(best, first_piece);
            at = spare[used++];
        }
        for (int i = 0; i < lefts; ++i) put(spare[used++], left[i]);
        EmsDirectoryEntry block = piece_of(source, 0, source.offset, want);
        handle = static_cast<EmsHandle>(at);
        block.owner = handle;
        put(at, block);
    } else {
        const int needed = want % PAGE ? 2 : 1;
        if (const std::uint16_t st = reserve_entries(spare, needed)) return {st, EMS_NO_BLOCK};
        const auto before = store.data_pages;
        const auto target = static_cast<std::uint16_t>(before + need);
        std::uint16_t pages = target;
        const std::uint8_t st = platform::ems_reallocate(store.data_handle, pages);
        if (st == platform::EMS_OVER_FREE || st == platform::EMS_OVER_TOTAL || (st == 0 && pages != target)) {
            if (st == 0) {
                pages = before;
                platform::ems_reallocate(store.data_handle, pages);
            }
            return {ERR_EMS_UNUSABLE, EMS_NO_BLOCK};
        }
        if (st) return {st, EMS_NO_BLOCK};
        store.data_pages = target;
        EmsDirectoryEntry block;
        for (std::uint32_t i = 0; i < need; ++i) block.pages[i] = static_cast<std::uint16_t>(before + i);
        block.size = static_cast<std::uint16_t>(want);
        handle = static_cast<EmsHandle>(spare[0]);
        block.owner = handle;
        put(spare[0], block);
        if (want % PAGE) put(spare[1], piece_of(block, need - 1, want % PAGE, PAGE - want % PAGE));
    }
    ++store.blocks;
    if (handle == store.hint) {
        std::uint32_t h = store.hint + 1;
        while (h < store.high_water && store.entries[h].owner != EMS_NO_BLOCK) ++h;
        store.hint = h;
    }
    return {0, handle};
}

std::uint16_t ems_block_free(EmsHandle handle) {
    StoreCall call;
    if (call.status) return call.status;
    if (!handle_owns(handle)) return ERR_EMS_HANDLE;
    EmsDirectoryEntry e = store.entries[handle];
    e.owner = EMS_NO_BLOCK;
    put(handle, e);
    store.hint = std::min<std::uint32_t>(store.hint, handle);
    if (--store.blocks == 0) {
        call.finish();
        return ems_store_release();
    }
    std::uint32_t self = handle;
    bool joined = false;
    std::uint32_t freed = NONE;
    if (const std::uint32_t p = fragment_before(self); p != NONE && join(p, self)) {
        freed = self;
        self = p;
        joined = true;
    }
    if (const std::uint32_t n = fragment_after(self); n != NONE && join(self, n)) {
        freed = n;
        joined = true;
    }
    if (joined) {
        EmsDirectoryEntry pieces[2];
        if (fragment_pieces(store.entries[self], pieces) == 2) {
            put(self, pieces[0]);
            put(freed, pieces[1]);
        }
    }
    return 0;
}

std::uint16_t ems_blocks_map(std::span<const EmsHandle> handles, std::span<std::uint8_t*> addresses) {
    if (addresses.size() < handles.size()) return ERR_EMS_HANDLE;
    for (EmsHandle h : handles)
        if (!handle_owns(h)) return ERR_EMS_HANDLE;
    const auto fits_at = [](const EmsDirectoryEntry& e, int n, int r) {
        for (int i = 0; i < n; ++i)
            if (store.frame_map[r + i] >= 0 && store.frame_map[r + i] != e.pages[i]) return false;
        return true;
    };
    store.pairs.clear();
    if (handles.size() == 1) {
        // One block (a screen): where the frame shows it still, else in the
        // pages given a block longest ago, so that switching between a few
        // sessions maps nothing.
        const EmsDirectoryEntry& e = store.entries[handles[0]];
        const int n = static_cast<int>(pages_spanned(e));
        int run = -1;
        std::uint64_t oldest = 0;
        for (int r = 0; r + n <= store.contiguous; ++r) {
            bool shown = true;
            std::uint64_t newest = 0;
            for (int i = 0; i < n; ++i) {
                shown = shown && store.frame_map[r + i] == e.pages[i];
                newest = std::max(newest, store.frame_used[r + i]);
            }
            if (shown) {
                run = r;
                break;
            }
            if (run < 0 || newest < oldest) {
                run = r;
                oldest = newest;
            }
        }
        if (run < 0) return ERR_EMS_FRAME;
        ++store.clock;
        for (int i = 0; i < n; ++i) {
            store.frame_map[run + i] = e.pages[i];
            store.frame_used[run + i] = store.clock;
            store.pairs.push_back(EmsMapping{e.pages[i], static_cast<std::uint16_t>(run + i)});
        }
        addresses[0] = store.frame + static_cast<std::size_t>(run) * PAGE + e.offset;
    } else {
        // Several at once: each in the first run of frame pages that are
        // free or show its pages already.
        std::fill(store.frame_map.begin(), store.frame_map.end(), -1);
        ++store.clock;
        for (std::size_t b = 0; b < handles.size(); ++b) {
            const EmsDirectoryEntry& e = store.entries[handles[b]];
            const int n = static_cast<int>(pages_spanned(e));
            int run = -1;
            for (int r = 0; r + n <= store.contiguous && run < 0; ++r)
                if (fits_at(e, n, r)) run = r;
            if (run < 0) return ERR_EMS_FRAME;
            for (int i = 0; i < n; ++i) {
                store.frame_used[run + i] = store.clock;
                if (store.frame_map[run + i] >= 0) continue;
                store.frame_map[run + i] = e.pages[i];
                store.pairs.push_back(EmsMapping{e.pages[i], static_cast<std::uint16_t>(run + i)});
            }
            addresses[b] = store.frame + static_cast<std::size_t>(run) * PAGE + e.offset;
        }
    }
    // Pages the frame shows already are not mapped again by the driver.
    return platform::ems_map_pages(store.data_handle, store.pairs.data(), static_cast<std::uint16_t>(store.pairs.size()));
}

EmsAddress ems_block_address(EmsHandle handle) {
    std::uint8_t* address = nullptr;
    const std::uint16_t st = ems_blocks_map(std::span<const EmsHandle>(&handle, 1), std::span<std::uint8_t*>(&address, 1));
    return {st, st ? nullptr : address};
}

std::uint32_t ems_free_total() {
    StoreCall call;
    if (call.status) return 0;
    std::uint16_t unallocated = 0;
    std::uint16_t total = 0;
    platform::ems_unallocated_pages(unallocated, total);
    std::uint32_t bytes = std::uint32_t{unallocated} * PAGE;
    for (std::uint32_t e = 0; e < store.high_water; ++e)
        if (is_free_fragment(store.entries[e])) bytes += store.entries[e].size;
    return bytes;
}

std::uint16_t ems_largest_block() {
    StoreCall call;
    if (call.status) return 0;
    std::uint16_t unallocated = 0;
    std::uint16_t total = 0;
    platform::ems_unallocated_pages(unallocated, total);
    std::uint32_t largest = unallocated < 4 ? std::uint32_t{unallocated} * PAGE : 65535;
    for (std::uint32_t e = 0; e < store.high_water; ++e)
        if (is_free_fragment(store.entries[e])) largest = std::max<std::uint32_t>(largest, store.entries[e].size);
    return static_cast<std::uint16_t>(largest);
}

std::uint16_t ems_store_release() {
    if (!store.active) return 0;
    // Only the frame pages that show the store's own pages are emptied.
    platform::EmsPageMap map;
    platform::ems_get_page_map(map);
    for (int p = 0; p < store.contiguous && p < platform::EMS_FRAME_PAGES; ++p) {
        const auto h = map.slot[p].handle;
        if (map.slot[p].logical == platform::EMS_UNMAPPED || (h != store.directory_handle && h != store.data_handle))
            continue;
        const EmsMapping none{platform::EMS_UNMAPPED, static_cast<std::uint16_t>(p)};
        platform::ems_map_pages(h, &none, 1);
    }
    std::uint16_t status = platform::ems_deallocate(store.directory_handle);
    if (const std::uint8_t st = platform::ems_deallocate(store.data_handle); st && !status) status = st;
    store = Store{};
    return status;
}

namespace detail {

EmsStoreState ems_store_state() {
    EmsStoreState s;
    s.active = store.active;
    s.directory_handle = store.directory_handle;
    s.data_handle = store.data_handle;
    s.directory_pages = store.directory_pages;
    s.data_pages = store.data_pages;
    s.hint = store.hint;
    s.high_water = store.high_water;
    s.contiguous = store.contiguous;
    return s;
}

const EmsDirectoryEntry* ems_store_entry(std::uint32_t index) {
    return store.active && index < store.entries.size() ? &store.entries[index] : nullptr;
}

} // namespace detail

} // namespace quoll::kernel
