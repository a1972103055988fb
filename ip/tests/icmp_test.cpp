// ICMP input and output.
#include <gtest/gtest.h>

#include "console/console.h"
#include "ip/icmp.h"
#include "tests/support/ip_net.h"

namespace quoll::ip {
namespace {

using testing::addr;
using testing::sent_datagrams;

// rest fills the four bytes after the checksum, whose meaning depends on the type: an identifier
// and sequence number for an echo, a gateway address for a redirect.
std::vector<std::uint8_t> icmp_message(std::uint8_t type, std::uint8_t code, std::uint32_t rest,
                                       const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> m(8);
    m[0] = type;
    m[1] = code;
    kernel::write_be32(&m[4], rest);
    m.insert(m.end(), data.begin(), data.end());
    // The checksum goes in last, while its own two bytes are still zero from the vector's
    // construction and the data is already in place; a receiver that sums the whole message then
    // gets 0.
    kernel::write_be16(&m[2], internet_checksum_bytes(m));
    return m;
}

IpHeader to_host(std::uint8_t protocol = IP_PROTO_ICMP, std::uint8_t tos = 0) {
    IpHeader h;
    h.source = addr("10.0.0.9");
    h.destination = addr("10.0.0.1");
    h.protocol = protocol;
    h.ttl = 64;
    h.tos = tos;
    return h;
}

// Holds what one error upcall was given; rest is the quoted datagram after its IP header, copied
// out of the chain.
struct Upcall {
    IpAddress from, quoted_source, quoted_destination;
    std::uint8_t type, code;
    std::vector<std::uint8_t> rest;
};
// Kept at namespace scope because the callback is a lambda without captures and has no other way
// to reach the test.
std::vector<Upcall> upcalls;

class IcmpTest : public testing::IpNetTest {
protected:
    void SetUp() override {
        IpNetTest::SetUp();
        upcalls.clear();
    }
    void TearDown() override {
        // The handler is global, so it is removed before the base class tears down; otherwise a
        // later test's errors could still append here.
        icmp_error_upcall_set(IP_PROTO_TCP, nullptr);
        upcalls.clear();
        upcalls.shrink_to_fit();
        IpNetTest::TearDown();
    }
    // Returns the ICMP payloads without their IP headers. It does not clear sent_datagrams, so a
    // test that calls it repeatedly must clear the list between rounds or count earlier messages
    // again.
    std::vector<std::vector<std::uint8_t>> sent_icmp() {
        pump();
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& d : sent_datagrams)
            if (testing::sent_header(d).protocol == IP_PROTO_ICMP) out.push_back(testing::sent_payload(d));
        return out;
    }
};

TEST(IcmpCodec, ArgumentsByType) {
    IcmpHeader h;
    h.type = ICMP_DEST_UNREACH;
    h.code = ICMP_FRAG_NEEDED;
    h.argument.mtu = 576;
    std::uint8_t out[8];
    ASSERT_EQ(emit_icmp_header(h, out), 8u);
    EXPECT_EQ(kernel::read_be16(out + 4), 0);
    EXPECT_EQ(kernel::read_be16(out + 6), 576);
    // The buffer still holds 576 as 0x02 0x40 in bytes 6 and 7, so the zero check below also shows
    // that emitting a pointer clears the unused bytes.
    h.type = ICMP_PARAM_PROBLEM;
    h.argument.pointer = 22;
    emit_icmp_header(h, out);
    EXPECT_EQ(out[4], 22);
    EXPECT_EQ(out[5] | out[6] | out[7], 0);
    auto back = parse_icmp_header(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->argument.pointer, 22);
    EXPECT_FALSE(parse_icmp_header(std::span<const std::uint8_t>(out, 7)));
    EXPECT_STREQ(name_or_number(icmp_type_names, 17, 3), "Unreachable");
    EXPECT_STREQ(name_or_number(icmp_type_names, 17, 1), "1");
    EXPECT_STREQ(name_or_number(icmp_unreach_names, 14, 99), "99");
}

TEST_F(IcmpTest, EchoOf1000BytesIsAnsweredFromTheAddressWithTheTos) {
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    auto request = icmp_message(ICMP_ECHO, 5, 0xabcd0102, data);
    receive(&eth0, testing::build_datagram(to_host(IP_PROTO_ICMP, 0x28), request));
    pump();
    ASSERT_EQ(sent_datagrams.size(), 1u);
    IpHeader h = testing::sent_header(sent_datagrams[0]);
    auto reply = testing::sent_payload(sent_datagrams[0]);
    EXPECT_EQ(h.source, addr("10.0.0.1"));
    EXPECT_EQ(h.destination, addr("10.0.0.9"));
    EXPECT_EQ(h.tos, 0x28);
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_EQ(reply[0], ICMP_ECHO_REPLY);
    EXPECT_EQ(reply[1], 5);
    // Comparison starts at byte 4 because the type changes from echo to reply, and the checksum in
    // bytes 2 and 3 changes with it.
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.end(), request.begin() + 4));
    EXPECT_EQ(internet_checksum_bytes(reply), 0);
    EXPECT_EQ(icmp_mib[ICMP_IN_ECHOS], 1u);
    EXPECT_EQ(icmp_mib[ICMP_OUT_ECHO_REPS], 1u);
    // An echo reply has its own counter and leaves the general output counter alone.
    EXPECT_EQ(icmp_mib[ICMP_OUT_MSGS], 0u);
}

TEST_F(IcmpTest, BroadcastEchoAndBadChecksumAreErrorsWithoutReply) {
    auto request = icmp_message(ICMP_ECHO, 0, 1, {1, 2, 3});
    // The last argument marks the frame as a link broadcast; the message itself is valid.
    receive(&eth0, testing::build_datagram(to_host(), request), 1);
    // Flips one data bit, turning the 2 after the header into 3, without renewing the checksum.
    request[9] ^= 1;
    receive(&eth0, testing::build_datagram(to_host(), request));
    EXPECT_TRUE(sent_icmp().empty());
    EXPECT_EQ(icmp_mib[ICMP_IN_MSGS], 2u);
    EXPECT_EQ(icmp_mib[ICMP_IN_ERRORS], 2u);
}

TEST_F(IcmpTest, QueriesThatGetNoAnswer) {
    receive(&eth0, testing::build_datagram(to_host(), icmp_message(ICMP_TIMESTAMP, 0, 0, std::vector<std::uint8_t>(12))));
    receive(&eth0, testing::build_datagram(to_host(), icmp_message(ICMP_ADDR_MASK, 0, 0, {0, 0, 0, 0})));
    receive(&eth0, testing::build_datagram(to_host(), icmp_message(ICMP_REDIRECT, 1, addr("10.0.0.2"), std::vector<std::uint8_t>(28))));
    EXPECT_TRUE(sent_icmp().empty());
    EXPECT_EQ(icmp_mib[ICMP_IN_MSGS], 3u);
    EXPECT_EQ(icmp_mib[ICMP_IN_TIMESTAMPS], 1u);
    EXPECT_EQ(icmp_mib[ICMP_IN_REDIRECTS], 1u);
    // Address mask requests count as received messages but not under their own counter.
    EXPECT_EQ(icmp_mib[ICMP_IN_ADDR_MASKS], 0u);
}

TEST_F(IcmpTest, ErrorsReachTheTransportThatSentTheQuotedDatagram) {
    icmp_error_upcall_set(IP_PROTO_TCP, [](IpAddress from, IpAddress qs, IpAddress qd, std::uint8_t type,
                                           std::uint8_t code, kernel::PacketBuffer* chain) {
        upcalls.push_back({from, qs, qd, type, code, testing::to_bytes(chain)});
    });
    IpHeader quoted;
    quoted.source = addr("10.0.0.1");
    quoted.destination = addr("10.0.0.50");
    quoted.protocol = IP_PROTO_TCP;
    quoted.ttl = 3;
    std::vector<std::uint8_t> segment = {0x04, 0x00, 0x00, 0x50, 1, 2, 3, 4};
    auto quote = testing::build_datagram(quoted, segment);
    receive(&eth0, testing::build_datagram(to_host(), icmp_message(ICMP_DEST_UNREACH, 3, 0, quote)));
    receive(&eth0, testing::build_datagram(to_host(), icmp_message(ICMP_SOURCE_QUENCH, 0, 0, quote)));
    quoted.protocol = IP_PROTO_UDP;
    // The quoted protocol selects the handler, so an error quoting UDP is counted under its type
    // but does not reach the TCP upcall.
    receive(&eth0, testing::build_datagram(to_host(), icmp_message(ICMP_TIME_EXCEED, 0, 0, testing::build_datagram(quoted, segment))));
    // Too short for the quoted header: counted, nothing else.
    receive(&eth0, testing::build_datagram(to_host(), icmp_message(ICMP_DEST_UNREACH, 1, 0, {0x45, 0, 0, 20})));
    ASSERT_EQ(upcalls.size(), 2u);
    EXPECT_EQ(upcalls[0].from, addr("10.0.0.9"));
    EXPECT_EQ(upcalls[0].quoted_source, addr("10.0.0.1"));
    EXPECT_EQ(upcalls[0].quoted_destination, addr("10.0.0.50"));
    EXPECT_EQ(upcalls[0].code, 3);
    EXPECT_EQ(upcalls[0].rest, segment);
    EXPECT_EQ(upcalls[1].type, ICMP_SOURCE_QUENCH);
    // Two, because the message with four quoted bytes is counted although its quote is too short
    // to hand on.
    EXPECT_EQ(icmp_mib[ICMP_IN_DEST_UNREACHS], 2u);
    EXPECT_EQ(icmp_mib[ICMP_IN_TIME_EXCDS], 1u);
    EXPECT_TRUE(sent_icmp().empty());
}

TEST_F(IcmpTest, OutputQuotesAtMostTheHeaderAnd8Bytes) {
    IpHeader h = to_host(IP_PROTO_UDP);
    h.source = addr("10.0.0.9");
    // The sizes give messages of 28, 32, 36 and 36 bytes: 8 of ICMP header, 20 of quoted IP header
    // and up to 8 of data.
    for (std::size_t n : {0u, 4u, 8u, 100u}) {
        sent_datagrams.clear();
        std::vector<std::uint8_t> data(n, 0x5a);
        kernel::PacketBuffer* chain = n ? testing::to_chain(data) : nullptr;
        EXPECT_EQ(icmp_output(&h, chain, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, nullptr), 0);
        // icmp_output leaves the chain with its caller, so it is freed here.
        kernel::chain_free(chain);
        auto sent = sent_icmp();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].size(), 8 + 20 + std::min<std::size_t>(n, 8));
        EXPECT_EQ(internet_checksum_bytes(sent[0]), 0);
        // The quoted header must carry a valid checksum of its own, apart from that of the message
        // around it.
        EXPECT_EQ(internet_checksum_bytes(std::span(sent[0].data() + 8, 20)), 0);
    }
}

TEST_F(IcmpTest, NeverAboutErrorsBroadcastsOrLaterFragments) {
    std::vector<std::uint8_t> error = {ICMP_DEST_UNREACH, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> echo = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 0};
    kernel::PacketBuffer* e = testing::to_chain(error);
    kernel::PacketBuffer* q = testing::to_chain(echo);
    // A message of type 250 is refused just like an error message.
    kernel::PacketBuffer* big = testing::to_chain({250, 0, 0, 0});
    IpHeader h = to_host();
    EXPECT_EQ(icmp_output(nullptr, q, ICMP_DEST_UNREACH, 1, nullptr), -1);
    EXPECT_EQ(icmp_output(&h, e, ICMP_DEST_UNREACH, 1, nullptr), -1);
    EXPECT_EQ(icmp_output(&h, big, ICMP_DEST_UNREACH, 1, nullptr), -1);
    // Without data the type of the offending ICMP message cannot be read, so nothing is sent; for
    // UDP a null chain is accepted, as the test above shows.
    EXPECT_EQ(icmp_output(&h, nullptr, ICMP_DEST_UNREACH, 1, nullptr), -1);
    IpHeader to_broadcast = to_host(IP_PROTO_UDP);
    to_broadcast.destination = addr("10.0.0.255");
    EXPECT_EQ(icmp_output(&to_broadcast, q, ICMP_DEST_UNREACH, 3, nullptr), -1);
    IpHeader fragment = to_host(IP_PROTO_UDP);
    fragment.offset = 8;
    EXPECT_EQ(icmp_output(&fragment, q, ICMP_DEST_UNREACH, 3, nullptr), -1);
    // The same echo goes through with a plain header, so the two refusals just above came from
    // their headers.
    EXPECT_EQ(icmp_output(&h, q, ICMP_DEST_UNREACH, 1, nullptr), 0);
    kernel::chain_free(e);
    kernel::chain_free(q);
    kernel::chain_free(big);
    EXPECT_EQ(sent_icmp().size(), 1u);
}

TEST_F(IcmpTest, TraceMode2PrintsUnreachableNotQuench) {
    IpHeader quoted;
    quoted.source = addr("10.0.0.1");
    quoted.destination = addr("10.0.0.9");
    quoted.protocol = IP_PROTO_UDP;
    auto quote = testing::build_datagram(quoted, std::vector<std::uint8_t>(8));
    IpHeader from = to_host();
    from.source = addr("10.0.0.2");
    testing::OutputCapture capture;
    int saved = console::stdout_socket;
    // The trace is written to this global socket, which is redirected for the two receives and put
    // back before the result is compared.
    console::stdout_socket = kernel::current_process->output;
    icmp_trace_mode = 2;
    receive(&eth0, testing::build_datagram(from, icmp_message(ICMP_SOURCE_QUENCH, 0, 0, quote)));
    receive(&eth0, testing::build_datagram(from, icmp_message(ICMP_DEST_UNREACH, 3, 0, quote)));
    console::stdout_socket = saved;
    EXPECT_EQ(capture.take(), "ICMP from 10.0.0.2: dest 10.0.0.9 Unreachable  Port\n");
}

} // namespace
} // namespace quoll::ip
