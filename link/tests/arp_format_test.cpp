/*
 * Checks parse_arp and emit_arp against a captured reply and against each other. The capture is
 * parsed, compared field by field and emitted again, while made-up packets go the other way, out
 * and back. A parameterised table then damages the capture by one byte or one cut per row and
 * expects the matching ArpDefect. The capture is a shared constant, so a test that alters it works
 * on a copy.
 */
#include "link/arp_format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace quoll::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The body of an ARP reply from Linux for 192.0.2.1, padded by its frame to 46 bytes.
const Bytes LINUX_REPLY = [] {
    static const std::uint8_t body[] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02, 0x36, 0x81,
                                        0x7b, 0x29, 0xd6, 0xd0, 0xc0, 0x00, 0x02, 0x01, 0x02, 0x4a,
                                        0x10, 0x33, 0x8c, 0x01, 0xc0, 0x00, 0x02, 0x02};
    // The packet fills the first 28 bytes and the other 18 stay zero, so the parser is handed more
    // than ARP_LENGTH.
    Bytes b(46, 0);
    for (std::size_t i = 0; i < sizeof body; ++i) b[i] = body[i];
    return b;
}();

TEST(ArpFormat, ParsesACapturedReplyAndEmitsItBack) {
    // Starts at a value other than none, so the check below shows that a successful parse resets
    // it.
    ArpDefect defect = ArpDefect::truncated;
    auto p = parse_arp(LINUX_REPLY, defect);
    ASSERT_TRUE(p);
    EXPECT_EQ(defect, ArpDefect::none);
    EXPECT_EQ(p->opcode, ARP_REPLY);
    EXPECT_EQ(p->sender_hardware, (EtherAddress{0x36, 0x81, 0x7b, 0x29, 0xd6, 0xd0}));
    EXPECT_EQ(p->sender_protocol, 0xC0000201u);
    EXPECT_EQ(p->target_hardware, (EtherAddress{0x02, 0x4a, 0x10, 0x33, 0x8c, 0x01}));
    EXPECT_EQ(p->target_protocol, 0xC0000202u);
    // Two spare bytes of 0xAA follow the packet, and the first of them would show an overrun.
    Bytes out(ARP_LENGTH + 2, 0xAA);
    ASSERT_EQ(emit_arp(*p, out), ARP_LENGTH);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + ARP_LENGTH, LINUX_REPLY.begin()));
    EXPECT_EQ(out[ARP_LENGTH], 0xAA) << "wrote past the packet";
}

TEST(ArpFormat, EveryOpcodeRoundTrips) {
    // 0x1234 matches none of the four named opcodes and must still come back: the format code
    // carries an opcode without judging it.
    for (std::uint16_t op : {ARP_REQUEST, ARP_REPLY, RARP_REQUEST, RARP_REPLY, std::uint16_t{0x1234}}) {
        ArpPacket p;
        p.opcode = op;
        p.sender_hardware = {2, 0, 0, 0, 0, 2};
        p.sender_protocol = 0xC6336401; // 198.51.100.1
        p.target_protocol = 0xC0000201;
        Bytes out(ARP_LENGTH);
        ASSERT_EQ(emit_arp(p, out), ARP_LENGTH);
        auto back = parse_arp(out);
        ASSERT_TRUE(back) << op;
        EXPECT_EQ(*back, p);
    }
    Bytes small(ARP_LENGTH - 1);
    EXPECT_EQ(emit_arp(ArpPacket{}, small), 0u);
}

struct BadArp {
    const char* what;
    std::size_t at; // byte to change, or the length to cut to when value < 0
    int value;
    ArpDefect defect;
};

class ArpBadInput : public ::testing::TestWithParam<BadArp> {};

TEST_P(ArpBadInput, IsReportedNotTaken) {
    const BadArp& c = GetParam();
    Bytes b = LINUX_REPLY;
    // A row {27, -1} cuts the body to 27 bytes, while {4, 16} keeps its length and writes 16 into
    // byte 4.
    if (c.value < 0)
        b.resize(c.at);
    else
        b[c.at] = static_cast<std::uint8_t>(c.value);
    ArpDefect defect = ArpDefect::none;
    EXPECT_FALSE(parse_arp(b, defect));
    EXPECT_EQ(defect, c.defect) << to_string(defect);
}

// Both bytes of each type field are changed in separate rows, so a parser that compared only one
// of them would fail here.
INSTANTIATE_TEST_SUITE_P(
    Table, ArpBadInput,
    ::testing::Values(BadArp{"empty", 0, -1, ArpDefect::truncated},
                      BadArp{"header only", 8, -1, ArpDefect::truncated},
                      BadArp{"one byte short", 27, -1, ArpDefect::truncated},
                      BadArp{"hardware type 6 (IEEE 802)", 1, 6, ArpDefect::hardware_type},
                      BadArp{"hardware type 0x0101", 0, 1, ArpDefect::hardware_type},
                      BadArp{"protocol IPv6", 2, 0x86, ArpDefect::protocol_type},
                      BadArp{"protocol 0x0801", 3, 0x01, ArpDefect::protocol_type},
                      BadArp{"hardware length 16", 4, 16, ArpDefect::lengths},
                      BadArp{"hardware length 0", 4, 0, ArpDefect::lengths},
                      BadArp{"hardware length 255", 4, 255, ArpDefect::lengths},
                      BadArp{"protocol length 16", 5, 16, ArpDefect::lengths},
                      BadArp{"protocol length 0", 5, 0, ArpDefect::lengths}),
    [](const ::testing::TestParamInfo<BadArp>& param_info) {
        // GoogleTest accepts only letters, digits and underscores here, so "protocol length 0"
        // becomes "protocol_length_0". The results must also stay unique within the suite.
        std::string name = param_info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ArpFormat, AWholeBodyIsEnoughAndPaddingIsIgnored) {
    EXPECT_TRUE(parse_arp(std::span(LINUX_REPLY).first(ARP_LENGTH)));
    Bytes noisy = LINUX_REPLY;
    // Bytes 28 to 45 change and the parsed packet must not.
    for (std::size_t i = ARP_LENGTH; i < noisy.size(); ++i) noisy[i] = 0x5A;
    EXPECT_EQ(parse_arp(noisy), parse_arp(LINUX_REPLY));
}

} // namespace
} // namespace quoll::link
