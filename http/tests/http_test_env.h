// A document root in a temporary folder for the HTTP server tests: every
// path setting of the server points into it, the clock stands still, the
// host is "quoll.test", and each request is served by its own "HTTP
// Server" process over a local socket pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/kernel_fixture.h"

namespace quoll::http::testing {

constexpr std::int64_t NOW = 1000000000;       // Sun, 09 Sep 2001 01:46:40 GMT
constexpr std::int64_t FILE_TIME = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::uint16_t PORT = 8080;

// Words of stack, of the last connection served.
extern unsigned deepest_stack;
// A process entry that serves socket s on PORT and records deepest_stack.
void serve_entry(int s, void*, void*);

std::string read_file(const std::filesystem::path& p);

class HttpRootTest : public quoll::testing::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    void access(const std::string& rules) const;
    void write_file(const std::filesystem::path& relative, const std::string& content,
                    std::int64_t mtime = FILE_TIME) const;
    static void set_time(const std::filesystem::path& p, std::int64_t mtime);

    // Sends request and returns every byte the server wrote before closing.
    std::string exchange(const std::string& request);
    std::string get(const std::string& url, const std::string& headers = "");
    std::string post(const std::string& url, const std::string& body, const std::string& headers = "");

    std::filesystem::path dir;
    std::filesystem::path www;
    std::filesystem::path stats;
    char* saved_host = nullptr;
};

} // namespace quoll::http::testing
