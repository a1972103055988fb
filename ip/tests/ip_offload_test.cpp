// Large TCP segments of this host's own on their way out, and sums a
// receiving card left partial.
#include <gtest/gtest.h>

#include "ip/access.h"
#include "ip/icmp.h"
#include "tests/support/ip_net.h"
#include "tests/support/offload_frames.h"

namespace quoll::ip {
namespace {

using testing::addr;
using testing::sent_datagrams;

constexpr std::uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10;

// An Ethernet frame's IP datagram, and the transport segment in it.
std::vector<std::uint8_t> datagram_of(const testing::Frame& f) { return {f.begin() + 14, f.end()}; }
std::vector<std::uint8_t> segment_of(const testing::Frame& f) { return {f.begin() + 34, f.end()}; }
// And back: a datagram in an Ethernet frame, for the frame checks.
testing::Frame framed(const std::vector<std::uint8_t>& datagram) {
    testing::Frame f(14 + datagram.size(), 0);
    f[12] = 0x08;
    std::copy(datagram.begin(), datagram.end(), f.begin() + 14);
    return f;
}

class IpOffload : public testing::IpNetTest {
protected:
    // Our own large segment to an address, its sum left to the device.
    testing::SegmentSpec large(const char* to, std::size_t payload) {
        testing::SegmentSpec s;
        s.from = 0, s.to = addr(to);
        s.flags = ACK | PSH | FIN;
        s.payload = testing::pattern(payload);
        return s;
    }
    int send_large(testing::SegmentSpec s, std::uint16_t segment_size) {
        s.from = source_address_for(s.to);
        kernel::PacketBuffer* chain = testing::to_chain(segment_of(testing::partial_frame(s)), 100);
        chain->segment_size = segment_size;
        return ip_transmit(0, s.to, IP_PROTO_TCP, 0, 0, chain, 0, 0, 0);
    }
    // The segments sent (ICMP aside), as Ethernet frames.
    std::vector<testing::Frame> sent_segments() {
        pump();
        std::vector<testing::Frame> out;
        for (auto& d : sent_datagrams)
            if (testing::sent_header(d).protocol == IP_PROTO_TCP) out.push_back(framed(d.bytes));
        return out;
    }
};

TEST_F(IpOffload, LargeSegmentGoesWholeToAnInterfaceThatCutsIt) {
    eth0.offload = true;
    const std::uint16_t first = ip_identification;
    ASSERT_EQ(send_large(large("10.0.0.9", 10 * 1000 - 1), 1000), 0);
    auto sent = sent_segments();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent_datagrams[0].segment_size, 1000) << "marked for the device";
    EXPECT_EQ(testing::ip_total_length(sent[0]), 40 + 9999);
    EXPECT_TRUE(testing::ip_sum_ok(sent[0]));
    EXPECT_TRUE(testing::partial_sum_ok(sent[0])) << "the sum is the device's to finish";
    EXPECT_EQ(testing::ip_identification(sent[0]), first);
    EXPECT_EQ(ip_identification, static_cast<std::uint16_t>(first + 10)) << "one identification a segment";
    EXPECT_EQ(ip_mib[IP_OUT_REQUESTS], 10u);
    EXPECT_EQ(eth0.ip_sent, 10u);
    EXPECT_EQ(ip_mib[IP_FRAG_CREATES], 0u);
}

TEST_F(IpOffload, ElsewhereItIsCutIntoItsSegmentsEachWithItsSum) {
    struct Case {
        const char* what;
        const char* to;
        bool offload;
        bool access_rule;
        std::uint16_t size;
    };
    const Case cases[] = {
        {"no offload, MTU 576", "10.1.0.9", false, false, 536},
        {"offload, but access rules", "10.0.0.9", true, true, 1460},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sent_datagrams.clear();
        ip_access_flush();
        eth0.offload = c.offload;
        if (c.access_rule) {
            IpAccessRule permit_all;
            permit_all.iface = &eth0;
            ASSERT_EQ(ip_access_add(permit_all), 0);
        }
        const std::uint32_t requests = ip_mib[IP_OUT_REQUESTS];
        const std::size_t payload = 5u * c.size + 17;
        testing::SegmentSpec s = large(c.to, payload);
        ASSERT_EQ(send_large(s, c.size), 0);
        auto sent = sent_segments();
        ASSERT_EQ(sent.size(), 6u);
        EXPECT_EQ(ip_mib[IP_OUT_REQUESTS], requests + 6);
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const testing::Frame& f = sent[i];
            const bool last = i + 1 == sent.size();
            EXPECT_EQ(sent_datagrams[i].segment_size, 0) << i;
            EXPECT_LE(testing::ip_total_length(f), c.size + 40u) << i;
            EXPECT_TRUE(testing::ip_sum_ok(f)) << i;
            EXPECT_TRUE(testing::transport_sum_ok(f)) << "a whole sum, " << i;
            EXPECT_EQ(testing::ip_identification(f), testing::ip_identification(sent[0]) + i) << i;
            EXPECT_EQ(testing::tcp_sequence(f), s.sequence + i * c.size) << i;
            EXPECT_EQ(testing::tcp_flags(f), last ? ACK | PSH | FIN : ACK) << i;
            auto part = testing::transport_payload(f);
            data.insert(data.end(), part.begin(), part.end());
        }
        EXPECT_EQ(data, s.payload);
        EXPECT_EQ(ip_mib[IP_FRAG_CREATES], 0u) << "segments, never fragments";
    }
}

TEST_F(IpOffload, AccessRulesJudgeEachSegmentOfACutOne) {
    eth0.offload = true;
    IpAccessRule deny;
    deny.verdict = -1;
    deny.protocol = IP_PROTO_TCP;
    deny.iface = &eth0;
    ASSERT_EQ(ip_access_add(deny), 0);
    ASSERT_EQ(send_large(large("10.0.0.9", 4 * 1460), 1460), 0);
    EXPECT_TRUE(sent_segments().empty());
    EXPECT_EQ(ip_mib[IP_OUT_NO_ROUTES], 4u) << "as four segments would have been";
}

TEST_F(IpOffload, PartialSumIsCompletedBeforeTheDatagramLeavesAgain) {
    for (std::uint8_t protocol : {IP_PROTO_TCP, IP_PROTO_UDP}) {
        SCOPED_TRACE(static_cast<int>(protocol));
        sent_datagrams.clear();
        testing::SegmentSpec s;
        s.from = addr("10.0.0.9"), s.to = addr("10.1.0.9");
        s.protocol = protocol;
        s.payload = testing::pattern(300);
        kernel::PacketBuffer* chain = testing::to_chain(datagram_of(testing::partial_frame(s)), 30);
        chain->checksum_state = kernel::PACKET_CHECKSUM_PARTIAL;
        ip_route_datagram(&eth0, chain, 0);
        auto sent = sent_segments();
        if (protocol == IP_PROTO_UDP) {
            sent.clear();
            for (auto& d : sent_datagrams) sent.push_back(framed(d.bytes));
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(testing::transport_sum_ok(sent[0]));
    }
    // A sum not left to the card is the sender's: forwarded as it came.
    sent_datagrams.clear();
    testing::SegmentSpec s;
    s.from = addr("10.0.0.9"), s.to = addr("10.1.0.9");
    s.payload = testing::pattern(300);
    testing::Frame bad = testing::segment_frame(s);
    bad.back() ^= 0x5a;
    ip_route_datagram(&eth0, testing::to_chain(datagram_of(bad)), 0);
    auto sent = sent_segments();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(testing::transport_payload(sent[0]), testing::transport_payload(bad));
    EXPECT_FALSE(testing::transport_sum_ok(sent[0]));
}

TEST_F(IpOffload, RawEndpointReadsTheSumAsOnTheWire) {
    RawIpEndpoint* e = raw_ip_create(IP_PROTO_TCP, nullptr);
    testing::SegmentSpec s;
    s.from = addr("10.0.0.9"), s.to = addr("10.0.0.1");
    s.payload = testing::pattern(100);
    kernel::PacketBuffer* chain = testing::to_chain(datagram_of(testing::partial_frame(s)));
    chain->checksum_state = kernel::PACKET_CHECKSUM_PARTIAL;
    ip_route_datagram(&eth0, chain, 0);
    ASSERT_NE(e->receive_queue, nullptr);
    EXPECT_TRUE(testing::transport_sum_ok(framed(testing::to_bytes(e->receive_queue))));
    raw_ip_delete(e);
}

} // namespace
} // namespace quoll::ip
