/*
 * Gives each mail test a throwaway mail store and the means to fill it and read back what the mail
 * code left there. SetUp creates the folder, points the settings into it and resets the SMTP and
 * resolver state; TearDown resets that state again, restores the host name and deletes the folder.
 * The file helpers take paths relative to root, so they work only between those two calls. The
 * mailbox readers build on read(): one parses and checks the index, the other masks dates so that
 * texts can be compared whole.
 */
#include "mail/tests/mail_test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>

#include "console/config.h"
#include "console/console.h"
#include "domain/resolver.h"
#include "kernel/heap.h"
#include "mail/mail_files.h"
#include "mail/smtp_settings.h"
#include "platform/platform.h"

namespace quoll::mail::testing {

namespace fs = std::filesystem;

void MailTest::SetUp() {
    KernelTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/quoll_mail_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // Comes before the paths are set, since a later reset would undo them.
    console::config_reset_defaults();
    const std::pair<const char*, const char*> paths[] = {
        {"Spoolqdir", "spool"}, {"Maillog", "spool/mail.log"}, {"Mailspool", "spool/mail"},
        {"Mailqdir", "spool/mqueue"}, {"Routeqdir", "spool/rqueue"}, {"Alias", "alias"},
        {"Rewritefile", "spool/rewrite"}, {"LogsDir", "logs"}, {"Dfile", "domain.txt"},
        {"Mailqueue", "spool/mqueue/*.wrk"},
    };
    for (auto [key, rel] : paths) console::config_set(key, path(rel).c_str());
    for (const char* d : {"spool/mail", "spool/mqueue", "spool/rqueue", "logs"}) fs::create_directories(root / d);
    saved_host = console::host_name;
    // A heap copy, because TearDown releases it with heap_free before putting the saved pointer
    // back.
    console::host_name = kernel::string_copy("quoll.example");
    smtp_settings_reset();
    domain::resolver_reset();
}

void MailTest::TearDown() {
    // A non-fatal check, so the cleanup below still runs when a lock has leaked.
    EXPECT_EQ(mail_locks_held(), 0) << "a lock was left held";
    domain::resolver_reset();
    kernel::heap_free(console::host_name);
    console::host_name = saved_host;
    smtp_settings_reset();
    fs::remove_all(root);
    KernelTest::TearDown();
}

void MailTest::write(const std::string& rel, const std::string& text) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
}

std::string MailTest::read(const std::string& rel) const {
    // A missing file reads as an empty string; a test that must tell the two apart uses exists().
    std::ifstream in(root / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string MailTest::log() const {
    platform::file_appends_flush();
    return read("spool/mail.log");
}

std::vector<std::string> MailTest::names(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / rel)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so sorting is what lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

std::FILE* MailTest::message(const std::string& text) const {
    // The file lies outside root and disappears when closed, which is left to the caller.
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

std::vector<IndexRecord> MailTest::index_of(const std::string& name, IndexHeader* header) const {
    std::string bytes = read("spool/mail/" + name + ".ind");
    std::vector<IndexRecord> out;
    IndexHeader h;
    auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_TRUE(parse_index_header(std::span<const std::uint8_t>(p, bytes.size()), h)) << name;
    std::size_t at = INDEX_HEADER_SIZE;
    // Records vary in length, so each parse returns the bytes it used and the next starts there. A
    // result of 0 marks a damaged record and must end the loop, as at would no longer advance.
    while (at < bytes.size()) {
        IndexRecord r;
        std::size_t n = parse_index_record(std::span<const std::uint8_t>(p + at, bytes.size() - at), r);
        EXPECT_GT(n, 0u) << "damaged record in " << name;
        if (n == 0) break;
        out.push_back(r);
        at += n;
    }
    EXPECT_EQ(out.size(), h.count) << name;
    if (header) *header = h;
    return out;
}

std::string MailTest::mailbox(const std::string& name) const {
    // Multiline lets ^ and $ match at each line, and [ \d]\d also takes a day padded with a space:
    // "From joe Thu Jan  1 00:00:00 1970" becomes "From joe DATE".
    static const std::regex date(R"(^(From [^\n]*) \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$)", std::regex::multiline);
    return std::regex_replace(read("spool/mail/" + name + ".txt"), date, "$1 DATE");
}

} // namespace quoll::mail::testing
