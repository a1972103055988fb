// Ping and route tracing: the requests sent, the replies taken and refused,
// the round-trip arithmetic, the probes' matching replies and the settings.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "console/command.h"
#include "ip/hop.h"
#include "ip/icmp.h"
#include "ip/ping.h"
#include "kernel/timer.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/ip_net.h"

namespace quoll::ip {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::addr;
using testing::sent_datagrams;

Bytes icmp_message(std::uint8_t type, std::uint8_t code, std::uint16_t identifier, std::uint16_t sequence,
                   const Bytes& data) {
    Bytes m(8);
    m[0] = type;
    m[1] = code;
    kernel::write_be16(&m[4], identifier);
    kernel::write_be16(&m[6], sequence);
    m.insert(m.end(), data.begin(), data.end());
    kernel::write_be16(&m[2], internet_checksum_bytes(m));
    return m;
}

Bytes stamp(std::uint32_t ms) {
    return {static_cast<std::uint8_t>(ms), static_cast<std::uint8_t>(ms >> 8), static_cast<std::uint8_t>(ms >> 16),
            static_cast<std::uint8_t>(ms >> 24)};
}

TEST(PingArithmetic, SmoothedRttDeviationAndPercentage) {
    PingRecord r;
    ping_account(r, 100);
    EXPECT_EQ(r.replies, 1);
    EXPECT_EQ(r.smoothed_rtt, 100);
    EXPECT_EQ(r.mean_deviation, 0);
    ping_account(r, 20);
    EXPECT_EQ(r.smoothed_rtt, 90);
    EXPECT_EQ(r.mean_deviation, 20);
    EXPECT_EQ(ping_percentage(3, 4), 75u);
    EXPECT_EQ(ping_percentage(1, 3), 33u);
    EXPECT_EQ(ping_percentage(5, 0), 0u);
    // Forged stamps give absurd times; the sums wrap and never overflow.
    PingRecord forged;
    for (std::uint32_t rtt : {0xFFFFFFF0u, 0x7FFFFFFFu, 0x80000000u, 5u, 0xFFFFFFFFu}) ping_account(forged, rtt);
    EXPECT_EQ(forged.replies, 5);
}

class PingTest : public testing::IpNetTest {
protected:
    void TearDown() override {
        icmp_echo_accept = 1;
        IpNetTest::TearDown();
    }
    // An echo reply to the host from 10.0.0.9.
    void reply(std::uint16_t identifier, const Bytes& data) {
        IpHeader h;
        h.source = addr("10.0.0.9");
        h.destination = addr("10.0.0.1");
        h.protocol = IP_PROTO_ICMP;
        h.ttl = 64;
        receive(&eth0, testing::build_datagram(h, icmp_message(ICMP_ECHO_REPLY, 0, identifier, 1, data)));
    }
    int one_shot(const char* target, const char* length = nullptr) {
        char word[] = "ping";
        std::string host = target;
        std::string size = length ? length : "";
        char* argv[] = {word, host.data(), size.data(), nullptr};
        return ping_command(length ? 3 : 2, argv, nullptr);
    }
};

TEST_F(PingTest, RequestsCarryTheStampAndFiller) {
    const int s = sock::sock_create(sock::AF_INTERNET, 2, IP_PROTO_ICMP);
    for (std::uint16_t length : {0, 56, 40000}) {
        sent_datagrams.clear();
        const std::uint32_t before = kernel::clock_ms();
        ping_send_echo(s, addr("10.0.0.9"), 7, 300, length);
        pump();
        std::vector<std::uint8_t> whole;
        for (const auto& d : sent_datagrams) {
            const Bytes part = testing::sent_payload(d);
            whole.insert(whole.end(), part.begin(), part.end());
        }
        const std::size_t filler = length > PING_DATA_MAX ? PING_DATA_MAX : length;
        ASSERT_EQ(whole.size(), 12 + filler) << length;
        EXPECT_EQ(whole[0], ICMP_ECHO);
        EXPECT_EQ(kernel::read_be16(&whole[4]), 300);
        EXPECT_EQ(kernel::read_be16(&whole[6]), 7);
        const std::uint32_t at = whole[8] | (whole[9] << 8) | (whole[10] << 16) | (std::uint32_t{whole[11]} << 24);
        EXPECT_LE(at - before, 1000u);
        EXPECT_EQ(std::count(whole.begin() + 12, whole.end(), PING_FILLER), static_cast<long>(filler));
    }
    EXPECT_EQ(icmp_mib[ICMP_OUT_ECHOS], 3u);
    EXPECT_EQ(icmp_mib[ICMP_OUT_MSGS], 3u);
    sock::sock_close(s);
}

TEST_F(PingTest, OneShotReplyGoesOnlyToTheSocketThatAsked) {
    testing::OutputCapture capture;
    const int out = kernel::current_process->output;
    const int open_before = sock::sockets_open();
    ASSERT_EQ(one_shot("10.0.0.9"), 0);
    EXPECT_EQ(capture.take(), "Resolving 10.0.0.9... ");
    EXPECT_EQ(sock::sockets_open(), open_before) << "the raw socket is closed at once";
    pump();
    ASSERT_EQ(sent_datagrams.size(), 1u);
    EXPECT_EQ(testing::sent_payload(sent_datagrams[0]).size(), 12u);

    reply(static_cast<std::uint16_t>(out), stamp(kernel::clock_ms()));
    EXPECT_EQ(capture.take(), "10.0.0.9: rtt 0\n");
    reply(static_cast<std::uint16_t>(out), Bytes{1, 2});
    EXPECT_EQ(capture.take(), "ICMP timestamp missing in 10.0.0.9 response\n");
    // An absurd stamp prints its 32-bit figure.
    reply(static_cast<std::uint16_t>(out), stamp(kernel::clock_ms() + 1));
    EXPECT_EQ(capture.take(), "10.0.0.9: rtt 4294967295\n");

    // Forged replies naming sockets that asked for nothing, or a socket
    // that took the number of one that did: nothing anywhere.
    const int other = sock::sock_create(sock::AF_LOCAL, 0, 0);
    reply(static_cast<std::uint16_t>(other), stamp(0));
    EXPECT_EQ(sock::sock_queued(other, 0), 0);
    reply(999, stamp(0));
    icmp_echo_accept = 0;
    reply(static_cast<std::uint16_t>(out), stamp(0));
    EXPECT_EQ(capture.take(), "");
    icmp_echo_accept = 1;
    sock::sock_close(other);
    EXPECT_EQ(icmp_mib[ICMP_IN_ECHO_REPS], 6u);
}

TEST_F(PingTest, ReplyToAReusedNumberIsNotShown) {
    int number = -1;
    {
        testing::OutputCapture capture;
        number = kernel::current_process->output;
        one_shot("10.0.0.9");
        capture.take();
    }
    // The number comes round again once the others are used up.
    int reused = -1;
    for (int i = 0; i < 40000 && reused < 0; ++i) {
        const int s = sock::sock_create(sock::AF_LOCAL, 0, 0);
        if (s == number) reused = s;
        else sock::sock_close(s);
    }
    ASSERT_EQ(reused, number);
    reply(static_cast<std::uint16_t>(reused), stamp(0));
    EXPECT_EQ(sock::sock_queued(reused, 0), 0);
    sock::sock_close(reused);
}

TEST_F(PingTest, ReplyLineThatFindsNoRoomIsDropped) {
    testing::OutputCapture capture;
    const int out = kernel::current_process->output;
    one_shot("10.0.0.9");
    std::string full(3000, 'x');
    sock::sock_write_nowait(out, full.data(), full.size());
    const std::uint32_t before = ping_replies_dropped;
    reply(static_cast<std::uint16_t>(out), stamp(kernel::clock_ms()));
    EXPECT_EQ(ping_replies_dropped, before + 1);
    ping_replies_dropped = before; // "icmp status" shows the count to later tests
    const std::string got = capture.take();
    EXPECT_EQ(got.find("rtt"), std::string::npos);
}

TEST_F(PingTest, UnknownHostAndConsoleOnlyForms) {
    testing::OutputCapture capture;
    EXPECT_EQ(one_shot("0.0.0.0"), 1);
    EXPECT_EQ(capture.take(), "Resolving 0.0.0.0... Unknown host 0.0.0.0\n");
    // Repeating pings and route traces belong to the console.
    char word[] = "ping", host[] = "10.0.0.9", size[] = "0", interval[] = "1000";
    char* argv[] = {word, host, size, interval, nullptr};
    EXPECT_EQ(ping_command(4, argv, nullptr), 0);
    char hop[] = "hop", check[] = "check";
    char* hop_argv[] = {hop, check, host, nullptr};
    EXPECT_EQ(hop_command(3, hop_argv, nullptr), 0);
    testing::run_others();
    EXPECT_EQ(capture.take(), "");
    pump();
    EXPECT_TRUE(sent_datagrams.empty());
}

// ---- route tracing -------------------------------------------------------------

constexpr std::uint16_t LOCAL_PORT = 1030;
constexpr std::uint16_t PROBE_PORT = 33436;

// An ICMP message quoting a probe: its IP header (20 bytes) and UDP header.
Bytes quoting(std::uint8_t type, std::uint8_t code, std::uint16_t from_port, std::uint16_t to_port,
              std::uint8_t protocol = IP_PROTO_UDP, std::size_t quote = 28) {
    IpHeader h;
    h.source = addr("10.0.0.1");
    h.destination = addr("10.1.0.9");
    h.protocol = protocol;
    h.ttl = 1;
    h.length = 28;
    Bytes udp(8);
    kernel::write_be16(&udp[0], from_port);
    kernel::write_be16(&udp[2], to_port);
    kernel::write_be16(&udp[4], 8);
    Bytes q = testing::build_datagram(h, udp);
    q.resize(quote);
    return icmp_message(type, code, 0, 0, q);
}

TEST(HopReplies, OnlyWholeQuotesOfTheProbeMatch) {
    Bytes lying_ihl = quoting(11, 0, LOCAL_PORT, PROBE_PORT);
    lying_ihl[8] = 0x4f; // a 60-byte header in a 28-byte quote
    struct Case {
        const char* name;
        Bytes message;
        bool matches;
    } cases[] = {
        {"time exceeded", quoting(11, 0, LOCAL_PORT, PROBE_PORT), true},
        {"port unreachable", quoting(3, 3, LOCAL_PORT, PROBE_PORT), true},
        {"net prohibited", quoting(3, 9, LOCAL_PORT, PROBE_PORT), true},
        {"reassembly time exceeded", quoting(11, 1, LOCAL_PORT, PROBE_PORT), false},
        {"earlier probe", quoting(11, 0, LOCAL_PORT, PROBE_PORT - 1), false},
        {"other sender", quoting(11, 0, LOCAL_PORT + 1, PROBE_PORT), false},
        {"quoted TCP", quoting(3, 3, LOCAL_PORT, PROBE_PORT, IP_PROTO_TCP), false},
        {"4 UDP bytes", quoting(3, 3, LOCAL_PORT, PROBE_PORT, IP_PROTO_UDP, 24), false},
        {"half a header", quoting(3, 3, LOCAL_PORT, PROBE_PORT, IP_PROTO_UDP, 12), false},
        {"lying header length", lying_ihl, false},
        {"echo reply", icmp_message(0, 0, 1, 1, {}), false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        std::uint8_t type = 0xff, code = 0xff;
        EXPECT_EQ(hop_reply_matches(c.message, LOCAL_PORT, PROBE_PORT, type, code), c.matches) << c.name;
        if (c.matches) {
            EXPECT_EQ(type, c.message[0]);
            EXPECT_EQ(code, c.message[1]);
        }
    }
}

class HopSettingsTest : public testing::KernelTest {
protected:
    void TearDown() override {
        hop_settings = HopSettings{};
        KernelTest::TearDown();
    }
    std::string run(const char* sub, const char* value) {
        char hop[] = "hop";
        std::string s = sub, v = value ? value : "";
        char* argv[] = {hop, s.data(), v.data(), nullptr};
        testing::OutputCapture capture;
        hop_command(value ? 3 : 2, argv, nullptr);
        return capture.take();
    }
};

TEST_F(HopSettingsTest, OutOfRangeValuesKeepTheOldOne) {
    EXPECT_EQ(run("queries", "6"), "Must be  0 < x <= 5\n");
    EXPECT_EQ(hop_settings.queries, 3);
    EXPECT_EQ(run("queries", "0"), "Must be  0 < x <= 5\n");
    run("queries", "1");
    EXPECT_EQ(hop_settings.queries, 1);
    EXPECT_EQ(run("maxwait", "0"), "Must be > 0\n");
    EXPECT_EQ(hop_settings.maxwait, 5);
    EXPECT_EQ(run("maxttl", "256"), "Must be  0 < x <= 255\n");
    EXPECT_EQ(hop_settings.maxttl, 30);
    run("maxttl", "255");
    EXPECT_EQ(hop_settings.maxttl, 255);
    EXPECT_NE(run("maxwait", nullptr).find("# secs to wait for reply to query"), std::string::npos);
    run("trace", "on");
    EXPECT_EQ(hop_settings.trace, 1);
}

} // namespace
} // namespace quoll::ip
