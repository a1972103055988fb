// The event log: file names, line format, "log", "tail" and "taillog".
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "kernel/heap.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::console {
namespace {

namespace fs = std::filesystem;

// Checks that log lines reach the file of their day in the right form, and that the tail commands
// show the end of a file. Time comes from clock_now, which the fixture hooks into the log, so a
// test moves to another second or day by assigning to it. The fixture also points LogsDir at a
// temporary directory and fixes the screen size, from which tail works out how much to print. Log
// lines go from log_event to a file that read_all reads back, while tail output is caught by an
// OutputCapture.
std::int64_t clock_now = 0;
std::int64_t test_clock() {
    return clock_now;
}

// A local time; noon keeps clear of daylight-saving changes.
std::int64_t local_time(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    std::tm t{};
    // The C library counts years from 1900 and months from 0, so 5 June 1996 is stored as year 96,
    // month 5, day 5.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value makes mktime find out for itself whether daylight-saving time applies on
    // that date.
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&t));
}

std::string read_all(const std::string& path) {
    // Log lines are written together when the program next waits.
    platform::file_appends_flush();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EventLogTest : public quoll::testing::KernelTest {
protected:
    void SetUp() override {
        // The kernel fixture comes up first because the tests create sockets and use the kernel
        // heap. TearDown goes the other way and takes it down last.
        KernelTest::SetUp();
        config_reset_defaults();
        char pattern[] = "/tmp/quoll_log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        config_set("LogsDir", dir.c_str());
        disk_logging = 1;
        log_clock_for_test(test_clock);
        clock_now = local_time(1996, 6, 5, 14, 3, 7);
        // The screen sizes are globals that other tests may read, so the old values are kept for
        // TearDown.
        saved_rows = screen_rows;
        saved_status = status_lines;
        screen_rows = 25;
        status_lines = 2;
    }
    void TearDown() override {
        log_clock_for_test(nullptr);
        disk_logging = 1;
        screen_rows = saved_rows;
        status_lines = saved_status;
        config_reset_defaults();
        std::error_code ec;
        fs::remove_all(dir, ec);
        KernelTest::TearDown();
    }
    // A socket whose peer is 192.0.2.7 port 1025, and one without a peer.
    int socket_with_peer() {
        int s = sock::sock_create(sock::AF_LOCAL, 0, 0);
        sock::Socket* record = sock::socket_lookup(s);
        // The peer record comes from the kernel heap and is attached to the socket by hand, so no
        // connection is needed. Callers close the socket themselves.
        auto* peer = static_cast<sock::SocketAddressRecord*>(kernel::heap_alloc_zeroed(1, sizeof(sock::SocketAddressRecord)));
        peer->family = sock::AF_INTERNET;
        peer->port = 1025;
        // Highest byte first: 0xC0 is 192, then 0, 0x02 is 2 and 0x07 is 7.
        peer->address = 0xC0000207;
        record->peer = peer;
        record->peer_length = sizeof *peer;
        return s;
    }
    std::string tail(const std::string& name, int* result = nullptr) {
        quoll::testing::OutputCapture capture;
        int r = file_tail(name.c_str());
        if (result) *result = r;
        return capture.take();
    }
    std::string write_file(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir;
    int saved_rows = 0;
    int saved_status = 0;
};

const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string file_name_for(std::int64_t when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm local{};
    // Uses local time as local_time does, so a date turned into seconds comes back as the same day
    // in whatever zone the test runs.
    localtime_r(&t, &local);
    char name[512];
    log_file_name(name, sizeof name, local);
    return name;
}

// The stamps are written by hand; they must read as the formatter's forms.
TEST(LogStampTest, StampsAndDayNamesReadAsTheirFormats) {
    struct Case {
        int wday, mon, mday, hour, min, sec, year;
    };
    // The weekday is given by hand and need not fit the date, because the stamp takes its fields
    // as they are. The last three rows go past a field's normal width: day 123 gives "Apr123" with
    // no blank, and hour -1 gives "-01".
    const Case cases[] = {
        {2, 11, 22, 9, 3, 21, 2026}, {0, 0, 5, 0, 0, 0, 1996}, {6, 5, 31, 23, 59, 59, 2099},
        {3, 2, 1, 7, 8, 9, 1000},    {1, 1, 9, 12, 30, 5, 9999},
        // Out of the usual ranges: the formatter's own output.
        {4, 3, 123, 10, 11, 12, 2000}, {5, 4, 7, 100, 0, 0, 12026}, {1, 6, 8, -1, 0, 0, 2000},
    };
    const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (const Case& c : cases) {
        std::tm t{};
        t.tm_wday = c.wday;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        t.tm_year = c.year - 1900;
        char want[64];
        // The second row, for instance, gives "Sun Jan  5 00:00:00 1996": the day is padded with
        // blanks to three places, the time with zeros to two.
        std::snprintf(want, sizeof want, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", weekdays[c.wday], months[c.mon], c.mday,
                      c.hour, c.min, c.sec, c.year);
        char got[64];
        time_text(got, sizeof got, t);
        EXPECT_STREQ(got, want);
        // Cut to the room as the formatter cuts.
        char small[8];
        time_text(small, sizeof small, t);
        // A buffer of 8 holds 7 characters and the closing null, so the first row is cut to "Tue
        // Dec".
        EXPECT_EQ(std::string(small), std::string(want).substr(0, 7));
        char day[8], year[8], name[64];
        std::snprintf(day, sizeof day, "%2d", c.mday);
        // Adding 100 before the second remainder keeps the result from going below zero. 2000
        // gives "00" and 12026 gives "26".
        std::snprintf(year, sizeof year, "%02d", (c.year % 100 + 100) % 100);
        // Each part is padded and cut to a fixed width: day 5 becomes " 5", while day 123 is cut
        // to "12", so that row expects "logs/12Apr00".
        std::snprintf(name, sizeof name, "%s/%2.2s%3.3s%2.2s", "logs", day, months[c.mon], year);
        EXPECT_EQ(log_day_file("logs", t), name);
    }
}

TEST_F(EventLogTest, FileNamesForEveryDay) {
    for (int day = 1; day <= 31; ++day) {
        // Days below 10 have a blank in front instead of a zero, so the names keep one length and
        // really do contain a space.
        std::string expected = dir + "/" + (day < 10 ? " " : "") + std::to_string(day) + "Jan96";
        EXPECT_EQ(file_name_for(local_time(1996, 1, day)), expected) << day;
    }
    EXPECT_EQ(file_name_for(local_time(1996, 6, 5)), dir + "/ 5Jun96");
    EXPECT_EQ(file_name_for(local_time(1996, 6, 10)), dir + "/10Jun96");
}

TEST_F(EventLogTest, FileNamesForEveryMonthAndYear) {
    for (int month = 1; month <= 12; ++month)
        EXPECT_EQ(file_name_for(local_time(2026, month, 28)), dir + "/28" + MONTH_NAMES[month - 1] + "26");
    // The year 2000 must come out as two zeros and not as a single one. 2009 checks the same
    // padding for a single digit.
    EXPECT_EQ(file_name_for(local_time(2000, 2, 29)), dir + "/29Feb00");
    EXPECT_EQ(file_name_for(local_time(2009, 12, 1)), dir + "/ 1Dec09");
}

TEST_F(EventLogTest, LineWithoutPeer) {
    EXPECT_GT(log_event(-1, "started (availmem=%u)", 1234u), 0);
    // With no peer the place for it stays empty, which leaves two blanks between the time and the
    // hyphen.
    EXPECT_EQ(read_all(dir + "/ 5Jun96"), "14:03:07  - started (availmem=1234)\n");
}

TEST_F(EventLogTest, LineWithAndWithoutPeerAppend) {
    clock_now = local_time(1996, 6, 5, 9, 8, 7);
    // A socket without a peer is written as no socket at all.
    int with_peer = socket_with_peer();
    int without = sock::sock_create(sock::AF_LOCAL, 0, 0);
    EXPECT_GT(log_event(with_peer, "GET %s", "/index.htm"), 0);
    EXPECT_GT(log_event(without, "no peer"), 0);
    // A number that belongs to no socket is no error: the line is written as if -1 had been given.
    EXPECT_GT(log_event(32000, "not a socket"), 0);
    sock::sock_close(with_peer);
    sock::sock_close(without);
    EXPECT_EQ(read_all(dir + "/ 5Jun96"),
              "09:08:07 192.0.2.7:1025 - GET /index.htm\n"
              "09:08:07  - no peer\n"
              "09:08:07  - not a socket\n");
}

TEST_F(EventLogTest, LinesGoToTheFileOfTheirDay) {
    clock_now = local_time(2026, 12, 9, 23, 59, 59);
    log_event(-1, "late");
    // One second after 23:59:59 is midnight, so the second line must open the file of 10 December
    // and leave that of the 9th alone.
    clock_now += 1;
    log_event(-1, "early");
    EXPECT_EQ(read_all(dir + "/ 9Dec26"), "23:59:59  - late\n");
    EXPECT_EQ(read_all(dir + "/10Dec26"), "00:00:00  - early\n");
}

TEST_F(EventLogTest, LongMessageIsWrittenWhole) {
    std::string url(5000, 'u');
    int s = socket_with_peer();
    // The message is 4 + 5000 + 9 = 5013 characters long, so a buffer of some usual fixed size
    // would cut it.
    EXPECT_GT(log_event(s, "GET %s HTTP/1.0", url.c_str()), 5000);
    sock::sock_close(s);
    EXPECT_EQ(read_all(dir + "/ 5Jun96"), "14:03:07 192.0.2.7:1025 - GET " + url + " HTTP/1.0\n");
}

// The day's file stays open between lines: one removed is made anew at
// once, one renamed away (rotated) from the next second on.
TEST_F(EventLogTest, FileRemovedOrRenamedBetweenLinesIsMadeAnew) {
    // Another program's change is told at the next poll, which all input
    // goes through.
    log_event(-1, "first");
    fs::remove(dir + "/ 5Jun96");
    platform::poll_run(0);
    log_event(-1, "second");
    EXPECT_EQ(read_all(dir + "/ 5Jun96"), "14:03:07  - second\n");
    fs::rename(dir + "/ 5Jun96", dir + "/old");
    platform::poll_run(0);
    // The rename is noticed only once the second has changed. Without this step the third line
    // could still go to the renamed file.
    clock_now += 1;
    log_event(-1, "third");
    EXPECT_EQ(read_all(dir + "/old"), "14:03:07  - second\n");
    EXPECT_EQ(read_all(dir + "/ 5Jun96"), "14:03:08  - third\n");
    // Another LogsDir takes the lines from the next one on.
    fs::create_directory(dir + "/other");
    // The joined string is gone at the end of this statement, so this relies on config_set keeping
    // its own copy.
    config_set("LogsDir", (dir + "/other").c_str());
    log_event(-1, "fourth");
    EXPECT_EQ(read_all(dir + "/other/ 5Jun96"), "14:03:08  - fourth\n");
    EXPECT_EQ(read_all(dir + "/ 5Jun96"), "14:03:08  - third\n");
}

TEST_F(EventLogTest, LogOffWritesNothing) {
    // The commands take words as char*, which a string literal cannot give, so each word is a
    // writable array.
    char word_log[] = "log";
    char word_off[] = "off";
    char word_on[] = "on";
    char* off[] = {word_log, word_off};
    EXPECT_EQ(log_command(2, off, nullptr), 0);
    EXPECT_EQ(disk_logging, 0);
    // While logging is off the result is 0, the same as for a line that could not be written, and
    // the day's file is not even created.
    EXPECT_EQ(log_event(-1, "lost"), 0);
    EXPECT_FALSE(fs::exists(dir + "/ 5Jun96"));

    char* on[] = {word_log, word_on};
    EXPECT_EQ(log_command(2, on, nullptr), 0);
    EXPECT_EQ(disk_logging, 1);
    EXPECT_GT(log_event(-1, "kept"), 0);
    EXPECT_EQ(read_all(dir + "/ 5Jun96"), "14:03:07  - kept\n");
}

TEST_F(EventLogTest, MissingDirectoryLosesTheLineSilently) {
    std::string missing = dir + "/none";
    config_set("LogsDir", missing.c_str());
    EXPECT_EQ(log_event(-1, "lost"), 0);
    // The log makes files but not directories, so a LogsDir that does not exist is left missing.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(EventLogTest, TailOfShortFilePrintsAllAndAnExtraLineFeed) {
    std::string path = write_file("short.txt", "one\ntwo\nthree\n");
    // Starts at a value that tail is not expected to give, so the 0 checked below must come from
    // the call.
    int result = 1;
    EXPECT_EQ(tail(path, &result), "one\ntwo\nthree\n\n");
    EXPECT_EQ(result, 0);

    path = write_file("noend.txt", "one\ntwo");
    // The extra line feed is added whatever the file ends with, so here it closes the open last
    // line, and for an empty file it is the only output.
    EXPECT_EQ(tail(path), "one\ntwo\n");

    path = write_file("empty.txt", "");
    EXPECT_EQ(tail(path), "\n");
}

TEST_F(EventLogTest, TailOfLongFilePrintsFromTheWantedLineFeed) {
    // 25 rows - 2 status lines - 6 = 17 lines wanted: the walk stops at the
    // 17th line feed from the end, the one ending line 84.
    std::string text;
    for (int i = 1; i <= 100; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "line %03d\n", i);
        text += line;
    }
    std::string path = write_file("long.txt", text);
    std::string expected = "\n";
    for (int i = 85; i <= 100; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "line %03d\n", i);
        expected += line;
    }
    EXPECT_EQ(tail(path), expected + "\n");

    screen_rows = 50;
    status_lines = 0; // 44 lines wanted: from the line feed ending line 57
    std::string more = text.substr(text.find("line 058") - 1);
    EXPECT_EQ(tail(path), more + "\n");
}

TEST_F(EventLogTest, TailReadsOnlyTheLast2000Bytes) {
    std::string text;
    // Ten lines of 300 bytes make 3000. The last 2000 are six whole lines and 200 bytes of the one
    // before, with seven line feeds among them.
    for (int i = 0; i < 10; ++i) text += std::string(299, static_cast<char>('a' + i)) + "\n";
    std::string path = write_file("wide.txt", text);
    // Fewer than 17 line feeds in the last 2000 bytes: printed from the
    // first byte read.
    EXPECT_EQ(tail(path), text.substr(text.size() - 2000) + "\n");
}

TEST_F(EventLogTest, TailKeepsBytesAfterANul) {
    // The length is given because the text would otherwise end at its null byte. In the output the
    // null itself is missing, but what follows it must still be there.
    std::string text("ab\0cd\n", 6);
    std::string path = write_file("zero.bin", text);
    EXPECT_EQ(tail(path), "abcd\n\n");
}

TEST_F(EventLogTest, TailOfUnreadableFiles) {
    int result = 0;
    EXPECT_EQ(tail(dir + "/missing.txt", &result),
              "Can't read " + dir + "/missing.txt: No such file or directory\n");
    EXPECT_EQ(result, -1);
    // "con" is a device name, so the guarded open refuses it with EINVAL, and that is the error
    // text shown.
    EXPECT_EQ(tail("con", &result), "Can't read con: Invalid argument\n");
    EXPECT_EQ(result, -1);
    // A directory opens but cannot be read; the host's error text follows.
    std::string out = tail(dir, &result);
    // Only the beginning is compared, since the reason after it is worded by the host system.
    EXPECT_EQ(out.rfind("Can't read " + dir + ": ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(result, -1);
}

TEST_F(EventLogTest, TaillogShowsTodaysLog) {
    log_event(-1, "first");
    int s = socket_with_peer();
    log_event(s, "second");
    sock::sock_close(s);
    char word[] = "taillog";
    char* argv[] = {word};
    quoll::testing::OutputCapture capture;
    // read_all is not called first, so taillog has to show lines even if they were still waiting
    // to be written.
    int result = taillog_command(1, argv, nullptr);
    EXPECT_EQ(capture.take(),
              "14:03:07  - first\n14:03:07 192.0.2.7:1025 - second\n\n");
    EXPECT_EQ(result, 0);
}

TEST_F(EventLogTest, TailCommandTakesTheFileWord) {
    std::string path = write_file("t.txt", "x\n");
    std::string word = "tail";
    // data() gives writable pointers into the two strings, which must outlive the call.
    char* argv[] = {word.data(), path.data()};
    quoll::testing::OutputCapture capture;
    EXPECT_EQ(tail_command(2, argv, nullptr), 0);
    EXPECT_EQ(capture.take(), "x\n\n");
}

} // namespace
} // namespace quoll::console
