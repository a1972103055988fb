// The Time Protocol's count of seconds since 1900 as calendar seconds.
#include <gtest/gtest.h>

#include "clients/rdate.h"

namespace quoll::clients {
namespace {

TEST(TimeProtocol, CountsInTheirEra) {
    struct Case {
        std::uint32_t count;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {0xE3088E80u, 1600000000},  // 13 Sep 2020
        {0x83AA7E80u, 0},           // 1 Jan 1970
        {0xFFFFFFFFu, 2085978495},  // the last second before the wrap
        {0x00000000u, 2085978496},  // 7 Feb 2036: the next era, never 1900
        {0x7FFFFFFFu, 4233462143},  // 2104, the last of the next era
    };
    for (const Case& c : cases) EXPECT_EQ(time_protocol_seconds(c.count), c.seconds) << std::hex << c.count;
}

} // namespace
} // namespace quoll::clients
