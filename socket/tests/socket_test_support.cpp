/*
 * Runs test bodies as kernel processes, moves the clock by hand and plays the remote end of TCP
 * connections. A test starts a Task, gives it turns and looks at its done flag to see whether the
 * body is still waiting. The TCP fixture puts a fake peer below the stack: deliver hands in a
 * segment, and the answers are taken from the peer's record in the order they were sent. The
 * fixtures end by killing the remaining processes before they reset the timers and the TCP state.
 */
#include "socket/tests/socket_test_support.h"

namespace quoll::sock::test {

namespace {

void run_task(int, void* arg, void*) {
    auto* task = static_cast<Task*>(arg);
    task->body();
    task->done = true;
}

} // namespace

// The process keeps a pointer to the task, so the Task must outlive it. done is set only when the
// body returns, so it stays false for a killed process.
kernel::Process* start(Task& task, const char* name) {
    task.done = false;
    task.process = kernel::process_create(name, 2048, run_task, 0, &task, nullptr, 0);
    return task.process;
}

void advance_ms(std::uint32_t ms) {
    std::uint32_t until = kernel::clock_ms() + ms;
    // The signed difference stays right when the clock wraps: from 0xFFFFFFF0, 32 ms on is 0x10,
    // and the difference starts at -32 as it should.
    while (static_cast<std::int32_t>(kernel::clock_ms() - until) < 0) {
        ++kernel::clock_ticks;
        kernel::timers_expire();
        testing::run_others(20);
    }
}

std::string take_queued(int s) {
    std::string out;
    // The queue is checked before each receive, because a receive on an empty queue would wait.
    while (sock_queued(s, 0) > 0) {
        kernel::PacketBuffer* b = nullptr;
        if (sock_recv_chain(s, &b, 0, nullptr, nullptr) <= 0) break;
        for (kernel::PacketBuffer* p = b; p; p = p->next) out.append(reinterpret_cast<char*>(p->data), p->count);
        kernel::chain_free(b);
    }
    return out;
}

// The length is cut to 16 bits, so bytes may hold at most 65535.
void feed(int s, const std::string& bytes) {
    sock_send_chain(s, kernel::buffer_from_data(bytes.data(), static_cast<std::uint16_t>(bytes.size())), 0, nullptr, 0);
}

void SocketTest::SetUp() {
    testing::KernelTest::SetUp();
    kernel::timers_reset_for_test();
}

void SocketTest::TearDown() {
    testing::kill_all_others();
    kernel::timers_reset_for_test();
    testing::KernelTest::TearDown();
}

void SocketTcpTest::SetUp() {
    SocketTest::SetUp();
    transport::tcp_reset_for_test();
    peer.install();
}

void SocketTcpTest::TearDown() {
    // Processes first: their sockets still name live TCBs.
    testing::kill_all_others();
    // Closed while its TCB still exists. The reset below then clears what is left of TCP.
    if (listen_socket >= 0) sock_close(listen_socket);
    transport::tcp_reset_for_test();
    peer.remove();
    SocketTest::TearDown();
}

int SocketTcpTest::listener(int backlog) {
    // The first call decides the backlog. A test that wants another one must call this before
    // accept_from, which asks for the default of 4.
    if (listen_socket >= 0) return listen_socket;
    listen_socket = sock_create(AF_INTERNET, 0, 0);
    SocketAddressRecord a;
    a.port = 80;
    EXPECT_EQ(sock_bind(listen_socket, &a, sizeof a), 0);
    EXPECT_EQ(sock_listen(listen_socket, backlog), 0);
    return listen_socket;
}

void SocketTcpTest::deliver(const std::string& flags, std::uint32_t seq, std::uint32_t ack, const std::string& data) {
    testing::PeerSegment s;
    s.source = REMOTE;
    s.destination = LOCAL;
    s.source_port = peer_port;
    s.destination_port = 80;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.data = data;
    peer.deliver(s);
}

// Plays the peer's part of the handshake. Each SYN uses one sequence number, hence the + 1 on both
// sides. Segments left from earlier must be cleared first, or one of them is taken for the SYN
// ACK.
int SocketTcpTest::accept_from(std::uint16_t port) {
    int l = listener();
    peer_port = port;
    deliver("S", PEER_ISS, 0);
    testing::SentSegment synack = peer.take("for the SYN");
    EXPECT_EQ(synack.flags(), "SA");
    our_iss = synack.header.sequence;
    deliver("A", PEER_ISS + 1, our_iss + 1);
    return sock_accept(l, nullptr, nullptr);
}

std::string SocketTcpTest::sent_data() {
    std::string out;
    // Each acknowledgement may release more data, which this loop then finds. The acknowledgements
    // carry PEER_ISS + 1, so they fit only while the peer has sent no data of its own.
    while (peer.has_sent()) {
        testing::SentSegment seg = peer.take();
        out += seg.data;
        // Acknowledged as it comes, so that the rest is sent too.
        if (!seg.data.empty())
            deliver("A", PEER_ISS + 1, seg.header.sequence + static_cast<std::uint32_t>(seg.data.size()));
    }
    return out;
}

} // namespace quoll::sock::test
