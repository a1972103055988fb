// UDP: UCBs, input, output and the udp command.
#include <gtest/gtest.h>

#include "ip/icmp.h"
#include "tests/support/ip_net.h"
#include "transport/udp.h"

namespace quoll::transport {
namespace {

using ip::IpAddress;
using ip::IpHeader;
using testing::addr;
using testing::sent_datagrams;

// A length of -1 writes the true size; any other value goes into the length field as given, to
// forge a bad one. The checksum is still computed over the real bytes.
std::vector<std::uint8_t> udp_bytes(std::uint16_t sport, std::uint16_t dport, const std::vector<std::uint8_t>& data,
                                    IpAddress source, IpAddress destination, int length = -1, bool checksum = true) {
    // The checksum field starts at zero, as it must while the sum is taken. Left at zero, it tells
    // the receiver there is no checksum.
    std::vector<std::uint8_t> b(8);
    kernel::write_be16(&b[0], sport);
    kernel::write_be16(&b[2], dport);
    kernel::write_be16(&b[4], static_cast<std::uint16_t>(length < 0 ? 8 + data.size() : length));
    b.insert(b.end(), data.begin(), data.end());
    if (checksum) {
        ip::PseudoHeader p{source, destination, ip::IP_PROTO_UDP, static_cast<std::uint16_t>(b.size())};
        kernel::PacketBuffer* chain = testing::to_chain(b);
        std::uint16_t c = ip::internet_checksum(&p, chain, static_cast<std::uint16_t>(b.size()));
        kernel::chain_free(chain);
        // A computed 0 would read as "no checksum", so it is sent as 0xffff, which is equal in
        // ones' complement.
        kernel::write_be16(&b[6], c == 0 ? 0xffff : c);
    }
    return b;
}

// The upcalls are lambdas without captures, so they count here; SetUp sets it back to 0.
int arrivals = 0;

class UdpTest : public testing::IpNetTest {
protected:
    void SetUp() override {
        IpNetTest::SetUp();
        arrivals = 0;
    }
    void arrive(IpAddress destination, std::uint16_t dport, const std::vector<std::uint8_t>& data, int broadcast = 0,
                int length = -1, bool checksum = true) {
        IpHeader h;
        h.source = addr("10.0.0.9");
        h.destination = destination;
        h.protocol = ip::IP_PROTO_UDP;
        h.ttl = 64;
        receive(&eth0, testing::build_datagram(h, udp_bytes(1234, dport, data, h.source, destination, length, checksum)),
                broadcast);
    }
    int icmp_sent() {
        // Output has to be pumped through before sent_datagrams shows it. The count covers
        // everything since that list was last cleared.
        pump();
        int n = 0;
        for (auto& d : sent_datagrams) n += testing::sent_header(d).protocol == ip::IP_PROTO_ICMP;
        return n;
    }
};

TEST(UdpCodec, RoundTrip) {
    UdpHeader h{53, 1024, 20, 0xbeef};
    std::uint8_t out[8];
    ASSERT_EQ(emit_udp_header(h, out), 8u);
    auto back = parse_udp_header(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->source_port, 53);
    EXPECT_EQ(back->destination_port, 1024);
    EXPECT_EQ(back->length, 20);
    EXPECT_EQ(back->checksum, 0xbeef);
    // One byte short of a header must fail rather than read past the end.
    EXPECT_FALSE(parse_udp_header(std::span<const std::uint8_t>(out, 7)));
}

TEST_F(UdpTest, OpenRefusesASocketAWildcardHolds) {
    UCB* any = udp_open({0, 53}, nullptr);
    ASSERT_NE(any, nullptr);
    // The UCB on address 0 holds port 53 for every local address, so a specific one is refused.
    // Port 54 is free.
    EXPECT_EQ(udp_open({addr("10.0.0.1"), 53}, nullptr), nullptr);
    EXPECT_EQ(TransportError, TE_EXISTS);
    UCB* other = udp_open({addr("10.0.0.1"), 54}, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(ucb_handle(any), ucb_handle(other));
    EXPECT_EQ(udp_close(other), 0);
    // The pointer is no longer on the list, and udp_close finds that out by comparing it, without
    // reading through it.
    EXPECT_EQ(udp_close(other), -1);
    EXPECT_EQ(TransportError, TE_INVALID);
    EXPECT_EQ(udp_close(any), 0);
}

TEST_F(UdpTest, DatagramsAreQueuedWithTheSender) {
    UCB* u = udp_open({0, 7}, [](link::Interface*, UCB*, std::uint16_t) { ++arrivals; });
    arrive(addr("10.0.0.1"), 7, {1, 2, 3, 4, 5});
    // No data and a checksum field of 0: both are valid, so this counts as an arrival.
    arrive(addr("10.0.0.1"), 7, {}, 0, -1, false);
    EXPECT_EQ(arrivals, 2);
    EXPECT_EQ(u->rcvcnt, 2);
    ip::SocketAddress from;
    kernel::PacketBuffer* data = nullptr;
    EXPECT_EQ(udp_receive(u, &from, &data), 5);
    EXPECT_EQ(from.address, addr("10.0.0.9"));
    EXPECT_EQ(from.port, 1234);
    EXPECT_EQ(testing::to_bytes(data), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    kernel::chain_free(data);
    // The empty datagram returns 0, and only an empty queue returns -1. With null arguments the
    // datagram is still taken off and its buffers are freed.
    EXPECT_EQ(udp_receive(u, nullptr, nullptr), 0);
    EXPECT_EQ(udp_receive(u, nullptr, nullptr), -1);
    EXPECT_EQ(TransportError, TE_WOULD_BLOCK);
    EXPECT_EQ(udp_mib[UDP_IN_DATAGRAMS], 2u);
    udp_close(u);
    // A closed UCB gives TE_CLOSED here, whereas closing it again gives TE_INVALID.
    EXPECT_EQ(udp_receive(u, nullptr, nullptr), -1);
    EXPECT_EQ(TransportError, TE_CLOSED);
}

TEST_F(UdpTest, ClosedPortDrawsPortUnreachableExceptForBroadcasts) {
    arrive(addr("10.0.0.1"), 99, {1, 2, 3, 4});
    EXPECT_EQ(icmp_sent(), 1);
    auto message = testing::sent_payload(sent_datagrams[0]);
    EXPECT_EQ(message[0], ip::ICMP_DEST_UNREACH);
    EXPECT_EQ(message[1], ip::ICMP_PORT_UNREACH);
    // ICMP header, quoted IP header, then the first 8 bytes of the datagram. Those are exactly the
    // UDP header, so the 4 data bytes are not quoted.
    EXPECT_EQ(message.size(), 8u + 20u + 8u);
    sent_datagrams.clear();
    // An error in answer to a broadcast could come from every host at once, so none is sent, but
    // the datagram still counts in UDP_NO_PORTS.
    arrive(addr("10.0.0.255"), 99, {1, 2, 3, 4}, 1);
    EXPECT_EQ(icmp_sent(), 0);
    EXPECT_EQ(udp_mib[UDP_NO_PORTS], 2u);
}

TEST_F(UdpTest, BroadcastsGoToTheInterfaceAddressOrAny) {
    UCB* mine = udp_open({addr("10.0.0.1"), 67}, [](link::Interface*, UCB*, std::uint16_t) { ++arrivals; });
    UCB* other = udp_open({addr("10.1.0.1"), 68}, nullptr);
    arrive(addr("255.255.255.255"), 67, {1}, 1);
    arrive(addr("255.255.255.255"), 68, {1}, 1);
    EXPECT_EQ(mine->rcvcnt, 1);
    EXPECT_EQ(other->rcvcnt, 0);
    udp_close(mine);
    udp_close(other);
}

TEST_F(UdpTest, BadLengthsAndChecksumsAreInputErrors) {
    UCB* u = udp_open({0, 7}, nullptr);
    arrive(addr("10.0.0.1"), 7, {1, 2, 3, 4}, 0, 6, false);    // below 8
    arrive(addr("10.0.0.1"), 7, {1, 2, 3, 4}, 0, 40, false);   // past the datagram
    std::vector<std::uint8_t> data = {9, 9, 9};
    IpHeader h;
    h.source = addr("10.0.0.9");
    h.destination = addr("10.0.0.1");
    h.protocol = ip::IP_PROTO_UDP;
    h.ttl = 9;
    auto body = udp_bytes(1, 7, data, h.source, h.destination);
    // Changes a data byte after the checksum was computed, so the sum no longer comes out at zero.
    body[8] ^= 0xff;
    receive(&eth0, testing::build_datagram(h, body));
    // Five bytes cannot hold the 8-byte header.
    receive(&eth0, testing::build_datagram(h, std::vector<std::uint8_t>(body.begin(), body.begin() + 5)));
    EXPECT_EQ(udp_mib[UDP_IN_ERRORS], 4u);
    EXPECT_EQ(u->rcvcnt, 0);
    EXPECT_EQ(icmp_sent(), 0);
    // A length field shorter than the datagram cuts the data to it.
    arrive(addr("10.0.0.1"), 7, {1, 2, 3, 4}, 0, 10, false);
    // A length of 10 less the 8-byte header leaves 2 of the 4 data bytes.
    EXPECT_EQ(udp_receive(u, nullptr, nullptr), 2);
    udp_close(u);
}

TEST_F(UdpTest, ReceiveQueueIsCapped) {
    UCB* u = udp_open({0, 7}, nullptr);
    // The last five arrive at a full queue and are dropped as input errors; those already queued
    // stay.
    for (int i = 0; i < UDP_RECEIVE_QUEUE_MAX + 5; ++i) arrive(addr("10.0.0.1"), 7, {1});
    EXPECT_EQ(u->rcvcnt, UDP_RECEIVE_QUEUE_MAX);
    EXPECT_EQ(udp_mib[UDP_IN_ERRORS], 5u);
    // Compacting may move bytes between buffers, but the sender and data of a queued datagram must
    // read back as before.
    udp_compact_buffers(0);
    EXPECT_EQ(udp_receive(u, nullptr, nullptr), 1);
    udp_close(u);
}

TEST_F(UdpTest, SendFromAddressZeroUsesTheOutgoingInterface) {
    std::vector<std::uint8_t> data(30, 7);
    int n = udp_send({0, 5000}, {addr("10.1.0.9"), 53}, 0, 0, testing::to_chain(data), 0, 0, 0);
    // The result includes the 8-byte header: 30 + 8.
    EXPECT_EQ(n, 38);
    pump();
    ASSERT_EQ(sent_datagrams.size(), 1u);
    IpHeader h = testing::sent_header(sent_datagrams[0]);
    EXPECT_EQ(h.source, addr("10.1.0.1"));
    EXPECT_EQ(h.protocol, ip::IP_PROTO_UDP);
    auto body = testing::sent_payload(sent_datagrams[0]);
    ASSERT_EQ(body.size(), 38u);
    EXPECT_EQ(kernel::read_be16(&body[0]), 5000);
    EXPECT_EQ(kernel::read_be16(&body[2]), 53);
    EXPECT_EQ(kernel::read_be16(&body[4]), 38);
    ip::PseudoHeader p{h.source, h.destination, ip::IP_PROTO_UDP, 38};
    kernel::PacketBuffer* chain = testing::to_chain(body);
    // Summing a datagram with its stored checksum gives 0 when it is right. The source in the
    // pseudo header is the address chosen on sending, which shows that the sum was taken over that
    // one and not over 0.
    EXPECT_EQ(ip::internet_checksum(&p, chain, 38), 0);
    kernel::chain_free(chain);
    EXPECT_EQ(udp_mib[UDP_OUT_DATAGRAMS], 1u);
    // A given length cuts the chain.
    EXPECT_EQ(udp_send({0, 5000}, {addr("10.1.0.9"), 53}, 0, 0, testing::to_chain(data), 10, 0, 0), 18);
}

TEST_F(UdpTest, LoopedBackToALocalUcb) {
    UCB* u = udp_open({0, 9000}, nullptr);
    udp_send({0, 9001}, {addr("10.0.0.1"), 9000}, 0, 0, testing::to_chain({4, 5, 6}), 0, 0, 0);
    pump();
    ip::SocketAddress from;
    EXPECT_EQ(udp_receive(u, &from, nullptr), 3);
    EXPECT_EQ(from.address, addr("10.0.0.1"));
    EXPECT_EQ(from.port, 9001);
    EXPECT_EQ(link::loopback_interface.ip_sent, 1u);
    udp_close(u);
}

TEST_F(UdpTest, StatusFormat) {
    UCB* u = udp_open({addr("10.0.0.1"), 53}, nullptr);
    // Handles run on from test to test, so a fixed one is needed for the expected text.
    u->handle = 0x2a;
    udp_mib[UDP_NO_PORTS] = 3;
    testing::OutputCapture capture;
    char status[] = "status";
    char udp[] = "udp";
    char* argv[] = {udp, status};
    udp_command(2, argv, nullptr);
    EXPECT_EQ(capture.take(),
              "( 1)udpInDatagrams               0     ( 2)udpNoPorts                   3\n"
              "( 3)udpInErrors                  0     ( 4)udpOutDatagrams              0\n"
              "&UCB Rcv-Q  Local socket\n"
              "002a     0  10.0.0.1:domain\n");
    udp_close(u);
}

} // namespace
} // namespace quoll::transport
