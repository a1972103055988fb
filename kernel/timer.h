// Timers and the clock: one-shot timers counted in ticks of about 54.925 ms.
#pragma once

#include <cstdint>

namespace quoll::kernel {

enum TimerState : std::uint8_t { TIMER_STOPPED = 0, TIMER_RUNNING = 1, TIMER_EXPIRED = 2 };

using TimerCallback = void (*)(void* argument);

struct Timer {
    Timer* next = nullptr;
    std::uint32_t duration = 0;   // ticks; 0 never starts
    std::uint32_t expiration = 0; // clock_ticks at expiry, while RUNNING
    TimerCallback callback = nullptr;
    void* argument = nullptr;
    std::uint8_t state = TIMER_STOPPED;
    // Index links of the running-timer tree (the list order stays exact).
    Timer* tree_left = nullptr;
    Timer* tree_right = nullptr;
    Timer* tree_parent = nullptr;
    std::int8_t tree_balance = 0;
};

constexpr std::int16_t ERR_ALARM = 217;
constexpr std::uint32_t TICKS_PER_DAY = 1573040;
constexpr std::uint16_t WATCHDOG_RELOAD = 5400;

extern std::uint32_t clock_ticks;
extern volatile std::uint16_t tick_count; // its address is the timer process's event
extern std::uint16_t at_mode;
extern std::uint16_t watchdog_enabled;

// floor(ms x 13125 / 11 / 65536) + 1; timer_set maps 0 ms to "never".
std::uint32_t ms_to_ticks(std::uint32_t ms);
// floor(ticks x 65536 x 11 / 13125), kept to 32 bits.
std::uint32_t ticks_to_ms(std::uint32_t ticks);

void timer_set(Timer* t, std::uint32_t ms);
void timer_start(Timer* t);
void timer_stop(Timer* t);
std::uint32_t timer_remaining(const Timer* t);
std::uint32_t timer_duration(const Timer* t);
// Number of running timers.
std::uint32_t timer_running_count();
// The running timers in expiry order, soonest first, linked through next.
const Timer* timer_first();

void alarm_set(std::uint32_t ms);
int process_sleep(std::uint32_t ms);

std::uint32_t clock_ms();
std::uint32_t clock_seconds();
const char* format_uptime(long seconds);

// Clock set-up at start-up: the start tick count and the interrupt hook.
void clock_init();
// Clock update (first tick hook): follows the BIOS counter, counting a day
// only when the counter really wrapped.
void clock_update();
// The same two with a given BIOS reading (tests drive the counter so).
void clock_init_reading(std::uint32_t start);
void clock_update_reading(std::uint32_t now);
// Upper 32 bits of the tick count since start-up (clock_ticks is the lower).
extern std::uint32_t clock_ticks_high;
// Interrupt level: one call per clock tick.
void clock_interrupt();
// Adds a function to tick_hooks, after the ones already there.
void tick_hook_add(void (*hook)());
// Runs the expired timers (step 7 of the timer process); tests call it.
void timers_expire();

void timer_process(int, void*, void*);
// Filled by the console: flush the displayed session's output socket, and
// flush the console's own output streams (steps of the timer process).
extern void (*timer_flush_hook)();
extern void (*timer_console_flush_hook)();

// For tests: drops every running timer and the hooks added after the clock
// update, and sets the clock back to 0.
void timers_reset_for_test();
// For tests: checks the index against the list order; false on any fault.
bool timers_check_for_test();

int watchdog_command(int argc, char** argv, void* context);
int isat_command(int argc, char** argv, void* context);

} // namespace quoll::kernel
