// The SMTP client and queue runner on the real kernel and socket layer:
// connections go to scripted peers on local socket pairs (the test's end is
// served by a pump between the processes' turns), jobs are files in a
// temporary queue, and the clock is driven for the time limits.
#include "mail/smtp_client.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "mail/mail_files.h"
#include "mail/smtp_settings.h"
#include "mail/smtp_wire.h"
#include "mail/tests/mail_test_env.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/local_pair.h"

namespace quoll::mail {
namespace {

constexpr ip::IpAddress FAR = 0xC6336409;   // 198.51.100.9: far.example and near.example
constexpr ip::IpAddress OTHER = 0xC6336407; // 198.51.100.7: other.example

// ---- The pure wire forms ----------------------------------------------------------------------

TEST(SmtpWire, TextLeavesWithCrLfOnlyAndItsDots) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces; // as read from the text file
        std::string wire;                // with the end of the text
    };
    const std::vector<Case> cases = {
        {"empty", {}, ".\r\n"},
        {"lines", {"a\nb\n"}, "a\r\nb\r\n.\r\n"},
        {"no final newline", {"a\nlast"}, "a\r\nlast\r\n.\r\n"},
        {"dots at line starts", {".x\n..\n.\nmid.dot\n"}, "..x\r\n...\r\n..\r\nmid.dot\r\n.\r\n"},
        {"CR LF is one line end", {"a\r\n.b\r\n"}, "a\r\n..b\r\n.\r\n"},
        {"a bare CR ends a line, the next is stuffed", {"a\r.\r\nb\r"}, "a\r\n..\r\nb\r\n.\r\n"},
        {"CR LF across pieces", {"a\r", "\n.b"}, "a\r\n..b\r\n.\r\n"},
        {"dot after a piece that ended a line", {"a\n", ".b", ".c\n"}, "a\r\n..b.c\r\n.\r\n"},
        {"bare CR then LF LF", {"x\r\n\n"}, "x\r\n\r\n.\r\n"},
        {"8-bit and NUL bytes", {std::string("\xe9\0z\n", 4)}, std::string("\xe9\0z\r\n.\r\n", 8)},
    };
    for (const Case& c : cases) {
        TextEncoder e;
        std::string wire;
        for (const std::string& p : c.pieces) {
            std::string out(TextEncoder::room(p.size()), '\0');
            out.resize(e.encode(std::span<const char>(p.data(), p.size()), out.data()));
            wire += out;
        }
        char end[TextEncoder::FINISH_ROOM];
        wire.append(end, e.finish(end));
        EXPECT_EQ(wire, c.wire) << c.what;
    }
}

TEST(SmtpWire, ReplyLines) {
    EXPECT_EQ(reply_code("250 ok"), 250);
    EXPECT_EQ(reply_code("250-ok"), 250);
    EXPECT_EQ(reply_code("no code"), 0);
    EXPECT_EQ(reply_code("12345678901234567890"), 99999);
    EXPECT_TRUE(reply_continues("250-x"));
    EXPECT_FALSE(reply_continues("250 x"));
    EXPECT_FALSE(reply_continues("250"));
    EXPECT_TRUE(ehlo_offers("250-pipelining", "PIPELINING"));
    EXPECT_TRUE(ehlo_offers("250 PIPELINING extra", "PIPELINING"));
    EXPECT_FALSE(ehlo_offers("250-PIPELININGX", "PIPELINING"));
    EXPECT_FALSE(ehlo_offers("250 8BITMIME", "PIPELINING"));
}

// ---- Scripted peers ------------------------------------------------------------------------------

struct Peer {
    int socket = -1; // the test's end
    ip::IpAddress address = 0;
    std::string received; // every byte from the client
    std::string pending;
    std::vector<std::string> commands;
    std::vector<std::vector<std::string>> flights; // lines (the text's end as ".") per turn
    std::vector<std::string> messages;             // texts as they came, up to their end
    bool in_data = false;
    bool closed = false;
    bool silent = false; // reads, never answers
    int taken = 0;       // recipients taken in this transaction
    // A transaction is open; as Postfix, a text refused leaves it open.
    bool in_transaction = false;
    std::string text;
};

struct Script {
    std::string greeting = "220 peer ready\r\n";
    std::string ehlo = "250-peer\r\n250 PIPELINING\r\n";
    std::function<std::string(const std::string& address)> rcpt = [](const std::string&) { return "250 ok\r\n"; };
    std::function<std::string(const Peer&)> end_of_text = [](const Peer&) { return "250 sent\r\n"; };
    std::string mail = "250 ok\r\n";
    std::string data = "354 go\r\n";
    // DATA after no recipient was taken: refused, as Postfix does (else as data).
    bool refuse_empty_data = false;
    bool silent = false;
};

class SmtpClientTest : public testing::MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        write("domain.txt", "far.example. IN A 198.51.100.9\nnear.example. IN A 198.51.100.9\n"
                            "other.example. IN A 198.51.100.7\n");
        smtp_client_reset();
        current = this;
        self = kernel::current_process;
        smtp_client_hooks.connect = &SmtpClientTest::connect;
    }
    void TearDown() override {
        quoll::testing::kill_all_others();
        forget_peers();
        smtp_client_reset();
        current = nullptr;
        MailTest::TearDown();
    }

    static int connect(ip::IpAddress address, const char** reason) {
        SmtpClientTest& t = *current;
        t.attempts.push_back(address);
        if (t.refused.count(address)) {
            *reason = "Refused";
            return -1;
        }
        quoll::testing::LocalPair pair = quoll::testing::local_pair_open("\r\n");
        sock::sock_set_mode(pair.a, 1);
        sock::sock_set_flush_char(pair.a, -1);
        sock::sock_owner(pair.b, t.self);
        Peer p;
        p.socket = pair.b;
        p.address = address;
        p.silent = t.script.silent;
        if (!p.silent) quoll::testing::local_pair_send(pair.b, t.script.greeting);
        t.peers.push_back(std::move(p));
        return pair.a;
    }

    // Answers what came; false when nothing did.
    bool serve(Peer& p) {
        if (p.closed) return false;
        sock::Socket* s = sock::socket_lookup(p.socket);
        auto* pipe = static_cast<sock::LocalPipe*>(s->control);
        if (sock::sock_queued(p.socket, 0) <= 0) {
            if (pipe->peer == -1) p.closed = true;
            return false;
        }
        kernel::PacketBuffer* b = nullptr;
        sock::sock_recv_chain(p.socket, &b, 0, nullptr, nullptr);
        std::string got;
        for (kernel::PacketBuffer* c = b; c; c = c->next) got.append(reinterpret_cast<char*>(c->data), c->count);
        kernel::chain_free(b);
        p.received += got;
        p.pending += got;
        std::vector<std::string> flight;
        std::string reply;
        for (std::size_t lf; (lf = p.pending.find("\r\n")) != std::string::npos;) {
            std::string line = p.pending.substr(0, lf);
            p.pending.erase(0, lf + 2);
            if (p.in_data) {
                if (line == ".") {
                    p.in_data = false;
                    p.messages.push_back(p.text);
                    p.text.clear();
                    flight.push_back(".");
                    const std::string r = script.end_of_text(p);
                    if (r.starts_with("2")) p.in_transaction = false;
                    reply += r;
                } else {
                    p.text += line + "\r\n";
                }
                continue;
            }
            p.commands.push_back(line);
            flight.push_back(line);
            const std::string verb = line.substr(0, 4);
            if (verb == "EHLO") reply += script.ehlo;
            else if (verb == "HELO") reply += "250 peer\r\n";
            else if (verb == "MAIL") {
                if (p.in_transaction) {
                    reply += "503 nested MAIL command\r\n";
                    continue;
                }
                reply += script.mail;
                p.in_transaction = script.mail.starts_with("2");
                p.taken = 0;
            } else if (verb == "RCPT") {
                const std::string r = script.rcpt(line.substr(9, line.size() - 10));
                p.taken += r.starts_with("2");
                reply += r;
            } else if (verb == "DATA") {
                const std::string r = !p.taken && script.refuse_empty_data ? "554 no valid recipients\r\n" : script.data;
                reply += r;
                p.in_data = r.starts_with("354");
            } else if (verb == "QUIT") {
                reply += "221 bye\r\n";
            } else if (verb == "RSET") {
                reply += "250 reset\r\n";
                p.taken = 0;
                p.in_transaction = false;
            }
            else reply += "500 what\r\n";
        }
        if (!flight.empty()) p.flights.push_back(flight);
        if (!reply.empty() && !p.silent) quoll::testing::local_pair_send(p.socket, reply);
        return true;
    }

    void forget_peers() {
        for (Peer& p : peers)
            if (p.socket >= 0) sock::sock_close(p.socket);
        peers.clear();
    }

    bool idle() const { return !smtp_runner_flag && smtp_client_count == 0; }

    // Lets the processes run and the peers answer until all is quiet.
    void pump(int rounds = 500) {
        for (int i = 0; i < rounds; ++i) {
            quoll::testing::run_others(20);
            bool any = false;
            for (Peer& p : peers) any = serve(p) || any;
            if (!any && idle()) return;
        }
    }
    // A queue run, pumped to its end.
    void run_queue(ip::IpAddress target = 0) {
        smtp_fwd(target);
        pump();
        EXPECT_TRUE(idle()) << "the run did not end";
    }
    // The clock moves on by ms; timers (the alarms) expire.
    void advance(std::uint32_t ms) {
        kernel::clock_ticks += kernel::ms_to_ticks(ms);
        kernel::timers_expire();
        pump(20);
    }

    void job(int n, const std::string& control, const std::string& text = "Subject: t\n\nbody\n") {
        write("spool/mqueue/" + std::to_string(n) + ".txt", text);
        write("spool/mqueue/" + std::to_string(n) + ".wrk", control);
    }
    std::string events() {
        platform::file_appends_flush();
        std::string all;
        for (const std::string& f : names("logs")) all += read("logs/" + f);
        return all;
    }
    // Seconds the job's text is made older.
    void age(int n, int seconds) {
        const std::string p = path("spool/mqueue/" + std::to_string(n) + ".txt");
        struct utimbuf t;
        t.actime = t.modtime = static_cast<time_t>(platform::calendar_time() - seconds);
        utime(p.c_str(), &t);
    }

    // Seconds a file of the queue is made older.
    void age_file(const std::string& name, int seconds) {
        const std::string p = path("spool/mqueue/" + name);
        struct utimbuf t;
        t.actime = t.modtime = static_cast<time_t>(platform::calendar_time() - seconds);
        utime(p.c_str(), &t);
    }
    std::vector<std::string> rcpts() const {
        std::vector<std::string> sent;
        for (const Peer& p : peers)
            for (const std::string& cmd : p.commands)
                if (cmd.starts_with("RCPT")) sent.push_back(cmd);
        return sent;
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    static inline SmtpClientTest* current = nullptr;
    kernel::Process* self = nullptr;
    Script script;
    std::vector<Peer> peers;
    std::vector<ip::IpAddress> attempts;
    std::set<ip::IpAddress> refused;
};

// ---- Dialogues -------------------------------------------------------------------------------------

TEST_F(SmtpClientTest, LockStepDialogue) {
    job(7, "far.example\nsysop@quoll.example\nfirst@far.example\nsecond@far.example\n",
        "Subject: t\n\n.dot\nlast line");
    run_queue();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].address, FAR);
    // Recipients go in list order (the reverse of the file's); each command waits for its reply.
    EXPECT_EQ(peers[0].received, "HELO quoll.example\r\nMAIL FROM:<sysop@quoll.example>\r\n"
                                 "RCPT TO:<second@far.example>\r\nRCPT TO:<first@far.example>\r\nDATA\r\n"
                                 "Subject: t\r\n\r\n..dot\r\nlast line\r\n.\r\nQUIT\r\n");
    for (const auto& f : peers[0].flights) EXPECT_EQ(f.size(), 1u) << f[0];
    EXPECT_EQ(names("spool/mqueue"), std::vector<std::string>{});
    EXPECT_NE(events().find("SMTP sent job 7 To: second@far.example From: sysop@quoll.example"), std::string::npos);
    EXPECT_EQ(mail_activity, 0);
}

TEST_F(SmtpClientTest, BatchingPipelinesOnlyWhenOffered) {
    smtp_settings.batch = 1;
    job(1, "far.example\nsysop@quoll.example\na@far.example\n");
    job(2, "near.example\n\nb@near.example\n");
    run_queue();
    ASSERT_EQ(peers.size(), 1u);
    // Two hosts with one address: one connection, in the queue's order.
    const std::vector<std::vector<std::string>> want = {
        {"EHLO quoll.example"},
        {"MAIL FROM:<sysop@quoll.example>", "RCPT TO:<a@far.example>", "DATA"},
        {".", "RSET", "MAIL FROM:<>", "RCPT TO:<b@near.example>", "DATA"},
        {"."},
        {"QUIT"},
    };
    EXPECT_EQ(peers[0].flights, want);
    EXPECT_EQ(peers[0].messages.size(), 2u);
    EXPECT_EQ(names("spool/mqueue"), std::vector<std::string>{});

    // Without PIPELINING in the reply, and with EHLO refused: lock-step.
    forget_peers();
    script.ehlo = "250 peer\r\n";
    job(3, "far.example\nsysop@quoll.example\nc@far.example\n");
    run_queue();
    ASSERT_EQ(peers.size(), 1u);
    for (const auto& f : peers[0].flights) EXPECT_EQ(f.size(), 1u) << f[0];
    forget_peers();
    script.ehlo = "502 no EHLO here\r\n";
    job(4, "far.example\nsysop@quoll.example\nd@far.example\n");
    run_queue();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].commands, (std::vector<std::string>{"EHLO quoll.example", "HELO quoll.example",
                                                             "MAIL FROM:<sysop@quoll.example>", "RCPT TO:<d@far.example>",
                                                             "DATA", "QUIT"}));
    // The refused EHLO is no refusal of the job: nothing went back to the sender.
    EXPECT_FALSE(exists("spool/mail/sysop.txt"));
    EXPECT_EQ(names("spool/mqueue"), std::vector<std::string>{});
}

// Each recipient ends delivered, returned to the sender or kept: none is lost.
TEST_F(SmtpClientTest, RecipientOutcomes) {
    struct Case {
        const char* what;
        bool batch;
        std::map<std::string, std::string> rcpt; // address -> reply (default 250)
        std::string end;                         // reply to the text
        std::vector<std::string> kept;           // the control file's recipients after the run
        bool returned;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"all refused", false, {{"x@far.example", "550 no x"}, {"y@far.example", "550 no y"}}, "250 sent", {}, true, false},
        {"all refused, batched", true, {{"x@far.example", "550 no x"}, {"y@far.example", "550 no y"}}, "250 sent", {}, true, false},
        {"one refused, one taken", false, {{"x@far.example", "550 no x"}}, "250 sent", {}, true, true},
        {"one deferred, one taken", false, {{"x@far.example", "450 later x"}}, "250 sent", {"x@far.example"}, false, true},
        {"one deferred, one taken, batched", true, {{"x@far.example", "450 later x"}}, "250 sent", {"x@far.example"}, false, true},
        {"deferred beside refused", false, {{"x@far.example", "450 later x"}, {"y@far.example", "550 no y"}}, "250 sent", {"x@far.example"}, true, false},
        // "sent" only when someone took the text
        {"text deferred", false, {{"x@far.example", "550 no x"}}, "451 not now", {"y@far.example"}, true, false},
        {"text refused", false, {}, "554 never", {}, true, false},
    };
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget_peers();
        std::remove(path("spool/mail/sysop.txt").c_str());
        smtp_settings.batch = c.batch;
        script.rcpt = [&c](const std::string& a) {
            auto it = c.rcpt.find(a);
            return (it == c.rcpt.end() ? std::string("250 ok") : it->second) + "\r\n";
        };
        script.end_of_text = [&c](const Peer&) { return c.end + "\r\n"; };
        ++n;
        const std::string text = "Subject: case " + std::to_string(n) + "\n\nbody\n";
        job(n, "far.example\nsysop@quoll.example\nx@far.example\ny@far.example\n", text);
        const std::string before = events();
        run_queue();
        const std::string wrk = "spool/mqueue/" + std::to_string(n) + ".wrk";
        if (c.kept.empty()) {
            EXPECT_FALSE(exists(wrk));
            EXPECT_FALSE(exists("spool/mqueue/" + std::to_string(n) + ".txt"));
        } else {
            std::string want = "far.example\nsysop@quoll.example\n";
            for (const std::string& r : c.kept) want += r + "\n";
            EXPECT_EQ(read(wrk), want);
            EXPECT_EQ(read("spool/mqueue/" + std::to_string(n) + ".txt"), text);
        }
        const std::string notice = exists("spool/mail/sysop.txt") ? read("spool/mail/sysop.txt") : "";
        EXPECT_EQ(!notice.empty(), c.returned);
        for (const auto& [address, reply] : c.rcpt) {
            if (!reply.starts_with("5")) continue;
            EXPECT_NE(notice.find("transcript follows =====\n\nWhile talking to far.example:\n"), std::string::npos) << notice;
            EXPECT_NE(notice.find(">>> RCPT TO:<" + address + ">\n<<< " + reply + "\n"), std::string::npos) << notice;
        }
        if (c.returned) {
            EXPECT_NE(notice.find("Subject: case " + std::to_string(n)), std::string::npos);
        }
        const std::string after = events().substr(before.size());
        EXPECT_EQ(after.find("SMTP sent job " + std::to_string(n)) != std::string::npos, c.logged) << after;
        EXPECT_EQ(after.find("SMTP returned job " + std::to_string(n) + " to sysop@quoll.example") != std::string::npos,
                  c.returned)
            << after;
        // A kept job waits aside, out of the later cases' runs.
        if (!c.kept.empty()) std::rename(path(wrk).c_str(), path(wrk + ".held").c_str());
    }
    for (const std::string& name : names("spool/mqueue"))
        if (name.ends_with(".held"))
            std::rename(path("spool/mqueue/" + name).c_str(), path("spool/mqueue/" + name.substr(0, name.size() - 5)).c_str());
    // What was kept goes once it is taken, and once only.
    forget_peers();
    script.rcpt = [](const std::string&) { return "250 ok\r\n"; };
    script.end_of_text = [](const Peer&) { return "250 sent\r\n"; };
    run_queue();
    EXPECT_EQ(rcpts(), (std::vector<std::string>{"RCPT TO:<x@far.example>", "RCPT TO:<x@far.example>",
                                                 "RCPT TO:<x@far.example>", "RCPT TO:<y@far.example>"}));
    EXPECT_EQ(names("spool/mqueue"), std::vector<std::string>{"sequence.seq"});
}

// A refused recipient whose notice cannot be queued (here: no spool to
// build it in) is never dropped: the notice waits beside the job (or, if
// even that cannot be written, the recipient stays in it) and goes with a
// later run. The recipient taken is not sent again.
TEST_F(SmtpClientTest, NoticeThatCannotBeQueuedWaits) {
    struct Case {
        const char* what;
        bool nothing_aside;             // n.ret cannot be written either
        std::string control;            // the control file after the first run
        std::vector<std::string> again; // RCPTs of the run after the spool is back
        const char* logged;
    };
    const std::string head = "far.example\nsysop@quoll.example\n";
    const std::vector<Case> cases = {
        {"the notice waits aside", false, head, {}, "not queued; kept for the next run"},
        {"the recipient stays", true, head + "x@far.example\n", {"RCPT TO:<x@far.example>"}, "not queued; its recipients stay"},
    };
    script.rcpt = [](const std::string& a) { return a == "x@far.example" ? "550 no x\r\n" : "250 ok\r\n"; };
    int n = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget_peers();
        std::remove(path("spool/mail/sysop.txt").c_str());
        const std::string job_name = std::to_string(++n);
        const std::string base = "spool/mqueue/" + job_name;
        job(n, head + "x@far.example\ny@far.example\n");
        if (c.nothing_aside) std::filesystem::create_directory(path(base + ".rtmp"));
        console::config_set("Spoolqdir", path("no-spool").c_str());
        const std::string before = events();
        run_queue();
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(peers[0].messages.size(), 1u);
        EXPECT_EQ(read(base + ".wrk"), c.control);
        EXPECT_TRUE(exists(base + ".txt"));
        EXPECT_EQ(exists(base + ".ret"), !c.nothing_aside);
        EXPECT_FALSE(exists("spool/mail/sysop.txt"));
        std::string after = events().substr(before.size());
        EXPECT_NE(after.find("SMTP sent job " + job_name), std::string::npos) << after;
        EXPECT_NE(after.find("smtp: job " + job_name + ": failed-mail notice to sysop@quoll.example " + c.logged),
                  std::string::npos)
            << after;

        // The spool is back: the notice goes, the job ends.
        console::config_set("Spoolqdir", path("spool").c_str());
        std::filesystem::remove(path(base + ".rtmp"));
        forget_peers();
        run_queue();
        EXPECT_EQ(rcpts(), c.again);
        const std::string notice = read("spool/mail/sysop.txt");
        EXPECT_EQ(count(notice, ">>> RCPT TO:<x@far.example>\n<<< 550 no x\n"), 1u) << notice;
        EXPECT_EQ(notice.find("y@far.example>"), std::string::npos) << notice;
        EXPECT_EQ(names("spool/mqueue"), std::vector<std::string>{"sequence.seq"});
        EXPECT_NE(events().find("SMTP returned job " + job_name + " to sysop@quoll.example"), std::string::npos);
    }
}

// A notice waits no longer than the delivery timeout, and one for an
// address that takes no mail is given up at once; either is logged.
TEST_F(SmtpClientTest, WaitingNoticesEnd) {
    smtp_settings.dtimeout = 1;
    script.rcpt = [](const std::string&) { return "550 no\r\n"; };
    console::config_set("Spoolqdir", path("no-spool").c_str());
    job(1, "far.example\nsysop@quoll.example\nx@far.example\n");
    run_queue();
    ASSERT_TRUE(exists("spool/mqueue/1.ret"));
    for (const auto& [seconds, kept] : std::vector<std::pair<int, bool>>{{3599, true}, {3601, false}}) {
        age_file("1.ret", seconds);
        forget_peers();
        run_queue();
        EXPECT_TRUE(peers.empty());
        EXPECT_EQ(exists("spool/mqueue/1.wrk"), kept) << seconds;
    }
    EXPECT_EQ(names("spool/mqueue"), std::vector<std::string>{});
    EXPECT_NE(events().find("smtp: job 1: failed-mail notice to sysop@quoll.example not queued for 1 hour(s); given up"),
              std::string::npos);

    console::config_set("Spoolqdir", path("spool").c_str());
    job(2, "far.example\nno+one@quoll.example\nx@far.example\n");
    run_queue();
    EXPECT_EQ(names("spool/mqueue"), std::vector<std::string>{"sequence.seq"}); // the notice's number
    EXPECT_NE(events().find("smtp: job 2: no+one@quoll.example takes no failed-mail notice; given up"), std::string::npos);
}

// Without a transcript (no memory was left for its lines) a job with
// refused recipients is still returned, the notice naming them.
TEST_F(SmtpClientTest, ReturnWithoutTranscriptNamesTheRefused) {
    job(3, "far.example\nsysop@quoll.example\nx@far.example\ny@far.example\n");
    QueueJob j{};
    std::snprintf(j.name, sizeof j.name, "3");
    j.host = kernel::string_copy("far.example");
    j.sender = kernel::string_copy("sysop@quoll.example");
    ASSERT_EQ(add_recipient(&j.recipients, "x@far.example", SMTP_REFUSED, nullptr), 0);
    ASSERT_EQ(add_recipient(&j.recipients, "y@far.example", SMTP_DELIVERED, nullptr), 0);
    char control[256], text[256];
    std::snprintf(control, sizeof control, "%s", path("spool/mqueue/3.wrk").c_str());
    std::snprintf(text, sizeof text, "%s", path("spool/mqueue/3.txt").c_str());
    SmtpClient c{};
    c.socket = -1;
    c.host = j.host;
    c.control_path = control;
    c.text_path = text;
    EXPECT_EQ(smtp_return_job(&c, &j), SmtpReturn::returned);
    EXPECT_NE(read("spool/mail/sysop.txt").find("transcript follows =====\n\nWhile talking to far.example:\n"
                                                "Not delivered to <x@far.example>\n\n"),
              std::string::npos);
    free_recipients(&j.recipients);
    kernel::heap_free(j.host);
    kernel::heap_free(j.sender);
}

// A job whose text is gone is logged at every run and, at the delivery
// timeout (counted from its control file), returned without it.
TEST_F(SmtpClientTest, JobWithoutItsText) {
    write("spool/mqueue/5.wrk", "far.example\nsysop@quoll.example\nx@far.example\n");
    run_queue();
    run_queue();
    EXPECT_EQ(count(events(), "smtp: job 5 has no text file"), 2u);
    EXPECT_TRUE(attempts.empty());
    EXPECT_TRUE(exists("spool/mqueue/5.wrk")); // dtimeout 0: never given up
    smtp_settings.dtimeout = 2;
    for (const auto& [seconds, kept] : std::vector<std::pair<int, bool>>{{7200, true}, {7201, false}}) {
        age_file("5.wrk", seconds);
        run_queue();
        EXPECT_EQ(exists("spool/mqueue/5.wrk"), kept) << seconds;
    }
    EXPECT_TRUE(attempts.empty());
    EXPECT_NE(read("spool/mail/sysop.txt")
                  .find("The text of this message was lost from the queue; it was not sent.\n\n"
                        "  ===== Unsent message follows ===="),
              std::string::npos);
    EXPECT_NE(events().find("SMTP returned job 5 to sysop@quoll.example"), std::string::npos);
    EXPECT_EQ(names("spool/mqueue"), std::vector<std::string>{"sequence.seq"});
}

// A job none of whose recipients is taken does not end the connection:
// the jobs behind it still go.
TEST_F(SmtpClientTest, NoRecipientTakenGoesOnWithTheNextJob) {
    script.rcpt = [](const std::string& a) { return a.starts_with("no") ? "550 no\r\n" : "250 ok\r\n"; };
    for (int batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE(batch ? "batched" : "lock-step");
        forget_peers();
        smtp_settings.batch = static_cast<std::uint16_t>(batch);
        // The batched peer answers DATA after refused recipients as Postfix does.
        script.refuse_empty_data = batch;
        job(1, "far.example\n\nno@far.example\n");
        job(2, "far.example\n\nyes@far.example\n");
        run_queue();
        ASSERT_EQ(peers.size(), 1u);
        std::vector<std::string> verbs;
        for (const std::string& c : peers[0].commands) verbs.push_back(c.substr(0, 4));
        EXPECT_EQ(verbs, batch ? (std::vector<std::string>{"EHLO", "MAIL", "RCPT", "DATA", "RSET", "MAIL", "RCPT", "DATA", "QUIT"})
                               : (std::vector<std::string>{"HELO", "MAIL", "RCPT", "RSET", "MAIL", "RCPT", "DATA", "QUIT"}));
        EXPECT_EQ(peers[0].messages.size(), 1u);
        EXPECT_EQ(names("spool/mqueue"), std::vector<std::string>{});
    }
}

TEST_F(SmtpClientTest, DeliveryTimeout) {
    EXPECT_FALSE(smtp_job_expired(100000 + 7200, 100000)); // dtimeout 0: never
    smtp_settings.dtimeout = 2;
    EXPECT_FALSE(smtp_job_expired(100000 + 7200, 100000));
    EXPECT_TRUE(smtp_job_expired(100000 + 7201, 100000));
    EXPECT_FALSE(smtp_job_expired(100000, -1)); // no text: nothing happens

    script.end_of_text = [](const Peer&) { return "451 not now\r\n"; };
    job(1, "far.example\nsysop@quoll.example\nold@far.example\n", "Subject: old\n\nx\n");
    job(2, "far.example\nsysop@quoll.example\nyoung@far.example\n", "Subject: young\n\nx\n");
    age(1, 7300);
    age(2, 3600);
    // Without a route, too: returned from the scan once old enough.
    job(3, "nowhere.example\nsysop@quoll.example\nlost@nowhere.example\n", "Subject: unrouted\n\nx\n");
    age(3, 7300);
    job(4, "nowhere.example\nsysop@quoll.example\nlost@nowhere.example\n", "Subject: waits\n\nx\n");
    run_queue();
    EXPECT_EQ(names("spool/mqueue"), (std::vector<std::string>{"2.txt", "2.wrk", "4.txt", "4.wrk", "sequence.seq"}));
    const std::string notices = read("spool/mail/sysop.txt");
    EXPECT_NE(notices.find(" >>> Your message could not be delivered for 2 hour(s); giving up!\n\n"
                           "  ===== Unsent message follows ====\nSubject: old"),
              std::string::npos) << notices;
    EXPECT_NE(notices.find("giving up!\n\n  ===== Unsent message follows ====\nSubject: unrouted"), std::string::npos);
    EXPECT_EQ(notices.find("Subject: young"), std::string::npos);

    // A destination that cannot be reached: its old jobs go back, the young wait.
    refused.insert(FAR);
    age(2, 7300);
    job(5, "far.example\nsysop@quoll.example\nfresh@far.example\n");
    run_queue();
    EXPECT_EQ(names("spool/mqueue"), (std::vector<std::string>{"4.txt", "4.wrk", "5.txt", "5.wrk", "sequence.seq"}));
    EXPECT_NE(read("spool/mail/sysop.txt").find("Subject: young"), std::string::npos);
}

// ---- Time limits and bad peers ---------------------------------------------------------------

TEST_F(SmtpClientTest, RepliesWaitedForWithinRfcLimits) {
    // t4 0: the limits of RFC 5321 4.5.3.2 for each wait.
    struct Case {
        const char* what;
        std::function<void(Script&)> stall;
        std::uint32_t limit_ms;
    };
    const std::vector<Case> cases = {
        {"greeting", [](Script& s) { s.greeting = ""; }, 5 * 60000},
        {"MAIL", [](Script& s) { s.mail = ""; }, 5 * 60000},
        {"DATA", [](Script& s) { s.data = ""; }, 2 * 60000},
        {"end of text", [](Script& s) { s.end_of_text = [](const Peer&) { return ""; }; }, 10 * 60000},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script = Script{};
        c.stall(script);
        forget_peers();
        job(++n, "far.example\nsysop@quoll.example\na@far.example\n");
        smtp_fwd(0);
        pump(50);
        advance(c.limit_ms - 2000);
        EXPECT_EQ(smtp_client_count, 1) << "gave up too early";
        advance(3000);
        pump();
        EXPECT_TRUE(idle());
        // The job stays, its lock released; nothing went back.
        EXPECT_TRUE(exists("spool/mqueue/" + std::to_string(n) + ".wrk"));
        EXPECT_EQ(mail_locks_held(), 0);
    }
    EXPECT_FALSE(exists("spool/mail/sysop.txt"));
}

TEST_F(SmtpClientTest, BadPeersEndInBoundedTime) {
    smtp_settings.t4 = 5;
    job(1, "far.example\nsysop@quoll.example\na@far.example\n");
    // Lines without codes, then an endless reply: all its lines must come within t4.
    script.greeting = "hello\r\nthere\r\n220-more\r\n";
    smtp_fwd(0);
    pump(50);
    for (int i = 0; i < 6 && !idle(); ++i) {
        if (!peers.empty() && !peers[0].closed) quoll::testing::local_pair_send(peers[0].socket, "220-still\r\n");
        advance(1000);
    }
    pump();
    EXPECT_TRUE(idle());
    EXPECT_TRUE(exists("spool/mqueue/1.wrk"));

    // A reply line longer than the buffer counts once: its rest is no line of its own.
    forget_peers();
    script = Script{};
    script.greeting = "220 " + std::string(300, 'g') + "550 false code\r\n";
    run_queue();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].commands.front(), "HELO quoll.example");
    EXPECT_FALSE(exists("spool/mqueue/1.wrk"));
    EXPECT_FALSE(exists("spool/mail/sysop.txt"));

    // A peer that stops reading the text: the block not taken within t4 ends it.
    forget_peers();
    job(2, "far.example\nsysop@quoll.example\na@far.example\n", "Subject: big\n\n" + std::string(400000, 'b') + "\n");
    script.greeting = "220 ok\r\n";
    smtp_fwd(0);
    for (int i = 0; i < 200 && peers.empty(); ++i) pump(1);
    ASSERT_EQ(peers.size(), 1u);
    for (int i = 0; i < 200 && !peers[0].in_data; ++i) {
        quoll::testing::run_others(20);
        serve(peers[0]);
    }
    peers[0].silent = true;
    peers[0].closed = true; // no longer read
    for (int i = 0; i < 6 && !idle(); ++i) advance(1000);
    pump();
    EXPECT_TRUE(idle());
    EXPECT_TRUE(exists("spool/mqueue/2.wrk"));
    EXPECT_EQ(peers[0].received.find("QUIT"), std::string::npos);
    EXPECT_EQ(mail_locks_held(), 0);
}

TEST_F(SmtpClientTest, KilledDeliveryFreesItsJobs) {
    script.silent = true;
    job(1, "far.example\nsysop@quoll.example\na@far.example\n");
    smtp_fwd(0);
    pump(50);
    ASSERT_EQ(smtp_client_count, 1);
    EXPECT_EQ(mail_locks_held(), 1);
    EXPECT_EQ(mail_activity, 1);
    kernel::process_kill(smtp_clients[0] ? smtp_clients[0]->process : nullptr);
    EXPECT_EQ(smtp_client_count, 0);
    EXPECT_EQ(mail_locks_held(), 0);
    EXPECT_EQ(mail_activity, 0);
    // The next run works.
    script.silent = false;
    run_queue();
    EXPECT_FALSE(exists("spool/mqueue/1.wrk"));
}

// ---- Addresses and control files ------------------------------------------------------------------

TEST_F(SmtpClientTest, AddressesAreSentWholeOrRefused) {
    const std::string fits = std::string(254 - 12, 'f') + "@far.example"; // its path: 256 octets
    const std::string over = std::string(255 - 12, 'o') + "@far.example";
    job(1, "far.example\nsysop@quoll.example\n" + fits + "\n" + over + "\n");
    const std::string long_sender = std::string(255 - 12, 's') + "@far.example";
    job(2, "far.example\n" + long_sender + "\nz@far.example\n");
    run_queue();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].commands, (std::vector<std::string>{"HELO quoll.example", "MAIL FROM:<sysop@quoll.example>",
                                                             "RCPT TO:<" + fits + ">", "DATA", "QUIT"}));
    EXPECT_NE(read("spool/mail/sysop.txt").find("Recipient address longer than 256 octets: <oooo"), std::string::npos);
    // Both jobs are over; the long sender's notice is queued for its host.
    const std::vector<std::string> left = names("spool/mqueue");
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[2], "sequence.seq");
    EXPECT_EQ(read("spool/mqueue/" + left[1]), "far.example\n\n" + long_sender + "\n");
}

TEST_F(SmtpClientTest, DamagedControlFilesAreSetAside) {
    job(1, "far.example\nsysop@quoll.example\n");                                 // no recipient
    job(2, "far.example\nsysop@quoll.example\n" + std::string(256, 'r') + "\n");  // a line too long
    job(3, "\nsysop@quoll.example\nlocal\n");                                      // empty host: this host
    write("spool/mqueue/x.wrk", "far.example\n\nnot@a.job\n");                     // not a job number
    run_queue();
    EXPECT_EQ(names("spool/mqueue"), (std::vector<std::string>{"1.bad", "1.txt", "2.bad", "2.txt", "x.wrk"}));
    EXPECT_EQ(attempts, std::vector<ip::IpAddress>{primary_address()});
    const std::string log = events();
    EXPECT_NE(log.find("smtp: control file " + path("spool/mqueue/1.wrk") + " damaged, set aside as " +
                       path("spool/mqueue/1.bad")), std::string::npos) << log;
    run_queue();
    EXPECT_EQ(attempts.size(), 1u);
}

// ---- The scan -------------------------------------------------------------------------------------

TEST_F(SmtpClientTest, ScanGroupsByAddressAndKeepsToItsLimits) {
    job(3, "other.example\n\nb@other.example\n");
    job(1, "near.example\n\na@near.example\n");
    job(2, "far.example\n\nc@far.example\n");
    job(4, "nowhere.example\n\nd@nowhere.example\n");
    {
        quoll::testing::OutputCapture out;
        const int saved = console::stdout_socket;
        console::stdout_socket = kernel::current_process->output;
        // With one destination to a run, the scan ends at the second.
        smtp_settings.maxclients = 1;
        smtp_settings.trace = 2;
        run_queue();
        console::stdout_socket = saved;
        const std::string text = out.take();
        EXPECT_NE(text.find("smtp daemon: too many processes\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Trying Connection to 198.51.100.9\n"), std::string::npos) << text;
    }
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].address, FAR);
    EXPECT_EQ(peers[0].commands[1], "MAIL FROM:<>");
    EXPECT_EQ(peers[0].commands[2], "RCPT TO:<a@near.example>");
    EXPECT_EQ(peers[0].commands[5], "RCPT TO:<c@far.example>");
    EXPECT_EQ(names("spool/mqueue"), (std::vector<std::string>{"3.txt", "3.wrk", "4.txt", "4.wrk"}));

    // trace 0: only the unknown address; a target leaves other routes alone.
    forget_peers();
    smtp_settings.maxclients = 10;
    smtp_settings.trace = 0;
    {
        quoll::testing::OutputCapture out;
        const int saved = console::stdout_socket;
        console::stdout_socket = kernel::current_process->output;
        run_queue(FAR);
        console::stdout_socket = saved;
        EXPECT_EQ(out.take(), "** smtp: Unknown address nowhere.example\n");
    }
    EXPECT_TRUE(peers.empty());
    run_queue(OTHER);
    EXPECT_EQ(names("spool/mqueue"), (std::vector<std::string>{"4.txt", "4.wrk"}));

    // A run while one is in progress is not started.
    smtp_fwd(0);
    EXPECT_EQ(smtp_runner_flag, 1);
    kernel::Process* first = kernel::process_find(SMTP_RUNNER_NAME);
    smtp_fwd(0);
    int runners = 0;
    kernel::process_for_each([&](kernel::Process* p) { runners += p->name && std::string(p->name) == SMTP_RUNNER_NAME && !p->reaping; });
    EXPECT_EQ(runners, 1);
    EXPECT_NE(first, nullptr);
    pump();
}

TEST_F(SmtpClientTest, RoutesByExchangersAndGateway) {
    write("domain.txt", "far.example. IN A 198.51.100.9\n"
                        "mx.example. IN MX 10 first.example.\nmx.example. IN MX 20 second.example.\n"
                        "mx.example. IN MX 30 loop.example.\nmx.example. IN MX 40 last.example.\n"
                        "first.example. IN A 198.51.100.21\nsecond.example. IN A 198.51.100.22\n"
                        "loop.example. IN A 127.0.0.1\nlast.example. IN A 198.51.100.24\n"
                        "nomail.example. IN MX 0 .\nnomail.example. IN A 198.51.100.30\n"
                        "relay.example. IN A 198.51.100.40\n");
    smtp_settings.usemx = 1;
    EXPECT_EQ(mail_route("mx.example"), 0xC6336415u);
    EXPECT_EQ(mail_route("far.example"), FAR); // no MX: its own address
    EXPECT_EQ(mail_route("Quoll.Example"), primary_address()); // this host's name, unresolved
    EXPECT_TRUE(mail_route_lookup("nomail.example").null_mx);
    EXPECT_EQ(mail_route("nomail.example"), 0u);

    // The first exchanger refuses: the second takes the mail.
    refused = {0xC6336415u};
    job(1, "mx.example\nsysop@quoll.example\na@mx.example\n");
    run_queue();
    EXPECT_EQ(attempts, (std::vector<ip::IpAddress>{0xC6336415u, 0xC6336416u}));
    EXPECT_FALSE(exists("spool/mqueue/1.wrk"));
    // Both refuse: the walk stops at the exchanger that is this host.
    attempts.clear();
    refused = {0xC6336415u, 0xC6336416u};
    job(2, "mx.example\nsysop@quoll.example\na@mx.example\n");
    run_queue();
    EXPECT_EQ(attempts, (std::vector<ip::IpAddress>{0xC6336415u, 0xC6336416u}));
    // A gateway is tried after that only once t4 is set.
    ASSERT_EQ(smtp_gateway_command(2, std::array<char*, 2>{const_cast<char*>("gateway"), const_cast<char*>("relay.example")}.data(), nullptr), 0);
    attempts.clear();
    run_queue();
    EXPECT_EQ(attempts.size(), 2u);
    smtp_settings.t4 = 30;
    attempts.clear();
    run_queue();
    EXPECT_EQ(attempts, (std::vector<ip::IpAddress>{0xC6336415u, 0xC6336416u, 0xC6336428u}));
    EXPECT_FALSE(exists("spool/mqueue/2.wrk"));
    EXPECT_EQ(smtp_settings.gateway_name, "relay.example.");

    // A null MX sends the job back at once.
    job(3, "nomail.example\nsysop@quoll.example\nx@nomail.example\n");
    run_queue();
    EXPECT_FALSE(exists("spool/mqueue/3.wrk"));
    EXPECT_NE(read("spool/mail/sysop.txt").find("nomail.example accepts no mail (null MX)"), std::string::npos);
}

} // namespace
} // namespace quoll::mail
