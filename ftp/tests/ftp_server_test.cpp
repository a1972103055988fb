// The FTP server on the real kernel and socket layer: each control
// connection is served by its own "FTP Server" process over a local socket
// pair, data connections are local pairs too, and the files live in a
// temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/config.h"
#include "console/console.h"
#include "console/user_file.h"
#include "ftp/ftp_protocol.h"
#include "ftp/ftp_server.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/local_pair.h"

namespace quoll::ftp {
namespace {

namespace fs = std::filesystem;
using quoll::testing::LocalPair;
using quoll::testing::local_pair_open;
using quoll::testing::local_pair_read_all;
using quoll::testing::local_pair_send;

constexpr ip::IpAddress CLIENT = 0xC0000201;   // 192.0.2.1
constexpr ip::IpAddress SERVER = 0xC0000202;   // 192.0.2.2
constexpr ip::IpAddress STRANGER = 0xC6336401; // 198.51.100.1
// Greeting, log and listing times are checked against this second, 10:13:20 on June 9. In
// hexadecimal it is 6a27e740, which is the challenge the fixed login replies show.
constexpr std::int64_t NOW = 1781000000;       // 2026, in UTC
// The bytes 0x13 and 0x89 are the 19 and 137 that end the expected PASV reply.
constexpr std::uint16_t PASSIVE_PORT = 0x1389;

std::int64_t fixed_clock() { return NOW; }
// The challenges the tests expect: the clock's seconds, as fixed as it is.
std::uint32_t fixed_challenge() { return static_cast<std::uint32_t>(NOW); }

// ---- Data connections over local pairs --------------------------------------------------

struct FakeNet {
    // The newest transfer's end is at the back. A test that closes an end itself must also remove
    // it from here, because TearDown closes whatever is left.
    std::vector<int> client_ends; // the test's ends, closed by the test
    // fake_passive_accept counts this down, so the first connections come from STRANGER and the
    // next one from CLIENT.
    int strangers = 0;            // connections from elsewhere before the client's
    bool never = false;           // nobody ever connects
    int passive_opens = 0;
    ip::SocketAddress last_connect{};
    int connects = 0;
} net;

// Its address serves as the event to wait on. Nothing in these tests signals it, so only something
// like the server's own time limit ends the wait.
int wait_forever;

int fake_passive_open(std::uint16_t* port) {
    ++net.passive_opens;
    *port = PASSIVE_PORT;
    // The socket is a mere placeholder: fake_passive_accept ignores its number and makes a fresh
    // pair for each call.
    return sock::sock_create(sock::AF_LOCAL, 0, 0);
}

int fake_passive_accept(int, ip::IpAddress* peer) {
    if (net.never) {
        // The wait's result becomes errno and the call fails, so the server sees what a real
        // accept cut short by its alarm would give it.
        int r = kernel::event_wait(&wait_forever);
        errno = r;
        return -1;
    }
    LocalPair pair = local_pair_open();
    net.client_ends.push_back(pair.b);
    *peer = net.strangers > 0 ? (--net.strangers, STRANGER) : CLIENT;
    return pair.a;
}

// The address is recorded instead of dialled, which lets a test check where the server meant to
// connect while the data runs over a local pair.
int fake_active_connect(ip::SocketAddress to) {
    net.last_connect = to;
    ++net.connects;
    LocalPair pair = local_pair_open();
    net.client_ends.push_back(pair.b);
    return pair.a;
}

// Builds an address record on the kernel heap, zeroed so that fields not set here hold nothing
// stray. It is handed to a socket in connect(), so it must outlive this function; a local variable
// would not do.
sock::SocketAddressRecord* record(ip::IpAddress address, std::uint16_t port) {
    auto* r = static_cast<sock::SocketAddressRecord*>(kernel::heap_alloc_zeroed(1, sizeof(sock::SocketAddressRecord)));
    r->family = sock::AF_INTERNET;
    r->address = address;
    r->port = port;
    return r;
}

// A writable array, because console::host_name is a plain char pointer and cannot point at a
// string literal.
char test_host[] = "quoll.test";

class FtpServerTest : public quoll::testing::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Expected texts hold clock times, so the time zone is fixed, and tzset makes the C
        // library take it up before any time is formatted.
        setenv("TZ", "UTC", 1);
        tzset();
        kernel::timers_reset_for_test();
        kernel::clock_init();
        // Both kernel processes must run before the first connection: the tests rely on alarms and
        // on sessions ending, and a missing one would show up as a hang rather than a failure.
        ASSERT_NE(kernel::process_create("killer", 1024, kernel::killer_process, 0, nullptr, nullptr, 0), nullptr);
        ASSERT_NE(kernel::process_create("timer", 1024, kernel::timer_process, 0, nullptr, nullptr, 0), nullptr);
        ftp_reset();
        // The hooks replace passive open, accept and active connect, in that order. They are set
        // after ftp_reset so that the reset cannot undo them.
        ftp_data_hooks = {fake_passive_open, fake_passive_accept, fake_active_connect};
        ftp_clock_for_test(fixed_clock);
        ftp_challenge_for_test(fixed_challenge);
        // The pause after a refused password is cut to 10 ms here. The test that measures the
        // pause sets its own longer one.
        ftp_login_pause_for_test(10);
        net = FakeNet{};
        console::config_reset_defaults();
        // mkdtemp writes the chosen name over the X's, so the pattern must be a modifiable array.
        char pattern[] = "/tmp/quoll_ftp_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        for (const char* d : {"pub/sub", "home", "in", "public", "logs"}) fs::create_directories(root / d);
        console::config_set("Userfile", (root / "ftpusers").c_str());
        console::config_set("LogsDir", (root / "logs").c_str());
        console::config_set("Ftpmotd", (root / "motd.txt").c_str());
        // Four accounts cover the rights: anonymous and reader may read pub, writer also has
        // everything in home, and drop may create in in but not read or overwrite. The folders
        // public and logs and the file secret.txt belong to no account.
        users("anonymous * @/pub 1\nreader pw @/pub 1\nwriter pw @/home 7 @/pub 1\ndrop pw @/in 2\n");
        write(root / "secret.txt", "top secret\n");
        write(root / "public" / "p.txt", "public\n");
        saved_host = console::host_name;
        console::host_name = test_host;
        // These variables can define an operator account, as a later test uses. Clearing them
        // keeps the developer's own environment out of the results.
        for (const char* v : {"VEXSYSOP", "VEXPASSWD", "VEXPATH", "VEXPRIVS"}) unsetenv(v);
    }
    void TearDown() override {
        // Closing the data ends and then the control ends lets every session notice that its
        // client is gone. Only after run_others has let them finish can the check below tell a
        // leftover process from one still ending.
        for (int s : net.client_ends) sock::sock_close(s);
        net.client_ends.clear();
        for (LocalPair& p : controls) sock::sock_close(p.b);
        quoll::testing::run_others();
        EXPECT_EQ(kernel::process_find(FTP_PROCESS_NAME), nullptr) << "a session process was left";
        console::host_name = saved_host;
        ftp_reset();
        ftp_clock_for_test(nullptr);
        console::config_reset_defaults();
        std::error_code ec;
        fs::remove_all(root, ec);
        for (const char* v : {"VEXSYSOP", "VEXPASSWD", "VEXPATH", "VEXPRIVS"}) unsetenv(v);
        KernelTest::TearDown();
    }

    // "@" stands for the temporary folder.
    std::string at(std::string text) {
        // Every @ is replaced, one per pass. The loop ends because the folder's name holds no @
        // itself; with one in it, each replacement would bring a new match.
        for (std::size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, root.string());
        return text;
    }
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the server can read it.
    void users(const std::string& text) { std::ofstream(root / "ftpusers", std::ios::binary) << at(text); }
    static void write(const fs::path& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string logs() {
        // Log lines are written together when the server next waits.
        platform::file_appends_flush();
        std::string all;
        // The order in which files are visited is not fixed, so tests search this text instead of
        // comparing it as a whole.
        for (const auto& e : fs::directory_iterator(root / "logs")) all += read(e.path());
        return all;
    }

    // A new control connection; returns the greeting.
    std::string connect() {
        LocalPair pair = local_pair_open();
        sock::Socket* server = sock::socket_lookup(pair.a);
        // No network stands behind a local pair, so the peer and own address are filled in by
        // hand. They have to be there before the process starts, because the session logs the
        // peer, checks PORT against it and names its own address in the PASV reply.
        server->peer = record(CLIENT, 4000);
        server->peer_length = sizeof(sock::SocketAddressRecord);
        server->name = record(SERVER, 21);
        server->name_length = sizeof(sock::SocketAddressRecord);
        controls.push_back(pair);
        kernel::process_create(FTP_PROCESS_NAME, FTP_STACK_WORDS, ftp_server_task, pair.a, nullptr, nullptr, 0);
        return reply();
    }
    // Commands go to the newest connection. Tests that hold several keep the older descriptor and
    // use local_pair_send with reply_on.
    int control() const { return controls.back().b; }
    void send(const std::string& text) { local_pair_send(control(), text); }

    // Every line up to the one with a code and a blank ("" when the
    // connection ended first, or after 10 s).
    std::string reply() { return reply_on(control()); }
    std::string reply_on(int s) {
        std::string all;
        char line[8192];
        for (;;) {
            // The alarm bounds each line, not the whole reply, and is switched off at once so that
            // it cannot cut into a later wait. Without it a silent server would hang the test run.
            kernel::alarm_set(10000);
            int n = sock::sock_get_line(s, line, sizeof line);
            kernel::alarm_set(0);
            if (n <= 0) return all;
            all.append(line, static_cast<std::size_t>(n));
            // The fourth character decides: "220- Welcome" has a dash there and reading goes on,
            // "220  Ready" has a blank and ends the reply. The digit test keeps indented lines,
            // such as those of HELP, from ending it.
            if (n >= 4 && line[3] == ' ' && std::isdigit(static_cast<unsigned char>(line[0]))) return all;
        }
    }
    // One line as it came.
    std::string line() {
        // Needed where the server sends a bare line such as "10 525" for RPUT. Its fourth
        // character is no blank, so reply() would take it for a part of a reply and wait for more.
        char text[256];
        kernel::alarm_set(10000);
        int n = sock::sock_get_line(control(), text, sizeof text);
        kernel::alarm_set(0);
        return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    }
    std::string command(const std::string& line) {
        send(line + "\r\n");
        return reply();
    }
    // True when the server has ended this control connection.
    bool ended() {
        kernel::alarm_set(10000);
        // Reads to the end of the connection and wants nothing there, so a reply the test has not
        // yet read makes this false.
        std::string rest = local_pair_read_all(control());
        kernel::alarm_set(0);
        return rest.empty();
    }
    void login(const char* user, const char* password) {
        command(std::string("USER ") + user);
        // A failed ASSERT leaves this helper but not the calling test. The blank in "230 " also
        // means that an account with a login message, which answers "230-", fails here and must
        // log in with command().
        ASSERT_EQ(command(std::string("PASS ") + password).substr(0, 4), "230 ");
    }
    // The data a transfer sent, and its replies.
    std::string fetch(const std::string& line, std::string* replies = nullptr) {
        // Sends PASV and the transfer line, then drains the data before asking for the final
        // reply, since the server sends that reply after the data. If the first reply is not a
        // 150, there is no data connection to read and the result is empty.
        command("PASV");
        send(line + "\r\n");
        std::string first = reply();
        std::string data;
        if (first.rfind("150", 0) == 0) {
            // By the time the 150 arrives the server has accepted its data connection, so the
            // newest end is the one for this transfer.
            int end = net.client_ends.back();
            data = local_pair_read_all(end);
            first += reply();
        }
        if (replies) *replies = first;
        return data;
    }
    // Stores data with line; the replies.
    std::string store(const std::string& line, const std::string& data) {
        command("PASV");
        send(line + "\r\n");
        std::string first = reply();
        // Without a 150 there is nothing to write to, and the refusal is returned as it is.
        if (first.find("150") == std::string::npos) return first;
        // RPUT sends its length and sum line between the 150 and the data. It has to be taken off
        // here or it would end up in the final reply.
        if (line.rfind("RPUT", 0) == 0) first += this->line();
        int end = net.client_ends.back();
        local_pair_send(end, data);
        // Closing the end is what tells the server that the data is complete. Dropping it from the
        // list keeps TearDown from closing the same number twice, when it may already belong to
        // another socket.
        sock::sock_close(end);
        net.client_ends.pop_back();
        return first + reply();
    }

    fs::path root;
    std::vector<LocalPair> controls;
    char* saved_host = nullptr;
};

TEST_F(FtpServerTest, GreetingWithTheMessageOfTheDay) {
    write(root / "motd.txt", "Welcome\r\nto the test\n");
    // The message file mixes CR LF and bare LF, and both lines come out with the 220- prefix and
    // one CR LF.
    EXPECT_EQ(connect(), "220- quoll.test, Q*U*O*L*L FTP version QUOLL (8088)\r\n"
                         "220- Welcome\r\n220- to the test\r\n"
                         "220  Ready on Tue Jun  9 10:13:20 2026\r\n");
    EXPECT_EQ(command("QUIT"), "221 Goodbye!\r\n");
    EXPECT_TRUE(ended());
    std::string log = logs();
    EXPECT_NE(log.find("192.0.2.1"), std::string::npos) << log;
    EXPECT_NE(log.find("open FTP"), std::string::npos);
    EXPECT_NE(log.find("close FTP"), std::string::npos);
    // The count falls back once the session has ended, which the limit on servers depends on.
    EXPECT_EQ(ftp_connections, 0);
}

TEST_F(FtpServerTest, AnonymousLoginKeepsTheTypedIdOutOfTheLog) {
    connect();
    EXPECT_EQ(command("USER anonymous"), "331- Anonymous login OK. Please give e-mail address as password!\r\n"
                                         "331 Enter PASS command [6a27e740]\r\n");
    EXPECT_EQ(command("PASS someone@example.org"), "230 Logged in as anonymous, restrictions apply\r\n");
    EXPECT_EQ(command("PWD"), at("257 \"@/pub\" is current directory\r\n"));
    std::string log = logs();
    EXPECT_NE(log.find("anonymous logged in"), std::string::npos) << log;
    // What an anonymous client types as its password is often a mail address, so the log names the
    // account and nothing of the typed text.
    EXPECT_EQ(log.find("someone"), std::string::npos) << log;
}

TEST_F(FtpServerTest, ChallengeAnswerPlainPasswordAndRefusals) {
    write(root / "home" / "message.ftp", "Hello writer\n");
    connect();
    EXPECT_EQ(command("RETR x"), "530 Please log in with USER and PASS\r\n");
    EXPECT_EQ(command("PASS pw"), "503 Login with USER first.\r\n");
    EXPECT_EQ(command("USER writer"), "331 Enter PASS command [6a27e740]\r\n");
    std::string answer = console::digest_answer(static_cast<std::uint32_t>(NOW), "pw");
    std::string wrong = answer;
    // Changing the eighth character to a different one gives an answer of the right length and
    // form, so the refusal tests the comparison and not the syntax.
    wrong[7] = wrong[7] == 'a' ? 'b' : 'a';
    EXPECT_EQ(command("PASS " + wrong), "550 Permission denied\r\n");
    EXPECT_EQ(command("PWD").substr(0, 4), "530 ") << "a refused PASS logs nobody in";
    // No new USER was sent after the refusal: the name and its challenge still stand, and a
    // correct answer completes the login.
    EXPECT_EQ(command("PASS " + answer), "230- Hello writer\r\n230 writer logged in\r\n");
    std::string upper = answer;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    command("USER writer");
    // Nineteen characters are the whole first line, "230- Hello writer" with its CR LF. An answer
    // in capitals is taken like one in small letters.
    EXPECT_EQ(command("PASS " + upper).substr(0, 19), "230- Hello writer\r\n");
    command("USER writer");
    EXPECT_EQ(command("PWD").substr(0, 4), "530 ") << "USER logs out";
    EXPECT_EQ(command("PASS pw").substr(0, 4), "230-");
    EXPECT_EQ(logs().find(answer), std::string::npos);
}

// The hexadecimal challenge of a 331 reply.
std::uint32_t challenge_of(const std::string& reply) {
    std::size_t open = reply.rfind('[');
    // stoul stops at the closing bracket, the first character that is no hexadecimal digit, so the
    // rest of the reply needs no trimming.
    return static_cast<std::uint32_t>(std::stoul(reply.substr(open + 1), nullptr, 16));
}

TEST_F(FtpServerTest, ChallengesAreFreshAndAnAnswerFitsOnlyItsOwn) {
    // Passing nullptr gives up the fixed challenge of SetUp and brings back the server's own,
    // while the clock stays fixed. Fresh values therefore cannot come from the time alone.
    ftp_challenge_for_test(nullptr);
    connect();
    int first = control();
    std::uint32_t mine = challenge_of(command("USER writer"));
    connect();
    // The clock stands still: both logins happen in the same second.
    std::uint32_t other = challenge_of(command("USER writer"));
    // If the two were equal, the replay below would succeed for a good reason, so the test stops
    // here instead of reporting the wrong thing.
    ASSERT_NE(mine, other);
    std::string answer = console::digest_answer(mine, "pw");
    EXPECT_EQ(command("PASS " + answer), "550 Permission denied\r\n") << "an answer replayed on another login";
    // The same answer does log in on the connection whose challenge it was made for, which shows
    // that the refusal above was due to the challenge.
    local_pair_send(first, "PASS " + answer + "\r\n");
    EXPECT_EQ(reply_on(first).substr(0, 4), "230 ");
    // Each USER draws a new one.
    std::vector<std::uint32_t> seen = {mine, other};
    for (int i = 0; i < 6; ++i) {
        std::uint32_t c = challenge_of(command("USER reader"));
        // seen grows with each round, so every new challenge is compared with all the earlier ones
        // and not just with the last.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), c), 0) << std::hex << c;
        seen.push_back(c);
    }
    EXPECT_EQ(command("PASS " + std::string(console::digest_answer(seen.back(), "pw"))), "230 reader logged in\r\n");
}

TEST_F(FtpServerTest, RefusedPasswordsWaitAloneAndThreeEndTheConnection) {
    constexpr std::uint32_t PAUSE = 150;
    ftp_login_pause_for_test(PAUSE);
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    connect();
    int other = control();
    login("reader", "pw");
    connect();
    command("USER writer");
    Clock::time_point start = Clock::now();
    send("PASS wrong\r\n");
    // The other connection is served while this one waits.
    local_pair_send(other, "NOOP\r\n");
    EXPECT_EQ(reply_on(other), "200 Ok\r\n");
    // Nothing may be queued yet: the reply to the other connection has come back, while the
    // refusal must still be waiting out its 150 ms.
    EXPECT_EQ(sock::sock_queued(control(), 0), 0) << "the refusal came before its pause";
    EXPECT_EQ(reply(), "550 Permission denied\r\n");
    // The lower bound is 150 - 55 = 95 ms, because a pause counted in clock ticks can start just
    // before a tick and so fall short by one.
    EXPECT_GE(ms_since(start), PAUSE - 55) << "a clock tick at most early";
    // Right passwords and anonymous logins are answered at once, and do not
    // wipe out the count of refusals.
    command("USER writer");
    start = Clock::now();
    EXPECT_EQ(command("PASS pw").substr(0, 4), "230 ");
    command("USER anonymous");
    EXPECT_EQ(command("PASS guest").substr(0, 4), "230 ");
    // Two successful logins together must take less than a single pause, which rules out a wait on
    // either of them.
    EXPECT_LT(ms_since(start), PAUSE);
    command("USER writer");
    EXPECT_EQ(command("PASS wrong"), "550 Permission denied\r\n");
    // This is the third refusal, counting the one before the successful logins. It still gets its
    // own 550, and the 421 follows unasked, so it is read with reply() and not with another
    // command.
    EXPECT_EQ(command("PASS wrong"), "550 Permission denied\r\n");
    EXPECT_EQ(reply(), "421 Too many failed logins\r\n");
    EXPECT_TRUE(ended());
    std::string log = logs();
    std::size_t at = log.find("too many failed logins");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("too many failed logins", at + 1), std::string::npos) << "logged once";
    // Finds the start of the log line that holds the message, so that the address is looked for on
    // that line and not somewhere else in the log.
    std::size_t line_start = log.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start;
    EXPECT_NE(log.substr(line_start, at - line_start).find("192.0.2.1"), std::string::npos) << "with the peer's address";
    // The remaining connection is the reader's, which the failed logins of its neighbour must not
    // touch.
    EXPECT_EQ(ftp_connections, 1);
    local_pair_send(other, "NOOP\r\n");
    EXPECT_EQ(reply_on(other), "200 Ok\r\n");
}

TEST_F(FtpServerTest, LoginAfterEncodingAndTheEnvironmentOperator) {
    console::user_file_encode();
    // Encoding rewrites the user file in place, so the plain password must be gone from it. The
    // logins below then show that both a plain PASS and a challenge answer still work against the
    // encoded form.
    EXPECT_EQ(read(root / "ftpusers").find(" pw "), std::string::npos) << read(root / "ftpusers");
    setenv("VEXSYSOP", "sysop", 1);
    setenv("VEXPASSWD", "Root!", 1);
    // The operator gets the whole temporary folder with full rights, which is why secret.txt,
    // closed to the other accounts, gives its 11 bytes here.
    setenv("VEXPATH", at("@ 7").c_str(), 1);
    connect();
    login("writer", "pw");
    command("USER reader");
    EXPECT_EQ(command("PASS " + std::string(console::digest_answer(static_cast<std::uint32_t>(NOW), "pw"))),
              "230 reader logged in\r\n");
    login("sysop", "Root!");
    EXPECT_EQ(command("PWD"), at("257 \"@\" is current directory\r\n"));
    EXPECT_EQ(command("SIZE secret.txt"), "213 11\r\n");
}

TEST_F(FtpServerTest, ReplyTexts) {
    connect();
    std::string help = command("HELP");
    // The first 44 characters are exactly the opening line with its CR LF.
    EXPECT_EQ(help.substr(0, 44), "214-The following commands are recognized.\r\n");
    EXPECT_NE(help.find("\r\n   SYST   PASV   SIZE   APPE   XLZW   CDUP   REST\r\n214 Report problems to sysop@quoll.test\r\n"),
              std::string::npos);
    login("reader", "pw");
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {"TYPE I", "200 Type I OK\r\n"},
        {"type a n", "200 Type a n OK\r\n"},
        {"TYPE L 8", "200 Type 8 OK\r\n"},
        {"TYPE L 7", "501 Only logical bytesize 8 supported\r\n"},
        {"TYPE E", "501 Unknown type \"E\"\r\n"},
        {"TYPE", "501 Unknown type \"\"\r\n"},
        {"STRU F", "200 Ok\r\n"},
        {"STRU R", "500 Unsupported command or option\r\n"},
        {"MODE s", "200 Ok\r\n"},
        {"MODE B", "500 Unsupported command or option\r\n"},
        {"NOOP", "200 Ok\r\n"},
        {"SYST", "215 UNIX Type: L8 Version: VEX QUOLL\r\n"},
        {"ACCT x", "502 Command not yet implemented\r\n"},
        {"XLZW", "502 Command not yet implemented\r\n"},
        {"MKD", "500 Unknown command\r\n"},
        {"FEAT", "500 Unknown command\r\n"},
        {"REST 100", "350 Restart at 100; send STOR or RETR or APPE next\r\n"},
        {"PORT 192,0,2,1,4,1", "200 Port command okay\r\n"},
        {"PORT 192,0,2,1,4", "501 Bad port syntax\r\n"},
        {"PORT 192,0,2,1,4,256", "501 Bad port syntax\r\n"},
        {"PORT 198,51,100,1,4,1", "504 Port not allowed\r\n"},
        {"PORT 192,0,2,1,0,21", "504 Port not allowed\r\n"},
        {"PASV", "227 Entering Passive Mode. 192,0,2,2,19,137\r\n"},
        {"CWD sub", "250 CWD command successful\r\n"},
        {"XPWD", at("257 \"@/pub/sub\" is current directory\r\n")},
        {"CDUP", "250 CDUP command successful\r\n"},
        {"SIZE sub", at("550 @/pub/sub: not a plain file\r\n")},
        {"SIZE none", at("550 @/pub/none: No such file\r\n")},
    };
    for (const Case& c : cases) EXPECT_EQ(command(c.line), c.reply) << c.line;
}

TEST_F(FtpServerTest, CwdToTheTopEndsAtHomeAndGoesNoHigher) {
    connect();
    login("reader", "pw");
    // The top is outside the reader's trees, so the server settles on the home directory and still
    // reports success. PWD on the next line shows where the session really is.
    EXPECT_EQ(command("CWD /"), "250 CWD command successful\r\n");
    EXPECT_EQ(command("PWD"), at("257 \"@/pub\" is current directory\r\n"));
    EXPECT_EQ(command("CWD .."), "550 Permission denied\r\n");
    EXPECT_EQ(command("CDUP"), "550 Permission denied\r\n");
    write(root / "pub" / "f.txt", "x");
    EXPECT_EQ(command("CWD f.txt"), at("550 Not a directory: @/pub/f.txt\r\n"));
    EXPECT_EQ(command("CWD nothing"), at("553 Can't read directory \"@/pub/nothing\": No such file or directory\r\n"));
    write(root / "pub" / "sub" / "desc.ftp", "Subfolder\n");
    // The text of desc.ftp is sent as 250- lines ahead of the final 250, in the way message.ftp is
    // at login.
    EXPECT_EQ(command("CWD sub"), "250- Subfolder\r\n250 CWD command successful\r\n");
}

// Nothing outside the granted trees, whatever the path; the files stay as they were.
TEST_F(FtpServerTest, NoPathLeavesTheGrantedTrees) {
    // The three links sit inside a tree the writer fully controls but point outside it: at a file,
    // at a directory and at nothing. The path text alone looks permitted, so a refusal must come
    // from where the link leads.
    fs::create_symlink(root / "secret.txt", root / "home" / "link.txt");
    fs::create_symlink(root, root / "home" / "up");
    fs::create_symlink(root / "nowhere", root / "home" / "dangling");
    connect();
    login("writer", "pw");
    std::string top = root.string();
    // SIZE with an absolute path shows the second attempt: the refused path is put below home,
    // where no such file exists, and the reply names that joined path.
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {"RETR ../secret.txt", "550 Permission denied"},
        {"RETR ..\\secret.txt", "550 Permission denied"},
        {"RETR ../../../../../../etc/passwd", "550 Permission denied"},
        {"SIZE " + top + "/secret.txt", "550 " + top + "/home" + top + "/secret.txt: No such file"},
        {"RETR C:/etc/passwd", "550 Permission denied"},
        {"RETR c:" + top + "/secret.txt", "550 Permission denied"},
        {"RETR %2e%2e/secret.txt", "550 Can't read file \"" + top + "/home/%2e%2e/secret.txt\""},
        {"RETR link.txt", "550 Permission denied"},
        {"SIZE up/secret.txt", "550 Permission denied"},
        {"CWD up", "550 Permission denied"},
        {"LIST up", "550 Permission denied"},
        {"NLST up/*.*", "550 Permission denied"},
        {"STOR up/new.txt", "550 Permission denied"},
        // An absolute path refused as it is is tried again below home.
        {"RETR " + top + "/home/link.txt", "550 Can't read file \"" + top + "/home" + top + "/home/link.txt\""},
        {"DELE " + top + "/public/p.txt", "550 Permission denied"},
        {"DELE ../secret.txt", "550 Permission denied"},
        {"RMD ../public", "550 Permission denied"},
        {"MKD ../made", "550 Permission denied"},
        {"STOR ../secret.txt", "550 Permission denied"},
        {"APPE ../secret.txt", "550 Permission denied"},
        {"STOR dangling", "550 Permission denied"},
        {"STOR a+b", "550 Permission denied"},
        {"STOR a;b", "550 Permission denied"},
    };
    // Only the beginning is compared, because some replies go on with a system error text after
    // the part that matters here.
    for (const Case& c : cases) EXPECT_EQ(command(c.line).substr(0, c.reply.size()), c.reply) << c.line;
    // A 4 KB path does not fit a command line at all.
    EXPECT_EQ(command("RETR " + std::string(4096, 'a')), "500 Command line too long\r\n");
    // The overlong line is refused once and swallowed whole; the session must read the next
    // command from its proper start.
    EXPECT_EQ(command("NOOP"), "200 Ok\r\n");
    EXPECT_EQ(read(root / "secret.txt"), "top secret\n");
    EXPECT_EQ(read(root / "public" / "p.txt"), "public\n");
    EXPECT_FALSE(fs::exists(root / "made"));
    // Storing through the dangling link would have created its target, so the absence of this file
    // shows that the link was not followed.
    EXPECT_FALSE(fs::exists(root / "nowhere"));
    EXPECT_FALSE(fs::exists(root / "new.txt"));
    EXPECT_FALSE(fs::exists(root / "home" / "a+b"));
    EXPECT_EQ(net.passive_opens, 0) << "no refused command opened a data connection";
}

TEST_F(FtpServerTest, ReadOnlyAndAnonymousUsersCannotWrite) {
    write(root / "pub" / "f.txt", "keep");
    for (const char* user : {"reader", "anonymous"}) {
        std::vector<LocalPair> before = controls;
        connect();
        login(user, "pw");
        for (const char* line : {"STOR f.txt", "STOR new.txt", "APPE f.txt", "RPUT f.txt", "DELE f.txt", "MKD d",
                                 "XMKD d", "RMD sub", "XRMD sub"})
            EXPECT_EQ(command(line), "550 Permission denied\r\n") << user << ": " << line;
        // A pending restart offset takes STOR down the path that updates a file in place, and that
        // path must ask for the same right.
        command("REST 1");
        EXPECT_EQ(command("STOR f.txt"), "550 Permission denied\r\n");
        EXPECT_EQ(command("QUIT"), "221 Goodbye!\r\n");
    }
    EXPECT_EQ(read(root / "pub" / "f.txt"), "keep");
    EXPECT_FALSE(fs::exists(root / "pub" / "new.txt"));
    EXPECT_FALSE(fs::exists(root / "pub" / "d"));
    EXPECT_TRUE(fs::exists(root / "pub" / "sub"));
}

TEST_F(FtpServerTest, CreateOnlyRightsCreateButNeverOverwrite) {
    write(root / "in" / "old.txt", "old data");
    connect();
    login("drop", "pw");
    command("TYPE I");
    // The blank before the line end is part of the reply: RETR prints a size there, while for STOR
    // the size is not known yet.
    EXPECT_EQ(store("STOR new.txt", "fresh"),
              at("150 Opening data connection for STOR @/in/new.txt \r\n226 File received OK\r\n"));
    EXPECT_EQ(read(root / "in" / "new.txt"), "fresh");
    EXPECT_EQ(command("STOR old.txt"), "550 Permission denied\r\n");
    // The file was stored by this same session a moment ago. Once it exists, right 2 no longer
    // covers it, whoever made it.
    EXPECT_EQ(command("STOR new.txt"), "550 Permission denied\r\n");
    EXPECT_EQ(command("APPE old.txt"), "550 Permission denied\r\n");
    EXPECT_EQ(command("DELE old.txt"), "550 Permission denied\r\n");
    // Right 2 does not include reading, and even the size of a file counts as reading.
    EXPECT_EQ(command("SIZE old.txt"), "550 Permission denied\r\n");
    EXPECT_EQ(command("MKD box"), "200 MKD ok\r\n");
    // An existing folder is refused by the rights check here. A user with full rights passes that
    // check and gets the 553 from the system instead.
    EXPECT_EQ(command("MKD box"), "550 Permission denied\r\n");
    EXPECT_EQ(read(root / "in" / "old.txt"), "old data");
    EXPECT_EQ(read(root / "in" / "new.txt"), "fresh");
    EXPECT_TRUE(fs::is_directory(root / "in" / "box"));
    EXPECT_NE(logs().find(at("MKD @/in/box")), std::string::npos);
}

void set_time(const fs::path& p, std::int64_t when) {
    // Access and modification time get the same value. Setting them is the last step after
    // writing, as a later write would bring back the real time.
    utimbuf times{static_cast<time_t>(when), static_cast<time_t>(when)};
    ASSERT_EQ(utime(p.c_str(), &times), 0);
}

TEST_F(FtpServerTest, ListingByteForByte) {
    write(root / "pub" / "Zeta.TXT", std::string(1500, 'z'));
    write(root / "pub" / "alpha.c", "int x;\n");
    write(root / "pub" / "alpha", "");
    write(root / "pub" / ".hidden", "h");
    set_time(root / "pub" / "Zeta.TXT", 1780990000);  // Tue Jun  9 07:26:40 2026
    set_time(root / "pub" / "alpha.c", 820000000);    // Tue Dec 26 17:46:40 1995
    // This time equals the fixed clock, so it prints as 10:13, the same as in the greeting.
    set_time(root / "pub" / "alpha", 1781000000);
    set_time(root / "pub" / "sub", 1781000000);
    ::chmod((root / "pub" / "alpha.c").c_str(), 0444);
    connect();
    login("reader", "pw");
    // The total is 2 + 1 + 0 + 0 kilobytes for 1500, 7, 0 and the folder. The hidden file is left
    // out, capitals come before small letters, and alpha.c stands before alpha because names with
    // the same part before the dot come in reverse.
    std::string expected =
        "total 3\r\n"
        "-rwxrwxrwx  1  owner group      1500 Jun  9  7:26 Zeta.TXT\r\n"
        "-r-xr-xr-x  1  owner group         7 Dec 26  1995 alpha.c\r\n"
        "-rwxrwxrwx  1  owner group         0 Jun  9 10:13 alpha\r\n"
        "drwxrwxrwx  1  owner group         0 Jun  9 10:13 sub\r\n";
    std::string replies;
    EXPECT_EQ(fetch("LIST", &replies), expected);
    // The announced size counts a bare LF for each line. The five lines, "total" included, each
    // gain a CR in ASCII type, so it is 5 below what arrives.
    EXPECT_EQ(replies, at("150 Opening data connection for LIST @/pub (" + std::to_string(expected.size() - 5) +
                          " bytes)\r\n226 File sent OK\r\n"));
    EXPECT_EQ(fetch("LIST -la"), expected);
    EXPECT_EQ(fetch("LIST /"), expected) << "the top is the home directory";
    EXPECT_EQ(fetch("NLST"), "Zeta.TXT\r\nalpha.c\r\nalpha\r\nsub\r\n");
    EXPECT_EQ(fetch("NLST *.*"), "Zeta.TXT\r\nalpha.c\r\nalpha\r\nsub\r\n");
    EXPECT_EQ(fetch("NLST *.c"), "alpha.c\r\n");
    EXPECT_EQ(fetch("NLST alpha.c"), "alpha.c\r\n");
    command("TYPE I");
    // Binary type sends the same names without the added CR.
    EXPECT_EQ(fetch("NLST"), "Zeta.TXT\nalpha.c\nalpha\nsub\n");
    // Listings and transfers stay well inside the session's stack.
    kernel::Process* session = kernel::process_find(FTP_PROCESS_NAME);
    ASSERT_NE(session, nullptr);
    // The margin is half the stack, checked after several listings have run. A large local buffer
    // added to the session would show here before it could overrun the stack.
    EXPECT_LT(kernel::stack_used(session), FTP_STACK_WORDS / 2) << "words of " << FTP_STACK_WORDS;
    // A long directory path is listed as the directory.
    fs::path deep = root / "pub" / std::string(120, 'd');
    fs::create_directories(deep);
    write(deep / "in.txt", "x");
    EXPECT_EQ(fetch("NLST " + std::string(120, 'd')), "in.txt\n");
}

// Long listings are sorted in pieces between turns: the order is still one.
TEST_F(FtpServerTest, LongListingsKeepTheirOrder) {
    fs::create_directories(root / "pub" / "many");
    std::vector<std::string> names;
    // The endings include none, a double one and a lone dot, so the order within a shared part is
    // tried with the awkward cases as well.
    const char* endings[] = {"", ".txt", ".c", ".tar.gz", "."};
    // Five names share each part before the dot.
    for (int i = 0; i < 1500; ++i) {
        // 7919 shares no factor with 1500, so v takes each value from 0 to 1499 once, in scattered
        // order. For i = 1 it is 419, which gives "n83" with the last ending, "n83.".
        int v = i * 7919 % 1500;
        names.push_back("n" + std::to_string(v / 5) + endings[v % 5]);
    }
    for (const std::string& n : names) write(root / "pub" / "many" / n, "");
    // The expected order comes from the single comparison, so a fault in joining sorted pieces
    // would show as a difference.
    std::sort(names.begin(), names.end(), list_name_before);
    std::string expected;
    for (const std::string& n : names) expected += n + "\r\n";
    connect();
    login("reader", "pw");
    EXPECT_EQ(fetch("NLST many"), expected);
}

TEST_F(FtpServerTest, RetrieveInBothTypesWithRestart) {
    write(root / "pub" / "text.txt", "one\ntwo\n");
    write(root / "pub" / "bin.dat", std::string("\x80\x01\n\xff", 4));
    connect();
    login("reader", "pw");
    std::string replies;
    EXPECT_EQ(fetch("RETR text.txt", &replies), "one\r\ntwo\r\n");
    // The size in the reply is the file's 8 bytes, although ASCII type sends 10 because each of
    // the two line feeds gains a CR.
    EXPECT_EQ(replies, at("150 Opening data connection for RETR @/pub/text.txt (8 bytes)\r\n226 File sent OK\r\n"));
    fetch("RETR bin.dat", &replies);
    // The file has bytes that are not text, and fetching it in ASCII type draws a warning ahead of
    // the 150. The transfer itself still goes on.
    EXPECT_EQ(replies.substr(0, 16), "150-Warning: typ");
    command("TYPE I");
    EXPECT_EQ(fetch("RETR bin.dat"), std::string("\x80\x01\n\xff", 4));
    command("REST 4");
    // The first four bytes are "one" and its line feed, so the transfer starts at "two".
    EXPECT_EQ(fetch("RETR text.txt"), "two\n");
    EXPECT_EQ(fetch("RETR text.txt"), "one\ntwo\n") << "the offset served one transfer";
    // The file has 8 bytes, so 9 lies past its end. The other two are negative and too large for
    // 64 bits, and each must be cleared after its one refusal.
    for (const char* offset : {"9", "-1", "99999999999999999999"}) {
        command(std::string("REST ") + offset);
        EXPECT_EQ(fetch("RETR text.txt", &replies), "") << offset;
        EXPECT_NE(replies.find("425 Bad restart offset\r\n"), std::string::npos) << replies;
        EXPECT_EQ(fetch("RETR text.txt"), "one\ntwo\n") << "cleared after " << offset;
    }
    command("REST 3");
    fetch("NLST");
    EXPECT_EQ(fetch("RETR text.txt"), "one\ntwo\n") << "a listing clears it too";
    EXPECT_NE(logs().find(at("RETR @/pub/text.txt")), std::string::npos);
}

TEST_F(FtpServerTest, StoreAppendDeleteAndDirectories) {
    connect();
    login("writer", "pw");
    EXPECT_EQ(store("STOR t.txt", "a\r\nb\r\n"), "150 Opening data connection for STOR " + at("@/home/t.txt") + " \r\n226 File received OK\r\n");
    EXPECT_EQ(read(root / "home" / "t.txt"), "a\nb\n") << "ASCII stores LF line ends";
    command("TYPE I");
    store("APPE t.txt", "c\r\n");
    // In binary type the CR is stored as sent, unlike in the ASCII upload above.
    EXPECT_EQ(read(root / "home" / "t.txt"), "a\nb\nc\r\n");
    command("REST 2");
    store("STOR t.txt", "XY");
    // Offset 2 is the "b". The two new bytes replace it and its line feed, and what follows stays
    // in place.
    EXPECT_EQ(read(root / "home" / "t.txt"), "a\nXYc\r\n") << "an update from the offset, not a truncation";
    command("REST 99");
    std::string r = store("STOR t.txt", "zz");
    // The file has 7 bytes, so 99 would leave a gap. The refusal comes on the data transfer, and
    // the file must be unchanged.
    EXPECT_NE(r.find("425 Bad restart offset\r\n"), std::string::npos) << r;
    EXPECT_EQ(read(root / "home" / "t.txt"), "a\nXYc\r\n");
    store("STOR t.txt", "new");
    EXPECT_EQ(read(root / "home" / "t.txt"), "new") << "the bad offset was cleared";
    EXPECT_EQ(command("SIZE t.txt"), "213 3\r\n");
    EXPECT_EQ(command("MKD d"), "200 MKD ok\r\n");
    EXPECT_EQ(command("MKD d"), at("553 Can't create \"@/home/d\": File exists\r\n"));
    EXPECT_EQ(command("XRMD d"), "250 XRMD command successful\r\n");
    EXPECT_EQ(command("RMD d"), at("550 Delete failed: No such file or directory\r\n"));
    EXPECT_EQ(command("DELE t.txt"), "250 DELE command successful\r\n");
    EXPECT_FALSE(fs::exists(root / "home" / "t.txt"));
    EXPECT_NE(logs().find(at("DELE @/home/t.txt")), std::string::npos);
}

TEST_F(FtpServerTest, ResumeWithChecksums) {
    write(root / "home" / "r.dat", "0123456789");
    connect();
    login("writer", "pw");
    command("TYPE I");
    // RSME: the offset and the sum of the part the client has.
    std::uint32_t sum = 0;
    // The sum adds the bytes as unsigned characters: 48 + 49 + 50 + 51 + 52 = 250.
    for (char ch : std::string("01234")) sum += static_cast<unsigned char>(ch);
    command("PASV");
    send("RSME r.dat\r\n");
    EXPECT_EQ(reply(), at("150 Opening data connection for RSME @/home/r.dat (10 bytes)\r\n"));
    // After the 150 the server waits for this line on the control connection and sends nothing
    // until it has it. With offset 5 and a matching sum, the rest from "5" on follows.
    send("5 " + std::to_string(sum) + "\r\n");
    EXPECT_EQ(local_pair_read_all(net.client_ends.back()), "56789");
    EXPECT_EQ(reply(), "226 File sent OK\r\n");
    command("PASV");
    send("RSME r.dat\r\n");
    reply();
    // One off in the sum means the client's part differs from the file, so no data may follow:
    // appending to it would give a damaged copy.
    send("5 " + std::to_string(sum + 1) + "\r\n");
    EXPECT_EQ(local_pair_read_all(net.client_ends.back()), "");
    EXPECT_EQ(reply(), "425 Bad checksum\r\n");
    // RPUT: the server's length and sum, then the rest is appended.
    command("PASV");
    send("RPUT r.dat\r\n");
    EXPECT_EQ(reply(), at("150 Opening data connection for RPUT @/home/r.dat \r\n"));
    // 10 bytes, and the characters "0" to "9" add up to 525. A client compares this with its own
    // file before it sends the rest.
    EXPECT_EQ(line(), "10 525\r\n");
    int end = net.client_ends.back();
    local_pair_send(end, "abc");
    // The end of the data is known to the server by this close, so it has to come before the final
    // reply is read.
    sock::sock_close(end);
    net.client_ends.pop_back();
    EXPECT_EQ(reply(), "226 File received OK\r\n");
    EXPECT_EQ(read(root / "home" / "r.dat"), "0123456789abc");
    // A file that is not there yet: 0 and 0, and the whole file.
    command("PASV");
    send("RPUT fresh.dat\r\n");
    reply();
    EXPECT_EQ(line(), "0 0\r\n");
    end = net.client_ends.back();
    local_pair_send(end, "whole");
    sock::sock_close(end);
    net.client_ends.pop_back();
    EXPECT_EQ(reply(), "226 File received OK\r\n");
    EXPECT_EQ(read(root / "home" / "fresh.dat"), "whole");
}

TEST_F(FtpServerTest, ActiveConnectionsGoToThePortGiven) {
    write(root / "pub" / "a.txt", "A");
    connect();
    login("reader", "pw");
    command("TYPE I");
    send("RETR a.txt\r\n");
    EXPECT_EQ(reply().substr(0, 4), "150 ");
    EXPECT_EQ(net.last_connect.address, CLIENT);
    // Without PORT or PASV the server connects to the client's own address.
    EXPECT_EQ(net.last_connect.port, 20) << "the default data port";
    EXPECT_EQ(local_pair_read_all(net.client_ends.back()), "A");
    EXPECT_EQ(reply(), "226 File sent OK\r\n");
    command("PORT 192,0,2,1,200,10");
    send("RETR a.txt\r\n");
    reply();
    // The two port numbers combine to 200 * 256 + 10 = 51210.
    EXPECT_EQ(net.last_connect.port, 200 * 256 + 10);
    EXPECT_EQ(local_pair_read_all(net.client_ends.back()), "A");
    reply();
    // A refused PORT leaves the last good one.
    EXPECT_EQ(command("PORT 198,51,100,1,200,11"), "504 Port not allowed\r\n");
    send("RETR a.txt\r\n");
    reply();
    EXPECT_EQ(net.last_connect.address, CLIENT);
    EXPECT_EQ(net.last_connect.port, 200 * 256 + 10);
    local_pair_read_all(net.client_ends.back());
    reply();
    // One connection per RETR. The refused PORT must not have opened one.
    EXPECT_EQ(net.connects, 3);
}

TEST_F(FtpServerTest, PassiveConnectionFromAStrangerIsClosed) {
    write(root / "pub" / "a.txt", "A");
    connect();
    login("reader", "pw");
    // The server has to accept three times for one transfer: two refused strangers, then the
    // client.
    net.strangers = 2;
    EXPECT_EQ(fetch("RETR a.txt"), "A");
    // The count is asserted because the lines below index into the list, strangers first.
    ASSERT_EQ(net.client_ends.size(), 3u);
    // The strangers' connections were closed without a byte.
    EXPECT_EQ(local_pair_read_all(net.client_ends[0]), "");
    EXPECT_EQ(local_pair_read_all(net.client_ends[1]), "");
    EXPECT_NE(logs().find("PASV connection from 198.51.100.1 refused"), std::string::npos);
}

TEST_F(FtpServerTest, BadControlTraffic) {
    connect();
    // A line far beyond the buffer, then more on the same line: one refusal.
    send(std::string(100 * 1024, 'A'));
    // No line end came before this, so USER bob is still the tail of the overlong line. It must be
    // swallowed with it and not run as a command.
    send("USER bob\r\n");
    EXPECT_EQ(reply(), "500 Command line too long\r\n");
    EXPECT_EQ(command("HELP").substr(0, 4), "214-");
    send("NOOP\n");
    EXPECT_EQ(reply(), "530 Please log in with USER and PASS\r\n") << "a bare LF ends a line";
    // The length of 7 is given because the text holds a zero byte, at which a plain C string would
    // end. The server must not take the pieces for QUIT.
    send(std::string("QU\0IT\r\n", 7));
    EXPECT_EQ(reply(), "500 Unknown command\r\n");
    // Telnet control bytes are not stripped, so QUIT behind them is unknown and the connection
    // stays open.
    send("\xff\xf4\xff\xf2QUIT\r\n");
    EXPECT_EQ(reply(), "500 Unknown command\r\n");
    EXPECT_EQ(command(""), "500 Unknown command\r\n");
    EXPECT_EQ(command("SITE CHMOD 777 x"), "500 Unknown command\r\n");
    for (const char* line : {"LIST", "CWD /", "STOR x", "PASV", "PORT 192,0,2,1,4,1", "PWD", "SIZE x", "REST 1"})
        EXPECT_EQ(command(line), "530 Please log in with USER and PASS\r\n") << line;
    // After all the refusals the session must still be in step with its input and able to log in.
    login("reader", "pw");
    EXPECT_EQ(command("NOOP"), "200 Ok\r\n");
    EXPECT_EQ(command("quit"), "221 Goodbye!\r\n");
    EXPECT_TRUE(ended());
}

TEST_F(FtpServerTest, MaxServersTurnsTheNextAway) {
    ftp_maxservers = 1;
    connect();
    EXPECT_EQ(ftp_connections, 1);
    // The extra client gets a 421 in place of the greeting, and the count stays at 1 because it
    // never becomes a session of its own.
    EXPECT_EQ(connect(), "421 Too many users (1), try again later\r\n");
    EXPECT_TRUE(ended());
    EXPECT_EQ(ftp_connections, 1);
    sock::sock_close(controls.back().b);
    // Removing the second connection makes the first the newest again, so command() and ended()
    // below speak to the session that was served.
    controls.pop_back();
    EXPECT_EQ(command("NOOP"), "530 Please log in with USER and PASS\r\n");
    EXPECT_NE(logs().find("denied FTP access (ftpmax)"), std::string::npos);
    command("QUIT");
    EXPECT_TRUE(ended());
    EXPECT_EQ(ftp_connections, 0);
    // With the first session gone the place is free, and a new client gets the normal greeting.
    EXPECT_EQ(connect().substr(0, 4), "220-");
}

TEST_F(FtpServerTest, IdleTimeOutsEndTheWaitButNotTheOthers) {
    // One second, so that each wait for a stalled partner ends well before the 10 s alarm in
    // reply_on.
    ftp_tdisc = 1;
    write(root / "pub" / "a.txt", "A");
    connect();
    login("reader", "pw");
    // A passive port nobody connects to: 425 after the limit, and the session goes on.
    net.never = true;
    command("PASV");
    send("RETR a.txt\r\n");
    EXPECT_EQ(reply(), "425 Data connection timed out\r\n");
    net.never = false;
    // The timed-out wait must leave the session usable, which is checked after each of the stalls
    // in this test.
    EXPECT_EQ(command("NOOP"), "200 Ok\r\n");
    EXPECT_EQ(fetch("RETR a.txt"), "A");
    // Stalled data connections: a reader that stops reading, a writer that
    // stops writing without closing.
    write(root / "pub" / "big.dat", std::string(100000, 'b'));
    command("TYPE I");
    command("PASV");
    send("RETR big.dat\r\n");
    EXPECT_EQ(reply().substr(0, 4), "150 ");
    // The file is too large for the connection to take without a reader, so the server blocks in
    // sending until its limit ends the transfer.
    EXPECT_EQ(reply(), "425 Data connection timed out\r\n");
    EXPECT_EQ(command("NOOP"), "200 Ok\r\n");
    command("USER writer");
    command("PASS pw");
    command("PASV");
    send("STOR half.dat\r\n");
    EXPECT_EQ(reply().substr(0, 4), "150 ");
    local_pair_send(net.client_ends.back(), "part");
    // The client end stays open after "part", so the server cannot take the silence for the end of
    // the file.
    EXPECT_EQ(reply(), "425 Data connection timed out\r\n");
    EXPECT_EQ(command("NOOP"), "200 Ok\r\n");
    // A client that never speaks is closed after ftptdisc.
    EXPECT_TRUE(ended());
    EXPECT_EQ(ftp_connections, 0);
    EXPECT_NE(logs().find("close FTP"), std::string::npos);
}

TEST_F(FtpServerTest, SettingsCommands) {
    quoll::testing::OutputCapture out;
    // Arguments are passed as writable arrays in a list that ends with a null pointer, in the form
    // of a command line, with the count covering the command's own name.
    char name1[] = "ftptdisc";
    char name2[] = "ftpmaxservers";
    char value[] = "30";
    char* show1[] = {name1, nullptr};
    char* set1[] = {name1, value, nullptr};
    char* show2[] = {name2, nullptr};
    char* set2[] = {name2, value, nullptr};
    ftptdisc_command(1, show1, nullptr);
    ftpmaxservers_command(1, show2, nullptr);
    ftptdisc_command(2, set1, nullptr);
    ftpmaxservers_command(2, set2, nullptr);
    EXPECT_EQ(ftp_tdisc, 30);
    EXPECT_EQ(ftp_maxservers, 30);
    // Just the two calls without a value print, and they run before the new values are set, so
    // both lines show 0. Setting a value prints nothing.
    EXPECT_EQ(out.take(), "Ftp redundancy timer (sec): 0\nMax. concurrent FTP servers: 0\n");
}

} // namespace
} // namespace quoll::ftp
