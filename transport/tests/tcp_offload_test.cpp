// Large segments for an interface that cuts them, and segments whose sum
// the receiving card checked or left partial.
#include "tests/support/tcp_peer.h"
#include "transport/tests/tcp_test_fixture.h"

namespace quoll::transport::test {
namespace {

using testing::SentSegment;

class TcpOffload : public TcpTest {
protected:
    // Established to REMOTE:80 over an interface that cuts large segments,
    // mss 1000, windows wide open.
    TCB* connect_offloading() {
        // The route and the mss have to be set before the open, because the TCB takes its
        // segment_limit and mss from them then; the windows are set on the TCB afterwards.
        peer.offload = true;
        peer.iface.tcp->mss = 1000;
        TCB* t = connect_active();
        // A failed open is passed on as null for the test's own ASSERT_NE.
        if (t) {
            t->cwind = 65535;
            t->ssthresh = 65535;
            t->snd_wnd = 65535;
        }
        return t;
    }
    std::uint32_t out_segs() const { return tcp_mib[TCP_OUT_SEGS]; }
    // Queued in pieces the heap can give at once, as the socket layer does.
    void send_bytes(TCB* t, std::size_t n, char c) {
        // The last piece is whatever is left: 10500 goes in as 10000 and 500.
        for (std::size_t done = 0; done < n; done += 10000) send_text(t, std::string(std::min<std::size_t>(10000, n - done), c));
    }
};

TEST_F(TcpOffload, WholeSegmentsGoAsOneMarkedWithTheMssAndCountedByThem) {
    TCB* t = connect_offloading();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mss, 1000);
    // 65000 is the largest whole number of 1000-byte segments that stays within 65535.
    EXPECT_EQ(t->segment_limit, 65000);
    const std::uint32_t before = out_segs();
    send_bytes(t, 10500, 'x');
    SentSegment s = peer.take();
    EXPECT_EQ(s.data.size(), 10000u) << "whole segments; the short rest waits as it would";
    EXPECT_EQ(s.segment_size, 1000);
    EXPECT_TRUE(s.partial_ok) << "the device sums it";
    // The statistics count what goes on the wire: 10000 / 1000 = 10 segments, not one.
    EXPECT_EQ(out_segs(), before + 10);
    EXPECT_NOTHING_SENT(peer);
    // Acknowledged, the rest goes; then the close takes the FIN.
    deliver("A", PEER_ISS + 1, our_iss + 1 + 10000);
    SentSegment rest = peer.take();
    EXPECT_EQ(rest.data.size(), 500u);
    EXPECT_EQ(rest.segment_size, 0) << "one segment is an ordinary one";
    EXPECT_TRUE(rest.checksum_ok);
}

TEST_F(TcpOffload, WindowsBoundALargeSegmentInWholeSegments) {
    struct Case {
        const char* what;
        std::uint32_t cwind;
        std::uint16_t snd_wnd;
        std::size_t sent;
    };
    // What fits is rounded down to whole segments: a window of 4500 lets 4000 out as one large
    // segment, and 1999 has room for just one ordinary segment with no segment_size and a complete
    // checksum.
    const Case cases[] = {
        {"the congestion window", 4500, 65535, 4000},
        {"the peer's window", 65535, 3000, 3000},
        {"less than two segments: one, as before", 1999, 65535, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TCB* t = connect_offloading();
        ASSERT_NE(t, nullptr);
        t->cwind = c.cwind;
        t->snd_wnd = c.snd_wnd;
        const std::uint32_t before = out_segs();
        send_bytes(t, 20000, 'q');
        SentSegment s = peer.take();
        EXPECT_EQ(s.data.size(), c.sent);
        EXPECT_EQ(s.segment_size, c.sent > 1000 ? 1000 : 0);
        EXPECT_TRUE(c.sent > 1000 ? s.partial_ok : s.checksum_ok);
        EXPECT_EQ(out_segs() - before, c.sent / 1000);
        EXPECT_NOTHING_SENT(peer);
        // The next pass opens a connection again, so the old TCB has to go and whatever the abort
        // sent has to be dropped.
        tcp_abort(t);
        tcp_discard(t);
        peer.clear();
    }
}

TEST_F(TcpOffload, InFinWaitOneTheShortRestAndTheFinGoWithTheLargeSegment) {
    TCB* t = connect_offloading();
    ASSERT_NE(t, nullptr);
    // Small enough that the first 10000 bytes fill it, which leaves 10500 bytes and the FIN
    // waiting.
    t->cwind = 10000;
    send_bytes(t, 20500, 'f');
    EXPECT_EQ(peer.take().data.size(), 10000u);
    tcp_close(t);
    EXPECT_NOTHING_SENT(peer);
    t->cwind = 65535;
    const std::uint32_t before = out_segs();
    deliver("A", PEER_ISS + 1, our_iss + 1 + 10000);
    SentSegment s = peer.take();
    EXPECT_EQ(s.data.size(), 10500u);
    EXPECT_EQ(s.flags(), "AFP");
    EXPECT_EQ(s.segment_size, 1000);
    EXPECT_TRUE(s.partial_ok);
    // Ten of 1000 and a last one of 500; the FIN takes no segment of its own.
    EXPECT_EQ(out_segs() - before, 11u);
}

TEST_F(TcpOffload, RouteThatDoesNotCutGetsOneSegmentAtATime) {
    peer.iface.tcp->mss = 1000;
    TCB* t = connect_active();
    ASSERT_NE(t, nullptr);
    t->cwind = 65535;
    t->snd_wnd = 65535;
    // A limit of 0 marks large segments as switched off for this connection.
    EXPECT_EQ(t->segment_limit, 0);
    send_text(t, std::string(5000, 'y'));
    ASSERT_EQ(peer.sent_count(), 5u);
    while (peer.has_sent()) {
        SentSegment s = peer.take();
        EXPECT_EQ(s.data.size(), 1000u);
        EXPECT_EQ(s.segment_size, 0);
        EXPECT_TRUE(s.checksum_ok);
    }
}

TEST_F(TcpOffload, TimeoutResendsOneSegmentAndThenLargeOnesAreAQuarterOfTheWindow) {
    TCB* t = connect_offloading();
    ASSERT_NE(t, nullptr);
    send_bytes(t, 40000, 'r');
    EXPECT_EQ(t->snd_nxt - t->snd_una, 40000u);
    peer.clear();
    advance_ms(tcp_rto(t) + 100);
    SentSegment again = peer.take();
    EXPECT_EQ(again.data.size(), 1000u) << "one segment, as before";
    EXPECT_EQ(again.segment_size, 0);
    EXPECT_EQ(tcp_mib[TCP_RETRANS_SEGS], 1u);
    // All acknowledged; from now on a large segment is a quarter of the window.
    deliver("A", PEER_ISS + 1, our_iss + 1 + 40000);
    peer.clear();
    // Set by hand to get a known quarter: 20000 / 4 = 5000, so 20000 bytes go as four large
    // segments of five each.
    t->cwind = 20000;
    send_bytes(t, 20000, 's');
    ASSERT_EQ(peer.sent_count(), 4u);
    while (peer.has_sent()) {
        SentSegment s = peer.take();
        EXPECT_EQ(s.data.size(), 5000u);
        EXPECT_EQ(s.segment_size, 1000);
    }
}

TEST_F(TcpOffload, LostLargeSegmentsAreResentLargeAsTheAcknowledgementsShowTheGaps) {
    TCB* t = connect_offloading();
    ASSERT_NE(t, nullptr);
    send_bytes(t, 50000, 'n');
    ASSERT_EQ(peer.sent_count(), 5u);
    peer.clear();
    const std::uint32_t base = our_iss + 1;
    // The large segments at 0 and 20000 were lost; the three after them
    // each bring a duplicate. What is resent is a quarter of the window at
    // a time, from the oldest byte; each acknowledgement shows the next gap.
    for (int i = 0; i < 3; ++i) deliver("A", PEER_ISS + 1, base);
    EXPECT_TRUE(t->in_recovery);
    // A quarter of 65535 is 16383, which holds 16 whole segments. After the loss the window is
    // halved, and 32767 / 4 = 8191 holds 8. The first resend fills the gap from 0 to 10000, so the
    // acknowledgement jumps to 20000, the start of the second lost segment.
    struct Step {
        std::uint32_t acked;  // what the peer then acknowledges (0: the duplicates)
        std::uint32_t resent; // bytes resent from there
    } steps[] = {{0, 16000}, {20000, 8000}, {28000, 8000}};
    for (const Step& step : steps) {
        // The three duplicates above already caused the first resend, so the step with 0 delivers
        // nothing.
        if (step.acked) deliver("A", PEER_ISS + 1, base + step.acked);
        SentSegment again = peer.take("resent");
        EXPECT_EQ(again.header.sequence, base + step.acked) << step.acked;
        EXPECT_EQ(again.data.size(), step.resent) << step.acked;
        EXPECT_EQ(again.segment_size, 1000) << step.acked;
        EXPECT_NOTHING_SENT(peer);
    }
    deliver("A", PEER_ISS + 1, base + 50000);
    EXPECT_FALSE(t->in_recovery);
    // The allowance for the duplicates is gone; one avoidance step of less than an mss may be
    // left.
    EXPECT_LT(t->cwind, t->ssthresh + t->mss) << "back to the threshold";
    EXPECT_EQ(tcp_mib[TCP_RETRANS_SEGS], 0u) << "no time-out";
}

TEST_F(TcpOffload, WithoutLargeSegmentsTheFastRetransmitResendsOneSegment) {
    peer.iface.tcp->mss = 1000;
    TCB* t = connect_active();
    ASSERT_NE(t, nullptr);
    t->cwind = t->snd_wnd = 65535;
    send_text(t, std::string(8000, 'o'));
    peer.clear();
    // Three is the number of duplicates that starts the resend; the seven segments behind the
    // first are left alone.
    for (int i = 0; i < 3; ++i) deliver("A", PEER_ISS + 1, our_iss + 1);
    SentSegment again = peer.take("the fast retransmit");
    EXPECT_EQ(again.header.sequence, our_iss + 1);
    EXPECT_EQ(again.data.size(), 1000u);
    EXPECT_NOTHING_SENT(peer);
}

TEST_F(TcpOffload, StretchAcknowledgementGrowsTheWindowByItsBytes) {
    TCB* t = connect_offloading();
    ASSERT_NE(t, nullptr);
    t->cwind = 8000;
    t->ssthresh = 65535;
    send_text(t, std::string(8000, 'g'));
    EXPECT_EQ(peer.take().data.size(), 8000u);
    deliver("A", PEER_ISS + 1, our_iss + 1 + 8000);
    EXPECT_EQ(t->cwind, 16000u) << "slow start: as eight acknowledgements of one segment each";
    // Now below cwind, so growth changes to congestion avoidance.
    t->ssthresh = 10000;
    send_bytes(t, 16000, 'h');
    peer.clear();
    // Counts the 8000 from before plus the 16000 just sent.
    deliver("A", PEER_ISS + 1, our_iss + 1 + 24000);
    // 16000 new bytes against a window of 16000 are one full window, which earns one mss: 17000.
    EXPECT_EQ(t->cwind, 16000u + 1000u * 16000u / 16000u) << "congestion avoidance by bytes";
}

TEST_F(TcpOffload, SumTheCardCheckedOrLeftPartialIsNotCheckedAgain) {
    TCB* t = accept_one();
    ASSERT_NE(t, nullptr);
    struct Case {
        std::uint8_t state;
        bool taken;
    };
    // The rejected segment comes first: seq stays put, so the next case sends the same four bytes
    // again and they are still expected.
    const Case cases[] = {
        {kernel::PACKET_CHECKSUM_UNCHECKED, false},
        {kernel::PACKET_CHECKSUM_VALID, true},
        {kernel::PACKET_CHECKSUM_PARTIAL, true},
    };
    std::uint32_t seq = PEER_ISS + 1;
    for (const Case& c : cases) {
        const std::uint32_t errors = tcp_mib[TCP_IN_ERRS];
        testing::PeerSegment s = from_peer("PA", seq, our_iss + 1, "data");
        s.bad_checksum = true; // as a partial sum reads to a check
        s.checksum_state = c.state;
        peer.deliver(s);
        // All three carry a wrong sum. The unchecked one is summed in software and counted as an
        // error; for the other two the card's word is taken.
        EXPECT_EQ(tcp_mib[TCP_IN_ERRS], errors + (c.taken ? 0u : 1u)) << int(c.state);
        if (c.taken) seq += 4;
        EXPECT_EQ(t->rcv_nxt, seq) << int(c.state);
        peer.clear();
    }
}

} // namespace
} // namespace quoll::transport::test
