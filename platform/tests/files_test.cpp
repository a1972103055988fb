// DOS paths onto host paths, and the host open with its refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"

namespace quoll::platform {
namespace {

namespace fs = std::filesystem;

TEST(HostPath, SeparatorsAndDrives) {
    struct Case {
        const char* dos;
        const char* host;
    };
    const Case cases[] = {
        {"/dir\\file.txt", "/dir/file.txt"},
        {"C:\\x\\com1", "/x/com1"},
        {"c:/x/y", "/x/y"},
        {"D:", "/"},
        {"Z:name", "/name"},
        {"rel\\sub/file", "rel/sub/file"},
        {"a//b\\\\c", "a/b/c"},
        {"/", "/"},
        {"", ""},
        {"1:x", "1:x"},
    };
    for (const Case& c : cases) EXPECT_EQ(host_path(c.dos), c.host) << c.dos;
}

TEST(HostPath, DrivesFromVexdrives) {
    const char* old = std::getenv("VEXDRIVES");
    std::string saved = old ? old : "";
    setenv("VEXDRIVES", "C=/srv/quoll,d=/mnt/data/", 1);
    Environment env;
    std::string error;
    ASSERT_TRUE(environment_read(env, error)) << error;
    EXPECT_EQ(host_path("C:\\spool\\mail"), "/srv/quoll/spool/mail");
    EXPECT_EQ(host_path("c:/logs"), "/srv/quoll/logs");
    EXPECT_EQ(host_path("C:"), "/srv/quoll/");
    EXPECT_EQ(host_path("D:\\x"), "/mnt/data/x");
    EXPECT_EQ(host_path("E:\\x"), "/x");
    EXPECT_EQ(host_path("/spool"), "/spool");
    if (old) setenv("VEXDRIVES", saved.c_str(), 1);
    else unsetenv("VEXDRIVES");
    ASSERT_TRUE(environment_read(env, error)) << error;
    EXPECT_EQ(host_path("C:\\x"), "/x");
}

class FileOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quoll_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/f.txt";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string contents() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void put(const char* mode, const char* text) {
        std::FILE* f = file_open(path, mode);
        ASSERT_NE(f, nullptr) << mode;
        std::fputs(text, f);
        std::fclose(f);
    }
    std::string dir;
    std::string path;
};

TEST_F(FileOpenTest, ModesTruncateAppendAndUpdate) {
    put("wt", "hello\n");
    put("wb", "new\n");
    EXPECT_EQ(contents(), "new\n");
    put("at", "more\n");
    put("ab+", "end\n");
    EXPECT_EQ(contents(), "new\nmore\nend\n");

    std::FILE* f = file_open(path, "rt+");
    ASSERT_NE(f, nullptr);
    std::fputs("NEW", f);
    std::fclose(f);
    EXPECT_EQ(contents(), "NEW\nmore\nend\n");

    f = file_open(path, "rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);
    EXPECT_STREQ(buf, "NEW");
    EXPECT_EQ(std::fputc('x', f), EOF); // read-only
    std::fclose(f);
}

TEST_F(FileOpenTest, ReadOfMissingFileAndExclusiveCreate) {
    errno = 0;
    EXPECT_EQ(file_open(path, "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(path));
    put("wx", "x");
    errno = 0;
    EXPECT_EQ(file_open(path, "wx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(FileOpenTest, BadModesAreRefused) {
    put("w", "x");
    for (const char* mode : {"", "q", "rw", "r+z"}) {
        errno = 0;
        EXPECT_EQ(file_open(path, mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
    EXPECT_EQ(file_open(path, nullptr), nullptr);
}

TEST_F(FileOpenTest, CloseOnExec) {
    for (const char* mode : {"w", "r", "a+"}) {
        std::FILE* f = file_open(path, mode);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) << mode;
        std::fclose(f);
    }
}

TEST_F(FileOpenTest, DevicesAreRefusedAndLeftAlone) {
    // Writing to a device through "w" must not get as far as the device.
    errno = 0;
    EXPECT_EQ(file_open("/dev/null", "w"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(file_open("/dev/tty", "r"), nullptr);
    // A directory may be opened for reading, never for writing.
    std::FILE* f = file_open(dir, "r");
    EXPECT_NE(f, nullptr);
    if (f) std::fclose(f);
    errno = 0;
    EXPECT_EQ(file_open(dir, "w"), nullptr);
    EXPECT_EQ(errno, EISDIR);
}

} // namespace
} // namespace quoll::platform
