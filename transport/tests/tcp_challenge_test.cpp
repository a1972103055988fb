// Resets and SYNs that a blind attacker could send into a connection: only an
// exact reset ends it; the rest draw a limited challenge acknowledgement.
#include "transport/tests/tcp_test_fixture.h"

namespace quoll::transport::test {
namespace {

using testing::SentSegment;

// Helpers shared by the reset and SYN tests. The fixture's our_iss and peer_port decide what
// deliver sends, so both must match the connection under test.
class TcpChallenge : public TcpTest {
protected:
    // A connection in the given state; rcv nxt and snd nxt as the peer sees them.
    TCB* reach(int state) {
        // Stops the handshake half way: the SYN is answered but the final acknowledgement is
        // withheld. Taking the SYN-ACK both yields our_iss and leaves nothing queued, so this path
        // needs no clear.
        if (state == TCP_SYN_RECEIVED) {
            listen();
            deliver("S", PEER_ISS, 0);
            our_iss = peer.take("for the SYN").header.sequence;
            return find_current();
        }
        TCB* t = accept_one();
        // The peer's SYN took PEER_ISS, so its FIN takes PEER_ISS + 1 and rcv nxt becomes PEER_ISS
        // + 2.
        if (state == TCP_CLOSE_WAIT) {
            deliver("FA", PEER_ISS + 1, our_iss + 1);
        } else if (state == TCP_FIN_WAIT2 || state == TCP_TIME_WAIT) {
            tcp_close(t);
            peer.take("our FIN");
            // Our SYN took our_iss and our FIN our_iss + 1, so an acknowledgement of our_iss + 2
            // covers both and ends Fin wait 1.
            deliver("A", PEER_ISS + 1, our_iss + 2);
            if (state == TCP_TIME_WAIT) deliver("FA", PEER_ISS + 1, our_iss + 2);
        }
        // Drops the acknowledgements that the steps above drew, because expect_challenge takes the
        // first segment queued and then demands that no other follows.
        peer.clear();
        EXPECT_EQ(t->state, state);
        return t;
    }

    // The one challenge acknowledgement: where we stand, nothing else.
    void expect_challenge(const TCB* t, const char* where) {
        // Before the handshake is complete the answer is our SYN-ACK again, which starts at iss;
        // in the other states it is a bare acknowledgement at snd nxt.
        SentSegment a = peer.take(where);
        EXPECT_EQ(a.flags(), t->state == TCP_SYN_RECEIVED ? "SA" : "A") << where;
        EXPECT_EQ(a.header.sequence, t->state == TCP_SYN_RECEIVED ? t->iss : t->snd_nxt) << where;
        EXPECT_EQ(a.header.acknowledgement, t->rcv_nxt) << where;
        EXPECT_EQ(a.data, "") << where;
        EXPECT_NOTHING_SENT(peer);
    }
};

// One reset, placed relative to the receive window, with the expected outcome. When both ends and
// challenge are false the segment must be dropped without a word.
struct ResetCase {
    const char* name;
    const char* flags;
    // Counting in windows keeps the table independent of the window size: 1 and -1 name the last
    // sequence number inside it, -1 and 0 a point one whole window behind.
    std::int32_t windows, bytes; // where: rcv nxt + windows x rcv wnd + bytes
    bool shut_window;
    bool ends;      // the connection is reset
    bool challenge; // one acknowledgement goes back
};

class TcpResetCheck : public TcpChallenge, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(TcpResetCheck, OnlyTheExactResetEnds) {
    const ResetCase& c = GetParam();
    // Has to come before the connection exists, so that it starts with an eight-byte window that
    // the text below fills exactly.
    if (c.shut_window) peer.iface.tcp->window = 8;
    TCB* t = accept_one();
    std::uint32_t edge = PEER_ISS + 1;
    // The eight bytes are left unread, so the window shrinks to zero while the expected sequence
    // number moves on by eight. The acknowledgement is cleared away so that later checks see just
    // the reset's effect.
    if (c.shut_window) {
        deliver("A", edge, our_iss + 1, "12345678");
        edge += 8;
        peer.clear();
        ASSERT_EQ(t->rcv_wnd, 0);
    }
    // A negative offset becomes a large unsigned number and the addition wraps modulo 2^32, so -1
    // lands on edge - 1.
    std::int32_t offset = c.windows * t->rcv_wnd + c.bytes;
    deliver(c.flags, edge + static_cast<std::uint32_t>(offset), our_iss + 1);
    if (c.ends) {
        EXPECT_EQ(t->state, TCP_CLOSED);
        EXPECT_EQ(t->reason, TCP_RESET);
        // A reset must not be answered, not even the one that is obeyed.
        EXPECT_NOTHING_SENT(peer);
        return;
    }
    EXPECT_EQ(t->state, TCP_ESTABLISHED);
    if (c.challenge) {
        expect_challenge(t, c.name);
        EXPECT_EQ(tcp_mib[TCP_CHALLENGE_ACKS], 1u);
    } else {
        EXPECT_NOTHING_SENT(peer);
        EXPECT_EQ(tcp_mib[TCP_CHALLENGE_ACKS], 0u);
    }
    // The connection still works both ways.
    if (!c.shut_window) {
        // The data starts at the old edge and is acknowledged at edge + 4, which shows that the
        // refused reset did not move rcv nxt. With the window shut there is no room for it, so the
        // step is left out.
        deliver("PA", edge, our_iss + 1, "more");
        EXPECT_EQ(peer.take("data after").header.acknowledgement, edge + 4);
        EXPECT_EQ(receive_all(t), "more");
    }
    send_text(t, "reply");
    EXPECT_EQ(peer.take("our data").data, "reply");
}

// With a window of w, offset 0 ends the connection, 1 to w - 1 draw a challenge, and -1 or w draw
// nothing. An acknowledgement flag on the reset changes none of this. With the window shut, offset
// 0 still counts as exact, while offset 1 is already outside and stays unanswered.
INSTANTIATE_TEST_SUITE_P(
    Cases, TcpResetCheck,
    ::testing::Values(ResetCase{"exact", "R", 0, 0, false, true, false},
                      ResetCase{"exact_with_ack", "AR", 0, 0, false, true, false},
                      ResetCase{"next_byte", "R", 0, 1, false, false, true},
                      ResetCase{"inexact_with_ack", "AR", 0, 100, false, false, true},
                      ResetCase{"last_in_window", "R", 1, -1, false, false, true},
                      ResetCase{"window_end", "AR", 1, 0, false, false, false},
                      ResetCase{"one_before", "AR", 0, -1, false, false, false},
                      ResetCase{"far_behind", "R", -1, 0, false, false, false},
                      ResetCase{"shut_window_exact", "R", 0, 0, true, true, false},
                      ResetCase{"shut_window_beyond", "AR", 0, 1, true, false, false}),
    [](const ::testing::TestParamInfo<ResetCase>& i) { return i.param.name; });

struct SynCase {
    const char* name;
    int state;
    std::int32_t offset; // from rcv nxt
};

class TcpSynCheck : public TcpChallenge, public ::testing::WithParamInterface<SynCase> {};

TEST_P(TcpSynCheck, SynDrawsAChallengeNeverAReset) {
    const SynCase& c = GetParam();
    // In Syn received the block comes from a lookup, which may find nothing; hence the check
    // before it is used.
    TCB* t = reach(c.state);
    ASSERT_NE(t, nullptr);
    std::uint32_t rcv_nxt = t->rcv_nxt;
    // The SYN carries text, so the checks below can show that neither the SYN nor its data reaches
    // the receive queue, the reassembly queue or rcv nxt.
    deliver("S", rcv_nxt + static_cast<std::uint32_t>(c.offset), 0, "text");
    EXPECT_EQ(t->state, c.state);
    expect_challenge(t, c.name);
    EXPECT_EQ(t->rcv_nxt, rcv_nxt);
    EXPECT_EQ(t->reassembly, nullptr);
    EXPECT_EQ(t->rcvcnt, 0u);
    EXPECT_EQ(tcp_mib[TCP_OUT_RSTS], 0u);
    EXPECT_EQ(tcp_mib[TCP_CHALLENGE_ACKS], 1u);
}

// Unlike a reset, a SYN behind the window is challenged too. The Time wait cases stop at the edge,
// since a SYN beyond it may open a new connection on the same ports.
INSTANTIATE_TEST_SUITE_P(Cases, TcpSynCheck,
                         ::testing::Values(SynCase{"established_at_edge", TCP_ESTABLISHED, 0},
                                           SynCase{"established_in_window", TCP_ESTABLISHED, 5},
                                           SynCase{"established_behind", TCP_ESTABLISHED, -3},
                                           SynCase{"fin_wait2", TCP_FIN_WAIT2, 5},
                                           SynCase{"close_wait", TCP_CLOSE_WAIT, 0},
                                           SynCase{"time_wait_at_edge", TCP_TIME_WAIT, 0},
                                           SynCase{"time_wait_behind", TCP_TIME_WAIT, -1},
                                           SynCase{"syn_received_in_window", TCP_SYN_RECEIVED, 5}),
                         [](const ::testing::TestParamInfo<SynCase>& i) { return i.param.name; });

TEST_F(TcpChallenge, InexactResetInSynReceivedRepeatsOurSynAck) {
    TCB* t = reach(TCP_SYN_RECEIVED);
    // The exact number would be PEER_ISS + 1, so this reset is nine too far on.
    deliver("R", PEER_ISS + 10, 0);
    EXPECT_EQ(t->state, TCP_SYN_RECEIVED);
    expect_challenge(t, "inexact reset");
    // The handshake can still be finished with the numbers from before the reset.
    deliver("A", PEER_ISS + 1, our_iss + 1);
    EXPECT_EQ(t->state, TCP_ESTABLISHED);
}

TEST_F(TcpChallenge, AtMostTheLimitEachSecondPerConnection) {
    TCB* t = accept_one();
    std::uint32_t edge = PEER_ISS + 1;
    // The offsets run from edge + 1 to edge + 500, so no reset in the flood is exact. Each one is
    // counted as either sent or limited, and the two counters add up to 1000.
    for (int i = 0; i < 1000; ++i) deliver(i % 3 ? "R" : "AR", edge + 1 + static_cast<std::uint32_t>(i % 500), 0);
    EXPECT_EQ(peer.sent_count(), std::size_t{TCP_CHALLENGE_LIMIT});
    EXPECT_EQ(tcp_mib[TCP_CHALLENGE_ACKS], TCP_CHALLENGE_LIMIT);
    EXPECT_EQ(tcp_mib[TCP_CHALLENGE_LIMITED], 1000u - TCP_CHALLENGE_LIMIT);
    EXPECT_EQ(t->state, TCP_ESTABLISHED);
    peer.clear();
    // SYNs count against the same limit; within the second, nothing more.
    advance_ms(TCP_CHALLENGE_PERIOD_MS - 200);
    deliver("S", edge, 0);
    EXPECT_NOTHING_SENT(peer);
    advance_ms(300);
    deliver("S", edge, 0);
    EXPECT_EQ(peer.take("a second later").flags(), "A");
    // Another connection has its own allowance.
    peer_port = 40001;
    TCB* other = accept_one();
    deliver("R", PEER_ISS + 2, 0);
    expect_challenge(other, "another connection");
    // Data goes on through all of it, and the exact reset still ends it.
    peer_port = 40000;
    deliver("PA", edge, our_iss + 1, "still");
    EXPECT_EQ(receive_all(t), "still");
    peer.clear();
    // The five bytes of "still" moved the expected number, so the exact reset now lies at edge +
    // 5.
    deliver("R", edge + 5, 0);
    EXPECT_EQ(t->state, TCP_CLOSED);
}

} // namespace
} // namespace quoll::transport::test
