/*
 * Checks the Ethernet header format, the padding rule and the text form of addresses. A captured
 * ARP frame is parsed and its header emitted again, and shorter and shorter prefixes of it must be
 * refused. The address tests pin down how lenient the text parser is, including which output bytes
 * it leaves alone.
 */
#include "link/ethernet_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quoll::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An ARP request as Linux sends it out of a tap (42 bytes, no padding).
const Bytes LINUX_ARP_FRAME = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x36, 0x81, 0x7b, 0x29, 0xd6, 0xd0, 0x08, 0x06, 0x00, 0x01, 0x08,
    0x00, 0x06, 0x04, 0x00, 0x01, 0x36, 0x81, 0x7b, 0x29, 0xd6, 0xd0, 0xc0, 0x00, 0x02, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x02, 0x02};

TEST(EtherHeader, ParsesACapturedFrameAndEmitsItBack) {
    auto h = parse_ether_header(LINUX_ARP_FRAME);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->destination, ETHER_BROADCAST);
    EXPECT_EQ(h->source, (EtherAddress{0x36, 0x81, 0x7b, 0x29, 0xd6, 0xd0}));
    EXPECT_EQ(h->type, ETHER_TYPE_ARP);
    // One byte longer than the header, so that a write past byte 13 changes the 0xAA.
    Bytes out(ETHER_HEADER_LENGTH + 1, 0xAA);
    EXPECT_EQ(emit_ether_header(*h, out), ETHER_HEADER_LENGTH);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 14, LINUX_ARP_FRAME.begin()));
    EXPECT_EQ(out[14], 0xAA) << "wrote past the header";
}

TEST(EtherHeader, TypeIsMostSignificantByteFirst) {
    EtherHeader h;
    // 0x8035 has two different bytes, so a swapped order cannot pass unnoticed.
    h.type = ETHER_TYPE_RARP;
    Bytes out(14);
    ASSERT_EQ(emit_ether_header(h, out), 14u);
    EXPECT_EQ(out[12], 0x80);
    EXPECT_EQ(out[13], 0x35);
    EXPECT_EQ(parse_ether_header(out)->type, 0x8035);
}

TEST(EtherHeader, FramesShorterThanTheHeaderAreRefused) {
    // Covers lengths 0 to 13; the line after the loop shows that 14 bytes, a header with no
    // payload, are enough.
    for (std::size_t n = 0; n < ETHER_HEADER_LENGTH; ++n)
        EXPECT_FALSE(parse_ether_header(std::span(LINUX_ARP_FRAME).first(n))) << n;
    EXPECT_TRUE(parse_ether_header(std::span(LINUX_ARP_FRAME).first(14)));
    Bytes small(13);
    EXPECT_EQ(emit_ether_header(EtherHeader{}, small), 0u);
}

TEST(EtherPadding, ShortFramesAreFilledTo60) {
    // Below 60 the padding is the difference, as 60 - 42 = 18. From 60 up it must be 0; an
    // unsigned subtraction without that test would wrap at 61.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 60}, {14, 46}, {42, 18}, {59, 1}, {60, 0}, {61, 0}, {1514, 0}};
    for (auto [length, padding] : cases) EXPECT_EQ(ether_padding(length), padding) << length;
}

TEST(EtherAddressText, FormatsLowerCaseTwoDigits) {
    const std::uint8_t a[6] = {0x00, 0xA0, 0x24, 0x1B, 0x02, 0xFF};
    char buffer[ETHER_ADDRESS_TEXT];
    EXPECT_STREQ(format_ether_address(buffer, a), "00:a0:24:1b:02:ff");
}

TEST(EtherAddressText, ParsesByTheHexRulesAndReportsUnfilledBytes) {
    struct Case {
        const char* text;
        // Return value of the parser: how many of the six bytes it never reached. "aa:bb" fills
        // two, so 4 are left.
        int unfilled;
        Bytes filled; // leading bytes that were written
    };
    // A field's value is built from its leading hex digits and cut to its low byte, then parsing
    // resumes after the next colon. "g1:2" has no leading digit, so its first byte is 0 and its
    // second is 2. Fields after the sixth are ignored.
    const Case cases[] = {
        {"00:a0:24:1b:02:ff", 0, {0x00, 0xa0, 0x24, 0x1b, 0x02, 0xff}},
        {"0:A0:24:1B:2:FF", 0, {0x00, 0xa0, 0x24, 0x1b, 0x02, 0xff}},
        {"aa:bb", 4, {0xaa, 0xbb}},
        {"", 5, {0x00}},
        {"1234:0x56", 4, {0x34, 0x56}},     // 16-bit value truncated to a byte; x skipped
        {"12zz:34", 4, {0x12, 0x34}},       // the next colon, wherever it is
        {"1:2:3:4:5:6:7:8", 0, {1, 2, 3, 4, 5, 6}},
        {"g1:2", 4, {0x00, 0x02}},
    };
    for (const auto& c : cases) {
        std::uint8_t out[6];
        // 0xEE appears in none of the expected results, so a byte that still holds it was not
        // written.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(parse_ether_address(out, c.text), c.unfilled) << c.text;
        EXPECT_EQ(Bytes(out, out + c.filled.size()), c.filled) << c.text;
        for (std::size_t i = c.filled.size(); i < 6; ++i) EXPECT_EQ(out[i], 0xEE) << c.text << " byte " << i;
    }
}

TEST(EtherAddress, GroupBitAndBroadcast) {
    // The group bit is the lowest bit of the first byte: set in 0xff and 0x01, clear in 0x02.
    // Broadcast is thus also multicast, but not the reverse.
    EXPECT_TRUE(is_ether_multicast(ETHER_BROADCAST));
    EXPECT_TRUE(is_ether_broadcast(ETHER_BROADCAST));
    EXPECT_TRUE(is_ether_multicast({0x01, 0x00, 0x5e, 0, 0, 1}));
    EXPECT_FALSE(is_ether_broadcast({0x01, 0x00, 0x5e, 0, 0, 1}));
    EXPECT_FALSE(is_ether_multicast({0x02, 0, 0, 0, 0, 1}));
}

} // namespace
} // namespace quoll::link
