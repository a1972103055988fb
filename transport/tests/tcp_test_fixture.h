// The TCP state-machine fixture: one fake peer, upcall recorders, a clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kernel/timer.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/tcp_peer.h"
#include "transport/tcp.h"

namespace quoll::transport::test {

constexpr IpAddress LOCAL = 0xc0000201;  // 192.0.2.1
constexpr IpAddress REMOTE = 0xc0000202; // 192.0.2.2
constexpr std::uint32_t PEER_ISS = 1000000;

struct Recorder {
    std::vector<std::pair<int, int>> states;
    std::vector<std::uint32_t> receives;
    std::vector<std::int32_t> transmits;
    bool discard_on_close = false;
};
extern Recorder recorder;

void record_receive(TCB* tcb, std::uint32_t waiting);
void record_transmit(TCB* tcb, std::int32_t space);
void record_state(TCB* tcb, int old_state, int new_state);

class TcpTest : public testing::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A segment from the peer to us on the current ports.
    testing::PeerSegment from_peer(const std::string& flags, std::uint32_t seq, std::uint32_t ack,
                                   std::string data = "");
    void deliver(const std::string& flags, std::uint32_t seq, std::uint32_t ack, std::string data = "") {
        peer.deliver(from_peer(flags, seq, ack, std::move(data)));
    }
    // A server-mode listener on port 80.
    TCB* listen(int mode = TCP_SERVER);
    // Handshake from the peer's side: returns the Established clone.
    TCB* accept_one();
    // Handshake from our side to REMOTE:80: returns the Established TCB.
    TCB* connect_active(std::uint16_t window = 0);
    TCB* find_current();
    long send_text(TCB* tcb, const std::string& text);
    std::string receive_all(TCB* tcb);
    void advance_ms(std::uint32_t ms);

    testing::TcpPeer peer;
    std::uint16_t our_port = 80;
    std::uint16_t peer_port = 40000;
    std::uint32_t our_iss = 0; // from the last handshake
};

} // namespace quoll::transport::test
