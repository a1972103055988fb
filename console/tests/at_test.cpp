// Scheduled commands at a fixed local time: the time forms and their edge
// cases, the messages, IDs, the listing, repeats and cancelling, on the
// kernel's tick clock with the calendar moved by calendar_offset_adjust.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <ctime>
#include <string>

#include "console/at.h"
#include "console/command.h"
#include "console/console.h"
#include "console/drive_directories.h"
#include "console/event_log.h"
#include "console/tests/command_test_env.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/platform.h"

namespace quoll::console {
namespace {

using command_test::output_take;

std::int64_t local_seconds(const char* text) {
    std::tm t{};
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &t)) ADD_FAILURE() << "bad time text " << text;
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&t));
}

std::string local_text(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S %a", &local);
    return out;
}

void set_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// The calendar at a local time, early in a host second so that the steps
// after it see the same second. (The calendar's host clock is the coarse
// one, which may be some milliseconds behind at a second's start.)
void pin(const char* text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_nsec > 800000000) usleep(static_cast<useconds_t>((1000000000 - now.tv_nsec) / 1000 + 20000));
    else if (now.tv_nsec < 20000000) usleep(static_cast<useconds_t>((20000000 - now.tv_nsec) / 1000));
    platform::calendar_offset_adjust(local_seconds(text) - platform::calendar_time());
}

const char* const USAGE = "Usage:\nat yymmddhhmm <cmd>\nat dhhmm <cmd>\nat hhmm <cmd>\nat mm <cmd>\nat now+hhmm <cmd>\n"
                          "at k <id num> <id num> ...\n";

class AtTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::env_reset();
        saved_host = host_name;
        host_name = kernel::string_copy("cronhost");
        set_zone("UTC0");
        at_next_id = 1;
        // The handlers' log lines stay out of the host's folders.
        saved_logging = disk_logging;
        disk_logging = 0;
        blocks = command_test::heap_blocks();
    }
    void TearDown() override {
        while (at_event_list) run("at k " + std::to_string(at_event_list->id));
        command_test::run_started();
        output_take();
        command_directories_free();
        EXPECT_EQ(command_test::heap_blocks(), blocks) << "a heap block was left allocated";
        kernel::heap_free(host_name);
        host_name = saved_host;
        disk_logging = saved_logging;
        platform::calendar_offset_adjust(-(platform::calendar_time() - static_cast<std::int64_t>(std::time(nullptr))));
        unsetenv("TZ");
        tzset();
    }
    int run(const std::string& line) {
        std::string copy = line;
        return command_parse(main_command_table, copy.data(), nullptr);
    }
    // The kernel's clock and the calendar move on together; the timers
    // that expire hand their events to "AT handler" processes, which run.
    void advance(const char* local_now, std::uint32_t seconds) {
        kernel::clock_ticks += kernel::ms_to_ticks(seconds * 1000);
        pin(local_now);
        kernel::timers_expire();
    }
    std::string listing() {
        output_take();
        run("at");
        return output_take();
    }
    char* saved_host = nullptr;
    std::uint16_t saved_logging = 0;
    unsigned blocks = 0;
};

TEST_F(AtTest, TimeFormsAndTheirEdges) {
    struct Case {
        const char* now;
        const char* argument;
        const char* when; // null: refused (the usage text)
    };
    // 2024-03-05 is a Tuesday.
    const Case cases[] = {
        {"2024-03-05 10:30:00", "15", "2024-03-05 11:15:05 Tue"},
        {"2024-03-05 10:30:00", "45", "2024-03-05 10:45:05 Tue"},
        {"2024-03-05 10:30:00", "30", "2024-03-05 11:30:05 Tue"},
        {"2024-03-05 23:50:00", "10", "2024-03-06 00:10:05 Wed"},
        {"2024-03-05 10:00:00", "0930", "2024-03-06 09:30:05 Wed"},
        {"2024-03-05 10:00:00", "1000", "2024-03-05 10:00:05 Tue"},
        {"2024-03-05 10:00:06", "1000", "2024-03-06 10:00:05 Wed"},
        {"2024-03-05 09:00:00", "12330", "2024-03-11 23:30:05 Mon"},
        {"2024-03-05 09:00:00", "20930", "2024-03-05 09:30:05 Tue"},
        {"2024-03-05 09:40:00", "20930", "2024-03-12 09:30:05 Tue"},
        {"2024-03-05 09:00:00", "90930", "2024-03-05 09:30:05 Tue"}, // 9 is 2 modulo 7
        {"2024-03-05 09:00:00", "00000", "2024-03-10 00:00:05 Sun"},
        {"2024-03-05 10:30:17", "now+0130", "2024-03-05 12:00:17 Tue"},
        {"2024-03-05 10:30:17", "now+9999", "2024-03-09 15:09:17 Sat"},
        {"2024-03-05 10:30:00", "2403061200", "2024-03-06 12:00:05 Wed"},
        {"2024-03-05 10:30:00", "2403051030", "2024-03-05 10:30:05 Tue"},
        {"2024-03-05 10:30:00", "6901010000", "2069-01-01 00:00:05 Tue"},
        {"2024-03-05 10:30:00", "2403051029", nullptr},
        {"2024-03-05 10:30:00", "9912312359", nullptr}, // 1999: in the past
        {"2024-03-05 10:30:00", "2413011200", nullptr},
        {"2024-03-05 10:30:00", "2400011200", nullptr},
        {"2024-03-05 10:30:00", "2403321200", nullptr},
        {"2024-03-05 10:30:00", "2403052400", nullptr},
        {"2024-03-05 10:30:00", "2403051260", nullptr},
        {"2024-03-05 10:30:00", "60", nullptr},
        {"2024-03-05 10:30:00", "2400", nullptr},
        {"2024-03-05 10:30:00", "0960", nullptr},
        {"2024-03-05 10:30:00", "12400", nullptr},
        {"2024-03-05 10:30:00", "5", nullptr},
        {"2024-03-05 10:30:00", "123", nullptr},
        {"2024-03-05 10:30:00", "1234567", nullptr},
        {"2024-03-05 10:30:00", "12345678901", nullptr},
        {"2024-03-05 10:30:00", "+5", nullptr},
        {"2024-03-05 10:30:00", " 5", nullptr},
        {"2024-03-05 10:30:00", "1a", nullptr},
        {"2024-03-05 10:30:00", "-930", nullptr},
        {"2024-03-05 10:30:00", "+0930", nullptr},
        {"2024-03-05 10:30:00", "now-0010", nullptr},
        {"2024-03-05 10:30:00", "NOW+0010", nullptr},
        {"2024-03-05 10:30:00", "now+00a1", nullptr},
        {"2024-03-05 10:30:00", "now+ 001", nullptr},
        {"2024-03-05 10:30:00", "now+-001", nullptr},
        {"2024-03-05 10:30:00", "24030512 0", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.now) + " at " + c.argument);
        const std::int64_t now = local_seconds(c.now);
        std::int64_t when = 0;
        const bool taken = at_time_from(c.argument, now, when);
        if (!c.when) {
            EXPECT_FALSE(taken);
            continue;
        }
        ASSERT_TRUE(taken);
        EXPECT_EQ(local_text(when), c.when);
    }
}

TEST_F(AtTest, TheHourHoldsAcrossAChangeOfSummerTime) {
    // 2024-03-10 02:00 local time is 03:00 daylight time in this zone.
    set_zone("EST5EDT,M3.2.0,M11.1.0");
    std::int64_t when = 0;
    ASSERT_TRUE(at_time_from("1100", local_seconds("2024-03-09 12:00:00"), when));
    EXPECT_EQ(local_text(when), "2024-03-10 11:00:05 Sun");
    ASSERT_TRUE(at_time_from("00100", local_seconds("2024-03-09 12:00:00"), when));
    EXPECT_EQ(local_text(when), "2024-03-10 01:00:05 Sun");
}

TEST_F(AtTest, MessagesIdsAndTheListingSoonestFirst) {
    pin("2024-03-05 10:30:00");
    struct Case {
        const char* line;
        int result;
        const char* output;
    };
    const Case cases[] = {
        {"at", 0, "List of events:\n"},
        {"at 15", 1, USAGE},
        {"at k", 1, USAGE},
        {"at 61 hostname", 1, USAGE},
        {"at 2403051029 hostname", 1, USAGE},
        {"at 2404301200 hostname", 1, "Time too far in future.\n"},
        {"at 2404151200 hostname", 0, ""},   // ID 1, 41 days ahead
        {"at 45 hostname", 0, ""},           // ID 2
        {"at 15 \"hostname x+\"", 0, ""},    // ID 3
        {"at now+0001 ps", 0, ""},           // ID 4
        {"at", 0,
         "List of events:\n"
         "At: Tue Mar  5 10:31:00 2024 - ID:     4 - Command: ps\n"
         "At: Tue Mar  5 10:45:05 2024 - ID:     2 - Command: hostname\n"
         "At: Tue Mar  5 11:15:05 2024 - ID:     3 - Command: hostname x+\n"
         "At: Mon Apr 15 12:00:05 2024 - ID:     1 - Command: hostname\n"},
        {"at k 123456", 1, "Invalid ID #.\n"},
        {"at k 0", 1, "Invalid ID #.\n"},
        {"at k 65536", 1, "Invalid ID #.\n"},
        {"at k 2x", 1, "Invalid ID #.\n"},
        {"at k +2", 1, "Invalid ID #.\n"},
        {"at k 9 2 123456 3", 1, "  ID 9 not found.\nat id: 2--Killed.\nInvalid ID #.\n"},
        {"at K 00004", 0, "at id: 4--Killed.\n"},
        {"at", 0,
         "List of events:\n"
         "At: Tue Mar  5 11:15:05 2024 - ID:     3 - Command: hostname x+\n"
         "At: Mon Apr 15 12:00:05 2024 - ID:     1 - Command: hostname\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        output_take();
        EXPECT_EQ(run(c.line), c.result);
        EXPECT_EQ(output_take(), c.output);
    }
    EXPECT_EQ(at_next_id, 5);
}

TEST_F(AtTest, ARepeatRunsUnderNewIdsUntilCancelled) {
    pin("2024-03-05 10:30:00");
    ASSERT_EQ(run("at now+0001 \"remark hi+\""), 0);
    EXPECT_EQ(listing(), "List of events:\nAt: Tue Mar  5 10:31:00 2024 - ID:     1 - Command: remark hi+\n");
    advance("2024-03-05 10:31:00", 60);
    ASSERT_EQ(command_test::started().size(), 1u);
    EXPECT_EQ(command_test::started()[0].name, "AT handler");
    command_test::run_started();
    EXPECT_EQ(output_take(), "hi\n");
    EXPECT_EQ(listing(), "List of events:\nAt: Tue Mar  5 10:32:00 2024 - ID:     2 - Command: remark hi+\n");
    advance("2024-03-05 10:32:00", 60);
    command_test::run_started();
    EXPECT_EQ(output_take(), "hi\n");
    EXPECT_EQ(listing(), "List of events:\nAt: Tue Mar  5 10:33:00 2024 - ID:     3 - Command: remark hi+\n");
    run("at k 3");
    EXPECT_EQ(output_take(), "at id: 3--Killed.\n");
    advance("2024-03-05 10:40:00", 420);
    command_test::run_started();
    EXPECT_EQ(output_take(), "");
    EXPECT_EQ(at_event_list, nullptr);
}

TEST_F(AtTest, ARepeatRunsItsCommandByteForByte) {
    // Drives C and D on folders of the test's own.
    char pattern[] = "/tmp/quoll_at_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/c/tmp");
    std::filesystem::create_directories(dir + "/d");
    std::ofstream(dir + "/c/tmp/x") << "payload\n";
    const char* old = std::getenv("VEXDRIVES");
    const std::string saved = old ? old : "";
    setenv("VEXDRIVES", ("C=" + dir + "/c,D=" + dir + "/d").c_str(), 1);
    platform::Environment env;
    std::string error;
    ASSERT_TRUE(platform::environment_read(env, error)) << error;

    pin("2024-03-05 10:30:00");
    // Typed: the at line's quoted word gives the command its backslashes and
    // quotes; the command's own quoted words give the copy its names.
    ASSERT_EQ(run(R"(at now+0002 "remark \"a \\\"b\\\"\" c\\t+")"), 0);
    ASSERT_EQ(run(R"(at now+0001 "copy \"c:\\\\tmp\\\\x\" \"d:\\\\y\"+")"), 0);
    ASSERT_EQ(run(R"(at now+0001 "copy c:\\tmp\\x d:\\z+")"), 0);
    const char* const remark = R"(remark "a \"b\"" c\t+)";
    const char* const copy_quoted = R"(copy "c:\\tmp\\x" "d:\\y"+)";
    const char* const copy_plain = R"(copy c:\tmp\x d:\z+)";
    auto line = [](const char* when, int id, const char* command) {
        char text[160];
        std::snprintf(text, sizeof text, "At: Tue Mar  5 %s 2024 - ID: %5d - Command: %s\n", when, id, command);
        return std::string(text);
    };
    EXPECT_EQ(listing(), "List of events:\n" + line("10:31:00", 3, copy_plain) + line("10:31:00", 2, copy_quoted) +
                             line("10:32:00", 1, remark));
    advance("2024-03-05 10:31:00", 60);
    command_test::run_started();
    EXPECT_EQ(output_take(), "");
    EXPECT_TRUE(std::filesystem::remove(dir + "/d/y"));
    EXPECT_TRUE(std::filesystem::remove(dir + "/d/z"));
    // The later one of the same tick went first: 3 is now 4, 2 is 5. (The
    // listing's seconds are whole ones left on the tick clock.)
    EXPECT_EQ(listing(), "List of events:\n" + line("10:31:59", 1, remark) + line("10:32:00", 5, copy_quoted) +
                             line("10:32:00", 4, copy_plain));
    advance("2024-03-05 10:32:00", 60);
    command_test::run_started();
    // Run again as scheduled: the same files copied, the same words shown.
    EXPECT_EQ(output_take(), "a \"b\" c\\t\n");
    EXPECT_TRUE(std::filesystem::exists(dir + "/d/y"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/d/z"));
    EXPECT_EQ(listing(), "List of events:\n" + line("10:33:00", 8, copy_plain) + line("10:33:00", 7, copy_quoted) +
                             line("10:34:00", 6, remark));

    if (old) setenv("VEXDRIVES", saved.c_str(), 1);
    else unsetenv("VEXDRIVES");
    ASSERT_TRUE(platform::environment_read(env, error)) << error;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(AtTest, ASetClockMovesTheListingNotTheDelays) {
    pin("2024-03-05 10:30:00");
    ASSERT_EQ(run("at 45 hostname"), 0);
    // The time client sets the calendar an hour on: the listing follows,
    // the timer keeps its 15 minutes.
    pin("2024-03-05 11:30:00");
    EXPECT_EQ(listing(), "List of events:\nAt: Tue Mar  5 11:45:05 2024 - ID:     1 - Command: hostname\n");
    advance("2024-03-05 11:40:00", 600);
    command_test::run_started();
    EXPECT_EQ(output_take(), "");
    advance("2024-03-05 11:45:06", 306);
    command_test::run_started();
    EXPECT_EQ(output_take(), "cronhost\n");
}

TEST_F(AtTest, TheDateFormWithAPlusRunsOnce) {
    pin("2024-03-05 10:30:00");
    ASSERT_EQ(run("at 2403051031 \"hostname+\""), 0);
    EXPECT_EQ(listing(), "List of events:\nAt: Tue Mar  5 10:31:05 2024 - ID:     1 - Command: hostname+\n");
    advance("2024-03-05 10:31:05", 65);
    command_test::run_started();
    EXPECT_EQ(output_take(), "cronhost\n");
    EXPECT_EQ(at_event_list, nullptr);
}

TEST_F(AtTest, AnExpiredEventCancelledBeforeItsHandlerRuns) {
    pin("2024-03-05 10:30:00");
    ASSERT_EQ(run("at now+0001 \"hostname+\""), 0);
    ASSERT_EQ(run("at now+0001 ps"), 0);
    advance("2024-03-05 10:31:00", 60);
    ASSERT_EQ(command_test::started().size(), 2u);
    // Both handlers wait; the events are cancelled under them, and a new
    // event takes the first one's number meanwhile.
    run("at k 1 2");
    EXPECT_EQ(output_take(), "at id: 1--Killed.\nat id: 2--Killed.\n");
    at_next_id = 1;
    ASSERT_EQ(run("at 45 hostname"), 0);
    ASSERT_NE(at_event_list, nullptr);
    EXPECT_EQ(at_event_list->id, 1);
    command_test::run_started();
    // The handlers ran what they held; neither repeats, the new event stays.
    const std::string out = output_take();
    EXPECT_NE(out.find("cronhost\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PID  SP"), std::string::npos) << out;
    EXPECT_EQ(listing(), "List of events:\nAt: Tue Mar  5 10:45:05 2024 - ID:     1 - Command: hostname\n");
}

TEST_F(AtTest, IdsWrapAndSkipThoseOfWaitingEvents) {
    pin("2024-03-05 10:30:00");
    at_next_id = 65534;
    for (const char* line : {"at 45 ps", "at 45 ps", "at 45 ps", "at 45 ps"}) ASSERT_EQ(run(line), 0);
    std::string ids;
    for (const AtEvent* e = at_event_list; e; e = e->next) ids = std::to_string(e->id) + " " + ids;
    EXPECT_EQ(ids, "65534 65535 1 2 ");
    run("at k 65535");
    at_next_id = 65534;
    ASSERT_EQ(run("at 45 ps"), 0);
    ASSERT_EQ(run("at 45 ps"), 0);
    EXPECT_EQ(at_event_list->next->id, 65535);
    EXPECT_EQ(at_event_list->id, 3);
}

TEST_F(AtTest, HandlersCarryTheAtJobMark) {
    pin("2024-03-05 10:30:00");
    ASSERT_EQ(run("at now+0000 ps"), 0);
    kernel::clock_ticks += 1;
    kernel::timers_expire();
    kernel::Process* handler = kernel::process_find("AT handler");
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->stack_size, 1024);
    EXPECT_NE(handler->marks & kernel::PROCESS_AT_JOB, 0);
    EXPECT_EQ(kernel::current_process->marks & kernel::PROCESS_AT_JOB, 0);
    command_test::run_started();
    EXPECT_NE(output_take().find("AT handler"), std::string::npos);
}

} // namespace
} // namespace quoll::console
