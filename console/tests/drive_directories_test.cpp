// Per-drive current directories and the joining of local names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "console/drive_directories.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::console {
namespace {

namespace fs = std::filesystem;

struct JoinCase {
    const char* current;
    const char* name;
    const char* joined;
};

TEST(PathJoinLocal, WalksBelowTheCurrentDirectory) {
    const JoinCase cases[] = {
        {"C:/home/ftp", "file.txt", "C:/home/ftp/file.txt"},
        {"C:/home/ftp/", "file.txt", "C:/home/ftp/file.txt"},
        {"C:/home/ftp", "sub\\deep\\x.bin", "C:/home/ftp/sub/deep/x.bin"},
        {"C:/home/ftp", "./a/./b", "C:/home/ftp/a/b"},
        {"C:/home/ftp", "../other", "C:/home/other"},
        {"C:/home", "../../../..", "C:/"},
        {"C:/", "..", "C:/"},
        {"C:/home", "", "C:/home"},
        // Absolute names and names with a drive stand as they are.
        {"C:/home", "/etc/hosts", "/etc/hosts"},
        {"C:/home", "D:data.txt", "D:data.txt"},
        {"C:/home", "\\top\\x", "/top/x"},
    };
    for (const JoinCase& c : cases) {
        const char* joined = path_join_local(c.current, c.name);
        ASSERT_NE(joined, nullptr) << c.name;
        EXPECT_STREQ(joined, c.joined) << c.current << " + " << c.name;
    }
}

TEST(PathJoinLocal, RefusesAPathLongerThanItsAreaNeverCuts) {
    std::string base = "C:/" + std::string(100, 'd');
    std::string name(LOCAL_PATH_MAX - static_cast<int>(base.size()) - 1, 'n');
    const char* fits = path_join_local(base.c_str(), name.c_str());
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(std::string(fits).size(), static_cast<std::size_t>(LOCAL_PATH_MAX));
    errno = 0;
    EXPECT_EQ(path_join_local(base.c_str(), (name + "x").c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(path_join_local("C:/", ("/" + std::string(200, 'a')).c_str()), nullptr);
}

class DriveDirectoriesTest : public quoll::testing::KernelTest {
protected:
    void SetUp() override {
        // The command session's record, made by whichever test first
        // needs it, is counted by none.
        command_directories_free();
        KernelTest::SetUp();
        char pattern[] = "/tmp/quoll_dirs_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        top = pattern;
        fs::create_directories(top / "sub" / "deep");
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd = cwd;
        ASSERT_EQ(chdir((top / "sub").c_str()), 0);
        directories_init(&d);
    }
    void TearDown() override {
        directories_free(&d);
        command_directories_free();
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        std::error_code ec;
        fs::remove_all(top, ec);
        KernelTest::TearDown();
    }
    // Every drive is the host root here: "C:" and the host path.
    std::string on_c(const fs::path& p) { return "C:" + p.string(); }

    fs::path top;
    std::string saved_cwd;
    DriveDirectories d;
};

TEST_F(DriveDirectoriesTest, StartsAtTheHostsWorkingDirectory) {
    EXPECT_EQ(d.drive, 3);
    EXPECT_EQ(std::string(d.current), on_c(top / "sub"));
    EXPECT_EQ(d.current, d.directory[3]);
}

TEST_F(DriveDirectoriesTest, ChangesOnlyToWhatExists) {
    EXPECT_EQ(directories_change("deep", &d), 1);
    EXPECT_EQ(std::string(d.current), on_c(top / "sub" / "deep"));
    EXPECT_EQ(directories_change("..\\..", &d), 1);
    EXPECT_EQ(std::string(d.current), on_c(top));
    EXPECT_EQ(directories_change("missing", &d), 0);
    EXPECT_EQ(std::string(d.current), on_c(top));
    EXPECT_EQ(directories_change((top / "sub" / "deep").c_str(), &d), 1);
    EXPECT_EQ(std::string(d.current), on_c(top / "sub" / "deep"));
    // ".." at a drive's root stays there.
    EXPECT_EQ(directories_change("/", &d), 1);
    EXPECT_EQ(directories_change("..", &d), 1);
    EXPECT_STREQ(d.current, "C:/");
}

TEST_F(DriveDirectoriesTest, EachDriveKeepsItsOwnDirectory) {
    EXPECT_EQ(directories_change("deep", &d), 1);
    // A drive not yet visited starts at its root (only the current drive
    // holds the working directory), even when the change asked for does
    // not exist.
    EXPECT_EQ(directories_change("d:missing", &d), 0);
    EXPECT_EQ(d.drive, 4);
    EXPECT_STREQ(d.current, "D:/");
    EXPECT_EQ(directories_change("C:", &d), 1);
    EXPECT_EQ(std::string(d.current), on_c(top / "sub" / "deep"));
    // A path too long for its area is no directory.
    EXPECT_EQ(directories_change(std::string(200, 'x').c_str(), &d), 0);
    EXPECT_EQ(std::string(d.current), on_c(top / "sub" / "deep"));
}

} // namespace
} // namespace quoll::console
