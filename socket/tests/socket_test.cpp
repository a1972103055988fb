// The socket table: numbers, local pipes, blocking and wake-ups, ownership,
// the accept queue and the socket and skick commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <regex>
#include <string>
#include <vector>

#include "socket/tests/socket_test_support.h"
#include "transport/udp.h"

namespace quoll::sock::test {
namespace {

using transport::TCB;

using testing::run_others;

// With no other socket open, numbering starts at 128 again. The last create uses AF_FILE, which
// shows that the families draw on one common range of numbers.
TEST_F(SocketTest, FirstNumberIs128AndComesBackAfterAClose) {
    ASSERT_EQ(sockets_open(), 0);
    int a = sock_create(AF_LOCAL, 0, 0);
    EXPECT_EQ(a, 128);
    int b = sock_create(AF_LOCAL, 1, 0);
    EXPECT_EQ(b, 129);
    EXPECT_EQ(sock_close(b), 0);
    EXPECT_EQ(sock_close(a), 0);
    a = sock_create(AF_FILE, 0, 0);
    EXPECT_EQ(a, 128);
    sock_close(a);
}

// Numbers climb while any socket stays open and a freed one is not handed out at once. Once 32767
// has been used, the search goes back to the lowest free number.
TEST_F(SocketTest, NumbersTakeTheLowestFreeOneBeforePassing32767) {
    ASSERT_EQ(sockets_open(), 0);
    // Two open at a time walk the numbers up to the top.
    int older = sock_create(AF_LOCAL, 0, 0);
    int newer = sock_create(AF_LOCAL, 0, 0);
    // The first round closes 128, keeps 129 and still expects a number above 129, although 128 is
    // free. One socket has to stay open throughout, because an empty table starts at 128 again.
    // The loop ends with 32766 and 32767 open.
    while (newer < 32767) {
        sock_close(older);
        older = newer;
        newer = sock_create(AF_LOCAL, 0, 0);
        ASSERT_GT(newer, older);
    }
    EXPECT_EQ(older, 32766);
    // 32767 is taken, so there is nothing higher to hand out and the lowest free number, 128,
    // comes next.
    int low = sock_create(AF_LOCAL, 0, 0);
    EXPECT_EQ(low, 128);
    sock_close(older);
    // 32766 was freed a moment ago, but 129 is free as well and lower, so the lowest free number
    // wins over the one closed last.
    int next = sock_create(AF_LOCAL, 0, 0);
    EXPECT_EQ(next, 129);
    int again = sock_create(AF_LOCAL, 0, 0);
    EXPECT_EQ(again, 130);
    for (int s : {newer, low, next, again}) sock_close(s);
}

TEST_F(SocketTest, BadNumbersTypesAndFamilies) {
    struct Case {
        int family, type, error;
    };
    // A known family with a type it does not have gives ERR_UNKNOWN_TYPE. An unknown family gives
    // ERR_BAD_ADDRESS, even with type 0 or 1, which other families accept.
    for (const Case& c : {Case{AF_INTERNET, 3, ERR_UNKNOWN_TYPE}, Case{AF_LOCAL, 2, ERR_UNKNOWN_TYPE},
                          Case{1, 0, ERR_BAD_ADDRESS}, Case{7, 1, ERR_BAD_ADDRESS}}) {
        // Cleared first, so that a code left by the previous case cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(sock_create(c.family, c.type, 0), -1);
        EXPECT_EQ(errno, c.error) << c.family << "/" << c.type;
    }
    // The list covers numbers below the range, 128 and 32767 at its two ends but not in use, one
    // free number in the middle and one above the top. They must fail alike in close, receive and
    // putc.
    for (int s : {-1, 0, 127, 128, 5000, 32767, 40000}) {
        errno = 0;
        EXPECT_EQ(sock_close(s), -1);
        EXPECT_EQ(errno, ERR_BAD_SOCKET) << s;
        EXPECT_EQ(sock_recv_chain(s, nullptr, 0, nullptr, nullptr), -1);
        EXPECT_EQ(sock_putc(s, 'x'), -1);
    }
}

TEST_F(SocketTest, LocalStreamWriterBlocksAt2048UntilAReaderTakesData) {
    int s = sock_create(AF_LOCAL, 0, 0);
    // Turns off flushing at a line end, so data leaves the output buffer when the buffer is full
    // or on sock_flush.
    sock_set_flush_char(s, -1);
    std::string data(3000, 'w');
    int result = -2;
    Task writer{[&] { result = sock_write(s, data.data(), data.size()); }};
    start(writer);
    run_others();
    EXPECT_FALSE(writer.done);
    // Four full buffers of 512 bytes make 2048. The writer is held there with 952 of its 3000
    // bytes still to come.
    EXPECT_EQ(sock_queued(s, 0), 2048);
    kernel::PacketBuffer* b = nullptr;
    // One receive takes the whole queue of a stream and makes room for the writer. The writer does
    // not go on until run_others gives it a turn.
    EXPECT_EQ(sock_recv_chain(s, &b, 0, nullptr, nullptr), 2048);
    kernel::chain_free(b);
    run_others();
    EXPECT_TRUE(writer.done);
    // The write reports success although its last 440 bytes are still in the output buffer: 3000
    // less five buffers of 512. They are not readable before the flush.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sock_flush(s), 440) << "the rest of 3000 after five full buffers";
    // The fifth buffer and the flushed rest: 512 + 440 = 952.
    EXPECT_EQ(take_queued(s).size(), 952u);
    sock_close(s);
}

// The limit of a datagram pipe is a number of packets, not of bytes: seven datagrams of one byte
// are enough to block the writer.
TEST_F(SocketTest, LocalDatagramWriterBlocksAtFiveDatagrams) {
    int s = sock_create(AF_LOCAL, 1, 0);
    int sent = 0;
    Task writer{[&] {
        for (int i = 0; i < 7; ++i)
            if (sock_send_to(s, "d", 1, 0, nullptr, 0) == 1) ++sent;
    }};
    start(writer);
    run_others();
    // sent counts calls that returned. The fifth datagram is already in the queue, but its call
    // has not come back, so five are queued while sent is 4.
    EXPECT_EQ(sent, 4) << "the fifth send waits while five are queued";
    EXPECT_EQ(sock_queued(s, 0), 5);
    // A null chain pointer discards the data and still returns its length, here the single byte of
    // one datagram.
    EXPECT_EQ(sock_recv_chain(s, nullptr, 0, nullptr, nullptr), 1);
    run_others();
    // Taking one leaves four. The fifth call returns, the sixth queues its datagram and waits at
    // five again, so sent goes up by just one.
    EXPECT_EQ(sent, 5);
    // The writer gets a turn after each receive, so the queue is found empty only when the writer
    // has nothing more to add.
    while (sock_queued(s, 0) > 0) {
        sock_recv_chain(s, nullptr, 0, nullptr, nullptr);
        run_others();
    }
    EXPECT_TRUE(writer.done);
    EXPECT_EQ(sent, 7);
    sock_close(s);
}

// A process killed while it waits in a receive: its own socket goes, and so
// does everything it held (the fixture checks heap, buffers and sockets).
TEST_F(SocketTest, ProcessKilledInAReceiveLeavesNothingBehind) {
    struct Kind {
        int family, type;
    };
    for (Kind k : {Kind{AF_LOCAL, 0}, Kind{AF_LOCAL, 1}, Kind{AF_INTERNET, 1}}) {
        int before = sockets_open();
        int s = -1, result = -2;
        Task reader{[&] {
            s = sock_create(k.family, k.type, 0);
            // The bind gives the UDP case a local port and a UCB, so that the check of ucb_list
            // below has something to find if the kill leaves it behind.
            if (k.family == AF_INTERNET) {
                SocketAddressRecord a;
                a.port = 5353;
                sock_bind(s, &a, sizeof a);
            }
            char line[64];
            result = sock_get_line(s, line, sizeof line);
        }};
        start(reader);
        run_others();
        // Nothing was sent to the socket, so the reader must still be inside sock_get_line. If it
        // had returned, the kill would not test a waiting process.
        ASSERT_FALSE(reader.done);
        EXPECT_EQ(sockets_open(), before + 1);
        kernel::process_kill(reader.process);
        EXPECT_EQ(sockets_open(), before) << k.family << "/" << k.type;
        EXPECT_EQ(socket_lookup(s), nullptr);
        EXPECT_EQ(transport::ucb_list, nullptr);
        // The assignment after sock_get_line never ran: a killed process does not return from its
        // wait, so result keeps its starting value.
        EXPECT_EQ(result, -2);
    }
}

// A socket lives as long as its reference count is above zero. The death of its owner takes away
// one reference and clears the owner field, while the other user keeps a working socket.
TEST_F(SocketTest, KilledOwnerOfASharedSocketDropsOnlyItsReference) {
    int s = -1;
    Task owner{[&] {
        s = sock_create(AF_LOCAL, 0, 0);
        // Nothing signals this event. The process stays alive as the owner without using the
        // socket, and the loop puts it back to waiting if it should wake.
        for (;;) kernel::event_wait(&s);
    }};
    start(owner);
    run_others();
    ASSERT_NE(socket_lookup(s), nullptr);
    // Raises the count from 1 to 2. The kill takes it back to 1, and the close at the end of the
    // test gives up that last reference.
    sock_use(s); // the test shares it
    kernel::process_kill(owner.process);
    Socket* sock = socket_lookup(s);
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->refcnt, 1);
    EXPECT_EQ(sock->owner, nullptr) << "no reference to the dead process";
    sock_close(s);
}

// A socket number alone does not identify a socket across a wait, because it can be given out
// again. A waiter that wakes must notice that its own socket is gone and fail with ERR_BAD_SOCKET.
TEST_F(SocketTest, WaiterDoesNotTakeOverANewSocketWithTheSameNumber) {
    int s = sock_create(AF_LOCAL, 0, 0);
    int result = -2, error = 0;
    Task reader{[&] {
        result = sock_recv_chain(s, nullptr, 0, nullptr, nullptr);
        error = errno;
    }};
    start(reader);
    run_others(1);
    // No process gets a turn between this close and the feed below. When the reader resumes, the
    // number is valid again but names another socket, with data ready in it.
    sock_close(s);
    // The freed number is taken again before the reader runs.
    int t = sock_create(AF_LOCAL, 0, 0);
    ASSERT_EQ(t, s);
    feed(t, "not yours");
    run_others();
    EXPECT_TRUE(reader.done);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ERR_BAD_SOCKET);
    // The bytes are still there in full, so the old reader took nothing on its way out.
    EXPECT_EQ(take_queued(t), "not yours");
    sock_close(t);
}

TEST_F(SocketTest, FileSocketsWriteAndShowTheirName) {
    char path[] = "/tmp/quoll_sock_XXXXXX";
    // mkstemp is used for a name that is not taken. Its descriptor is closed again because the
    // socket opens the path itself.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    int s = sock_open_file(path, "w");
    ASSERT_GE(s, 0);
    // A file socket cannot be opened for reading. The refusal comes back as ERR_INVALID_OPERATION.
    EXPECT_EQ(sock_open_file(path, "r"), -1);
    EXPECT_EQ(errno, ERR_INVALID_OPERATION);
    EXPECT_EQ(sock_puts(s, "file line\n"), 0);
    Socket* sock = socket_lookup(s);
    // The address text holds at most 29 characters of the path. This path has 22, so it is shown
    // whole.
    EXPECT_EQ(std::string(sock_address_text(sock->peer, sock->peer_length)), std::string(path).substr(0, 29));
    // The close comes before the file is read back, so that everything written is in the file by
    // then.
    EXPECT_EQ(sock_close(s), 0);
    std::FILE* f = std::fopen(path, "rb");
    char got[32] = {};
    ASSERT_NE(f, nullptr);
    // Ten bytes are nine characters and one line feed: the line end is written as it is, with no
    // CR added.
    EXPECT_EQ(std::fread(got, 1, sizeof got, f), 10u);
    std::fclose(f);
    EXPECT_STREQ(got, "file line\n");
    std::remove(path);
}

// ---- The socket and skick commands ---------------------------------------------

std::string run_command(int (*command)(int, char**, void*), std::vector<std::string> words) {
    testing::OutputCapture capture;
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which is this function's own copy and outlives
    // the call to the command.
    for (std::string& w : words) argv.push_back(w.data());
    // The closing null follows the convention of main and is not counted in the argument number
    // passed on.
    argv.push_back(nullptr);
    command(static_cast<int>(words.size()), argv.data(), nullptr);
    return capture.take();
}

TEST_F(SocketTest, SocketCommandListsAndShowsLocalAndFileSockets) {
    int st = sock_create(AF_LOCAL, 0, 0);
    int dg = sock_create(AF_LOCAL, 1, 0);
    feed(st, "12345");
    sock_send_to(dg, "x", 1, 0, nullptr, 0);
    std::string listing = run_command(socket_command, {"socket"});
    // The heading is 45 characters long with its line feed, so this compares the whole first line
    // of the listing.
    EXPECT_EQ(listing.substr(0, 45), "S#  Type    PCB  Remote socket         Owner\n");
    char line[96];
    // A local socket has no remote address, so that column is blank. The owner is the process that
    // runs the test, shown by its handle and its name.
    std::snprintf(line, sizeof line, "%3d %-8s%4.4x %-22s%4.4x %-10s\n", st, "Loc St",
                  kernel::handle_of(socket_lookup(st)->control), "", kernel::handle_of(kernel::current_process),
                  "test");
    EXPECT_NE(listing.find(line), std::string::npos) << listing;

    std::string detail = run_command(socket_command, {"socket", std::to_string(st)});
    // The date changes from run to run and is matched by its shape alone. regex_match needs the
    // whole text to fit, so an extra line would fail. Both queue lengths are 5 because a local
    // socket is its own pipe: what it sent is what it can receive.
    std::regex since(R"(binary [0-9a-f]{4} Loc St  Refcnt: 1  Since: \w{3} \w{3} [ 0-9]\d \d\d:\d\d:\d\d \d{4}
Inqlen: 5 bytes
Outqlen: 5 bytes
)");
    EXPECT_TRUE(std::regex_match(detail, since)) << detail;
    detail = run_command(socket_command, {"socket", std::to_string(dg)});
    EXPECT_NE(detail.find("Loc Dg  Refcnt: 1"), std::string::npos) << detail;
    EXPECT_NE(detail.find("Inqlen: 1 packets\nOutqlen: 1 packets\n"), std::string::npos) << detail;
    // With an end-of-line sequence set, the view adds its bytes in hex, and mode 1 turns the
    // leading word from binary to ascii.
    sock_set_eol(st, "\r\n");
    sock_set_mode(st, 1);
    detail = run_command(socket_command, {"socket", std::to_string(st)});
    // A search backwards from position 0 can match at the start only, so this tests for a prefix.
    EXPECT_EQ(detail.rfind("ascii ", 0), 0u) << detail;
    EXPECT_NE(detail.find(" Loc St eol seq: 0d 0a  Refcnt: 1  Since: "), std::string::npos) << detail;
    sock_close(st);
    sock_close(dg);

    int out = sock_open_stdout();
    detail = run_command(socket_command, {"socket", std::to_string(out)});
    EXPECT_NE(detail.find(" File  Refcnt: 1"), std::string::npos) << detail;
    EXPECT_NE(detail.find("\nFile: stdout\n"), std::string::npos) << detail;
    listing = run_command(socket_command, {"socket"});
    EXPECT_NE(listing.find(" File    "), std::string::npos);
    EXPECT_NE(listing.find(" stdout "), std::string::npos) << listing;
    sock_close(out);
}

// The argument must be a number from start to end: 129junk is turned down rather than read as 129.
// Empty text, a number above the range and a free number in the range give the same answer.
TEST_F(SocketTest, SocketAndSkickOnNumbersNotInUse) {
    for (const char* n : {"5", "32767", "x", "", "32768", "129junk"}) {
        EXPECT_EQ(run_command(socket_command, {"socket", n}), "Socket not in use\n") << n;
        EXPECT_EQ(run_command(skick_command, {"skick", n}), "Socket not in use\n") << n;
    }
}

// skick acts on TCP sockets. For UDP and local ones it stays silent, and a TCP socket that was
// never connected has nothing to kick, so it reports failure.
TEST_F(SocketTest, SkickOnOtherTypesPrintsNothingAndOnAnIdleTcpSocketFails) {
    int udp = sock_create(AF_INTERNET, 1, 0);
    int loc = sock_create(AF_LOCAL, 0, 0);
    int tcp = sock_create(AF_INTERNET, 0, 0);
    EXPECT_EQ(run_command(skick_command, {"skick", std::to_string(udp)}), "");
    EXPECT_EQ(run_command(skick_command, {"skick", std::to_string(loc)}), "");
    EXPECT_EQ(run_command(skick_command, {"skick", std::to_string(tcp)}), "Kick not successfull\n");
    for (int s : {udp, loc, tcp}) sock_close(s);
}

// Also fixes the two ways in which a bind is refused: a second bind of the same socket, and a
// second socket on a port already in use.
TEST_F(SocketTest, SocketCommandShowsAUdpSocketWithItsUcbLine) {
    int s = sock_create(AF_INTERNET, 1, 0);
    SocketAddressRecord a;
    a.port = 5353;
    ASSERT_EQ(sock_bind(s, &a, sizeof a), 0);
    auto* ucb = static_cast<transport::UCB*>(socket_lookup(s)->control);
    std::string detail = run_command(socket_command, {"socket", std::to_string(s)});
    char expected[160];
    std::snprintf(expected, sizeof expected, "binary %4.4x UDP", transport::ucb_handle(ucb));
    EXPECT_EQ(detail.rfind(expected, 0), 0u) << detail;
    // The queue is empty, hence 0 in the middle column. The local address is formatted from the
    // UCB itself, so the test does not depend on how an unset address is written.
    std::snprintf(expected, sizeof expected, "\n&UCB Rcv-Q  Local socket\n%4.4x%6u  %s\n", transport::ucb_handle(ucb),
                  0u, ip::format_socket_address(ucb->local));
    EXPECT_NE(detail.find(expected), std::string::npos) << detail;
    // This socket is bound already, which is an invalid operation whatever port is asked for.
    EXPECT_EQ(sock_bind(s, &a, sizeof a), -1);
    EXPECT_EQ(errno, ERR_INVALID_OPERATION);
    int t = sock_create(AF_INTERNET, 1, 0);
    // The socket is new, but the port belongs to the first one, and the error is a different one
    // for that reason.
    EXPECT_EQ(sock_bind(t, &a, sizeof a), -1);
    EXPECT_EQ(errno, ERR_ALREADY_CONNECTED);
    sock_close(t);
    sock_close(s);
}

// ---- TCP -----------------------------------------------------------------------------

TEST_F(SocketTcpTest, SocketCommandShowsTheTcbView) {
    int s = accept_from(40001);
    ASSERT_GE(s, 0);
    TCB* tcb = static_cast<TCB*>(socket_lookup(s)->control);
    ASSERT_NE(tcb, nullptr);
    std::string detail = run_command(socket_command, {"socket", std::to_string(s)});
    char first[64];
    // The CR LF sequence is listed although the mode is still binary: a TCP socket has it from the
    // start, while conversion waits for mode 1.
    std::snprintf(first, sizeof first, "binary %4.4x TCP eol seq: 0d 0a  Refcnt: 1  Since: ", tcb->handle);
    EXPECT_EQ(detail.rfind(first, 0), 0u) << detail;
    std::string expected;
    {
        testing::OutputCapture capture;
        // The expected text is taken from TCP's own printer, so the test holds the command to
        // showing exactly that view below its first line. The TCB must not change between the two
        // calls.
        transport::tcp_status_detail(tcb);
        expected = capture.take();
    }
    // Guards the comparison that follows: two empty texts would be equal too.
    EXPECT_NE(expected.find("State: Established"), std::string::npos) << expected;
    EXPECT_EQ(detail.substr(detail.find('\n') + 1), expected);
    std::string listing = run_command(socket_command, {"socket"});
    char line[96];
    // The row is compared up to the remote address. The owner columns after it are left out.
    std::snprintf(line, sizeof line, "%3d %-8s%4.4x %-22s", s, "TCP", tcb->handle, "192.0.2.2:40001");
    EXPECT_NE(listing.find(line), std::string::npos) << listing;
    sock_close(s);
}

// A connection takes a place in the backlog from its SYN on, as no handshake is completed here.
// Two places are filled and the third SYN is refused.
TEST_F(SocketTcpTest, ConnectionsBeyondTheBacklogAreResetAndNoneIsLost) {
    listener(2);
    std::vector<int> accepted;
    for (std::uint16_t port = 41000; port < 41003; ++port) {
        // deliver sends from peer_port, so each round is a separate connection from the same host.
        peer_port = port;
        deliver("S", PEER_ISS, 0);
    }
    // Each variable is initialized before the next one, so a, b and c are the answers in the order
    // they were sent.
    testing::SentSegment a = peer.take(), b = peer.take(), c = peer.take();
    EXPECT_EQ(a.flags(), "SA");
    EXPECT_EQ(b.flags(), "SA");
    EXPECT_NE(c.flags().find('R'), std::string::npos) << "the third is reset: " << c.flags();
    EXPECT_EQ(c.header.destination, 41002);
    SocketAddressRecord from;
    // The length goes in as the room available and comes back as the size of the address, 16.
    int length = sizeof from;
    int first = sock_accept(listen_socket, &from, &length);
    EXPECT_EQ(length, 16);
    // Connections are accepted in the order in which they arrived, so port 41000 comes before
    // 41001.
    EXPECT_EQ(from.port, 41000);
    EXPECT_EQ(from.address, REMOTE);
    int second = sock_accept(listen_socket, nullptr, nullptr);
    ASSERT_GE(second, 0);
    EXPECT_EQ(socket_lookup(second)->peer->port, 41001);
    // Both waiting connections were taken, and -1 marks that no socket is ready for accept.
    EXPECT_EQ(socket_lookup(listen_socket)->ready, -1);
    sock_close(first);
    sock_close(second);
}

TEST_F(SocketTcpTest, ClosedBeforeAcceptLeavesTheQueue) {
    listener(4);
    for (std::uint16_t port = 42000; port < 42002; ++port) {
        peer_port = port;
        deliver("S", PEER_ISS, 0);
        peer.take();
    }
    Socket* l = socket_lookup(listen_socket);
    ASSERT_EQ(l->pending_count, 2);
    // The oldest entry, from port 42000, is the one accept would return next. Closing it must take
    // it off the list, or accept would hand out a dead number.
    int doomed = l->pending[0];
    sock_close(doomed);
    EXPECT_EQ(l->pending_count, 1);
    int s = sock_accept(listen_socket, nullptr, nullptr);
    EXPECT_NE(s, doomed);
    EXPECT_EQ(socket_lookup(s)->peer->port, 42001);
    sock_close(s);
}

// A reader and a writer wait on one connection; however it ends, both return.
TEST_F(SocketTcpTest, ReaderAndWriterBothReturnWhenTheConnectionEnds) {
    enum How { PEER_RESET, SHUTDOWN_BOTH, TCP_RESET, SOCKET_CLOSED };
    for (How how : {PEER_RESET, SHUTDOWN_BOTH, TCP_RESET, SOCKET_CLOSED}) {
        // Each round connects from a port of its own, 43000 to 43003, so it cannot meet what an
        // earlier connection left.
        int s = accept_from(static_cast<std::uint16_t>(43000 + how));
        ASSERT_GE(s, 0);
        TCB* tcb = static_cast<TCB*>(socket_lookup(s)->control);
        int read_result = -2, write_result = -2;
        // One hundred bytes more than the window, so the send cannot complete while the peer
        // acknowledges nothing.
        std::string big(tcb->window + 100, 'z');
        Task reader{[&] { read_result = sock_recv_chain(s, nullptr, 0, nullptr, nullptr); }};
        Task writer{[&] {
            write_result = sock_send_chain(
                s, kernel::buffer_from_data(big.data(), static_cast<std::uint16_t>(big.size())), 0, nullptr, 0);
        }};
        start(reader);
        start(writer);
        run_others();
        ASSERT_FALSE(reader.done);
        ASSERT_FALSE(writer.done) << "nothing acknowledged: the writer waits for room";
        switch (how) {
        // The peer's SYN used up PEER_ISS, so the next number expected from it is PEER_ISS + 1,
        // and the reset carries that one.
        case PEER_RESET: deliver("R", PEER_ISS + 1, 0); break;
        case SHUTDOWN_BOTH: sock_shutdown(s, 2); break;
        case TCP_RESET: transport::tcp_abort(tcb); break;
        case SOCKET_CLOSED: sock_close(s); break;
        }
        run_others();
        EXPECT_TRUE(reader.done) << how;
        EXPECT_TRUE(writer.done) << how;
        EXPECT_EQ(read_result, -1);
        EXPECT_EQ(write_result, -1);
        if (how == SOCKET_CLOSED) {
            // The close is graceful: the connection goes on without the socket.
            EXPECT_EQ(tcb->state, transport::TCP_FIN_WAIT1);
            // The user field no longer names a socket. The TCB would live on waiting for the peer,
            // so it is aborted by hand to bring the count back to the listener alone.
            EXPECT_EQ(tcb->user, -1);
            transport::tcp_abort(tcb);
        }
        // The next round's accept_from takes the first recorded segment as its SYN ACK, so nothing
        // from this round may be left.
        peer.clear();
        // In the first three cases the socket outlives its connection and must still be closed.
        // After SOCKET_CLOSED its number is already free.
        if (socket_lookup(s)) sock_close(s);
        EXPECT_EQ(transport::tcb_count(), 1u) << "only the listener is left";
    }
}

TEST_F(SocketTcpTest, KilledProcessInATcpReceiveResetsAndClosesItsSocket) {
    int s = accept_from(44000);
    int result = -2;
    Task server{[&] {
        // The connection was accepted in the test's process and belongs to it. Without this
        // handover the kill would not close the socket.
        sock_owner(s, kernel::current_process);
        char line[32];
        result = sock_get_line(s, line, sizeof line);
    }};
    start(server);
    run_others();
    // Drops the handshake's segments, so that the segment taken below is one the kill caused.
    peer.clear();
    int before = sockets_open();
    kernel::process_kill(server.process);
    EXPECT_EQ(sockets_open(), before - 1);
    EXPECT_EQ(socket_lookup(s), nullptr);
    ASSERT_TRUE(peer.has_sent());
    // The peer gets a reset, not the FIN of an orderly close, and the TCB is gone at once.
    EXPECT_NE(peer.take().flags().find('R'), std::string::npos);
    EXPECT_EQ(transport::tcb_count(), 1u);
    EXPECT_EQ(result, -2);
}

TEST_F(SocketTcpTest, ReadsAfterTheFinReturnEndOfDataAndAfterTheDiscard208) {
    int s = accept_from(45000);
    // The four bytes of data use PEER_ISS + 1 to + 4 and the FIN uses + 5. The next number
    // expected is therefore PEER_ISS + 6, which the reset below carries.
    deliver("AF", PEER_ISS + 1, our_iss + 1, "last");
    EXPECT_EQ(sock_recv_chain(s, nullptr, 0, nullptr, nullptr), 4);
    // Zero is the end of data, which is not an error. The connection still exists here, and the
    // result turns to -1 only when the reset has discarded it.
    EXPECT_EQ(sock_recv_chain(s, nullptr, 0, nullptr, nullptr), 0);
    deliver("R", PEER_ISS + 6, 0);
    EXPECT_EQ(sock_recv_chain(s, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ERR_NOT_CONNECTED);
    // The reason is still available although the TCB is gone.
    EXPECT_STREQ(sock_error_text(s), transport::tcp_reason_names[transport::TCP_RESET]);
    EXPECT_EQ(sock_send(s, "x", 1, 0), -1);
    sock_close(s);
}

// A connection whose socket is gone and whose peer never sends its FIN is
// aborted after a minute in FIN wait 2, whether the socket was closed before
// or after our FIN was acknowledged.
TEST_F(SocketTcpTest, OrphanInFinWait2IsAbortedAfterAMinute) {
    for (bool shutdown_first : {false, true}) {
        int s = accept_from(shutdown_first ? 48001 : 48000);
        TCB* tcb = static_cast<TCB*>(socket_lookup(s)->control);
        // A shutdown of the sending side sends the FIN and keeps the socket. A close sends it too,
        // but leaves the connection without a socket from this moment.
        if (shutdown_first) sock_shutdown(s, 1);
        else sock_close(s);
        testing::SentSegment fin = peer.take("our FIN");
        EXPECT_TRUE(fin.header.fin);
        // A FIN counts as one sequence number, so acknowledging it takes its own number plus one.
        // This moves the connection from FIN wait 1 to FIN wait 2.
        deliver("A", PEER_ISS + 1, fin.header.sequence + 1);
        ASSERT_EQ(tcb->state, transport::TCP_FIN_WAIT2);
        if (shutdown_first) sock_close(s);
        peer.clear();
        // The steps of 59 and 2 seconds lie on either side of the minute: still alive and silent
        // at 59, aborted with a reset by 61.
        advance_ms(59000);
        EXPECT_TRUE(transport::tcp_is_live(tcb)) << shutdown_first;
        EXPECT_FALSE(peer.has_sent());
        advance_ms(2000);
        EXPECT_EQ(transport::tcb_count(), 1u) << "only the listener is left";
        ASSERT_TRUE(peer.has_sent());
        EXPECT_TRUE(peer.take().header.rst);
        peer.clear();
    }
}

// ---- The server facility -----------------------------------------------------

int served_socket = -1;
// The body of a served connection. It notes its socket number for the test, becomes the owner so
// that the socket goes with the process, and closes it itself. Mode 1 makes the line end go out as
// CR LF.
void greeting_task(int s, void*, void*) {
    served_socket = s;
    sock_owner(s, kernel::current_process);
    sock_set_mode(s, 1);
    sock_puts(s, "hello\n");
    sock_close(s);
}

TEST_F(SocketTcpTest, ServerStartsOneProcessPerConnection) {
    ASSERT_EQ(tcp_server_start(8080, "greeter", greeting_task, 2048), 0);
    EXPECT_EQ(tcp_server_start(8080, "greeter", greeting_task, 2048), -1) << "the port is taken";
    testing::PeerSegment syn;
    syn.source = REMOTE;
    syn.destination = LOCAL;
    syn.source_port = 47000;
    syn.destination_port = 8080;
    syn.flags = "S";
    syn.seq = PEER_ISS;
    served_socket = -1;
    int before = sockets_open();
    // The process is started by the SYN, before the handshake is complete. By the time this
    // returns it has written its greeting and closed the socket, and the output waits for the
    // peer's ACK.
    peer.deliver(syn);
    testing::SentSegment synack = peer.take("for the SYN");
    EXPECT_EQ(synack.flags(), "SA");
    EXPECT_GE(served_socket, 128) << "the process ran with the connection's socket";
    EXPECT_EQ(socket_lookup(served_socket), nullptr) << "and closed it";
    EXPECT_EQ(sockets_open(), before);
    testing::PeerSegment ack = syn;
    ack.flags = "A";
    ack.seq = PEER_ISS + 1;
    ack.ack = synack.header.sequence + 1;
    peer.deliver(ack);
    std::string data;
    bool fin = false;
    // The greeting and the FIN may share a segment or come apart, so both are gathered over
    // everything sent.
    while (peer.has_sent()) {
        testing::SentSegment seg = peer.take();
        data += seg.data;
        fin = fin || seg.header.fin;
    }
    EXPECT_EQ(data, "hello\r\n");
    EXPECT_TRUE(fin);
    EXPECT_EQ(tcp_server_stop(8080), 0);
    EXPECT_EQ(tcp_server_stop(8080), -1);
}

TEST_F(SocketTcpTest, ServerConnectionWithoutAProcessIsAbortedAndItsSocketClosed) {
    // A stack size of its own, so that no kept stack serves it, and larger
    // than the room left below the limit.
    ASSERT_EQ(tcp_server_start(8081, "greeter", greeting_task, 60000), 0);
    testing::PeerSegment syn;
    syn.source = REMOTE;
    syn.destination = LOCAL;
    syn.source_port = 47001;
    syn.destination_port = 8081;
    syn.flags = "S";
    syn.seq = PEER_ISS;
    int before = sockets_open();
    // Counted after the server was started, so its listener is part of both figures and just the
    // refused connection could change them.
    std::uint32_t tcbs = transport::tcb_count();
    // The address space may grow by half a megabyte (the fake peer records
    // what is sent), not by the process's 1.9 MB stack.
    long pages = 0;
    // The first number in statm is the size of the address space in pages.
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    // The present size plus 524288 bytes. Only the soft limit is lowered, since a lowered hard
    // limit could not be raised again without privileges.
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (512u << 10);
    if (pages == 0 || setrlimit(RLIMIT_AS, &tight) != 0) GTEST_SKIP() << "cannot limit the address space";
    served_socket = -1;
    peer.deliver(syn);
    // Put back before the checks, which need memory themselves.
    setrlimit(RLIMIT_AS, &old);
    // The task never ran. The socket and TCB made for the connection are gone as well, and the
    // peer is told by a reset.
    EXPECT_EQ(served_socket, -1);
    EXPECT_EQ(sockets_open(), before);
    EXPECT_EQ(transport::tcb_count(), tcbs);
    bool reset = false;
    while (peer.has_sent()) reset = reset || peer.take().header.rst;
    EXPECT_TRUE(reset);
    tcp_server_stop(8081);
}

} // namespace
} // namespace quoll::sock::test
