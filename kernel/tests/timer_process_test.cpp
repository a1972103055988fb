// The timer process with real processes: sleeping, alarms, the per-tick
// steps and the watchdog command.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::kernel {
namespace {

std::uint64_t real_ms() { return platform::monotonic_ns() / 1000000; }

// Stops the whole program, as a busy process that never waits would.
void stall_ms(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {}
}

// The test body runs as the first process; each test has its own "timer"
// and "killer", and teardown checks that nothing was left allocated.
class TimerProcessTest : public quoll::testing::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        timers_reset_for_test();
        started_ms = real_ms();
        clock_init();
        ASSERT_NE(process_create("killer", 1024, killer_process, 0, nullptr, nullptr, 0), nullptr);
        timer = process_create("timer", 1024, timer_process, 0, nullptr, nullptr, 0);
        ASSERT_NE(timer, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(process_find("sleeper"), nullptr) << "a test left a process behind";
        EXPECT_TRUE(timers_check_for_test());
        EXPECT_EQ(timer_running_count(), 0u);
        KernelTest::TearDown();
        timers_reset_for_test();
    }
    // Waits in the scheduler (so that ticks arrive) until done or the bound.
    template <typename F> bool run_until(F done, unsigned bound_ms) {
        std::uint64_t end = real_ms() + bound_ms;
        while (!done()) {
            if (real_ms() > end) return false;
            process_sleep(20);
        }
        return true;
    }
    Process* timer = nullptr;
    std::uint64_t started_ms = 0; // real time at the clock's start
};

TEST_F(TimerProcessTest, SleepReturnsZeroAfterItsTime) {
    std::uint32_t c0 = clock_ms();
    std::uint64_t r0 = real_ms();
    EXPECT_EQ(process_sleep(300), 0);
    std::uint64_t real = real_ms() - r0;
    std::uint32_t clock = clock_ms() - c0;
    // At most one tick early (the first tick may come at once), at most a
    // few late on a busy machine.
    EXPECT_GE(real, 300u - 55u);
    EXPECT_LT(real, 300u + 500u);
    EXPECT_GE(clock, 300u - 55u);
    EXPECT_NE(current_process->alarm.state, TIMER_RUNNING);
}

struct Sleeper {
    std::uint32_t ms = 0;
    int result = 99;
    bool done = false;
    std::uint32_t took = 0;
    std::uint8_t alarm_after = 99; // the sleeper's alarm once it woke
};

void sleeper_entry(int, void* arg, void*) {
    auto* s = static_cast<Sleeper*>(arg);
    std::uint32_t t0 = clock_ms();
    s->result = process_sleep(s->ms);
    s->took = clock_ms() - t0;
    s->alarm_after = current_process->alarm.state;
    s->done = true;
    event_signal(s, 0);
}

TEST_F(TimerProcessTest, SleepReturnsMinusOneAtOnceOnAnAlert) {
    for (int value : {1, -1, 5, ERR_ALARM + 1}) {
        Sleeper s;
        s.ms = 5000;
        Process* p = process_create("sleeper", 512, sleeper_entry, 0, &s, nullptr, 0);
        ASSERT_NE(p, nullptr);
        event_wait(nullptr); // the sleeper runs and starts waiting
        ASSERT_EQ(p->flags, WAITING);
        EXPECT_EQ(p->alarm.state, TIMER_RUNNING);
        process_alert(p, value);
        ASSERT_TRUE(run_until([&] { return s.done; }, 2000));
        EXPECT_EQ(s.result, -1) << value;
        EXPECT_LT(s.took, 1000u);
        EXPECT_EQ(s.alarm_after, TIMER_STOPPED);
        EXPECT_EQ(timer_running_count(), 0u);
        ASSERT_TRUE(run_until([&] { return process_find("sleeper") == nullptr; }, 2000));
    }
}

TEST_F(TimerProcessTest, KillingASleeperStopsItsAlarm) {
    Sleeper s;
    s.ms = 5000;
    Process* p = process_create("sleeper", 512, sleeper_entry, 0, &s, nullptr, 0);
    ASSERT_NE(p, nullptr);
    event_wait(nullptr);
    ASSERT_EQ(timer_running_count(), 1u);
    process_kill(p);
    EXPECT_EQ(timer_running_count(), 0u);
    EXPECT_TRUE(timers_check_for_test());
    EXPECT_FALSE(s.done);
}

struct Expiry {
    std::vector<int> order;
    std::vector<unsigned> wakeup;
};
unsigned wakeups = 0;
Expiry* expiry = nullptr;
void count_wakeup() { ++wakeups; }
void note_expiry(void* arg) {
    expiry->order.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
    expiry->wakeup.push_back(wakeups);
}

TEST_F(TimerProcessTest, AfterAStallEveryOverdueTimerFiresInOneWakeUp) {
    tick_hook_add(count_wakeup);
    Expiry e;
    expiry = &e;
    const std::uint32_t ms[] = {900, 100, 500, 300, 700, 300, 200, 800};
    Timer timers[8];
    for (int i = 0; i < 8; ++i) {
        timer_set(&timers[i], ms[i]);
        timers[i].callback = note_expiry;
        timers[i].argument = reinterpret_cast<void*>(static_cast<std::intptr_t>(i));
        timer_start(&timers[i]);
    }
    std::uint32_t c0 = clock_ms();
    stall_ms(1000);
    ASSERT_TRUE(run_until([&] { return e.order.size() == 8; }, 3000));
    // By expiry, the later start first among equal ones (3 and 5 at 300 ms).
    EXPECT_EQ(e.order, (std::vector<int>{1, 6, 5, 3, 2, 4, 7, 0}));
    for (unsigned w : e.wakeup) EXPECT_EQ(w, e.wakeup[0]);
    // The clock has caught up with the stall, and has gone no further than
    // the time that really passed since it started (which a busy machine
    // may make longer than the stall).
    std::uint32_t moved = clock_ms() - c0;
    EXPECT_GE(moved, 1000u - 55u);
    EXPECT_LE(moved, real_ms() - started_ms + 55u);
    expiry = nullptr;
}

std::vector<std::string>* steps = nullptr;
void hook_a() {
    steps->push_back("a@" + std::to_string(clock_ticks));
}
void hook_b() { steps->push_back("b"); }
void flush() { steps->push_back("flush"); }
void console_flush() { steps->push_back("console"); }
void expired(void*) { steps->push_back("timer"); }

TEST_F(TimerProcessTest, StepsOfAWakeUpInOrder) {
    std::vector<std::string> seen;
    steps = &seen;
    tick_hook_add(hook_a);
    tick_hook_add(hook_b);
    timer_flush_hook = flush;
    timer_console_flush_hook = console_flush;
    Timer t;
    t.callback = expired;
    timer_set(&t, 1);
    timer_start(&t);
    ASSERT_TRUE(run_until([&] { return t.state == TIMER_EXPIRED; }, 2000));
    timer_flush_hook = nullptr;
    timer_console_flush_hook = nullptr;
    steps = nullptr;
    // The first wake-up that expired the timer: the clock is brought up to
    // date before the other hooks.
    std::size_t at = 0;
    while (at < seen.size() && seen[at] != "timer") ++at;
    ASSERT_GE(at, 4u);
    EXPECT_EQ(seen[at - 4].substr(0, 2), "a@");
    EXPECT_NE(seen[at - 4], "a@0");
    EXPECT_EQ(seen[at - 3], "b");
    EXPECT_EQ(seen[at - 2], "flush");
    EXPECT_EQ(seen[at - 1], "console");
}

int ints_seen = -1;
bool disable_once = false;
void leave_ints_off() {
    ints_seen = interrupts_enabled();
    if (disable_once) {
        disable_once = false;
        interrupts_disable(); // a faulty hook that never restores
    }
}

TEST_F(TimerProcessTest, RepairsInterruptsLeftOffAndSaysSo) {
    std::string path = ::testing::TempDir() + "timer_ints_off.txt";
    int out = sock::sock_open_file(path.c_str(), "w");
    ASSERT_GE(out, 0);
    timer->output = static_cast<std::int16_t>(out);
    tick_hook_add(leave_ints_off);
    disable_once = true;
    ASSERT_TRUE(run_until([] { return !disable_once; }, 2000));
    ints_seen = -1;
    ASSERT_TRUE(run_until([] { return ints_seen != -1; }, 2000));
    EXPECT_EQ(ints_seen, 1);
    EXPECT_EQ(interrupts_enabled(), 1);
    timer->output = -1;
    sock::sock_close(out);
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[128] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::remove(path.c_str());
    EXPECT_EQ(std::string(text, n), "timer: ints were off!\n");
}

TEST(WatchdogCommand, OnArmsTheCountdown) {
    char w[] = "watchdog", on[] = "on", off[] = "off";
    char* set_on[] = {w, on, nullptr};
    char* set_off[] = {w, off, nullptr};
    watchdog_command(2, set_on, nullptr);
    EXPECT_EQ(watchdog_enabled, 1);
    int ticks = 0;
    while (!platform::watchdog_tick_for_test() && ticks < 10000) ++ticks;
    EXPECT_EQ(ticks, WATCHDOG_RELOAD); // restarts at tick 5401
    watchdog_command(2, set_off, nullptr);
    EXPECT_EQ(watchdog_enabled, 0);
    for (int i = 0; i < 6000; ++i) ASSERT_FALSE(platform::watchdog_tick_for_test());
}

TEST(IsatCommand, SetsAtMode) {
    char c[] = "isat", on[] = "on", off[] = "off";
    char* set_on[] = {c, on, nullptr};
    char* set_off[] = {c, off, nullptr};
    isat_command(2, set_on, nullptr);
    EXPECT_EQ(at_mode, 1);
    isat_command(2, set_off, nullptr);
    EXPECT_EQ(at_mode, 0);
}

} // namespace
} // namespace quoll::kernel
