// The virtio-net header: what is taken from the host with it, how a large
// segment is cut, and the header QUOLL's own large segments get.
#include "platform/net_offload.h"

#include <gtest/gtest.h>

#include "platform/checksum.h"
#include "tests/support/offload_frames.h"

namespace quoll::platform {
namespace {

using testing::Frame;
using testing::SegmentSpec;

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, CWR = 0x80;

// Each piece gets a buffer of exactly segment_length bytes before write_segment fills it, so the
// two must agree on the size of piece i. The plan has to be one made for this same frame, since
// the pieces are cut out of its bytes.
std::vector<Frame> cut_all(const Frame& frame, const ReceivePlan& plan) {
    std::vector<Frame> out;
    for (std::uint32_t i = 0; i < plan.pieces; ++i) {
        Frame piece(segment_length(plan, i));
        write_segment(frame, plan, i, piece.data());
        out.push_back(piece);
    }
    return out;
}

TEST(NetOffload, HeaderBytesAreLittleEndianInTheirOrder) {
    VnetHeader h{VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 0x0136, 0x05b4, 0x0022, 0x0010};
    std::uint8_t bytes[VNET_HEADER_SIZE];
    write_vnet_header(h, bytes);
    // Fields with two different bytes show the order: 1460 is 0x05b4 and goes out as b4 05; read
    // the other way round it would be 0xb405, or 46085.
    const std::uint8_t expected[VNET_HEADER_SIZE] = {1, 1, 0x36, 0x01, 0xb4, 0x05, 0x22, 0, 0x10, 0};
    EXPECT_TRUE(std::equal(bytes, bytes + VNET_HEADER_SIZE, expected));
    VnetHeader back = parse_vnet_header(bytes);
    EXPECT_EQ(back.hdr_len, 0x0136);
    EXPECT_EQ(back.gso_size, 1460);
    EXPECT_EQ(back.csum_start, 34);
    EXPECT_EQ(back.csum_offset, 16);
}

TEST(NetOffload, LargeSegmentIsCutIntoTheSegmentsTheHostWouldHaveSent) {
    struct Case {
        std::size_t payload;
        std::uint16_t gso;
        std::uint8_t flags;
        std::size_t options;
        std::uint32_t pieces;
    };
    // The piece count is the payload divided by gso, rounded up: 64240 is exactly 44 times 1460,
    // 5000 gives three pieces of 1448 and one of 656, 1461 leaves one byte for a second piece, and
    // 900 stays one piece.
    const Case cases[] = {
        {64240, 1460, ACK | PSH | FIN | CWR, 0, 44}, // whole segments, every flag that moves
        {5000, 1448, ACK | PSH, 12, 4},               // timestamps; a short last one
        {1461, 1460, ACK, 0, 2},                      // one byte over
        {900, 1460, ACK | PSH, 0, 1},                 // marked large, one segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        SegmentSpec spec;
        spec.flags = c.flags;
        // The start is 4096 below the wrap at 2^32, so in the first case piece 3, at offset 4380,
        // must carry sequence number 284.
        spec.sequence = 0xfffff000; // wraps on the way
        // The identification has 16 bits and goes up by one per piece: piece 5 has 65535 and piece
        // 6 has 0.
        spec.identification = 65530;
        // The value 1 is TCP's one-byte no-operation option. The count must be a multiple of four,
        // because the TCP header gives its length in 32-bit words; 12 bytes make it 32 long.
        spec.options.assign(c.options, 1);
        spec.payload = testing::pattern(c.payload);
        Frame frame = testing::partial_frame(spec);
        ReceivePlan plan = plan_received_frame(testing::large_header(frame, c.gso), frame);
        ASSERT_EQ(plan.kind, ReceivePlan::Kind::segments) << plan.why;
        ASSERT_EQ(plan.pieces, c.pieces);
        std::vector<Frame> pieces = cut_all(frame, plan);
        std::size_t offset = 0;
        for (std::uint32_t i = 0; i < plan.pieces; ++i) {
            const Frame& p = pieces[i];
            const bool first = i == 0, last = i + 1 == plan.pieces;
            const std::size_t data = std::min<std::size_t>(c.gso, c.payload - offset);
            EXPECT_EQ(p.size(), 14 + 20 + 20 + c.options + data) << i;
            EXPECT_TRUE(std::equal(p.begin(), p.begin() + 12, frame.begin())) << "addresses, " << i;
            EXPECT_EQ(testing::ip_total_length(p), 20 + 20 + c.options + data) << i;
            EXPECT_EQ(testing::ip_identification(p), static_cast<std::uint16_t>(65530 + i)) << i;
            EXPECT_TRUE(testing::ip_sum_ok(p)) << i;
            EXPECT_EQ(testing::tcp_sequence(p), static_cast<std::uint32_t>(0xfffff000u + offset)) << i;
            // FIN and PSH belong to the end of the data and CWR to its start. In the first case
            // 0x99 becomes 0x90 on piece 0, 0x10 on the middle ones and 0x19 on the last. A single
            // piece is first and last at once and keeps its flags.
            std::uint8_t want = c.flags;
            if (!last) want &= static_cast<std::uint8_t>(~(FIN | PSH));
            if (!first) want &= static_cast<std::uint8_t>(~CWR);
            EXPECT_EQ(testing::tcp_flags(p), want) << i;
            EXPECT_TRUE(testing::partial_sum_ok(p)) << i;
            EXPECT_EQ(testing::transport_payload(p), testing::pattern(data, offset)) << i;
            offset += data;
        }
        EXPECT_EQ(offset, c.payload);
    }
}

TEST(NetOffload, LargeSegmentWithoutOffloadedSumIsCheckedWhole) {
    SegmentSpec spec;
    spec.payload = testing::pattern(3000);
    Frame good = testing::segment_frame(spec);
    VnetHeader h = testing::large_header(good, 1000);
    // With neither flag set the host vouches for nothing and leaves nothing to finish, so the plan
    // has to verify the sum over the whole segment before it is cut. Once the pieces have sums of
    // their own, damage to the data would no longer show.
    h.flags = 0;
    EXPECT_EQ(plan_received_frame(h, good).kind, ReceivePlan::Kind::segments);
    Frame bad = good;
    bad.back() ^= 1;
    EXPECT_EQ(plan_received_frame(h, bad).kind, ReceivePlan::Kind::bad);
    h.flags = VNET_F_DATA_VALID; // checked by the host: taken as it is
    EXPECT_EQ(plan_received_frame(h, bad).kind, ReceivePlan::Kind::segments);
}

TEST(NetOffload, HeadersThatLieAreRefusedWithoutReadingPastTheFrame) {
    SegmentSpec spec;
    spec.payload = testing::pattern(4000);
    const Frame frame = testing::partial_frame(spec);
    SegmentSpec udp_spec;
    udp_spec.protocol = 17;
    udp_spec.payload = testing::pattern(3000);
    const Frame udp = testing::partial_frame(udp_spec);
    // A TCP length of 0xf0 means 15 words, or 60 bytes. This frame has 50 bytes after its IP
    // header, so such a header runs past the end; in the 4000-byte frame it would fit.
    SegmentSpec tiny_spec;
    tiny_spec.payload = testing::pattern(30);
    const Frame tiny = testing::partial_frame(tiny_spec);
    struct Case {
        const char* what;
        Frame frame;
        VnetHeader header;
    };
    // Builds a row from a frame and the large header that fits it, then applies one change, so
    // that the refusal comes from that change. The header is made first and does not follow the
    // change. An empty f stands for the 4000-byte TCP frame.
    auto large = [&](auto change, const Frame& f = Frame{}) {
        Case c{"", f.empty() ? frame : f, testing::large_header(f.empty() ? frame : f, 1460)};
        change(c);
        return c;
    };
    std::vector<Case> cases = {
        large([](Case& c) { c.header.gso_size = 0; }),
        large([](Case& c) { c.header.gso_size = 1; }),
        large([](Case& c) { c.header.gso_type = 4; }),                    // TCPv6
        large([](Case& c) { c.header.gso_type = 3; }),                    // UDP fragmentation
        large([](Case& c) { c.header.csum_start = 60000; }),
        large([](Case& c) { c.header.csum_offset = 6; }),
        large([](Case& c) { c.frame[14 + 2] ^= 0x01; }),                  // IP length not the frame's
        large([](Case& c) { c.frame[14 + 6] |= 0x20; }),                  // a fragment
        large([](Case& c) { c.frame[14 + 9] = 17; }),                     // not TCP
        large([](Case& c) { c.frame[12] = 0x86; }),                       // not IPv4
        large([](Case& c) { c.frame[14] = 0x4f; }),                       // IP header past the TCP one
        large([](Case& c) { c.frame[14 + 20 + 12] = 0xf0; }, tiny),       // TCP header past the data
        large([](Case& c) { c.frame[14 + 20 + 13] |= SYN; }),
        large([](Case& c) { c.frame[14 + 20 + 13] |= RST; }),
        large([](Case& c) { c.frame.resize(40); }),                       // cut short
        large([](Case&) {}, udp),                                          // a large UDP datagram
    };
    Case outside{"", frame, VnetHeader{VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, 0, 0}};
    // The frame is 4054 bytes long, so a sum that starts at 4054 begins just behind its last byte.
    outside.header.csum_start = static_cast<std::uint16_t>(frame.size());
    cases.push_back(outside);
    outside.header.csum_start = 34;
    // Here 34 + 4019 is 4053, the last byte: the two-byte checksum field would start inside the
    // frame and end one byte outside it.
    outside.header.csum_offset = static_cast<std::uint16_t>(frame.size() - 34 - 1);
    cases.push_back(outside);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[i];
        // Exactly the frame's bytes, so a read past them is caught.
        std::vector<std::uint8_t> bytes(c.frame);
        ReceivePlan plan = plan_received_frame(c.header, bytes);
        EXPECT_EQ(plan.kind, ReceivePlan::Kind::bad) << "case " << i;
        EXPECT_NE(std::string(plan.why), "") << "case " << i;
    }
}

TEST(NetOffload, SmallFramesKeepWhatTheHostSaidOfTheirSum) {
    SegmentSpec tcp;
    tcp.payload = testing::pattern(100);
    SegmentSpec udp = tcp;
    udp.protocol = 17;
    SegmentSpec icmp = tcp;
    icmp.protocol = 1;
    struct Case {
        Frame frame;
        VnetHeader header;
        std::uint8_t state;
    };
    // The sum starts at 34, after 14 bytes of Ethernet and 20 of IP header; the checksum field
    // lies 16 bytes further on in TCP and 6 in UDP.
    const VnetHeader tcp_partial{VNET_F_NEEDS_CSUM, 0, 0, 0, 34, 16};
    const VnetHeader udp_partial{VNET_F_NEEDS_CSUM, 0, 0, 0, 34, 6};
    const VnetHeader valid{VNET_F_DATA_VALID, 0, 0, 0, 0, 0};
    Frame fragment = testing::segment_frame(tcp);
    // Sets the more-fragments bit. A transport sum covers the whole datagram, so the host's word
    // is not carried over to a frame that holds just a part of it.
    fragment[14 + 6] |= 0x20;
    Frame arp = testing::segment_frame(tcp);
    arp[12] = 0x08, arp[13] = 0x06;
    const Case cases[] = {
        {testing::partial_frame(tcp), tcp_partial, FRAME_CHECKSUM_PARTIAL},
        {testing::partial_frame(udp), udp_partial, FRAME_CHECKSUM_PARTIAL},
        {testing::segment_frame(tcp), valid, FRAME_CHECKSUM_VALID},
        {testing::segment_frame(udp), valid, FRAME_CHECKSUM_VALID},
        {fragment, valid, FRAME_CHECKSUM_UNCHECKED},
        {arp, valid, FRAME_CHECKSUM_UNCHECKED},
        {testing::segment_frame(tcp), VnetHeader{}, FRAME_CHECKSUM_UNCHECKED},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The plan can write into the frame it is given, so it gets a copy, and the original shows
        // afterwards that these frames were left alone.
        Frame f = cases[i].frame;
        ReceivePlan plan = plan_received_frame(cases[i].header, f);
        ASSERT_EQ(plan.kind, ReceivePlan::Kind::frame) << i;
        EXPECT_EQ(plan.checksum, cases[i].state) << i;
        EXPECT_EQ(f, cases[i].frame) << "changed, case " << i;
    }
}

TEST(NetOffload, OtherSumsLeftToTheCardAreCompletedInPlace) {
    // A partial sum the stack above would not look for: a datagram of
    // another protocol (its field where TCP's would be), and a TCP segment
    // whose IP length is shorter than the frame.
    SegmentSpec other;
    other.protocol = 99;
    other.payload = testing::pattern(64);
    SegmentSpec padded;
    padded.payload = testing::pattern(10);
    Frame short_ip = testing::partial_frame(padded);
    // The frame grows from 64 to 70 bytes while its IP length stays 50, like a short frame that
    // was padded on its way.
    short_ip.resize(short_ip.size() + 6, 0);
    const VnetHeader h{VNET_F_NEEDS_CSUM, 0, 0, 0, 34, 16};
    for (Frame f : {testing::partial_frame(other), short_ip}) {
        const std::size_t before = f.size();
        ReceivePlan plan = plan_received_frame(h, f);
        ASSERT_EQ(plan.kind, ReceivePlan::Kind::frame);
        EXPECT_EQ(plan.checksum, FRAME_CHECKSUM_UNCHECKED);
        EXPECT_EQ(f.size(), before);
        // The card sums to the frame's end (the padding is zeros).
        std::uint32_t sum = pseudo_header_sum(0xC0000201, 0xC0000202, f[14 + 9], testing::ip_total_length(f) - 20u);
        checksum_add(sum, f.data() + 34, f.size() - 34, false);
        // A one's complement sum that takes in its own finished checksum folds to 0xffff, whatever
        // the data.
        EXPECT_EQ(checksum_fold(sum), 0xffffu);
    }
}

TEST(NetOffload, OwnLargeSegmentGetsTheHeaderAndCountsItsSegments) {
    SegmentSpec spec;
    spec.payload = testing::pattern(10000);
    Frame frame = testing::partial_frame(spec);
    VnetHeader h;
    std::uint32_t segments = 0, wire = 0;
    // The first 54 bytes, the headers, are enough together with the full length: the planner does
    // not need the payload in the same span.
    ASSERT_TRUE(plan_large_send(std::span<const std::uint8_t>(frame).first(54), frame.size(), 1460, h, segments, wire));
    EXPECT_EQ(h.flags, VNET_F_NEEDS_CSUM);
    EXPECT_EQ(h.gso_type, VNET_GSO_TCPV4);
    EXPECT_EQ(h.gso_size, 1460);
    EXPECT_EQ(h.hdr_len, 54);
    EXPECT_EQ(h.csum_start, 34);
    EXPECT_EQ(h.csum_offset, 16);
    EXPECT_EQ(segments, 7u);
    // 10000 bytes at 1460 make seven segments. Six of them need a further copy of the 54 header
    // bytes, so 10054 becomes 10378 on the wire.
    EXPECT_EQ(wire, frame.size() + 6 * 54);
    // One segment's worth: the sum is still left to the host, nothing to cut.
    ASSERT_TRUE(plan_large_send(frame, frame.size(), 20000, h, segments, wire));
    EXPECT_EQ(h.gso_type, VNET_GSO_NONE);
    EXPECT_EQ(segments, 1u);
    SegmentSpec udp = spec;
    udp.protocol = 17;
    Frame u = testing::partial_frame(udp);
    EXPECT_FALSE(plan_large_send(u, u.size(), 1460, h, segments, wire));
    EXPECT_FALSE(plan_large_send(frame, frame.size() + 1, 1460, h, segments, wire)) << "IP length not the frame's";
    // Forty bytes end inside the TCP header, which runs to byte 54.
    EXPECT_FALSE(plan_large_send(std::span<const std::uint8_t>(frame).first(40), frame.size(), 1460, h, segments,
                                 wire));
}

} // namespace
} // namespace quoll::platform
