/*
 * Checks the TCP header code at two levels: parse_tcp_header and emit_tcp_header on flat bytes,
 * and tcp_header_encode, tcp_header_decode and tcp_checksum on chains of packet buffers, which use
 * the kernel fixture. Hand-made headers come from header_with_options, whose fixed fields are the
 * values expected later, so a change there has to be matched in the tests. The sequence
 * comparisons are checked around the wrap at 2^32. A refused header gives -1 from the parser, and
 * too small an output gives 0 from the emitter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/packet_buffer.h"
#include "tests/support/kernel_fixture.h"
#include "transport/tcp.h"

namespace quoll::transport {
namespace {

// Appends the options as given and sets the data offset from the total size, or from offset_words
// to build headers that misstate their length. Four option bytes make 24 / 4 = 6 words, stored as
// 0x60. The division rounds down, so options that do not fill whole words would lose their tail.
std::vector<std::uint8_t> header_with_options(std::vector<std::uint8_t> options, int offset_words = -1) {
    std::vector<std::uint8_t> b;
    b.reserve(64);
    b.resize(20, 0);
    b[0] = 0x04; b[1] = 0x00;                  // 1024
    b[2] = 0x00; b[3] = 0x50;                  // 80
    b[4] = 0x11; b[5] = 0x22; b[6] = 0x33; b[7] = 0x44;
    b[8] = 0xaa; b[9] = 0xbb; b[10] = 0xcc; b[11] = 0xdd;
    b[13] = 0x12;                              // SYN ACK
    b[14] = 0x20; b[15] = 0x00;
    for (std::uint8_t o : options) b.push_back(o);
    int words = offset_words >= 0 ? offset_words : static_cast<int>(b.size() / 4);
    b[12] = static_cast<std::uint8_t>(words << 4);
    return b;
}

TEST(TcpHeader, WindowScaleOptionIsFoundAndCapped) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> options;
        int shift;
    };
    // A shift of -1 stands for no option, because 0 is a shift a peer may really ask for. In the
    // last case the kind is the final byte and its length is missing.
    const Case cases[] = {
        {"none", {2, 4, 5, 0xb4}, -1},
        {"after MSS and a filler", {2, 4, 5, 0xb4, 1, 3, 3, 7}, 7},
        {"a shift above 14 counts as 14", {1, 3, 3, 20}, 14},
        {"wrong length is another option", {3, 4, 7, 0}, -1},
        {"cut short", {1, 1, 1, 3}, -1},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> options = c.options;
        while (options.size() % 4) options.push_back(0);
        TcpHeader h;
        ASSERT_GT(parse_tcp_header(header_with_options(options), &h), 0) << c.name;
        EXPECT_EQ(h.window_scale, c.shift) << c.name;
    }
    // The result is the smallest shift that brings the window into 16 bits: 65536 >> 1 = 32768
    // fits, and 1 << 20 needs 5 because >> 4 still leaves 65536.
    EXPECT_EQ(tcp_window_shift(65535), 0);
    EXPECT_EQ(tcp_window_shift(65536), 1);
    EXPECT_EQ(tcp_window_shift(1u << 20), 5);
    EXPECT_EQ(tcp_window_shift(TCP_WINDOW_MAX), 14);
}

TEST(TcpHeader, DecodesFieldsAndFlags) {
    auto b = header_with_options({});
    b[13] = 0xff; // every bit, 0x80 ignored
    TcpHeader h;
    ASSERT_EQ(parse_tcp_header(b, &h), 20);
    EXPECT_EQ(h.source, 1024);
    EXPECT_EQ(h.destination, 80);
    EXPECT_EQ(h.sequence, 0x11223344u);
    EXPECT_EQ(h.acknowledgement, 0xaabbccddu);
    EXPECT_EQ(h.window, 0x2000);
    EXPECT_TRUE(h.congestion && h.urg && h.ack && h.psh && h.rst && h.syn && h.fin);
    EXPECT_EQ(h.mss, 0);
    EXPECT_EQ(h.option_length, 0);
}

struct OptionCase {
    const char* name;
    std::vector<std::uint8_t> options; // padded to whole words by the case
    int offset_words;                  // -1: from the bytes
    int result;                        // header length or -1
    std::uint16_t mss;
};

class TcpOptionWalk : public ::testing::TestWithParam<OptionCase> {};

TEST_P(TcpOptionWalk, Decodes) {
    const OptionCase& c = GetParam();
    auto b = header_with_options(c.options, c.offset_words);
    TcpHeader h;
    EXPECT_EQ(parse_tcp_header(b, &h), c.result) << c.name;
    if (c.result > 0) {
        EXPECT_EQ(h.mss, c.mss) << c.name;
    }
}

// In these cases a broken option ends the walk or is skipped, but the header stands; a bad offset
// refuses it. A length of 0 or 1 counts as 2 so that the walk moves on: {8, 0, 2, 4, 0x01, 0x00}
// steps to byte 2 and finds mss 256. Offset 4 is 16 bytes, below the 20 required, and 7 is 28
// bytes where 24 exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpOptionWalk,
    ::testing::Values(
        OptionCase{"mss", {2, 4, 5, 0xb4}, -1, 24, 1460},
        OptionCase{"mss_after_nop", {1, 2, 4, 0x02, 0x18, 0, 0, 0}, -1, 28, 536},
        OptionCase{"end_stops", {0, 2, 4, 1, 1, 1, 1, 1}, -1, 28, 0},
        OptionCase{"length_zero_counts_two", {8, 0, 2, 4, 0x01, 0x00, 0, 0}, -1, 28, 256},
        OptionCase{"length_one_counts_two", {8, 1, 2, 4, 0x01, 0x00, 0, 0}, -1, 28, 256},
        OptionCase{"mss_past_header", {1, 1, 2, 4}, -1, 24, 0},           // needs 4 bytes from offset 2
        OptionCase{"long_option_past_header", {3, 40, 0, 0}, -1, 24, 0},
        OptionCase{"lone_kind_at_end", {1, 1, 1, 2}, -1, 24, 0},
        OptionCase{"mss_length_6_ignored", {2, 6, 5, 0xb4, 0, 0, 0, 0}, -1, 28, 0},
        OptionCase{"mss_length_3_ignored", {2, 3, 5, 1}, -1, 24, 0},
        OptionCase{"mss_zero", {2, 4, 0, 0}, -1, 24, 0},
        OptionCase{"mss_one", {2, 4, 0, 1}, -1, 24, 1},
        OptionCase{"mss_65535", {2, 4, 0xff, 0xff}, -1, 24, 65535},
        OptionCase{"second_mss_wins", {2, 4, 1, 0, 2, 4, 2, 0}, -1, 28, 512},
        OptionCase{"offset_below_five", {}, 4, -1, 0},
        OptionCase{"offset_zero", {}, 0, -1, 0},
        OptionCase{"offset_past_segment", {2, 4, 5, 0xb4}, 7, -1, 0},
        OptionCase{"offset_fifteen_short", {}, 15, -1, 0}),
    [](const ::testing::TestParamInfo<OptionCase>& i) { return i.param.name; });

TEST(TcpHeader, ShortSegmentsAreRefused) {
    auto b = header_with_options({});
    for (std::size_t n = 0; n < 20; ++n) {
        TcpHeader h;
        EXPECT_EQ(parse_tcp_header(std::span<const std::uint8_t>(b.data(), n), &h), -1) << n;
    }
}

TEST(TcpHeader, EncodesMssOptionInTwentyFourBytes) {
    TcpHeader h;
    h.source = 80;
    h.destination = 1025;
    h.syn = h.ack = 1;
    h.mss = 1460;
    std::vector<std::uint8_t> out(60);
    ASSERT_EQ(emit_tcp_header(h, out), 24u);
    // Six words in the high half, for 20 + 4 bytes; the four bytes at 20 are kind 2, length 4 and
    // 1460 as 0x05b4.
    EXPECT_EQ(out[12], 0x60);
    EXPECT_EQ(out[13], 0x12);
    EXPECT_EQ(out[20], 0x02);
    EXPECT_EQ(out[21], 0x04);
    EXPECT_EQ(out[22], 0x05);
    EXPECT_EQ(out[23], 0xb4);
    std::vector<std::uint8_t> small(23);
    EXPECT_EQ(emit_tcp_header(h, small), 0u);
}

TEST(TcpHeader, RawOptionsWinOverMssAndRoundTrip) {
    TcpHeader h;
    h.sequence = 0xfffffff0u;
    h.acknowledgement = 7;
    h.window = 65535;
    h.urgent = 9;
    h.checksum = 0x1234;
    h.fin = h.psh = h.congestion = 1;
    // Must not appear in the output: the raw options hold an MSS of 0x1234, and that is what
    // parses back.
    h.mss = 99;
    std::uint8_t raw[8] = {1, 1, 2, 4, 0x12, 0x34, 0, 0};
    std::memcpy(h.options, raw, 8);
    h.option_length = 8;
    std::vector<std::uint8_t> out(60);
    ASSERT_EQ(emit_tcp_header(h, out), 28u);
    TcpHeader back;
    ASSERT_EQ(parse_tcp_header(std::span<const std::uint8_t>(out.data(), 28), &back), 28);
    EXPECT_EQ(back.sequence, h.sequence);
    EXPECT_EQ(back.acknowledgement, 7u);
    EXPECT_EQ(back.window, 65535);
    EXPECT_EQ(back.urgent, 9);
    EXPECT_EQ(back.checksum, 0x1234);
    EXPECT_TRUE(back.fin && back.psh && back.congestion);
    EXPECT_FALSE(back.syn || back.ack || back.rst || back.urg);
    EXPECT_EQ(back.mss, 0x1234);
}

TEST(TcpSequence, Arithmetic) {
    // The range runs across the wrap, from 0xfffffff0 through 0 to 0x10; a plain comparison would
    // put 5 outside. Both ends belong to it, as 77 in 77 to 77 shows.
    EXPECT_TRUE(seq_in_range(5, 0xfffffff0u, 0x10));
    EXPECT_FALSE(seq_in_range(0x20, 0xfffffff0u, 0x10));
    EXPECT_TRUE(seq_in_range(77, 77, 77));
    EXPECT_TRUE(seq_after(1, 0xffffffffu));
    EXPECT_TRUE(seq_before(0xffffffffu, 1));
    EXPECT_TRUE(seq_at_or_after(5, 5));
    EXPECT_FALSE(seq_after(5, 5));
}

class TcpChainCodec : public testing::KernelTest {};

TEST_F(TcpChainCodec, EncodedSegmentChecksumsToZeroAndDecodes) {
    const char text[] = "hello, world";
    kernel::PacketBuffer* data = kernel::buffer_from_data(text, sizeof text - 1);
    TcpHeader h;
    h.source = 80;
    h.destination = 40000;
    h.sequence = 1000;
    h.ack = 1;
    h.mss = 1460;
    // The length is left at 0 for the encoder, yet the later check with the real length of 24 + 12
    // = 36 has to succeed, so the encoder has to put in the length itself.
    TcpPseudoHeader pseudo{0xc0000201, 0xc0000202, IP_PROTOCOL_TCP, 0};
    kernel::PacketBuffer* seg = tcp_header_encode(&h, data, &pseudo);
    ASSERT_NE(seg, nullptr);
    std::uint32_t length = 24 + sizeof text - 1;
    pseudo.length = static_cast<std::uint16_t>(length);
    EXPECT_EQ(tcp_checksum(&pseudo, seg, length), 0xffff);
    TcpHeader back;
    ASSERT_EQ(tcp_header_decode(&back, &seg), 24);
    EXPECT_EQ(back.mss, 1460);
    EXPECT_EQ(kernel::chain_length(seg), sizeof text - 1);
    kernel::chain_free(seg);
}

TEST_F(TcpChainCodec, OddSplitChainsSumAsFlatBytes) {
    std::vector<std::uint8_t> bytes(101);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    kernel::PacketBuffer* flat = kernel::buffer_from_data(bytes.data(), 101);
    // Lengths 3, 50 and 48 put both joins at odd offsets, so 16-bit words straddle buffers, and
    // the total of 101 leaves a last byte without a partner.
    kernel::PacketBuffer* split = kernel::buffer_from_data(bytes.data(), 3);
    split->next = kernel::buffer_from_data(bytes.data() + 3, 50);
    split->next->next = kernel::buffer_from_data(bytes.data() + 53, 48);
    TcpPseudoHeader pseudo{0x0a000001, 0x0a000002, 6, 101};
    EXPECT_EQ(tcp_checksum(&pseudo, flat, 101), tcp_checksum(&pseudo, split, 101));
    kernel::chain_free(flat);
    kernel::chain_free(split);
}

TEST_F(TcpChainCodec, DecodeRefusesAndLeavesTheChain) {
    auto b = header_with_options({2, 4, 5, 0xb4}, 8); // options past the segment
    kernel::PacketBuffer* seg = kernel::buffer_from_data(b.data(), static_cast<std::uint16_t>(b.size()));
    TcpHeader h;
    EXPECT_EQ(tcp_header_decode(&h, &seg), -1);
    // The refused chain keeps its header and still belongs to the caller, who frees it below.
    EXPECT_EQ(kernel::chain_length(seg), b.size());
    kernel::chain_free(seg);
}

} // namespace
} // namespace quoll::transport
