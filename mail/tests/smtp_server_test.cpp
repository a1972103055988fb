// The SMTP server on the real kernel and socket layer: each connection is
// an "SMTP Server" process on one end of a local socket pair, the test
// speaks on the other end, and the mail lands in a temporary store.
#include "mail/smtp_server.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "console/config.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "mail/smtp_settings.h"
#include "mail/tests/mail_test_env.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/local_pair.h"

namespace quoll::mail {
namespace {

using quoll::testing::local_pair_open;
using quoll::testing::local_pair_read_all;
using quoll::testing::local_pair_send;

constexpr ip::IpAddress STRANGER = 0xC6336401; // 198.51.100.1
constexpr ip::IpAddress NEIGHBOUR = 0xC0000201; // 192.0.2.1

const std::string GREETING = "220 quoll.example SMTP ready\r\n";
// Carries its own To, Date and Message-Id, so the server adds only its Received line to such a
// message. The blank line at the end closes the headers, and whatever a test appends is body text.
const std::string HEADERS = "To: x\r\nDate: x\r\nMessage-Id: <m@x>\r\n\r\n";

class SmtpServer : public testing::MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        write("domain.txt", "remote.example. IN A 198.51.100.9\n");
        write("alias", "staff alice bob\n");
        write("spool/rewrite", "*@bad refuse\n*@moved $1@remote.example\n");
    }

    // Starts a server on a new pair; the test's end, or -1.
    int connect(ip::IpAddress peer = 0) {
        quoll::testing::LocalPair pair = local_pair_open();
        // With no peer given the socket keeps what the pair set up. Otherwise a made-up record
        // takes its place before the server process is created, so the server meets that address
        // from its first step.
        if (peer) {
            sock::Socket* s = sock::socket_lookup(pair.a);
            auto* r = static_cast<sock::SocketAddressRecord*>(kernel::heap_alloc_zeroed(1, sizeof(sock::SocketAddressRecord)));
            r->family = sock::AF_INTERNET;
            r->address = peer;
            r->port = 4000;
            s->peer = r;
            s->peer_length = sizeof *r;
        }
        kernel::process_create(SMTP_PROCESS_NAME, SMTP_STACK_WORDS, smtp_server_task, pair.a, nullptr, nullptr, 0);
        return pair.b;
    }
    // A whole connection: what the server said to this input.
    std::string talk(const std::string& input, ip::IpAddress peer = 0) {
        // The whole input goes in before any reply is read, so the input needs a QUIT to make the
        // server end the conversation.
        int s = connect(peer);
        local_pair_send(s, input);
        std::string out = local_pair_read_all(s);
        sock::sock_close(s);
        // Gives the server process its turn to finish after the close, before a test looks at the
        // store or opens another connection.
        quoll::testing::run_others();
        return out;
    }
    // Mailbox text with the varying parts of the lines this host adds made fixed.
    std::string stored(const std::string& name) {
        std::string text = mailbox(name);
        // Only the varying id and date are replaced. The DATE that tests expect in the mailbox
        // "From " line matches none of the patterns here, so it is already in the text mailbox()
        // returns.
        text = std::regex_replace(text, std::regex("\tid AA[0-9]+ ; [^\n]*\n"), "\tid AA# ; DATE\n");
        // Asks for a day name, a comma and a closing UTC, so the "Date: x" of HEADERS passes
        // through untouched and a test can tell a kept date from an added one.
        text = std::regex_replace(text, std::regex("\nDate: [A-Z][a-z][a-z], [^\n]*UTC\n"), "\nDate: DATE\n");
        // Digits alone match before the host, so a sender's own <m@x> is left as it came.
        text = std::regex_replace(text, std::regex("<[0-9]+@quoll.example>"), "<#@quoll.example>");
        return text;
    }
    // The next reply line of a connection (its CR LF cut), "" at its end.
    std::string reply_line(int s) {
        // One receive may bring several replies or part of one, so the rest is held per socket.
        // From "250 Reset state\r\n250 Ok\r\n" the first call returns "250 Reset state" and leaves
        // "250 Ok\r\n" for the next.
        std::string& held = pending[s];
        for (;;) {
            if (std::size_t lf = held.find("\r\n"); lf != std::string::npos) {
                std::string line = held.substr(0, lf);
                held.erase(0, lf + 2);
                return line;
            }
            kernel::PacketBuffer* b = nullptr;
            // Zero and errors both count as the end. A last piece without CR LF is not returned,
            // and an empty reply line would look the same to the caller as the end.
            if (sock::sock_recv_chain(s, &b, 0, nullptr, nullptr) <= 0) {
                kernel::chain_free(b);
                return "";
            }
            // Appends by count, not as C strings, so a NUL in a packet does not cut the text
            // short.
            for (kernel::PacketBuffer* p = b; p; p = p->next) held.append(reinterpret_cast<char*>(p->data), p->count);
            kernel::chain_free(b);
        }
    }
    std::map<int, std::string> pending;
    // Must match what stored() leaves of the line. It fits only connections that sent HELO;
    // without one the line has no "from" part, as AddedHeaders spells out.
    static std::string received(const char* helo = "client.example") {
        return std::string("Received: from ") + helo + " by quoll.example (VEX QUOLL) with SMTP\n\tid AA# ; DATE\n";
    }
};

TEST_F(SmtpServer, Dialogue) {
    // MAIL works before any HELO. RCPT insists on angle brackets, while EXPN and VRFY take a name
    // with or without them. X@Bad comes back as x@bad because addresses are lowered before the
    // rewrite rule refuses them. The NOOP after QUIT must get no reply.
    const std::string out = talk(
        "HELP\r\nNOOP\r\nFOO bar\r\nDATA\r\nMAIL FROM: <Joe@X.Example>\r\nRCPT TO: alice\r\nRCPT TO:<>\r\n"
        "RCPT TO:<nobody with blank>\r\nRCPT TO:<X@Bad>\r\nVRFY\r\nEXPN staff\r\nvrfy <alice>\r\nRSET\r\nDATA\r\n"
        "HELO client.example\r\nQUIT\r\nNOOP\r\n");
    // EXPN lists the alias members in the reverse of their order in the file, and a hyphen after
    // the code marks each reply line but the last.
    EXPECT_EQ(out, GREETING +
                       "214-Commands:\r\n214-HELO NOOP MAIL QUIT RCPT HELP DATA RSET EXPN VRFY\r\n214 End\r\n"
                       "250 Ok\r\n"
                       "500 Command unrecognized\r\n"
                       "503 Need RCPT (recipient)\r\n"
                       "250 Ok\r\n"
                       "501 Syntax error\r\n"
                       "501 Syntax error\r\n"
                       "550 <nobody with blank> address unknown\r\n"
                       "550 <x@bad> address unknown\r\n"
                       "501 Syntax error\r\n"
                       "250-bob\r\n250 alice\r\n"
                       "250 alice\r\n"
                       "250 Reset state\r\n"
                       "503 Need RCPT (recipient)\r\n"
                       "250 quoll.example, Share and Enjoy!\r\n"
                       "221 Closing\r\n");
}

TEST_F(SmtpServer, MessageText) {
    struct Case {
        const char* what;
        std::string sent;     // after the headers, up to the end mark
        std::string kept;     // the body as the mailbox holds it
    };
    // With 2047 letters the CR is byte 2048 of its line and the LF byte 2049, so a reader working
    // in pieces of 2048 sees the pair split. The case with 2048 x's puts "From " at the start of a
    // second piece, where it must not be taken for a line start.
    const std::string long_line(2047, 'l');
    // Only a dot between two CR LF pairs ends a message; with a bare LF on either side it stays
    // text, and so does the MAIL line after it. A doubled leading dot loses one, a single one
    // before text stays. Ctrl-Z turns into a line end, so the "From q" behind it gets its ">".
    // That literal is split because F would be read as another hex digit of \x1a, and the NUL case
    // passes lengths because a plain literal would stop at the NUL.
    const std::vector<Case> cases = {
        {"dots", "..double\r\n.single\r\n..\r\n", ".double\n.single\n.\n"},
        {"from line", "From the start\r\nnot From\r\n", ">From the start\nnot From\n"},
        {"bare LF dot", "x\n.\nMAIL FROM:<e@vil>\r\n", "x\n.\nMAIL FROM:<e@vil>\n"},
        {"CR LF dot LF", "y\r\n.\nz\r\n", "y\n.\nz\n"},
        {"LF dot CR LF", "w\n.\r\nv\r\n", "w\n.\nv\n"},
        {"bare CR and NUL", std::string("a\rb\0c\r\n", 7), std::string("a\rb\0c\n", 6)},
        {"ctrl-z", "p\x1a" "From q\x1a\r\n", "p\n>From q\n\n"},
        {"CR LF across pieces", long_line + "\r\n", long_line + "\n"},
        {"From past a piece", std::string(2048, 'x') + "From y\r\n", std::string(2048, 'x') + "From y\n"},
    };
    std::string input = "HELO client.example\r\nMAIL FROM:<Joe@X>\r\n";
    // All cases share one connection and one MAIL command, each with its own mailbox. A message
    // ended too early or too late would upset the replies of those after it. Each text must end in
    // CR LF for the final dot to count as the end mark.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        input += "RCPT TO:<box" + std::to_string(i) + ">\r\nDATA\r\n" + HEADERS + cases[i].sent + ".\r\n";
    }
    input += "QUIT\r\n";
    const std::string out = talk(input);
    std::string expected = GREETING + "250 quoll.example, Share and Enjoy!\r\n250 Ok\r\n";
    for (std::size_t i = 0; i < cases.size(); ++i) expected += "250 Ok\r\n354 Enter mail, end with .\r\n250 Sent\r\n";
    EXPECT_EQ(out, expected + "221 Closing\r\n");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string box = "box" + std::to_string(i);
        // The extra newline is the blank line the mailbox keeps after each message.
        EXPECT_EQ(stored(box), "From joe@x DATE\n" + received() + "To: x\nDate: x\nMessage-Id: <m@x>\n\n" + cases[i].kept + "\n")
            << cases[i].what;
        // One index entry shows that the text was not taken for two messages.
        EXPECT_EQ(index_of(box).size(), 1u) << cases[i].what;
    }
}

TEST_F(SmtpServer, AddedHeaders) {
    // The empty sender leaves two spaces in the "From " line. The first message lacks Date,
    // Message-Id and a recipient header, and gets all three after its own headers, before the
    // blank line. The second ends with no blank line and gets only the Received line.
    talk("MAIL FROM:<>\r\nRCPT TO:<a>\r\nDATA\r\nSubject: s\r\n\r\nb\r\n.\r\n"
         "RCPT TO:<b>\r\nDATA\r\nSubject: no blank line\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(stored("a"), "From  DATE\nReceived: by quoll.example (VEX QUOLL) with SMTP\n\tid AA# ; DATE\n"
                           "Subject: s\nDate: DATE\nMessage-Id: <#@quoll.example>\nApparently-To: a\n\nb\n\n");
    EXPECT_EQ(stored("b"), "From  DATE\nReceived: by quoll.example (VEX QUOLL) with SMTP\n\tid AA# ; DATE\n"
                           "Subject: no blank line\n\n");
}

TEST_F(SmtpServer, Limits) {
    // A long command line: one reply, then the dialogue goes on.
    std::string out = talk(std::string(100000, 'n') + "\r\nNOOP\r\n" + std::string(256, 'n') + "\r\n" +
                           std::string(255, 'n') + "\r\nQUIT\r\n");
    // 256 characters are too long, while 255 still reach the command lookup and fail there as
    // unrecognized. The 100000 characters draw a single reply because the rest of the line is
    // skipped.
    EXPECT_EQ(out, GREETING + "500 Line too long\r\n250 Ok\r\n500 Line too long\r\n500 Command unrecognized\r\n221 Closing\r\n");

    // Each command's reply is read before the next goes, as a client does.
    int s = connect();
    EXPECT_EQ(reply_line(s) + "\r\n", GREETING);
    // Runs one past the limit, so only the last pass expects 452. Names repeat after r6, and a
    // repeated recipient still counts towards the limit.
    for (int i = 0; i <= SMTP_MAX_RECIPIENTS; ++i) {
        local_pair_send(s, "RCPT TO:<r" + std::to_string(i % 7) + ">\r\n");
        EXPECT_EQ(reply_line(s), i < SMTP_MAX_RECIPIENTS ? "250 Ok" : "452 Too many recipients") << i;
    }
    // RSET empties the full list, so r1 is accepted again.
    local_pair_send(s, "RSET\r\nRCPT TO:<r1>\r\nQUIT\r\n");
    EXPECT_EQ(reply_line(s), "250 Reset state");
    EXPECT_EQ(reply_line(s), "250 Ok");
    EXPECT_EQ(reply_line(s), "221 Closing");
    sock::sock_close(s);
    quoll::testing::run_others();

    smtp_settings.maxsize = 1000;
    // The 999 letters alone are under 1000; line ends and headers take the message over. The rest
    // of it must still be read up to the end mark, or the next RCPT would be lost in it.
    out = talk("RCPT TO:<big>\r\nDATA\r\n" + HEADERS + std::string(999, 'b') + "\r\n.\r\n"
               "RCPT TO:<small>\r\nDATA\r\n" + HEADERS + "ok\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(out, GREETING + "250 Ok\r\n354 Enter mail, end with .\r\n552 Message too big\r\n"
                              "250 Ok\r\n354 Enter mail, end with .\r\n250 Sent\r\n221 Closing\r\n");
    smtp_settings.maxsize = 0;
    std::string hops;
    // Exactly this many Received lines pass and one more is refused, so the line this server adds
    // itself is not counted.
    for (int i = 0; i < SMTP_MAX_RECEIVED; ++i) hops += "Received: from hop" + std::to_string(i) + "\r\n";
    out = talk("RCPT TO:<hops>\r\nDATA\r\nReceived: one too many\r\n" + hops + HEADERS + ".\r\n"
               "RCPT TO:<hops100>\r\nDATA\r\n" + hops + HEADERS + ".\r\nQUIT\r\n");
    EXPECT_EQ(out, GREETING + "250 Ok\r\n354 Enter mail, end with .\r\n554 Too many hops\r\n"
                              "250 Ok\r\n354 Enter mail, end with .\r\n250 Sent\r\n221 Closing\r\n");
    // A refused message leaves no mailbox behind, and its recipient does not receive the next
    // message either.
    EXPECT_FALSE(exists("spool/mail/big.txt"));
    EXPECT_FALSE(exists("spool/mail/hops.txt"));
    EXPECT_TRUE(exists("spool/mail/small.txt"));
    EXPECT_TRUE(exists("spool/mail/hops100.txt"));

    // Local names are held to what the mailbox folder leaves of 122 characters.
    const long room = 122 - static_cast<long>(std::string(console::path_setting(console::MAILSPOOL)).size());
    out = talk("RCPT TO:<" + std::string(room, 'k') + ">\r\nRCPT TO:<" + std::string(room + 1, 'k') + ">\r\nQUIT\r\n");
    EXPECT_EQ(out, GREETING + "250 Ok\r\n550 <" + std::string(room + 1, 'k') + "> address unknown\r\n221 Closing\r\n");
}

TEST_F(SmtpServer, NoRelayForStrangers) {
    struct Case {
        const char* address;
        const char* reply; // to a stranger
    };
    // The percent and source route forms mention quoll.example but lead on to remote.example, so
    // the decision must rest on where the mail would finally go. The last three are accepted even
    // from a stranger.
    const Case cases[] = {
        {"u@remote.example", "550 <u@remote.example> relaying denied"},
        {"u%remote.example@quoll.example", "550 <u%remote.example@quoll.example> relaying denied"},
        {"@quoll.example:u@remote.example", "550 <@quoll.example:u@remote.example> relaying denied"},
        {"u@198.51.100.9", "550 <u@198.51.100.9> relaying denied"},
        {"remote.example!u", "250 Ok"},
        {"u@f@quoll.example", "250 Ok"},
        {"u@moved", "250 Ok"}, // the operator's rule sends it on
    };
    // The client claims this host's own name, which must earn it nothing: the replies differ by
    // peer address alone.
    std::string input = "HELO quoll.example\r\n";
    for (const Case& c : cases) input += std::string("RCPT TO:<") + c.address + ">\r\n";
    input += "QUIT\r\n";
    // The loopback address, 0x7F000001, may relay without being named in any setting.
    for (ip::IpAddress peer : {STRANGER, NEIGHBOUR, static_cast<ip::IpAddress>(0x7F000001)}) {
        if (peer == NEIGHBOUR) {
            // Trusted once its network is named.
            char name[] = "smtp", word[] = "networks", host[] = "host", net[] = "192.0.2.0/24";
            // The words are arrays because argv holds pointers to writable characters, which
            // string literals do not give. The count of 4 includes the command name.
            char* argv[] = {name, word, host, net};
            smtp_command(4, argv, nullptr);
        }
        const std::string out = talk(input, peer);
        std::string expected = GREETING + "250 quoll.example, Share and Enjoy!\r\n";
        for (const Case& c : cases)
            expected += std::string(peer == STRANGER ? c.reply : "250 Ok") + "\r\n";
        EXPECT_EQ(out, expected + "221 Closing\r\n") << ip::format_ip_address(peer);
    }
    // Mailbox records from the name service are not the operator's.
    std::remove(path("alias").c_str());
    // The name list has no host part, yet its MB record points to far.remote.example. A stranger
    // is refused here, though the rewrite rule for u@moved let one through to a remote host.
    write("domain.txt", "remote.example. IN A 198.51.100.9\nlist. IN MB far.remote.example.\n");
    EXPECT_EQ(talk("RCPT TO:<list>\r\nQUIT\r\n", STRANGER),
              GREETING + "550 <list> relaying denied\r\n221 Closing\r\n");
}

TEST_F(SmtpServer, RelayedMailIsQueued) {
    // No peer address is set on this connection, and the server lets it relay.
    const std::string out = talk("MAIL FROM:<a@b>\r\nRCPT TO:<U@Remote.Example>\r\nDATA\r\n" + HEADERS + "hi\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(out, GREETING + "250 Ok\r\n250 Ok\r\n354 Enter mail, end with .\r\n250 Sent\r\n221 Closing\r\n");
    int jobs = 0;
    for (const std::string& n : names("spool/mqueue")) {
        // Only .wrk files count as jobs; other files in the queue folder are passed over.
        if (!n.ends_with(".wrk")) continue;
        ++jobs;
        // One line each for the destination host, the sender and the recipient, with host and
        // recipient in lower case.
        EXPECT_EQ(read("spool/mqueue/" + n), "remote.example\na@b\nu@remote.example\n");
    }
    EXPECT_EQ(jobs, 1);
}

TEST_F(SmtpServer, StoreFailureAnswers452) {
    // A directory standing where the mailbox file belongs makes the store fail for alice alone.
    // The connection must survive the 452 and still deliver to bob.
    std::filesystem::create_directories(root / "spool/mail/alice.txt");
    const std::string out = talk("RCPT TO:<alice>\r\nDATA\r\n" + HEADERS + "x\r\n.\r\nRCPT TO:<bob>\r\nDATA\r\n" + HEADERS +
                                 "y\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(out, GREETING + "250 Ok\r\n354 Enter mail, end with .\r\n452 Temp file write error\r\n"
                              "250 Ok\r\n354 Enter mail, end with .\r\n250 Sent\r\n221 Closing\r\n");
    EXPECT_TRUE(exists("spool/mail/bob.txt"));
}

TEST_F(SmtpServer, MaxServersClosesWithoutGreeting) {
    smtp_settings.maxservers = 1;
    int first = connect();
    // The first server has to run and count itself before the second connects, or the limit would
    // not yet be reached.
    quoll::testing::run_others();
    EXPECT_EQ(smtp_servers_live, 1);
    EXPECT_EQ(mail_activity, 1);
    int second = connect();
    EXPECT_EQ(local_pair_read_all(second), "");
    sock::sock_close(second);
    local_pair_send(first, "QUIT\r\n");
    EXPECT_EQ(local_pair_read_all(first), GREETING + "221 Closing\r\n");
    sock::sock_close(first);
    quoll::testing::run_others();
    // The refused connection must not lower the count as well, or this would end at -1.
    EXPECT_EQ(smtp_servers_live, 0);
    EXPECT_EQ(mail_activity, 0);
}

} // namespace
} // namespace quoll::mail
