// Closing in every order, Time wait and its bounds, retransmission.
#include "transport/tests/tcp_test_fixture.h"

namespace quoll::transport::test {
namespace {

using testing::SentSegment;

class TcpClose : public TcpTest {};

TEST_F(TcpClose, WeCloseFirstThroughFinWait2AndTimeWaitOfThirtySeconds) {
    TCB* t = accept_one();
    ASSERT_EQ(tcp_close(t), 0);
    SentSegment fin = peer.take();
    EXPECT_EQ(fin.flags(), "AF");
    EXPECT_EQ(t->state, TCP_FIN_WAIT1);
    // The FIN took our_iss + 1, so this acknowledges it without closing the peer's side.
    deliver("A", PEER_ISS + 1, our_iss + 2);
    EXPECT_EQ(t->state, TCP_FIN_WAIT2);
    deliver("FA", PEER_ISS + 1, our_iss + 2);
    EXPECT_EQ(t->state, TCP_TIME_WAIT);
    EXPECT_EQ(peer.take().header.acknowledgement, PEER_ISS + 2);
    EXPECT_EQ(tcp_time_wait_count(), 1u);
    // The repeated FIN arrives half way through, and the connection still ends between 29.9 and
    // 30.1 seconds after entering Time wait: a FIN that lies before the window does not restart
    // the timer.
    advance_ms(15000);
    // The peer's FIN again lies before the window: acknowledged only.
    deliver("FA", PEER_ISS + 1, our_iss + 2);
    EXPECT_EQ(peer.take().flags(), "A");
    advance_ms(14900);
    EXPECT_EQ(t->state, TCP_TIME_WAIT);
    advance_ms(200);
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(t->reason, TCP_NORMAL);
    EXPECT_EQ(tcp_time_wait_count(), 0u);
    EXPECT_NOTHING_SENT(peer);
}

TEST_F(TcpClose, SimultaneousCloseGoesThroughClosing) {
    TCB* t = accept_one();
    tcp_close(t);
    EXPECT_EQ(peer.take().flags(), "AF");
    // The peer's FIN crosses ours: it does not acknowledge our FIN.
    deliver("FA", PEER_ISS + 1, our_iss + 1);
    EXPECT_EQ(t->state, TCP_CLOSING);
    EXPECT_EQ(peer.take().header.acknowledgement, PEER_ISS + 2);
    // Only now is our FIN covered, which is what Closing was waiting for; the peer's own FIN has
    // moved its sequence number to PEER_ISS + 2.
    deliver("A", PEER_ISS + 2, our_iss + 2);
    EXPECT_EQ(t->state, TCP_TIME_WAIT);
    advance_ms(30100);
    EXPECT_EQ(t->state, TCP_CLOSED);
}

TEST_F(TcpClose, FinAcknowledgingOursGoesStraightToTimeWait) {
    TCB* t = accept_one();
    tcp_close(t);
    peer.take();
    // One segment both acknowledges our FIN and brings the peer's, so neither Fin wait 2 nor
    // Closing is seen on the way.
    deliver("FA", PEER_ISS + 1, our_iss + 2);
    EXPECT_EQ(t->state, TCP_TIME_WAIT);
}

TEST_F(TcpClose, HalfCloseKeepsTheOtherDirectionOpen) {
    TCB* t = accept_one();
    // The seven bytes of "request" take PEER_ISS + 1 to + 7, the FIN takes + 8, and from then on
    // the peer sends from + 9.
    deliver("PA", PEER_ISS + 1, our_iss + 1, "request");
    deliver("FA", PEER_ISS + 8, our_iss + 1);
    EXPECT_EQ(t->state, TCP_CLOSE_WAIT);
    peer.clear();
    EXPECT_EQ(receive_all(t), "request");
    EXPECT_EQ(receive_all(t), ""); // end of data
    EXPECT_EQ(send_text(t, "reply"), 5);
    SentSegment data = peer.take();
    EXPECT_EQ(data.data, "reply");
    // The reply took our_iss + 1 to + 5, so + 6 acknowledges it all. Our FIN then takes + 6, and +
    // 7 further down acknowledges that and ends Last ack.
    deliver("A", PEER_ISS + 9, our_iss + 6);
    EXPECT_EQ(tcp_close(t), 0);
    EXPECT_EQ(t->state, TCP_LAST_ACK);
    EXPECT_EQ(peer.take().flags(), "AF");
    deliver("A", PEER_ISS + 9, our_iss + 7);
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(t->reason, TCP_NORMAL);
    EXPECT_NOTHING_SENT(peer);
}

// Once we have closed, sending and closing again both fail with TE_CLOSING. After the abort a send
// fails with TE_CLOSED, but a close succeeds, as there is nothing left to do.
TEST_F(TcpClose, UserCallsAfterClose) {
    TCB* t = accept_one();
    tcp_close(t);
    EXPECT_EQ(send_text(t, "late"), -1);
    EXPECT_EQ(TransportError, TE_CLOSING);
    EXPECT_EQ(tcp_close(t), -1);
    EXPECT_EQ(TransportError, TE_CLOSING);
    tcp_abort(t);
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(send_text(t, "later"), -1);
    EXPECT_EQ(TransportError, TE_CLOSED);
    EXPECT_EQ(tcp_close(t), 0);
}

// A listener has no peer to tell, so closing it goes directly to Closed with a normal reason and
// without a segment.
TEST_F(TcpClose, CloseInListenFinishesQuietly) {
    TCB* l = listen();
    EXPECT_EQ(tcp_close(l), 0);
    EXPECT_EQ(l->state, TCP_CLOSED);
    EXPECT_EQ(l->reason, TCP_NORMAL);
    EXPECT_NOTHING_SENT(peer);
}

TEST_F(TcpClose, AbortResetsThePeerWithASequenceInItsWindow) {
    TCB* t = accept_one();
    // With a window of 1000 the reset goes out at snd nxt + 999, the last number the window holds.
    t->snd_wnd = 1000;
    tcp_abort(t);
    SentSegment r = peer.take();
    EXPECT_EQ(r.flags(), "R");
    EXPECT_EQ(r.header.sequence, t->snd_nxt + 999);
    EXPECT_EQ(t->reason, TCP_RESET);
}

TEST_F(TcpClose, OwnerDiscardingFromTheStateUpcallIsSafe) {
    // The recorder discards the block from inside the state upcall, so t may not be dereferenced
    // once the connection has closed; afterwards the test just asks whether it is live.
    recorder.discard_on_close = true;
    TCB* t = accept_one();
    tcp_close(t);
    deliver("FA", PEER_ISS + 1, our_iss + 2);
    // Here the close, and with it the discard, happens while the Time wait timer is being handled.
    advance_ms(30100);
    EXPECT_FALSE(tcp_is_live(t));
    EXPECT_EQ(tcb_count(), 1u); // the listener
    // And a reset arriving for it finds nothing.
    peer.clear();
    // The connection is gone, so this acknowledgement matches no connection and is answered with a
    // reset.
    deliver("A", PEER_ISS + 2, our_iss + 2);
    EXPECT_EQ(peer.take().flags(), "R");
}

// Five connections enter Time wait under a limit of three. The fourth pushes out the first and the
// fifth the second, which gives two ended early and three left.
TEST_F(TcpClose, TimeWaitIsCappedOldestFirst) {
    recorder.discard_on_close = true;
    tcp_time_wait_limit = 3;
    std::vector<std::uint16_t> closed;
    for (int i = 0; i < 5; ++i) {
        peer_port = static_cast<std::uint16_t>(41000 + i);
        peer.clear();
        TCB* t = accept_one();
        tcp_close(t);
        deliver("FA", PEER_ISS + 1, our_iss + 2);
        // Handles are kept instead of pointers, because the blocks of the ended connections are
        // discarded and a handle can still be looked up.
        closed.push_back(t->handle);
    }
    EXPECT_EQ(tcp_time_wait_count(), 3u);
    EXPECT_EQ(tcp_drops.time_wait_ended, 2u);
    EXPECT_EQ(tcp_by_handle(closed[0]), nullptr);
    EXPECT_EQ(tcp_by_handle(closed[1]), nullptr);
    for (std::size_t i = 2; i < 5; ++i) {
        ASSERT_NE(tcp_by_handle(closed[i]), nullptr);
        EXPECT_EQ(tcp_by_handle(closed[i])->state, TCP_TIME_WAIT);
    }
}

// A SYN in Time wait is judged by its sequence number: one beyond the old edge ends the old
// connection and is passed on as a new opening, while others are answered by the old connection.
TEST_F(TcpClose, NewSynBeyondTimeWaitReusesTheFourTuple) {
    TCB* t = accept_one();
    tcp_close(t);
    deliver("FA", PEER_ISS + 1, our_iss + 2);
    ASSERT_EQ(t->state, TCP_TIME_WAIT);
    peer.clear();
    // At or below the old edge: the old connection answers.
    deliver("S", PEER_ISS + 2, 0);
    EXPECT_EQ(t->state, TCP_TIME_WAIT);
    peer.clear();
    deliver("S", PEER_ISS + 100000, 0);
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(tcp_drops.time_wait_reused, 1u);
    // The lookup by the same addresses and ports now gives the new block. The old one is closed
    // but not freed, because this test's recorder does not discard on close.
    TCB* fresh = find_current();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, t);
    EXPECT_EQ(fresh->state, TCP_SYN_RECEIVED);
    EXPECT_EQ(peer.take().flags(), "SA");
    EXPECT_TRUE(tcp_is_live(t)); // still the owner's to discard
}

class TcpRetransmit : public TcpTest {};

TEST_F(TcpRetransmit, ExponentialBackOffToTheRetryLimitThenReset) {
    peer.iface.tcp->retries = 10;
    TCB* t = connect_active();
    // Fixes the timeout at exactly 1000 ms: a smoothed time of 1000 with no deviation.
    t->srtt = 1000;
    t->mdev = 0;
    send_text(t, "lost");
    SentSegment first = peer.take();
    EXPECT_EQ(tcp_rto(t), 1000u);
    std::uint32_t expect = 1000;
    // Expiry i comes 1000 x 2^(i - 1) ms after the one before, so the waits run from 1000 to
    // 512000 ms. Each must resend the same bytes at the same sequence number.
    for (int i = 1; i <= 10; ++i) {
        std::uint32_t start = kernel::clock_ms();
        while (!peer.has_sent() && kernel::clock_ms() - start < expect + 1000) advance_ms(10);
        // The loop stops a second after the expected time, so a timer that does not fire fails the
        // test instead of hanging it.
        std::uint32_t waited = kernel::clock_ms() - start;
        SentSegment again = peer.take();
        EXPECT_EQ(again.header.sequence, first.header.sequence) << i;
        EXPECT_EQ(again.data, "lost");
        EXPECT_NEAR(waited, expect, 70) << "expiry " << i;
        EXPECT_EQ(t->backoff, i);
        EXPECT_TRUE(t->retran);
        expect *= 2;
    }
    EXPECT_EQ(tcp_mib[TCP_RETRANS_SEGS], 10u);
    // The eleventh expiry exceeds the limit of ten, so it brings a reset and not another copy.
    advance_ms(expect + 100);
    SentSegment r = peer.take();
    EXPECT_EQ(r.flags(), "R");
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(t->reason, TCP_RESET);
}

TEST_F(TcpRetransmit, NoRoundTripSampleFromARetransmission) {
    TCB* t = connect_active();
    // The timeout is 1000 ms, so the 1100 ms below bring exactly one retransmission.
    t->srtt = 1000;
    t->mdev = 0;
    send_text(t, "x");
    peer.take();
    advance_ms(1100);
    peer.take();
    ASSERT_EQ(t->backoff, 1);
    advance_ms(300);
    // This acknowledgement might belong to either copy of the byte, so its timing says nothing
    // certain about the round trip. The estimate stays as it was, and so does the back-off.
    deliver("A", PEER_ISS + 1, our_iss + 2);
    EXPECT_EQ(t->srtt, 1000);
    EXPECT_EQ(t->backoff, 1); // kept: no valid sample
    EXPECT_FALSE(t->retran);
    // The next exchange gives a sample and clears the back-off.
    send_text(t, "y");
    peer.take();
    // The back-off of 1 has doubled the timeout, so 200 ms pass without a retransmission and the
    // sample is valid. Being below 1000, it pulls the estimate down, and it also reaches the
    // per-host cache.
    advance_ms(200);
    // "x" took our_iss + 1 and "y" our_iss + 2.
    deliver("A", PEER_ISS + 1, our_iss + 3);
    EXPECT_EQ(t->backoff, 0);
    EXPECT_LT(t->srtt, 1000);
    EXPECT_NE(rtt_cache_find(REMOTE), nullptr);
}

struct BackoffCase {
    const char* name;
    // Zero doubles the timeout at each expiry; one lengthens it by the base timeout each time.
    std::uint16_t timertype;
    // Caps the exponent when doubling and the multiplier when linear.
    std::int16_t blimit;
    // The longest wait in ms; zero sets no such cap.
    std::int32_t maxwait;
    std::int32_t srtt, mdev;
    std::vector<std::uint32_t> timeouts; // after 0, 1, 2, ... expiries
};

class TcpBackoff : public TcpTest, public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(TcpBackoff, Timeouts) {
    const BackoffCase& c = GetParam();
    TcpParams params;
    params.timertype = c.timertype;
    params.blimit = c.blimit;
    params.maxwait = c.maxwait;
    // No connection is opened: a block with just its parameters, estimates and back-off count
    // filled in is enough for the calculation, and params must outlive its use here.
    TCB tcb;
    tcb.params = &params;
    tcb.srtt = c.srtt;
    tcb.mdev = c.mdev;
    for (std::size_t n = 0; n < c.timeouts.size(); ++n) {
        tcb.backoff = static_cast<std::int16_t>(n);
        EXPECT_EQ(tcp_rto(&tcb), c.timeouts[n]) << c.name << " after " << n;
    }
}

// The base is srtt + 4 x mdev, so 100 and 100 give 500. The floor of 500 applies after the
// back-off: a base of 10 gives 10, 20 and 40, all raised to 500. With maxwait 5000 the fourth
// value, 8000, is cut to 5000. In the last case 5000 x 2^19 = 2621440000 still fits 32 bits, while
// the next doubling does not and stays at the largest value instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpBackoff,
    ::testing::Values(BackoffCase{"exponential", 0, 31, 0, 1000, 0, {1000, 2000, 4000, 8000, 16000}},
                      BackoffCase{"maxwait", 0, 31, 5000, 1000, 0, {1000, 2000, 4000, 5000, 5000}},
                      BackoffCase{"linear", 1, 3, 0, 1000, 0, {1000, 2000, 3000, 3000, 3000}},
                      BackoffCase{"floor", 0, 31, 0, 10, 0, {500, 500, 500}},
                      BackoffCase{"deviation", 0, 31, 0, 100, 100, {500, 1000, 2000}},
                      BackoffCase{"blimit_caps_exponent", 0, 2, 0, 1000, 0, {1000, 2000, 4000, 4000}},
                      BackoffCase{"no_wrap", 0, 31, 0, 5000, 0,
                                  {5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 1280000, 2560000,
                                   5120000, 10240000, 20480000, 40960000, 81920000, 163840000, 327680000,
                                   655360000, 1310720000, 2621440000u, 4294967295u, 4294967295u}}),
    [](const ::testing::TestParamInfo<BackoffCase>& i) { return i.param.name; });

// Drives a connection against a peer that has shut its window. The peer does not take the probed
// byte, so each probe repeats the first byte of the text at the same sequence number.
class TcpZeroWindow : public TcpTest {
protected:
    // An established connection whose peer has shut its window, with text
    // queued: the first probe is out.
    TCB* shut(std::int16_t retries) {
        peer.iface.tcp->retries = retries;
        TCB* t = connect_active();
        // The window must be shut before the text is queued; otherwise the whole text would go out
        // at once and not a one-byte probe.
        answer(0);
        send_text(t, "probe me");
        SentSegment probe = peer.take("the first probe");
        EXPECT_EQ(probe.data, "p");
        return t;
    }
    void answer(std::uint16_t window) {
        // Acknowledges no more than our SYN, so the answer shows that the peer is alive without
        // accepting the probe.
        testing::PeerSegment a = from_peer("A", PEER_ISS + 1, our_iss + 1);
        a.window = window;
        peer.deliver(a);
    }
    // Waits (clock driven) for the next probe; the milliseconds waited, or
    // -1 when the connection sent a reset or nothing in ten minutes.
    long next_probe() {
        std::uint32_t start = kernel::clock_ms();
        while (!peer.has_sent() && kernel::clock_ms() - start < 600000) advance_ms(50);
        if (!peer.has_sent()) return -1;
        SentSegment s = peer.take();
        // A reset means the connection has given up, which callers tell from a probe by the -1.
        if (s.header.rst) return -1;
        EXPECT_EQ(s.data, "p");
        EXPECT_EQ(s.header.sequence, our_iss + 1);
        return static_cast<long>(kernel::clock_ms() - start);
    }
};

TEST_F(TcpZeroWindow, AnsweredProbesGoOnForeverUnansweredOnesReset) {
    TCB* t = shut(3);
    // Twenty probes answered, window still shut: far past the retry limit.
    std::vector<long> waits;
    for (int i = 0; i < 20; ++i) {
        waits.push_back(next_probe());
        ASSERT_GT(waits.back(), 0) << "probe " << i;
        answer(0);
        EXPECT_EQ(t->state, TCP_ESTABLISHED);
    }
    // Two counts are kept apart: the back-off grows with each probe and spaces them out, while the
    // unanswered count is cleared by every answer and decides when to give up.
    EXPECT_GT(t->backoff, 3);
    EXPECT_EQ(t->unanswered, 0);
    // The waits grow, up to the cap between probes.
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GE(waits[i] + 60, waits[i - 1]) << i;
    EXPECT_NEAR(waits.back(), static_cast<long>(TCP_PROBE_WAIT_MAX), 120);
    EXPECT_NOTHING_SENT(peer);
    // The peer falls silent: three more probes, then the reset.
    for (int i = 0; i < 3; ++i) EXPECT_GT(next_probe(), 0) << "unanswered " << i;
    // With a limit of three, the fourth silent expiry sends the reset, which next_probe reports as
    // -1.
    EXPECT_EQ(next_probe(), -1);
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(t->reason, TCP_RESET);
}

TEST_F(TcpZeroWindow, AfterOurCloseAShutWindowHoldsOnlyForTheRetries) {
    TCB* t = shut(3);
    ASSERT_EQ(tcp_close(t), 0);
    // The state changes at once, although the text ahead of the FIN is still held back by the shut
    // window.
    ASSERT_EQ(t->state, TCP_FIN_WAIT1);
    // The peer answers every probe and never opens: after the retries the
    // connection goes, as a reader that vanished would let it.
    int probes = 0;
    // The bound of 20 ends the loop if the connection would go on probing, so the failure shows up
    // in the count below.
    while (next_probe() > 0 && probes < 20) {
        ++probes;
        answer(0);
    }
    // After our close the answers no longer buy more time: the same limit of three applies as for
    // a silent peer.
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(t->reason, TCP_RESET);
}

TEST_F(TcpZeroWindow, OpeningTheWindowEndsTheBackOff) {
    TCB* t = shut(3);
    for (int i = 0; i < 6; ++i) {
        ASSERT_GT(next_probe(), 0);
        answer(0);
    }
    // The probe taken in shut came before any expiry; the six that follow each add one.
    ASSERT_EQ(t->backoff, 6);
    // The acknowledgement is still our_iss + 1, so the probed byte counts as lost and the whole
    // text is sent from its start.
    answer(4096);
    SentSegment rest = peer.take("the window opens");
    EXPECT_EQ(rest.data, "probe me");
    EXPECT_EQ(t->backoff, 0);
    // The probe's long timeout gives way to a fresh one.
    EXPECT_EQ(t->timer.state, kernel::TIMER_RUNNING);
    // The remaining time must fit a timeout without back-off, with a small allowance for the
    // clock. Left on the old timer, the new data would wait for the long probe interval.
    EXPECT_LE(kernel::timer_remaining(&t->timer), tcp_rto(t) + 110);
}

TEST_F(TcpRetransmit, KickCountsAsATimeout) {
    TCB* t = connect_active();
    send_text(t, "k");
    peer.take();
    // The kick resends at once, without any time passing, and raises the back-off as an expiry
    // would.
    EXPECT_EQ(tcp_kick(t), 0);
    EXPECT_EQ(peer.take().data, "k");
    EXPECT_EQ(t->backoff, 1);
    EXPECT_EQ(tcp_kick(nullptr), -1);
}

TEST_F(TcpRetransmit, UnansweredSynGivesUp) {
    // Two retries mean one SYN and two copies, with the reset at the third expiry. Since maxwait
    // holds each wait to a second, that is about 3000 ms, well inside the 6000 waited below.
    peer.iface.tcp->retries = 2;
    peer.iface.tcp->maxwait = 1000;
    // We are the client here, so the fixture's ports are swapped to match the connection opened
    // below.
    our_port = 1025;
    peer_port = 80;
    SocketAddress local{LOCAL, 1025}, remote{REMOTE, 80};
    TCB* t = tcp_open(&local, &remote, TCP_ACTIVE, 0, record_receive, record_transmit, record_state, 0, 2);
    EXPECT_EQ(peer.take().flags(), "S");
    advance_ms(6000);
    EXPECT_EQ(peer.take().flags(), "S");
    EXPECT_EQ(peer.take().flags(), "S");
    EXPECT_EQ(peer.take().flags(), "R");
    EXPECT_EQ(t->state, TCP_CLOSED);
}

} // namespace
} // namespace quoll::transport::test

namespace quoll::transport::test {
namespace {

class TcpOwner : public TcpTest {};

TEST_F(TcpOwner, DiscardFromUpcallsInsideUserCallsAndResets) {
    // Every close below frees the block during the call that caused it, so the tests count blocks
    // and do not look into l, t or u afterwards.
    recorder.discard_on_close = true;
    TCB* l = listen(TCP_PASSIVE);
    EXPECT_EQ(tcp_close(l), 0); // Listen -> Closed -> discarded inside the call
    EXPECT_EQ(tcb_count(), 0u);
    TCB* t = accept_one();
    tcp_abort(t);
    // The one left is the listener; the aborted connection was discarded within tcp_abort.
    EXPECT_EQ(tcb_count(), 1u);
    peer.clear();
    peer_port = 40001;
    TCB* u = accept_one();
    // This time the discard happens while an incoming segment is being processed, after the exact
    // reset.
    deliver("R", PEER_ISS + 1, 0);
    EXPECT_EQ(tcb_count(), 1u);
    (void)u;
    tcp_reset_all();
}

TEST_F(TcpOwner, MemoryPressureCompactsAndOnRedDropsHeldSegments) {
    TCB* t = accept_one();
    deliver("A", PEER_ISS + 1, our_iss + 1, "ab");
    // "ab" ends at PEER_ISS + 2, so eight bytes are missing before this segment and it has to wait
    // in the reassembly queue.
    deliver("A", PEER_ISS + 1 + 10, our_iss + 1, "later");
    ASSERT_EQ(t->reassembly_count, 1);
    send_text(t, "queued");
    tcp_compact_buffers(0);
    EXPECT_EQ(t->reassembly_count, 1);
    EXPECT_EQ(receive_all(t), "ab");
    // The argument of 1 gives up the held segments. They were not yet acknowledged, so the peer
    // will send them again. The six bytes in the send queue must survive, since we may have to
    // retransmit them.
    tcp_compact_buffers(1);
    EXPECT_EQ(t->reassembly_count, 0);
    EXPECT_EQ(t->reassembly_bytes, 0u);
    EXPECT_EQ(t->sndcnt, 6u);
    // The queues still work after compaction.
    deliver("A", PEER_ISS + 3, our_iss + 1, "cd");
    EXPECT_EQ(receive_all(t), "cd");
}

} // namespace
} // namespace quoll::transport::test
