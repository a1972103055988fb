// Writes of any size: a TCP write is taken piece by piece as the connection
// makes room, every byte arrives once and in order, and the call returns what
// it sent; a datagram too long for IP is refused, never cut short.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>

#include "ip/ip.h"
#include "link/interface.h"
#include "link/network.h"
#include "socket/tests/socket_test_support.h"
#include "transport/udp.h"

namespace quoll::sock::test {
namespace {

using testing::run_others;

// Bytes that do not repeat within any write here: a piece lost, sent twice or
// out of place shows in the comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The bytes as a chain of uneven buffers, the way a caller may build one.
kernel::PacketBuffer* uneven_chain(const std::string& data) {
    kernel::PacketBuffer* head = kernel::buffer_from_data(nullptr, 0);
    kernel::PacketBuffer* tail = head;
    for (std::size_t done = 0, k = 0; done < data.size(); ++k) {
        std::size_t part = std::min<std::size_t>(data.size() - done, k % 2 ? 7001 : 1);
        tail->next = kernel::buffer_from_data(data.data() + done, static_cast<std::uint16_t>(part));
        tail = tail->next;
        done += part;
    }
    return head;
}

std::size_t first_difference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

enum class Call { SEND, SEND_TO, SEND_CHAIN, WRITE, SEND_FILE };

const char* call_name(Call c) {
    switch (c) {
    case Call::SEND: return "sock_send";
    case Call::SEND_TO: return "sock_send_to";
    case Call::SEND_CHAIN: return "sock_send_chain";
    case Call::WRITE: return "sock_write";
    case Call::SEND_FILE: return "send_file";
    }
    return "?";
}

class TcpWriteSizeTest : public SocketTcpTest, public ::testing::WithParamInterface<std::tuple<Call, std::size_t>> {};

TEST_P(TcpWriteSizeTest, EveryByteArrivesInOrderAndTheCallReturnsTheCount) {
    const auto [call, size] = GetParam();
    int s = accept_from(47000);
    ASSERT_GE(s, 0);
    auto* tcb = static_cast<transport::TCB*>(socket_lookup(s)->control);
    ASSERT_NE(tcb, nullptr);
    const std::string data = pattern(size);
    std::FILE* file = nullptr;
    if (call == Call::SEND_FILE) {
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
        std::rewind(file);
    }
    sock_set_mode(s, 0);
    const int length = static_cast<int>(size);
    long result = LONG_MIN;
    Task writer{[&] {
        switch (call) {
        case Call::SEND: result = sock_send(s, data.data(), length, 0); break;
        case Call::SEND_TO: result = sock_send_to(s, data.data(), length, 0, nullptr, 0); break;
        case Call::SEND_CHAIN: result = sock_send_chain(s, uneven_chain(data), 0, nullptr, 0); break;
        case Call::WRITE:
            result = sock_write(s, data.data(), size) == 0 && sock_flush(s) >= 0 ? static_cast<long>(size) : -1;
            break;
        case Call::SEND_FILE: result = send_file(file, s, 1, 0); break;
        }
    }};
    start(writer, "writer");
    // The peer takes and acknowledges every segment as it comes.
    std::string received;
    for (int i = 0; i < 5000 && !(writer.done && tcb->sndcnt == 0); ++i) {
        run_others();
        received += sent_data();
    }
    ASSERT_TRUE(writer.done) << call_name(call) << " of " << size << " bytes still waits after "
                             << received.size() << " bytes";
    EXPECT_EQ(result, static_cast<long>(size)) << call_name(call);
    EXPECT_EQ(tcb->sndcnt, 0u) << "everything sent was acknowledged";
    EXPECT_EQ(received.size(), size) << call_name(call);
    EXPECT_TRUE(received == data) << call_name(call) << ": first difference at byte "
                                  << first_difference(received, data);
    if (file) std::fclose(file);
    sock_close(s);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TcpWriteSizeTest,
    ::testing::Combine(::testing::Values(Call::SEND, Call::SEND_TO, Call::SEND_CHAIN, Call::WRITE, Call::SEND_FILE),
                       ::testing::Values(std::size_t{1}, std::size_t{1460}, std::size_t{16384}, std::size_t{16385},
                                         std::size_t{32767}, std::size_t{32768}, std::size_t{65535},
                                         std::size_t{65536}, std::size_t{100000}, std::size_t{300001})),
    [](const ::testing::TestParamInfo<TcpWriteSizeTest::ParamType>& param) {
        return std::string(call_name(std::get<0>(param.param))) + "_" + std::to_string(std::get<1>(param.param));
    });

// A writer whose connection is reset while most of a long write is still to
// come returns -1, not the length it was given.
TEST_F(SocketTcpTest, LongWriteCutOffByAResetFails) {
    int s = accept_from(47100);
    ASSERT_GE(s, 0);
    const std::string data = pattern(200000);
    int result = INT_MIN;
    Task writer{[&] { result = sock_send(s, data.data(), static_cast<int>(data.size()), 0); }};
    start(writer, "writer");
    // Segments acknowledged one at a time until a few pieces have gone out.
    std::string received;
    for (int i = 0; i < 1000 && received.size() < 40000; ++i) {
        run_others();
        if (!peer.has_sent()) break;
        testing::SentSegment seg = peer.take();
        received += seg.data;
        deliver("A", PEER_ISS + 1, seg.header.sequence + static_cast<std::uint32_t>(seg.data.size()));
    }
    while (peer.has_sent()) received += peer.take().data;
    ASSERT_GE(received.size(), 40000u);
    ASSERT_FALSE(writer.done) << "the rest waits for room";
    deliver("R", PEER_ISS + 1, 0);
    for (int i = 0; i < 100 && !writer.done; ++i) run_others();
    ASSERT_TRUE(writer.done);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ERR_NOT_CONNECTED);
    EXPECT_LT(received.size(), data.size());
    EXPECT_EQ(received, data.substr(0, received.size()));
    sock_close(s);
}

// A UDP datagram carries at most what IP's 16-bit total length leaves; a
// longer one fails with 203 and nothing of it goes out. (Raw sockets share the
// check, but their endpoints outlive the sockets, which the leak check counts.)
TEST_F(SocketTest, UdpDatagramsTooLongForIpAreRefusedWhole) {
    struct Case {
        int length;
        int expected;
    };
    const Case cases[] = {{0, 0}, {16385, 16385}, {65507, 65507}, {65508, -1}, {100000, -1}, {-1, -1}};
    const std::string data = pattern(100000);
    SocketAddressRecord to;
    to.address = REMOTE;
    to.port = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        int s = sock_create(AF_INTERNET, 1, 0);
        ASSERT_GE(s, 0);
        // What went to IP, whole: its total length field and every byte.
        auto expect_sent = [&](const char* how) {
            SCOPED_TRACE(how);
            kernel::PacketBuffer* d = kernel::queue_take(&link::network_input_queue);
            if (c.expected < 0) {
                EXPECT_EQ(d, nullptr);
            } else if (d == nullptr) {
                ADD_FAILURE() << "nothing sent";
            } else {
                constexpr int HEADERS = ip::IP_HEADER_MIN + transport::UDP_HEADER_LENGTH;
                std::string bytes;
                for (kernel::PacketBuffer* p = d; p; p = p->next)
                    bytes.append(reinterpret_cast<char*>(p->data), p->count);
                kernel::chain_free(d);
                ASSERT_EQ(bytes.size(), link::INPUT_HEADER_SPACE + HEADERS + static_cast<std::size_t>(c.length));
                const auto* ip_header = reinterpret_cast<const std::uint8_t*>(bytes.data()) + link::INPUT_HEADER_SPACE;
                EXPECT_EQ(kernel::read_be16(ip_header + 2), c.length + HEADERS);
                EXPECT_TRUE(bytes.substr(link::INPUT_HEADER_SPACE + HEADERS) ==
                            data.substr(0, static_cast<std::size_t>(c.length)));
            }
            EXPECT_EQ(link::network_input_queue, nullptr);
        };
        // In a process of its own: a send that waits for ever fails the test.
        int error = 0;
        auto send = [&](const std::function<int()>& call) {
            int result = INT_MIN;
            Task sender{[&] {
                errno = 0;
                result = call();
                error = errno;
            }};
            start(sender, "sender");
            run_others();
            EXPECT_TRUE(sender.done) << "the send still waits";
            return result;
        };
        EXPECT_EQ(send([&] { return sock_send_to(s, data.data(), c.length, 0, &to, sizeof to); }), c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(error, ERR_INVALID_OPERATION);
        }
        expect_sent("sock_send_to");
        if (c.length > 0) {
            // The same bytes as a chain: refused rather than trimmed to 16 bits.
            kernel::PacketBuffer* chain = uneven_chain(data.substr(0, static_cast<std::size_t>(c.length)));
            EXPECT_EQ(send([&] { return sock_send_chain(s, chain, 0, &to, sizeof to); }), c.expected);
            expect_sent("sock_send_chain");
        }
        sock_close(s);
    }
}

} // namespace
} // namespace quoll::sock::test
