// The domain file on disk: the search, the merge of learned records by the
// "domain update" process, and its interlock with searches.
#include "domain/domain_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "console/config.h"
#include "console/console.h"
#include "domain/domain_file_format.h"
#include "domain/resolver.h"
#include "domain/tests/domain_test_env.h"
#include "kernel/process.h"
#include "platform/platform.h"

namespace quoll::domain::test {
namespace {

// Asks exactly one question of one type, which lets the search stop after the first group of
// matching records. Tests that need every match build their own question.
std::vector<ResourceRecord> ask(const std::string& name, std::uint16_t type) {
    std::vector<ResourceRecord> qs{question(name, type, RecordSource::local_question)};
    return dfile_search(qs);
}

class DomainFileTest : public DomainTest {
protected:
    // Runs a whole merge, so that the file can be examined as soon as this returns. The updater is
    // a process of its own and gets on only while the test gives way in run_others. The loop
    // allows it 50 turns and stops early once dfile_updater is null again.
    void run_update() {
        // With no quiet time to wait for, the merge is due at once.
        resolver.cache_wait = 0;
        domain_file_schedule();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(dfile_updater, nullptr);
        for (int i = 0; i < 50 && dfile_updater; ++i) quoll::testing::run_others(400);
        EXPECT_EQ(dfile_updater, nullptr) << "the updater ends when no further merge is due";
    }
    // Parses with default options, so names come out by the file's own origin lines and not by the
    // suffix set in the resolver.
    std::vector<ResourceRecord> file_records() {
        DomainFileContents c = parse_domain_file(read_domain_file(), DomainFileOptions{});
        EXPECT_FALSE(c.broken);
        return c.records;
    }
};

TEST_F(DomainFileTest, SearchFindsTheRecordsOfANameWithTheirAge) {
    // The second address has no owner of its own and belongs to "host" as well, so two records are
    // expected for the one name.
    write_domain_file("$origin example.\n"
                      "host 3600 IN A 10.0.0.1\n"
                      "\t3600 IN A 10.0.0.2\n"
                      "mail IN MX 10 relay\n"
                      "fixed IN A 10.0.0.3\n");
    age_domain_file(100);
    auto r = ask("host.example.", TYPE_A);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].name, "host.example.");
    EXPECT_EQ(std::get<AddressData>(r[1].data).address, dotted("10.0.0.2"));
    // Aged by the 100 s, give or take a second: the host's clock and the
    // file's time tick apart (a file written just after a second began may
    // carry that second while the clock still shows the one before).
    EXPECT_NEAR(r[0].ttl, 3500, 1);
    auto fixed = ask("fixed.example.", TYPE_A);
    ASSERT_EQ(fixed.size(), 1u);
    EXPECT_EQ(fixed[0].ttl, TTL_NONE) << "a record without TTL never ages";
    auto mx = ask("mail.example.", TYPE_MX);
    ASSERT_EQ(mx.size(), 1u);
    EXPECT_EQ(std::get<MxData>(mx[0].data).exchange, "relay") << "the exchange is kept as written";
    // Each search must give back its count of the file: an updater waits for as long as a reader
    // is left.
    EXPECT_EQ(dfile_readers, 0);
}

TEST_F(DomainFileTest, SingleQuestionStopsAfterTheFirstGroup) {
    // The record of b stands between the two of a and ends the first group, so the second address
    // of a is out of reach for a single question.
    write_domain_file("a.example.\tIN\tA\t10.0.0.1\n"
                      "b.example.\tIN\tA\t10.0.0.2\n"
                      "a.example.\tIN\tA\t10.0.0.3\n");
    EXPECT_EQ(ask("a.example.", TYPE_A).size(), 1u);
    std::vector<ResourceRecord> any{question("a.example.", TYPE_ANY, RecordSource::local_question)};
    EXPECT_EQ(dfile_search(any).size(), 2u) << "a question of any type reads the whole file";
}

TEST_F(DomainFileTest, MissingOrBrokenFile) {
    // Nothing has been written yet, so this search runs without a file and must simply find
    // nothing.
    EXPECT_TRUE(ask("a.example.", TYPE_A).empty());
    // The "(" is never closed, so the line of c counts as part of the broken record of b.
    write_domain_file("a.example.\tIN\tA\t10.0.0.1\n"
                      "b.example.\tIN\tSOA\t( ns.example. host.example.\n"
                      "c.example.\tIN\tA\t10.0.0.3\n");
    EXPECT_EQ(ask("a.example.", TYPE_A).size(), 1u);
    EXPECT_TRUE(ask("c.example.", TYPE_A).empty()) << "reading ends at the broken record";
}

TEST_F(DomainFileTest, MergeWritesLearnedRecordsFirstAndAgesTheRest) {
    write_domain_file("$origin example.\n"
                      "old 3600 IN A 10.0.0.1\n"
                      "keep 3600 IN A 10.0.0.2\n"
                      "gone 50 IN A 10.0.0.3\n"
                      "odd IN FOO bar\n"
                      "fixed IN A 10.0.0.4\n");
    age_domain_file(100);
    // Only two of these reach the file. The known record already has the file as its source, and
    // the name with a blank in it could not be read back.
    cache_add({record("old.example.", 7200, TYPE_A, AddressData{dotted("10.0.0.1")}),
               record("new.example.", 300, TYPE_A, AddressData{dotted("10.0.0.5")}),
               record("known.example.", 300, TYPE_A, AddressData{dotted("10.0.0.6")}, RecordSource::file),
               record("bad name.example.", 300, TYPE_A, AddressData{dotted("10.0.0.7")})});
    run_update();
    auto r = file_records();
    // Two learned records come first, then the origin line, keep, gone and fixed. The old copy of
    // "old" has been replaced, and "odd" goes because its unknown type leaves it without data.
    ASSERT_EQ(r.size(), 6u) << read_domain_file();
    EXPECT_EQ(r[0].name, "old.example.");
    EXPECT_NEAR(r[0].ttl, 7200, 1) << "the learned copy replaces the old one";
    EXPECT_EQ(r[1].name, "new.example.");
    EXPECT_TRUE(r[2].text.has_value());
    EXPECT_EQ(r[3].name, "keep.example.");
    EXPECT_NEAR(r[3].ttl, 3500, 1);
    // 50 s less an age of 100 s stops at 0.
    EXPECT_EQ(r[4].name, "gone.example.");
    EXPECT_EQ(r[4].ttl, 0) << "with clean off an expired record stays";
    EXPECT_EQ(r[5].name, "fixed.example.");
    EXPECT_EQ(r[5].ttl, TTL_NONE);
    // All cached records now count as coming from the file, even the one that could not be
    // written, so the next merge does not take them for new.
    for (const auto& c : memory_cache) EXPECT_EQ(c.source, RecordSource::file) << c.name;
    // The new contents go through a temporary file, which must be gone once it has taken the place
    // of the old one.
    EXPECT_FALSE(std::filesystem::exists(dfile_temp_name(file)));
}

TEST_F(DomainFileTest, RewrittenFileReadsBackIntoTheSameRecords) {
    // Each type has a TTL of its own, so a record that lands in the wrong place shows up in the
    // TTL as well as in the data.
    const std::vector<ResourceRecord> learned = {
        record("a.example.", 100, TYPE_A, AddressData{dotted("10.1.1.1")}),
        record("example.", 200, TYPE_NS, TextData{"ns.example."}),
        record("example.", 300, TYPE_MX, MxData{10, "mx.example."}),
        record("example.", 400, TYPE_SOA, SoaData{"ns.example.", "host.example.", 1, 2, 3, 4, 5}),
        record("www.example.", 500, TYPE_CNAME, TextData{"a.example."}),
        record("1.1.1.10.IN-ADDR.ARPA.", 600, TYPE_PTR, TextData{"a.example."}),
        record("a.example.", 700, TYPE_HINFO, HinfoData{"PC", "DOS"}),
    };
    cache_add(learned);
    run_update();
    auto r = file_records();
    ASSERT_EQ(r.size(), learned.size()) << read_domain_file();
    for (std::size_t i = 0; i < r.size(); ++i) {
        // The cache holds them newest first, as added.
        const ResourceRecord& want = learned[i];
        EXPECT_EQ(r[i].name, want.name);
        EXPECT_EQ(r[i].type, want.type);
        EXPECT_NEAR(r[i].ttl, want.ttl, 1);
        EXPECT_EQ(r[i].data, want.data) << want.name;
    }
    // A second merge with nothing new ages them by the time between the writes.
    age_domain_file(40);
    // The new record goes to the front and moves the earlier ones down by one, hence the i + 1
    // below. The first of them had a TTL of 100 and is now found at index 1 with about 60.
    cache_add({record("z.example.", 10, TYPE_A, AddressData{1})});
    run_update();
    auto again = file_records();
    ASSERT_EQ(again.size(), learned.size() + 1);
    EXPECT_EQ(again[0].name, "z.example.");
    for (std::size_t i = 0; i < learned.size(); ++i) {
        EXPECT_EQ(again[i + 1].data, learned[i].data);
        EXPECT_NEAR(again[i + 1].ttl, learned[i].ttl - 40, 1);
    }
}

TEST_F(DomainFileTest, CleanDropsExpiredRecords) {
    write_domain_file("gone.example.\t50\tIN\tA\t10.0.0.3\nstay.example.\t5000\tIN\tA\t10.0.0.4\n");
    age_domain_file(100);
    // The difference from the merge test above: an expired record is now left out of the new file,
    // not written with TTL 0. The one with 5000 s has 4900 left and stays.
    resolver.cache_clean = 1;
    cache_add({record("new.example.", 300, TYPE_A, AddressData{1})});
    run_update();
    auto r = file_records();
    ASSERT_EQ(r.size(), 2u) << read_domain_file();
    EXPECT_EQ(r[1].name, "stay.example.");
}

TEST_F(DomainFileTest, MissingFileIsCreated) {
    // No file is written first, so the updater has nothing to merge with and must start one.
    cache_add({record("new.example.", 300, TYPE_A, AddressData{1})});
    run_update();
    EXPECT_EQ(read_domain_file(), "new.example.\t300\tIN\tA\t0.0.0.1\n");
}

TEST_F(DomainFileTest, BrokenTailIsKeptAsItStands) {
    // The record of c cannot be found by a search, but it is still the user's text. A merge that
    // wrote only what it could parse would lose it.
    const std::string tail = "b.example.\tIN\tSOA\t( ns.example. host.example.\nc.example.\tIN\tA\t10.0.0.3\n";
    // Without a TTL the record of a comes out of the merge as the same line, which allows the
    // whole file to be compared as text.
    write_domain_file("a.example.\tIN\tA\t10.0.0.1\n" + tail);
    cache_add({record("new.example.", 300, TYPE_A, AddressData{1})});
    run_update();
    EXPECT_EQ(read_domain_file(), "new.example.\t300\tIN\tA\t0.0.0.1\na.example.\tIN\tA\t10.0.0.1\n" + tail);
}

TEST_F(DomainFileTest, UncreatableTemporaryFileEndsTheUpdater) {
    // The directory does not exist, so the temporary file cannot be opened. The check inside
    // run_update matters most here: the updater has to give up and end, not try for ever. Nor may
    // it create the directories.
    console::config_set("Dfile", (dir + "/no/such/dir/domain.txt").c_str());
    cache_add({record("new.example.", 300, TYPE_A, AddressData{1})});
    run_update();
    EXPECT_FALSE(std::filesystem::exists(dir + "/no"));
}

// A search that has the file open holds the updater off; searches that start
// while the updater replaces the file wait, and then read the new file whole.
TEST_F(DomainFileTest, SearchesAndTheUpdaterNeverOverlap) {
    write_domain_file("a.example.\tIN\tA\t10.0.0.1\n");
    cache_add({record("b.example.", 300, TYPE_A, AddressData{dotted("10.0.0.2")})});
    // Raising the count by hand does what a search does while it has the file open, and lets the
    // test decide when that search ends.
    ++dfile_readers; // a search in progress
    resolver.cache_wait = 0;
    domain_file_schedule();
    quoll::testing::run_others(400);
    ASSERT_NE(dfile_updater, nullptr);
    EXPECT_EQ(dfile_writer, 1) << "the updater waits for the search";
    EXPECT_EQ(read_domain_file(), "a.example.\tIN\tA\t10.0.0.1\n") << "the file is not touched while read";

    // The process body is a lambda without captures, so it can reach only static variables. They
    // outlive the test, which is why they are reset before use.
    static std::vector<ResourceRecord> found;
    static bool done = false;
    found.clear();
    done = false;
    kernel::process_create("search", 1024, [](int, void*, void*) {
        found = ask("b.example.", TYPE_A);
        done = true;
    }, 0, nullptr, nullptr, 0);
    // The updater has claimed the file but is still waiting itself. If new searches were let in
    // now, a steady run of them could hold it off for ever.
    quoll::testing::run_others(400);
    EXPECT_FALSE(done) << "a new search waits while the updater holds the file";

    // The count has to drop before the signal, since a woken updater that still saw a reader would
    // go back to waiting.
    --dfile_readers; // the first search ends
    kernel::event_signal(&dfile_readers, 0);
    // Both have to finish: first the updater replaces the file, then the waiting search reads it.
    // Finding b proves that order, since only the merge puts b into the file.
    for (int i = 0; i < 20 && (!done || dfile_updater); ++i) quoll::testing::run_others(400);
    EXPECT_TRUE(done);
    ASSERT_EQ(found.size(), 1u) << "the waiting search reads the new file";
    EXPECT_EQ(dfile_writer, 0);
    EXPECT_EQ(dfile_readers, 0);
}

TEST_F(DomainFileTest, ShutdownMakesASleepingUpdaterWriteAtOnce) {
    cache_add({record("late.example.", 300, TYPE_A, AddressData{1})});
    // Long enough that the updater is still asleep when the file is looked for below; only the
    // shutdown can bring the write forward.
    resolver.cache_wait = 300;
    domain_file_schedule();
    quoll::testing::run_others(400);
    ASSERT_NE(dfile_updater, nullptr);
    EXPECT_FALSE(std::filesystem::exists(file)) << "the merge waits for the quiet time";
    // Set before dfile_shutdown, so that the woken updater already sees the system stopping and
    // does not go on waiting.
    console::system_stopping = 1;
    dfile_shutdown();
    quoll::testing::run_others(400);
    // This is global state and would reach the tests that follow, so it is put back before the
    // checks.
    console::system_stopping = 0;
    EXPECT_EQ(dfile_updater, nullptr);
    EXPECT_EQ(read_domain_file(), "late.example.\t300\tIN\tA\t0.0.0.1\n");
}

TEST_F(DomainFileTest, UpdateOffStartsNoUpdaterButKeepsTheTime) {
    resolver.update = 0;
    domain_file_schedule();
    EXPECT_EQ(dfile_updater, nullptr);
    // The time is noted although no process was started to act on it.
    EXPECT_NE(dfile_update_time, 0);
}

// Searches answer from the file's records kept in memory; these tests let the
// records be kept at once, and check that they never outlive the file.
class KeptRecordsTest : public DomainFileTest {
protected:
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the saved settle time is put
        // back while the environment still stands.
        DomainFileTest::SetUp();
        settle_ = dfile_settle_ms;
        // With no settling time even a file written a moment ago may be kept, which saves the
        // tests from waiting.
        dfile_settle_ms = 0;
    }
    void TearDown() override {
        dfile_settle_ms = settle_;
        DomainFileTest::TearDown();
    }
    // The addresses found for a name, in order.
    std::vector<std::uint32_t> addresses(const std::string& name) {
        // Records of other kinds, such as an alias found along with the addresses, are passed
        // over.
        std::vector<std::uint32_t> out;
        for (const auto& r : ask(name, TYPE_A))
            if (auto* a = std::get_if<AddressData>(&r.data)) out.push_back(a->address);
        return out;
    }

private:
    std::uint32_t settle_ = 0;
};

std::vector<std::uint32_t> ips(std::initializer_list<const char*> texts) {
    std::vector<std::uint32_t> out;
    for (const char* t : texts) out.push_back(dotted(t));
    return out;
}

// Comparing the file form checks order, names and data in one step, and a failure shows readable
// lines.
std::string lines(const std::vector<ResourceRecord>& records) {
    std::string out;
    for (const auto& r : records) out += format_record(r);
    return out;
}

// One search over one file. The suffix is empty unless a case sets it, and it serves both the
// reading of the file and the search.
struct OrderCase {
    const char* label;
    std::string file;
    std::vector<ResourceRecord> questions;
    std::string found; // the records found, in file form
    std::string suffix = "";
};

std::vector<OrderCase> order_cases() {
    const auto local = RecordSource::local_question;
    ResourceRecord inverse = question("", TYPE_A, RecordSource::inverse_data);
    inverse.data = AddressData{dotted("10.0.0.2")};
    const std::string split = "a.example.\tIN\tA\t10.0.0.1\nb.example.\tIN\tA\t10.0.0.2\na.example.\tIN\tA\t10.0.0.3\n";
    return {
        {"a single question finds the first group only", split, {question("a.example.", TYPE_A, local)},
         "a.example.\tIN\tA\t10.0.0.1\n"},
        {"any type finds every group", split, {question("a.example.", TYPE_ANY, local)},
         "a.example.\tIN\tA\t10.0.0.1\na.example.\tIN\tA\t10.0.0.3\n"},
        {"two questions find their records in file order", split,
         {question("a.example.", TYPE_A, local), question("b.example.", TYPE_A, local)}, split},
        {"names are compared ignoring case", "Host.Example.\tIN\tA\t10.0.0.1\nHOST.example.\tIN\tA\t10.0.0.2\n",
         {question("host.EXAMPLE.", TYPE_A, local)},
         "Host.Example.\tIN\tA\t10.0.0.1\nHOST.example.\tIN\tA\t10.0.0.2\n"},
        {"long names are compared ignoring case", "MailHost-Zz.Sub-Domain.Example.\tIN\tA\t10.0.0.1\n",
         {question("mailhost-zZ.SUB-domain.example.", TYPE_A, local)},
         "MailHost-Zz.Sub-Domain.Example.\tIN\tA\t10.0.0.1\n"},
        {"bytes beside the letters keep their case", "Q@[`{z.example.\tIN\tA\t10.0.0.1\n",
         {question("q@[`{Z.EXAMPLE.", TYPE_A, local), question("q`{@[z.example.", TYPE_A, local)},
         "Q@[`{z.example.\tIN\tA\t10.0.0.1\n"},
        {"an alias stands with the addresses of the name",
         "www.example.\tIN\tMX\t10\tmx.example.\nwww.example.\tIN\tCNAME\ta.example.\n"
         "www.example.\tIN\tA\t10.0.0.9\nwww.example.\tIN\tMX\t20\tmx.example.\n",
         {question("www.example.", TYPE_A, local)},
         "www.example.\tIN\tCNAME\ta.example.\nwww.example.\tIN\tA\t10.0.0.9\n"},
        {"an origin line ends a group",
         "$origin example.\nh\tIN\tA\t10.0.0.1\n$origin example.\nh\tIN\tA\t10.0.0.2\n",
         {question("h.example.", TYPE_A, local)}, "h.example.\tIN\tA\t10.0.0.1\n"},
        {"a record without data ends a group",
         "a.example.\tIN\tA\t10.0.0.1\na.example.\tIN\tFOO\tbar\na.example.\tIN\tA\t10.0.0.2\n",
         {question("a.example.", TYPE_A, local)}, "a.example.\tIN\tA\t10.0.0.1\n"},
        {"an owner continued from the line before", "a.example.\tIN\tA\t10.0.0.1\n\tIN\tA\t10.0.0.2\n",
         {question("a.example.", TYPE_A, local)}, "a.example.\tIN\tA\t10.0.0.1\na.example.\tIN\tA\t10.0.0.2\n"},
        {"the name with the domain suffix appended", "host.\tIN\tA\t10.0.0.1\n",
         {question("HOST..corp", TYPE_A, local)}, "host.\tIN\tA\t10.0.0.1\n", "corp"},
        {"an address found by its data",
         "a.example.\tIN\tA\t10.0.0.1\nb.example.\tIN\tA\t10.0.0.2\nc.example.\tIN\tA\t10.0.0.2\n"
         "d.example.\tIN\tA\t10.0.0.3\n",
         {question("2.0.0.10.IN-ADDR.ARPA.", TYPE_PTR, local), inverse},
         "b.example.\tIN\tA\t10.0.0.2\nc.example.\tIN\tA\t10.0.0.2\n"},
        {"records after a broken one are not found",
         "a.example.\tIN\tA\t10.0.0.1\nb.example.\tIN\tSOA\t( ns.example.\na.example.\tIN\tA\t10.0.0.3\n",
         {question("a.example.", TYPE_ANY, local)}, "a.example.\tIN\tA\t10.0.0.1\n"},
    };
}

// The kept records give what reading the file gives; a file too big to keep
// (padded with comment lines) is read for each search.
TEST_F(KeptRecordsTest, SameRecordsInTheSameOrderAsReadingTheFile) {
    // Lines of 100 characters are added until the padding alone is over DFILE_INDEX_MAX, so the
    // file is too big whatever the case adds. Being comments, they add no records.
    const std::string padding = [] {
        std::string line = "# " + std::string(97, 'x') + "\n";
        std::string out;
        while (out.size() <= DFILE_INDEX_MAX) out += line;
        return out;
    }();
    for (const auto& c : order_cases()) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (big ? ", file too big to keep" : ""));
            // Set anew for each case, or the suffix of one would rename the records of the next.
            resolver.suffix = c.suffix;
            // The broken record must stay last: what follows it is never read.
            write_domain_file(big ? padding + c.file : c.file);
            age_domain_file(100);
            EXPECT_EQ(lines(dfile_search(c.questions)), c.found) << "first search";
            // For a small file the second search can be answered from memory, while the big one is
            // read again. Both must match the first, in the same order.
            EXPECT_EQ(dfile_records_kept(), !big);
            EXPECT_EQ(lines(dfile_search(c.questions)), c.found) << "second search";
        }
    }
}

// Binary mode keeps the newlines at one byte, so the size is the same on any platform. The stream
// is a temporary and closes at the end of the statement; a time set afterwards is not overwritten
// by a late flush.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct EditCase {
    const char* label;
    std::function<void(const std::string& file, const std::string& text)> edit;
};

// Each edit leaves the file's size alone; some leave its time too.
TEST_F(KeptRecordsTest, FileEditedBetweenSearchesIsReadAgain) {
    namespace fs = std::filesystem;
    const std::string before = "a.example.\tIN\tA\t10.0.0.1\nb.example.\tIN\tA\t10.0.0.2\n";
    const std::string after = "a.example.\tIN\tA\t10.0.0.7\nb.example.\tIN\tA\t10.0.0.8\n";
    const std::vector<EditCase> edits = {
        {"rewritten in place with another time",
         [](const std::string& f, const std::string& text) {
             write_file(f, text);
             fs::last_write_time(f, fs::last_write_time(f) - std::chrono::seconds(50));
         }},
        {"rewritten in place with the same time",
         [](const std::string& f, const std::string& text) {
             auto time = fs::last_write_time(f);
             write_file(f, text);
             fs::last_write_time(f, time);
         }},
        {"replaced by another file with the same time",
         [](const std::string& f, const std::string& text) {
             auto time = fs::last_write_time(f);
             const std::string other = f + ".edited";
             write_file(other, text);
             fs::last_write_time(other, time);
             fs::rename(other, f);
         }},
        {"removed", [](const std::string& f, const std::string&) { fs::remove(f); }},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.label);
        write_domain_file(before);
        age_domain_file(100);
        EXPECT_EQ(addresses("a.example."), ips({"10.0.0.1"}));
        EXPECT_TRUE(dfile_records_kept());
        e.edit(file, after);
        take_file_notices();
        const bool removed = !std::filesystem::exists(file);
        EXPECT_EQ(addresses("a.example."), removed ? ips({}) : ips({"10.0.0.7"}));
        EXPECT_EQ(addresses("b.example."), removed ? ips({}) : ips({"10.0.0.8"}));
    }
}

// A file changed within one tick of the file system's clock may change again
// without its time changing: such a file is read for every search.
TEST_F(KeptRecordsTest, RecentlyChangedFileIsNotKept) {
    // Undoes the 0 from SetUp, so a file written just now counts as too fresh to keep. TearDown
    // restores the value.
    dfile_settle_ms = 60000;
    write_domain_file("a.example.\tIN\tA\t10.0.0.1\n");
    EXPECT_EQ(addresses("a.example."), ips({"10.0.0.1"}));
    EXPECT_FALSE(dfile_records_kept());
    // Again the same length and written right after the first, perhaps with the same time. Only a
    // fresh read can tell the two apart.
    write_domain_file("a.example.\tIN\tA\t10.0.0.7\n");
    EXPECT_EQ(addresses("a.example."), ips({"10.0.0.7"}));
}

TEST_F(KeptRecordsTest, FileRewrittenByTheUpdaterIsReadAgain) {
    write_domain_file("a.example.\t3600\tIN\tA\t10.0.0.1\nb.example.\t3600\tIN\tA\t10.0.0.2\n");
    age_domain_file(100);
    EXPECT_EQ(addresses("a.example."), ips({"10.0.0.1"}));
    EXPECT_TRUE(dfile_records_kept());
    // For a the address changes, for b only the TTL. In both cases the learned record must replace
    // the old one and not stand beside it.
    cache_add({record("a.example.", 300, TYPE_A, AddressData{dotted("10.0.0.9")}),
               record("b.example.", 300, TYPE_A, AddressData{dotted("10.0.0.2")})});
    run_update();
    EXPECT_FALSE(dfile_records_kept()) << "replacing the file drops the kept records";
    EXPECT_EQ(addresses("a.example."), ips({"10.0.0.9"})) << read_domain_file();
    // The search before this one read the new file and may have kept its records; this one must
    // give the same answer from them.
    EXPECT_EQ(addresses("a.example."), ips({"10.0.0.9"}));
    EXPECT_TRUE(dfile_records_kept());
    auto b = ask("b.example.", TYPE_A);
    ASSERT_EQ(b.size(), 1u) << "the old copy is replaced";
    // 300 is the learned TTL. The old copy would show about 3500, its 3600 less the 100 s of age.
    EXPECT_NEAR(b[0].ttl, 300, 1);
}

TEST_F(KeptRecordsTest, KeptRecordsAgeWithTheCachePass) {
    write_domain_file("a.example.\t3600\tIN\tA\t10.0.0.1\n");
    age_domain_file(100);
    cache_pass_time = 0;
    auto first = ask("a.example.", TYPE_A);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NEAR(first[0].ttl, 3500, 1);
    ASSERT_TRUE(dfile_records_kept());
    // Moves the pass time ahead without touching the file, so the kept records stay valid and only
    // their age grows: 3600 - 100 - 400 gives 3100.
    cache_pass_time = platform::calendar_time() + 400;
    auto later = ask("a.example.", TYPE_A);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_NEAR(later[0].ttl, 3100, 1);
    // An age of about 4100 s is more than the 3600 the record started with.
    cache_pass_time = platform::calendar_time() + 4000;
    EXPECT_EQ(ask("a.example.", TYPE_A).at(0).ttl, 0) << "an aged TTL stops at 0";
}

TEST_F(KeptRecordsTest, AnotherSuffixReadsTheFileAgain) {
    // The owner has no closing dot and no origin line, so its full name depends on the suffix:
    // "host." without one, "host.example." with "example.".
    write_domain_file("host\tIN\tA\t10.0.0.1\n");
    age_domain_file(100);
    EXPECT_EQ(addresses("host.example."), ips({}));
    EXPECT_EQ(addresses("host."), ips({"10.0.0.1"}));
    // The file is unchanged, yet the kept names were built without this suffix. Going by the file
    // alone would miss the record.
    resolver.suffix = "example.";
    EXPECT_EQ(addresses("host.example."), ips({"10.0.0.1"}))
        << "the suffix is the origin of names read without one";
}

TEST(DomainFileName, TemporaryName) {
    // Only the extension is replaced, so the temporary file stays in the same directory, with
    // either kind of path separator.
    EXPECT_EQ(dfile_temp_name("/domain.txt"), "/domain.tmp");
    EXPECT_EQ(dfile_temp_name("C:\\NET\\HOSTS.DAT"), "C:\\NET\\HOSTS.tmp");
}

} // namespace
} // namespace quoll::domain::test
