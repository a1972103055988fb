// Addresses, aliases and rewriting; local delivery, queue and route jobs,
// notices, the sequence number, locks and what start-up clears.
#include "mail/mail_delivery.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/config.h"
#include "console/console.h"
#include "mail/mail_files.h"
#include "mail/smtp_settings.h"
#include "mail/tests/mail_test_env.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::mail {
namespace {

using testing::MailTest;

// Two hosts with outside addresses, one name that resolves to the loopback address and so counts
// as this host, and mailbox records for "list" that stand in for an alias file.
const char* const DOMAIN_FILE =
    "remote.example. IN A 198.51.100.9\n"
    "other.example. IN A 198.51.100.10\n"
    "self.example. IN A 127.0.0.1\n"
    "list. IN MG carol.\n"
    "list. IN MB bob.remote.example.\n"
    "list. IN MR !bad.\n";

// Runs deliveries against the mail environment of MailTest plus the domain records above, and
// reads back what they leave in the mailboxes and queues.
class Delivery : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        write("domain.txt", DOMAIN_FILE);
    }
    // The addresses of a list, in list order.
    static std::vector<std::string> addresses(const RecipientEntry* list) {
        // An entry becomes "address/type"; the expectations below have 1 for a local name and 2
        // for a remote address.
        std::vector<std::string> out;
        for (; list; list = list->next) out.push_back(std::string(list->address) + "/" + std::to_string(list->type));
        return out;
    }
    // Returns deliver_message's result, 0 for success. The recipients go in one by one and the
    // last one added is met first in delivery, which decides who gets the original Message-Id and
    // who is stored before a busy mailbox is found. The list and the file stay the caller's, so
    // both are released here.
    int deliver(const std::string& text, const char* sender, std::vector<std::pair<const char*, int>> to,
                int quiet = 1) {
        RecipientEntry* list = nullptr;
        for (auto [a, type] : to) add_recipient(&list, a, type, nullptr);
        std::FILE* f = message(text);
        int r = deliver_message(f, sender, list, quiet);
        std::fclose(f);
        free_recipients(&list);
        return r;
    }
    // The jobs of the queue: number -> (text, control).
    std::vector<std::pair<std::string, std::string>> jobs(const char* folder = "spool/mqueue") {
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string& n : names(folder)) {
            // The control file makes a job: a .txt without its .wrk is not listed. The size check
            // keeps substr from starting before the name and demands a stem before the suffix.
            if (n.size() < 5 || n.substr(n.size() - 4) != ".wrk") continue;
            std::string base = std::string(folder) + "/" + n.substr(0, n.size() - 4);
            out.emplace_back(read(base + ".txt"), read(base + ".wrk"));
        }
        return out;
    }
    // Nothing but whole jobs and the sequence file.
    void expect_queue_clean(const char* folder = "spool/mqueue") {
        for (const std::string& n : names(folder)) {
            // Lock files and half-written temporary files fail this check, so it shows that a
            // delivery tidied up after itself.
            bool ok = n == "sequence.seq" || n.ends_with(".txt") || n.ends_with(".wrk");
            EXPECT_TRUE(ok) << "left in the queue: " << n;
        }
    }
};

// The index takes its number 77 from "id AA77" and its arrival time from the date on the same
// line. With no To or Cc here, local copies have to gain an Apparently-To.
const std::string PLAIN = "Received: from c by quoll.example (VEX QUOLL) with SMTP\n\tid AA77 ; Tue, 05 Jan 2027 14:03:07 UTC\n"
                          "Subject: hi\nMessage-Id: <5@quoll.example>\n\nbody\n";

// classify_address edits its argument as well as returning a kind, so both are checked.
TEST_F(Delivery, Classification) {
    struct Case {
        const char* address;
        int kind;
        const char* after; // the address as classification leaves it
    };
    const Case cases[] = {
        {"alice", ADDRESS_LOCAL, "alice"},
        {"alice@quoll.example", ADDRESS_LOCAL, "alice"},
        {"alice@QUOLL.Example", ADDRESS_LOCAL, "alice"},
        {"alice@self.example", ADDRESS_LOCAL, "alice"},
        {"alice@127.0.0.1", ADDRESS_LOCAL, "alice"},
        {"u@remote.example", ADDRESS_REMOTE, "u@remote.example"},
        {"u@198.51.100.9", ADDRESS_REMOTE, "u@198.51.100.9"},
        {"@quoll.example:u@remote.example", ADDRESS_REMOTE, "@quoll.example:u@remote.example"},
        {"u%remote.example@quoll.example", ADDRESS_REMOTE, "u@remote.example"},
        {"u%nowhere.invalid", ADDRESS_UNKNOWN, "u@nowhere.invalid"},
        {"u@nowhere.invalid", ADDRESS_UNKNOWN, "u@nowhere.invalid"},
        {"remote.example!u", ADDRESS_LOCAL, "remote.example!u"},
        {"u@f@quoll.example", ADDRESS_LOCAL, "u@f"},
        {"a.b\\c/d", ADDRESS_LOCAL, "a.b\\c/d"},
        {"with blank", ADDRESS_UNKNOWN, "with blank"},
        {"caf\xc3\xa9", ADDRESS_UNKNOWN, "caf\xc3\xa9"},
        {"comma,x", ADDRESS_UNKNOWN, "comma,x"},
        {"!bang", ADDRESS_UNKNOWN, "!bang"},
        {"@quoll.example", ADDRESS_UNKNOWN, ""},
        {"dir.", ADDRESS_UNKNOWN, "dir."},
    };
    for (const Case& c : cases) {
        std::string a = c.address;
        EXPECT_EQ(classify_address(a), c.kind) << c.address;
        EXPECT_EQ(a, c.after) << c.address;
    }
    // In queue mode a host that does not resolve is accepted as local instead of unknown, while
    // one that resolves elsewhere stays remote.
    smtp_settings.mode = MailMode::queue;
    std::string unknown = "u@nowhere.invalid";
    EXPECT_EQ(classify_address(unknown), ADDRESS_LOCAL);
    std::string remote = "u@remote.example";
    EXPECT_EQ(classify_address(remote), ADDRESS_REMOTE);
}

TEST_F(Delivery, RewriteRules) {
    // $1 stands for what the '*' matched, and a trailing r or R sends the result through the rules
    // again. "hopper@a" matches hop*@a with $1 = "per", becomes "per@b", and the next rule makes
    // that "per@c". "loopy" grows by an x on each pass and matches loop* again, so it would go on
    // without a limit on passes.
    write("spool/rewrite", "# rules\n*@oldhost $1@newhost\n*@bad refuse\nloop* loop$1x r\n"
                           "hop*@a $1@b R\n*@b $1@c\nbig* $1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1\n");
    struct Case {
        const char* address;
        const char* result; // null: no rule applies
    };
    const Case cases[] = {
        {"joe@oldhost", "joe@newhost"}, {"joe@OldHost", "joe@newhost"}, {"x@bad", "refuse"},
        {"loopy", "refuse"},          // rewritten round and round: refused
        {"hopper@a", "per@c"},        // 'r' sends the result through the rules again
        {"bigxxxxxxxxxxxxxxx", "refuse"}, // a result over 255 characters is refused, never cut
        {"plain@else", nullptr},
    };
    for (const Case& c : cases) {
        // An empty result means that no rule applied; a refusal is a result of its own, the text
        // "refuse".
        auto r = rewrite_address(c.address);
        if (!c.result) {
            EXPECT_FALSE(r) << c.address;
        } else {
            ASSERT_TRUE(r) << c.address;
            EXPECT_EQ(*r, c.result) << c.address;
        }
    }
    // The command prints an address that no rule touches unchanged, where rewrite_address returns
    // nothing for it. The names are arrays because argv needs writable strings.
    quoll::testing::OutputCapture out;
    char name[] = "rewrite", a1[] = "joe@oldhost", a2[] = "plain@else";
    char* argv1[] = {name, a1};
    char* argv2[] = {name, a2};
    rewrite_command(2, argv1, nullptr);
    rewrite_command(2, argv2, nullptr);
    EXPECT_EQ(out.take(), "to: joe@newhost\nto: plain@else\n");
}

TEST_F(Delivery, Aliases) {
    // A line that starts with a blank or tab continues the entry above it, members are parted by
    // commas or blanks, and '#' drops the rest of a line. The entry for staff therefore spans
    // three lines.
    write("alias", "# staff list\nstaff alice, bob  # two of them\n  carol,dave@remote.example\n"
                   "\tes # tail\nempty\nother x\n");
    RecipientEntry* list = nullptr;
    EXPECT_EQ(expand_aliases(&list, "staff", "staff@quoll.example"), AliasSource::file);
    // Members stand in reverse of the file's order, since new entries go to the front of the list.
    EXPECT_EQ(addresses(list), (std::vector<std::string>{"es/1", "dave@remote.example/2", "carol/1", "bob/1", "alice/1"}));
    ASSERT_NE(list->given, nullptr);
    // The address as first given stays with the expanded entry, so it is still known after "staff"
    // has been replaced.
    EXPECT_STREQ(list->given, "staff@quoll.example");
    free_recipients(&list);
    // An alias without members still counts as found and adds nobody. That differs from a name
    // with no alias, which becomes its own recipient.
    EXPECT_EQ(expand_aliases(&list, "empty", nullptr), AliasSource::file);
    EXPECT_EQ(list, nullptr);
    // Alias names are matched with regard to case, so "Staff" does not find "staff".
    EXPECT_EQ(expand_aliases(&list, "Staff", nullptr), AliasSource::name);
    EXPECT_EQ(addresses(list), std::vector<std::string>{"Staff/1"});
    free_recipients(&list);
    // Without an alias file the name service's mailbox records stand in; a
    // local name from it obeys the rule of local names.
    std::remove(path("alias").c_str());
    EXPECT_EQ(expand_aliases(&list, "list", nullptr), AliasSource::dns);
    auto got = addresses(list);
    // Sorted so that the check does not depend on the order in which the records come back.
    std::sort(got.begin(), got.end());
    // The first label of "bob.remote.example." becomes the mailbox and the rest its host. "!bad"
    // is dropped, because a local name may not start with '!'.
    EXPECT_EQ(got, (std::vector<std::string>{"bob@remote.example/2", "carol/1"}));
    free_recipients(&list);
    EXPECT_EQ(expand_aliases(&list, "nolist", nullptr), AliasSource::name);
    free_recipients(&list);
}

TEST_F(Delivery, SequenceNumbers) {
    EXPECT_EQ(mail_sequence(), 1);
    EXPECT_EQ(mail_sequence(), 2);
    // The file holds the last number given out, not the next one.
    EXPECT_EQ(read("spool/mqueue/sequence.seq"), "2");
    // Numbers run from 1 to 99999999 and then start again at 1. A held value of zero, one that is
    // no number, or one with nine digits is treated like a held 1, so the next number is 2.
    for (auto [held, next] : {std::pair{"99999999", 1}, {"99999998", 99999999}, {"0", 2}, {"junk", 2}, {"123456789", 2}}) {
        write("spool/mqueue/sequence.seq", held);
        EXPECT_EQ(mail_sequence(), next) << held;
    }
    expect_queue_clean();
}

TEST_F(Delivery, LocalMailboxesAndIndexes) {
    // No To or Cc: each copy gets its Apparently-To; the second recipient's
    // copy gets a Message-Id of its own.
    ASSERT_EQ(deliver(PLAIN, "bob@x.example", {{"carol", RECIPIENT_LOCAL}, {"alice@quoll.example", RECIPIENT_LOCAL}}), 0);
    const std::string alice = mailbox("alice");
    // DATE stands where the separator line has its time of delivery, so the whole text can be
    // compared whatever the clock says.
    EXPECT_EQ(alice, "From bob@x.example DATE\n"
                     "Received: from c by quoll.example (VEX QUOLL) with SMTP\n\tid AA77 ; Tue, 05 Jan 2027 14:03:07 UTC\n"
                     "Subject: hi\nMessage-Id: <5@quoll.example>\nApparently-To: alice\n\nbody\n\n");
    const std::string carol = mailbox("carol");
    EXPECT_NE(carol.find("Message-Id: <"), std::string::npos);
    EXPECT_EQ(carol.find("Message-Id: <5@quoll.example>"), std::string::npos);
    EXPECT_NE(carol.find("Apparently-To: carol\n\nbody\n\n"), std::string::npos);
    auto index = index_of("alice");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].number, 77u);
    // The arrival is the time in the Received line, not the moment the test runs.
    EXPECT_EQ(index[0].arrival, 1799157787u);
    EXPECT_EQ(index[0].recipient, "alice");
    EXPECT_EQ(index[0].subject, "hi");
    EXPECT_EQ(index[0].message_id, "5@quoll.example");
    // A record's size covers the whole stored message, from the separator line to the closing
    // blank line.
    EXPECT_EQ(index[0].size, read("spool/mail/alice.txt").size());
    EXPECT_NE(log().find("deliver: To: alice From: bob@x.example\n"), std::string::npos);

    // A second message after the index was lost: rebuilt first, so its
    // record comes after the older one.
    std::remove(path("spool/mail/alice.ind").c_str());
    ASSERT_EQ(deliver("To: Alice <u%x@quoll.example>\nCc: c@d\n\n.dot\nFrom here\n", "", {{"alice", RECIPIENT_LOCAL}}), 0);
    index = index_of("alice");
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].number, 77u);
    // The indexed recipient comes from the To header, not the envelope: the part in angle brackets
    // loses this host and its '%' becomes '@'.
    EXPECT_EQ(index[1].recipient, "u@x");
    EXPECT_EQ(index[1].cc, std::vector<std::string>{"c@d"});
    // The sizes add up to the length of the mailbox, so summing the records before a message gives
    // its offset in the file.
    EXPECT_EQ(read("spool/mail/alice.txt").size(), index[0].size + index[1].size);
    // A name with a dot has its mailbox in a folder.
    ASSERT_EQ(deliver(PLAIN, "b", {{"team.lead", RECIPIENT_LOCAL}}), 0);
    EXPECT_TRUE(exists("spool/mail/team/lead.txt"));
    EXPECT_TRUE(exists("spool/mail/team/lead.ind"));
}

TEST_F(Delivery, RemoteRecipientsMakeOneJobPerHost) {
    // Hosts are compared without regard to case, so u1 and u2 share a job. It is named after u2's
    // spelling, as u2 is met first.
    ASSERT_EQ(deliver(PLAIN, "bob@x", {{"u1@remote.example", RECIPIENT_REMOTE}, {"u2@REMOTE.example", RECIPIENT_REMOTE},
                                        {"u3@other.example", RECIPIENT_REMOTE}, {"alice", RECIPIENT_LOCAL}}), 0);
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 2u);
    std::vector<std::string> controls{queued[0].second, queued[1].second};
    // Sorting makes the order independent of the job numbers; 'R' comes before 'o' in ASCII.
    std::sort(controls.begin(), controls.end());
    // A control file holds the host, the sender and then one recipient per line.
    EXPECT_EQ(controls[0], "REMOTE.example\nbob@x\nu1@remote.example\nu2@REMOTE.example\n");
    EXPECT_EQ(controls[1], "other.example\nbob@x\nu3@other.example\n");
    // A queued text is the message as it came: the Apparently-To line is added to mailbox copies
    // only.
    EXPECT_EQ(queued[0].first, PLAIN);
    EXPECT_TRUE(exists("spool/mail/alice.txt"));
    expect_queue_clean();
    EXPECT_NE(log().find(" To: u3@other.example From: bob@x\n"), std::string::npos);
}

TEST_F(Delivery, BusyMailboxes) {
    const char* spool = console::path_setting(console::MAILSPOOL);
    // The test holds alice's lock itself until the unlock near the end, so the deliveries in
    // between find her mailbox busy.
    ASSERT_EQ(mail_lock(spool, "alice"), 0);
    // Quietly: a job for this host takes it.
    ASSERT_EQ(deliver(PLAIN, "bob@x", {{"alice", RECIPIENT_LOCAL}}, 1), 0);
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].second, "quoll.example\nbob@x\nalice\n");
    // From a local program, nothing stored yet: the message fails whole.
    EXPECT_EQ(deliver(PLAIN, "bob@x", {{"alice", RECIPIENT_LOCAL}}, 0), 1);
    // Still the one job from the quiet delivery: the refused message queued nothing.
    EXPECT_EQ(jobs().size(), 1u);
    // Once part of it is stored, the rest goes into one job for this host.
    ASSERT_EQ(deliver(PLAIN, "bob@x", {{"dave", RECIPIENT_LOCAL}, {"alice", RECIPIENT_LOCAL}, {"carol", RECIPIENT_LOCAL}}, 0), 0);
    EXPECT_TRUE(exists("spool/mail/carol.txt"));
    EXPECT_FALSE(exists("spool/mail/dave.txt"));
    queued = jobs();
    ASSERT_EQ(queued.size(), 2u);
    // Which of the two jobs is listed first is left open.
    EXPECT_TRUE(queued[0].second == "quoll.example\nbob@x\ndave\nalice\n" ||
                queued[1].second == "quoll.example\nbob@x\ndave\nalice\n");
    mail_unlock(spool, "alice");
    expect_queue_clean();
}

TEST_F(Delivery, FailedAppendIsCutBack) {
    ASSERT_EQ(deliver(PLAIN, "bob@x", {{"alice", RECIPIENT_LOCAL}}), 0);
    const std::string before = read("spool/mail/alice.txt");
    const std::string index_before = read("spool/mail/alice.ind");
    // The host refuses to let the mailbox grow past a few more bytes.
    std::FILE* f = message(PLAIN + std::string(5000, 'x') + "\n");
    RecipientEntry* list = nullptr;
    add_recipient(&list, "alice", RECIPIENT_LOCAL, nullptr);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write fails with an error that the delivery can handle.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit limit = old_limit;
    // The message has more than 5000 bytes, so an append with room for 100 breaks off partway. The
    // limit holds for every file this process writes, so the message file is made before it is
    // set, and it is lifted before the results are read.
    limit.rlim_cur = before.size() + 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    int r = deliver_message(f, "bob@x", list, 1);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    std::fclose(f);
    free_recipients(&list);
    EXPECT_EQ(r, 1);
    // Mailbox and index must both be byte for byte as before: a remnant would run into the next
    // message, and a record without its message would shift the offsets after it.
    EXPECT_EQ(read("spool/mail/alice.txt"), before);
    EXPECT_EQ(read("spool/mail/alice.ind"), index_before);
    // Unlike a busy mailbox, a failed write does not turn into a queued job; the caller learns of
    // it from the result.
    EXPECT_TRUE(jobs().empty());
    expect_queue_clean();
}

TEST_F(Delivery, QueueModeWritesRouteJobs) {
    smtp_settings.mode = MailMode::queue;
    // Both recipients go into a single route job, even alice, whose mailbox is free, so nothing is
    // delivered on the spot.
    ASSERT_EQ(deliver(PLAIN, "bob@x", {{"u@far.away", RECIPIENT_LOCAL}, {"alice", RECIPIENT_LOCAL}}), 0);
    auto routed = jobs("spool/rqueue");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].first, PLAIN);
    // Route jobs label their lines with "From:" and "To:", unlike the bare lines of the per-host
    // jobs in mqueue.
    EXPECT_EQ(routed[0].second, "From: bob@x\nTo: alice\nTo: u@far.away\n");
    EXPECT_FALSE(exists("spool/mail/alice.txt"));
    EXPECT_NE(log().find("rqueue job "), std::string::npos);
    expect_queue_clean("spool/rqueue");
}

TEST_F(Delivery, ReceiptsGoToTheEnvelopeSenderOnly) {
    const std::string text = "Return-Receipt-To: <stranger@remote.example>\nSubject: please\n\nbody\n";
    // The header only asks for a receipt. Its address is not used: the receipt goes to bob, the
    // envelope sender, and no job for the stranger's host appears.
    ASSERT_EQ(deliver(text, "bob", {{"alice", RECIPIENT_LOCAL}}), 0);
    const std::string receipt = mailbox("bob");
    // The two blanks after "From" show an empty sender on the receipt itself. As an empty sender
    // gets no receipt, receipts cannot set off further receipts.
    EXPECT_NE(receipt.find("From  DATE\n"), std::string::npos);
    EXPECT_NE(receipt.find("From: MAILER-DAEMON@quoll.example (Mail Delivery Subsystem)\nTo: bob\n"
                           "Subject: Return receipt\n\n  ===== Message header follows ====\n"
                           "Return-Receipt-To: <stranger@remote.example>\nSubject: please\n"),
              std::string::npos);
    // Only the header of the delivered message is sent back.
    EXPECT_EQ(receipt.find("body"), std::string::npos);
    EXPECT_TRUE(jobs().empty());
    // None for the null sender.
    ASSERT_EQ(deliver(text, "", {{"carol", RECIPIENT_LOCAL}}), 0);
    // Bob still has just the receipt from the first delivery.
    EXPECT_EQ(index_of("bob").size(), 1u);
}

TEST_F(Delivery, FailedMailNotice) {
    const char* transcript[] = {"While talking to remote.example:", ">>> RCPT TO:<u@remote.example>", "<<< 550 no"};
    std::FILE* f = message("Errors-To: elsewhere@remote.example\nSubject: s\n\nthe body\n");
    // With no sender there is nobody to tell, which is reported as -1 and not as a delivery.
    EXPECT_EQ(send_notice(f, "", transcript, 3, true), -1);
    // The notice goes to the sender passed in, although the message has an Errors-To line naming a
    // remote address; the empty queue below confirms it.
    EXPECT_EQ(send_notice(f, "bob", transcript, 3, true), 0);
    std::fclose(f);
    EXPECT_NE(mailbox("bob").find("Subject: Failed mail\n\n  ===== transcript follows =====\n\n"
                                  "While talking to remote.example:\n>>> RCPT TO:<u@remote.example>\n<<< 550 no\n\n"
                                  "  ===== Unsent message follows ====\nErrors-To: elsewhere@remote.example\n"
                                  "Subject: s\n\nthe body\n"),
              std::string::npos);
    EXPECT_TRUE(jobs().empty());
}

TEST_F(Delivery, MailmsgQueuesForThisHost) {
    setenv("MSGUSER", "oper", 1);
    char name[] = "mailmsg", to[] = "alice", subject[] = "Greetings", text[] = "hello there";
    char* three[] = {name, to, text};
    EXPECT_EQ(mailmsg_command(3, three, nullptr), 0);
    // With a fourth argument the third is the subject and the last one the text.
    char* four[] = {name, to, subject, text};
    EXPECT_EQ(mailmsg_command(4, four, nullptr), 0);
    write("note.txt", "from a file\n");
    std::string file = path("note.txt");
    // A path given as the text sends the contents of that file. If it cannot be opened, the
    // command returns 1 and queues nothing, hence three jobs from four calls.
    char* from_file[] = {name, to, file.data()};
    EXPECT_EQ(mailmsg_command(3, from_file, nullptr), 0);
    char missing[] = "/no/such/file";
    char* bad[] = {name, to, missing};
    quoll::testing::OutputCapture out;
    EXPECT_EQ(mailmsg_command(3, bad, nullptr), 1);
    EXPECT_EQ(out.take(), "Can't open /no/such/file\n");
    // Cleared ahead of the first ASSERT, which could leave the test early and pass the variable on
    // to later tests.
    unsetenv("MSGUSER");
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 3u);
    int with_subject = 0;
    for (auto& [body, control] : queued) {
        EXPECT_EQ(control, "quoll.example\noper@quoll.example\nalice\n");
        // rfind with position 0 matches at the start only, so this is a prefix check.
        EXPECT_EQ(body.rfind("Received: by quoll.example with SMTP\n\tid AA", 0), 0u) << body;
        EXPECT_NE(body.find("\nFrom: oper@quoll.example\nTo: alice\n"), std::string::npos);
        if (body.find("Subject: Greetings\n\nhello there\n") != std::string::npos) ++with_subject;
        // The jobs may be listed in any order, so a body is compared with all three possible
        // endings, and the counter shows that the subject was used just once.
        EXPECT_TRUE(body.ends_with("To: alice\n\nhello there\n") || body.ends_with("Subject: Greetings\n\nhello there\n") ||
                    body.ends_with("To: alice\n\nfrom a file\n"))
            << body;
    }
    EXPECT_EQ(with_subject, 1);
    // Alice is local, yet the command only queues; storing the message is left to whoever runs the
    // queue.
    EXPECT_FALSE(exists("spool/mail/alice.txt"));
}

TEST_F(Delivery, LocksAndWhatStartUpClears) {
    const char* spool = console::path_setting(console::MAILSPOOL);
    // Dots and backslashes in a name part folders, while a dot in the spool path stays as it is.
    // An empty name puts the lock beside the folder.
    EXPECT_EQ(mail_lock_path("/s/mail", "a.b\\c"), "/s/mail/a/b/c.lck");
    EXPECT_EQ(mail_lock_path("/s/my.spool", "x"), "/s/my.spool/x.lck");
    EXPECT_EQ(mail_lock_path("/s/q", ""), "/s/q.lck");
    ASSERT_EQ(mail_lock(spool, "x"), 0);
    // Locks do not nest: a second attempt fails even for the holder.
    EXPECT_EQ(mail_lock(spool, "x"), -1);
    mail_unlock(spool, "x");
    EXPECT_FALSE(exists("spool/mail/x.lck"));

    // A process that ends holding a lock gives it back, with its append undone.
    write("spool/mail/y.txt", "whole\n");
    struct Held {
        static void run(int, void*, void*) {
            const char* s = console::path_setting(console::MAILSPOOL);
            mail_lock(s, "y");
            // 6 is the length of "whole\n", the mailbox size before the append. Noted before the
            // first byte is written, it tells the clean-up where to cut if the process ends early.
            mail_lock_note_append(s, "y", std::string(s) + "/y.txt", 6);
            std::FILE* f = std::fopen((std::string(s) + "/y.txt").c_str(), "ab");
            std::fputs("half of a mess", f);
            std::fclose(f);
        }
    };
    // And a job it was writing goes whole or not at all.
    struct Job {
        static void run(int, void*, void*) {
            const char* q = console::path_setting(console::MAILQDIR);
            mail_lock(q, "9");
            // The noted stem lets the clean-up find the job's files. This job has a text but no
            // control file yet, so it is removed as a whole.
            mail_lock_note_job(q, "9", std::string(q) + "/9");
            std::FILE* f = std::fopen((std::string(q) + "/9.txt").c_str(), "wb");
            std::fclose(f);
        }
    };
    kernel::process_create("holder", 1024, Held::run, 0, nullptr, nullptr, 0);
    kernel::process_create("writer", 1024, Job::run, 0, nullptr, nullptr, 0);
    quoll::testing::run_others();
    quoll::testing::kill_all_others();
    EXPECT_EQ(read("spool/mail/y.txt"), "whole\n");
    EXPECT_FALSE(exists("spool/mail/y.lck"));
    EXPECT_FALSE(exists("spool/mqueue/9.txt"));
    EXPECT_FALSE(exists("spool/mqueue/9.lck"));

    // Left by a program that was killed.
    write("spool/mail/z.txt", "whole\nhalf");
    write("spool/mail/z.ind", "stale");
    // The lock file holds the size from before the append, so "whole\nhalf" is cut back to its
    // first 6 bytes. The index goes too, as it may not match the cut mailbox.
    write("spool/mail/z.lck", "6\n");
    // An empty lock file names no size to cut back to, so the mailbox beside it is kept whole.
    write("spool/mail/sub/w.lck", "");
    write("spool/mail/sub/w.txt", "kept");
    // Job 5 has no control file and is dropped, job 6 has both parts and loses only its lock, and
    // job 7 consists of temporary files and disappears.
    write("spool/mqueue/5.txt", "text without control");
    write("spool/mqueue/5.lck", "");
    write("spool/mqueue/6.txt", "whole job");
    write("spool/mqueue/6.wrk", "h\ns\nr\n");
    write("spool/mqueue/6.lck", "");
    write("spool/mqueue/7.ttmp", "t");
    write("spool/mqueue/7.wtmp", "w");
    write("spool/mqueue/7.lck", "");
    mail_clear_stale_locks();
    EXPECT_EQ(read("spool/mail/z.txt"), "whole\n");
    EXPECT_FALSE(exists("spool/mail/z.ind"));
    EXPECT_EQ(read("spool/mail/sub/w.txt"), "kept");
    EXPECT_EQ(names("spool/mail/sub"), std::vector<std::string>{"w.txt"});
    EXPECT_EQ(names("spool/mqueue"), (std::vector<std::string>{"6.txt", "6.wrk"}));
}

} // namespace
} // namespace quoll::mail
