/*
 * Builds a throwaway document root and server configuration around each test and plays requests
 * one at a time through http_serve. SetUp points the path settings and port slot 0 at a fresh
 * temporary folder; TearDown puts the shared server and console state back before it deletes that
 * folder. get and post format the request text, and exchange carries it over a local socket pair
 * to a new process running serve_entry. Files and access rules have to be written after SetUp and
 * before the request that depends on them.
 */
#include "http/tests/http_test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <iterator>

#include "console/config.h"
#include "console/console.h"
#include "http/http_server.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "tests/support/local_pair.h"

namespace quoll::http::testing {

namespace fs = std::filesystem;

namespace {

std::int64_t fixed_clock() { return NOW; }

// An array rather than a string literal, because console::host_name is a plain char pointer.
char test_host[] = "quoll.test";

} // namespace

unsigned deepest_stack = 0;

void serve_entry(int s, void*, void*) {
    http_serve(s, PORT);
    // Taken after http_serve returns but still inside the serving process, so the figure covers
    // the whole connection.
    deepest_stack = kernel::stack_used(kernel::current_process);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void HttpRootTest::SetUp() {
    KernelTest::SetUp();
    http_reset();
    console::config_reset_defaults();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/quoll_http_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    www = dir / "www";
    stats = dir / "stats";
    for (const fs::path& p : {www, stats, dir / "hlogs", dir / "logs"}) fs::create_directories(p);
    console::config_set("Accesswww", (dir / "access.www").c_str());
    console::config_set("HttpStatsDir", stats.c_str());
    console::config_set("HLogsDir", (dir / "hlogs").c_str());
    console::config_set("LogsDir", (dir / "logs").c_str());
    access("# every request is allowed\n");
    http_ports[0].port = PORT;
    http_ports[0].drive = 'c';
    http_ports[0].root = kernel::string_copy(www.c_str());
    http_clock_for_test(fixed_clock);
    saved_host = console::host_name;
    console::host_name = test_host;
}

void HttpRootTest::TearDown() {
    console::host_name = saved_host;
    http_reset();
    http_clock_for_test(nullptr);
    console::config_reset_defaults();
    std::error_code ec;
    // The error_code overload does not throw when a file can't be removed, so the base TearDown
    // still runs.
    fs::remove_all(dir, ec);
    KernelTest::TearDown();
}

void HttpRootTest::access(const std::string& rules) const {
    std::ofstream(dir / "access.www", std::ios::binary) << rules;
}

void HttpRootTest::write_file(const fs::path& relative, const std::string& content, std::int64_t mtime) const {
    fs::path p = www / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    // The stream above is a temporary, closed at the end of its statement. Setting the time any
    // earlier would let the write replace it.
    set_time(p, mtime);
}

void HttpRootTest::set_time(const fs::path& p, std::int64_t mtime) {
    utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ASSERT_EQ(utime(p.c_str(), &times), 0);
}

std::string HttpRootTest::exchange(const std::string& request) {
    // A request from the network comes through a poll, which takes the
    // host's notices of the changes the test made before it.
    platform::poll_run(0);
    quoll::testing::LocalPair pair = quoll::testing::local_pair_open();
    quoll::testing::local_pair_send(pair.b, request);
    kernel::process_create(HTTP_PROCESS_NAME, HTTP_STACK_WORDS, serve_entry, pair.a, nullptr, nullptr, 0);
    std::string reply = quoll::testing::local_pair_read_all(pair.b);
    sock::sock_close(pair.b);
    quoll::testing::run_others();
    return reply;
}

std::string HttpRootTest::get(const std::string& url, const std::string& headers) {
    // Each header line passed in must bring its own CRLF; the last CRLF here is the blank line
    // that ends the head.
    return exchange("GET " + url + " HTTP/1.0\r\n" + headers + "\r\n");
}

std::string HttpRootTest::post(const std::string& url, const std::string& body, const std::string& headers) {
    // The length is counted from body: "a=1" gives "Content-Length: 3".
    return exchange("POST " + url + " HTTP/1.0\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
}

} // namespace quoll::http::testing
