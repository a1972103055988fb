// The domain file on disk: the search, the merge of learned records by the
// "domain update" process, and its interlock with searches.
#include "domain/domain_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console/config.h"
#include "console/console.h"
#include "domain/domain_file_format.h"
#include "domain/resolver.h"
#include "domain/tests/domain_test_env.h"
#include "kernel/process.h"

namespace quoll::domain::test {
namespace {

std::vector<ResourceRecord> ask(const std::string& name, std::uint16_t type) {
    std::vector<ResourceRecord> qs{question(name, type, RecordSource::local_question)};
    return dfile_search(qs);
}

class DomainFileTest : public DomainTest {
protected:
    void run_update() {
        resolver.cache_wait = 0;
        domain_file_schedule();
        ASSERT_NE(dfile_updater, nullptr);
        for (int i = 0; i < 50 && dfile_updater; ++i) quoll::testing::run_others(400);
        EXPECT_EQ(dfile_updater, nullptr) << "the updater ends when no further merge is due";
    }
    std::vector<ResourceRecord> file_records() {
        DomainFileContents c = parse_domain_file(read_domain_file(), DomainFileOptions{});
        EXPECT_FALSE(c.broken);
        return c.records;
    }
};

TEST_F(DomainFileTest, SearchFindsTheRecordsOfANameWithTheirAge) {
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
    EXPECT_GE(r[0].ttl, 3499);
    EXPECT_LE(r[0].ttl, 3500);
    auto fixed = ask("fixed.example.", TYPE_A);
    ASSERT_EQ(fixed.size(), 1u);
    EXPECT_EQ(fixed[0].ttl, TTL_NONE) << "a record without TTL never ages";
    auto mx = ask("mail.example.", TYPE_MX);
    ASSERT_EQ(mx.size(), 1u);
    EXPECT_EQ(std::get<MxData>(mx[0].data).exchange, "relay") << "the exchange is kept as written";
    EXPECT_EQ(dfile_readers, 0);
}

TEST_F(DomainFileTest, SingleQuestionStopsAfterTheFirstGroup) {
    write_domain_file("a.example.\tIN\tA\t10.0.0.1\n"
                      "b.example.\tIN\tA\t10.0.0.2\n"
                      "a.example.\tIN\tA\t10.0.0.3\n");
    EXPECT_EQ(ask("a.example.", TYPE_A).size(), 1u);
    std::vector<ResourceRecord> any{question("a.example.", TYPE_ANY, RecordSource::local_question)};
    EXPECT_EQ(dfile_search(any).size(), 2u) << "a question of any type reads the whole file";
}

TEST_F(DomainFileTest, MissingOrBrokenFile) {
    EXPECT_TRUE(ask("a.example.", TYPE_A).empty());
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
    cache_add({record("old.example.", 7200, TYPE_A, AddressData{dotted("10.0.0.1")}),
               record("new.example.", 300, TYPE_A, AddressData{dotted("10.0.0.5")}),
               record("known.example.", 300, TYPE_A, AddressData{dotted("10.0.0.6")}, RecordSource::file),
               record("bad name.example.", 300, TYPE_A, AddressData{dotted("10.0.0.7")})});
    run_update();
    auto r = file_records();
    ASSERT_EQ(r.size(), 6u) << read_domain_file();
    EXPECT_EQ(r[0].name, "old.example.");
    EXPECT_NEAR(r[0].ttl, 7200, 1) << "the learned copy replaces the old one";
    EXPECT_EQ(r[1].name, "new.example.");
    EXPECT_TRUE(r[2].text.has_value());
    EXPECT_EQ(r[3].name, "keep.example.");
    EXPECT_GE(r[3].ttl, 3499);
    EXPECT_LE(r[3].ttl, 3500);
    EXPECT_EQ(r[4].name, "gone.example.");
    EXPECT_EQ(r[4].ttl, 0) << "with clean off an expired record stays";
    EXPECT_EQ(r[5].name, "fixed.example.");
    EXPECT_EQ(r[5].ttl, TTL_NONE);
    for (const auto& c : memory_cache) EXPECT_EQ(c.source, RecordSource::file) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dfile_temp_name(file)));
}

TEST_F(DomainFileTest, RewrittenFileReadsBackIntoTheSameRecords) {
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
    resolver.cache_clean = 1;
    cache_add({record("new.example.", 300, TYPE_A, AddressData{1})});
    run_update();
    auto r = file_records();
    ASSERT_EQ(r.size(), 2u) << read_domain_file();
    EXPECT_EQ(r[1].name, "stay.example.");
}

TEST_F(DomainFileTest, MissingFileIsCreated) {
    cache_add({record("new.example.", 300, TYPE_A, AddressData{1})});
    run_update();
    EXPECT_EQ(read_domain_file(), "new.example.\t300\tIN\tA\t0.0.0.1\n");
}

TEST_F(DomainFileTest, BrokenTailIsKeptAsItStands) {
    const std::string tail = "b.example.\tIN\tSOA\t( ns.example. host.example.\nc.example.\tIN\tA\t10.0.0.3\n";
    write_domain_file("a.example.\tIN\tA\t10.0.0.1\n" + tail);
    cache_add({record("new.example.", 300, TYPE_A, AddressData{1})});
    run_update();
    EXPECT_EQ(read_domain_file(), "new.example.\t300\tIN\tA\t0.0.0.1\na.example.\tIN\tA\t10.0.0.1\n" + tail);
}

TEST_F(DomainFileTest, UncreatableTemporaryFileEndsTheUpdater) {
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
    ++dfile_readers; // a search in progress
    resolver.cache_wait = 0;
    domain_file_schedule();
    quoll::testing::run_others(400);
    ASSERT_NE(dfile_updater, nullptr);
    EXPECT_EQ(dfile_writer, 1) << "the updater waits for the search";
    EXPECT_EQ(read_domain_file(), "a.example.\tIN\tA\t10.0.0.1\n") << "the file is not touched while read";

    static std::vector<ResourceRecord> found;
    static bool done = false;
    found.clear();
    done = false;
    kernel::process_create("search", 1024, [](int, void*, void*) {
        found = ask("b.example.", TYPE_A);
        done = true;
    }, 0, nullptr, nullptr, 0);
    quoll::testing::run_others(400);
    EXPECT_FALSE(done) << "a new search waits while the updater holds the file";

    --dfile_readers; // the first search ends
    kernel::event_signal(&dfile_readers, 0);
    for (int i = 0; i < 20 && (!done || dfile_updater); ++i) quoll::testing::run_others(400);
    EXPECT_TRUE(done);
    ASSERT_EQ(found.size(), 1u) << "the waiting search reads the new file";
    EXPECT_EQ(dfile_writer, 0);
    EXPECT_EQ(dfile_readers, 0);
}

TEST_F(DomainFileTest, ShutdownMakesASleepingUpdaterWriteAtOnce) {
    cache_add({record("late.example.", 300, TYPE_A, AddressData{1})});
    resolver.cache_wait = 300;
    domain_file_schedule();
    quoll::testing::run_others(400);
    ASSERT_NE(dfile_updater, nullptr);
    EXPECT_FALSE(std::filesystem::exists(file)) << "the merge waits for the quiet time";
    console::system_stopping = 1;
    dfile_shutdown();
    quoll::testing::run_others(400);
    console::system_stopping = 0;
    EXPECT_EQ(dfile_updater, nullptr);
    EXPECT_EQ(read_domain_file(), "late.example.\t300\tIN\tA\t0.0.0.1\n");
}

TEST_F(DomainFileTest, UpdateOffStartsNoUpdaterButKeepsTheTime) {
    resolver.update = 0;
    domain_file_schedule();
    EXPECT_EQ(dfile_updater, nullptr);
    EXPECT_NE(dfile_update_time, 0);
}

TEST(DomainFileName, TemporaryName) {
    EXPECT_EQ(dfile_temp_name("/domain.txt"), "/domain.tmp");
    EXPECT_EQ(dfile_temp_name("C:\\NET\\HOSTS.DAT"), "C:\\NET\\HOSTS.tmp");
}

} // namespace
} // namespace quoll::domain::test
