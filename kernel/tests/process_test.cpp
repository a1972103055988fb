// Processes and events: wake order, alerts, kills and the ps listing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/process.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::kernel {
namespace {

using quoll::testing::KernelTest;
using quoll::testing::OutputCapture;
using quoll::testing::run_others;

// Process entries append here as they run, and the tests compare the whole vector, so a wrong
// order fails as surely as a missing entry. The fixture empties it before each test.
std::vector<std::string> trace;
// Only the addresses of these three serve as events; their values are never read.
int shared_event = 0;
int other_event = 0;
int nobody_event = 0;

// Waits once on the event given as arg1 and records how the wait ended.
void waiter(int id, void* event, void*) {
    // A signal ends the wait with 0 and an alert with its own value, so waiter 1 woken by a signal
    // records "w1=0".
    int r = event_wait(event);
    trace.push_back("w" + std::to_string(id) + "=" + std::to_string(r));
    // Stay alive, waiting on something nobody signals.
    event_wait(&other_event);
}

// Unlike waiter, this one ends by returning from its entry, which leaves it to the killer to reap.
void returner(int id, void*, void*) { trace.push_back("r" + std::to_string(id)); }

class ProcessTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        trace.clear();
        killer = process_find("killer");
        // Created only when none is found, so there are not two. The run_others() after it lets
        // the killer run before a test starts counting processes or reading the queues.
        if (!killer) killer = process_create("killer", 1024, killer_process, 0, nullptr, nullptr, 0);
        run_others();
    }
    void TearDown() override { KernelTest::TearDown(); }
    Process* killer = nullptr;
};

TEST_F(ProcessTest, SignalWakesWaitersInTheOrderTheyBeganWaiting) {
    Process* a = process_create("a", 256, waiter, 1, &shared_event, nullptr, 0);
    Process* b = process_create("b", 256, waiter, 2, &shared_event, nullptr, 0);
    // Both must run as far as their event_wait() before the signal, since creation alone puts
    // neither on the wait list.
    run_others();
    ASSERT_EQ(a->flags, WAITING);
    ASSERT_EQ(b->flags, WAITING);

    EXPECT_EQ(event_signal(&nobody_event, 1), 0) << "nobody waits there";
    // A count of 1 wakes a single waiter, the one that has waited longest, and the return value is
    // the number woken.
    EXPECT_EQ(event_signal(&shared_event, 1), 1);
    run_others();
    EXPECT_EQ(trace, (std::vector<std::string>{"w1=0"}));
    EXPECT_EQ(event_signal(&shared_event, 1), 1);
    run_others();
    EXPECT_EQ(trace, (std::vector<std::string>{"w1=0", "w2=0"}));
}

TEST_F(ProcessTest, SignalWithZeroWakesEveryWaiterInOrder) {
    for (int i = 1; i <= 4; ++i) process_create("w", 256, waiter, i, &shared_event, nullptr, 0);
    run_others();
    // A count of 0 means no limit: all four waiters wake, and the return value is 4.
    EXPECT_EQ(event_signal(&shared_event, 0), 4);
    run_others();
    EXPECT_EQ(trace, (std::vector<std::string>{"w1=0", "w2=0", "w3=0", "w4=0"}));
}

TEST_F(ProcessTest, AlertValueIsReturnedOnceThenSignalsReturnZero) {
    Process* p = process_create("alerted", 256, [](int, void*, void*) {
        trace.push_back("a=" + std::to_string(event_wait(&shared_event)));
        trace.push_back("b=" + std::to_string(event_wait(&shared_event)));
        event_wait(&other_event);
    }, 0, nullptr, nullptr, 0);
    run_others();
    // The alert ends the first wait with ERR_ALARM, traced as 217. The second wait must block
    // again and end with 0 on the signal, which shows that the alert value was used up.
    process_alert(p, ERR_ALARM);
    run_others();
    event_signal(&shared_event, 1);
    run_others();
    EXPECT_EQ(trace, (std::vector<std::string>{"a=217", "b=0"}));
}

TEST_F(ProcessTest, KillingAWaitingProcessTakesItOffItsListAndWakesItsWatchers) {
    Process* victim = process_create("victim", 256, waiter, 1, &shared_event, nullptr, 0);
    // The watcher waits on the address of the victim's Process, so the kill itself has to signal
    // that address for "w2=0" to appear.
    Process* watcher = process_create("watcher", 256, waiter, 2, victim, nullptr, 0);
    run_others();
    const unsigned before = process_count();
    process_kill(victim);
    EXPECT_EQ(process_count(), before - 1);
    EXPECT_EQ(process_find("victim"), nullptr);
    EXPECT_EQ(event_signal(&shared_event, 0), 0) << "the killed waiter must be off the wait list";
    run_others();
    EXPECT_EQ(trace, (std::vector<std::string>{"w2=0"}));
    (void)watcher;
}

TEST_F(ProcessTest, AProcessWhoseEntryReturnsIsReapedByTheKiller) {
    process_create("short", 256, returner, 7, nullptr, nullptr, 0);
    // Taken before run_others(), while the new process is still counted. The same run_others()
    // must then run both the process and the killer for the count to drop by one.
    const unsigned with_it = process_count();
    run_others();
    EXPECT_EQ(trace, (std::vector<std::string>{"r7"}));
    EXPECT_EQ(process_find("short"), nullptr);
    EXPECT_EQ(process_count(), with_it - 1);
}

TEST_F(ProcessTest, KillingAProcessAlreadyHandedToTheKillerTakesItOffTheReapQueue) {
    Process* p = process_create("dying", 256, returner, 1, nullptr, nullptr, 0);
    // Let only the dying process run: it returns and files itself for reaping.
    process_suspend(killer);
    run_others();
    ASSERT_NE(reap_queue, nullptr);
    // The process is still queued because the killer is suspended. If the kill left it on
    // reap_queue, the resumed killer would find an entry for a process already gone.
    process_kill(p);
    EXPECT_EQ(reap_queue, nullptr);
    process_resume(killer);
    run_others();
    EXPECT_EQ(process_find("dying"), nullptr);
}

TEST_F(ProcessTest, YieldWithNothingReadyReturnsWithoutASwitch) {
    run_others();
    Process* self = current_process;
    // Waiting on a null event is a plain yield: with no other process ready it comes straight back
    // with 0 in the same process.
    EXPECT_EQ(event_wait(nullptr), 0);
    EXPECT_EQ(current_process, self);
}

TEST_F(ProcessTest, SelfSuspensionNeverRunsWhileFlaggedSuspended) {
    static Process* self_suspender = nullptr;
    self_suspender = process_create("suspender", 256, [](int, void*, void*) {
        // This call must not return until process_resume(). If it came back early, the trace would
        // already hold an entry at the first check.
        process_suspend(current_process);
        trace.push_back("flags=" + std::to_string(current_process->flags));
        event_wait(&other_event);
    }, 0, nullptr, nullptr, 0);
    run_others();
    EXPECT_TRUE(trace.empty()) << "it must stay suspended";
    EXPECT_EQ(self_suspender->flags, SUSPENDED);
    process_resume(self_suspender);
    run_others();
    EXPECT_EQ(trace, (std::vector<std::string>{"flags=0"}));
}

TEST_F(ProcessTest, PsListsSuspendedThenWaitingThenReadyThenCurrent) {
    Process* s = process_create("sleepy", 256, waiter, 1, &shared_event, nullptr, 0);
    process_create("waity", 256, waiter, 2, &shared_event, nullptr, 0);
    run_others();
    // Suspended while still waiting, so its line carries both W and S. The "ready" process is
    // created after the last run_others() and so has not run yet.
    process_suspend(s);
    process_create("ready", 256, returner, 3, nullptr, nullptr, 0);
    OutputCapture out;
    ps_command(1, nullptr, nullptr);
    std::string text = out.take();
    auto at = [&](const char* name) { return text.find(name); };
    ASSERT_NE(at("PID  SP        maxstk    stksize   event     fl  in  out  name\n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("Uptime ", 0), 0u);
    EXPECT_LT(at("sleepy"), at("waity"));
    EXPECT_LT(at("waity"), at("ready"));
    EXPECT_LT(at("ready"), at("  test"));
    // The current process shows only its "I" flag.
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_NE(last.find("          I   "), std::string::npos) << last;
    std::string sleepy_line = text.substr(text.rfind('\n', at("sleepy")) + 1);
    EXPECT_NE(sleepy_line.find("IWS"), std::string::npos) << sleepy_line;
}

TEST_F(ProcessTest, PsStopsWhenOutputFails) {
    int saved = current_process->output;
    // This is the test's own process, so the old value has to be put back before the test ends.
    current_process->output = 30000; // no such socket
    EXPECT_EQ(ps_command(1, nullptr, nullptr), 0);
    current_process->output = static_cast<std::int16_t>(saved);
}

} // namespace
} // namespace quoll::kernel

namespace quoll::kernel {
namespace {

// Both the condition the process tests and, by its address, the event it waits on.
int source_flag = 0;

void on_source(void* arg) {
    char byte;
    if (::read(*static_cast<int*>(arg), &byte, 1) == 1) {
        // Set before the signal, so that the woken process finds its loop condition met.
        source_flag = 1;
        event_signal(&source_flag, 1);
    }
}

// A process tests its condition with interrupt-level code shut out, then
// waits: an interrupt that fires at the switch must still find it waiting.
TEST_F(ProcessTest, AnInterruptAtTheSwitchDoesNotLoseTheWakeUp) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(platform::poll_add_fd(fds[0], on_source, &fds[0]));
    source_flag = 0;
    process_create("waits for the source", 256, [](int, void*, void*) {
        // Interrupts stay off from the test of source_flag until the wait. Otherwise on_source
        // could run between the two and signal while nobody was waiting.
        int s = interrupts_disable();
        while (!source_flag) {
            // The interrupt comes due inside this very wait.
            platform::tick_signal_for_test();
            event_wait(&source_flag);
        }
        interrupts_restore(s);
        trace.push_back("woken");
        event_wait(&other_event);
    }, 0, nullptr, nullptr, 0);
    // The byte is in the pipe before the process first runs, so the source is already readable
    // when the tick comes due.
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    run_others();
    // The comma makes the poll and the run one loop body. At most five rounds are tried, and none
    // once the trace has an entry.
    for (int i = 0; i < 5 && trace.empty(); ++i) interrupt_poll(false), run_others();
    EXPECT_EQ(trace, (std::vector<std::string>{"woken"}));
    // Removed before the descriptors are closed; the callback's argument also points into this
    // function's own array.
    platform::poll_remove_fd(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
} // namespace quoll::kernel

namespace quoll::kernel {
namespace {

void deep_user(int, void*, void*) {
    // Volatile keeps the compiler from dropping the writes, which touch the array every 64 bytes
    // so that the stack really gets used.
    volatile char big[20000];
    for (unsigned i = 0; i < sizeof big; i += 64) big[i] = static_cast<char>(i);
    event_wait(&other_event);
}

void shallow_user(int, void*, void*) { event_wait(&other_event); }

// A stack taken again from the cache shows only its new process's use.
TEST_F(ProcessTest, AReusedStackReportsOnlyItsNewUse) {
    Process* deep = process_create("deep", 1024, deep_user, 0, nullptr, nullptr, 0);
    run_others();
    const unsigned deep_use = stack_used(deep);
    EXPECT_GT(deep_use, 20000u / 32);
    process_kill(deep);
    // Asks for the same size as the first, so that the cached stack can serve again. Were the old
    // marks left on it, the use reported would stay near deep_use instead of below a quarter of
    // it.
    Process* shallow = process_create("shallow", 1024, shallow_user, 0, nullptr, nullptr, 0);
    run_others();
    EXPECT_LT(stack_used(shallow), deep_use / 4);
    EXPECT_GT(stack_used(shallow), 0u);
}

} // namespace
} // namespace quoll::kernel
