// Opening, data transfer, windows and acknowledgements.
#include "transport/tests/tcp_test_fixture.h"

namespace quoll::transport::test {
namespace {

using testing::SentSegment;

class TcpOpen : public TcpTest {};

TEST_F(TcpOpen, ActiveOpenSendsSynWithMssAndReachesEstablished) {
    peer.iface.tcp->mss = 1460;
    our_port = 1025;
    peer_port = 80;
    SocketAddress local{LOCAL, 1025}, remote{REMOTE, 80};
    TCB* t = tcp_open(&local, &remote, TCP_ACTIVE, 0, record_receive, record_transmit, record_state, 0, 2);
    ASSERT_NE(t, nullptr);
    SentSegment syn = peer.take();
    EXPECT_EQ(syn.flags(), "S");
    EXPECT_EQ(syn.header.mss, 1460);
    EXPECT_EQ(syn.ip_length, 24);
    EXPECT_EQ(t->state, TCP_SYN_SENT);
    EXPECT_EQ(t->window, peer.iface.tcp->window);
    EXPECT_EQ(tcp_mib[TCP_ACTIVE_OPENS], 1u);
    // A SYN takes up one sequence number, so the peer has to acknowledge sequence + 1 for the open
    // to go on.
    testing::PeerSegment sa = from_peer("SA", PEER_ISS, syn.header.sequence + 1);
    sa.mss = 1000;
    peer.deliver(sa);
    EXPECT_EQ(t->state, TCP_ESTABLISHED);
    EXPECT_EQ(t->mss, 1000);
    SentSegment ack = peer.take();
    EXPECT_EQ(ack.flags(), "A");
    EXPECT_EQ(ack.header.acknowledgement, PEER_ISS + 1);
    EXPECT_EQ(tcp_mib[TCP_CURR_ESTAB], 1u);
    ASSERT_EQ(recorder.states.size(), 2u);
    EXPECT_EQ(recorder.states[1], std::make_pair(int{TCP_SYN_SENT}, int{TCP_ESTABLISHED}));
}

TEST_F(TcpOpen, InitialSequenceNumbersDifferPerConnection) {
    SocketAddress local{LOCAL, 1025}, remote{REMOTE, 80};
    TCB* a = tcp_open(&local, &remote, TCP_ACTIVE, 0, nullptr, nullptr, nullptr, 0, 0);
    local.port = 1026;
    TCB* b = tcp_open(&local, &remote, TCP_ACTIVE, 0, nullptr, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->iss, b->iss);
    // Same four-tuple, same moment: same number; later: the clock moves it on.
    TcpConnection c = a->connection;
    EXPECT_EQ(tcp_initial_sequence(c), tcp_initial_sequence(c));
    std::uint32_t before = tcp_initial_sequence(c);
    advance_ms(1000);
    EXPECT_NE(tcp_initial_sequence(c), before);
}

TEST_F(TcpOpen, NoRouteCreatesNothing) {
    peer.route = false;
    SocketAddress local{LOCAL, 1025}, remote{REMOTE, 80};
    EXPECT_EQ(tcp_open(&local, &remote, TCP_ACTIVE, 0, nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(TransportError, TE_NO_ROUTE);
    EXPECT_EQ(tcb_count(), 0u);
    EXPECT_NOTHING_SENT(peer);
}

TEST_F(TcpOpen, SecondListenerOnThePortIsRefused) {
    ASSERT_NE(listen(), nullptr);
    EXPECT_EQ(listen(TCP_PASSIVE), nullptr);
    EXPECT_EQ(TransportError, TE_EXISTS);
    SocketAddress none{};
    EXPECT_EQ(tcp_open(nullptr, &none, TCP_PASSIVE, 0, nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(TransportError, TE_INVALID);
}

TEST_F(TcpOpen, SynSentAnswersBadAckWithResetAndTakesAcceptableReset) {
    our_port = 1025;
    peer_port = 80;
    SocketAddress local{LOCAL, 1025}, remote{REMOTE, 80};
    TCB* t = tcp_open(&local, &remote, TCP_ACTIVE, 0, record_receive, record_transmit, record_state, 0, 2);
    std::uint32_t iss = peer.take().header.sequence;
    // Just the SYN is outstanding, so iss + 1 is the one acknowledgement that fits. iss + 7 covers
    // nothing we sent, and the reset takes that very number as its sequence so that the sender
    // will accept it.
    deliver("SA", PEER_ISS, iss + 7);
    SentSegment r = peer.take();
    EXPECT_EQ(r.flags(), "R");
    EXPECT_EQ(r.header.sequence, iss + 7);
    deliver("R", 0, 0); // no ACK: ignored
    EXPECT_EQ(t->state, TCP_SYN_SENT);
    // Here the reset acknowledges iss + 1, which proves that it answers our SYN, so the attempt
    // ends.
    deliver("AR", 0, iss + 1);
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(t->reason, TCP_RESET);
    EXPECT_EQ(tcp_mib[TCP_ATTEMPT_FAILS], 1u);
    EXPECT_NOTHING_SENT(peer);
}

TEST_F(TcpOpen, SimultaneousOpenAnswersWithSynAck) {
    our_port = 1025;
    peer_port = 80;
    SocketAddress local{LOCAL, 1025}, remote{REMOTE, 80};
    TCB* t = tcp_open(&local, &remote, TCP_ACTIVE, 0, record_receive, record_transmit, record_state, 0, 2);
    std::uint32_t iss = peer.take().header.sequence;
    deliver("S", PEER_ISS, 0);
    EXPECT_EQ(t->state, TCP_SYN_RECEIVED);
    SentSegment sa = peer.take();
    EXPECT_EQ(sa.flags(), "SA");
    // The SYN is sent again under the same number; a new iss here would contradict the SYN already
    // on its way.
    EXPECT_EQ(sa.header.sequence, iss);
    EXPECT_EQ(sa.header.acknowledgement, PEER_ISS + 1);
    deliver("A", PEER_ISS + 1, iss + 1);
    EXPECT_EQ(t->state, TCP_ESTABLISHED);
}

TEST_F(TcpOpen, SynReceivedRefusesAnAckOutsideWhatWasSent) {
    listen();
    deliver("S", PEER_ISS, 0);
    std::uint32_t iss = peer.take().header.sequence;
    deliver("A", PEER_ISS + 1, iss + 5);
    SentSegment r = peer.take();
    EXPECT_EQ(r.flags(), "R");
    EXPECT_EQ(r.header.sequence, iss + 5);
    EXPECT_EQ(find_current()->state, TCP_SYN_RECEIVED);
}

class TcpData : public TcpTest {};

TEST_F(TcpData, InOrderDataIsQueuedAcknowledgedAndTheWindowShrinks) {
    TCB* t = accept_one();
    std::uint16_t window = t->rcv_wnd;
    deliver("PA", PEER_ISS + 1, our_iss + 1, "hello");
    SentSegment ack = peer.take();
    EXPECT_EQ(ack.flags(), "A");
    // The peer's SYN used PEER_ISS, so the five bytes are PEER_ISS + 1 to PEER_ISS + 5 and the
    // next one expected is PEER_ISS + 6.
    EXPECT_EQ(ack.header.acknowledgement, PEER_ISS + 6);
    // Queued bytes use up window until they are read: the acknowledgement moves up by 5 and the
    // window down by 5, so the right edge stays in place.
    EXPECT_EQ(ack.header.window, window - 5);
    ASSERT_EQ(recorder.receives.size(), 1u);
    EXPECT_EQ(recorder.receives[0], 5u);
    EXPECT_EQ(receive_all(t), "hello");
    EXPECT_EQ(t->rcv_wnd, window);
}

TEST_F(TcpData, OutOfOrderSegmentsWaitAndGoUpInOrder) {
    TCB* t = accept_one();
    std::uint32_t s = PEER_ISS + 1;
    deliver("A", s + 8, our_iss + 1, "three");
    deliver("A", s + 4, our_iss + 1, "two ");
    // Each out-of-order arrival is acknowledged at once with the old edge.
    EXPECT_EQ(peer.take().header.acknowledgement, s);
    EXPECT_EQ(peer.take().header.acknowledgement, s);
    EXPECT_EQ(t->reassembly_count, 2);
    EXPECT_TRUE(recorder.receives.empty());
    deliver("A", s, our_iss + 1, "one ");
    // The first piece releases the two waiting ones. The callback runs for each with the bytes
    // queued so far: 4, then 4 + 4, then 8 + 5.
    EXPECT_EQ(recorder.receives, (std::vector<std::uint32_t>{4, 8, 13}));
    SentSegment ack = peer.take();
    EXPECT_EQ(ack.header.acknowledgement, s + 13);
    EXPECT_NOTHING_SENT(peer);
    EXPECT_EQ(receive_all(t), "one two three");
}

TEST_F(TcpData, DuplicateDataIsTrimmedCountedAndAcknowledged) {
    TCB* t = accept_one();
    std::uint32_t s = PEER_ISS + 1;
    deliver("A", s, our_iss + 1, "abcdef");
    peer.take();
    // This covers offsets 3 to 8. The bytes def are already here, so 3 are counted in rerecv and
    // ghi alone is added, which moves the edge to s + 9.
    deliver("A", s + 3, our_iss + 1, "defghi");
    EXPECT_EQ(peer.take().header.acknowledgement, s + 9);
    EXPECT_EQ(t->rerecv, 3u);
    // Nothing new at all, yet it is acknowledged: the peer may be repeating because our
    // acknowledgement was lost. rerecv goes from 3 to 6.
    deliver("A", s, our_iss + 1, "abc");
    EXPECT_EQ(peer.take().header.acknowledgement, s + 9);
    EXPECT_EQ(t->rerecv, 6u);
    EXPECT_EQ(receive_all(t), "abcdefghi");
}

TEST_F(TcpData, ClosedWindowTakesOnlyBareSegmentsAtItsEdge) {
    // Set before the connection opens, because the TCB takes its receive window from the interface
    // at that point.
    peer.iface.tcp->window = 8;
    TCB* t = accept_one();
    std::uint32_t s = PEER_ISS + 1;
    deliver("A", s, our_iss + 1, "12345678");
    EXPECT_EQ(peer.take().header.window, 0);
    EXPECT_EQ(t->rcv_wnd, 0);
    // A bare acknowledgement at rcv nxt is taken (its window too).
    testing::PeerSegment bare = from_peer("A", s + 8, our_iss + 1);
    bare.window = 4321;
    peer.deliver(bare);
    EXPECT_EQ(t->snd_wnd, 4321);
    EXPECT_NOTHING_SENT(peer);
    // Data is not: answered with an acknowledgement.
    deliver("A", s + 8, our_iss + 1, "x");
    SentSegment ack = peer.take();
    EXPECT_EQ(ack.header.acknowledgement, s + 8);
    EXPECT_EQ(ack.header.window, 0);
    EXPECT_EQ(t->rcvcnt, 8u);
}

TEST_F(TcpData, ReadingFromAClosedWindowSendsAWindowUpdate) {
    peer.iface.tcp->window = 8;
    TCB* t = accept_one();
    deliver("A", PEER_ISS + 1, our_iss + 1, "12345678");
    EXPECT_EQ(peer.take().header.window, 0);
    kernel::PacketBuffer* part = nullptr;
    // Reading 3 of the 8 bytes reopens the window. No data of ours is going out to tell the peer,
    // so an empty acknowledgement has to carry the news.
    EXPECT_EQ(tcp_receive(t, &part, 3), 3);
    kernel::chain_free(part);
    SentSegment update = peer.take();
    EXPECT_EQ(update.flags(), "A");
    EXPECT_EQ(update.header.window, 3);
    EXPECT_EQ(update.data, "");
    // The window was open: no further update for the next read.
    EXPECT_EQ(receive_all(t), "45678");
    EXPECT_NOTHING_SENT(peer);
}

TEST_F(TcpData, ReceiveHandsOverPartsOrEverything) {
    TCB* t = accept_one();
    kernel::PacketBuffer* b = nullptr;
    // Empty but still open is -1 with TE_WOULD_BLOCK; 0 is kept for the end of the stream below. A
    // limit of 0 asks for everything queued.
    EXPECT_EQ(tcp_receive(t, &b, 0), -1);
    EXPECT_EQ(TransportError, TE_WOULD_BLOCK);
    std::string text(300, 'q');
    deliver("A", PEER_ISS + 1, our_iss + 1, text);
    EXPECT_EQ(tcp_receive(t, &b, 100), 100);
    EXPECT_EQ(kernel::chain_length(b), 100);
    kernel::chain_free(b);
    EXPECT_EQ(t->rcvcnt, 200u);
    EXPECT_EQ(tcp_receive(t, &b, 0), 200);
    kernel::chain_free(b);
    deliver("FA", PEER_ISS + 301, our_iss + 1);
    EXPECT_EQ(tcp_receive(t, &b, 0), 0);
    // b still held the freed chain from the last read, so this shows that the call clears it.
    EXPECT_EQ(b, nullptr);
}

TEST_F(TcpData, OnePassSendsWhatTheCongestionWindowAllows) {
    TCB* t = connect_active();
    t->cwind = 512;
    t->snd_wnd = 4096;
    // The whole text is accepted and queued, though the smaller of the two windows, 512, lets just
    // the first part out; 1488 bytes stay behind.
    EXPECT_EQ(send_text(t, std::string(2000, 'd')), 2000);
    SentSegment s = peer.take();
    EXPECT_EQ(s.data.size(), 512u);
    EXPECT_EQ(s.header.sequence, our_iss + 1);
    EXPECT_NOTHING_SENT(peer);
    EXPECT_EQ(t->timer.state, kernel::TIMER_RUNNING);
}

TEST_F(TcpData, ShortPiecesWaitForOutstandingDataExceptTheLastBeforeTheFin) {
    TCB* t = connect_active();
    t->mss = 512;
    t->cwind = 4096;
    send_text(t, std::string(100, 'a'));
    EXPECT_EQ(peer.take().data.size(), 100u);
    send_text(t, std::string(300, 'b'));
    // 300 is below the mss of 512 and 100 bytes are unacknowledged, so this piece waits for more
    // data or an acknowledgement.
    EXPECT_NOTHING_SENT(peer);
    // After the close nothing can be added to the piece, so waiting has no use and it leaves with
    // the FIN.
    tcp_close(t);
    SentSegment last = peer.take();
    EXPECT_EQ(last.data, std::string(300, 'b'));
    EXPECT_TRUE(last.header.fin);
    EXPECT_TRUE(last.header.psh);
}

TEST_F(TcpData, ThirdDuplicateAckResendsOnceAndSetsTheCongestionWindow) {
    TCB* t = connect_active();
    t->mss = 512;
    t->cwind = 4096;
    send_text(t, std::string(4096, 'z'));
    ASSERT_EQ(peer.sent_count(), 8u);
    peer.clear();
    std::uint32_t base = our_iss + 1;
    // New data acknowledged in slow start: 4096 + 512 = 4608. The next three repeat this number
    // and are the duplicates.
    deliver("A", PEER_ISS + 1, base + 512);
    EXPECT_EQ(t->cwind, 4608u);
    EXPECT_NOTHING_SENT(peer);
    deliver("A", PEER_ISS + 1, base + 512);
    deliver("A", PEER_ISS + 1, base + 512);
    EXPECT_NOTHING_SENT(peer);
    deliver("A", PEER_ISS + 1, base + 512);
    SentSegment again = peer.take();
    EXPECT_EQ(again.header.sequence, base + 512);
    EXPECT_EQ(again.data.size(), 512u);
    EXPECT_NOTHING_SENT(peer);
    // Half of the congestion window of 4608, not of the 3584 bytes outstanding.
    EXPECT_EQ(t->ssthresh, 2304u);
    // Three duplicates mean three segments have left the network, so the window is the threshold
    // plus 3 * 512, or 3840; a fourth duplicate adds another 512.
    EXPECT_EQ(t->cwind, 2304u + 3 * 512);
    // snd_ptr stays at the end of what was sent, so the resend does not drag the following
    // segments with it.
    EXPECT_EQ(t->snd_ptr, base + 4096);
    EXPECT_EQ(t->resent, 512u);
    deliver("A", PEER_ISS + 1, base + 512);
    EXPECT_EQ(t->cwind, 2304u + 4 * 512);
    // New data acknowledged: back to the threshold.
    deliver("A", PEER_ISS + 1, base + 4096);
    // The extra for the duplicates is dropped and one step of congestion avoidance added: 262144 /
    // 2304 = 113 in whole numbers, so 2417.
    EXPECT_EQ(t->cwind, 2304u + 0u + 512u * 512u / 2304u);
    EXPECT_EQ(t->dupacks, 0);
}

TEST_F(TcpData, WindowUpdatesAndIdleAcksAreNotDuplicates) {
    TCB* t = connect_active();
    // With nothing outstanding a repeated acknowledgement says nothing about loss. Five of them
    // are more than the three that would start a resend.
    for (int i = 0; i < 5; ++i) deliver("A", PEER_ISS + 1, our_iss + 1);
    EXPECT_EQ(t->dupacks, 0);
    EXPECT_NOTHING_SENT(peer);
}

TEST_F(TcpData, CongestionWindowNeverPassesItsCap) {
    TCB* t = connect_active();
    t->mss = 1460;
    t->cwind = 65000;
    // The threshold lies above cwind to keep slow start on, where one acknowledgement adds a full
    // mss: 65000 + 1460 = 66460, which is cut to 65535. Congestion avoidance would add about 32
    // and stay under the cap.
    t->ssthresh = 70000;
    t->snd_wnd = 65535;
    send_text(t, std::string(2000, 'c'));
    peer.clear();
    testing::PeerSegment ack = from_peer("A", PEER_ISS + 1, our_iss + 1 + 1460);
    peer.deliver(ack);
    EXPECT_EQ(t->cwind, 65535u);
}

TEST_F(TcpData, ZeroWindowIsProbedWithOneUnit) {
    TCB* t = connect_active();
    testing::PeerSegment shut = from_peer("A", PEER_ISS + 1, our_iss + 1);
    shut.window = 0;
    peer.deliver(shut);
    EXPECT_EQ(t->snd_wnd, 0);
    send_text(t, "probe me");
    // The peer allows nothing, but one byte is sent anyway: its answer can tell when the window
    // opens, even if a window update was lost.
    SentSegment probe = peer.take();
    EXPECT_EQ(probe.data, "p");
    EXPECT_EQ(probe.header.sequence, our_iss + 1);
    EXPECT_NOTHING_SENT(peer);
    advance_ms(tcp_rto(t) + 100);
    SentSegment again = peer.take();
    EXPECT_EQ(again.data, "p");
    EXPECT_EQ(again.header.sequence, our_iss + 1);
    // The peer opens its window: everything goes.
    deliver("A", PEER_ISS + 1, our_iss + 1);
    SentSegment rest = peer.take();
    // The acknowledgement still stands at our_iss + 1, so p goes again with the rest.
    EXPECT_EQ(rest.data, "probe me");
}

TEST_F(TcpData, ResetsAndSynsInAndOutOfTheWindow) {
    TCB* t = accept_one();
    std::uint32_t edge = PEER_ISS + 1;
    // Outside the window: ignored (a reset) or acknowledged (a SYN).
    deliver("R", edge + 100000, 0);
    EXPECT_EQ(t->state, TCP_ESTABLISHED);
    EXPECT_NOTHING_SENT(peer);
    deliver("S", edge + 100000, 0);
    SentSegment ack = peer.take();
    EXPECT_EQ(ack.flags(), "A");
    EXPECT_EQ(ack.header.acknowledgement, edge);
    EXPECT_EQ(t->state, TCP_ESTABLISHED);
    // At the window's edge: a SYN draws an acknowledgement (never a reset)
    // and leaves the TCB, a reset closes it.
    deliver("S", edge, 0);
    SentSegment r = peer.take();
    EXPECT_EQ(r.flags(), "A");
    EXPECT_EQ(t->state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_mib[TCP_OUT_RSTS], 0u);
    deliver("R", edge, 0);
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(t->reason, TCP_RESET);
    EXPECT_EQ(tcp_mib[TCP_ESTAB_RESETS], 1u);
    EXPECT_NOTHING_SENT(peer);
}

// Pieces of the peer's stream "abcdefghijkl", sent in some order; a FIN
// that arrives out of order ends the stream where it stands.
struct Piece {
    // Counted from the first data byte of the stream; the FIN, if set, follows at offset + length.
    std::uint32_t offset;
    std::uint32_t length;
    bool fin;
};

struct FinBoundCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<Piece> pieces;
    std::string delivered;
    std::uint32_t fin_at; // rcv nxt = start + fin_at + 1 once closed
};

class TcpFinBound : public TcpTest, public ::testing::WithParamInterface<FinBoundCase> {};

TEST_P(TcpFinBound, NothingPastTheFinIsDelivered) {
    const FinBoundCase& c = GetParam();
    const std::string stream = "abcdefghijkl";
    TCB* t = accept_one();
    std::uint32_t s = PEER_ISS + 1;
    for (const Piece& p : c.pieces)
        deliver(p.fin ? "FA" : "A", s + p.offset, our_iss + 1, stream.substr(p.offset, p.length));
    EXPECT_EQ(receive_all(t), c.delivered);
    EXPECT_EQ(t->state, TCP_CLOSE_WAIT);
    // The FIN takes one number of its own after the last byte, hence the + 1.
    EXPECT_EQ(t->rcv_nxt, s + c.fin_at + 1);
    EXPECT_EQ(peer.sent.back().header.acknowledgement, s + c.fin_at + 1);
    // Whatever comes now is past the end.
    deliver("A", s + c.fin_at + 1, our_iss + 1, "xyz");
    EXPECT_EQ(t->rcvcnt, 0u);
}

// In the_earlier_of_two_fins the FINs arrive at 10 and then 4, and the lower one wins. Of the 12
// bytes that fill the hole just abcd goes up, and rcv_nxt ends at s + 5. In
// data_past_it_queued_first the bytes from 6 on are already waiting when the FIN at 6 arrives, so
// they have to be thrown away.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpFinBound,
    ::testing::Values(FinBoundCase{"fin_then_longer_data", {{6, 0, true}, {0, 12, false}}, "abcdef", 6},
                      FinBoundCase{"fin_then_pieces_across_it", {{6, 0, true}, {3, 9, false}, {0, 3, false}},
                                   "abcdef", 6},
                      FinBoundCase{"data_wholly_past_the_fin", {{6, 0, true}, {8, 4, false}, {0, 6, false}},
                                   "abcdef", 6},
                      FinBoundCase{"data_past_it_queued_first", {{6, 6, true}, {6, 0, true}, {0, 6, false}},
                                   "abcdef", 6},
                      FinBoundCase{"the_earlier_of_two_fins", {{10, 0, true}, {4, 0, true}, {0, 12, false}},
                                   "abcd", 4},
                      FinBoundCase{"fin_on_data", {{4, 2, true}, {0, 12, false}}, "abcdef", 6},
                      FinBoundCase{"in_order_fin", {{0, 3, false}, {3, 3, true}}, "abcdef", 6}),
    [](const ::testing::TestParamInfo<FinBoundCase>& i) { return i.param.name; });

TEST_F(TcpData, AckForDataNeverSentForcesAnAcknowledgement) {
    TCB* t = accept_one();
    // We have sent a SYN and no data, so our_iss + 1 is the highest valid acknowledgement. Moving
    // snd_una up to our_iss + 5000 would release data that does not exist.
    deliver("A", PEER_ISS + 1, our_iss + 5000);
    SentSegment ack = peer.take();
    EXPECT_EQ(ack.flags(), "A");
    EXPECT_EQ(t->snd_una, our_iss + 1);
}

TEST_F(TcpData, ReassemblyQueueStaysBounded) {
    peer.iface.tcp->window = 65535;
    TCB* t = accept_one();
    std::uint32_t s = PEER_ISS + 1;
    for (int i = 0; i < 10000; ++i) {
        // Holes every other 10 bytes, repeated so most are duplicates.
        std::uint32_t k = static_cast<std::uint32_t>(i % 4000);
        deliver("A", s + 10 + 20 * k, our_iss + 1, std::string(10, 'r'));
    }
    EXPECT_LE(t->reassembly_count, TCP_REASSEMBLY_MAX_ENTRIES);
    EXPECT_LE(t->reassembly_bytes, TCP_REASSEMBLY_MAX_BYTES);
    EXPECT_GT(tcp_drops.reassembly_dropped, 0u);
    peer.clear();
    // Filling the first hole releases what follows it in order.
    deliver("A", s, our_iss + 1, std::string(10, 'f'));
    // Bytes 0 to 9 arrive and 10 to 19 were waiting; the next hole starts at 20, so 20 bytes
    // become readable. It also shows that the limits did not throw out the piece nearest the edge.
    EXPECT_EQ(t->rcvcnt, 20u);
}

TEST_F(TcpData, SourceQuenchHalvesTheThreshold) {
    TCB* t = connect_active();
    t->cwind = 4096;
    send_text(t, std::string(100, 'q'));
    // An ICMP error quotes the start of the segment it is about. These 8 bytes are the ports and
    // the sequence number, with us as the sender, so our port comes first.
    std::uint8_t quoted[8];
    kernel::write_be16(quoted, 1025);
    kernel::write_be16(quoted + 2, 80);
    kernel::write_be32(quoted + 4, our_iss + 1);
    kernel::PacketBuffer* b = kernel::buffer_from_data(quoted, 8);
    // Type 4 with code 0 is source quench. The quoted number lies in the 100 bytes still
    // outstanding.
    tcp_icmp_notify(REMOTE, LOCAL, REMOTE, 4, 0, b);
    kernel::chain_free(b);
    EXPECT_EQ(t->ssthresh, 2048u);
    EXPECT_EQ(t->cwind, t->mss);
}

} // namespace
} // namespace quoll::transport::test

#include "link/network.h"

namespace quoll::transport::test {
namespace {

class TcpAckBatch : public TcpTest {
protected:
    // Something else waiting on the network input queue: the batch goes on.
    void hold_batch() {
        // end_batch frees the whole queue, so nothing else may be on it.
        ASSERT_EQ(link::network_input_queue, nullptr);
        // This buffer is not meant to be read as a packet; its presence is what keeps
        // acknowledgements back.
        kernel::queue_append(&link::network_input_queue, kernel::buffer_from_data("x", 1));
    }
    void end_batch() {
        // The queue is emptied first, then the test itself flushes the acknowledgements that were
        // held.
        kernel::queue_free(&link::network_input_queue);
        tcp_flush_acks();
    }
};

TEST_F(TcpAckBatch, InOrderDataOfOneBatchIsAcknowledgedOnceAtItsEnd) {
    TCB* t = accept_one();
    std::uint32_t s = PEER_ISS + 1;
    hold_batch();
    deliver("A", s, our_iss + 1, "aaaa");
    deliver("A", s + 4, our_iss + 1, "bbbb");
    deliver("A", s + 8, our_iss + 1, "cccc");
    EXPECT_NOTHING_SENT(peer);
    end_batch();
    SentSegment ack = peer.take();
    EXPECT_EQ(ack.header.acknowledgement, s + 12);
    EXPECT_NOTHING_SENT(peer);
    EXPECT_EQ(receive_all(t), "aaaabbbbcccc");
}

TEST_F(TcpAckBatch, OutOfOrderAndDataCarryingSegmentsAreNotHeld) {
    TCB* t = accept_one();
    std::uint32_t s = PEER_ISS + 1;
    hold_batch();
    deliver("A", s + 4, our_iss + 1, "late");
    EXPECT_EQ(peer.take().header.acknowledgement, s); // a duplicate for the peer's fast retransmit
    deliver("A", s, our_iss + 1, "firs");
    EXPECT_NOTHING_SENT(peer); // in order now; held
    send_text(t, "reply");      // our data carries the acknowledgement at once
    SentSegment data = peer.take();
    EXPECT_EQ(data.data, "reply");
    // firs filled the hole in front of late, so 4 + 4 bytes are acknowledged.
    EXPECT_EQ(data.header.acknowledgement, s + 8);
    end_batch();
    EXPECT_NOTHING_SENT(peer);
}

TEST_F(TcpAckBatch, SwitchedOffEverySegmentIsAcknowledged) {
    tcp_ack_batching = 0;
    accept_one();
    hold_batch();
    deliver("A", PEER_ISS + 1, our_iss + 1, "aaaa");
    deliver("A", PEER_ISS + 5, our_iss + 1, "bbbb");
    EXPECT_EQ(peer.sent_count(), 2u);
    end_batch();
    tcp_ack_batching = 1;
}

} // namespace
} // namespace quoll::transport::test
