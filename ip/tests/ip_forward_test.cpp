// IP input checks, options, time to live, forwarding and fragmentation.
#include <gtest/gtest.h>

#include "ip/access.h"
#include "ip/icmp.h"
#include "ip/route.h"
#include "tests/support/ip_net.h"

namespace quoll::ip {
namespace {

using testing::addr;
using testing::sent_datagrams;

// Seven is odd, so the values repeat after 256 bytes and no sooner; a piece copied from a wrong
// place shows up. Byte 0 is 3, while byte 552, where a second fragment starts below, is 27.
std::vector<std::uint8_t> payload(std::size_t n) {
    std::vector<std::uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
}

IpHeader udp_header(const char* from, const char* to, std::uint8_t ttl = 64) {
    IpHeader h;
    h.source = addr(from);
    h.destination = addr(to);
    h.protocol = IP_PROTO_UDP;
    h.ttl = ttl;
    h.identification = 0x1234;
    return h;
}

// A UDP datagram body with ports; the checksum is left 0 (none).
std::vector<std::uint8_t> udp_body(std::uint16_t destination_port, std::size_t data) {
    std::vector<std::uint8_t> b(8 + data);
    kernel::write_be16(&b[0], 40000);
    kernel::write_be16(&b[2], destination_port);
    kernel::write_be16(&b[4], static_cast<std::uint16_t>(8 + data));
    for (std::size_t i = 0; i < data; ++i) b[8 + i] = static_cast<std::uint8_t>(i);
    return b;
}

int raw_upcalls = 0;

class IpForward : public testing::IpNetTest {
protected:
    // The ICMP messages the host sent, as (type, code) and the whole message.
    struct Icmp {
        IpHeader ip;
        std::vector<std::uint8_t> message;
    };
    // Calls pump() before reading the list, then copies the ICMP messages out; earlier ones stay
    // in sent_datagrams, so a loop must clear that list itself.
    std::vector<Icmp> icmp_sent() {
        pump();
        std::vector<Icmp> out;
        for (auto& d : sent_datagrams) {
            IpHeader h = testing::sent_header(d);
            if (h.protocol == IP_PROTO_ICMP) out.push_back({h, testing::sent_payload(d)});
        }
        return out;
    }
};

struct HeaderErrorCase {
    const char* name;
    std::vector<std::uint8_t> (*make)();
};

// A valid datagram of 48 bytes, 20 of IP header and 28 of UDP, bound for the network behind eth1.
// Undamaged it would be forwarded, so an empty sent_datagrams shows that the damage stopped it.
std::vector<std::uint8_t> good() { return testing::build_datagram(udp_header("10.0.0.9", "10.1.0.9"), udp_body(9, 20)); }

// IpForward is already a gtest Test, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class IpHeaderErrors : public IpForward, public ::testing::WithParamInterface<HeaderErrorCase> {};

TEST_P(IpHeaderErrors, AreCountedAndDropped) {
    std::uint32_t before = ip_mib[IP_IN_HDR_ERRORS];
    // A bad header still counts as received, is refused with -1 and draws no ICMP message.
    EXPECT_EQ(receive(&eth0, GetParam().make()), -1);
    EXPECT_EQ(ip_mib[IP_IN_HDR_ERRORS], before + 1);
    EXPECT_EQ(ip_mib[IP_IN_RECEIVES], 1u);
    pump();
    EXPECT_TRUE(sent_datagrams.empty());
}

// States a total length other than the real 48. Of the values used below, 200 runs past the frame,
// 12 is shorter than the header and 20 leaves no data; all three are refused.
std::vector<std::uint8_t> with_length(std::uint16_t length) {
    IpHeader h = udp_header("10.0.0.9", "10.1.0.9");
    h.length = length;
    return testing::build_datagram(h, udp_body(9, 20));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpHeaderErrors,
    ::testing::Values(
        HeaderErrorCase{"shortFrame", [] { auto b = good(); b.resize(19); return b; }},
        HeaderErrorCase{"headerLength4",
                        [] {
                            auto b = good();
                            b[0] = 0x44;
                            // The old checksum is cleared before the new one is taken over the 16
                            // bytes the header now claims; without this the bad checksum could be
                            // what causes the refusal.
                            kernel::write_be16(&b[10], 0);
                            kernel::write_be16(&b[10], internet_checksum_bytes(std::span(b.data(), 16)));
                            return b;
                        }},
        HeaderErrorCase{"badChecksum", [] { auto b = good(); b[10] ^= 0x55; return b; }},
        HeaderErrorCase{"version6",
                        [] {
                            auto b = good();
                            b[0] = 0x65;
                            kernel::write_be16(&b[10], 0);
                            kernel::write_be16(&b[10], internet_checksum_bytes(std::span(b.data(), 20)));
                            return b;
                        }},
        HeaderErrorCase{"optionsPastFrame",
                        [] {
                            auto b = good();
                            b.resize(22);
                            b[0] = 0x4f;
                            kernel::write_be16(&b[10], 0);
                            return b;
                        }},
        HeaderErrorCase{"totalLengthPastFrame", [] { return with_length(200); }},
        HeaderErrorCase{"totalLengthBelowHeader", [] { return with_length(12); }},
        HeaderErrorCase{"totalLengthJustHeader", [] { return with_length(20); }},
        HeaderErrorCase{"fragmentEndingPast65535",
                        [] {
                            IpHeader h = udp_header("10.0.0.9", "10.0.0.1");
                            // 65528 is the highest offset the field can hold, 8191 units of 8;
                            // with 16 bytes of data the fragment ends at 65544, past the 65535
                            // limit. It is addressed to this host, unlike the other cases.
                            h.offset = 65528;
                            return testing::build_datagram(h, payload(16));
                        }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(IpForward, LinkPaddingIsCutToTheTotalLength) {
    auto b = good();
    std::size_t real = b.size();
    // Short frames are padded on the link; 48 + 18 bytes come in, and the total length in the
    // header decides that 48 go out.
    b.resize(real + 18, 0xee);
    EXPECT_EQ(receive(&eth0, b), 0);
    ASSERT_EQ(sent_datagrams.size(), 1u);
    EXPECT_EQ(sent_datagrams[0].bytes.size(), real);
}

TEST_F(IpForward, ForwardedLeaveWithTtlLessOneAndAValidChecksum) {
    for (std::uint8_t ttl : {2, 64, 255}) {
        sent_datagrams.clear();
        IpHeader h = udp_header("10.0.0.9", "10.1.0.9", ttl);
        h.tos = 0xb8;
        ASSERT_EQ(receive(&eth0, testing::build_datagram(h, udp_body(9, 20))), 0);
        ASSERT_EQ(sent_datagrams.size(), 1u);
        auto& d = sent_datagrams[0];
        EXPECT_EQ(d.iface, &eth1);
        EXPECT_EQ(d.gateway, addr("10.1.0.9"));
        // 0xb8 is 10111000 in binary: the top three bits give precedence 5, and the next bit is
        // the 0x10 for delay.
        EXPECT_EQ(d.precedence, 5);
        EXPECT_EQ(d.delay, 0x10);
        EXPECT_EQ(d.bytes[8], ttl - 1);
        EXPECT_EQ(internet_checksum_bytes(std::span(d.bytes.data(), 20)), 0) << int(ttl);
    }
    EXPECT_EQ(ip_mib[IP_FORW_DATAGRAMS], 3u);
}

// Lowering the TTL by one takes 0x0100 off its header word, so the checksum must rise by 0x0100
// with the carry brought round: 0xFF20 becomes 0x0021. The step of 97 is below 256, so no high
// byte is passed over.
TEST_F(IpForward, IncrementalChecksumCarriesAroundEveryValue) {
    // Choose identifications so that the stored checksum takes each high byte.
    for (unsigned id = 0; id < 65536; id += 97) {
        sent_datagrams.clear();
        IpHeader h = udp_header("10.0.0.9", "10.1.0.9", 9);
        h.identification = static_cast<std::uint16_t>(id);
        receive(&eth0, testing::build_datagram(h, udp_body(9, 0)));
        ASSERT_EQ(sent_datagrams.size(), 1u);
        ASSERT_EQ(internet_checksum_bytes(std::span(sent_datagrams[0].bytes.data(), 20)), 0) << id;
    }
}

TEST_F(IpForward, TtlOneOrZeroDrawsTimeExceededAndIsNeverForwarded) {
    for (std::uint8_t ttl : {1, 0}) {
        sent_datagrams.clear();
        std::uint32_t errors = ip_mib[IP_IN_HDR_ERRORS];
        // Travels from the eth1 side to eth0, so the error must go back out of eth1 and carry that
        // interface's address.
        receive(&eth1, testing::build_datagram(udp_header("10.1.0.9", "10.0.0.9", ttl), udp_body(9, 20)));
        auto icmp = icmp_sent();
        ASSERT_EQ(sent_datagrams.size(), 1u) << "only the error leaves";
        ASSERT_EQ(icmp.size(), 1u);
        EXPECT_EQ(icmp[0].message[0], ICMP_TIME_EXCEED);
        EXPECT_EQ(icmp[0].message[1], 0);
        EXPECT_EQ(icmp[0].ip.destination, addr("10.1.0.9"));
        EXPECT_EQ(icmp[0].ip.source, addr("10.1.0.1"));
        EXPECT_EQ(sent_datagrams[0].iface, &eth1);
        EXPECT_EQ(ip_mib[IP_IN_HDR_ERRORS], errors + 1);
    }
}

TEST_F(IpForward, TimeExceededSettingOffSendsNothing) {
    icmp_ttl_exceed_reply = 0;
    receive(&eth1, testing::build_datagram(udp_header("10.1.0.9", "10.0.0.9", 1), udp_body(9, 20)));
    EXPECT_TRUE(icmp_sent().empty());
}

TEST_F(IpForward, LocallyGeneratedLeaveWithOneLessThanGiven) {
    // A TTL of 0 asks for the default of 255, and a local datagram passes the same decrement as a
    // forwarded one, leaving 254; 30 leaves 29. The source 0 is replaced by the address of the
    // outgoing interface.
    ASSERT_EQ(ip_transmit(0, addr("10.1.0.9"), IP_PROTO_UDP, 0, 0, testing::to_chain(udp_body(9, 4)), 0, 0, 0), 0);
    ASSERT_EQ(ip_transmit(0, addr("10.1.0.9"), IP_PROTO_UDP, 0, 30, testing::to_chain(udp_body(9, 4)), 0, 0, 1), 0);
    pump();
    ASSERT_EQ(sent_datagrams.size(), 2u);
    IpHeader first = testing::sent_header(sent_datagrams[0]);
    IpHeader second = testing::sent_header(sent_datagrams[1]);
    EXPECT_EQ(first.ttl, 254);
    EXPECT_EQ(second.ttl, 29);
    EXPECT_EQ(first.source, addr("10.1.0.1"));
    EXPECT_EQ(first.identification, 0);
    EXPECT_EQ(second.identification, 1);
    EXPECT_TRUE(second.dont_fragment);
    EXPECT_EQ(ip_mib[IP_OUT_REQUESTS], 2u);
    EXPECT_EQ(ip_mib[IP_FORW_DATAGRAMS], 0u);
}

TEST_F(IpForward, NoRouteDrawsHostUnreachable) {
    receive(&eth0, testing::build_datagram(udp_header("10.0.0.9", "192.0.2.7"), udp_body(9, 20)));
    auto icmp = icmp_sent();
    ASSERT_EQ(icmp.size(), 1u);
    EXPECT_EQ(icmp[0].message[0], ICMP_DEST_UNREACH);
    EXPECT_EQ(icmp[0].message[1], ICMP_HOST_UNREACH);
    EXPECT_EQ(ip_mib[IP_OUT_NO_ROUTES], 1u);
    // The quote: the offending header and 8 bytes.
    EXPECT_EQ(icmp[0].message.size(), 8u + 20u + 8u);
}

// The MTU of 576 leaves 556 bytes after the 20-byte header, and a fragment that is not the last
// must hold a multiple of 8, so 552 go in. Two such pieces leave 1480 - 1104 = 376 for the third.
TEST_F(IpForward, FifteenHundredBytesOntoMtu576LeaveAs552_552_376) {
    IpHeader h = udp_header("10.0.0.9", "10.1.0.9");
    auto body = payload(1480);
    receive(&eth0, testing::build_datagram(h, body));
    ASSERT_EQ(sent_datagrams.size(), 3u);
    const std::uint16_t sizes[] = {552, 552, 376};
    const std::uint16_t offsets[] = {0, 552, 1104};
    std::vector<std::uint8_t> joined;
    for (int i = 0; i < 3; ++i) {
        IpHeader f = testing::sent_header(sent_datagrams[i]);
        auto data = testing::sent_payload(sent_datagrams[i]);
        EXPECT_EQ(data.size(), sizes[i]);
        EXPECT_EQ(f.offset, offsets[i]);
        EXPECT_EQ(f.more_fragments, i < 2 ? 1 : 0);
        EXPECT_EQ(f.length, sizes[i] + 20);
        EXPECT_EQ(f.ttl, 63);
        EXPECT_EQ(f.identification, 0x1234);
        EXPECT_EQ(internet_checksum_bytes(std::span(sent_datagrams[i].bytes.data(), 20)), 0);
        joined.insert(joined.end(), data.begin(), data.end());
    }
    EXPECT_EQ(joined, body);
    EXPECT_EQ(ip_mib[IP_FRAG_OKS], 1u);
    EXPECT_EQ(ip_mib[IP_FRAG_CREATES], 3u);
}

TEST_F(IpForward, FragmentsOfAFragmentKeepItsOffsetAndMoreFlag) {
    IpHeader h = udp_header("10.0.0.9", "10.1.0.9");
    h.offset = 1480;
    h.more_fragments = 1;
    receive(&eth0, testing::build_datagram(h, payload(1000)));
    ASSERT_EQ(sent_datagrams.size(), 2u);
    IpHeader last = testing::sent_header(sent_datagrams[1]);
    EXPECT_EQ(testing::sent_header(sent_datagrams[0]).offset, 1480);
    EXPECT_EQ(last.offset, 1480 + 552);
    // The flag stays set on the last piece because the incoming fragment was not the end of its
    // datagram.
    EXPECT_EQ(last.more_fragments, 1);
}

TEST_F(IpForward, DontFragmentDrawsFragmentationNeededWithTheMtu) {
    IpHeader h = udp_header("10.0.0.9", "10.1.0.9");
    h.dont_fragment = 1;
    receive(&eth0, testing::build_datagram(h, payload(1480)));
    auto icmp = icmp_sent();
    ASSERT_EQ(icmp.size(), 1u);
    EXPECT_EQ(icmp[0].message[0], ICMP_DEST_UNREACH);
    EXPECT_EQ(icmp[0].message[1], ICMP_FRAG_NEEDED);
    EXPECT_EQ(kernel::read_be16(&icmp[0].message[4]), 0);
    EXPECT_EQ(kernel::read_be16(&icmp[0].message[6]), 576);
    EXPECT_EQ(ip_mib[IP_FRAG_FAILS], 1u);
}

TEST_F(IpForward, MtuTooSmallForOnePieceFailsWithoutLooping) {
    // 27 - 20 leaves 7 bytes, which rounds down to no multiple of 8 above zero; a loop cutting
    // such pieces would never advance.
    eth1.mtu = 27;
    receive(&eth0, testing::build_datagram(udp_header("10.0.0.9", "10.1.0.9"), payload(100)));
    EXPECT_TRUE(sent_datagrams.empty());
    EXPECT_EQ(ip_mib[IP_FRAG_FAILS], 1u);
    // 28 leaves room for exactly 8 bytes, so 20 bytes go out as 8, 8 and 4.
    eth1.mtu = 28;
    receive(&eth0, testing::build_datagram(udp_header("10.0.0.9", "10.1.0.9"), payload(20)));
    ASSERT_EQ(sent_datagrams.size(), 3u);
}

struct OptionCase {
    const char* name;
    std::vector<std::uint8_t> options;
    // Counted from the start of the IP header, so option byte 0 is 20.
    int expect_pointer; // -1: forwarded
};

class IpOptions : public IpForward, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(IpOptions, BadOnesDrawParameterProblem) {
    IpHeader h = udp_header("10.0.0.9", "10.1.0.9");
    const auto& o = GetParam().options;
    // The case must supply a multiple of 4 bytes, since the header length is counted in 4-byte
    // words, and no more than the 40 that an IPv4 header can hold.
    h.option_length = static_cast<std::int8_t>(o.size());
    std::copy(o.begin(), o.end(), h.options);
    receive(&eth0, testing::build_datagram(h, udp_body(9, 4)));
    auto icmp = icmp_sent();
    if (GetParam().expect_pointer < 0) {
        EXPECT_TRUE(icmp.empty());
        ASSERT_EQ(sent_datagrams.size(), 1u);
        return;
    }
    ASSERT_EQ(icmp.size(), 1u);
    EXPECT_EQ(icmp[0].message[0], ICMP_PARAM_PROBLEM);
    EXPECT_EQ(icmp[0].message[4], GetParam().expect_pointer);
    EXPECT_EQ(sent_datagrams.size(), 1u) << "the datagram itself is discarded";
}

// A length fault points at the length byte, or at the type byte when the length is missing, as
// with 23. A route pointer fault points at the pointer byte. With length 7 a pointer of 5 leaves
// fewer than the 4 bytes an address needs and is an error, but a pointer of 8 means the list is
// full, and the datagram goes on.
INSTANTIATE_TEST_SUITE_P(
    Table, IpOptions,
    ::testing::Values(OptionCase{"noopsAndEnd", {1, 1, 1, 0}, -1},
                      OptionCase{"unknownSkipped", {0x44, 4, 0, 0}, -1},
                      OptionCase{"lengthZero", {0x44, 0, 0, 0}, 21},
                      OptionCase{"lengthOne", {0x44, 1, 0, 0}, 21},
                      OptionCase{"lengthPastOptions", {1, 0x44, 8, 0}, 22},
                      OptionCase{"lengthByteMissing", {1, 1, 1, 0x44}, 23},
                      OptionCase{"recordRouteShort", {7, 2, 0, 0}, 21},
                      OptionCase{"recordRoutePointerBelow4", {7, 7, 3, 0, 0, 0, 0, 0}, 22},
                      OptionCase{"recordRoutePointerInsideNoRoom", {7, 7, 5, 0, 0, 0, 0, 0}, 22},
                      OptionCase{"recordRouteFull", {7, 7, 8, 1, 2, 3, 4, 0}, -1},
                      OptionCase{"sourceRoutePointerBelow4", {0x83, 7, 2, 0, 0, 0, 0, 0}, 22}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(IpForward, RecordRouteWritesTheOutgoingAddress) {
    IpHeader h = udp_header("10.0.0.9", "10.1.0.9");
    // Length 11 has room for two addresses. Pointers count from 1 at the type byte, so 4 is the
    // first slot, options[3]; after one address is written it moves to 8.
    std::vector<std::uint8_t> o = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    h.option_length = 12;
    std::copy(o.begin(), o.end(), h.options);
    receive(&eth0, testing::build_datagram(h, udp_body(9, 4)));
    ASSERT_EQ(sent_datagrams.size(), 1u);
    IpHeader out = testing::sent_header(sent_datagrams[0]);
    EXPECT_EQ(out.options[2], 8);
    EXPECT_EQ(kernel::read_be32(&out.options[3]), addr("10.1.0.1"));
    EXPECT_EQ(internet_checksum_bytes(std::span(sent_datagrams[0].bytes.data(), 32)), 0);
}

TEST_F(IpForward, LooseSourceRouteThroughThisHost) {
    IpHeader h = udp_header("10.0.0.9", "10.0.0.1");
    // The one listed hop becomes the new destination, and its slot then records the address of the
    // interface the datagram leaves by.
    std::vector<std::uint8_t> o = {0x83, 7, 4, 10, 1, 0, 9, 0};
    h.option_length = 8;
    std::copy(o.begin(), o.end(), h.options);
    receive(&eth0, testing::build_datagram(h, udp_body(9, 4)));
    ASSERT_EQ(sent_datagrams.size(), 1u);
    IpHeader out = testing::sent_header(sent_datagrams[0]);
    EXPECT_EQ(out.destination, addr("10.1.0.9"));
    EXPECT_EQ(out.options[2], 8);
    EXPECT_EQ(kernel::read_be32(&out.options[3]), addr("10.1.0.1"));
    EXPECT_EQ(internet_checksum_bytes(std::span(sent_datagrams[0].bytes.data(), 28)), 0);
}

TEST_F(IpForward, StrictSourceRouteThroughAGatewayFails) {
    route_add(addr("192.0.2.0"), 24, addr("10.1.0.254"), &eth1, 1, 0, 0);
    IpHeader h = udp_header("10.0.0.9", "10.0.0.1");
    std::vector<std::uint8_t> o = {0x89, 7, 4, 192, 0, 2, 9, 0};
    h.option_length = 8;
    std::copy(o.begin(), o.end(), h.options);
    receive(&eth0, testing::build_datagram(h, udp_body(9, 4)));
    auto icmp = icmp_sent();
    ASSERT_EQ(icmp.size(), 1u);
    EXPECT_EQ(icmp[0].message[1], ICMP_ROUTE_FAIL);
}

TEST_F(IpForward, UnknownProtocolDrawsProtocolUnreachableUnlessBroadcast) {
    IpHeader h = udp_header("10.0.0.9", "10.0.0.1");
    h.protocol = 50;
    // The broadcast is counted but gets no answer, or one frame could draw a reply from a whole
    // network of hosts.
    receive(&eth0, testing::build_datagram(h, payload(30)), 1);
    EXPECT_TRUE(icmp_sent().empty());
    receive(&eth0, testing::build_datagram(h, payload(30)));
    auto icmp = icmp_sent();
    ASSERT_EQ(icmp.size(), 1u);
    EXPECT_EQ(icmp[0].message[1], ICMP_PROT_UNREACH);
    EXPECT_EQ(ip_mib[IP_IN_UNKNOWN_PROTOS], 2u);
    EXPECT_EQ(ip_mib[IP_IN_DELIVERS], 2u);
}

TEST_F(IpForward, RawEndpointGetsACopyWithTheHeader) {
    raw_upcalls = 0;
    RawIpEndpoint* e = raw_ip_create(50, [](RawIpEndpoint*) { ++raw_upcalls; });
    IpHeader h = udp_header("10.0.0.9", "10.0.0.1");
    h.protocol = 50;
    auto datagram = testing::build_datagram(h, payload(30));
    receive(&eth0, datagram);
    EXPECT_EQ(raw_upcalls, 1);
    ASSERT_NE(e->receive_queue, nullptr);
    EXPECT_EQ(testing::to_bytes(e->receive_queue), datagram);
    EXPECT_TRUE(icmp_sent().empty()) << "a raw endpoint took it";
    // Deletion leaves the endpoint linked until a later delivery unlinks it, so e must not be used
    // after this call. With nobody left to take protocol 50, that delivery draws the unreachable
    // message again.
    raw_ip_delete(e);
    receive(&eth0, datagram);
    EXPECT_EQ(raw_ip_endpoints, nullptr) << "unlinked by the next delivery";
    EXPECT_EQ(icmp_sent().size(), 1u);
}

TEST_F(IpForward, ReceivedBroadcastAddressIsNotForwarded) {
    // Neither frame is marked as a link broadcast, so the destination addresses alone must stop
    // them: one for the network on eth1, the other for all hosts.
    receive(&eth0, testing::build_datagram(udp_header("10.0.0.9", "10.1.255.255"), udp_body(9, 4)));
    receive(&eth0, testing::build_datagram(udp_header("10.0.0.9", "255.255.255.255"), udp_body(9, 4)));
    pump();
    EXPECT_TRUE(sent_datagrams.empty());
}

TEST_F(IpForward, AccessListOnTheOutputInterface) {
    IpAccessRule deny_udp_9;
    deny_udp_9.verdict = -1;
    deny_udp_9.protocol = IP_PROTO_UDP;
    deny_udp_9.iface = &eth1;
    deny_udp_9.low_port = 9;
    deny_udp_9.high_port = 12;
    ASSERT_EQ(ip_access_add(deny_udp_9), 0);
    // Returns how many datagrams other than ICMP got out, so the host unreachable sent back for a
    // denial does not count as a pass.
    auto send = [&](std::uint16_t port, std::uint8_t protocol, const char* to) {
        sent_datagrams.clear();
        IpHeader h = udp_header("10.0.0.9", to);
        h.protocol = protocol;
        receive(&eth0, testing::build_datagram(h, udp_body(port, 4)));
        pump();
        int out = 0;
        for (auto& d : sent_datagrams) out += testing::sent_header(d).protocol != IP_PROTO_ICMP;
        return out;
    };
    // Without a permit rule everything else through eth1 is denied too.
    EXPECT_EQ(send(9, IP_PROTO_UDP, "10.1.0.9"), 0);
    EXPECT_EQ(send(13, IP_PROTO_UDP, "10.1.0.9"), 0);
    EXPECT_EQ(send(80, IP_PROTO_TCP, "10.1.0.9"), 0);
    EXPECT_EQ(send(9, IP_PROTO_UDP, "10.0.0.9"), 1) << "other interfaces are untouched";
    // Left at its defaults the rule permits everything on eth1. It is added after the denial, and
    // the first match decides, so ports 9 to 12 over UDP stay closed.
    IpAccessRule permit_all;
    permit_all.iface = &eth1;
    ASSERT_EQ(ip_access_add(permit_all), 0);
    EXPECT_EQ(send(9, IP_PROTO_UDP, "10.1.0.9"), 0);
    EXPECT_EQ(send(12, IP_PROTO_UDP, "10.1.0.9"), 0);
    EXPECT_EQ(send(13, IP_PROTO_UDP, "10.1.0.9"), 1);
    EXPECT_EQ(send(9, IP_PROTO_TCP, "10.1.0.9"), 1);
    EXPECT_EQ(send(8, IP_PROTO_UDP, "10.1.0.9"), 1);
    // A denial answers with host unreachable and counts as no route.
    send(10, IP_PROTO_UDP, "10.1.0.9");
    ASSERT_EQ(sent_datagrams.size(), 1u);
    EXPECT_EQ(testing::sent_payload(sent_datagrams[0])[1], ICMP_HOST_UNREACH);
}

TEST_F(IpForward, AccessRulesMatchMaskedAddressesAndDelete) {
    IpAccessRule r;
    r.verdict = -1;
    r.destination = addr("10.1.2.0");
    r.destination_bits = 24;
    r.iface = &eth1;
    ip_access_add(r);
    IpAccessRule any;
    any.iface = &eth1;
    ip_access_add(any);
    const IpAccessRule* g = ip_access_group(&eth1);
    EXPECT_EQ(ip_access_check(g, 17, addr("10.0.0.9"), addr("10.1.2.77"), 0), -1);
    EXPECT_EQ(ip_access_check(g, 17, addr("10.0.0.9"), addr("10.1.3.77"), 0), 0);
    // Stored with bits beyond its prefix, an address never matches.
    IpAccessRule odd = r;
    odd.destination = addr("10.1.2.5");
    EXPECT_EQ(ip_access_check(&odd, 17, 0, addr("10.1.2.5"), 0), -1);
    // A check without a match also returns -1, so the denying rule above cannot tell a match from
    // a miss; with verdict 0 a match would return 0.
    odd.verdict = 0;
    EXPECT_EQ(ip_access_check(&odd, 17, 0, addr("10.1.2.5"), 0), -1);
    EXPECT_EQ(ip_access_delete(r), 0);
    EXPECT_EQ(ip_access_check(ip_access_group(&eth1), 17, addr("10.0.0.9"), addr("10.1.2.77"), 0), 0);
    // A rule is found for deletion by its contents, and a second attempt finds none.
    EXPECT_EQ(ip_access_delete(r), -1);
    ip_interface_detached(&eth1);
    EXPECT_EQ(ip_access_group(&eth1), nullptr);
}

TEST_F(IpForward, HeardListReusesTheLeastRecentlyHeard) {
    heard_max = 2;
    eth0.flags |= link::IF_IP_ACCESS;
    for (const char* from : {"10.0.0.7", "10.0.0.8", "10.0.0.7", "10.0.0.9"})
        receive(&eth0, testing::build_datagram(udp_header(from, "10.1.0.9"), udp_body(9, 4)));
    ASSERT_NE(heard_list, nullptr);
    EXPECT_EQ(heard_count, 2);
    EXPECT_EQ(heard_list->address, addr("10.0.0.9"));
    EXPECT_EQ(heard_list->packets, 1u);
    ASSERT_NE(heard_list->next, nullptr);
    EXPECT_EQ(heard_list->next->address, addr("10.0.0.7"));
    EXPECT_EQ(heard_list->next->packets, 2u);
    ip_interface_detached(&eth0);
    EXPECT_EQ(heard_list, nullptr);
    EXPECT_EQ(heard_count, 0);
}

TEST_F(IpForward, LowMemoryDropsUnicastButDeliversBroadcasts) {
    // Puts the global threshold back on scope exit, also when a failed ASSERT leaves the test
    // early. It must be constructed before the assignment below, as it saves the value at that
    // moment.
    struct Threshold {
        std::uint32_t saved = kernel::memory_threshold;
        ~Threshold() { kernel::memory_threshold = saved; }
    } restore;
    kernel::memory_threshold = 0xffffffffu;
    receive(&eth0, testing::build_datagram(udp_header("10.0.0.9", "10.1.0.9"), udp_body(9, 4)));
    auto icmp = icmp_sent();
    ASSERT_EQ(icmp.size(), 1u);
    EXPECT_EQ(icmp[0].message[0], ICMP_SOURCE_QUENCH);
    IpHeader h = udp_header("10.0.0.9", "10.0.0.1");
    h.protocol = 50;
    // The same shortage does not stop a frame marked as broadcast: it is delivered locally, and
    // the counter shows that the unicast datagram before it was not.
    receive(&eth0, testing::build_datagram(h, payload(4)), 1);
    EXPECT_EQ(ip_mib[IP_IN_DELIVERS], 1u);
}

} // namespace
} // namespace quoll::ip
