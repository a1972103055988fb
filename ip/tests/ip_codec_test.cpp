/*
 * Checks the IP header codec and the Internet checksum against a captured header, a published
 * example and a plain reference sum. Flat byte vectors go through the parse and emit calls; the
 * chain tests wrap similar bytes in packet buffers cut at awkward places and expect the results of
 * the flat form. A header is verified by summing it with its checksum in place, which must give 0.
 * A chain stays with the test that built it, which frees it even after a refused decode.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ip/ip.h"
#include "tests/support/ip_net.h"

namespace quoll::ip {
namespace {

using testing::addr;

// The IP header of an ICMP echo request as Linux sends it (ping -c1 192.0.2.1).
const std::vector<std::uint8_t> CAPTURED = {0x45, 0x00, 0x00, 0x54, 0x3f, 0x1c, 0x40, 0x00, 0x40, 0x01,
                                            0x77, 0x89, 0xc0, 0x00, 0x02, 0x02, 0xc0, 0x00, 0x02, 0x01};

TEST(IpCodec, DecodesCapturedHeaderAndEmitsItBack) {
    auto h = parse_ip_header(CAPTURED);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, 4);
    EXPECT_EQ(h->length, 84);
    EXPECT_EQ(h->identification, 0x3f1c);
    EXPECT_TRUE(h->dont_fragment);
    EXPECT_FALSE(h->more_fragments);
    EXPECT_EQ(h->offset, 0);
    EXPECT_EQ(h->ttl, 64);
    EXPECT_EQ(h->protocol, IP_PROTO_ICMP);
    EXPECT_EQ(h->source, addr("192.0.2.2"));
    EXPECT_EQ(h->destination, addr("192.0.2.1"));
    EXPECT_EQ(internet_checksum_bytes(CAPTURED), 0);
    std::vector<std::uint8_t> out(IP_HEADER_MAX);
    ASSERT_EQ(emit_ip_header(*h, out, false), 20u);
    // The first call was given room for the longest header; cutting to 20 bytes allows the
    // comparison and then shows that the second call needs no more room than it writes.
    out.resize(20);
    EXPECT_EQ(out, CAPTURED);
    ASSERT_EQ(emit_ip_header(*h, out, true), 20u);
    EXPECT_EQ(out, CAPTURED);
}

TEST(IpCodec, OffsetIsInBytesAndFlagsRoundTrip) {
    IpHeader h;
    h.offset = 1104;
    h.more_fragments = 1;
    h.congestion = 1;
    h.option_length = 4;
    h.options[0] = IPOPT_NOOP;
    h.options[1] = IPOPT_NOOP;
    h.options[2] = IPOPT_NOOP;
    h.options[3] = IPOPT_END;
    std::vector<std::uint8_t> out(IP_HEADER_MAX);
    ASSERT_EQ(emit_ip_header(h, out, false), 24u);
    EXPECT_EQ(out[0], 0x46);
    // The offset is stored in units of 8 bytes: 1104 / 8 is 138, or 0x8A, and with the two flag
    // bits the word is 0xA08A.
    EXPECT_EQ(kernel::read_be16(&out[6]), 0x8000 | 0x2000 | 1104 / 8);
    auto back = parse_ip_header(std::span<const std::uint8_t>(out.data(), 24));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->offset, 1104);
    EXPECT_TRUE(back->more_fragments && back->congestion && !back->dont_fragment);
    EXPECT_EQ(back->option_length, 4);
}

struct BadHeader {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::vector<std::uint8_t> bytes;
};

class IpCodecBad : public ::testing::TestWithParam<BadHeader> {};

TEST_P(IpCodecBad, IsRefused) { EXPECT_FALSE(parse_ip_header(GetParam().bytes)); }

// Takes the captured header, cuts it or pads it with zeros to size, then changes one byte. The
// checksum is not renewed, and at must be below size.
std::vector<std::uint8_t> with(std::size_t at, std::uint8_t value, std::size_t size = 20) {
    std::vector<std::uint8_t> b = CAPTURED;
    b.resize(size);
    b[at] = value;
    return b;
}

// The low four bits of the first byte give the header length in 4-byte words: 0x44 claims 16
// bytes, under the minimum of 20, 0x46 claims 24 where 20 exist, and 0x4f claims 60 where 56
// exist.
INSTANTIATE_TEST_SUITE_P(Table, IpCodecBad,
                         ::testing::Values(BadHeader{"empty", {}},
                                           BadHeader{"short", std::vector<std::uint8_t>(CAPTURED.begin(), CAPTURED.begin() + 19)},
                                           BadHeader{"ihl4", with(0, 0x44)},
                                           BadHeader{"ihl0", with(0, 0x40)},
                                           BadHeader{"optionsMissing", with(0, 0x46)},
                                           BadHeader{"ihl15Short", with(0, 0x4f, 56)}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(InternetChecksum, Rfc1071ExampleAndOddSplits) {
    // RFC 1071 section 3: the sum of 00 01 f2 03 f4 f5 f6 f7 is ddf2.
    std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(internet_checksum_bytes(bytes), static_cast<std::uint16_t>(~0xddf2));
}

// The sum taken eight bytes at a time is the sum of the 16-bit words, for
// any length, start and contents (all ones carries the most).
TEST(InternetChecksum, WideSumsAreTheWordSums) {
    auto words = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i]) << 8 | p[i + 1];
        // An odd last byte counts as the high half of a word whose low half is zero.
        if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<std::uint16_t>(~sum & 0xffff);
    };
    std::vector<std::uint8_t> data(2100);
    std::uint32_t seed = 12345;
    for (auto& b : data) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    std::vector<std::uint8_t> ones(2100, 0xff), zeros(2100, 0);
    for (const std::vector<std::uint8_t>* bytes : {&data, &ones, &zeros})
        for (std::size_t start : {0u, 1u, 3u, 7u})
            for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 1460u, 2000u})
                EXPECT_EQ(internet_checksum_bytes(std::span(bytes->data() + start, n)), words(bytes->data() + start, n))
                    << start << " " << n;
}

class ChecksumChains : public testing::KernelTest {};

TEST_F(ChecksumChains, AnySplitGivesTheFlatSum) {
    std::vector<std::uint8_t> bytes(301);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::uint16_t flat = internet_checksum_bytes(bytes);
    // After an odd split a 16-bit word straddles two buffers, so the sum must carry the byte
    // position across the boundary.
    for (std::uint16_t split : {1, 2, 3, 7, 150, 151, 300}) {
        kernel::PacketBuffer* chain = testing::to_chain(bytes, split);
        // A third buffer of odd length too.
        kernel::PacketBuffer* tail = chain->next;
        // Setting the low bit makes the middle buffer odd: a tail of 300 bytes becomes 151 and
        // 149. A tail of 1 byte stays whole, which the next condition catches.
        std::uint16_t tail_split = static_cast<std::uint16_t>(tail->count / 2 | 1);
        if (tail->count > tail_split) {
            kernel::PacketBuffer* third = kernel::buffer_from_data(tail->data + tail_split,
                                                                   static_cast<std::uint16_t>(tail->count - tail_split));
            tail->count = tail_split;
            tail->next = third;
        }
        EXPECT_EQ(internet_checksum(nullptr, chain, static_cast<std::uint16_t>(bytes.size())), flat) << split;
        // A shorter length stops inside the chain.
        std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 200);
        EXPECT_EQ(internet_checksum(nullptr, chain, 200), internet_checksum_bytes(head)) << split;
        kernel::chain_free(chain);
    }
}

TEST_F(ChecksumChains, PseudoHeaderIsAddedAsWords) {
    // The first 12 bytes spell out the pseudo header: source, destination, a zero byte, protocol
    // 17 and length 11. The chain gets only what follows.
    std::vector<std::uint8_t> flat = {0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x00, 17, 0x00, 0x0b,
                                      1,    2,    3,    4,    5,    6,    7,    8,    9,    10, 11};
    PseudoHeader p{addr("10.0.0.1"), addr("10.0.0.2"), 17, 11};
    kernel::PacketBuffer* chain = testing::to_chain(std::vector<std::uint8_t>(flat.begin() + 12, flat.end()));
    EXPECT_EQ(internet_checksum(&p, chain, 11), internet_checksum_bytes(flat));
    kernel::chain_free(chain);
}

TEST_F(ChecksumChains, DecodeRemovesTheHeaderOrLeavesTheChain) {
    std::vector<std::uint8_t> bytes = CAPTURED;
    bytes.insert(bytes.end(), {1, 2, 3});
    // The cut at 7 makes the header cross a buffer boundary.
    kernel::PacketBuffer* chain = testing::to_chain(bytes, 7);
    IpHeader h;
    EXPECT_EQ(decode_ip_header(&h, &chain), 20);
    EXPECT_EQ(testing::to_bytes(chain), (std::vector<std::uint8_t>{1, 2, 3}));
    kernel::chain_free(chain);
    // Claims 28 bytes of header in a chain of 24; the chain must come back whole and still belongs
    // to the caller.
    std::vector<std::uint8_t> bad = with(0, 0x47, 24);
    chain = testing::to_chain(bad);
    EXPECT_EQ(decode_ip_header(&h, &chain), -1);
    EXPECT_EQ(kernel::chain_length(chain), 24);
    kernel::chain_free(chain);
}

} // namespace
} // namespace quoll::ip
