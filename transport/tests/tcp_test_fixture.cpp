/*
 * Surrounds each test with clean timers, TCP state and a fake peer, and plays the peer's part in
 * handshakes. Segments are built from the current our_port and peer_port, and find_current looks
 * up the same pair, so a test chooses its connection by setting the ports first. Both handshake
 * helpers leave our initial sequence number in our_iss for later acknowledgements. The upcalls
 * write to one global recorder, which SetUp replaces.
 */
#include "transport/tests/tcp_test_fixture.h"

namespace quoll::transport::test {

Recorder recorder;

void record_receive(TCB*, std::uint32_t waiting) { recorder.receives.push_back(waiting); }
void record_transmit(TCB*, std::int32_t space) { recorder.transmits.push_back(space); }
void record_state(TCB* tcb, int old_state, int new_state) {
    recorder.states.emplace_back(old_state, new_state);
    // Recorded first, since the TCB must not be used after the discard.
    if (recorder.discard_on_close && new_state == TCP_CLOSED) tcp_discard(tcb);
}

void TcpTest::SetUp() {
    KernelTest::SetUp();
    kernel::timers_reset_for_test();
    tcp_reset_for_test();
    peer.install();
    recorder = Recorder{};
}

void TcpTest::TearDown() {
    // TCP goes first, while the peer's interface is still there: TCBs point at its parameters.
    tcp_reset_for_test();
    peer.remove();
    kernel::timers_reset_for_test();
    KernelTest::TearDown();
}

testing::PeerSegment TcpTest::from_peer(const std::string& flags, std::uint32_t seq, std::uint32_t ack,
                                        std::string data) {
    testing::PeerSegment s;
    s.source = REMOTE;
    s.destination = LOCAL;
    s.source_port = peer_port;
    s.destination_port = our_port;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.data = std::move(data);
    return s;
}

TCB* TcpTest::listen(int mode) {
    // Address 0 takes SYNs for any local address.
    SocketAddress local{0, 80};
    return tcp_open(&local, nullptr, mode, 0, record_receive, record_transmit, record_state, 0, 1);
}

TCB* TcpTest::find_current() {
    return tcp_find(TcpConnection{{LOCAL, our_port}, {REMOTE, peer_port}});
}

TCB* TcpTest::accept_one() {
    // An existing listener is reused, so a test can accept several connections by changing
    // peer_port between calls.
    if (!tcp_find(TcpConnection{{0, 80}, {0, 0}})) listen();
    deliver("S", PEER_ISS, 0);
    testing::SentSegment synack = peer.take("for the SYN");
    EXPECT_EQ(synack.flags(), "SA");
    our_iss = synack.header.sequence;
    // Each side's SYN took one sequence number, hence + 1 on both.
    deliver("A", PEER_ISS + 1, our_iss + 1);
    TCB* tcb = find_current();
    EXPECT_NE(tcb, nullptr);
    if (tcb) {
        EXPECT_EQ(tcb->state, TCP_ESTABLISHED);
    }
    return tcb;
}

TCB* TcpTest::connect_active(std::uint16_t window) {
    // Set before any segment is built, because from_peer and find_current read them.
    our_port = 1025;
    peer_port = 80;
    SocketAddress local{LOCAL, 1025}, remote{REMOTE, 80};
    TCB* tcb = tcp_open(&local, &remote, TCP_ACTIVE, window, record_receive, record_transmit, record_state, 0, 2);
    EXPECT_NE(tcb, nullptr);
    testing::SentSegment syn = peer.take("for the active open");
    EXPECT_EQ(syn.flags(), "S");
    our_iss = syn.header.sequence;
    deliver("SA", PEER_ISS, our_iss + 1);
    testing::SentSegment ack = peer.take("completing the handshake");
    EXPECT_EQ(ack.flags(), "A");
    if (tcb) {
        EXPECT_EQ(tcb->state, TCP_ESTABLISHED);
    }
    return tcb;
}

long TcpTest::send_text(TCB* tcb, const std::string& text) {
    return tcp_send(tcb, kernel::buffer_from_data(text.data(), static_cast<std::uint16_t>(text.size())));
}

std::string TcpTest::receive_all(TCB* tcb) {
    kernel::PacketBuffer* b = nullptr;
    long n = tcp_receive(tcb, &b, 0);
    std::string out;
    for (kernel::PacketBuffer* p = b; p; p = p->next) out.append(reinterpret_cast<char*>(p->data), p->count);
    kernel::chain_free(b);
    if (n < 0) return "<error>";
    return out;
}

void TcpTest::advance_ms(std::uint32_t ms) {
    std::uint32_t until = kernel::clock_ms() + ms;
    // The signed difference keeps working when the clock wraps: from 0xfffffffb to 5 it is -10, so
    // the loop runs on.
    while (static_cast<std::int32_t>(kernel::clock_ms() - until) < 0) {
        // Going tick by tick lets timers set along the way expire at their own time.
        ++kernel::clock_ticks;
        kernel::timers_expire();
    }
}

} // namespace quoll::transport::test
