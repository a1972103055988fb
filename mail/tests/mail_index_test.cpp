// Mailbox indexes: the record format, records built from header lines, and
// index files kept, rebuilt and checked beside their mailboxes.
#include "mail/mail_index.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/config.h"
#include "mail/mail_files.h"
#include "mail/mail_header.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::mail {
namespace {

namespace fs = std::filesystem;

// Fills the fields with distinct values, so that a lost or swapped one shows up when records are
// compared. It is marked read, so it does not count as new when stored.
IndexRecord sample() {
    IndexRecord r;
    r.number = 4711;
    r.type = 'B';
    r.flags = INDEX_READ;
    r.size = 1234;
    r.recipient = "alice";
    r.sender = "bob@x.example";
    r.subject = "Hello there";
    r.reply = "bob@y.example";
    r.message_id = "1@x.example";
    r.arrival = 1799157787;
    r.date = 1799157000;
    r.cc = {"c1@x", "c2@x"};
    r.forwarded = {"node1"};
    return r;
}

TEST(IndexFormat, RecordLayoutAndRoundTrip) {
    IndexRecord r = sample();
    // INDEX_RECORD_MAX limits the fields alone; the two extra bytes are for the length word in
    // front.
    std::vector<std::uint8_t> bytes(INDEX_RECORD_MAX + 2);
    std::size_t n = emit_index_record(r, bytes);
    bytes.resize(n);
    // Length word, then the fields in order, little-endian; lists newest first.
    const std::vector<std::uint8_t> expected_start = {
        static_cast<std::uint8_t>(n - 2), 0, 0x67, 0x12, 0, 0, 'B', INDEX_READ, 0xD2, 0x04, 0, 0, 'a'};
    // The length word does not count itself, hence n - 2. 4711 is 0x1267, stored as 67 12, and
    // 1234 is 0x04D2, stored as D2 04.
    ASSERT_GE(bytes.size(), expected_start.size());
    EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), bytes.begin()));
    const std::string tail(bytes.end() - 18, bytes.end());
    // An empty string ends each list. The length 18 is given because the text contains NUL bytes,
    // at which a plain literal would stop.
    EXPECT_EQ(tail, std::string("c2@x\0c1@x\0\0node1\0\0", 18));
    IndexRecord back;
    EXPECT_EQ(parse_index_record(bytes, back), n);
    EXPECT_EQ(back, r);
}

TEST(IndexFormat, DamagedRecordsAreRefused) {
    IndexRecord r = sample();
    std::vector<std::uint8_t> good(INDEX_RECORD_MAX + 2);
    good.resize(emit_index_record(r, good));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)});
    auto longer = good;
    // The length now claims one byte more than the fields use. That byte is really supplied, so
    // the record is refused for the mismatch and not for missing data.
    longer[0] = static_cast<std::uint8_t>(longer[0] + 1);
    longer.push_back(0);
    cases.push_back({"length past the fields", longer});
    auto shorter = good;
    // Here the record ends before the last list does, although the bytes are still in the buffer.
    shorter[0] = static_cast<std::uint8_t>(shorter[0] - 3);
    cases.push_back({"length short of the fields", shorter});
    // 0x2001 is 8193, one over the limit. All 8193 bytes follow the length word, so only the limit
    // can be the reason to refuse it.
    std::vector<std::uint8_t> huge = {0x01, 0x20}; // 8193
    huge.resize(8195, 1);
    cases.push_back({"over 8192", huge});
    for (const Case& c : cases) {
        // Starts out filled, to show that a refused record leaves the output cleared and not half
        // old, half new.
        IndexRecord out = sample();
        EXPECT_EQ(parse_index_record(c.bytes, out), 0u) << c.what;
        EXPECT_EQ(out, IndexRecord{}) << c.what;
    }
}

TEST(IndexFormat, OversizeRecordsAreCutToFit) {
    IndexRecord r = sample();
    // The subject alone is larger than a record may be, and 2000 addresses would be too, so both
    // have to give way.
    r.subject = std::string(20000, 's');
    for (int i = 0; i < 2000; ++i) r.cc.push_back("cc" + std::to_string(i) + "@x.example");
    std::vector<std::uint8_t> bytes(INDEX_RECORD_MAX + 2);
    std::size_t n = emit_index_record(r, bytes);
    ASSERT_GT(n, 2u);
    EXPECT_LE(n - 2, INDEX_RECORD_MAX);
    IndexRecord back;
    ASSERT_EQ(parse_index_record(std::span<const std::uint8_t>(bytes.data(), n), back), n);
    // Short fields come through whole, and the cut record must still parse to its full length.
    EXPECT_EQ(back.sender, r.sender);
    EXPECT_LT(back.subject.size(), r.subject.size());
    // The newest Cc addresses are the ones kept.
    ASSERT_FALSE(back.cc.empty());
    EXPECT_EQ(back.cc.back(), r.cc.back());
}

TEST(IndexFormat, CountsSaturate) {
    IndexHeader h;
    // Both counters start one below the 16-bit maximum. The first record takes them to 65535, and
    // the later ones must leave them there instead of wrapping to 0.
    h.count = 65534;
    h.new_count = 65534;
    IndexRecord fresh, held;
    held.flags = INDEX_HELD;
    index_header_count(h, fresh);
    index_header_count(h, fresh);
    index_header_count(h, held);
    EXPECT_EQ(h.count, 65535);
    EXPECT_EQ(h.new_count, 65535);
}

TEST(IndexRecordLines, HeaderEffects) {
    IndexRecord r;
    index_begin(r);
    int remembered = HEADER_NONE;
    // A repeated Subject replaces the earlier one along with its continuation, and its trailing CR
    // is dropped. Empty places between commas in Cc add nothing, and the continuation line adds to
    // the same list. The recipient from To is kept when Apparently-To follows.
    const char* lines[] = {
        "From: Bob <bob@x.example>", "To: alice@quoll.example (Alice)", "Subject: first half", "\tsecond half",
        "Cc: a@x, Carl <c@x>,, ", " d@x", "Status: RO", "X-BBS-Msg-Type: Q", "X-Forwarded-To: averylongname",
        "Apparently-To: ignored@x", "Reply-To: <r@x>", "Message-Id: <42@x.example>", "Subject: replaced\r",
    };
    // Classification updates the remembered kind, so it has to run once per line and in order, as
    // " d@x" is a Cc line only through the one before it.
    for (const char* l : lines) index_take_line(l, r, classify_header(l, remembered));
    EXPECT_EQ(r.sender, "bob@x.example");
    EXPECT_EQ(r.recipient, "alice@quoll.example");
    EXPECT_EQ(r.subject, "replaced");
    EXPECT_EQ(r.cc, (std::vector<std::string>{"a@x", "c@x", "d@x"}));
    EXPECT_EQ(r.flags, INDEX_READ);
    EXPECT_EQ(r.type, 'Q');
    // Names in this list are cut to nine characters.
    EXPECT_EQ(r.forwarded, std::vector<std::string>{"averylong"});
    EXPECT_EQ(r.reply, "r@x");
    EXPECT_EQ(r.message_id, "42@x.example");

    IndexRecord s;
    remembered = HEADER_NONE;
    for (const char* l : {"Subject: one", "  two", "Apparently-To: u@x", "X-BBS-Hold: y"})
        index_take_line(l, s, classify_header(l, remembered));
    // A continuation is joined with a single blank, however many it starts with.
    EXPECT_EQ(s.subject, "one two");
    // Without a To line, Apparently-To supplies the recipient.
    EXPECT_EQ(s.recipient, "u@x");
    EXPECT_EQ(s.flags, INDEX_HELD);
}

// ---- Files --------------------------------------------------------------------------------

class IndexFiles : public quoll::testing::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Dates in headers are read as local time, so the expected arrival times hold only in a
        // fixed zone.
        setenv("TZ", "UTC", 1);
        tzset();
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/quoll_index_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // The defaults come first; resetting them later would undo the Mailspool setting.
        console::config_reset_defaults();
        console::config_set("Mailspool", (root / "mail").c_str());
        fs::create_directories(root / "mail");
    }
    void TearDown() override {
        fs::remove_all(root);
        KernelTest::TearDown();
    }
    std::string box(const std::string& name) { return (root / "mail" / name).string(); }
    void write(const std::string& path, const std::string& text) {
        // Creates missing folders, so a name such as "sub/deep.txt" can be written directly.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The header and every record of an index file.
    std::vector<IndexRecord> records(const std::string& base, IndexHeader* header = nullptr) {
        std::string bytes = read(base + ".ind");
        std::vector<IndexRecord> out;
        IndexHeader h;
        auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        EXPECT_TRUE(parse_index_header(std::span<const std::uint8_t>(p, bytes.size()), h));
        if (header) *header = h;
        std::size_t at = INDEX_HEADER_SIZE;
        while (at < bytes.size()) {
            IndexRecord r;
            std::size_t n = parse_index_record(std::span<const std::uint8_t>(p + at, bytes.size() - at), r);
            EXPECT_GT(n, 0u) << "damaged record at " << at;
            // A result of 0 marks a damaged record. Going on would add nothing to the position and
            // loop forever.
            if (n == 0) break;
            out.push_back(r);
            at += n;
        }
        // The count in the header must agree with the records actually found.
        EXPECT_EQ(out.size(), h.count);
        return out;
    }
    // Builds one stored message: separator, Received line, headers, a blank line, the body and a
    // closing blank line. The number goes into "id AA", where the index finds it, and the arrival
    // is fixed at 1799157787. Headers and body have to bring their own line ends.
    static std::string message(const std::string& headers, const std::string& body, long number = 7) {
        return "From bob@x.example Tue Jan  5 14:03:07 2027\n"
               "Received: from c by quoll.example (VEX QUOLL) with SMTP\n\tid AA" + std::to_string(number) +
               " ; Tue, 05 Jan 2027 14:03:07 UTC\n" + headers + "\n" + body + "\n";
    }
    fs::path root;
};

TEST_F(IndexFiles, RebuildReadsEveryMessage) {
    const std::string first = message("From: bob@x.example\nSubject: one\n  and two\nStatus: RO\nX-BBS-Hold: y\n",
                                      "body line\n>From inside\n", 11);
    const std::string long_line(300, 'x');
    // A long body line whose later part looks like a separator is one line.
    const std::string second = message("To: alice\nDate: Tue, 05 Jan 2027 14:00:00 UTC\n",
                                       long_line + "From not a separator\n", 12);
    write(box("alice.txt"), first + second);
    ASSERT_EQ(index_rebuild(box("alice")), 0);
    IndexHeader h;
    auto r = records(box("alice"), &h);
    ASSERT_EQ(r.size(), 2u);
    // Of the two messages only the second is new.
    EXPECT_EQ(h.new_count, 1); // read and held: counted, not new
    EXPECT_EQ(r[0].number, 11u);
    EXPECT_EQ(r[0].subject, "one and two");
    EXPECT_EQ(r[0].flags, INDEX_READ | INDEX_HELD);
    EXPECT_EQ(r[0].size, first.size());
    EXPECT_EQ(r[0].arrival, 1799157787u);
    EXPECT_EQ(r[1].number, 12u);
    EXPECT_EQ(r[1].recipient, "alice");
    // 14:00:00 from the Date header, 187 seconds before the arrival in the Received line.
    EXPECT_EQ(r[1].date, 1799157600u);
    EXPECT_EQ(r[1].size, second.size());
    // A finished rebuild leaves no work file beside the index.
    EXPECT_FALSE(fs::exists(box("alice.inw")));
    // A missing mailbox has a result of its own and is not taken for an empty one.
    EXPECT_EQ(index_rebuild(box("nobody")), -2);
}

TEST_F(IndexFiles, StoreAppendsAndRefusesOtherVersions) {
    IndexRecord r = sample();
    // The first store also creates the index; no mailbox file is needed for it.
    ASSERT_EQ(index_store(box("bob"), r), 0);
    // Without the read flag the second record is new, so the header ends with two records but one
    // new.
    r.flags = 0;
    ASSERT_EQ(index_store(box("bob"), r), 0);
    IndexHeader h;
    EXPECT_EQ(records(box("bob"), &h).size(), 2u);
    EXPECT_EQ(h.new_count, 1);
    std::string bytes = read(box("bob.ind"));
    // The first byte of the header tells the format version. An index of a version that is not
    // known is refused and left untouched.
    bytes[0] = 2;
    write(box("bob.ind"), bytes);
    EXPECT_EQ(index_store(box("bob"), r), -1);
    EXPECT_EQ(read(box("bob.ind")), bytes);
}

TEST_F(IndexFiles, ConsistencyFollowsTheMailbox) {
    write(box("carol.txt"), message("Subject: a\n", "x\n"));
    index_make_consistent(box("carol"));
    ASSERT_EQ(records(box("carol")).size(), 1u);
    // An index older than its mailbox is rebuilt; a current one is left.
    write(box("carol.txt"), message("Subject: a\n", "x\n") + message("Subject: b\n", "y\n"));
    // The times are set by hand, as two files written in quick succession could carry the same
    // time. 1000 seconds after the epoch is older than the mailbox.
    struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, box("carol.ind").c_str(), old_times, 0), 0);
    index_make_consistent(box("carol"));
    EXPECT_EQ(records(box("carol")).size(), 2u);
    write(box("carol.txt"), message("Subject: a\n", "x\n"));
    struct timespec new_times[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, box("carol.ind").c_str(), new_times, 0), 0);
    index_make_consistent(box("carol"));
    // The mailbox now holds one message, yet the two old records remain: the times alone decide,
    // and an index dated 2033 counts as current.
    EXPECT_EQ(records(box("carol")).size(), 2u);
    // No mailbox: no index.
    fs::remove(box("carol.txt"));
    index_make_consistent(box("carol"));
    EXPECT_FALSE(fs::exists(box("carol.ind")));
}

TEST_F(IndexFiles, UpdateAllWalksFoldersButNoLinks) {
    write(box("top.txt"), message("Subject: t\n", "x\n"));
    write(box("sub/deep.txt"), message("Subject: d\n", "x\n"));
    fs::create_directories(root / "elsewhere");
    write((root / "elsewhere" / "linked.txt").string(), message("Subject: l\n", "x\n"));
    // A link inside the spool that leads to a mailbox outside it; following it would create an
    // index in "elsewhere".
    fs::create_directory_symlink(root / "elsewhere", root / "mail" / "link");
    // A locked mailbox is passed over.
    write(box("busy.txt"), message("Subject: b\n", "x\n"));
    // Held by the test itself, so the walk has to skip this mailbox instead of waiting for it.
    ASSERT_EQ(mail_lock((root / "mail").c_str(), "busy"), 0);
    index_update_all(nullptr, false);
    EXPECT_TRUE(fs::exists(box("top.ind")));
    EXPECT_TRUE(fs::exists(box("sub/deep.ind")));
    EXPECT_FALSE(fs::exists(root / "elsewhere" / "linked.ind"));
    EXPECT_FALSE(fs::exists(box("busy.ind")));
    mail_unlock((root / "mail").c_str(), "busy");
    // With force even a current index is built anew.
    std::string before = read(box("top.ind"));
    // Written after the mailbox, so by its time the file counts as current. Its contents are not
    // looked at without force.
    write(box("top.ind"), "garbage that looks current");
    index_update_all(nullptr, false);
    EXPECT_EQ(read(box("top.ind")), "garbage that looks current");
    char star[] = "*", name[] = "index";
    char* argv[] = {name, star};
    index_command(2, argv, nullptr);
    // Rebuilding from the same mailbox gives the same bytes, so the saved copy can be compared
    // directly.
    EXPECT_EQ(read(box("top.ind")), before);
    EXPECT_TRUE(fs::exists(box("busy.ind")));
    // The walks must give back the locks they took; one left over would make that mailbox look
    // busy to later deliveries.
    EXPECT_EQ(mail_locks_held(), 0);
}

} // namespace
} // namespace quoll::mail
