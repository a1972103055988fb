// The tcp command family and the interface settings table.
#include <cstring>

#include "transport/tests/tcp_test_fixture.h"

namespace quoll::transport::test {
namespace {

// Runs commands as the console would and compares the printed text exactly, so a change of spacing
// or wording in the output shows up here.
class TcpCommand : public TcpTest {
protected:
    // Runs "tcp <words>" and returns what it printed.
    std::string run(std::vector<std::string> words, int* result = nullptr) {
        // Must come before the pointers are collected: inserting moves the strings and would leave
        // earlier pointers dangling. The words are taken by value because the command gets
        // writable characters.
        words.insert(words.begin(), "tcp");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        testing::OutputCapture capture;
        int r = tcp_command(static_cast<int>(argv.size()), argv.data(), nullptr);
        if (result) *result = r;
        return capture.take();
    }
};

TEST_F(TcpCommand, StatusPrintsCountersInPairsAndConnections) {
    accept_one();
    std::string out = run({"status"});
    // Searching backwards from position 0 can match just at the start, so this checks that the
    // output begins with the line.
    EXPECT_EQ(out.rfind("( 1)tcpRtoAlgorithm              4     ( 2)tcpRtoMin                    0\n", 0), 0u) << out;
    EXPECT_NE(out.find("( 3)tcpRtoMax           4294967295     ( 4)tcpMaxConn          4294967295\n"),
              std::string::npos);
    EXPECT_NE(out.find("( 6)tcpPassiveOpens              1"), std::string::npos);
    // The numbering skips 13, so the counters after it keep their numbers while still being
    // printed in pairs.
    EXPECT_EQ(out.find("(13)"), std::string::npos);
    EXPECT_NE(out.find("(14)tcpInErrs                    0     (15)tcpOutRsts                   0\n"
                       "(16)tcpChallengeAcks             0     (17)tcpChallengeLimited          0\n"
                       "&TCB Rcv-Q Snd-Q  Local socket           Remote socket          State\n"
                       "0002     0     0  192.0.2.1:http         192.0.2.2:40000        Established\n"),
              std::string::npos)
        << out;
    // The listener holds handle 1 and the connection handle 2; plain status leaves the listener
    // out, and it takes the word All to show it.
    EXPECT_EQ(out.find("Listen"), std::string::npos);
    std::string all = run({"status", "All"});
    EXPECT_NE(all.find("0001     0     0  0.0.0.0:http           0.0.0.0:0              Listen (S)\n"),
              std::string::npos)
        << all;
}

TEST_F(TcpCommand, StatusOfOneConnection) {
    TCB* t = accept_one();
    deliver("A", PEER_ISS + 1, our_iss + 1, "abc");
    std::string out = run({"status", "2"});
    char send[128], recv[128];
    // The expected lines are built from the block's own values where these are not fixed. Unack
    // and Next are both iss + 1, since our SYN is acknowledged and nothing else was sent.
    std::snprintf(send, sizeof send, "Send:%9lx%9lx%9lx%7lu%6u%6u%6u%5u%6u%11lu\n",
                  static_cast<unsigned long>(t->iss), static_cast<unsigned long>(t->iss + 1),
                  static_cast<unsigned long>(t->iss + 1), 0ul, static_cast<unsigned>(t->cwind), 65535u, 65535u,
                  static_cast<unsigned>(t->mss), 0u, 0ul);
    // The SYN and three bytes bring the next number to PEER_ISS + 4. The bytes are unread, so they
    // stand in the queue and reduce the offered window by three.
    std::snprintf(recv, sizeof recv, "Recv:%9lx         %9lx%7lu            %6u     %6u%11lu\n",
                  static_cast<unsigned long>(PEER_ISS), static_cast<unsigned long>(PEER_ISS + 4), 0ul,
                  static_cast<unsigned>(t->window - 3), 3u, 3ul);
    std::string expect = std::string("Local: 192.0.2.1:http Remote: 192.0.2.2:40000 State: Established\n") +
                         "      Init seq    Unack     Next Resent CWind Thrsh  Wind  MSS Queue      Total\n" + send +
                         recv + "Timer stopped SRTT " + std::to_string(t->srtt) + " ms Mean dev " +
                         std::to_string(t->mdev) + " ms\n";
    EXPECT_EQ(out, expect);
    // A hole shows the reassembly queue; a retransmission the back-off.
    deliver("A", PEER_ISS + 10, our_iss + 1, "later");
    send_text(t, "q");
    // The kick leaves a back-off of 1, the retransmitting mark and a running timer, which the
    // status must then report.
    tcp_kick(t);
    // A handle may be written with a hexadecimal prefix; this names the same connection as "2".
    out = run({"status", "0x0002"});
    char queue[64];
    std::snprintf(queue, sizeof queue, "Reassembly queue:\n  seq x%lx 5 bytes\n",
                  static_cast<unsigned long>(PEER_ISS + 10));
    EXPECT_NE(out.find(queue), std::string::npos) << out;
    EXPECT_NE(out.find("Backoff 1 Retrying Timer running ("), std::string::npos) << out;
}


TEST_F(TcpCommand, StatusOfAScaledConnectionWidensItsColumns) {
    TCB* t = accept_one();
    deliver("A", PEER_ISS + 1, our_iss + 1, "abc");
    // A scale other than zero stands for a connection with large windows. The values set below
    // have seven digits and would overflow the usual six-character columns.
    t->snd_scale = 5;
    t->cwind = 2000000;
    t->ssthresh = 3000000;
    t->snd_wnd = 4000000;
    t->rcv_wnd = 5000000;
    std::string out = run({"status", "2"});
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    // The checks index up to the fourth line, so a shorter output has to stop the test here.
    ASSERT_GE(lines.size(), 4u) << out;
    const std::string& head = lines[1];
    // Each figure ends where its label ends; the receive line leaves the
    // send-only columns blank.
    auto under = [&](const std::string& line, const char* label) {
        // The figure runs from the last space before the label's end up to that end. If the column
        // is blank, that space is the last character itself, start equals end and the result is
        // empty.
        std::size_t end = head.find(label) + std::strlen(label);
        std::size_t start = line.find_last_of(' ', end - 1) + 1;
        return end <= line.size() ? line.substr(start, end - start) : std::string();
    };
    struct Column {
        // The leading space matters: without it, a search for Wind would stop inside CWind.
        const char* label;
        std::string send, recv;
    } columns[] = {
        {" CWind", "2000000", ""},
        {" Thrsh", "3000000", ""},
        {" Wind", "4000000", "5000000"},
        {" MSS", std::to_string(t->mss), ""},
        {" Queue", "0", "3"},
        {" Total", "0", "3"},
    };
    for (const Column& c : columns) {
        EXPECT_EQ(under(lines[2], c.label), c.send) << c.label << "\n" << out;
        EXPECT_EQ(under(lines[3], c.label), c.recv) << c.label << "\n" << out;
    }
    EXPECT_EQ(lines[2].size(), head.size()) << out;
    EXPECT_EQ(lines[3].size(), head.size()) << out;
}
TEST_F(TcpCommand, HandlesThatNameNoConnectionAreRefused) {
    accept_one();
    // Two kinds of bad handle get the same answer: text that is no number, and a number that no
    // connection has.
    for (const char* sub : {"status", "kick", "reset"}) {
        int r = 0;
        EXPECT_EQ(run({sub, "zz"}, &r), "Not a valid control block\n") << sub;
        EXPECT_NE(r, 0);
        EXPECT_EQ(run({sub, "77"}), "Not a valid control block\n") << sub;
    }
    EXPECT_EQ(run({"rtt", "99", "10"}), "Not a valid control block\n");
    // A missing argument is told apart from a bad one and prints the usage line.
    EXPECT_EQ(run({"kick"}), "Usage: tcp kick <tcb>\n");
    EXPECT_EQ(run({"rtt", "2"}), "Usage: tcp rtt <tcb> <val>\n");
}

TEST_F(TcpCommand, KickResetAndRtt) {
    TCB* t = accept_one();
    send_text(t, "data");
    // Removes the first transmission, so the segment taken after the kick must be the
    // retransmitted copy.
    peer.clear();
    EXPECT_EQ(run({"kick", "2"}), "");
    EXPECT_EQ(peer.take().data, "data");
    EXPECT_EQ(run({"rtt", "2", "1234"}), "");
    EXPECT_EQ(t->srtt, 1234);
    // The bare x prefix is accepted as well, and means handle 2.
    EXPECT_EQ(run({"reset", "x2"}), "");
    EXPECT_EQ(peer.take().flags(), "R");
    EXPECT_EQ(t->state, TCP_CLOSED);
}

TEST_F(TcpCommand, ViewBytesAndTimers) {
    EXPECT_EQ(run({"view"}), ""); // nothing at all without connections
    listen();
    EXPECT_EQ(run({"view"}), ""); // listeners only
    TCB* t = accept_one();
    deliver("A", PEER_ISS + 1, our_iss + 1, "12345");
    std::string out = run({"view", "bytes"});
    EXPECT_EQ(out,
              "                                                   Send  Send   Receive Receive\n"
              "Remote Socket:Port:Local Port/State   &TCB         Bytes Retries  Bytes Retries\n"
              "192.0.2.2:40000:http/Established         2            0      0         5      0\n");
    // From here the smoothed time is printed in whole seconds: 12345 ms appears as 12s, while the
    // 700 set further down stays in milliseconds.
    t->srtt = 12345;
    out = run({"view", "timers"});
    EXPECT_EQ(out,
              "Remote Socket:Port:Local Port/State   &TCB    Boff State       Timer      SRTT\n"
              "192.0.2.2:40000:http/Established         2       0  Try        Stopped     12s"
              "\n")
        << out;
    // Unacknowledged data starts the timer, which turns Stopped into Run with a time.
    send_text(t, "x");
    t->srtt = 700;
    out = run({"view", "t"});
    EXPECT_NE(out.find(" Run ("), std::string::npos) << out;
    EXPECT_NE(out.find(" 700ms\n"), std::string::npos) << out;
    EXPECT_EQ(run({"view", "q"}), "Use: tcp view <bytes|timers>\n");
}

TEST_F(TcpCommand, ViewSortsLines) {
    listen();
    // The connections are made out of order, so neither the order of creation nor its reverse
    // would pass.
    for (std::uint16_t port : {40002, 40000, 40001}) {
        peer_port = port;
        accept_one();
    }
    std::string out = run({"view"});
    auto a = out.find("40000:http"), b = out.find("40001:http"), c = out.find("40002:http");
    // A text that is not found gives the largest position. For the first two ports that fails the
    // comparisons below by itself, but for the last one it would pass, so it is checked here.
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(TcpCommand, AccessListCommands) {
    EXPECT_EQ(run({"access"}), "IP Address      Mask  Low Port High Port State\n");
    EXPECT_EQ(run({"access", "permit", "all", "20", "21"}), "");
    EXPECT_EQ(run({"access", "deny", "10.0.0.0/8"}), "");
    EXPECT_EQ(run({"access"}),
              "IP Address      Mask  Low Port High Port State\n"
              "all                0        20        21 permit\n"
              "10.0.0.0           8         0         0 deny  \n");
    // An entry is removed by naming its address and ports as they were entered. Repeating the
    // command finds nothing, which shows that just one entry was there and is gone.
    EXPECT_EQ(run({"access", "delete", "all", "20", "21"}), "");
    EXPECT_EQ(run({"access", "delete", "all", "20", "21"}), "Not found.\n");
    EXPECT_EQ(run({"access", "delete", "10.0.0.0/8"}), "");
    EXPECT_EQ(tcp_access_list, nullptr);
    const char* format = " Format: tcp access <permit|deny|delete> <dest addr>[/<bits>] [lowport [highport]]\n";
    EXPECT_EQ(run({"access", "allow", "all"}), format);
    EXPECT_EQ(run({"access", "permit"}), format);
    EXPECT_EQ(run({"access", "permit", "nosuchhost"}), "Unknown host nosuchhost\n");
    // The word all in place of a port stands for the range 1 to 65534; leaving the ports out
    // stores 0 and 0 instead, as the listing above shows.
    EXPECT_EQ(run({"access", "permit", "all", "all"}), "");
    ASSERT_NE(tcp_access_list, nullptr);
    EXPECT_EQ(tcp_access_list->low_port, 1);
    EXPECT_EQ(tcp_access_list->high_port, 65534);
}

TEST_F(TcpCommand, Settings) {
    EXPECT_EQ(run({"window"}), "TCP window: 2048\n");
    // Above 16 bits a window is taken whole (it is then offered scaled), up
    // to what a shift of 14 carries.
    run({"window", "1048576"});
    EXPECT_EQ(run({"window"}), "TCP window: 1048576\n");
    run({"window", "2000000000"});
    // A value that is too large is cut to the maximum rather than refused.
    EXPECT_EQ(tcp_settings.window, TCP_WINDOW_MAX);
    run({"window", "8192"});
    EXPECT_EQ(tcp_settings.window, 8192);
    EXPECT_EQ(run({"mss"}), "TCP MSS: 512\n");
    // Zero is raised to the floor, so an unusable segment size cannot be set.
    run({"mss", "0"});
    EXPECT_EQ(tcp_settings.mss, TCP_MSS_FLOOR);
    EXPECT_EQ(run({"blimit"}), "backoff limit: 31\n");
    EXPECT_EQ(run({"retries"}), "max. retries: 10\n");
    EXPECT_EQ(run({"maxwait"}), "max. retry wait (ms): 0\n");
    EXPECT_EQ(run({"timertype"}), "Tcp timer type is exponential\n");
    // The type is matched without regard to case, and a single letter is enough, as the e below
    // shows. An unknown word prints the usage and returns an error.
    run({"timertype", "Linear"});
    EXPECT_EQ(tcp_settings.timertype, 1);
    EXPECT_EQ(run({"timertype"}), "Tcp timer type is linear\n");
    run({"timertype", "e"});
    EXPECT_EQ(tcp_settings.timertype, 0);
    int r = 0;
    EXPECT_EQ(run({"timertype", "xyz"}, &r), "use: tcp timertype [linear|exponential]\n");
    EXPECT_NE(r, 0);
    run({"trace", "on"});
    EXPECT_EQ(tcp_trace, 1);
    run({"syndata", "on"});
    EXPECT_EQ(tcp_settings.syndata, 1);
    // New interfaces take the global values; existing ones and the default record do not.
    EXPECT_EQ(tcp_default_params.window, 2048);
    link::Interface other{};
    tcp_params_reset(&other);
    EXPECT_EQ(other.tcp->window, 8192);
    tcp_params_free(&other);
}

TEST_F(TcpCommand, IrttListsTheRoundTripCache) {
    rtt_cache_update(0x0a000001, 300);
    rtt_cache_update(0x0a000011, 100); // same slot: replaces
    rtt_cache_update(0x0a000002, 80);
    // The first sample sets 80 with no deviation. The second is 80 higher: the average takes an
    // eighth of that, giving 90, and the deviation a quarter, giving 20.
    rtt_cache_update(0x0a000002, 160);
    EXPECT_EQ(run({"irtt"}), "TCP default irtt: 5000\n10.0.0.17: srtt 100 mdev 0\n10.0.0.2: srtt 90 mdev 20\n");
    EXPECT_EQ(rtt_cache_find(0x0a000001), nullptr);
    EXPECT_EQ(rtt_cache_find(0), nullptr);
}

TEST_F(TcpCommand, TraceShowsStateChanges) {
    tcp_trace = 1;
    std::string out;
    {
        testing::OutputCapture capture;
        listen();
        out = capture.take();
    }
    EXPECT_EQ(out, "TCB 10008 Closed -> Listen\n");
}

TEST_F(TcpCommand, CleanResetsFinWait2) {
    TCB* t = accept_one();
    tcp_close(t);
    // Acknowledges our FIN while the peer keeps its side open, which is the state that the clean
    // command looks for.
    deliver("A", PEER_ISS + 1, our_iss + 2);
    ASSERT_EQ(t->state, TCP_FIN_WAIT2);
    peer.clear();
    run({"clean"});
    EXPECT_EQ(t->state, TCP_CLOSED);
    EXPECT_EQ(peer.take().flags(), "R");
}

TEST_F(TcpCommand, InterfaceSettings) {
    std::vector<std::string> words = {"tcp", "window", "4096"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    testing::OutputCapture capture;
    // With three words the value is set for this interface alone, and the global setting stays at
    // 2048. Passing a count of two further down hides the value, so the same words then print it.
    tcp_interface_command(3, argv.data(), &peer.iface);
    EXPECT_EQ(peer.iface.tcp->window, 4096);
    EXPECT_EQ(tcp_settings.window, 2048);
    tcp_interface_command(2, argv.data(), &peer.iface);
    EXPECT_EQ(capture.take(), "TCP window: 4096\n");
    // Without an interface the command returns 0 and has nothing to change.
    EXPECT_EQ(tcp_interface_command(3, argv.data(), nullptr), 0);
}

TEST_F(TcpCommand, DetachingAnInterfaceRepointsItsConnections) {
    TCB* t = accept_one();
    ASSERT_EQ(t->params, peer.iface.tcp);
    // The connection points into the interface's record. It must be moved to the defaults as the
    // record is freed, or the send below would read released memory.
    tcp_params_free(&peer.iface);
    EXPECT_EQ(t->params, &tcp_default_params);
    send_text(t, "still works");
    EXPECT_EQ(peer.take().data, "still works");
    // Gives the interface a record again, since the test has taken away the one it was set up
    // with.
    tcp_params_reset(&peer.iface);
}

} // namespace
} // namespace quoll::transport::test
