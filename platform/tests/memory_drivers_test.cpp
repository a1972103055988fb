// The emulated EMS and XMS drivers: the frame as a view of the pool, page
// maps, the drivers' own codes, XMS blocks and moves; VEXEMS and VEXXMS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ems.h"
#include "platform/platform.h"
#include "platform/xms.h"

namespace quoll::platform {
namespace {

// Each test starts with a new driver and a pool of 256 KB, which is 16 pages of 16 KB, and no
// handle or mapping passes to the next test.
class EmsDriver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ems_install(256)); } // 16 pages
    void TearDown() override { ems_uninstall(); }

    // Physical pages lie 0x400 paragraphs of 16 bytes apart, which is 16 KB: page 1 is at segment
    // E400h.
    static std::uint8_t* page(int physical) {
        return ems_frame_memory(static_cast<std::uint16_t>(EMS_FRAME_SEGMENT + physical * 0x400));
    }
    // Maps one page and returns the driver's code, so that refusals can be tested with it as well.
    static std::uint8_t map(std::uint16_t handle, std::uint16_t logical, std::uint16_t physical) {
        const EmsMapping m{logical, physical};
        return ems_map_pages(handle, &m, 1);
    }
};

TEST_F(EmsDriver, FrameShowsTheLogicalPageAtAnyPosition) {
    std::uint16_t h = 0;
    ASSERT_EQ(ems_allocate(4, h), EMS_OK);
    // All four pages are written through the same position, each with its own letter. If mapping
    // did not switch the memory behind the frame, the last letter would be found in all of them.
    for (std::uint16_t logical = 0; logical < 4; ++logical) {
        ASSERT_EQ(map(h, logical, 0), EMS_OK);
        std::memset(page(0), 'a' + logical, EMS_PAGE_BYTES);
    }
    // Each page back, in another physical page than it was written through.
    for (std::uint16_t logical = 0; logical < 4; ++logical) {
        // Logical page 0 is read at position 3, page 1 at position 2, and so on. The first and the
        // last byte are checked, so a page shifted within the frame would show.
        const int physical = 3 - logical;
        ASSERT_EQ(map(h, logical, static_cast<std::uint16_t>(physical)), EMS_OK);
        EXPECT_EQ(page(physical)[0], 'a' + logical);
        EXPECT_EQ(page(physical)[EMS_PAGE_BYTES - 1], 'a' + logical);
    }
    // One logical page in two physical pages is one page.
    ASSERT_EQ(map(h, 2, 0), EMS_OK);
    ASSERT_EQ(map(h, 2, 1), EMS_OK);
    page(0)[100] = 'X';
    EXPECT_EQ(page(1)[100], 'X');
    // The segment arithmetic of the frame.
    EXPECT_EQ(ems_frame_memory(0xE000, 0x4000), page(1));
    // Segment times 16 plus offset: E3FF0h + 10h is E4000h, the start of page 1. With segment
    // EFFFh the sum is F0000h, the first byte behind the frame, and there is no memory to give.
    EXPECT_EQ(ems_frame_memory(0xE3FF, 0x10), page(1));
    EXPECT_EQ(ems_frame_memory(0xEFFF, 0x10), nullptr);
    EXPECT_EQ(ems_frame_memory(0xD000), nullptr);
}

TEST_F(EmsDriver, PagesAndHandles) {
    std::uint16_t free = 0;
    std::uint16_t total = 0;
    ems_unallocated_pages(free, total);
    EXPECT_EQ(free, 16);
    EXPECT_EQ(total, 16);
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    ASSERT_EQ(ems_allocate(10, a), EMS_OK);
    ASSERT_EQ(ems_allocate(1, b), EMS_OK);
    EXPECT_NE(a, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(ems_open_handles(), 2);
    ems_unallocated_pages(free, total);
    // 16 less the 10 of a and the 1 of b.
    EXPECT_EQ(free, 5);

    struct Case {
        const char* what;
        std::uint8_t got;
        std::uint8_t expected;
    };
    std::uint16_t h = 0;
    // The count goes in and out by reference: a refusal replaces the 7 asked for with the 1 page b
    // still has. It is copied below because the variable is used again later.
    std::uint16_t pages = 7; // six more than b has; five are free
    const std::uint8_t over_free = ems_reallocate(b, pages);
    const std::uint16_t pages_after_refusal = pages;
    // The calls run while the table is built, in the order written. Each is refused, and the page
    // counts further down rely on a refusal changing nothing.
    const Case cases[] = {
        {"no pages", ems_allocate(0, h), EMS_ZERO_PAGES},
        {"more than the pool", ems_allocate(17, h), EMS_OVER_TOTAL},
        {"more than are free", ems_allocate(6, h), EMS_OVER_FREE},
        {"reallocate short of pages", over_free, EMS_OVER_FREE},
        {"map through no handle", map(0, 0, 0), EMS_BAD_HANDLE},
        {"map a handle never given", map(200, 0, 0), EMS_BAD_HANDLE},
        {"map past the handle's pages", map(b, 1, 0), EMS_BAD_LOGICAL_PAGE},
        {"map past the frame", map(b, 0, 4), EMS_BAD_PHYSICAL_PAGE},
        {"free no handle", ems_deallocate(0), EMS_BAD_HANDLE},
        {"partial map of five pages", [] {
             // The size is returned through a reference, hence the lambda with a variable of its
             // own. The frame has four positions, so five are refused.
             std::uint16_t bytes;
             return ems_partial_page_map_size(5, bytes);
         }(),
         EMS_BAD_PHYSICAL_PAGE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(pages_after_refusal, 1) << "a refused reallocation keeps the count";

    // Shrinking gives pages back; a shrunk page leaves the frame.
    ASSERT_EQ(map(a, 9, 2), EMS_OK);
    page(2)[0] = 'q';
    pages = 4;
    ASSERT_EQ(ems_reallocate(a, pages), EMS_OK);
    EXPECT_EQ(pages, 4);
    EXPECT_EQ(page(2)[0], 0);
    EmsPageMap m;
    ems_get_page_map(m);
    EXPECT_EQ(m.slot[2], EmsPageSlot{});
    ems_unallocated_pages(free, total);
    // 16 less the 4 that a keeps and the 1 of b.
    EXPECT_EQ(free, 11);
    // Zero pages are allowed here, though ems_allocate refuses them. The handle stays valid and
    // still has to be freed.
    pages = 0;
    EXPECT_EQ(ems_reallocate(a, pages), EMS_OK) << "a handle may hold no pages";
    EXPECT_EQ(ems_deallocate(a), EMS_OK);
    EXPECT_EQ(map(a, 0, 0), EMS_BAD_HANDLE) << "a freed handle is no handle";
    EXPECT_EQ(ems_deallocate(b), EMS_OK);
    ems_unallocated_pages(free, total);
    EXPECT_EQ(free, 16);
    EXPECT_EQ(ems_open_handles(), 0);
}

TEST_F(EmsDriver, HandlesRunOut) {
    ems_uninstall();
    // 260 pages, more than there are handles, so the handles run out first: after 254 of one page
    // each, six pages are still free.
    ASSERT_TRUE(ems_install(16 * 260));
    std::uint16_t h = 0;
    int given = 0;
    while (ems_allocate(1, h) == EMS_OK) ++given;
    EXPECT_EQ(given, 254);
    EXPECT_EQ(ems_allocate(1, h), EMS_NO_HANDLES);
}

TEST_F(EmsDriver, PageMapsSavedPerHandleAndWhole) {
    std::uint16_t h = 0;
    std::uint16_t other = 0;
    ASSERT_EQ(ems_allocate(4, h), EMS_OK);
    ASSERT_EQ(ems_allocate(1, other), EMS_OK);
    // Each logical page at the position of the same number, which makes any later change easy to
    // see in the slots.
    const EmsMapping first[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    ASSERT_EQ(ems_map_pages(h, first, 4), EMS_OK);
    EmsPageMap before;
    ems_get_page_map(before);

    // A handle keeps one saved map. Restoring without one fails, saving over one fails, and the
    // handle cannot be freed until the map has been put back.
    EXPECT_EQ(ems_restore_page_map(h), EMS_NO_CONTEXT);
    ASSERT_EQ(ems_save_page_map(h), EMS_OK);
    EXPECT_EQ(ems_save_page_map(h), EMS_CONTEXT_SAVED);
    EXPECT_EQ(ems_deallocate(h), EMS_CONTEXT_ERROR);
    // Changes three of the four positions after the save: page 3 at position 0, nothing at
    // position 1, and then the other handle's page at position 2.
    const EmsMapping second[] = {{3, 0}, {EMS_UNMAPPED, 1}};
    ASSERT_EQ(ems_map_pages(h, second, 2), EMS_OK);
    ASSERT_EQ(map(other, 0, 2), EMS_OK);
    EmsPageMap during;
    ems_get_page_map(during);
    EXPECT_EQ(during.slot[0], (EmsPageSlot{h, 3}));
    EXPECT_EQ(during.slot[1], EmsPageSlot{});
    EXPECT_EQ(during.slot[2], (EmsPageSlot{other, 0}));
    // All four positions return to their saved state, including position 2, which another handle
    // had taken in the meantime.
    ASSERT_EQ(ems_restore_page_map(h), EMS_OK);
    EmsPageMap after;
    ems_get_page_map(after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(ems_restore_page_map(h), EMS_NO_CONTEXT) << "a saved map is put back once";

    // The whole map: set back, and refused when it names what is not there.
    ASSERT_EQ(ems_set_page_map(during), EMS_OK);
    ems_get_page_map(after);
    EXPECT_EQ(after, during);
    EmsPageMap bad = during;
    // h has four pages, numbered 0 to 3, so 4 is one too many. The second bad map names handle 99,
    // which was never given. In both, the other three slots are valid, so a map applied in part
    // would show below.
    bad.slot[3] = EmsPageSlot{h, 4};
    EXPECT_EQ(ems_set_page_map(bad), EMS_BAD_MAP);
    bad.slot[3] = EmsPageSlot{99, 0};
    EXPECT_EQ(ems_set_page_map(bad), EMS_BAD_MAP);
    ems_get_page_map(after);
    EXPECT_EQ(after, during) << "a refused map changes nothing";

    std::uint16_t bytes = 0;
    ASSERT_EQ(ems_page_map_size(bytes), EMS_OK);
    EXPECT_EQ(bytes, sizeof(EmsPageMap));
    ASSERT_EQ(ems_partial_page_map_size(2, bytes), EMS_OK);
    EXPECT_EQ(bytes, 14);
}

TEST_F(EmsDriver, PresenceAndTheFrame) {
    const char* header = ems_device_header();
    ASSERT_NE(header, nullptr);
    // The name is taken by its length of eight characters, with no need of a terminator behind it.
    EXPECT_EQ(std::string(header + 10, 8), "EMMXXXX0");
    std::uint16_t segment = 0;
    ems_frame_segment(segment);
    EXPECT_EQ(segment, EMS_FRAME_SEGMENT);
    EmsPhysicalPage pages[8];
    // The count goes in as the room in the array and comes out as the number of entries filled, 8
    // and then 4.
    std::uint16_t count = 8;
    ASSERT_EQ(ems_mappable_pages(pages, count), EMS_OK);
    ASSERT_EQ(count, 4);
    for (std::uint16_t i = 0; i < count; ++i) {
        EXPECT_EQ(pages[i].segment, EMS_FRAME_SEGMENT + i * 0x400);
        EXPECT_EQ(pages[i].number, i);
    }
    ems_uninstall();
    EXPECT_EQ(ems_device_header(), nullptr);
    EXPECT_TRUE(ems_install(0)) << "no driver at all";
    EXPECT_EQ(ems_device_header(), nullptr);
    // A size has to be a multiple of 16 KB: 24 is one and a half pages. The size below, 32784, is
    // 2049 pages.
    EXPECT_FALSE(ems_install(24)) << "not whole pages";
    EXPECT_FALSE(ems_install(32784)) << "past LIM's 2048 pages";
}

class XmsDriver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(xms_install(64)); }
    void TearDown() override { xms_uninstall(); }
};

TEST_F(XmsDriver, BlocksFirstFitAndTheFreeFigures) {
    EXPECT_EQ(xms_installed(), 0x80);
    std::uint16_t largest = 0;
    std::uint16_t total = 0;
    EXPECT_EQ(xms_query_free(largest, total), XMS_OK);
    EXPECT_EQ(largest, 64);
    EXPECT_EQ(total, 64);
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::uint16_t c = 0;
    // The pool now has a at 0 to 9 KB, b at 10 to 29, c at 30 to 59, and 4 KB free at the end.
    // Freeing b leaves 24 KB free in two pieces, of which the larger has 20.
    ASSERT_EQ(xms_allocate(10, a), XMS_OK);
    ASSERT_EQ(xms_allocate(20, b), XMS_OK);
    ASSERT_EQ(xms_allocate(30, c), XMS_OK);
    ASSERT_EQ(xms_free(b), XMS_OK);
    xms_query_free(largest, total);
    EXPECT_EQ(total, 24);
    EXPECT_EQ(largest, 20) << "the hole left by b, not the 4 KB at the end";
    std::uint16_t d = 0;
    // Refused although 24 KB are free, because a block needs one piece and no piece has 21.
    EXPECT_EQ(xms_allocate(21, d), XMS_ALL_ALLOCATED);
    // Both pieces could take 4 KB. Put at the start of the hole, the block leaves 16 there; put at
    // the end, it would have left the hole at 20.
    ASSERT_EQ(xms_allocate(4, d), XMS_OK);
    xms_query_free(largest, total);
    EXPECT_EQ(largest, 16) << "first fit: the hole, not the end";
    // The 10 KB of a are cut off from the 16 by d, so the largest piece stays at 16 while the
    // total becomes 10 + 16 + 4 = 30.
    ASSERT_EQ(xms_free(a), XMS_OK);
    xms_query_free(largest, total);
    EXPECT_EQ(largest, 16);
    EXPECT_EQ(total, 30);
    // A handle already freed, the number 0 and a number past the last handle are all refused
    // alike.
    EXPECT_EQ(xms_free(a), XMS_BAD_HANDLE);
    EXPECT_EQ(xms_free(0), XMS_BAD_HANDLE);
    EXPECT_EQ(xms_free(XMS_HANDLES + 1), XMS_BAD_HANDLE);
    ASSERT_EQ(xms_free(c), XMS_OK);
    ASSERT_EQ(xms_free(d), XMS_OK);
    xms_query_free(largest, total);
    // Free neighbours have joined into one piece again, whatever the order they were freed in.
    EXPECT_EQ(largest, 64);

    // Handles run out before memory does; a full pool answers A0h.
    std::vector<std::uint16_t> handles;
    std::uint16_t h = 0;
    while (xms_allocate(1, h) == XMS_OK) handles.push_back(h);
    EXPECT_EQ(handles.size(), static_cast<std::size_t>(XMS_HANDLES));
    EXPECT_EQ(xms_allocate(1, h), XMS_NO_HANDLES);
    EXPECT_EQ(xms_open_handles(), XMS_HANDLES);
    for (std::uint16_t x : handles) xms_free(x);
    EXPECT_EQ(xms_open_handles(), 0);
    // With no memory left the query itself returns an error code, but it still fills in the total.
    ASSERT_EQ(xms_allocate(64, h), XMS_OK);
    EXPECT_EQ(xms_query_free(largest, total), XMS_ALL_ALLOCATED);
    EXPECT_EQ(total, 0);
}

TEST_F(XmsDriver, MovesStayInsideTheirBlocks) {
    std::uint16_t h = 0;
    ASSERT_EQ(xms_allocate(4, h), XMS_OK);
    std::vector<std::uint8_t> out(4096);
    std::vector<std::uint8_t> back(4096, 0);
    // The bytes repeat after 256, so data moved from a wrong offset such as 0 instead of 100 does
    // not match.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    const auto mem = [](const std::vector<std::uint8_t>& v) { return reinterpret_cast<std::uintptr_t>(v.data()); };
    // The fields are length, source handle and offset, then destination handle and offset. Handle
    // 0 stands for the program's own memory, and the offset is then an address, as mem() gives it.
    ASSERT_EQ(xms_move(XmsMove{4096, 0, mem(out), h, 0}), XMS_OK);
    ASSERT_EQ(xms_move(XmsMove{4096, h, 0, 0, mem(back)}), XMS_OK);
    EXPECT_EQ(back, out);
    // Inside the block, from an offset.
    ASSERT_EQ(xms_move(XmsMove{16, h, 100, 0, mem(back)}), XMS_OK);
    EXPECT_EQ(0, std::memcmp(back.data(), out.data() + 100, 16));

    // A number that was valid once, so the refusals below come from the block being freed and not
    // from an impossible handle.
    std::uint16_t freed = 0;
    ASSERT_EQ(xms_allocate(1, freed), XMS_OK);
    ASSERT_EQ(xms_free(freed), XMS_OK);
    struct Case {
        const char* what;
        XmsMove move;
        std::uint8_t expected;
    };
    // The block has 4096 bytes. An offset beyond that gets an offset code of its own side, while a
    // valid offset with too many bytes behind it gets the length code: 4098 bytes from offset 0
    // are a bad length, 2 bytes from offset 4098 a bad source offset.
    const Case cases[] = {
        {"odd length", {3, 0, mem(out), h, 0}, XMS_BAD_LENGTH},
        {"one byte past the block", {4096, 0, mem(out), h, 2}, XMS_BAD_LENGTH},
        {"offset past the block", {2, h, 4098, 0, mem(back)}, XMS_BAD_SOURCE_OFFSET},
        {"destination offset past it", {2, 0, mem(out), h, 5000}, XMS_BAD_DEST_OFFSET},
        {"length past the source", {4098, h, 0, 0, mem(back)}, XMS_BAD_LENGTH},
        {"freed source", {2, freed, 0, 0, mem(back)}, XMS_BAD_SOURCE_HANDLE},
        {"freed destination", {2, 0, mem(out), freed, 0}, XMS_BAD_DEST_HANDLE},
        {"no program memory", {2, 0, 0, h, 0}, XMS_BAD_SOURCE_OFFSET},
    };
    // Overwrites what the earlier moves left, so the comparison at the end can only pass on bytes
    // freshly read from the block.
    std::fill(back.begin(), back.end(), 0xEE);
    for (const Case& c : cases) EXPECT_EQ(xms_move(c.move), c.expected) << c.what;
    ASSERT_EQ(xms_move(XmsMove{4096, h, 0, 0, mem(back)}), XMS_OK);
    EXPECT_EQ(back, out) << "no refused move wrote anything";
}

TEST_F(XmsDriver, NoUpperMemoryAndNoDriver) {
    // Both start at 1, so the zeros checked below must have been written by the refused request.
    std::uint16_t segment = 1;
    std::uint16_t largest = 1;
    EXPECT_EQ(xms_request_umb(0x7FFF, segment, largest), XMS_NO_UMB);
    EXPECT_EQ(largest, 0);
    EXPECT_EQ(segment, 0);
    EXPECT_EQ(xms_release_umb(0xD000), XMS_BAD_UMB);
    xms_uninstall();
    EXPECT_EQ(xms_installed(), 0);
    std::uint16_t h = 0;
    // Which code is returned with no driver installed is left open; it just must not be success.
    EXPECT_NE(xms_allocate(1, h), XMS_OK);
    // 65535 KB is the most that can be installed, the largest size a 16-bit count of KB can hold.
    EXPECT_FALSE(xms_install(65536));
    EXPECT_TRUE(xms_install(65535));
    EXPECT_EQ(xms_installed(), 0x80);
}

TEST(MemoryEnvironment, SizesOfExpandedAndExtendedMemory) {
    struct Case {
        const char* ems;
        const char* xms;
        bool ok;
        std::size_t ems_kib;
        std::size_t xms_kib;
    };
    // A null pointer leaves the variable unset, and an empty value counts the same: 2048 and 4096
    // KB. Zero is a valid size and not the default. Signs, units, leading spaces and numbers too
    // large to hold are refused and not read as far as they go.
    const Case cases[] = {
        {nullptr, nullptr, true, 2048, 4096},
        {"", "", true, 2048, 4096},
        {"0", "0", true, 0, 0},
        {"16", "1", true, 16, 1},
        {"32768", "65535", true, 32768, 65535},
        {"32784", nullptr, false, 0, 0},
        {"24", nullptr, false, 0, 0},
        {"-16", nullptr, false, 0, 0},
        {"+16", nullptr, false, 0, 0},
        {"16k", nullptr, false, 0, 0},
        {" 16", nullptr, false, 0, 0},
        {nullptr, "65536", false, 0, 0},
        {nullptr, "lots", false, 0, 0},
        {nullptr, "99999999999999999999999", false, 0, 0},
    };
    const auto set = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    for (const Case& c : cases) {
        set("VEXEMS", c.ems);
        set("VEXXMS", c.xms);
        Environment env;
        std::string error;
        const bool ok = environment_read(env, error);
        EXPECT_EQ(ok, c.ok) << (c.ems ? c.ems : "-") << " " << (c.xms ? c.xms : "-");
        if (ok) {
            EXPECT_EQ(env.ems_kib, c.ems_kib);
            EXPECT_EQ(env.xms_kib, c.xms_kib);
        } else {
            // An error is one line that starts with the name of the variable at fault; rfind from
            // position 0 matches at the start alone. Each failing case sets just one of the two,
            // which tells the name to expect.
            EXPECT_EQ(error.find('\n'), std::string::npos);
            EXPECT_EQ(error.rfind(c.ems && !c.xms ? "VEXEMS: " : "VEXXMS: ", 0), 0u) << error;
        }
    }
    unsetenv("VEXEMS");
    unsetenv("VEXXMS");
    Environment env;
    std::string error;
    // Read once more with both variables unset, so that the last case, a refused one, is not the
    // last thing the platform has read.
    environment_read(env, error);
}

} // namespace
} // namespace quoll::platform
