// Segments that meet no connection, a listener, or a listener's clone.
#include "transport/tests/tcp_test_fixture.h"

namespace quoll::transport::test {
namespace {

using testing::SentSegment;

class TcpListen : public TcpTest {};

// A SYN takes one sequence number, so the reset acknowledges 5000 + 1 = 5001. Its own sequence is
// 0 because the segment carried no ACK to take one from.
TEST_F(TcpListen, SynWithoutListenerDrawsResetAcknowledgingIt) {
    deliver("S", 5000, 0);
    SentSegment r = peer.take();
    EXPECT_EQ(r.flags(), "AR");
    EXPECT_EQ(r.header.acknowledgement, 5001u);
    EXPECT_EQ(r.header.sequence, 0u);
    EXPECT_EQ(r.source, LOCAL);
    EXPECT_EQ(r.destination, REMOTE);
    EXPECT_EQ(r.header.source, 80);
    EXPECT_EQ(r.header.destination, 40000);
    EXPECT_TRUE(r.checksum_ok);
    EXPECT_EQ(tcp_mib[TCP_OUT_RSTS], 1u);
    EXPECT_EQ(tcb_count(), 0u);
}

// The sequence comes straight from the ack field, 777, because that is the number the sender
// expects next from us. The reset then needs no ACK flag of its own.
TEST_F(TcpListen, AckWithoutConnectionDrawsResetFromItsAck) {
    deliver("A", 5000, 777);
    SentSegment r = peer.take();
    EXPECT_EQ(r.flags(), "R");
    EXPECT_EQ(r.header.sequence, 777u);
}

// Both forms of reset are tried, bare and with ACK. If resets were answered, two ends could trade
// them without end. The one TCB counted is the listener.
TEST_F(TcpListen, ResetWithoutConnectionIsNeverAnswered) {
    listen();
    deliver("R", 5000, 0);
    deliver("AR", 5000, 1);
    EXPECT_NOTHING_SENT(peer);
    EXPECT_EQ(tcb_count(), 1u);
}

TEST_F(TcpListen, CloneListenerMakesOneTcbPerSynAndStaysListening) {
    TCB* l = listen();
    deliver("S", PEER_ISS, 0);
    // Only the port differs, and that makes this SYN a second connection; the same port again
    // would have matched the first clone.
    peer_port = 40001;
    deliver("S", PEER_ISS, 0);
    EXPECT_EQ(peer.take().flags(), "SA");
    EXPECT_EQ(peer.take().flags(), "SA");
    // The listener plus its two clones.
    EXPECT_EQ(tcb_count(), 3u);
    EXPECT_EQ(l->state, TCP_LISTEN);
    EXPECT_EQ(l->half_open, 2);
    // The state check also shows that the lookup found a clone, since the listener itself is still
    // in LISTEN.
    for (std::uint16_t port : {40000, 40001}) {
        TCB* c = tcp_find(TcpConnection{{LOCAL, 80}, {REMOTE, port}});
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->state, TCP_SYN_RECEIVED);
        EXPECT_EQ(c->timer.state, kernel::TIMER_RUNNING);
        // The clone points at the parameters of the interface the SYN came in on, not at a copy.
        EXPECT_EQ(c->params, peer.iface.tcp);
    }
    EXPECT_EQ(tcp_mib[TCP_PASSIVE_OPENS], 2u);
}

TEST_F(TcpListen, SynAckRstOrBareSegmentsLeaveNoClone) {
    struct Case {
        const char* flags;
        const char* answer; // flags of the answer, "" for none
    };
    // RST silences any answer. Otherwise an ACK draws a bare R, whose sequence comes from that
    // ACK, and a segment without one draws AR.
    for (const Case& c : {Case{"SA", "R"}, Case{"SR", ""}, Case{"SAR", ""}, Case{"A", "R"}, Case{"F", "AR"},
                          Case{"", "AR"}}) {
        // Each case starts over with one fresh listener; without the reset, earlier listeners
        // would still be there and the count of 1 would fail.
        tcp_reset_for_test();
        peer.install();
        listen();
        deliver(c.flags, PEER_ISS, 12345);
        std::string answer = peer.has_sent() ? peer.take().flags() : "";
        EXPECT_EQ(answer, c.answer) << c.flags;
        EXPECT_EQ(tcb_count(), 1u) << c.flags << ": a clone was left behind";
        EXPECT_NOTHING_SENT(peer);
    }
}

TEST_F(TcpListen, SynWithDataAnswersAtOnceAndDeliversAfterTheHandshake) {
    listen();
    deliver("S", PEER_ISS, 0, "early text");
    SentSegment synack = peer.take();
    EXPECT_EQ(synack.flags(), "SA");
    // Only the SYN is acknowledged, not the 10 bytes that came with it. They stay out of rcvcnt
    // until the handshake is done.
    EXPECT_EQ(synack.header.acknowledgement, PEER_ISS + 1);
    TCB* c = find_current();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, TCP_SYN_RECEIVED);
    EXPECT_EQ(c->timer.state, kernel::TIMER_RUNNING);
    EXPECT_EQ(c->rcvcnt, 0u);
    // This ACK carries no data, so the text read next can only have been kept from the SYN.
    deliver("A", PEER_ISS + 1, synack.header.sequence + 1);
    EXPECT_EQ(c->state, TCP_ESTABLISHED);
    EXPECT_EQ(receive_all(c), "early text");
    SentSegment ack = peer.take();
    // SYN and text together: 1 + 10 = 11 sequence numbers.
    EXPECT_EQ(ack.header.acknowledgement, PEER_ISS + 11);
}

// The FIN is kept back like early data: the SYN-ACK goes out first, and the ACK that completes the
// handshake takes the TCB straight on to CLOSE_WAIT.
TEST_F(TcpListen, SynWithFinAnswersAtOnceAndClosesAfterTheHandshake) {
    listen();
    deliver("SF", PEER_ISS, 0);
    SentSegment synack = peer.take();
    EXPECT_EQ(synack.flags(), "SA");
    TCB* c = find_current();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, TCP_SYN_RECEIVED);
    EXPECT_EQ(c->timer.state, kernel::TIMER_RUNNING);
    deliver("A", PEER_ISS + 1, synack.header.sequence + 1);
    EXPECT_EQ(c->state, TCP_CLOSE_WAIT);
    // The SYN and the FIN take one sequence number each, hence + 2.
    EXPECT_EQ(peer.take().header.acknowledgement, PEER_ISS + 2);
}

// A TCP_PASSIVE listener is not cloned. The same TCB goes to SYN_RECEIVED and must come back, so
// the count stays at 1 throughout.
TEST_F(TcpListen, ResetInSynReceivedReturnsAPlainListenerToListen) {
    TCB* l = listen(TCP_PASSIVE);
    deliver("S", PEER_ISS, 0);
    peer.take();
    EXPECT_EQ(l->state, TCP_SYN_RECEIVED);
    // The sequence is the next one expected after the SYN.
    deliver("R", PEER_ISS + 1, 0);
    EXPECT_EQ(l->state, TCP_LISTEN);
    EXPECT_EQ(tcb_count(), 1u);
    EXPECT_EQ(tcp_mib[TCP_ATTEMPT_FAILS], 1u);
}

// The cap counts clones whose handshake is unfinished, not connections. SYNs over the cap get no
// answer at all, so the number of segments sent equals the cap.
TEST_F(TcpListen, ClonesAreCappedPerListener) {
    TCB* l = listen();
    for (int i = 0; i < TCP_HALF_OPEN_MAX + 5; ++i) {
        // A new port each time makes each SYN a new connection.
        peer_port = static_cast<std::uint16_t>(20000 + i);
        deliver("S", PEER_ISS, 0);
    }
    EXPECT_EQ(peer.sent_count(), TCP_HALF_OPEN_MAX);
    EXPECT_EQ(l->half_open, TCP_HALF_OPEN_MAX);
    EXPECT_EQ(tcp_drops.half_open_refused, 5u);
    // One completes: room for one more.
    peer_port = 20000;
    // The first answer queued belongs to port 20000, the first SYN sent, so its sequence number
    // has to be acknowledged from that port.
    SentSegment first = peer.take();
    deliver("A", PEER_ISS + 1, first.header.sequence + 1);
    EXPECT_EQ(l->half_open, TCP_HALF_OPEN_MAX - 1);
    // Drops the SYN-ACKs still queued, so the next one taken must be the answer to port 30000.
    peer.clear();
    peer_port = 30000;
    deliver("S", PEER_ISS, 0);
    EXPECT_EQ(peer.take().flags(), "SA");
}

// A clone that completes lowers its listener's half_open, so a pointer to a discarded listener
// must not stay behind in the clone. The handshake still has to finish without one.
TEST_F(TcpListen, ClonesOutliveTheirListener) {
    TCB* l = listen();
    deliver("S", PEER_ISS, 0);
    SentSegment synack = peer.take();
    tcp_close(l);
    tcp_discard(l);
    TCB* c = find_current();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->listener, nullptr);
    deliver("A", PEER_ISS + 1, synack.header.sequence + 1);
    EXPECT_EQ(c->state, TCP_ESTABLISHED);
}

TEST_F(TcpListen, AccessListPermitsAndRefuses) {
    listen();
    auto* rule = new (kernel::heap_alloc_wait(sizeof(TcpAccessRule))) TcpAccessRule{};
    rule->address = 0x0a000000;
    rule->bits = 8;
    tcp_access_list = rule;
    EXPECT_EQ(tcp_access_check(0xc0a80101, 80), -1);
    EXPECT_EQ(tcp_access_check(0x0a010203, 80), 0);
    deliver("S", PEER_ISS, 0); // from 192.0.2.2: not in 10/8
    // To the sender a refusal looks the same as a port with no listener.
    EXPECT_EQ(peer.take().flags(), "AR");
    testing::PeerSegment s = from_peer("S", PEER_ISS, 0);
    s.source = 0x0a010203;
    peer.deliver(s);
    EXPECT_EQ(peer.take().flags(), "SA");
}

TEST_F(TcpListen, AccessRulePortRanges) {
    struct Rule {
        IpAddress address;
        std::uint16_t bits, low, high;
        std::int16_t verdict;
    };
    struct Case {
        std::vector<Rule> rules;
        IpAddress remote;
        std::uint16_t port;
        int expect;
    };
    const Case cases[] = {
        {{}, 0x01020304, 25, 0},
        {{{0, 0, 20, 21, 0}}, 0x01020304, 21, 0},
        {{{0, 0, 20, 21, 0}}, 0x01020304, 22, -1},
        {{{0x0a000000, 8, 0, 0, -1}, {0, 0, 0, 0, 0}}, 0x0a000001, 80, -1},
        {{{0x0a000000, 8, 0, 0, -1}, {0, 0, 0, 0, 0}}, 0x0b000001, 80, 0},
        {{{0x01020304, 32, 0, 0, 0}}, 0x01020305, 80, -1},
    };
    for (const Case& c : cases) {
        tcp_reset_for_test();
        // Appending at the tail keeps the rules in table order. Pushed at the head, the catch-all
        // permit would come before the 10/8 refusal and the fourth case would give 0.
        TcpAccessRule** tail = &tcp_access_list;
        for (const Rule& r : c.rules) {
            auto* rule = new (kernel::heap_alloc_wait(sizeof(TcpAccessRule))) TcpAccessRule{};
            rule->address = r.address;
            rule->bits = r.bits;
            rule->low_port = r.low;
            rule->high_port = r.high;
            rule->verdict = r.verdict;
            *tail = rule;
            tail = &rule->next;
        }
        EXPECT_EQ(tcp_access_check(c.remote, c.port), c.expect);
    }
}

TEST_F(TcpListen, LowMemoryRefusesNewConnections) {
    listen();
    // One below the threshold is already too little. The SYN is answered with a reset and leaves
    // no clone.
    peer.memory = kernel::memory_threshold - 1;
    deliver("S", PEER_ISS, 0);
    EXPECT_EQ(peer.take().flags(), "AR");
    EXPECT_EQ(tcb_count(), 1u);
}

TEST_F(TcpListen, BadSegmentsAreDroppedSilently) {
    listen();
    testing::PeerSegment bad = from_peer("S", PEER_ISS, 0);
    bad.bad_checksum = true;
    peer.deliver(bad);
    EXPECT_EQ(tcp_mib[TCP_IN_ERRS], 1u);
    testing::PeerSegment low = from_peer("S", PEER_ISS, 0);
    // The offset counts 32-bit words: 4 gives 16 bytes, less than the 20-byte header, and 15 gives
    // 60, more than this segment holds.
    low.data_offset = 4;
    peer.deliver(low);
    testing::PeerSegment past = from_peer("S", PEER_ISS, 0);
    past.data_offset = 15;
    peer.deliver(past);
    testing::PeerSegment cast = from_peer("S", PEER_ISS, 0);
    // Sound in every other way, but a connection has a single peer, so a broadcast SYN must be
    // ignored.
    cast.broadcast = true;
    peer.deliver(cast);
    EXPECT_NOTHING_SENT(peer);
    EXPECT_EQ(tcb_count(), 1u);
    // Dropped segments still count as received.
    EXPECT_EQ(tcp_mib[TCP_IN_SEGS], 4u);
    // A datagram shorter than a header, and one whose IP length overstates it.
    kernel::PacketBuffer* tiny = kernel::buffer_from_data("abc", 3);
    // 23 is a 20-byte IP header plus the 3 bytes in the buffer.
    tcp_arrive(&peer.iface, REMOTE, LOCAL, 23, 0, 0, 0, tiny, 0);
    auto bytes = testing::TcpPeer::wire(from_peer("S", PEER_ISS, 0));
    // The true length would be the size plus 20; adding 40 claims 20 bytes that are not in the
    // buffer.
    tcp_arrive(&peer.iface, REMOTE, LOCAL, static_cast<std::uint16_t>(bytes.size() + 40), 0, 0, 0,
               kernel::buffer_from_data(bytes.data(), static_cast<std::uint16_t>(bytes.size())), 0);
    EXPECT_NOTHING_SENT(peer);
}

struct MssCase {
    std::uint16_t offered; // 0: no option
    std::uint16_t route_mtu;
    std::uint16_t params_mss;
    std::uint16_t expect;
};

class TcpMss : public TcpTest, public ::testing::WithParamInterface<MssCase> {};

// The MSS used for sending is the smallest of the peer's offer, the route MTU less 40 and the
// interface setting, raised to the floor if below it.
TEST_P(TcpMss, FromOptionRouteAndSettingsWithAFloor) {
    const MssCase& c = GetParam();
    peer.mtu = c.route_mtu;
    peer.iface.tcp->mss = c.params_mss;
    listen();
    testing::PeerSegment s = from_peer("S", PEER_ISS, 0);
    s.mss = c.offered;
    // 2 and 4 are the option's kind and length and the zeros its value, so this row sends an
    // option that is present but names no size.
    if (c.offered == 0) s.options = {2, 4, 0, 0}; // an MSS option of 0 means none
    peer.deliver(s);
    SentSegment synack = peer.take();
    // What we advertise depends on the interface setting alone. With an MTU of 576 we still
    // advertise 1460 while sending with 536.
    EXPECT_EQ(synack.header.mss, std::max<std::uint16_t>(c.params_mss, TCP_MSS_FLOOR));
    TCB* t = find_current();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mss, c.expect);
    // The congestion window starts at one segment.
    EXPECT_EQ(t->cwind, c.expect);
}

// An MTU of 576 gives 576 - 40 = 536. An MTU of 60 gives 20, which the floor raises to 64, as it
// does offers of 1 and 63.
INSTANTIATE_TEST_SUITE_P(Cases, TcpMss,
                         ::testing::Values(MssCase{1460, 1500, 1460, 1460}, MssCase{1460, 1500, 512, 512},
                                           MssCase{0, 1500, 1460, 512},  // none: the global 512
                                           MssCase{1, 1500, 1460, 64}, MssCase{63, 1500, 1460, 64},
                                           MssCase{65535, 1500, 1460, 1460}, MssCase{65535, 576, 1460, 536},
                                           MssCase{1460, 60, 1460, 64},  // MTU less 40 below the floor
                                           MssCase{1460, 1500, 0, 64}));  // "mss 0" on the interface

} // namespace
} // namespace quoll::transport::test
