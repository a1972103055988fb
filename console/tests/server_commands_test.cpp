// "hostname", and "start" and "stop" with their server subcommands.
#include <gtest/gtest.h>

#include <string>

#include "console/command.h"
#include "console/console.h"
#include "console/server_commands.h"
#include "kernel/heap.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::console {
namespace {

// Runs console command lines through the main command table and checks both the return code and
// the captured text. Every test starts with host_name pointing at a heap copy of "unknown", and
// the pointer that was there before is put back afterwards, so a name set by one test does not
// reach the next.
class ServerCommandsTest : public quoll::testing::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        saved = host_name;
        host_name = kernel::string_copy("unknown");
    }
    void TearDown() override {
        // Frees the name the test ended with, which may be one the command stored, so host_name
        // must hold kernel heap memory here.
        kernel::heap_free(host_name);
        host_name = saved;
        KernelTest::TearDown();
    }
    int run(const std::string& text) {
        // The parser takes a writable char*, so the caller's text is copied first.
        std::string copy = text;
        return command_parse(main_command_table, copy.data(), nullptr);
    }
    char* saved = nullptr;
};

TEST_F(ServerCommandsTest, HostnameShowsAndSets) {
    quoll::testing::OutputCapture out;
    EXPECT_EQ(run("hostname"), 0);
    EXPECT_EQ(out.take(), "unknown\n");
    // The trailing dot is dropped from the stored name. Setting prints nothing, as the next
    // capture holds only the later query's line.
    EXPECT_EQ(run("hostname quoll.example."), 0);
    EXPECT_STREQ(host_name, "quoll.example");
    EXPECT_EQ(run("hostname"), 0);
    EXPECT_EQ(out.take(), "quoll.example\n");
}

TEST_F(ServerCommandsTest, StartAndStopNameTheirServers) {
    quoll::testing::OutputCapture out;
    EXPECT_NE(run("start"), 0);
    EXPECT_EQ(out.take(), "Usage: start <servername>\n");
    EXPECT_NE(run("start gopher"), 0);
    std::string list = out.take();
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(list.rfind("valid subcommands:\n", 0), 0u) << list;
    EXPECT_NE(list.find("ftp"), std::string::npos) << list;
    EXPECT_NE(run("stop gopher"), 0);
    EXPECT_NE(out.take().find("ftp"), std::string::npos);
    EXPECT_NE(run("start ftp 0"), 0);
    EXPECT_EQ(out.take(), "ftp_start: port 0 is not a port\n");
}

TEST_F(ServerCommandsTest, FtpSettingsAreMainTableRows) {
    quoll::testing::OutputCapture out;
    run("ftpmaxservers");
    run("ftptdisc");
    EXPECT_EQ(out.take(), "Max. concurrent FTP servers: 0\nFtp redundancy timer (sec): 0\n");
}

} // namespace
} // namespace quoll::console
