// Window scaling (RFC 7323): offered for a window above 16 bits, in use only
// when both SYNs carry it.
#include "tests/support/tcp_peer.h"
#include "transport/tests/tcp_test_fixture.h"

namespace quoll::transport::test {
namespace {

using testing::SentSegment;

// Runs handshakes in both directions against the fixture's peer, with and without its window scale
// option, and checks three things: what our SYN or SYN+ACK offers, how the peer's window is stored
// in snd_wnd, and what our later segments advertise. Interface windows are set before each
// handshake, since the offer follows from them. 1048576 >> 4 is 65536, one too many for the 16-bit
// field, while >> 5 gives 32768, hence a shift of 5.
constexpr std::uint32_t BIG_WINDOW = 1u << 20; // offered with a shift of 5

// The shift of a window scale option among a sent segment's options; -1 without.
int sent_scale(const SentSegment& s) {
    // The clamp to 0 keeps a negative option_length from turning into a huge span size.
    return tcp_options_window_scale(
        std::span<const std::uint8_t>(s.header.options, static_cast<std::size_t>(std::max<int>(s.header.option_length, 0))));
}

class TcpWindowScale : public TcpTest {
protected:
    // The peer's SYN, with a window scale option of its own or none (-1).
    testing::PeerSegment syn(int shift) {
        testing::PeerSegment s = from_peer("S", PEER_ISS, 0);
        s.mss = 1460;
        // MSS 1460 (0x05b4), one byte of padding, then window scale: kind 3, length 3, shift.
        if (shift >= 0) s.options = {2, 4, 5, 0xb4, 1, 3, 3, static_cast<std::uint8_t>(shift)};
        return s;
    }
};

TEST_F(TcpWindowScale, AnsweringASynScalesOnlyWhenBothOfferIt) {
    struct Case {
        const char* what;
        std::uint32_t window;
        int peer_shift;
        int offered; // our shift in the SYN+ACK, -1 none
    };
    const Case cases[] = {
        {"both offer", BIG_WINDOW, 7, 5},
        {"the peer does not", BIG_WINDOW, -1, -1},
        {"our window fits 16 bits", 65535, 7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.iface.tcp->window = c.window;
        // The earlier cases' connections are not closed here, so each case takes a fresh peer
        // port, 40001 onwards, while sharing one listener.
        peer_port = static_cast<std::uint16_t>(peer_port + 1);
        if (!tcp_find(TcpConnection{{0, 80}, {0, 0}})) listen();
        peer.deliver(syn(c.peer_shift));
        SentSegment synack = peer.take("for the SYN");
        EXPECT_EQ(synack.flags(), "SA");
        EXPECT_EQ(sent_scale(synack), c.offered);
        EXPECT_EQ(synack.header.window, std::min<std::uint32_t>(c.window, 65535)) << "a SYN's window is not scaled";
        our_iss = synack.header.sequence;
        testing::PeerSegment ack = from_peer("A", PEER_ISS + 1, our_iss + 1);
        ack.window = 1000;
        peer.deliver(ack);
        TCB* t = find_current();
        ASSERT_NE(t, nullptr);
        const bool scaling = c.offered >= 0;
        // With the peer's shift of 7 the 1000 in its ACK means 128000 bytes.
        EXPECT_EQ(t->snd_wnd, scaling ? 1000u << 7 : 1000u) << "the peer's window";
        deliver("PA", PEER_ISS + 1, our_iss + 1, "x");
        SentSegment s = peer.take();
        // The unread "x" takes one byte from the window: 1048575 >> 5 is 32767 when scaled, and
        // without scaling 65535 for the big window but 65534 for the small one.
        const std::uint32_t open = std::min<std::uint32_t>(c.window - 1, 65535);
        EXPECT_EQ(s.header.window, scaling ? (c.window - 1) >> 5 : open) << "our window";
        peer.clear();
    }
}

TEST_F(TcpWindowScale, OwnSynOffersItAndTheAnswerDecides) {
    for (int answer : {3, -1}) {
        SCOPED_TRACE(answer);
        peer.iface.tcp->window = BIG_WINDOW;
        our_port = 1025;
        peer_port = 80;
        SocketAddress local{LOCAL, static_cast<std::uint16_t>(answer < 0 ? 1026 : 1025)}, remote{REMOTE, 80};
        // from_peer() builds on our_port, so it must match the local port of this pass, 1025 or
        // 1026.
        our_port = local.port;
        TCB* t = tcp_open(&local, &remote, TCP_ACTIVE, 0, record_receive, record_transmit, record_state, 0, 2);
        ASSERT_NE(t, nullptr);
        SentSegment own = peer.take("the SYN");
        EXPECT_EQ(sent_scale(own), 5);
        EXPECT_EQ(own.header.mss, 512) << "the MSS goes first, as before";
        our_iss = own.header.sequence;
        testing::PeerSegment synack = from_peer("SA", PEER_ISS, our_iss + 1);
        if (answer >= 0) synack.options = {2, 4, 5, 0xb4, 1, 3, 3, static_cast<std::uint8_t>(answer)};
        synack.window = 2000;
        peer.deliver(synack);
        SentSegment ack = peer.take("the handshake's end");
        EXPECT_EQ(t->snd_wnd, 2000u) << "a SYN's window is not scaled";
        EXPECT_EQ(t->rcv_scale, answer >= 0 ? 5 : 0);
        // Nothing has been received yet, so the full window shows: 32768 scaled, or the 16-bit
        // ceiling.
        EXPECT_EQ(ack.header.window, answer >= 0 ? (BIG_WINDOW >> 5) : 65535u);
        // Beyond 64 KB in flight only with scaling.
        t->cwind = 65000;
        t->ssthresh = 1;
        EXPECT_EQ(tcp_cwind_max(t), answer >= 0 ? TCP_WINDOW_MAX : TCP_CWIND_MAX);
        tcp_abort(t);
        tcp_discard(t);
        peer.clear();
    }
}

} // namespace
} // namespace quoll::transport::test
