// Helpers for the socket tests: tasks run as processes, a clock the test
// moves, and a TCP fixture with a fake peer under the socket layer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel/process.h"
#include "kernel/timer.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/tcp_peer.h"
#include "transport/tcp.h"

namespace quoll::sock::test {

// A body run in a process of its own; done once it returned.
struct Task {
    std::function<void()> body;
    bool done = false;
    kernel::Process* process = nullptr;
};
kernel::Process* start(Task& task, const char* name = "task");

// Moves the clock on, running the timers that expire, and lets the
// processes run after every tick.
void advance_ms(std::uint32_t ms);

// Everything queued on a socket, taken without waiting.
std::string take_queued(int s);
// Puts bytes in front of a local socket's reader (its own pipe).
void feed(int s, const std::string& bytes);

class SocketTest : public testing::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

constexpr ip::IpAddress LOCAL = 0xc0000201;  // 192.0.2.1
constexpr ip::IpAddress REMOTE = 0xc0000202; // 192.0.2.2
constexpr std::uint32_t PEER_ISS = 1000000;

class SocketTcpTest : public SocketTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A listening socket on port 80 (backlog as given), made once.
    int listener(int backlog = 4);
    // A connection from the peer's port, accepted: its socket number.
    int accept_from(std::uint16_t peer_port);
    void deliver(const std::string& flags, std::uint32_t seq, std::uint32_t ack, const std::string& data = "");
    // The data of every segment sent since the last call, in order.
    std::string sent_data();

    testing::TcpPeer peer;
    int listen_socket = -1;
    std::uint16_t peer_port = 40000;
    std::uint32_t our_iss = 0;
};

} // namespace quoll::sock::test
