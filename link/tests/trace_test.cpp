// The packet tracer: the decoded lines, the dumps, trace_packet's choices
// (directions, broadcasts, colours, the console's screen check, a socket
// with no room) and trace files, text and pcap.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/session.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "kernel/timer.h"
#include "link/ethernet_format.h"
#include "link/hex_dump.h"
#include "link/interface.h"
#include "link/pcap.h"
#include "link/trace.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/ip_net.h"
#include "tests/support/kernel_fixture.h"
#include "transport/tcp.h"
#include "transport/udp.h"

namespace quoll::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::addr;

ip::IpHeader ip_header(std::uint8_t protocol, const char* from = "192.0.2.1", const char* to = "192.0.2.2") {
    ip::IpHeader h;
    h.source = addr(from);
    h.destination = addr(to);
    h.protocol = protocol;
    h.ttl = 64;
    return h;
}

// A transport segment with its checksum over the pseudo-header.
void set_checksum(Bytes& segment, std::size_t at, const ip::IpHeader& h) {
    // The sum covers the segment as it stands, so the checksum field at offset at (6 for UDP, 16
    // for TCP) must still be zero here. The result goes into segment; the chain serves only for
    // the sum and is freed below.
    kernel::PacketBuffer* b = testing::to_chain(segment);
    ip::PseudoHeader pseudo{h.source, h.destination, h.protocol, static_cast<std::uint16_t>(segment.size())};
    kernel::write_be16(segment.data() + at, ip::internet_checksum(&pseudo, b, static_cast<std::uint16_t>(segment.size())));
    kernel::chain_free(b);
}

// Builds a whole datagram: 20 bytes of IP header, 8 of UDP header, then the data. "x" therefore
// gives a UDP length of 9 and a datagram of 29 bytes, numbers the tests below rely on.
Bytes udp_datagram(std::uint16_t from, std::uint16_t to, const std::string& data, bool good_checksum = true) {
    ip::IpHeader h = ip_header(ip::IP_PROTO_UDP);
    Bytes seg(8 + data.size());
    transport::emit_udp_header({from, to, static_cast<std::uint16_t>(seg.size()), 0}, seg);
    std::memcpy(seg.data() + 8, data.data(), data.size());
    set_checksum(seg, 6, h);
    // Flipped after the sum is stored, so the lengths and ports stay valid and the checksum is all
    // that is wrong.
    if (!good_checksum) seg[6] ^= 0x40;
    return testing::build_datagram(h, seg);
}

// The rest goes in from byte 8, so bytes 4 to 7 stay zero. Bytes 2 and 3 are also still zero while
// the sum is taken, as the checksum requires, and are filled last.
Bytes icmp_message(std::uint8_t type, std::uint8_t code, const Bytes& rest) {
    Bytes m(8 + rest.size());
    m[0] = type;
    m[1] = code;
    std::copy(rest.begin(), rest.end(), m.begin() + 8);
    kernel::write_be16(m.data() + 2, ip::internet_checksum_bytes(m));
    return m;
}

// Lays out 6 bytes of destination, 6 of source and the type high byte first, 14 in all. No padding
// to the Ethernet minimum is added, so a 28-byte ARP message makes a frame of 42 bytes.
Bytes ether_frame(const Bytes& destination, std::uint16_t type, const Bytes& payload) {
    Bytes f = destination;
    const Bytes source = {0x02, 0, 0, 0, 0, 0x01};
    f.insert(f.end(), source.begin(), source.end());
    f.push_back(static_cast<std::uint8_t>(type >> 8));
    f.push_back(static_cast<std::uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The low bit of the first byte is the group bit: clear in CARD, which makes it a unicast address,
// and set in BROADCAST.
const Bytes CARD = {0x02, 0, 0, 0, 0, 0x02};
const Bytes BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Returns the decoder's text for one packet. As the comparison sits in here, each test that
// decodes through this helper also checks that the packet survived, and EXPECT rather than ASSERT
// lets the chain be freed after a mismatch.
std::string decode(std::uint16_t link_class, const Bytes& packet, std::uint16_t flags = 0, int colour = 0,
                   std::uint16_t split = 0) {
    kernel::PacketBuffer* chain = testing::to_chain(packet, split);
    std::string out;
    trace_decode(out, link_class, chain, flags, colour);
    // The packet itself is never changed by tracing.
    EXPECT_EQ(testing::to_bytes(chain), packet);
    kernel::chain_free(chain);
    return out;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class TraceTest : public testing::KernelTest {};

// The MSS option adds 4 bytes to the 20 of the TCP header, so the IP length is 20 + 24 = 44. The
// sequence number is shown in hex after an x, the window and MSS in decimal.
TEST_F(TraceTest, TcpSynWithMss) {
    ip::IpHeader h = ip_header(ip::IP_PROTO_TCP);
    transport::TcpHeader t;
    t.source = 1024;
    t.destination = 21;
    t.sequence = 0x1a2b;
    t.syn = 1;
    t.window = 4096;
    t.mss = 1460;
    Bytes seg(transport::tcp_header_size(t));
    transport::emit_tcp_header(t, seg);
    set_checksum(seg, 16, h);
    EXPECT_EQ(decode(CLASS_IP, testing::build_datagram(h, seg)),
              "IP: len 44 192.0.2.1->192.0.2.2 ihl 20 ttl 64 prot TCP\n"
              "TCP: 1024->21 Seq x1a2b SYN Wnd 4096 MSS 1460\n");
}

TEST_F(TraceTest, FragmentsAndQuotedDatagrams) {
    ip::IpHeader second = ip_header(ip::IP_PROTO_UDP);
    second.identification = 7;
    // With a fragment offset other than zero the 80 bytes are the middle of a datagram, not a UDP
    // header, so the expected text has neither a protocol nor a UDP line.
    second.offset = 1480;
    EXPECT_EQ(decode(CLASS_IP, testing::build_datagram(second, Bytes(80, 0x55))),
              "IP: len 100 192.0.2.1->192.0.2.2 ihl 20 ttl 64 id 7 offs 1480\n");

    // A port unreachable quotes the datagram's header and 8 bytes after it.
    Bytes offending = udp_datagram(5000, 7, "abc");
    // Keeps the 20-byte IP header and the 8-byte UDP header and cuts "abc" off. The quoted headers
    // still claim 31 and 11 bytes, and the decoder has to show those lengths without calling the
    // quote bad. The outer datagram is 20 + 8 + 28 = 56 bytes.
    offending.resize(28);
    ip::IpHeader reply = ip_header(ip::IP_PROTO_ICMP, "192.0.2.2", "192.0.2.1");
    EXPECT_EQ(decode(CLASS_IP, testing::build_datagram(reply, icmp_message(3, 3, offending)), 0, 0, 30),
              "IP: len 56 192.0.2.2->192.0.2.1 ihl 20 ttl 64 prot ICMP\n"
              "ICMP: type Unreachable code Port\n"
              "Returned IP: len 31 192.0.2.1->192.0.2.2 ihl 20 ttl 64 prot UDP\n"
              "UDP: len 11 5000->7 Data 3\n");
}

TEST_F(TraceTest, EthernetAndArp) {
    // Hardware type 1, protocol 0x0800, address lengths 6 and 4, operation 1, then the sender's
    // and the target's address pairs. The target's hardware address is zero, being what the
    // request asks for.
    Bytes arp = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 1, 192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 192, 0, 2, 2};
    EXPECT_EQ(decode(CLASS_ETHERNET, ether_frame(BROADCAST, ETHER_TYPE_ARP, arp)),
              "Ether: len 42 02:00:00:00:00:01->ff:ff:ff:ff:ff:ff type ARP\n"
              "ARP: len 28 hwtype 10 Mb Ethernet prot IP op REQUEST\n"
              "sender IPaddr 192.0.2.1 hwaddr 02:00:00:00:00:01\n"
              "target IPaddr 192.0.2.2 hwaddr 00:00:00:00:00:00\n");
    // Hardware without an address formatter: the bytes, the length and the protocol shown.
    Bytes arcnet = {0, 7, 8, 0, 1, 4, 0, 2, 0x0a, 192, 0, 2, 1, 0x0b, 192, 0, 2, 2};
    // One-byte hardware addresses make the message 8 + 2 * (1 + 4) = 18 bytes, and the frame 32.
    // The RARP type takes the same path as ARP but is named REVARP.
    EXPECT_EQ(decode(CLASS_ETHERNET, ether_frame(CARD, ETHER_TYPE_RARP, arcnet)),
              "Ether: len 32 02:00:00:00:00:01->02:00:00:00:00:02 type REVARP\n"
              "ARP: len 18 hwtype Arcnet hwlen 1 prot 0x800 prlen 4 op REPLY\n"
              "sender hwaddr 0a\ntarget hwaddr 0b\n");
    // A type the decoder has no name for is shown in hex, and its 40 bytes of payload get no line
    // of their own.
    EXPECT_EQ(decode(CLASS_ETHERNET, ether_frame(CARD, 0x86dd, Bytes(40))),
              "Ether: len 54 02:00:00:00:00:01->02:00:00:00:00:02 type 0x86dd\n");
}

TEST_F(TraceTest, BadHeadersAndChecksums) {
    ip::IpHeader icmp = ip_header(ip::IP_PROTO_ICMP);
    Bytes bad_ip_checksum = testing::build_datagram(icmp, icmp_message(8, 0, {}));
    // Byte 10 is the high byte of the IP header checksum, so the rest of the header stays valid.
    bad_ip_checksum[10] ^= 1;
    Bytes lying_ihl = testing::build_datagram(icmp, {});
    // Version 4 with a header length of 15 words: 60 bytes claimed where only 20 exist.
    lying_ihl[0] = 0x4f;
    Bytes short_ihl = lying_ihl;
    // Four words are 16 bytes, below the 20 that an IP header needs at least.
    short_ihl[0] = 0x44;
    Bytes lying_offset = testing::build_datagram(ip_header(ip::IP_PROTO_TCP), Bytes(20));
    // Byte 12 of the TCP header holds the data offset in its high four bits: 15 words, or 60
    // bytes, in a segment of 20.
    lying_offset[20 + 12] = 0xf0;
    // Hardware addresses of 17 bytes would need 8 + 2 * (17 + 4) = 50 bytes of message, and there
    // are 28.
    Bytes arp_too_long = {0, 1, 8, 0, 17, 4, 0, 1};
    arp_too_long.resize(28);
    struct Case {
        const char* name;
        std::uint16_t link_class;
        Bytes packet;
        const char* expected;
    } cases[] = {
        {"ihl 4", CLASS_IP, short_ihl, "IP: bad header\n"},
        {"ihl past the bytes", CLASS_IP, lying_ihl, "IP: bad header\n"},
        {"tcp offset past the bytes", CLASS_IP, lying_offset, "TCP: bad header\n"},
        {"udp short", CLASS_IP, testing::build_datagram(ip_header(ip::IP_PROTO_UDP), Bytes(4)), "UDP: bad header\n"},
        {"icmp short", CLASS_IP, testing::build_datagram(icmp, Bytes(4)), "ICMP: bad header\n"},
        {"udp checksum", CLASS_IP, udp_datagram(53, 53, "x", false), " CHECKSUM ERROR ("},
        {"ip checksum", CLASS_IP, bad_ip_checksum, " CHECKSUM ERROR ("},
        {"runt frame", CLASS_ETHERNET, Bytes(10), "Ether: bad header\n"},
        {"arp hardware length", CLASS_ETHERNET, ether_frame(CARD, ETHER_TYPE_ARP, arp_too_long), " bad packet\n"},
        {"empty", CLASS_IP, {}, "empty packet!!\n"},
        {"other protocol", CLASS_IP, testing::build_datagram(ip_header(47), Bytes(4)), " prot 47\n"},
    };
    for (const Case& c : cases) {
        // An empty packet is handed over as a null chain, bypassing decode and its to_chain.
        const std::string out = c.packet.empty() ? [] {
            std::string o;
            trace_decode(o, CLASS_IP, nullptr, 0, 0);
            return o;
        }()
                                                 : decode(c.link_class, c.packet);
        // Looks for a fragment of the output, since some cases print valid lines before the
        // complaint and the checksum messages go on with a value.
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.name << ": " << out;
    }
    // A good UDP datagram has no checksum complaint, nor one that sent none.
    EXPECT_EQ(decode(CLASS_IP, udp_datagram(53, 53, "x")).find("CHECKSUM"), std::string::npos);
}

// Datagrams nested in datagrams: decoded 4 levels deep, never further.
Bytes nested(int depth) {
    Bytes inner = testing::build_datagram(ip_header(ip::IP_PROTO_UDP), Bytes(8));
    // The innermost datagram is UDP and counts as the first level; protocol 4, IP in IP, wraps it
    // depth - 1 times. nested(3) is two wrappers around one UDP datagram.
    for (int i = 1; i < depth; ++i) inner = testing::build_datagram(ip_header(4), inner);
    return inner;
}

TEST_F(TraceTest, NestingStopsAtFourLevels) {
    const std::string deep = decode(CLASS_IP, nested(70));
    // The UDP header lies behind 70 IP headers, so stopping at four means it is not reached at
    // all.
    EXPECT_EQ(count_of(deep, "IP: "), 4) << deep;
    EXPECT_EQ(count_of(deep, "UDP"), 0);
    const std::string shallow = decode(CLASS_IP, nested(3));
    EXPECT_EQ(count_of(shallow, "IP: "), 3);
    // The eight zero bytes read as a UDP header with both ports and the length 0, which is shown
    // as it stands rather than reported as bad.
    EXPECT_EQ(count_of(shallow, "UDP: len 0 0->0"), 1);
    // Errors quoting errors quoting errors.
    Bytes quote = testing::build_datagram(ip_header(ip::IP_PROTO_UDP), Bytes(8));
    // Type 11 is time exceeded. Ten rounds put 11 IP headers in a row; the outermost uses one of
    // the four levels, which leaves three to be printed as "Returned".
    for (int i = 0; i < 10; ++i) quote = testing::build_datagram(ip_header(ip::IP_PROTO_ICMP), icmp_message(11, 0, quote));
    EXPECT_EQ(count_of(decode(CLASS_IP, quote), "Returned "), 3);
}

TEST_F(TraceTest, Dumps) {
    Bytes twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(static_cast<std::uint8_t>('A' + i));
    // 0xC2 AND 0x7F is 0x42, so a B appears while the hex column keeps c2. 0x7F is a control
    // character and appears as a dot.
    twenty[1] = 0xC2; // the character shown is the byte AND 0x7F
    twenty[2] = 0x7F;
    // For link class 9 no header lines are expected: the text begins straight with the dump.
    const std::string hex = decode(9, twenty, TRACE_HEX);
    const std::string first = hex.substr(0, hex.find('\n') + 1);
    const std::string second = hex.substr(first.size());
    EXPECT_EQ(first, "0000  41 c2 7f 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  AB.DEFGHIJKLMNOP\n");
    // The characters start at column 55 whatever the length of the line: 6 for the offset, 47 for
    // sixteen hex bytes and 2 spaces. Here the offset and four bytes take 17, so 38 spaces fill
    // the gap.
    EXPECT_EQ(second, "0010  51 52 53 54" + std::string(55 - 17, ' ') + "QRST\n");

    // The ASCII dump puts 64 characters on a line, so 70 bytes leave 6 for the line at offset
    // 0x40. Byte 10 is a newline and must come out as a dot, or it would break the line.
    Bytes seventy(70, 'x');
    seventy[0] = 10;
    const std::string ascii = decode(9, seventy, TRACE_ASCII, 1);
    EXPECT_EQ(ascii, "\033[36m0000  ." + std::string(63, 'x') + "\n0040  xxxxxx\n\033[37m");

    // After the headers only what they left is shown as characters.
    EXPECT_NE(decode(CLASS_IP, udp_datagram(1, 2, "hello"), TRACE_ASCII).find("\n0000  hello\n"), std::string::npos);

    char line[HEX_DUMP_LINE];
    // With no bytes, and so a null pointer, the line is still padded: 55 columns and the newline
    // make 56.
    EXPECT_EQ(format_hex_dump_line(line, 0xbeef, nullptr, 0), 56u);
    EXPECT_EQ(std::string(line, 4), "beef");
}

// Each row gives the flags before, the word and the flags after. The dash works the other way
// round for broadcasts: "-b" sets 0x1000 and "b" clears it. Hex and ASCII dumps replace one
// another, "-hex" falls back to ASCII, and "-ascii" clears both bits. "1011" is read as a hex
// number that replaces the flags.
TEST(TraceKeywords, FirstRowThatBeginsWithTheWord) {
    struct Case {
        std::uint16_t before;
        const char* word;
        std::uint16_t after;
    } cases[] = {
        {0, "i", 0x0010},          {0x0010, "-i", 0},     {0, "o", 0x0001},     {0x0011, "of", 0},
        {0x0010, "-b", 0x1010},    {0x1010, "b", 0x0010}, {0x0100, "hex", 0x0200}, {0x0200, "-hex", 0x0100},
        {0x0311, "-ascii", 0x0011}, {0x0011, "1011", 0x1011}, {0x0011, "r", 0x2011}, {0x0011, "In", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(trace_flags_for(c.before, c.word), c.after) << c.word;
}

// trace_packet on the loopback interface, its output on a pipe of the test's.
class TracePacketTest : public testing::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The whole interface is copied before the trace fields are changed, so TearDown can
        // restore it with one assignment. The tests may therefore alter its flags and socket
        // freely.
        saved_ = loopback_interface;
        saved_stdout_ = console::stdout_socket;
        pipe_ = sock::sock_create(sock::AF_LOCAL, 0, 0);
        loopback_interface.trace_socket = static_cast<std::int16_t>(pipe_);
        // The socket's serial is recorded along with its number, so that the two fields describe
        // the same socket.
        loopback_interface.trace_serial = sock::socket_lookup(pipe_)->serial;
        loopback_interface.trace_flags = TRACE_INPUT | TRACE_OUTPUT;
        trace_colour_level = 0;
        trace_to_session = 0;
        // Starts from zero so that a test can read the counter as its own number of drops.
        trace_dropped = 0;
    }
    void TearDown() override {
        // Must come before the saved copy is put back: the release works on the trace fields the
        // test left, and the assignment below overwrites them.
        trace_release(&loopback_interface);
        loopback_interface = saved_;
        console::stdout_socket = saved_stdout_;
        // One test points this at a Session on its own stack, so it must not outlast that test.
        console::displayed_session = nullptr;
        trace_colour_level = 0;
        trace_to_session = 1;
        // The number is looked up first, because the pipe may already have been given up by the
        // time the test ends.
        if (sock::socket_lookup(pipe_)) sock::sock_close(pipe_);
        KernelTest::TearDown();
    }
    // Traces one packet and returns all the text then waiting in the pipe, including any left by
    // earlier calls. An empty string means that nothing reached this pipe, whether the trace was
    // suppressed or went to another output.
    std::string traced(int direction, std::uint16_t link_class, const Bytes& packet) {
        kernel::PacketBuffer* chain = testing::to_chain(packet);
        trace_packet(&loopback_interface, direction, link_class, chain);
        kernel::chain_free(chain);
        return read_pipe();
    }
    std::string read_pipe() {
        std::string text;
        // Asks how much is queued before receiving, since the test is also the pipe's writer and
        // nobody else would end a wait on an empty pipe. The received chain belongs to this loop,
        // which frees it.
        while (sock::sock_queued(pipe_, 0) > 0) {
            kernel::PacketBuffer* b = nullptr;
            if (sock::sock_recv_chain(pipe_, &b, 0, nullptr, nullptr) <= 0) break;
            const Bytes bytes = testing::to_bytes(b);
            text.append(bytes.begin(), bytes.end());
            kernel::chain_free(b);
        }
        return text;
    }
    Interface saved_;
    int saved_stdout_ = -1;
    int pipe_ = -1;
};

TEST_F(TracePacketTest, HeaderLineDirectionsAndBroadcasts) {
    const Bytes datagram = udp_datagram(1, 2, "x");
    const std::string out = traced(TRACE_RECEIVED, CLASS_IP, datagram);
    EXPECT_EQ(out.substr(0, 1), "\n");
    // The newline and 24 characters whose content is not checked come first, hence position 25.
    // The interface name and the direction follow at once.
    EXPECT_EQ(out.substr(25, 11), " - lo recv:") << out;
    EXPECT_NE(out.find("UDP: len 9 1->2 Data 1\n"), std::string::npos);
    EXPECT_NE(traced(TRACE_SENT, CLASS_IP, datagram).find(" - lo sent:\n"), std::string::npos);

    // Leaving out TRACE_OUTPUT silences the sent packet. The broadcast frame is withheld next,
    // then traced again once TRACE_NO_BROADCAST is gone, which shows that the flag made the
    // difference and not the frame.
    loopback_interface.trace_flags = TRACE_INPUT | TRACE_NO_BROADCAST;
    EXPECT_EQ(traced(TRACE_SENT, CLASS_IP, datagram), "");
    const Bytes broadcast = ether_frame(BROADCAST, ETHER_TYPE_IP, datagram);
    EXPECT_EQ(traced(TRACE_RECEIVED, CLASS_ETHERNET, broadcast), "");
    EXPECT_NE(traced(TRACE_RECEIVED, CLASS_ETHERNET, ether_frame(CARD, ETHER_TYPE_IP, datagram)), "");
    loopback_interface.trace_flags = TRACE_INPUT;
    EXPECT_NE(traced(TRACE_RECEIVED, CLASS_ETHERNET, broadcast), "");
}

TEST_F(TracePacketTest, ColoursFollowTheLevelAndTheOutput) {
    const Bytes datagram = udp_datagram(1, 2, "x");
    // Level 2 gives no colour on this pipe, because it is not the console's output. Level 6
    // colours the header line, red for sent and green for received, and level 3 leaves that line
    // plain but still sets the colour for what follows.
    trace_colour_level = 2;
    EXPECT_EQ(traced(TRACE_SENT, CLASS_IP, datagram).find('\033'), std::string::npos);
    trace_colour_level = 6;
    std::string sent = traced(TRACE_SENT, CLASS_IP, datagram);
    EXPECT_EQ(sent.substr(0, 6), "\033[31m\n");
    EXPECT_NE(sent.find("sent:\n\033[0;37m"), std::string::npos);
    EXPECT_EQ(traced(TRACE_RECEIVED, CLASS_IP, datagram).substr(0, 6), "\033[32m\n");
    trace_colour_level = 3;
    sent = traced(TRACE_SENT, CLASS_IP, datagram);
    EXPECT_EQ(sent.substr(0, 1), "\n");
    EXPECT_NE(sent.find("sent:\n\033[0;37m"), std::string::npos);

    // On the console level 2 colours too, while its session is shown.
    console::stdout_socket = pipe_;
    trace_colour_level = 2;
    EXPECT_EQ(traced(TRACE_SENT, CLASS_IP, datagram).substr(0, 6), "\033[31m\n");
    console::Session other;
    // With another session on the screen the console's trace is suppressed entirely, not just
    // printed without colour.
    console::displayed_session = &other;
    EXPECT_EQ(traced(TRACE_SENT, CLASS_IP, datagram), "");
}

TEST_F(TracePacketTest, NoRoomDropsWholeTracesAndNeverWaits) {
    const Bytes datagram = udp_datagram(1, 2, "0123456789");
    // The dump makes each trace longer, so the pipe fills after a few of them.
    loopback_interface.trace_flags |= TRACE_HEX;
    // Nobody reads the pipe: a writer that waited would never come back here.
    for (int i = 0; i < 100; ++i) {
        kernel::PacketBuffer* chain = testing::to_chain(datagram);
        trace_packet(&loopback_interface, TRACE_RECEIVED, CLASS_IP, chain);
        kernel::chain_free(chain);
    }
    EXPECT_GT(trace_dropped, 90u);
    const std::string kept = read_pipe();
    // Each of the 100 packets must be either counted as dropped or present in the pipe, so the two
    // numbers have to add up.
    EXPECT_EQ(count_of(kept, " recv:\n"), static_cast<int>(100 - trace_dropped));
    // Every trace kept is whole.
    EXPECT_EQ(count_of(kept, "0020  "), count_of(kept, " recv:\n"));
}

TEST_F(TracePacketTest, LongChainOfNestedHeaders) {
    // 3276 headers of 20 bytes, each in a buffer of its own: 65520 bytes.
    constexpr int HEADERS = 3276;
    std::vector<Bytes> headers;
    kernel::PacketBuffer* chain = nullptr;
    kernel::PacketBuffer** link = &chain;
    Bytes all;
    for (int i = 0; i < HEADERS; ++i) {
        ip::IpHeader h = ip_header(4);
        // Each header claims itself and all that follow it: 65520 for the first, 20 for the last.
        h.length = static_cast<std::uint16_t>((HEADERS - i) * 20);
        Bytes one = testing::build_datagram(h, {});
        all.insert(all.end(), one.begin(), one.end());
        *link = kernel::buffer_from_data(one.data(), 20);
        // link points at the next field of the last buffer, so the chain grows at its tail and
        // keeps the order in which all is filled.
        link = &(*link)->next;
    }
    trace_packet(&loopback_interface, TRACE_RECEIVED, CLASS_IP, chain);
    EXPECT_EQ(testing::to_bytes(chain), all);
    kernel::chain_free(chain);
    // The four-level limit holds for a chain of thousands of buffers too, so the depth of the
    // decoding does not grow with the packet.
    EXPECT_EQ(count_of(read_pipe(), "IP: len"), 4);
}

std::string temp_folder() {
    // A writable array, because mkdtemp replaces the Xs in place.
    char pattern[] = "/tmp/quoll-trace-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "/tmp";
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty vector, which
// the size checks then catch.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(TracePacketTest, TraceFiles) {
    const std::string dir = temp_folder();
    const std::string text = dir + "/trace.txt";
    const std::string pcap = dir + "/trace.pcap";
    testing::OutputCapture capture;
    // The command takes argv as char*, so the words must be writable arrays and not string
    // literals.
    char trace_word[] = "trace", lo[] = "lo", in[] = "i", off[] = "off";
    std::string text_name = text, pcap_name = pcap;
    char* args[] = {trace_word, lo, in, text_name.data()};
    ASSERT_EQ(trace_command(4, args, nullptr), 0);
    // Output is listed although only "i" was given: the word adds to the flags, and SetUp had set
    // both directions.
    EXPECT_EQ(capture.take(), "lo: input output (headers only) trace file: " + text + "\n");
    const Bytes datagram = udp_datagram(1, 2, "x");
    trace_colour_level = 2;
    // The pipe stays empty because the trace now goes to the file. At colour level 2 the file must
    // hold no escape sequences either, which is checked once tracing is off.
    EXPECT_EQ(traced(TRACE_RECEIVED, CLASS_IP, datagram), "");
    char* stop[] = {trace_word, lo, off};
    trace_command(3, stop, nullptr);
    EXPECT_EQ(capture.take(), "lo: tracing off\n");
    const Bytes written = file_bytes(text);
    const std::string file_text(written.begin(), written.end());
    EXPECT_NE(file_text.find("UDP: len 9 1->2 Data 1\n"), std::string::npos);
    EXPECT_EQ(file_text.find('\033'), std::string::npos);

    // A pcap file: whole datagrams, raw IP for the loopback; a second trace appends.
    char hex[] = "11";
    // "off" cleared the flags, so "11" names both directions again, as hex 0x0011. The second
    // round opens a file that already has its header and must add records without writing another.
    for (int round = 0; round < 2; ++round) {
        char* pcap_args[] = {trace_word, lo, hex, pcap_name.data()};
        trace_command(4, pcap_args, nullptr);
        traced(TRACE_RECEIVED, CLASS_IP, datagram);
        traced(TRACE_SENT, CLASS_IP, udp_datagram(3, 4, "yy"));
        trace_command(3, stop, nullptr);
    }
    capture.take();
    const Bytes file = file_bytes(pcap);
    // One file header and four records: 24 + 2 * (2 * 16 + 29 + 30) = 206 bytes. The datagrams are
    // 20 + 8 + 1 and 20 + 8 + 2 bytes long.
    ASSERT_EQ(file.size(), PCAP_FILE_HEADER_LENGTH + 2 * (2 * PCAP_RECORD_HEADER_LENGTH + 29 + 30));
    EXPECT_TRUE(pcap_file_accepts(file, PCAP_LINKTYPE_RAW));
    EXPECT_FALSE(pcap_file_accepts(file, PCAP_LINKTYPE_ETHERNET));
    const std::uint8_t* record = file.data() + PCAP_FILE_HEADER_LENGTH;
    // Offsets 8 and 12 are the low bytes of the stored and the original length, enough for a value
    // below 256. The time stamp in the first eight bytes varies and is not checked.
    EXPECT_EQ(record[8], 29);
    EXPECT_EQ(record[12], 29);
    EXPECT_EQ(Bytes(record + 16, record + 16 + 29), datagram);

    // A file that is not a pcap of this link type is refused; the trace stays on the console.
    std::string not_pcap = dir + "/text.pcap";
    std::FILE* f = std::fopen(not_pcap.c_str(), "w");
    std::fputs("hello\n", f);
    std::fclose(f);
    char* refused[] = {trace_word, lo, in, not_pcap.data()};
    trace_command(4, refused, nullptr);
    EXPECT_EQ(capture.take(), "Can't open socket for " + not_pcap + "\nlo: input (headers only)\n");
    // The refusal does not cancel the command: the "i" still takes effect, with standard output in
    // place of the file. The six bytes of "hello" and its newline must be left as they were.
    EXPECT_EQ(loopback_interface.trace_socket, console::stdout_socket);
    EXPECT_EQ(file_bytes(not_pcap).size(), 6u);
    std::system(("rm -rf " + dir).c_str());
}

TEST_F(TracePacketTest, ACallerNotAtTheConsoleGetsTheTraceOnItsOwnOutput) {
    testing::OutputCapture capture;
    char trace_word[] = "trace", lo[] = "lo", in[] = "i";
    char* args[] = {trace_word, lo, in};
    trace_command(3, args, nullptr);
    EXPECT_EQ(capture.take(), "lo: input output (headers only)\n");
    // The command replaces the pipe set in SetUp with the output of the calling process, which the
    // capture stands behind. That is why the trace is read from capture and not through traced.
    EXPECT_EQ(loopback_interface.trace_socket, kernel::current_process->output);
    kernel::PacketBuffer* chain = testing::to_chain(udp_datagram(1, 2, "x"));
    trace_packet(&loopback_interface, TRACE_RECEIVED, CLASS_IP, chain);
    kernel::chain_free(chain);
    EXPECT_NE(capture.take().find(" - lo recv:\n"), std::string::npos);
    // The trace holds a reference of its own: released with the trace.
    trace_release(&loopback_interface);
}

TEST_F(TracePacketTest, Show) {
    struct Case {
        std::uint16_t flags;
        const char* shown;
    } cases[] = {
        {0, "lo: tracing off\n"},
        {0x0300, "lo: tracing off\n"},
        {0x0011, "lo: input output (headers only)\n"},
        {0x1210, "lo: input - no broadcasts (Hex/ASCII dump)\n"},
        {0x0101, "lo: output (ASCII dump)\n"},
        {0x2000, "lo: (headers only) Raw output\n"},
    };
    testing::OutputCapture capture;
    // Dump bits without a direction (0x0300) still read as off, but the raw bit alone (0x2000)
    // does not. 0x1210 combines input 0x0010, the hex dump 0x0200 and no broadcasts 0x1000.
    for (const Case& c : cases) {
        loopback_interface.trace_flags = c.flags;
        trace_show(&loopback_interface);
        EXPECT_EQ(capture.take(), c.shown);
    }
}

} // namespace
} // namespace quoll::link
