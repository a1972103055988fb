// The host's errors as critical errors: which errno raises which code on
// which drive, once per failing call, with the call's own errno kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace quoll::platform {
namespace {

// What record() was called with, oldest first, as (code, drive) pairs. It lives outside the
// fixture and outlasts a test, so SetUp empties it, and a test empties it again before its next
// expectation.
std::vector<std::pair<int, int>> raised;

void record(int code, int drive) { raised.emplace_back(code, drive); }

class CriticalErrorTest : public ::testing::Test {
protected:
    // Three drives get folders: B the test folder itself, C a folder inside it, D one that is
    // never created. Drives count from A = 1, so the tests see them as 2, 3 and 4, and A stays
    // without a folder.
    void SetUp() override {
        char pattern[] = "/tmp/quoll_critical_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const char* old = std::getenv("VEXDRIVES");
        had = old != nullptr;
        if (old) saved = old;
        const std::string drives = "B=" + dir + ",C=" + dir + "/c,D=" + dir + "/missing";
        std::filesystem::create_directory(dir + "/c");
        setenv("VEXDRIVES", drives.c_str(), 1);
        Environment env;
        std::string error;
        // Setting the variable is not enough: this read is what makes host_path and the drive
        // functions use the new folders, so it has to follow setenv.
        ASSERT_TRUE(environment_read(env, error)) << error;
        raised.clear();
        critical_error_install(record);
    }
    // The handler goes first, then the old VEXDRIVES comes back and is read again, or later tests
    // in the same process would resolve drives into a deleted folder.
    void TearDown() override {
        critical_error_install(nullptr);
        if (had) setenv("VEXDRIVES", saved.c_str(), 1);
        else unsetenv("VEXDRIVES");
        Environment env;
        std::string error;
        environment_read(env, error);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string saved;
    bool had = false;
};

TEST_F(CriticalErrorTest, CodesOfTheHostsErrors) {
    struct Case {
        int error;
        const char* where; // below the test folder
        bool writing;
        int code;
    };
    // A code of -1 means no critical error. The same errno can go either way: ENOENT is code 2
    // below D, whose folder is missing, and -1 below C, whose folder exists. EIO depends on the
    // direction, 10 for a write and 11 for a read.
    const Case cases[] = {
        {EROFS, "/c/x", true, 0},       {ENOMEDIUM, "/c/x", false, 2}, {EIO, "/c/x", true, 10},
        {EIO, "/c/x", false, 11},       {ENOENT, "/missing/x", false, 2}, {ENOTDIR, "/missing/a/b", true, 2},
        {ENOENT, "/c/x", false, -1},    {ENOSPC, "/c/x", true, -1},    {EACCES, "/c/x", true, -1},
        {EDQUOT, "/c/x", true, -1},     {EINVAL, "/missing/x", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.where) + " errno " + std::to_string(c.error));
        EXPECT_EQ(critical_error_code(c.error, dir + c.where, c.writing), c.code);
    }
}

TEST_F(CriticalErrorTest, DrivesOfHostPaths) {
    EXPECT_EQ(drive_holding(dir + "/c/sub/f"), 3);
    EXPECT_EQ(drive_holding(dir + "/missing/f"), 4);
    EXPECT_EQ(drive_holding(dir + "/other"), 2);
    EXPECT_EQ(drive_holding(dir + "/cx"), 2); // a folder named like C's, but not below it
    // Outside every named folder: the first drive left at the host root.
    EXPECT_EQ(drive_holding("/etc/passwd"), 1);
    // D is named but its folder is absent. C's folder exists, and drive 5 has no folder named,
    // which does not count as missing.
    EXPECT_TRUE(drive_folder_missing(4));
    EXPECT_FALSE(drive_folder_missing(3));
    EXPECT_FALSE(drive_folder_missing(5));
}

TEST_F(CriticalErrorTest, AFailingOpenRaisesItOnceAndKeepsItsErrno) {
    errno = 0;
    EXPECT_EQ(file_open(host_path("D:\\log.txt"), "rt"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(raised, (std::vector<std::pair<int, int>>{{2, 4}}));
    raised.clear();
    EXPECT_EQ(file_open(host_path("C:\\absent.txt"), "rt"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(raised.empty()) << "a missing file on a drive that is there is no critical error";
    EXPECT_EQ(host_open(host_path("D:\\new.txt"), O_WRONLY | O_CREAT), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(raised, (std::vector<std::pair<int, int>>{{2, 4}}));
    raised.clear();
    // A descriptor's path is found from the descriptor.
    int fd = ::open((dir + "/c").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The check is told the descriptor and the direction, and takes the error from errno. A read
    // with EIO below C gives code 11 on drive 3.
    errno = EIO;
    critical_error_check(fd, false);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    EXPECT_EQ(raised, (std::vector<std::pair<int, int>>{{11, 3}}));
}

} // namespace
} // namespace quoll::platform
