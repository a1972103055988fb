// The "domain" command and its "cache" subcommands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/resolver.h"
#include "domain/tests/domain_test_env.h"

namespace quoll::domain::test {
namespace {

// Drives domain_command through an argument vector and checks its printed text, its result code
// and what it leaves in resolver, name_servers and memory_cache. Each test goes through run(),
// which builds the arguments, makes the call and hands back the captured output. Within a test the
// commands share state, so a later expectation often depends on an earlier command and the steps
// can't be reordered freely. Tests that need records write a domain file first or add them to the
// cache directly.
class DomainCommandTest : public DomainTest {
protected:
    // Runs "domain <words>" and returns what it printed.
    std::string run(const std::vector<std::string>& words, int* result = nullptr) {
        // Capture has to start before the command is called, or its first output would be missed.
        quoll::testing::OutputCapture capture;
        std::vector<std::string> storage{"domain"};
        storage.insert(storage.end(), words.begin(), words.end());
        std::vector<char*> argv;
        // The pointers refer into storage, so they are collected only once it has its final size;
        // growing the vector afterwards could move the strings and leave argv dangling.
        for (auto& w : storage) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The count leaves out the closing null pointer: run({"suffix", "none"}) passes 3, with
        // argv[3] null.
        int r = domain_command(static_cast<int>(storage.size()), argv.data(), nullptr);
        quoll::testing::run_others();
        if (result) *result = r;
        return capture.take();
    }
};

TEST_F(DomainCommandTest, MissingOrUnknownSubcommand) {
    EXPECT_EQ(run({}), "\"domain\" - takes at least one argument\n");
    std::string out = run({"frobnicate"});
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // listing may vary.
    EXPECT_EQ(out.rfind("valid subcommands:\n", 0), 0u) << out;
    EXPECT_NE(out.find("addserver"), std::string::npos);
    EXPECT_EQ(run({"addserver"}), "Usage: add <hostid>\n");
    EXPECT_EQ(run({"query"}), "Usage: query <hostid>\n");
}

struct SuffixCase {
    std::vector<std::string> words;
    const char* output;
    int result;
    // Compared after every row, so a rejected or display-only command is also shown to leave the
    // suffix alone.
    const char* suffix_after;
};

TEST_F(DomainCommandTest, Suffix) {
    // The rows run in order on one resolver: "example." is stored by the fifth, printed by the
    // sixth and cleared by "none" in the last.
    const SuffixCase cases[] = {
        {{"suffix"}, "No domain suffix defined.\n", 0, ""},
        {{"suffix", "example"}, " example is not a valid suffix.\n", 1, ""},
        {{"suffix", "."}, " . is not a valid suffix.\n", 1, ""},
        {{"suffix", "a..b."}, " a..b. is not a valid suffix.\n", 1, ""},
        {{"suffix", "example."}, "", 0, "example."},
        {{"suffix"}, "example.\n", 0, "example."},
        {{"suffix", "none"}, "", 0, ""},
    };
    for (const auto& c : cases) {
        // No row expects -9, so a result that was never written can't pass.
        int r = -9;
        EXPECT_EQ(run(c.words, &r), c.output) << c.words.back();
        EXPECT_EQ(r, c.result) << c.words.back();
        EXPECT_EQ(resolver.suffix, c.suffix_after) << c.words.back();
    }
}

TEST_F(DomainCommandTest, ServerListAddDropAndList) {
    EXPECT_EQ(run({"addserver", "192.0.2.53"}), "");
    EXPECT_EQ(run({"addserver", "192.0.2.53", "2"}), "");
    EXPECT_EQ(run({"add", "192.0.2.54"}), "") << "the first row that begins with the word";
    // New servers go to the front, and a repeated address gets its own entry. The optional
    // argument 2 gives an srtt of 2000, where the default is 15000; with mdev 0 the timeout equals
    // srtt.
    EXPECT_EQ(run({"list"}),
              "Server address          srtt    mdev    timeout  queries responses timeouts\n"
              "192.0.2.54             15000       0     15000         0         0         0\n"
              "192.0.2.53              2000       0      2000         0         0         0\n"
              "192.0.2.53             15000       0     15000         0         0         0\n");
    int r = 0;
    EXPECT_EQ(run({"dropserver", "192.0.2.53"}, &r), "");
    EXPECT_EQ(r, 0);
    // ASSERT stops the test here if the count is wrong, since indexing entry 1 would otherwise run
    // past the end.
    ASSERT_EQ(name_servers.size(), 2u);
    // The 2000 entry stood ahead of the 15000 one, so the survivor's srtt tells which duplicate
    // was dropped.
    EXPECT_EQ(name_servers[1].srtt, 15000u) << "the first entry with the address goes";
    EXPECT_EQ(run({"drop", "192.0.2.99"}, &r), "Not found\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run({"addserver", "nohost"}, &r), "Resolver nohost unknown\n");
    EXPECT_EQ(r, 1);
}

TEST_F(DomainCommandTest, AddserverByNameFromTheDomainFile) {
    write_domain_file("ns1.example.\tIN\tA\t192.0.2.5\n");
    EXPECT_EQ(run({"addserver", "ns1.example."}), "");
    ASSERT_EQ(name_servers.size(), 1u);
    EXPECT_EQ(name_servers[0].address, dotted("192.0.2.5"));
}

TEST_F(DomainCommandTest, SettingsShowTheirLabels) {
    const std::pair<const char*, const char*> rows[] = {
        {"maxclients", "max. simultaneous DNS processes: 6\n"},
        {"retries", "server retries: 2\n"},
    };
    for (const auto& [word, shown] : rows) EXPECT_EQ(run({word}), shown);
    // Only the label is checked for these settings, so their current values don't matter to the
    // test.
    const char* labelled[][2] = {
        {"maxwait", "Server response timeout limit (sec)"},
        {"subnet", "Translate subnet and broadcast addresses"},
        {"trace", "server trace"},
        {"translate", "Translate IP address to host names"},
        {"ttl", "ttl of nameserver answers (seconds)"},
        {"update", "update domain file"},
        {"verbose", "Verbose translation of host names"},
    };
    for (const auto& row : labelled) {
        std::string out = run({row[0]});
        EXPECT_EQ(out.rfind(std::string(row[1]) + ":", 0), 0u) << out;
    }
    run({"retries", "5"});
    EXPECT_EQ(resolver.retries, 5);
    run({"trace", "on"});
    // The word "on" is stored as the number 1.
    EXPECT_EQ(resolver.trace, 1);
    run({"ttl", "3600"});
    EXPECT_EQ(resolver.ttl, 3600);
}

TEST_F(DomainCommandTest, CacheSubcommands) {
    EXPECT_EQ(run({"cache"}), "\"cache\" - takes at least one argument\n");
    EXPECT_EQ(run({"cache", "size"}), "memory cache size: 20\n");
    run({"cache", "size", "0"});
    EXPECT_EQ(resolver.cache_size, 20) << "a size of 0 keeps the old one";
    run({"cache", "size", "-3"});
    EXPECT_EQ(resolver.cache_size, 20);
    for (int i = 0; i < 5; ++i) cache_add({record("c" + std::to_string(i) + ".example.", 60, TYPE_A, AddressData{static_cast<std::uint32_t>(i)})});
    run({"cache", "size", "2"});
    EXPECT_EQ(resolver.cache_size, 2);
    EXPECT_EQ(memory_cache.size(), 2u) << "a smaller size trims at once";
    // Of c0 to c4 the two added last survive, listed newest first.
    EXPECT_EQ(run({"cache", "list"}), "c4.example.\t60\tIN\tA\t0.0.0.4\nc3.example.\t60\tIN\tA\t0.0.0.3\n");
    run({"cache", "dump"});
    // Dumping empties the cache in memory, which is why the next list prints nothing.
    EXPECT_TRUE(memory_cache.empty());
    EXPECT_EQ(run({"cache", "list"}), "");
    EXPECT_EQ(run({"cache", "wait"}), "time before file update (seconds): 300\n");
    EXPECT_EQ(run({"cache", "clean"}).rfind("discard expired records:", 0), 0u);
}

TEST_F(DomainCommandTest, QueryListsEveryRecordOfTheName) {
    // Without TTLs: those from the file age by the second while the test runs.
    write_domain_file("host.example.\tIN\tA\t192.0.2.10\n"
                      "host.example.\tIN\tHINFO\tPC\tDOS\n"
                      "10.2.0.192.IN-ADDR.ARPA.\tIN\tPTR\thost.example.\n");
    // The PTR record belongs to the reversed name, so it isn't listed here. This query also leaves
    // the host's records in the cache for the next one.
    EXPECT_EQ(run({"query", "host.example."}),
              "host.example.\tIN\tA\t192.0.2.10\nhost.example.\tIN\tHINFO\tPC\tDOS\n");
    // The cache answers first: the address is found in it through the A record.
    EXPECT_EQ(run({"query", "192.0.2.10"}), "host.example.\tIN\tA\t192.0.2.10\n");
    cache_dump();
    EXPECT_EQ(run({"query", "192.0.2.10"}),
              "host.example.\tIN\tA\t192.0.2.10\n10.2.0.192.IN-ADDR.ARPA.\tIN\tPTR\thost.example.\n");
    EXPECT_EQ(run({"query", "nobody.example."}), "");
}

TEST_F(DomainCommandTest, LookShowsMatchingLines) {
    write_domain_file("host.example.\tIN\tA\t192.0.2.10\nother.example.\tIN\tA\t192.0.2.11\n");
    // The upper-case word matches the lower-case name, so case is ignored, and the line for
    // other.example. is left out.
    EXPECT_EQ(run({"look", "HOST"}), "host.example.\tIN\tA\t192.0.2.10\n");
}

TEST_F(DomainCommandTest, DnsSwitchWithoutUdpStaysOff) {
    // Without an argument the subcommand prints the current state.
    EXPECT_EQ(run({"dns"}), "off\n");
}

} // namespace
} // namespace quoll::domain::test
