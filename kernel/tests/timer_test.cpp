// Timers, tick conversions, the clock and the uptime format.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/platform.h"

namespace quoll::kernel {
namespace {

// Timers live in the fixture so that they outlive every test body; teardown
// checks the index and drops whatever still runs.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { timers_reset_for_test(); }
    void TearDown() override {
        EXPECT_TRUE(timers_check_for_test());
        timers_reset_for_test();
    }

    Timer* make(std::size_t n) {
        pool.assign(n, Timer{});
        fired.clear();
        active = this;
        for (auto& t : pool) {
            t.callback = record_fired;
            t.argument = &t;
        }
        return pool.data();
    }

    // Each callback notes which timer fired.
    static void record_fired(void* arg) {
        auto* t = static_cast<Timer*>(arg);
        active->fired.push_back(static_cast<std::size_t>(t - active->pool.data()));
    }

    void start_ticks(Timer& t, std::uint32_t ticks) {
        t.duration = ticks;
        timer_start(&t);
    }

    static inline TimerTest* active = nullptr;
    std::vector<Timer> pool;
    std::vector<std::size_t> fired;
};

struct Conversion {
    std::uint32_t ms;
    std::uint32_t ticks;
};

TEST(TickConversion, MillisecondsToTicks) {
    const Conversion cases[] = {
        {1, 1}, {54, 1}, {55, 2}, {109, 2}, {110, 3}, {1000, 19}, {3000, 55},
        {60000, 1093}, {86400000, 1573043},
        // Needs more than 32 bits in between.
        {0xFFFFFFFFu, 78196364},
    };
    for (const auto& c : cases) EXPECT_EQ(ms_to_ticks(c.ms), c.ticks) << c.ms << " ms";
}

TEST(TickConversion, TicksToMilliseconds) {
    const Conversion cases[] = {
        {0, 0}, {54, 1}, {988, 18}, {1043, 19}, {86399866, TICKS_PER_DAY},
        // Kept to 32 bits.
        {3974603585u, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(ticks_to_ms(c.ticks), c.ms) << c.ticks << " ticks";
}

TEST_F(TimerTest, SetConvertsAndZeroNeverStarts) {
    Timer* t = make(1);
    timer_set(t, 55);
    EXPECT_EQ(t->duration, 2u);
    EXPECT_EQ(timer_duration(t), 109u);
    timer_set(t, 0);
    EXPECT_EQ(t->duration, 0u);
    timer_start(t);
    EXPECT_EQ(t->state, TIMER_STOPPED);
    EXPECT_EQ(timer_running_count(), 0u);

    // Setting 0 on a running timer and starting it again stops it.
    timer_set(t, 1000);
    timer_start(t);
    EXPECT_EQ(t->state, TIMER_RUNNING);
    timer_set(t, 0);
    timer_start(t);
    EXPECT_EQ(t->state, TIMER_STOPPED);
    EXPECT_EQ(timer_running_count(), 0u);
}

TEST_F(TimerTest, NullTimersAreIgnored) {
    timer_set(nullptr, 10);
    timer_start(nullptr);
    timer_stop(nullptr);
    EXPECT_EQ(timer_remaining(nullptr), 0u);
    EXPECT_EQ(timer_duration(nullptr), 0u);
}

TEST_F(TimerTest, RemainingAtTheBoundary) {
    // Also across the wrap of the 32-bit clock.
    for (std::uint32_t base : {0u, 0xFFFFFFFEu}) {
        timers_reset_for_test();
        clock_ticks = base;
        Timer* t = make(1);
        start_ticks(*t, 3);
        EXPECT_EQ(timer_remaining(t), ticks_to_ms(3));
        clock_ticks = base + 2;
        EXPECT_EQ(timer_remaining(t), 54u);
        clock_ticks = base + 3; // expiration == clock_ticks
        EXPECT_EQ(t->state, TIMER_RUNNING);
        EXPECT_EQ(timer_remaining(t), 0u);
        clock_ticks = base + 4; // overdue, not yet expired
        EXPECT_EQ(timer_remaining(t), 0u);
        timers_expire();
        EXPECT_EQ(t->state, TIMER_EXPIRED);
        EXPECT_EQ(timer_remaining(t), 0u);
        start_ticks(*t, 3);
        timer_stop(t);
        EXPECT_EQ(t->state, TIMER_STOPPED);
        EXPECT_EQ(timer_remaining(t), 0u);
    }
}

TEST_F(TimerTest, EqualTimersExpireInReverseOrderOfStarting) {
    Timer* t = make(4);
    start_ticks(t[0], 5);
    start_ticks(t[1], 5);
    start_ticks(t[2], 5);
    start_ticks(t[3], 9);
    clock_ticks = 5;
    timers_expire();
    EXPECT_EQ(fired, (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(t[3].state, TIMER_RUNNING);
}

TEST_F(TimerTest, RestartMovesBehindNothingButItsNewTime) {
    Timer* t = make(3);
    start_ticks(t[0], 4);
    start_ticks(t[1], 4);
    start_ticks(t[2], 6);
    clock_ticks = 2;
    start_ticks(t[1], 2); // restarted: same tick as t[0], goes before it
    clock_ticks = 10;
    timers_expire();
    EXPECT_EQ(fired, (std::vector<std::size_t>{1, 0, 2}));
}

TEST_F(TimerTest, StallExpiresEveryOverdueTimerInOneCall) {
    constexpr std::size_t N = 200;
    Timer* t = make(N + 1);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < N; ++i) start_ticks(t[i], 1 + rng() % 18);
    start_ticks(t[N], 40); // not due after the stall
    clock_ticks = 19;      // about one second without a wake-up
    timers_expire();
    ASSERT_EQ(fired.size(), N);
    for (std::size_t i = 1; i < N; ++i) {
        std::uint32_t a = t[fired[i - 1]].expiration, b = t[fired[i]].expiration;
        EXPECT_LE(a, b);
        if (a == b) { EXPECT_GT(fired[i - 1], fired[i]) << "equal expiry: later start first"; }
    }
    EXPECT_EQ(t[N].state, TIMER_RUNNING);
    EXPECT_EQ(timer_running_count(), 1u);
}

struct Restarter {
    Timer timer;
    int runs = 0;
    Timer* victim = nullptr;
};

void restart_self(void* arg) {
    auto* r = static_cast<Restarter*>(arg);
    ++r->runs;
    if (r->victim) timer_stop(r->victim);
    timer_start(&r->timer);
}

TEST_F(TimerTest, CallbackRestartsItsOwnTimerAndStopsAnother) {
    Timer* t = make(1);
    Restarter r;
    r.timer.duration = 1;
    r.timer.callback = restart_self;
    r.timer.argument = &r;
    r.victim = t;
    timer_start(&r.timer);
    start_ticks(*t, 3);
    // Both are due in the same pass; the first stops the second.
    clock_ticks = 5;
    timers_expire();
    EXPECT_EQ(r.runs, 1); // restarted at 5 + 1: not due again in this pass
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(t->state, TIMER_STOPPED);
    EXPECT_EQ(r.timer.state, TIMER_RUNNING);
    EXPECT_EQ(r.timer.expiration, 6u);
    for (std::uint32_t now = 6; now < 16; ++now) {
        clock_ticks = now;
        timers_expire();
    }
    EXPECT_EQ(r.runs, 11);
    timer_stop(&r.timer);
}

TEST_F(TimerTest, RunningTimerNotOnTheListIsLeftAlone) {
    Timer* t = make(3);
    start_ticks(t[0], 5);
    start_ticks(t[1], 7);
    // A copy of a running record and a record marked running by hand.
    Timer copy = t[0];
    Timer stray;
    stray.state = TIMER_RUNNING;
    stray.expiration = 6;
    timer_stop(&copy);
    timer_stop(&stray);
    EXPECT_EQ(copy.state, TIMER_RUNNING);
    EXPECT_EQ(stray.state, TIMER_RUNNING);
    EXPECT_EQ(stray.expiration, 6u);
    EXPECT_EQ(timer_running_count(), 2u);
    EXPECT_TRUE(timers_check_for_test());
    EXPECT_EQ(t[0].state, TIMER_RUNNING);
    clock_ticks = 10;
    timers_expire();
    EXPECT_EQ(fired, (std::vector<std::size_t>{0, 1}));
}

TEST_F(TimerTest, CopiesOfEveryRunningTimerAreNotOnTheList) {
    // Sizes that put the copied records at the root, inner nodes and leaves.
    for (std::size_t n : {1u, 2u, 3u, 7u, 40u}) {
        timers_reset_for_test();
        Timer* t = make(n);
        for (std::size_t i = 0; i < n; ++i) start_ticks(t[i], static_cast<std::uint32_t>(1 + i % 5));
        std::vector<Timer> copies(t, t + n);
        // Stop every other original first: copies of stopped ones too.
        for (std::size_t i = 0; i < n; i += 2) timer_stop(&t[i]);
        for (auto& c : copies) {
            timer_stop(&c);
            EXPECT_EQ(c.state, TIMER_RUNNING);
        }
        EXPECT_EQ(timer_running_count(), n / 2);
        ASSERT_TRUE(timers_check_for_test()) << n;
        // Started, a copy goes on the list as a timer of its own.
        copies[0].callback = nullptr;
        timer_start(&copies[0]);
        EXPECT_EQ(timer_running_count(), n / 2 + 1);
        ASSERT_TRUE(timers_check_for_test()) << n;
        clock_ticks += 10;
        timers_expire();
        EXPECT_EQ(copies[0].state, TIMER_EXPIRED);
        for (std::size_t f : fired) EXPECT_EQ(f % 2, 1u);
        EXPECT_EQ(fired.size(), n / 2);
    }
}

TEST_F(TimerTest, OrderAcrossTheClockWrap) {
    clock_ticks = 0xFFFFFFF0u;
    Timer* t = make(3);
    start_ticks(t[0], 0x20); // expires at 0x10, after the wrap
    start_ticks(t[1], 0x08); // before the wrap
    start_ticks(t[2], 0x10); // exactly 0
    clock_ticks = 0x10;
    timers_expire();
    EXPECT_EQ(fired, (std::vector<std::size_t>{1, 2, 0}));
}

// The running list as it was always built: walk from the head, insert
// before the first entry that expires at the same tick or later.
struct NaiveList {
    std::list<std::size_t> order;
    std::vector<std::uint32_t> expiration;
    std::vector<bool> running;

    explicit NaiveList(std::size_t n) : expiration(n), running(n) {}
    void stop(std::size_t i) {
        if (!running[i]) return;
        order.remove(i);
        running[i] = false;
    }
    void start(std::size_t i, std::uint32_t duration, std::uint32_t now) {
        stop(i);
        if (duration == 0) return;
        expiration[i] = now + duration;
        running[i] = true;
        auto it = order.begin();
        while (it != order.end() &&
               static_cast<std::int32_t>(expiration[*it] - expiration[i]) < 0)
            ++it;
        order.insert(it, i);
    }
    std::vector<std::size_t> expire(std::uint32_t now) {
        std::vector<std::size_t> out;
        while (!order.empty() &&
               static_cast<std::int32_t>(expiration[order.front()] - now) <= 0) {
            out.push_back(order.front());
            running[order.front()] = false;
            order.pop_front();
        }
        return out;
    }
};

TEST_F(TimerTest, IndexedListMatchesTheNaiveList) {
    constexpr std::size_t N = 1500;
    constexpr int OPS = 10000;
    Timer* t = make(N);
    NaiveList model(N);
    std::mt19937 rng(20260101);
    clock_ticks = 0xFFFFF000u; // runs through the 32-bit wrap
    auto duration = [&]() -> std::uint32_t {
        switch (rng() % 4) {
        case 0: return rng() % 4;             // many ties, some zero
        case 1: return 1 + rng() % 64;
        case 2: return 1 + rng() % 5000;
        default: return 1 + rng() % 78196364; // up to the longest timer_set
        }
    };
    for (int op = 0; op < OPS; ++op) {
        std::size_t i = rng() % N;
        switch (rng() % 8) {
        case 0: case 1: case 2: case 3: {
            std::uint32_t d = duration();
            start_ticks(t[i], d);
            model.start(i, d, clock_ticks);
            break;
        }
        case 4: case 5:
            timer_stop(&t[i]);
            model.stop(i);
            break;
        default: {
            clock_ticks += rng() % 40 == 0 ? rng() % 20000 : rng() % 8;
            fired.clear();
            timers_expire();
            ASSERT_EQ(fired, model.expire(clock_ticks)) << "op " << op;
            break;
        }
        }
        ASSERT_EQ(timer_running_count(), model.order.size()) << "op " << op;
        if (op % 97 == 0 || op == OPS - 1) {
            ASSERT_TRUE(timers_check_for_test()) << "op " << op;
            std::vector<std::size_t> mine;
            for (std::size_t k = 0; k < N; ++k)
                if (t[k].state == TIMER_RUNNING) mine.push_back(k);
            ASSERT_EQ(mine.size(), model.order.size());
            // Drain both completely at the end for the full order.
        }
    }
    clock_ticks += 80000000u;
    fired.clear();
    timers_expire();
    EXPECT_EQ(fired, model.expire(clock_ticks));
    EXPECT_EQ(timer_running_count(), 0u);
}

TEST(FormatUptime, Cases) {
    struct Case {
        long seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "0:00:00:00"},
        {90061, "1:01:01:01"},
        {86399, "0:23:59:59"},
        {86400, "1:00:00:00"},
        {-1, "-0:00:00:01"},
        {-90061, "-1:01:01:01"},
        {4294967295L, "49710:06:28:15"},
        {LONG_MIN, "-106751991167300:15:30:08"},
    };
    for (const auto& c : cases) EXPECT_STREQ(format_uptime(c.seconds), c.text) << c.seconds;
    const char* a = format_uptime(1);
    format_uptime(2);
    EXPECT_STREQ(a, "0:00:00:02") << "one static buffer";
}

// Run alone (as ctest does) this is the program's first clock reading.
TEST(HostClock, FirstReadingStartsNearZero) {
    EXPECT_LT(platform::monotonic_ns(), 86400ull * 1000000000ull);
    std::uint32_t start = platform::bios_tick_count();
    EXPECT_LT(start, TICKS_PER_DAY);
    clock_init_reading(start);
    clock_update_reading(platform::bios_tick_count());
    EXPECT_LT(clock_ticks, 3u);
    timers_reset_for_test();
}

class ClockTest : public TimerTest {};

TEST_F(ClockTest, DayRollOverOnlyWhenTheCounterWraps) {
    // Start two seconds before midnight; clock_init reads the start count.
    const std::uint32_t start = TICKS_PER_DAY - 40;
    clock_init_reading(start);
    clock_update_reading(start);
    EXPECT_EQ(clock_ticks, 0u);
    // Forward ticks: the clock follows the counter, no day is counted.
    for (std::uint32_t now = start; now < TICKS_PER_DAY; now += 3) {
        clock_update_reading(now);
        ASSERT_EQ(clock_ticks, now - start) << now;
    }
    // Past midnight after a stall of 500 ticks: one day, clock keeps going.
    clock_update_reading(460);
    EXPECT_EQ(clock_ticks, 500u);
    clock_update_reading(461);
    EXPECT_EQ(clock_ticks, 501u);
    // A whole further day later.
    clock_update_reading(TICKS_PER_DAY - 1);
    clock_update_reading(0);
    EXPECT_EQ(clock_ticks, TICKS_PER_DAY + 40);
}

TEST_F(ClockTest, SecondsDoNotWrapWithTheMilliseconds) {
    // Walk 60 midnights: 60 days of ticks, beyond the 49.7 days of 32-bit ms.
    for (int day = 0; day < 60; ++day) {
        clock_update_reading(TICKS_PER_DAY - 1);
        clock_update_reading(0);
    }
    std::uint64_t ticks = 60ull * TICKS_PER_DAY;
    EXPECT_EQ(clock_ticks, ticks);
    std::uint64_t ms = ticks * 65536 * 11 / 13125;
    EXPECT_EQ(clock_ms(), static_cast<std::uint32_t>(ms));
    EXPECT_EQ(clock_seconds(), ms / 1000);
    EXPECT_GT(clock_seconds(), 60u * 86399u);

    // And past 2^32 ticks (about 7.5 years).
    for (int day = 60; day < 2731; ++day) {
        clock_update_reading(TICKS_PER_DAY - 1);
        clock_update_reading(0);
    }
    ticks = 2731ull * TICKS_PER_DAY;
    EXPECT_EQ(clock_ticks_high, 1u);
    EXPECT_EQ(clock_ticks, static_cast<std::uint32_t>(ticks));
    EXPECT_EQ(clock_seconds(), ticks * 65536 * 11 / 13125 / 1000);
}

TEST_F(ClockTest, MillisecondsWithoutAtMode) {
    at_mode = 0;
    clock_ticks = 19;
    EXPECT_EQ(clock_ms(), 1043u);
    EXPECT_EQ(clock_seconds(), 1u);
    clock_ticks = 0;
    EXPECT_EQ(clock_ms(), 0u);
}

TEST_F(ClockTest, AtModeAddsThePassedPartOfTheTick) {
    at_mode = 1;
    clock_ticks = 19;
    tick_count = 0;
    std::uint32_t ms = clock_ms();
    EXPECT_GE(ms, ticks_to_ms(19));
    EXPECT_LT(ms, ticks_to_ms(20) + 1);
    // Ticks counted by the interrupt but not yet handled are included.
    tick_count = 2;
    EXPECT_GE(clock_ms(), ticks_to_ms(21));
    EXPECT_LT(clock_ms(), ticks_to_ms(22) + 1);
    tick_count = 0;
    at_mode = 0;
}

TEST_F(TimerTest, AlarmAlertsTheProcessWithErrAlarm) {
    Process self;
    Process* saved = current_process;
    current_process = &self;
    alarm_set(1000);
    EXPECT_EQ(self.alarm.state, TIMER_RUNNING);
    EXPECT_EQ(self.alarm.duration, 19u);
    EXPECT_EQ(self.alarm.argument, &self);
    clock_ticks = 18;
    timers_expire();
    EXPECT_EQ(self.alarm.state, TIMER_RUNNING);
    clock_ticks = 19;
    timers_expire();
    EXPECT_EQ(self.alarm.state, TIMER_EXPIRED);
    EXPECT_EQ(self.return_value, ERR_ALARM);
    self.return_value = 0;

    alarm_set(500);
    alarm_set(0); // stops it
    EXPECT_EQ(self.alarm.state, TIMER_STOPPED);
    clock_ticks = 1000;
    timers_expire();
    EXPECT_EQ(self.return_value, 0);
    current_process = saved;
}

TEST(Alarm, NoCurrentProcessDoesNothing) {
    Process* saved = current_process;
    current_process = nullptr;
    alarm_set(100);
    EXPECT_EQ(process_sleep(100), 0);
    current_process = saved;
}

} // namespace
} // namespace quoll::kernel
