// The heap: unit sizes, first fit and splitting, merging, giving back the
// top, checked frees, the index against a plain first-fit model, the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/detail/heap_arena.h"
#include "kernel/heap.h"
#include "platform/heap_region.h"
#include "platform/platform.h"

namespace quoll::kernel {
namespace {

using detail::BlockHeader;
using detail::FreeResult;
using detail::HeapArena;
using FreeList = std::vector<std::pair<std::uint32_t, std::uint32_t>>; // unit, units

// A heap of its own over a small region, so addresses are known.
class ArenaTest : public ::testing::Test {
protected:
    static constexpr std::size_t REGION = 2u << 20;

    // The fixture starts with 2 MiB, or 262144 units of 8 bytes. Tests that need another size call
    // region.init again before they allocate anything, because init refuses while part of the
    // region is in use.
    void SetUp() override { ASSERT_TRUE(region.init(REGION)); }
    // Verification runs while the arena and its region still hold their state, so damage done
    // during the test is reported here even if the test body made no check itself. Tests may leave
    // free or live blocks behind; the heap only has to be consistent, not empty.
    void TearDown() override {
        std::string fault;
        EXPECT_TRUE(arena.verify(&fault)) << fault;
        arena.release();
        region.release();
    }

    // Turns a data pointer into the unit index of its header. The header takes the unit just
    // before the data, hence the minus 1: the first block's data is at base + 8, and 8 / 8 - 1
    // gives unit 0.
    std::uint32_t unit_of(const void* p) const {
        return static_cast<std::uint32_t>((static_cast<const unsigned char*>(p) - region.base()) / 8 - 1);
    }
    // Reads the size from the header directly before the data, so p must be a pointer returned by
    // alloc. The count includes the header's own unit.
    static std::uint32_t units_of(const void* p) { return static_cast<const BlockHeader*>(p)[-1].size; }
    FreeList free_list() const {
        FreeList list;
        std::uint32_t start, units;
        // The search resumes at start + 1 because looking from start again would return the same
        // block. The two outputs are left uninitialised and are read only after a call returned
        // true.
        for (std::uint32_t from = 0; arena.free_block_from(from, start, units); from = start + 1)
            list.emplace_back(start, units);
        return list;
    }
    void expect_sound() const {
        std::string fault;
        EXPECT_TRUE(arena.verify(&fault)) << fault;
    }

    platform::HostRegion region;
    // Must be declared after region: it is constructed with a reference to it, and members are
    // built in declaration order and destroyed in reverse.
    HeapArena arena{region};
};

// A block is the request plus an 8-byte header, rounded up to an even number of units. For 25
// bytes, 33 bytes need 5 units, which becomes 6; for 32744 bytes, 32752 are exactly 4094 units. A
// request for zero bytes returns null and does not count as an allocation.
TEST_F(ArenaTest, UnitSizes) {
    EXPECT_EQ(arena.alloc(0), nullptr);
    EXPECT_EQ(arena.counters.allocs, 0u);
    const struct {
        std::size_t n;
        std::uint32_t units;
    } cases[] = {{1, 2}, {8, 2}, {9, 4}, {16, 4}, {24, 4}, {25, 6}, {40, 6}, {41, 8}, {1000, 126}, {32744, 4094}};
    for (const auto& c : cases) {
        void* p = arena.alloc(c.n);
        ASSERT_NE(p, nullptr) << c.n;
        EXPECT_EQ(units_of(p), c.units) << c.n;
        EXPECT_EQ(arena.counters.heap_size, c.units * 8u) << c.n;
        std::memset(p, 0x5A, c.n);
        // Freeing the sole block empties the heap, so the next case starts from zero and heap_size
        // can be compared with that one block's size.
        EXPECT_EQ(arena.free(p), FreeResult::given_back);
        EXPECT_EQ(arena.counters.heap_size, 0u);
    }
    // Two one-byte blocks sit 16 bytes apart.
    void* a = arena.alloc(1);
    void* b = arena.alloc(1);
    EXPECT_EQ(static_cast<unsigned char*>(b) - static_cast<unsigned char*>(a), 16);
    arena.free(b);
    arena.free(a);
}

// 32745 is the first size too large for one growth: with its header it rounds up to 4096 units.
// The sizes next to SIZE_MAX check that adding the header does not wrap round to a tiny request;
// SIZE_MAX + 8 would come out as 7.
TEST_F(ArenaTest, HugeRequestsFailWithoutGrowing) {
    for (std::size_t n : {std::size_t{32745}, std::size_t{1} << 20, std::size_t{1} << 40, SIZE_MAX / 8, SIZE_MAX - 7,
                          SIZE_MAX}) {
        EXPECT_EQ(arena.alloc(n), nullptr) << n;
        EXPECT_EQ(region.used(), 0u) << n;
    }
    EXPECT_EQ(arena.counters.alloc_fails, 6u);
    // A slot holds the sizes from 2^k up to 2^(k+1) - 1. 32745 is below 32768 and lands in slot
    // 14, which leaves five of the six requests for slot 15.
    EXPECT_EQ(arena.counters.sizes[15], 5u); // 2^15 and above share the last slot
}

TEST_F(ArenaTest, MinallocRaisesSmallRequests) {
    // The raise happens before the header is added and the size rounded. One byte becomes 64, plus
    // 8 is 72 bytes or 9 units, rounded to 10. 73 is above the minimum and follows the usual rule:
    // 81 bytes need 11 units, rounded to 12.
    arena.minalloc = 64;
    const struct {
        std::size_t n;
        std::uint32_t units;
    } cases[] = {{1, 10}, {63, 10}, {64, 10}, {72, 10}, {73, 12}, {200, 26}};
    std::vector<void*> blocks;
    for (const auto& c : cases) {
        void* p = arena.alloc(c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(units_of(p), c.units) << c.n;
        blocks.push_back(p);
    }
    // The histogram counts what was asked for, not the raised size.
    EXPECT_EQ(arena.counters.sizes[0], 1u);
    EXPECT_EQ(arena.counters.sizes[5], 1u); // 63
    EXPECT_EQ(arena.counters.sizes[6], 3u); // 64, 72, 73
    for (void* p : blocks) arena.free(p);
}

TEST_F(ArenaTest, FirstFitFromLowestAddressSplitFromEnd) {
    // Laid out in address order: a 28, g 2, b 52, g 2, c 28, top 2 units.
    void* a = arena.alloc(216);
    void* g1 = arena.alloc(8);
    void* b = arena.alloc(400);
    void* g2 = arena.alloc(8);
    void* c = arena.alloc(216);
    void* top = arena.alloc(8);
    ASSERT_EQ(unit_of(a), 0u);
    ASSERT_EQ(unit_of(b), 30u);
    ASSERT_EQ(unit_of(c), 84u);
    arena.free(a);
    arena.free(b);
    arena.free(c);
    EXPECT_EQ(free_list(), (FreeList{{0, 28}, {30, 52}, {84, 28}}));

    // A split hands out the end of the free block and leaves its start in place, so the hole keeps
    // its position in address order and just shrinks: 28 units at 0 become 14 at 0, and x starts
    // at 14.
    void* x = arena.alloc(100); // 14 units: the end of a
    EXPECT_EQ(unit_of(x), 14u);
    void* y = arena.alloc(150); // 20: a is too small now, the end of b
    EXPECT_EQ(unit_of(y), 62u);
    void* z = arena.alloc(216); // 28: the end of what is left of b
    EXPECT_EQ(unit_of(z), 34u);
    // The holes now have 14 and 4 units, so the first that fits is c. It matches exactly, and the
    // whole block leaves the free list.
    void* w = arena.alloc(216); // 28: all of c
    EXPECT_EQ(unit_of(w), 84u);
    void* v = arena.alloc(8); // 2: back to the lowest block
    EXPECT_EQ(unit_of(v), 12u);
    EXPECT_EQ(free_list(), (FreeList{{0, 12}, {30, 4}}));
    EXPECT_EQ(arena.counters.free_units, 16u);
    // Most of these join the free list while top, freed last, goes straight back to the region, so
    // the check only rules out a refusal. The merged rest is left to collect_top.
    for (void* p : {x, y, z, w, v, g1, g2, top}) EXPECT_NE(arena.free(p), FreeResult::invalid);
    while (arena.collect_top()) {
    }
    EXPECT_EQ(region.used(), 0u);
}

// Three touching blocks freed in every order end as one block, and each of
// them then fails a second free.
class MergeOrderTest : public ArenaTest, public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(MergeOrderTest, OneBlockWhateverTheOrder) {
    void* blocks[3] = {arena.alloc(100), arena.alloc(300), arena.alloc(50)};
    // Sits above the three blocks so that none of them is at the top. That is why each free must
    // answer freed rather than given_back.
    void* guard = arena.alloc(8);
    // 14 + 40 + 8 = 62 units with headers. When the middle block is freed last, one free has to
    // join neighbours on both sides.
    const std::uint32_t total = units_of(blocks[0]) + units_of(blocks[1]) + units_of(blocks[2]);
    for (int i : GetParam()) {
        EXPECT_EQ(arena.free(blocks[i]), FreeResult::freed);
        expect_sound();
    }
    EXPECT_EQ(free_list(), (FreeList{{0, total}}));
    EXPECT_EQ(arena.counters.free_units, total);
    // After merging, the first pointer belongs to the free block's own header and the other two
    // point into its interior. Both kinds must be refused, and the free list must stay as it was.
    for (void* p : blocks) EXPECT_EQ(arena.free(p), FreeResult::invalid);
    EXPECT_EQ(arena.counters.invalid_frees, 3u);
    EXPECT_EQ(free_list(), (FreeList{{0, total}}));
    // The guard is given back alone. The merged block below it becomes the top but stays in the
    // free list, since free does not collect it.
    EXPECT_EQ(arena.free(guard), FreeResult::given_back);
}

INSTANTIATE_TEST_SUITE_P(Orders, MergeOrderTest,
                         ::testing::Values(std::vector<int>{0, 1, 2}, std::vector<int>{0, 2, 1},
                                           std::vector<int>{1, 0, 2}, std::vector<int>{1, 2, 0},
                                           std::vector<int>{2, 0, 1}, std::vector<int>{2, 1, 0}));

TEST_F(ArenaTest, TopIsGivenBack) {
    void* a = arena.alloc(1000);
    void* b = arena.alloc(1000);
    EXPECT_EQ(arena.free(b), FreeResult::given_back);
    EXPECT_EQ(arena.counters.heap_size, 126u * 8);
    EXPECT_EQ(region.used(), 126u * 8);
    // reallocs counts the times space went back to the region: once here, once for the second free
    // of b and once for collect_top, giving the 3 checked at the end.
    EXPECT_EQ(arena.counters.reallocs, 1u);
    EXPECT_TRUE(free_list().empty());

    // A free block left at the top is given back by the collector.
    b = arena.alloc(1000);
    EXPECT_EQ(arena.free(a), FreeResult::freed);
    EXPECT_EQ(arena.free(b), FreeResult::given_back);
    EXPECT_EQ(free_list(), (FreeList{{0, 126}}));
    EXPECT_TRUE(arena.collect_top());
    EXPECT_FALSE(arena.collect_top());
    EXPECT_EQ(arena.counters.heap_size, 0u);
    EXPECT_EQ(arena.counters.free_units, 0u);
    EXPECT_EQ(arena.counters.reallocs, 3u);
    EXPECT_EQ(region.used(), 0u);
}

// Each 30000-byte request takes 3752 units, or 30016 bytes, so four merged blocks make 120064
// bytes. That is more than the heap may grow by at once, yet one collect_top must return all of
// it.
TEST_F(ArenaTest, MergedTopLargerThanOneRequestIsGivenBack) {
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(arena.alloc(30000));
    void* guard = arena.alloc(8);
    for (void* p : blocks) arena.free(p);
    EXPECT_EQ(free_list().size(), 1u);
    arena.free(guard);
    EXPECT_TRUE(arena.collect_top());
    EXPECT_EQ(region.used(), 0u);
    EXPECT_EQ(arena.counters.heap_size, 0u);
    // Requests above one host request are met from merged space only.
    blocks.clear();
    for (int i = 0; i < 3; ++i) blocks.push_back(arena.alloc(30000));
    guard = arena.alloc(8);
    for (void* p : blocks) arena.free(p);
    // Three merged blocks hold 90048 bytes, enough for the 80016 that the next request needs. An
    // unchanged morecores proves that no growth took place, while 200000 bytes fit neither the
    // hole nor one growth and must fail.
    const auto grown = arena.counters.morecores;
    void* big = arena.alloc(80000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(arena.counters.morecores, grown);
    EXPECT_EQ(arena.alloc(200000), nullptr);
    EXPECT_EQ(arena.counters.alloc_fails, 1u);
    arena.free(big);
    arena.free(guard);
    arena.collect_top();
}

TEST_F(ArenaTest, NoGivingBackOrGrowingAroundTheShell) {
    // Static, so that the lambda can read it without a capture. The test changes it between calls
    // to switch the arena's behaviour.
    static std::uint16_t state;
    arena.shell_state = [] { return state; };
    void* a = arena.alloc(100);
    void* b = arena.alloc(100);
    state = 1;
    // b is at the top and would normally be given back, but with a nonzero shell state it goes to
    // the free list.
    EXPECT_EQ(arena.free(b), FreeResult::freed);
    EXPECT_NE(arena.alloc(100), nullptr); // from free space: allowed
    state = 2;
    const auto fails = arena.counters.alloc_fails;
    // 5000 bytes do not fit in the free space, so this would need growth. In state 2 it must fail
    // and be counted like any other failed allocation.
    EXPECT_EQ(arena.alloc(5000), nullptr);
    EXPECT_EQ(arena.counters.alloc_fails, fails + 1);
    state = 0;
    b = arena.alloc(5000);
    ASSERT_NE(b, nullptr);
    arena.free(b);
    arena.free(a);
    // Rebuilds the pointer of the block allocated while state was 1, which was not kept. That
    // request took over the first b's place, 14 units after a, and its data starts 8 bytes past
    // its header.
    void* c = reinterpret_cast<void*>(region.base() + 8 + std::size_t{unit_of(a) + 14} * 8);
    // The 5000-byte block above it has already gone back, so this block is the top again. The hole
    // left by a then becomes the top and is what collect_top removes.
    EXPECT_EQ(arena.free(c), FreeResult::given_back);
    arena.collect_top();
    EXPECT_EQ(region.used(), 0u);
}

TEST_F(ArenaTest, BadPointersAreRefusedWithoutHarm) {
    void* a = arena.alloc(100);
    void* b = arena.alloc(100);
    void* c = arena.alloc(100);
    void* top = arena.alloc(100);
    // Fills the live block with a pattern, so that the bytes in front of a + 16, where a header
    // would be, are the caller's data. Free must not take them for a block.
    std::memset(a, 0x11, 100);
    // b lies between live blocks and becomes a lone hole of 14 units. The list saved next must
    // survive every refused free unchanged.
    ASSERT_EQ(arena.free(b), FreeResult::freed);
    const FreeList before = free_list();
    int local = 0;
    const std::function<void*()> bad[] = {
        [&] { return static_cast<void*>(&local); },                        // not ours
        [&] { return static_cast<void*>(region.base()); },                 // before the first header
        [&] { return static_cast<void*>(static_cast<char*>(a) + 1); },     // misaligned
        [&] { return static_cast<void*>(static_cast<char*>(a) + 4); },     // misaligned
        [&] { return static_cast<void*>(static_cast<char*>(a) + 16); },    // inside a live block
        [&] { return b; },                                                 // freed already
        [&] { return static_cast<void*>(static_cast<char*>(b) + 32); },    // inside a free block
        [&] { return static_cast<void*>(region.base() + region.used()); }, // past the heap
        [&] { return static_cast<void*>(region.base() + region.size() - 8); },
    };
    std::uint32_t invalid = 0;
    for (const auto& make : bad) {
        EXPECT_EQ(arena.free(make()), FreeResult::invalid);
        EXPECT_EQ(arena.counters.invalid_frees, ++invalid);
        EXPECT_EQ(free_list(), before);
        expect_sound();
    }
    // Refused frees count as invalid_frees and not as frees, so just the free of b shows here.
    EXPECT_EQ(arena.counters.frees, 1u);
    for (void* p : {a, c, top}) EXPECT_NE(arena.free(p), FreeResult::invalid);
    while (arena.collect_top()) {
    }
    EXPECT_EQ(region.used(), 0u);
}

TEST_F(ArenaTest, GrowFailureReportedOncePerRun) {
    // Two blocks of 30016 bytes fit in 65536 and leave 5504, so a third request for 30000 has to
    // fail.
    ASSERT_TRUE(region.init(64 * 1024));
    static int reports;
    static std::size_t asked, left;
    static HeapArena* self;
    reports = 0;
    self = &arena;
    // The callback allocates again from inside the failing alloc. The run must therefore be marked
    // as reported before the callback is called, or this would recurse without end.
    arena.grow_failed = [](std::size_t a, std::size_t l) {
        ++reports;
        asked = a;
        left = l;
        // The report may itself allocate, and fail again, without a second report.
        EXPECT_EQ(self->alloc(30000), nullptr);
    };
    arena.debug = 1;
    void* a = arena.alloc(30000);
    void* b = arena.alloc(30000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(arena.alloc(30000), nullptr);
    EXPECT_EQ(arena.alloc(20000), nullptr);
    EXPECT_EQ(reports, 1);
    // The report carries the rounded size with header, not the 30000 asked for.
    EXPECT_EQ(asked, 30016u);
    EXPECT_EQ(left, 64u * 1024 - 2 * 30016);
    // debug moves from 1 to 2 once a failure is reported, and 2 suppresses further reports until a
    // growth succeeds and sets it back to 1. At 0 nothing is reported, as the end of the test
    // checks.
    EXPECT_EQ(arena.debug, 2);
    EXPECT_NE(arena.alloc(100), nullptr); // a successful grow starts a new run
    EXPECT_EQ(arena.debug, 1);
    EXPECT_EQ(arena.alloc(30000), nullptr);
    EXPECT_EQ(reports, 2);
    // Two failures with nested ones give four, and the silent 20000-byte request between them is
    // the fifth.
    EXPECT_EQ(arena.counters.alloc_fails, 5u); // the reports' own two included
    arena.debug = 0;
    EXPECT_EQ(arena.alloc(30000), nullptr);
    EXPECT_EQ(reports, 2);
    arena.free(a);
    arena.free(b);
}

// VEXHEAP: requests of at most 32 KiB until the region is used up, then
// clean failures and everything back.
TEST_F(ArenaTest, RegionLimitFailsCleanly) {
    ASSERT_TRUE(region.init(2048 * 1024));
    EXPECT_LE(arena.coreleft(), 2048u * 1024);
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> size(1, 32 * 1024);
    std::vector<void*> blocks;
    int failures = 0;
    // Runs until not even the smallest block of 16 bytes can be had. Near the end only requests of
    // 1 to 8 bytes fit, about 1 draw in 4096, so the bound of 100000 leaves ample room while still
    // ending a loop that makes no progress.
    for (int i = 0; i < 100000 && (arena.coreleft() >= 16 || arena.counters.free_units >= 2); ++i) {
        const std::size_t n = size(random);
        void* p = arena.alloc(n);
        if (p) {
            std::memset(p, 0xC3, n);
            blocks.push_back(p);
            continue;
        }
        ++failures;
        const std::uint64_t bytes = detail::request_units(n) * 8;
        // Sizes from 32745 up exceed one growth and fail however much is left, so they are
        // skipped. For the others nothing has been freed that could serve them, and the one valid
        // reason to fail is too little space in the region.
        if (bytes <= detail::GROW_MAX) {
            EXPECT_LT(arena.coreleft(), bytes) << n;
        }
    }
    EXPECT_GT(failures, 0);
    EXPECT_LT(arena.coreleft(), 16u);
    EXPECT_EQ(arena.alloc(1), nullptr);
    // Block sizes are multiples of 16 bytes and so is the region, so less than 16 left means that
    // it is used to the last byte.
    EXPECT_EQ(arena.counters.heap_size, 2048u * 1024);
    expect_sound();
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (void* p : blocks) ASSERT_NE(arena.free(p), FreeResult::invalid);
    while (arena.collect_top()) {
    }
    EXPECT_EQ(region.used(), 0u);
    // Failed allocations are not in allocs, so the two counters must meet once all blocks are
    // back.
    EXPECT_EQ(arena.counters.allocs, arena.counters.frees);
}

// ---- The index against a plain walk of an address-ordered list --------------

class ModelHeap {
public:
    explicit ModelHeap(std::uint32_t capacity_units) : capacity_(capacity_units) {}

    // The unit of the new block, or -1.
    long alloc(std::uint32_t u) {
        for (;;) {
            for (auto it = list_.begin(); it != list_.end(); ++it) {
                if (it->second < u) continue;
                // A remainder of one unit could not hold a block, as the smallest has two, so the
                // block is taken whole.
                if (it->second <= u + 1) {
                    const long unit = it->first;
                    list_.erase(it);
                    return unit;
                }
                // Shrinks the hole in place and returns its cut-off end. From {30, 52} a request
                // for 20 leaves {30, 32} and returns unit 62.
                it->second -= u;
                return it->first + it->second;
            }
            // Checked before anything changes, so a refused request leaves the model as it was.
            // The 64-bit factor keeps u * 8 from overflowing.
            if (u * 8ull > detail::GROW_MAX || used_ + u > capacity_) return -1;
            insert(used_, u);
            used_ += u;
        }
    }
    // True when given back.
    bool free(std::uint32_t unit, std::uint32_t units) {
        if (unit + units == used_) {
            used_ -= units;
            return true;
        }
        insert(unit, units);
        return false;
    }
    bool collect_top() {
        // The list is sorted by address, so only its last block can touch the top.
        if (list_.empty() || list_.back().first + list_.back().second != used_) return false;
        used_ -= list_.back().second;
        list_.pop_back();
        return true;
    }
    const FreeList& list() const { return list_; }

private:
    // Keeps the list sorted and without touching neighbours. The following block is absorbed
    // first, so a merge with the preceding one then carries all three: {14, 40} put between {0,
    // 14} and {54, 8} becomes {14, 48} and then {0, 62}.
    void insert(std::uint32_t unit, std::uint32_t units) {
        // Pairs compare by unit first, and a size of 0 sorts before any real entry at the same
        // unit.
        auto it = std::lower_bound(list_.begin(), list_.end(), std::make_pair(unit, 0u));
        it = list_.insert(it, {unit, units});
        if (std::next(it) != list_.end() && it->first + it->second == std::next(it)->first) {
            it->second += std::next(it)->second;
            list_.erase(std::next(it));
        }
        if (it != list_.begin() && std::prev(it)->first + std::prev(it)->second == it->first) {
            std::prev(it)->second += it->second;
            list_.erase(it);
        }
    }
    FreeList list_;
    std::uint32_t used_ = 0;
    std::uint32_t capacity_;
};

// Arena and model get the same random operations and must agree on every address and on the whole
// free list after each step. The fixed seed makes a failing step repeatable.
TEST_F(ArenaTest, IndexAgreesWithPlainFirstFit) {
    constexpr std::size_t SMALL_REGION = 1u << 20;
    ASSERT_TRUE(region.init(SMALL_REGION));
    ModelHeap model(SMALL_REGION / 8);
    std::mt19937 random(12345);
    std::vector<std::pair<void*, long>> live;
    auto pick_size = [&]() -> std::size_t {
        const unsigned r = random() % 100;
        if (r < 60) return 1 + random() % 256;
        if (r < 90) return 257 + random() % 4000;
        // The upper end is 32744, the largest request that can still be met by growing the heap.
        if (r < 99) return 4097 + random() % (32744 - 4096);
        return 32745 + random() % 60000; // only from merged space
    };
    int failures = 0;
    for (int step = 0; step < 40000; ++step) {
        // Phases of filling and draining, so the list grows long and shrinks.
        const std::size_t target = (step / 4000) % 2 ? 40 : 700;
        const unsigned r = random() % 100;
        if (r == 0) {
            EXPECT_EQ(arena.collect_top(), model.collect_top()) << step;
        } else if (live.size() < target && r < 70) {
            const std::size_t n = pick_size();
            void* p = arena.alloc(n);
            const long expected = model.alloc(static_cast<std::uint32_t>(detail::request_units(n)));
            ASSERT_EQ(p ? static_cast<long>(unit_of(p)) : -1L, expected) << "step " << step << " n " << n;
            if (p) {
                std::memset(p, step & 0xFF, n);
                live.emplace_back(p, expected);
            } else {
                ++failures;
            }
        } else if (!live.empty()) {
            const std::size_t i = random() % live.size();
            const auto [p, unit] = live[i];
            live[i] = live.back();
            live.pop_back();
            // The size must be read before arena.free, because afterwards the header may have been
            // merged into a neighbour or handed back with the top.
            const std::uint32_t units = units_of(p);
            const bool given_back = model.free(static_cast<std::uint32_t>(unit), units);
            ASSERT_EQ(arena.free(p), given_back ? FreeResult::given_back : FreeResult::freed) << step;
        }
        ASSERT_EQ(free_list(), model.list()) << "step " << step;
        if (step % 500 == 0) {
            std::string fault;
            ASSERT_TRUE(arena.verify(&fault)) << "step " << step << ": " << fault;
        }
    }
    EXPECT_GT(failures, 0); // the big requests and the full region were both reached
    for (auto [p, unit] : live) arena.free(p);
    while (arena.collect_top()) {
    }
    EXPECT_EQ(region.used(), 0u);
}

// Blocks that shrink leave the index's bounds above them too high for a
// while: requests near the sizes of the free blocks must still get the
// lowest block that fits, as the plain list finds it.
TEST_F(ArenaTest, ShrunkBlocksAreFoundAsThePlainListFindsThem) {
    constexpr std::size_t BIG_REGION = 8u << 20; // five levels of index
    region.release();
    ASSERT_TRUE(region.init(BIG_REGION));
    ModelHeap model(BIG_REGION / 8);
    std::mt19937 random(2024);
    std::vector<std::pair<void*, long>> live;
    // Runs one request on both heaps and compares the addresses. Only successful blocks are
    // recorded, so requests beyond the region's end are fine as long as both heaps refuse them.
    auto take = [&](std::size_t n, int step) {
        void* p = arena.alloc(n);
        const long expected = model.alloc(static_cast<std::uint32_t>(detail::request_units(n)));
        EXPECT_EQ(p ? static_cast<long>(unit_of(p)) : -1L, expected) << "step " << step << " n " << n;
        if (p) live.emplace_back(p, expected);
    };
    auto give = [&](std::size_t i) {
        const auto [p, unit] = live[i];
        live[i] = live.back();
        live.pop_back();
        const bool given_back = model.free(static_cast<std::uint32_t>(unit), units_of(p));
        EXPECT_EQ(arena.free(p), given_back ? FreeResult::given_back : FreeResult::freed);
    };
    // Holes of every size across the region.
    for (int i = 0; i < 600; ++i) take(64 + random() % 30000, -1);
    // Goes backwards because give moves the last entry into slot i. That entry has already had its
    // turn, so each block gets exactly one coin toss.
    for (std::size_t i = live.size(); i-- > 0;)
        if (random() % 2) give(i);
    // The checks inside take and give record a mismatch without stopping the test, so the loop
    // watches HasFailure and ends at the first one.
    for (int step = 0; step < 20000 && !HasFailure(); ++step) {
        const unsigned r = random() % 100;
        if (r < 45) {
            // Small pieces off the low holes.
            take(1 + random() % 200, step);
        } else if (r < 75 && !model.list().empty()) {
            // Just fitting, or just not, some free block.
            const auto& list = model.list();
            const std::uint32_t units = list[random() % list.size()].second;
            // Picks a size within -24 to +23 bytes of what the hole can hold. A 28-unit hole
            // carries 216 bytes, so 192 to 239 are tried: 216 fits exactly and 217 already needs
            // 30 units. The signed type matters, as a 2-unit hole can give a negative result,
            // which the next line drops.
            const long bytes = static_cast<long>(units) * 8 - 8 + static_cast<long>(random() % 48) - 24;
            if (bytes > 0 && bytes <= static_cast<long>(detail::GROW_MAX)) take(static_cast<std::size_t>(bytes), step);
        } else if (!live.empty()) {
            give(random() % live.size());
        }
        ASSERT_EQ(free_list(), model.list()) << "step " << step;
        if (step % 1000 == 0) {
            std::string fault;
            ASSERT_TRUE(arena.verify(&fault)) << "step " << step << ": " << fault;
        }
    }
    for (auto [p, unit] : live) arena.free(p);
    while (arena.collect_top()) {
    }
    EXPECT_EQ(region.used(), 0u);
}

// ---- Listings -------------------------------------------------------------------

std::string captured;
// Stands in for the console writer. Zero means the text was written; a negative result makes a
// listing stop. Tests clear the shared buffer before each listing.
int capture(const char* text) {
    captured += text;
    return 0;
}

TEST_F(ArenaTest, FreelistFivePerLine) {
    std::vector<void*> blocks;
    for (int i = 0; i < 15; ++i) blocks.push_back(arena.alloc(24 + 8 * i));
    // Frees the even-numbered blocks and keeps the odd ones as separators. Block 14 stays live at
    // the top, so block 12 and the others remain in the list.
    for (int i = 0; i < 14; i += 2) arena.free(blocks[i]); // 7 free blocks, none touching
    captured.clear();
    EXPECT_EQ(detail::heap_freelist_print(arena, capture), 0);
    const std::string entry = "[0-9a-f]{4} [ 0-9]{5}[0-9]";
    const std::regex layout("(" + entry + ")( \\| " + entry + "){4}\n" + entry + " \\| " + entry + "\n");
    EXPECT_TRUE(std::regex_match(captured, layout)) << captured;
    // Sizes are printed in bytes, so 4 units show as 32, right-aligned in six columns after the
    // space.
    EXPECT_NE(captured.find("     32 | "), std::string::npos) << captured; // block 0: 4 units

    // A line feed that cannot be written ends the listing.
    captured.clear();
    EXPECT_EQ(detail::heap_freelist_print(arena, [](const char* text) {
                  if (std::strcmp(text, "\n") == 0) return -1;
                  captured += text;
                  return 0;
              }),
              -1);
    // The first line feed comes after five entries, so four separators have been written when the
    // listing breaks off and passes on the -1.
    EXPECT_EQ(std::count(captured.begin(), captured.end(), '|'), 4);
    for (void* p : blocks) arena.free(p);
    arena.collect_top();
}

TEST_F(ArenaTest, SizesHistogram) {
    // The histogram records requests whether or not they succeed: 70000 cannot be met but still
    // counts in the last slot. 2 and 3 share slot 1, 1000 and 1023 share the one from 512, and
    // 1024 opens the next.
    for (std::size_t n : {1, 3, 2, 1000, 1023, 1024, 70000}) arena.free(arena.alloc(n));
    captured.clear();
    EXPECT_EQ(detail::heap_sizes_print(arena, capture), 0);
    EXPECT_EQ(captured, "N>=    1:      1| N>=    2:      2| N>=    4:      0| N>=    8:      0\n"
                        "N>=   16:      0| N>=   32:      0| N>=   64:      0| N>=  128:      0\n"
                        "N>=  256:      0| N>=  512:      2| N>= 1024:      1| N>= 2048:      0\n"
                        "N>= 4096:      0| N>= 8192:      0| N>=16384:      0| N>=32768:      1\n");
}

TEST_F(ArenaTest, StatusLines) {
    void* a = arena.alloc(100);
    void* b = arena.alloc(100);
    arena.free(a);
    captured.clear();
    EXPECT_EQ(detail::heap_status_print(arena, capture), 0);
    // Each block takes 112 bytes, so two make 224, and freeing the lower one leaves half of the
    // heap available. It is not at the top, so reallocs stays 0.
    const std::string expected =
        "heap size 224, avail 112 (50%), morecores 2, coreleft " + std::to_string(REGION - 224) + "\n" +
        "allocs 2, frees 1 (diff 1), reallocs 0, alloc fails 0\ninvalid frees 0, overused 0\n" +
        "threshold " + std::to_string(memory_threshold) + ", minheap " + std::to_string(memory_minheap) +
        ", minalloc 0\n" + "garbage collections yellow 0, red 0\n" +
        "interrupts-off calls to malloc 0, free 0\n";
    EXPECT_EQ(captured, expected);
    arena.free(b);
    arena.collect_top();
    // An empty heap shows 0% rather than dividing by zero.
    captured.clear();
    detail::heap_status_print(arena, capture);
    EXPECT_EQ(captured.rfind("heap size 0, avail 0 (0%), morecores 2", 0), 0u) << captured;
}

#if defined(QUOLL_ASAN)
// Under the sanitizer a block's data is poisoned from its free to its next
// allocation, so a use after heap_free stops the program where it happens.
TEST(HeapSanitizer, UseAfterFreeIsReported) {
    // The death test runs its block in a child process, so the parent's heap is untouched. The
    // keep block holds p off the top, so p becomes a free block instead of going back to the
    // region, and volatile stops the compiler from dropping the stray write.
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(heap_alloc(64));
            void* keep = heap_alloc(8);
            heap_free(const_cast<char*>(p));
            p[10] = 1;
            heap_free(keep);
        },
        "use-after-poison");
}
#endif

// ---- The host region ---------------------------------------------------------------

TEST(HeapRegion, VexheapSetsTheDefault) {
    const char* saved = std::getenv("VEXHEAP");
    // Copied because setenv may invalidate the string that getenv returned. Afterwards saved
    // serves only to tell whether the variable was set at all.
    const std::string keep = saved ? saved : "";
    const struct {
        const char* value;
        std::size_t bytes;
    } cases[] = {{"2048", 2048u * 1024}, {"1", 1024}, {"", 16384u * 1024}, {"12k", 16384u * 1024}, {"-5", 16384u * 1024}};
    for (const auto& c : cases) {
        setenv("VEXHEAP", c.value, 1);
        EXPECT_EQ(platform::heap_region_default_bytes(), c.bytes) << c.value;
    }
    setenv("VEXHEAP", "2048", 1);
    platform::HostRegion region;
    // With no init before it, ensure sets the region up with the default size taken from the
    // environment.
    region.ensure();
    EXPECT_EQ(region.size(), 2048u * 1024);
    EXPECT_EQ(region.left(), 2048u * 1024);
    region.release();
    if (saved) setenv("VEXHEAP", keep.c_str(), 1);
    else unsetenv("VEXHEAP");
}

TEST(HeapRegion, GrowsAndShrinksAtTheEnd) {
    constexpr std::size_t MIB = 1u << 20;
    platform::HostRegion region;
    ASSERT_TRUE(region.init(8 * MIB));
    auto* a = static_cast<unsigned char*>(region.grow(100));
    ASSERT_EQ(a, region.base());
    auto* b = static_cast<unsigned char*>(region.grow(5 * MIB));
    ASSERT_EQ(b, a + 100);
    std::memset(a, 1, 5 * MIB + 100);
    // 5 MiB + 100 bytes are in use, so 3 MiB is 100 bytes too many. A refused grow must leave the
    // region unchanged, which the next check confirms.
    EXPECT_EQ(region.grow(3 * MIB), nullptr);
    EXPECT_EQ(region.left(), 3 * MIB - 100);
    region.shrink(5 * MIB);
    EXPECT_EQ(region.used(), 100u);
    EXPECT_EQ(a[99], 1);
    EXPECT_FALSE(region.init(1024)); // in use
    // Whole huge-page granules went back to the host and come again zeroed.
    b = static_cast<unsigned char*>(region.grow(5 * MIB));
    // The memset above wrote 1 here, so reading 0 shows that the memory was really dropped and not
    // just marked unused.
    EXPECT_EQ(b[3 * MIB], 0);
    region.shrink(5 * MIB + 100);
    EXPECT_TRUE(region.init(1024));
    // 1024 is rounded up to 4096 bytes, and the whole rounded size can be used.
    EXPECT_EQ(region.size(), 4096u);
    EXPECT_NE(region.grow(4096), nullptr);
    EXPECT_EQ(region.grow(1), nullptr);
    region.shrink(4096);
    region.release();
}

// ---- The system's heap -----------------------------------------------------------------

// Every test leaves the system's heap with as many blocks as it found.
class SystemHeapTest : public ::testing::Test {
protected:
    // The system's heap is shared by the whole process and may already hold blocks, so the tests
    // compare with counts taken at the start instead of fixed numbers.
    void SetUp() override { live_ = heap_live_blocks(); }
    void TearDown() override {
        EXPECT_EQ(heap_live_blocks(), live_);
        std::string fault;
        EXPECT_TRUE(detail::system_heap.verify(&fault)) << fault;
    }
    std::uint32_t live_ = 0;
};

TEST_F(SystemHeapTest, AllocFreeAndCopies) {
    EXPECT_EQ(heap_alloc(0), nullptr);
    heap_free(nullptr);
    char* s = string_copy("gcollect");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "gcollect");
    EXPECT_EQ(heap_live_blocks(), live_ + 1);
    const std::uint32_t available = heap_available();
    // Available memory is the free space inside the heap plus what the region can still supply.
    EXPECT_EQ(available, heap_free_bytes() + platform::heap_region_left());
    heap_free(s);
}

TEST_F(SystemHeapTest, ZeroedAllocation) {
    auto* junk = static_cast<unsigned char*>(heap_alloc(256));
    std::memset(junk, 0xAB, 256);
    void* keep = heap_alloc(8); // keeps the junk block off the top
    heap_free(junk);
    auto* z = static_cast<unsigned char*>(heap_alloc_zeroed(16, 16));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(std::all_of(z, z + 256, [](unsigned char c) { return c == 0; }));
    heap_free(z);
    heap_free(keep);
    // A product that does not fit is refused, and nothing is allocated.
    const auto allocs = detail::system_heap.counters.allocs;
    // These products wrap in 64 bits, to 0, SIZE_MAX - 7 and 2^33 + 1, so the overflow has to be
    // caught before multiplying. The waiting variant must return null here too, rather than wait
    // for memory that can never suffice.
    EXPECT_EQ(heap_alloc_zeroed(SIZE_MAX / 2 + 1, 2), nullptr);
    EXPECT_EQ(heap_alloc_zeroed_wait(SIZE_MAX / 4, 8), nullptr);
    EXPECT_EQ(heap_alloc_zeroed(0x100000001ull, 0x100000001ull), nullptr);
    EXPECT_EQ(detail::system_heap.counters.allocs, allocs);
}

TEST_F(SystemHeapTest, InvalidFreesWarnedAndCounted) {
    const auto invalid = detail::system_heap.counters.invalid_frees;
    const auto frees = detail::system_heap.counters.frees;
    int local = 0;
    void* a = heap_alloc(40);
    void* b = heap_alloc(40);
    heap_free(a);
    testing::internal::CaptureStdout();
    // Three kinds of bad pointer: outside the heap, already freed, and misaligned. Each must add
    // one to invalid_frees, while frees rises just for the valid free of a.
    heap_free(&local);
    heap_free(a);
    heap_free(static_cast<char*>(b) + 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(detail::system_heap.counters.invalid_frees, invalid + 3);
    EXPECT_EQ(detail::system_heap.counters.frees, frees + 1);
    const std::regex warning("free: WARNING! invalid pointer \\(0x[0-9a-f]+\\) pc = 0000:0000 proc .*\n");
    EXPECT_NE(out.find("free: WARNING! invalid pointer ("), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, warning)) << out;
    heap_free(b);
}

std::vector<int> hook_calls;
// The hooks stay registered after the test that adds them, so this flag keeps them from recording
// when a later test calls gcollect_step.
bool hooks_recording = false;
void first_hook(int red) {
    // The tens name the hook and the last digit is the red argument, so 10 and 20 are yellow calls
    // and 11 and 21 red ones. The order in the vector is the order of the calls.
    if (hooks_recording) hook_calls.push_back(10 + red);
}
void second_hook(int red) {
    if (hooks_recording) hook_calls.push_back(20 + red);
}

TEST_F(SystemHeapTest, GcollectYellowAndRed) {
    memory_pressure_hook_add(first_hook);
    memory_pressure_hook_add(second_hook);
    memory_pressure_hook_add(first_hook); // once only
    const std::uint32_t saved = memory_threshold;
    const auto& c = detail::system_heap.counters;
    const auto yellow = c.yellow, red = c.red;
    hooks_recording = true;

    memory_threshold = 0;
    gcollect_step();
    EXPECT_TRUE(hook_calls.empty());

    // With 1000 bytes available the threshold is 1001: memory is below it but not below half of
    // it, so this is yellow. The single 10 in the result also shows that the repeated registration
    // was ignored.
    memory_threshold = heap_available() + 1; // below, but above half
    gcollect_step();
    EXPECT_EQ(c.yellow, yellow + 1);
    EXPECT_EQ(hook_calls, (std::vector<int>{10, 20}));

    // Half of this is one more than what is available, which makes it red: 2002 against 1000. Only
    // the red counter and the red calls are added.
    memory_threshold = 2 * heap_available() + 2;
    gcollect_step();
    EXPECT_EQ(c.red, red + 1);
    EXPECT_EQ(hook_calls, (std::vector<int>{10, 20, 11, 21}));

    hooks_recording = false;
    hook_calls.clear();
    // The threshold is a global of the running system, so it has to be restored for the tests that
    // follow.
    memory_threshold = saved;
}

TEST_F(SystemHeapTest, GcollectGivesBackTheTop) {
    void* a = heap_alloc(3000);
    void* b = heap_alloc(3000);
    const auto size = detail::system_heap.counters.heap_size;
    heap_free(a);
    heap_free(b); // b goes back at once; a is now a free block at the top
    // 3000 bytes plus the header are 3008, or 376 units. Freeing b returns just its own share, and
    // the collector's step then returns the same amount for a.
    EXPECT_EQ(detail::system_heap.counters.heap_size, size - 3008);
    gcollect_step();
    EXPECT_EQ(detail::system_heap.counters.heap_size, size - 6016);
}

} // namespace
} // namespace quoll::kernel
