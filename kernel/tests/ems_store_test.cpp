// The EMS store on the emulated driver: placement, merging, the directory,
// the status codes, a seeded random run against a plain model, and saved
// screens in expanded and extended memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "kernel/detail/ems_store.h"
#include "kernel/expanded_memory.h"
#include "platform/ems.h"
#include "platform/xms.h"

namespace quoll::kernel {
namespace {

constexpr std::uint32_t PAGE = 16384;

std::uint16_t unallocated_pages() {
    std::uint16_t free = 0;
    std::uint16_t total = 0;
    platform::ems_unallocated_pages(free, total);
    return free;
}

// Every entry holding a block or a free fragment.
std::vector<EmsDirectoryEntry> entries_in_use() {
    std::vector<EmsDirectoryEntry> out;
    for (std::uint32_t i = 0; i < detail::ems_store_state().high_water; ++i) {
        const EmsDirectoryEntry* e = detail::ems_store_entry(i);
        if (e && e->size) out.push_back(*e);
    }
    return out;
}

std::vector<EmsDirectoryEntry> free_fragments() {
    std::vector<EmsDirectoryEntry> out;
    for (const auto& e : entries_in_use())
        if (e.owner == EMS_NO_BLOCK) out.push_back(e);
    return out;
}

class EmsStore : public ::testing::Test {
protected:
    void SetUp() override { install(1024); }
    void TearDown() override {
        ems_store_release();
        platform::ems_uninstall();
    }
    void install(std::size_t kib) {
        ems_store_release();
        ASSERT_TRUE(platform::ems_install(kib));
    }
    static EmsHandle alloc(std::size_t size) {
        const EmsAlloc a = ems_block_alloc(size);
        EXPECT_EQ(a.status, 0) << "size " << size;
        return a.handle;
    }
};

TEST_F(EmsStore, TwoSmallBlocksShareAPageAndFreeingBothReleasesTheStore) {
    const EmsHandle a = alloc(4000);
    const EmsHandle b = alloc(4000);
    ASSERT_NE(a, b);
    const EmsDirectoryEntry ea = *detail::ems_store_entry(a);
    const EmsDirectoryEntry eb = *detail::ems_store_entry(b);
    EXPECT_EQ(ea.offset, 0);
    EXPECT_EQ(eb.offset, 4000);
    EXPECT_EQ(ea.pages[0], eb.pages[0]);
    const auto frags = free_fragments();
    ASSERT_EQ(frags.size(), 1u);
    EXPECT_EQ(frags[0].size, 8384);
    EXPECT_EQ(frags[0].offset, 8000);
    EXPECT_EQ(frags[0].pages[0], ea.pages[0]);
    EXPECT_EQ(detail::ems_store_state().data_pages, 1);
    EXPECT_EQ(platform::ems_open_handles(), 2) << "directory and data";

    ASSERT_EQ(ems_block_free(a), 0);
    EXPECT_TRUE(detail::ems_store_state().active);
    ASSERT_EQ(ems_block_free(b), 0);
    EXPECT_FALSE(detail::ems_store_state().active);
    EXPECT_EQ(platform::ems_open_handles(), 0) << "both handles given back";
    EXPECT_EQ(unallocated_pages(), 64);

    // The next allocation sets the store up again.
    const EmsHandle c = alloc(4000);
    EXPECT_TRUE(detail::ems_store_state().active);
    EXPECT_EQ(platform::ems_open_handles(), 2);
    EXPECT_EQ(detail::ems_store_entry(c)->offset, 0);
}

TEST_F(EmsStore, StatusCodes) {
    const EmsHandle whole = alloc(16384);
    EXPECT_EQ(detail::ems_store_state().data_pages, 1) << "one new page";
    EXPECT_TRUE(free_fragments().empty()) << "and no fragment";
    const EmsHandle small = alloc(100);
    const EmsHandle fragment_entry = small + 1; // the rest of small's page

    struct Case {
        const char* what;
        std::uint16_t got;
        std::uint16_t expected;
    };
    const std::uint16_t freed_once = ems_block_free(whole);
    const Case cases[] = {
        {"free", freed_once, 0},
        {"free again", ems_block_free(whole), ERR_EMS_HANDLE},
        {"free -1", ems_block_free(EMS_NO_BLOCK), ERR_EMS_HANDLE},
        {"free a fragment's entry", ems_block_free(fragment_entry), ERR_EMS_HANDLE},
        {"free past the directory", ems_block_free(1170), ERR_EMS_HANDLE},
        {"map a freed block", ems_block_address(whole).status, ERR_EMS_HANDLE},
        {"size 0", ems_block_alloc(0).status, ERR_EMS_SIZE},
        {"size 65,536", ems_block_alloc(65536).status, ERR_EMS_FRAME},
        {"size 65,536 + 4000, not narrowed", ems_block_alloc(65536 + 4000).status, ERR_EMS_FRAME},
        {"size 65,535", ems_block_alloc(65535).status, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(ems_block_alloc(0).handle, EMS_NO_BLOCK);
}

TEST_F(EmsStore, DriversTooSmallOrShortOfPages) {
    install(16); // one page: no room for both handles
    EXPECT_EQ(ems_store_open(), ERR_EMS_UNUSABLE);
    EXPECT_EQ(ems_block_alloc(100).status, ERR_EMS_UNUSABLE);
    EXPECT_EQ(ems_largest_block(), 0);
    EXPECT_EQ(ems_free_total(), 0u);
    EXPECT_EQ(platform::ems_open_handles(), 0) << "nothing kept from the failed set-up";

    install(48); // the directory takes one page, two are left
    ASSERT_EQ(ems_store_open(), 0);
    EXPECT_EQ(ems_largest_block(), 32768);
    const EmsHandle kept = alloc(100);
    const auto before = entries_in_use();
    const EmsAlloc refused = ems_block_alloc(40000);
    EXPECT_EQ(refused.status, ERR_EMS_UNUSABLE);
    EXPECT_EQ(refused.handle, EMS_NO_BLOCK);
    EXPECT_EQ(detail::ems_store_state().data_pages, 1) << "the store as it was";
    EXPECT_EQ(entries_in_use().size(), before.size());
    EXPECT_EQ(unallocated_pages(), 1);
    EXPECT_EQ(ems_largest_block(), 16384) << "the free page beats the fragment";
    const EmsHandle last_page = alloc(16384);
    EXPECT_EQ(unallocated_pages(), 0);
    EXPECT_EQ(ems_largest_block(), 16384 - 100) << "now the fragment is the largest";
    EXPECT_EQ(ems_block_alloc(16385).status, ERR_EMS_UNUSABLE);
    EXPECT_EQ(ems_block_free(last_page), 0);
    EXPECT_EQ(ems_block_free(kept), 0);

    install(0); // no driver at all
    EXPECT_EQ(ems_store_open(), ERR_EMS_UNUSABLE);
}

TEST_F(EmsStore, TheDirectoryGrowsAPageAtATimeUpTo56) {
    // Blocks of one byte: 16384 of them to a data page, one entry each.
    std::uint32_t blocks = 0;
    EmsAlloc a;
    while ((a = ems_block_alloc(1)).status == 0) {
        ++blocks;
        if (blocks == 1168) {
            EXPECT_EQ(detail::ems_store_state().directory_pages, 2);
            std::uint16_t pages = 0;
            platform::ems_handle_pages(detail::ems_store_state().directory_handle, pages);
            EXPECT_EQ(pages, 2) << "the directory handle grew";
        }
        ASSERT_LT(blocks, 70000u);
    }
    EXPECT_EQ(a.status, ERR_EMS_DIRECTORY);
    EXPECT_EQ(a.handle, EMS_NO_BLOCK);
    EXPECT_EQ(detail::ems_store_state().directory_pages, EMS_DIRECTORY_PAGES_MAX);
    // Every entry is a block but the last fragment.
    EXPECT_EQ(blocks, 56u * 1170 - 1);
    EXPECT_EQ(free_fragments().size(), 1u);
    const EmsHandle last = static_cast<EmsHandle>(blocks - 1);
    EXPECT_EQ(ems_block_free(last), 0);
    EXPECT_EQ(ems_block_alloc(1).status, 0) << "a freed entry is found again";
    // What is written through the frame is in the directory's EMS pages.
    const detail::EmsStoreState s = detail::ems_store_state();
    const platform::EmsMapping view{55, 3};
    ASSERT_EQ(platform::ems_map_pages(s.directory_handle, &view, 1), 0);
    const std::uint8_t* entry = platform::ems_frame_memory(0xEC00) + (last - 55u * 1170) * 14;
    EXPECT_EQ(entry[0] | entry[1] << 8, last) << "owner";
    EXPECT_EQ(entry[2] | entry[3] << 8, 1) << "size";
}

TEST_F(EmsStore, SplitsAtPageBoundariesAndMergesFreedNeighbours) {
    // 10000 bytes after 12000 would span two pages: it starts on the next.
    const EmsHandle a = alloc(12000);
    const EmsHandle b = alloc(10000);
    const EmsDirectoryEntry eb = *detail::ems_store_entry(b);
    EXPECT_EQ(eb.offset, 0);
    EXPECT_NE(eb.pages[0], detail::ems_store_entry(a)->pages[0]);
    // 4000 fits in the 4384 left after a.
    const EmsHandle c = alloc(4000);
    EXPECT_EQ(detail::ems_store_entry(c)->offset, 12000);
    EXPECT_EQ(detail::ems_store_entry(c)->pages[0], detail::ems_store_entry(a)->pages[0]);

    // Freeing c then a joins them (and the 384 bytes after c) into one page.
    ASSERT_EQ(ems_block_free(c), 0);
    ASSERT_EQ(ems_block_free(a), 0);
    bool whole_page = false;
    for (const auto& f : free_fragments()) whole_page |= f.offset == 0 && f.size == PAGE;
    EXPECT_TRUE(whole_page);
    alloc(PAGE);
    EXPECT_EQ(detail::ems_store_state().data_pages, 2) << "the joined page is used, no new one";
}

TEST_F(EmsStore, ABlockThatWouldCrossAPageStartsAtTheNext) {
    alloc(PAGE); // keeps the store open, leaves no fragment
    const EmsHandle wide = alloc(24000);
    const std::uint16_t first = detail::ems_store_entry(wide)->pages[0];
    const std::uint16_t second = detail::ems_store_entry(wide)->pages[1];
    // Freed, it joins the rest of its second page: two whole pages.
    ASSERT_EQ(ems_block_free(wide), 0);
    ASSERT_EQ(free_fragments().size(), 1u);
    EXPECT_EQ(free_fragments()[0].size, 2 * PAGE);
    const EmsHandle small = alloc(4000);
    EXPECT_EQ(detail::ems_store_entry(small)->pages[0], first);
    // 14000 bytes from offset 4000 would span two pages: the block starts
    // on the second page, the rest of the first stays free.
    const EmsHandle split = alloc(14000);
    const EmsDirectoryEntry e = *detail::ems_store_entry(split);
    EXPECT_EQ(e.offset, 0);
    EXPECT_EQ(e.pages[0], second);
    EXPECT_EQ(detail::ems_store_state().data_pages, 3) << "no new page";
    auto frags = free_fragments();
    std::sort(frags.begin(), frags.end(), [](const auto& x, const auto& y) { return x.size > y.size; });
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_EQ(frags[0].size, PAGE - 4000);
    EXPECT_EQ(frags[0].offset, 4000);
    EXPECT_EQ(frags[0].pages[0], first);
    EXPECT_EQ(frags[1].size, PAGE - 14000);
    EXPECT_EQ(frags[1].offset, 14000);
    EXPECT_EQ(frags[1].pages[0], second);
    // small freed: the first page is whole again.
    ASSERT_EQ(ems_block_free(small), 0);
    bool whole = false;
    for (const auto& f : free_fragments()) whole |= f.pages[0] == first && f.offset == 0 && f.size == PAGE;
    EXPECT_TRUE(whole);
}

TEST_F(EmsStore, TheFragmentLeavingTheLeastIsTaken) {
    // Free fragments of 8000, 5000 and 12000 bytes or more, each after a
    // block kept.
    std::vector<EmsHandle> holes;
    for (const std::size_t size : {8000, 5000, 12000}) {
        holes.push_back(alloc(size));
        alloc(100);
    }
    const EmsDirectoryEntry snug = *detail::ems_store_entry(holes[1]);
    for (const EmsHandle h : holes) ASSERT_EQ(ems_block_free(h), 0);
    // Neither the first fragment that fits nor the largest: the one leaving 500.
    const EmsDirectoryEntry e = *detail::ems_store_entry(alloc(4500));
    EXPECT_EQ(e.pages[0], snug.pages[0]);
    EXPECT_EQ(e.offset, snug.offset);
}

// A plain model of the store: the live blocks with their sizes and the
// byte each is filled with.
struct ModelBlock {
    std::uint32_t size;
    std::uint8_t fill;
};

void expect_block_holds(EmsHandle h, const ModelBlock& m) {
    const EmsAddress a = ems_block_address(h);
    ASSERT_EQ(a.status, 0);
    for (std::uint32_t i = 0; i < m.size; i += 997) ASSERT_EQ(a.address[i], m.fill) << "block " << h << " at " << i;
    ASSERT_EQ(a.address[m.size - 1], m.fill);
}

TEST_F(EmsStore, SeededRandomRunAgainstAModel) {
    install(2048);
    // A caller of the driver's own, with two of its pages in the frame's last
    // two. Once the pool runs short it gives the rest back a page at a time,
    // so that the store also sees one, two and three pages free.
    std::uint16_t caller = 0;
    std::uint16_t caller_pages = 18;
    ASSERT_EQ(platform::ems_allocate(caller_pages, caller), 0);
    const platform::EmsMapping mine[] = {{0, 2}, {1, 3}};
    ASSERT_EQ(platform::ems_map_pages(caller, mine, 2), 0);
    std::memset(platform::ems_frame_memory(0xE800), 0x5A, 2 * PAGE);
    platform::EmsPageMap callers_map;
    platform::ems_get_page_map(callers_map);
    const auto expect_caller_intact = [&](const char* after) {
        platform::EmsPageMap now;
        platform::ems_get_page_map(now);
        ASSERT_EQ(now, callers_map) << after;
        const std::uint8_t* p = platform::ems_frame_memory(0xE800);
        ASSERT_EQ(p[0], 0x5A);
        ASSERT_EQ(p[2 * PAGE - 1], 0x5A);
    };

    std::mt19937 rng(24);
    std::map<EmsHandle, ModelBlock> live;
    std::uint64_t live_bytes = 0;
    const std::uint32_t sizes[] = {4000, 24000, 16384, 32768, 65535, 1, 100};
    int refusals_probed = 0;
    std::mt19937 caller_rng(5);
    for (int step = 0; step < 3000; ++step) {
        if (caller_pages > 2 && unallocated_pages() < 4 && caller_rng() % 30 == 0) {
            --caller_pages;
            std::uint16_t pages = caller_pages;
            ASSERT_EQ(platform::ems_reallocate(caller, pages), 0);
            expect_caller_intact("the caller's shrink");
        }
        const bool allocate = live.empty() || rng() % 100 < 55;
        if (allocate) {
            const std::uint32_t size = rng() % 3 ? sizes[rng() % 7] : 1 + rng() % 65535;
            const EmsAlloc a = ems_block_alloc(size);
            expect_caller_intact("alloc");
            if (a.status) {
                ASSERT_EQ(a.status, ERR_EMS_UNUSABLE) << "only a full pool refuses";
                ASSERT_EQ(a.handle, EMS_NO_BLOCK);
                ASSERT_GT(size, unallocated_pages() * PAGE) << "refused while new pages were there";
                continue;
            }
            ASSERT_EQ(live.count(a.handle), 0u);
            const auto fill = static_cast<std::uint8_t>(rng());
            const EmsAddress at = ems_block_address(a.handle);
            ASSERT_EQ(at.status, 0);
            std::memset(at.address, fill, size);
            platform::ems_set_page_map(callers_map);
            live[a.handle] = {size, fill};
            live_bytes += size;
        } else {
            auto it = live.begin();
            std::advance(it, static_cast<long>(rng() % live.size()));
            expect_block_holds(it->first, it->second);
            platform::ems_set_page_map(callers_map);
            ASSERT_EQ(ems_block_free(it->first), 0);
            expect_caller_intact("free");
            live_bytes -= it->second.size;
            live.erase(it);
        }

        // Checks against the model.
        const detail::EmsStoreState s = detail::ems_store_state();
        ASSERT_EQ(s.active, !live.empty());
        if (live.empty()) {
            ASSERT_EQ(platform::ems_open_handles(), 1) << "only the caller's";
            continue;
        }
        struct Span {
            std::uint16_t page;
            std::uint32_t from, to;
        };
        std::vector<Span> spans;
        std::size_t blocks_seen = 0;
        std::uint32_t largest_fragment = 0;
        for (std::uint32_t i = 0; i < s.high_water; ++i) {
            const EmsDirectoryEntry& e = *detail::ems_store_entry(i);
            if (e.size == 0) continue;
            const std::uint32_t pages = (e.offset + std::uint32_t{e.size} + PAGE - 1) / PAGE;
            if (e.owner != EMS_NO_BLOCK) {
                ASSERT_EQ(e.owner, i);
                ASSERT_EQ(live.count(static_cast<EmsHandle>(i)), 1u) << i;
                ASSERT_EQ(e.size, live[static_cast<EmsHandle>(i)].size);
                ASSERT_EQ(pages, (e.size + PAGE - 1) / PAGE) << "block " << i << " spans a page too many";
                ++blocks_seen;
            } else {
                const std::uint32_t part = e.size % PAGE ? e.size % PAGE : PAGE;
                ASSERT_GE(PAGE - e.offset, part) << "fragment " << i << " could not be taken whole";
                largest_fragment = std::max<std::uint32_t>(largest_fragment, e.size);
            }
            for (std::uint32_t k = 0, at = e.offset, left = e.size; left; ++k) {
                const std::uint32_t n = std::min(left, PAGE - at);
                ASSERT_LT(e.pages[k], s.data_pages);
                spans.push_back({e.pages[k], at, at + n});
                left -= n;
                at = 0;
            }
        }
        ASSERT_EQ(blocks_seen, live.size());
        std::sort(spans.begin(), spans.end(),
                  [](const Span& x, const Span& y) { return x.page != y.page ? x.page < y.page : x.from < y.from; });
        for (std::size_t i = 1; i < spans.size(); ++i) {
            if (spans[i].page != spans[i - 1].page) continue;
            ASSERT_LE(spans[i - 1].to, spans[i].from) << "overlap";
        }
        // Every data byte is in a block or a fragment: the free figure is the
        // pool less the caller's pages, the directory and the live bytes.
        const std::uint64_t expected_free = (std::uint64_t{128} - caller_pages - s.directory_pages) * PAGE - live_bytes;
        ASSERT_EQ(ems_free_total(), expected_free);
        // The largest block: one of new pages (65535 bytes once four are
        // there) or the largest free fragment, each of which can be taken
        // whole, as seen above. A block never joins a fragment to new pages.
        const std::uint16_t unallocated = unallocated_pages();
        const std::uint16_t largest = ems_largest_block();
        ASSERT_EQ(largest, std::max(std::min(unallocated * PAGE, 65535u), largest_fragment));
        expect_caller_intact("status");
        if (largest < 65535) {
            // Nothing bigger fits, and the refusal leaves the store as it was.
            ASSERT_EQ(ems_block_alloc(largest + 1u).status, ERR_EMS_UNUSABLE) << largest;
            expect_caller_intact("refusal");
            ASSERT_EQ(ems_free_total(), expected_free);
            ASSERT_EQ(ems_largest_block(), largest);
            ++refusals_probed;
        }
        if (step % 50 == 0) {
            // What is said to fit does fit, in one piece.
            const EmsAlloc probe = ems_block_alloc(largest);
            ASSERT_EQ(probe.status, 0) << largest;
            ASSERT_EQ(ems_block_free(probe.handle), 0);
            expect_caller_intact("probe");
            for (const auto& [h, m] : live) expect_block_holds(h, m);
            platform::ems_set_page_map(callers_map);
        }
    }
    for (const auto& [h, m] : live) expect_block_holds(h, m);
    platform::ems_set_page_map(callers_map);
    for (const auto& [h, m] : live) ASSERT_EQ(ems_block_free(h), 0);
    EXPECT_GT(refusals_probed, 0) << "the pool never ran short";
    EXPECT_FALSE(detail::ems_store_state().active);
    EXPECT_EQ(platform::ems_open_handles(), 1);
    EXPECT_EQ(caller_pages, 2) << "the caller's pages all given back";
    EXPECT_EQ(unallocated_pages(), 126);
    expect_caller_intact("the end");
}

TEST_F(EmsStore, BlocksMappedTogetherShareTheFrame) {
    const EmsHandle a = alloc(24000); // two pages
    const EmsHandle b = alloc(4000);  // in the rest of a's second page
    const EmsHandle c = alloc(30000); // two more
    const EmsHandle three[] = {a, b, c};
    std::uint8_t* at[3] = {};
    ASSERT_EQ(ems_blocks_map(three, at), 0);
    // b shares a's second frame page; c comes after them.
    EXPECT_EQ(at[0], platform::ems_frame_memory(0xE000));
    EXPECT_EQ(at[1], platform::ems_frame_memory(0xE000) + PAGE + detail::ems_store_entry(b)->offset);
    EXPECT_EQ(at[2], platform::ems_frame_memory(0xE800));
    std::memset(at[0], 1, 24000);
    std::memset(at[1], 2, 4000);
    std::memset(at[2], 3, 30000);
    const EmsHandle too_many[] = {a, c, b, alloc(20000)};
    std::uint8_t* four[4] = {};
    EXPECT_EQ(ems_blocks_map(too_many, four), ERR_EMS_FRAME) << "six pages in a frame of four";
    EXPECT_EQ(ems_block_address(b).address[3999], 2);
    EXPECT_EQ(ems_block_address(c).address[29999], 3);
    EXPECT_EQ(ems_block_address(a).address[0], 1);
}

TEST_F(EmsStore, ScreensSwitchedToAndFroStayInTheFrame) {
    // Two screens of two pages each, and a third.
    const EmsHandle a = alloc(24000);
    const EmsHandle b = alloc(30000);
    const EmsHandle c = alloc(30000);
    std::uint8_t* const at_a = ems_block_address(a).address;
    std::uint8_t* const at_b = ems_block_address(b).address;
    ASSERT_NE(at_a, nullptr);
    ASSERT_NE(at_b, nullptr);
    EXPECT_NE(at_a, at_b) << "b does not push a out of the frame";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ems_block_address(a).address, at_a);
        EXPECT_EQ(ems_block_address(b).address, at_b);
    }
    std::memset(at_a, 'a', 24000);
    std::memset(at_b, 'b', 30000);
    // The third takes the pages used longest ago: a's, as b was used last.
    EXPECT_EQ(ems_block_address(c).address, at_a);
    std::memset(ems_block_address(c).address, 'c', 30000);
    EXPECT_EQ(ems_block_address(b).address, at_b);
    EXPECT_EQ(ems_block_address(b).address[29999], 'b');
    const EmsAddress back = ems_block_address(a);
    EXPECT_EQ(back.address, ems_block_address(a).address);
    EXPECT_EQ(back.address[0], 'a');
    EXPECT_EQ(back.address[23999], 'a');
}

TEST_F(EmsStore, ScreensInExpandedMemory) {
    std::vector<std::uint8_t> one(4000, 'a');
    std::vector<std::uint8_t> two(4000, 'b');
    std::vector<std::uint8_t> back(4000);
    const EmsHandle h1 = ems_screen_alloc(4000);
    const EmsHandle h2 = ems_screen_alloc(4000);
    ASSERT_NE(h1, EMS_NO_BLOCK);
    ASSERT_NE(h2, EMS_NO_BLOCK);
    ASSERT_TRUE(ems_screen_save(h1, one.data(), 4000));
    ASSERT_TRUE(ems_screen_save(h2, two.data(), 4000));
    ASSERT_TRUE(ems_screen_restore(h1, back.data(), 4000));
    EXPECT_EQ(back, one);
    ASSERT_TRUE(ems_screen_restore(h2, back.data(), 4000));
    EXPECT_EQ(back, two);
    // A copy larger than the block is refused and touches nothing.
    std::vector<std::uint8_t> big(4002, 'z');
    EXPECT_FALSE(ems_screen_save(h1, big.data(), big.size()));
    ASSERT_TRUE(ems_screen_restore(h2, back.data(), 4000));
    EXPECT_EQ(back, two);
    EXPECT_FALSE(ems_screen_save(EMS_NO_BLOCK, one.data(), 4000));
    EXPECT_FALSE(ems_screen_restore(EMS_NO_BLOCK, back.data(), 4000));
    ems_screen_free(h1);
    EXPECT_FALSE(ems_screen_restore(h1, back.data(), 4000)) << "a freed screen is gone";
    ems_screen_free(EMS_NO_BLOCK);
    ems_screen_free(h2);
    EXPECT_FALSE(detail::ems_store_state().active);
}

TEST(XmsScreens, SavedAndRestoredInsideTheirBlock) {
    ASSERT_TRUE(platform::xms_install(64));
    std::vector<std::uint8_t> screen(24000);
    for (std::size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> back(24000, 0);
    const std::uint16_t h = xms_screen_alloc(24000 / 1024 + 1);
    ASSERT_NE(h, 0);
    EXPECT_EQ(xms_screen_alloc(60), 0) << "more than is left";
    ASSERT_TRUE(xms_screen_save(h, screen.data(), screen.size()));
    ASSERT_TRUE(xms_screen_restore(h, back.data(), back.size()));
    EXPECT_EQ(back, screen);
    std::vector<std::uint8_t> big(25 * 1024, 1);
    EXPECT_FALSE(xms_screen_save(h, big.data(), big.size()));
    EXPECT_FALSE(xms_screen_save(0, screen.data(), screen.size()));
    EXPECT_FALSE(xms_screen_restore(0, back.data(), back.size()));
    xms_screen_free(h);
    xms_screen_free(0);
    EXPECT_FALSE(xms_screen_restore(h, back.data(), back.size()));
    std::uint16_t largest = 0;
    std::uint16_t total = 0;
    platform::xms_query_free(largest, total);
    EXPECT_EQ(total, 64);
    platform::xms_uninstall();
}

} // namespace
} // namespace quoll::kernel
