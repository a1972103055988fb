// DOS paths onto host paths, and the host open with its refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <sys/resource.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/platform.h"

namespace quoll::platform {
namespace {

namespace fs = std::filesystem;

// These cases need VEXDRIVES to name no folder for C, D or Z, so that each of those letters leads
// to the host root.
TEST(HostPath, SeparatorsAndDrives) {
    struct Case {
        const char* dos;
        const char* host;
    };
    // Both slashes separate, and a run of them folds into one. A letter with its colon becomes the
    // root even with no slash behind it, so Z:name is /name, while the digit in 1:x makes no drive
    // and the name passes unchanged.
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
    // Copied at once, because the pointer from getenv may no longer hold the old value after
    // setenv.
    std::string saved = old ? old : "";
    // The lower-case d and the closing slash are part of the test: D:\x must come out as
    // /mnt/data/x, with neither the case nor a double slash showing.
    setenv("VEXDRIVES", "C=/srv/quoll,d=/mnt/data/", 1);
    Environment env;
    std::string error;
    ASSERT_TRUE(environment_read(env, error)) << error;
    EXPECT_EQ(host_path("C:\\spool\\mail"), "/srv/quoll/spool/mail");
    EXPECT_EQ(host_path("c:/logs"), "/srv/quoll/logs");
    EXPECT_EQ(host_path("C:"), "/srv/quoll/");
    EXPECT_EQ(host_path("D:\\x"), "/mnt/data/x");
    // A drive without a folder keeps the host root, and a path without a letter is not moved into
    // any drive's folder.
    EXPECT_EQ(host_path("E:\\x"), "/x");
    EXPECT_EQ(host_path("/spool"), "/spool");
    if (old) setenv("VEXDRIVES", saved.c_str(), 1);
    else unsetenv("VEXDRIVES");
    // Reading again must drop the folders of the first read, not add to them. The check below
    // therefore expects the suite to be started with no folder for C.
    ASSERT_TRUE(environment_read(env, error)) << error;
    EXPECT_EQ(host_path("C:\\x"), "/x");
}

TEST(HostPath, DotDotNeverLeavesItsRoot) {
    const char* old = std::getenv("VEXDRIVES");
    std::string saved = old ? old : "";
    setenv("VEXDRIVES", "C=/srv/quoll,D=/mnt/data", 1);
    Environment env;
    std::string error;
    ASSERT_TRUE(environment_read(env, error)) << error;
    struct Case {
        const char* dos;
        const char* host;
    };
    // Each ".." removes the name before it, and one with nothing left to remove is dropped at the
    // root. In c:/a/b/../../../x the first two take away b and a, the third finds nothing, and x
    // lands in /srv/quoll. A closing slash survives, and a relative name that cancels out becomes
    // "." instead of an empty string.
    const Case cases[] = {
        {"C:/../../etc/passwd", "/srv/quoll/etc/passwd"},
        {"C:..\\..\\etc", "/srv/quoll/etc"},
        {"c:/a/b/../../../x", "/srv/quoll/x"},
        {"C:/a/./b/../c/", "/srv/quoll/a/c/"},
        {"D:/x/..", "/mnt/data/"},
        {"C:/..", "/srv/quoll/"},
        {"/../../etc", "/etc"},
        {"/a/../b", "/b"},
        {"a/b/../../c", "c"},
        {"./a/.", "a"},
        {"a/..", "."},
    };
    for (const Case& c : cases) EXPECT_EQ(host_path(c.dos), c.host) << c.dos;

    // A relative name leads up only as far as the root of the drive that
    // holds the working directory.
    char pattern[] = "/tmp/quoll_updir_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path top = pattern;
    fs::create_directories(top / "one" / "two");
    // The working directory belongs to the whole process, so it is kept here and put back before
    // the folder is removed.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    setenv("VEXDRIVES", ("E=" + top.string()).c_str(), 1);
    ASSERT_TRUE(environment_read(env, error)) << error;
    ASSERT_EQ(chdir((top / "one" / "two").c_str()), 0);
    // E's root is the top folder and the working directory is one/two below it, which gives drive
    // 5 and a depth of 2.
    EXPECT_EQ(current_drive(), 5);
    EXPECT_EQ(working_directory_depth(), 2u);
    // At depth 2, two of the four leading ".." are kept and the rest dropped, so the name stops at
    // E's root. In the next case x cancels the first "..", and the one left is within the depth.
    EXPECT_EQ(host_path("../../../../etc/passwd"), "../../etc/passwd");
    EXPECT_EQ(host_path("x/../../y"), "../y");
    std::string directory;
    // The answer is relative to the drive's root and has no leading slash. A drive that does not
    // hold the working directory still succeeds, with an empty string for its root.
    EXPECT_TRUE(drive_directory(5, directory));
    EXPECT_EQ(directory, "one/two");
    EXPECT_TRUE(drive_directory(3, directory));
    EXPECT_EQ(directory, "");
    EXPECT_EQ(drive_holding((top / "one").string()), 5);
    // /usr is outside E's folder, so it falls to a drive without one, here C.
    EXPECT_EQ(drive_holding("/usr"), 3);
    EXPECT_EQ(chdir(cwd), 0);
    fs::remove_all(top);

    if (old) setenv("VEXDRIVES", saved.c_str(), 1);
    else unsetenv("VEXDRIVES");
    ASSERT_TRUE(environment_read(env, error)) << error;
}

TEST(LocalFiles, RenameNeverReplaces) {
    char pattern[] = "/tmp/quoll_rename_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path top = pattern;
    std::ofstream(top / "a") << "a";
    std::ofstream(top / "b") << "b";
    // Cleared first, so that EEXIST can only come from the refused rename. The same source is then
    // renamed to a free name, which shows that the refusal left it in place.
    errno = 0;
    EXPECT_EQ(file_rename_new((top / "a").string(), (top / "b").string()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(file_rename_new((top / "a").string(), (top / "c").string()), 0);
    EXPECT_FALSE(fs::exists(top / "a"));
    // Reading b back shows that the refused rename did not touch the target's content either.
    std::ifstream in(top / "b");
    std::string b;
    in >> b;
    EXPECT_EQ(b, "b");
    fs::remove_all(top);
}

// Gives each test a fresh folder and the name of a file in it that does not exist yet; a test
// creates it through put() or an open of its own.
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
    // Reads through a plain stream and not through file_open, so the result shows what has really
    // reached the file. A missing file also gives an empty string.
    std::string contents() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A failed ASSERT here ends put() but not the test that called it. Closing the file flushes
    // the text, so contents() may be called right after.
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

    // Update mode opens at the start without truncating: the three bytes of NEW replace new, and
    // the rest of the file stays.
    std::FILE* f = file_open(path, "rt+");
    ASSERT_NE(f, nullptr);
    std::fputs("NEW", f);
    std::fclose(f);
    EXPECT_EQ(contents(), "NEW\nmore\nend\n");

    f = file_open(path, "rb");
    ASSERT_NE(f, nullptr);
    // Filled with zeros, so the three bytes read are followed by a terminator for the string
    // comparison.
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
    // The failed read must not have created the file. The exclusive create that follows relies on
    // that as well: "wx" works the first time and meets EEXIST the second.
    EXPECT_FALSE(fs::exists(path));
    put("wx", "x");
    errno = 0;
    EXPECT_EQ(file_open(path, "wx"), nullptr);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(FileOpenTest, BadModesAreRefused) {
    // The file has to exist, or a mode starting with r could fail with ENOENT before its spelling
    // mattered.
    put("w", "x");
    // An empty mode, an unknown letter, two access letters together, and a stray letter behind a
    // valid mode.
    for (const char* mode : {"", "q", "rw", "r+z"}) {
        errno = 0;
        EXPECT_EQ(file_open(path, mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
    EXPECT_EQ(file_open(path, nullptr), nullptr);
}

TEST_F(FileOpenTest, CloseOnExec) {
    // The order matters: "w" creates the file that "r" then needs.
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
    // The errno tells a directory apart from a device: EISDIR here, EINVAL for /dev/null above.
    EXPECT_EQ(file_open(dir, "w"), nullptr);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(FileOpenTest, StampsTellStatesOfAFileApart) {
    put("w", "one");
    FileStamp by_name;
    ASSERT_TRUE(file_stamp(path, by_name));
    std::FILE* f = file_open(path, "r");
    ASSERT_NE(f, nullptr);
    FileStamp open_file;
    EXPECT_TRUE(file_stamp(f, open_file));
    std::fclose(f);
    // A stamp taken by name and one taken from an open file must be equal for an unchanged file,
    // so that either kind can be compared with the other.
    EXPECT_EQ(by_name, open_file);
    EXPECT_EQ(by_name.size, 3);
    EXPECT_EQ(file_stamp_time(by_name), [&] {
        std::FILE* g = file_open(path, "r");
        std::int64_t t = file_modified_time(g);
        std::fclose(g);
        return t;
    }());

    auto time = fs::last_write_time(path);
    put("w", "two");
    // The new text has the old length and the modified time is set back, so neither can show the
    // rewrite. The host's own status-change time still moves, and a program cannot set that one
    // back this way.
    fs::last_write_time(path, time);
    FileStamp rewritten;
    ASSERT_TRUE(file_stamp(path, rewritten));
    EXPECT_NE(rewritten, by_name) << "the same size and time, but changed since";

    FileStamp none;
    EXPECT_FALSE(file_stamp(dir, none)) << "a directory";
    EXPECT_FALSE(file_stamp(dir + "/missing", none));
}

// A stamp is settled once both its times are older than the given number of milliseconds. At 60
// seconds old it passes a limit of 30000 and fails one of 90000, and one recent time out of the
// two is enough to fail it.
TEST(FileStampSettled, RecentChangesAndWholeSeconds) {
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    const std::int64_t second = 1000000000;
    const std::int64_t now_ns = std::int64_t(now.tv_sec) * second + now.tv_nsec;
    // The start of the current second, less than a second before the clock reading. With no
    // fraction in the times, even a limit of 0 ms is not enough at that age, while five seconds
    // more are.
    const std::int64_t whole = std::int64_t(now.tv_sec) * second;
    struct Case {
        std::int64_t modified, changed;
        std::uint32_t ms;
        bool settled;
    } cases[] = {
        // Margins of seconds: the test may be held up between its clock
        // reading and the one of the check.
        {now_ns - 60 * second, now_ns - 60 * second, 30000, true},
        {now_ns - second, now_ns - 60 * second, 30000, false}, // modified a second ago
        {now_ns - 60 * second, now_ns - second, 30000, false}, // its status changed a second ago
        {now_ns - 60 * second, now_ns - 60 * second, 90000, false},
        {whole, whole, 0, false},                              // whole seconds: two at least
        {whole - 5 * second, whole - 5 * second, 0, true},
    };
    for (const auto& c : cases) {
        FileStamp s;
        s.modified_ns = c.modified;
        s.changed_ns = c.changed;
        EXPECT_EQ(file_stamp_settled(s, c.ms), c.settled) << (now_ns - c.modified) << " " << c.ms;
    }
}

} // namespace
} // namespace quoll::platform

namespace quoll::platform {
namespace {

// What moves the count of change notices (once a poll has taken them) and
// what leaves it: a kept file may be trusted only while it stays.
// Appends wait to be written together; what they write, and its order,
// is as if each had been written at once.
TEST_F(FileOpenTest, AppendsTakenLaterKeepTheirOrderAndReachTheFile) {
    const std::string other = dir + "/g.txt";
    // The opens fill in the status of each file. Descriptors a and b are of the same file, so one
    // status serves both.
    struct stat st {}, st_other {};
    const int a = file_open_descriptor(path, "a", &st);
    const int b = file_open_descriptor(path, "a");
    const int c = file_open_descriptor(other, "a", &st_other);
    ASSERT_TRUE(a >= 0 && b >= 0 && c >= 0);
    // Device and inode go along with each text, which lets appends through different descriptors
    // be known as belonging to one file.
    auto later = [](int fd, const struct stat& s, const char* text) {
        file_append_later(fd, s.st_dev, s.st_ino, text);
    };
    later(a, st, "1 ");
    later(c, st_other, "x ");
    later(b, st, "2 ");
    later(a, st, "3 ");
    EXPECT_EQ(contents(), "") << "nothing is written before the program waits";
    // The argument tells whether the program is about to wait. With false, young lines stay where
    // they are and the answer is 0.
    EXPECT_EQ(file_appends_due(false), 0u);
    EXPECT_EQ(contents(), "") << "nor while the oldest is young";
    file_appends_flush();
    EXPECT_EQ(contents(), "1 2 3 ") << "two descriptors of one file keep the order of their lines";
    // Just written: a program about to wait waits a millisecond at most.
    later(a, st, "w ");
    // The answer is the time left in nanoseconds, so 1'000'000 is the millisecond. It is above 0
    // because the flush has only just written.
    const std::uint64_t wait = file_appends_due(true);
    EXPECT_GT(wait, 0u);
    EXPECT_LE(wait, 1'000'000u);
    // A little more than that millisecond, after which the same call writes the line and has no
    // time left to report.
    struct timespec gap {0, 1'100'000};
    nanosleep(&gap, nullptr);
    EXPECT_EQ(file_appends_due(true), 0u);
    EXPECT_EQ(contents(), "1 2 3 w ") << "then they are written";
    later(c, st_other, "y ");
    // A file opened here reads every line taken before.
    std::FILE* f = file_open(other, "rb");
    ASSERT_NE(f, nullptr);
    char text[16] = {};
    // "x " was written by the flush, "y " was still waiting until this open: four bytes in all.
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, f), 4u);
    EXPECT_STREQ(text, "x y ");
    std::fclose(f);
    // Old lines are written at the next poll, even a busy one.
    later(a, st, "4 ");
    // Eleven milliseconds are past the age at which a line is written even when the program is not
    // about to wait.
    struct timespec pause {0, 11'000'000};
    nanosleep(&pause, nullptr);
    file_appends_due(false);
    EXPECT_EQ(contents(), "1 2 3 w 4 ");
    // Many lines are written once they add up, whatever the time.
    const std::string line(1000, 'z');
    // The 40 lines come to 40000 bytes. At least 32768 must be in the file before any flush or
    // poll, so taking a line can itself cause the write.
    for (int i = 0; i < 40; ++i) later(a, st, line.c_str());
    EXPECT_GE(contents().size(), 32768u);
    file_appends_flush();
    // Ten bytes from "1 2 3 w 4 " and the 40000 of the long lines: nothing is lost or written
    // twice where the early write and the flush meet.
    EXPECT_EQ(contents().size(), 10u + 40 * 1000);
    // Closed after the flush, when no append is still waiting for these descriptors.
    for (int fd : {a, b, c}) ::close(fd);
}

TEST_F(FileOpenTest, ChangeNoticesTellRemovalsRenamesAndNamesOnTheWay) {
    fs::create_directories(dir + "/a/b");
    const std::string file = dir + "/a/b/f.log";
    std::ofstream(file) << "x";
    // One change to the tree: the flags the file is watched with, and whether the count must move
    // for it.
    struct Case {
        const char* what;
        unsigned watch;
        std::function<void()> change;
        bool counted;
    };
    const Case cases[] = {
        {"append", 0, [&] { std::ofstream(file, std::ios::app) << "y"; }, false},
        {"append, content watched", WATCH_CONTENT, [&] { std::ofstream(file, std::ios::app) << "y"; }, true},
        {"status read", 0, [&] { struct stat st; ::stat(file.c_str(), &st); }, false},
        {"removed", 0, [&] { fs::remove(file); }, true},
        {"renamed", 0, [&] { fs::rename(file, dir + "/a/b/g.log"); }, true},
        {"other name in its folder", 0, [&] { std::ofstream(dir + "/a/b/other"); }, true},
        {"folder on the way renamed", 0, [&] { fs::rename(dir + "/a", dir + "/c"); }, true},
        {"new name two folders up", 0, [&] { std::ofstream(dir + "/new"); }, true},
    };
    // The count also moves once a second: a case that saw a second begin is
    // taken again.
    const auto second = [] { return monotonic_ns() / 1'000'000'000; };
    for (const Case& c : cases) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::error_code ec;
            // Every attempt builds the tree anew, since the changes remove or rename parts of it.
            // A folder c left by an earlier case would stand in the way of renaming a to c.
            fs::remove_all(dir + "/c", ec);
            fs::remove(dir + "/new", ec);
            fs::create_directories(dir + "/a/b");
            std::ofstream(file) << "x";
            ASSERT_TRUE(file_watch(file, c.watch)) << c.what;
            // Takes the notices that building the tree has caused, so that they are not counted
            // for the change under test.
            poll_run(0);
            const std::uint64_t started = second();
            // The second is read before the count here and after it below, so a second that begins
            // between the two readings of the count cannot go unnoticed.
            const std::uint64_t before = file_changes();
            c.change();
            poll_run(0);
            const bool counted = file_changes() != before;
            const bool ticked = second() != started;
            // Cleaned up and polled before the decision to repeat, so the next attempt starts
            // alike in both cases.
            fs::remove_all(dir + "/a", ec);
            poll_run(0);
            if (ticked) continue;
            EXPECT_EQ(counted, c.counted) << c.what;
            break;
        }
    }
    EXPECT_FALSE(file_watch(dir + "/missing"));
    const std::uint64_t before = file_changes();
    // A change reported by the program itself moves the count at once, without a poll.
    file_change_made();
    EXPECT_NE(file_changes(), before);
}

// Records reach the file whole or not at all: a write cut short by the
// host (here the file size limit, as a full disk would) is cut back.
TEST(FileAppendRecords, AShortWriteKeepsWholeRecordsOnly) {
    const std::string path = fs::temp_directory_path() / ("quoll-records-" + std::to_string(getpid()));
    std::FILE* f = std::fopen(path.c_str(), "ab+");
    ASSERT_NE(f, nullptr);
    std::uint8_t data[160];
    for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i);
    // Offsets in data at which each record ends, four records of 40 bytes. The first call passes
    // two of them along with its 80 bytes.
    const std::size_t ends[] = {40, 80, 120, 160};
    EXPECT_EQ(file_append_records(f, data, 80, std::span<const std::size_t>(ends, 2)), 80u);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // leaves the write to fail or fall short, which is the case wanted here.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The file holds 80 bytes, so 100 more fit: two records and 20 bytes of a third. Those 20 must
    // go again, which leaves 80 as the answer and 160 as the file size. The hard limit is
    // untouched, so the old one can be set again.
    small.rlim_cur = 180;
    setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_EQ(file_append_records(f, data, 160, ends), 80u);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    std::fclose(f);
    EXPECT_EQ(fs::file_size(path), 160u);
    fs::remove(path);
}

} // namespace
} // namespace quoll::platform
