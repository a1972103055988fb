// Clock, interrupt sources, signals, restart and the console on Linux.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/key_decoder.h"
#include "platform/platform.h"
#include "platform/video.h"

// Gives the rest of the system its clock, its waiting, its signals, its terminal and its settings.
// The clock functions all derive ticks from one base taken on first use. poll_run waits on the
// registered descriptors and calls their handlers, while signal handlers mostly just set flags
// that the program reads at its own pace. Console input goes through console_read_keys, and output
// gathers in a buffer until console_flush. environment_read has to succeed before console_setup,
// since the console mode comes from the settings it stores. The state is plain globals without
// locks, shared only with the signal handlers.
extern char** environ;

namespace quoll::platform {

// ---- Clock ---------------------------------------------------------------------

namespace {

// The value is 65536 x 11000000, so one tick is 720896000000 / 13125, about 54925409.5 ns. Keeping
// it as a fraction stops the count from drifting, as it would with a rounded tick length.
constexpr uint128 TICK_DIVISOR = 720896000000ULL; // ns x 13125 per tick

std::uint64_t raw_monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Seconds added to the host's time by calendar_time alone; the tick counts do not follow it.
std::int64_t calendar_offset = 0;

// Taken once, so a later change of the host's date or time zone does not make the tick count jump.
struct ClockBase {
    std::uint64_t start_ns;
    std::uint64_t midnight_ns; // ns since local midnight at start
    ClockBase() {
        start_ns = raw_monotonic();
        time_t now = time(nullptr);
        tm local;
        localtime_r(&now, &local);
        midnight_ns = (static_cast<std::uint64_t>(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) *
                      1000000000ULL;
    }
};

ClockBase& clock_base() {
    static ClockBase base;
    return base;
}

// The product is made in 128 bits: in 64 bits ns * 13125 would overflow after about 16 days.
std::uint64_t ticks_of(std::uint64_t ns) {
    return static_cast<std::uint64_t>(static_cast<uint128>(ns) * 13125 / TICK_DIVISOR);
}

} // namespace

std::uint64_t monotonic_ns() {
    // The base first: on the very first call it is taken now, and a reading
    // taken before it would make the difference wrap.
    const std::uint64_t start = clock_base().start_ns;
    return raw_monotonic() - start;
}

// Counted on the same base as the BIOS counter, so that a tick seen at a poll
// point is a tick of the clock the timers read.
std::uint64_t monotonic_ticks() { return ticks_of(monotonic_ns() + clock_base().midnight_ns); }

// Wraps to a new day by the remainder, where monotonic_ticks keeps counting up.
std::uint32_t bios_tick_count() {
    const std::uint64_t ns = monotonic_ns() + clock_base().midnight_ns;
    return static_cast<std::uint32_t>(ticks_of(ns) % TICKS_PER_DAY);
}

std::uint16_t interval_timer_position() {
    const std::uint64_t ns = monotonic_ns() + clock_base().midnight_ns;
    // This is the ratio of ticks_of without its factor 65536, so the low 16 bits are the position
    // inside the current tick and reach 0 exactly when the tick count moves.
    const auto sub = static_cast<std::uint32_t>(static_cast<uint128>(ns) * 13125 / 11000000ULL) & 0xFFFF;
    // The counter runs down: position 0 reads as 0 (65536 cut to 16 bits), position 1 as 65535,
    // position 65535 as 1.
    return static_cast<std::uint16_t>((65536 - sub) & 0xFFFF);
}

namespace {

// From a reading of monotonic_ns().
std::uint64_t ns_to_tick_after(std::uint64_t reading) {
    const std::uint64_t ns = reading + clock_base().midnight_ns;
    const std::uint64_t next = ticks_of(ns) + 1;
    const auto boundary = static_cast<std::uint64_t>((static_cast<uint128>(next) * TICK_DIVISOR + 13124) / 13125);
    return boundary > ns ? boundary - ns : 0;
}

} // namespace

std::uint64_t ns_to_next_tick() { return ns_to_tick_after(monotonic_ns()); }

std::int64_t calendar_time() { return static_cast<std::int64_t>(time(nullptr)) + calendar_offset; }
std::int64_t calendar_time_us() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::int64_t>(now.tv_sec) + calendar_offset) * 1000000 + now.tv_nsec / 1000;
}
void calendar_offset_adjust(std::int64_t seconds) { calendar_offset += seconds; }

// ---- Interrupt sources -------------------------------------------------------------

namespace {

// One slot per descriptor, found by using the descriptor's number as the index into sources.
struct Source {
    PollHandler handler = nullptr;
    void* arg = nullptr;
    bool registered = false;
    bool enabled = false;
};

int epoll_fd = -1;
std::vector<Source> sources;

// Made on first use, so descriptors can be added without an earlier setup call; close-on-exec
// keeps it from passing into a restarted program.
int epoll_handle() {
    if (epoll_fd < 0) epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    return epoll_fd;
}

volatile sig_atomic_t tick_flag = 0;
// The next tick boundary (monotonic_ns) as the last clear saw it: a switch
// reads the clock to know that a tick has passed, so no signal is needed
// for it.
std::uint64_t next_tick_ns = 0;
// The signals blocked while the poll sleeps: the watchdog's alarm is taken
// when the wait ends (it ends by the next tick at the latest), so it never
// wakes the program a second time a tick.
sigset_t wait_mask;
// The interval timer runs only while the watchdog counts its ticks.
bool signals_ready = false;
bool alarm_running = false;
volatile sig_atomic_t shutdown_flag = 0;
volatile sig_atomic_t watchdog_on = 0;
volatile sig_atomic_t watchdog_count = 5400;
volatile sig_atomic_t watchdog_reload_value = 5400;
// When set, on_alarm calls this in place of restart_program, so a test can see the watchdog fire
// and live on.
void (*restart_action)() = nullptr;

} // namespace

bool poll_add_fd(int fd, PollHandler handler, void* arg) {
    if (fd < 0) return false;
    if (sources.size() <= static_cast<std::size_t>(fd)) sources.resize(fd + 1);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    // Fails for a descriptor that is already registered, and for a regular file, which epoll does
    // not accept. The slot is filled only after success, so a failed second add leaves the first
    // handler in place.
    if (epoll_ctl(epoll_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    sources[fd] = {handler, arg, true, true};
    return true;
}

void poll_enable_fd(int fd, bool enabled) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= sources.size() || !sources[fd].registered) return;
    // Spares a system call when nothing changes, as for a caller that sets the state again and
    // again.
    if (sources[fd].enabled == enabled) return;
    epoll_event ev{};
    ev.events = enabled ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
    ev.data.fd = fd;
    epoll_ctl(epoll_handle(), EPOLL_CTL_MOD, fd, &ev);
    sources[fd].enabled = enabled;
}

// Call this before closing the descriptor. Clearing the slot also makes a running poll_run skip an
// event it had already fetched for it.
void poll_remove_fd(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= sources.size() || !sources[fd].registered) return;
    epoll_ctl(epoll_handle(), EPOLL_CTL_DEL, fd, nullptr);
    sources[fd] = {};
}

namespace {
PollAfter after_input;

// A periodic timer at the ticks' boundaries, read when it fires (which
// sets it for the next one): it only ends waits. Its period is a tick
// rounded up to the nanosecond, so it runs late by half a nanosecond a
// tick and is set again when that adds up.
constexpr std::uint64_t TICK_PERIOD_NS = 54925410;
constexpr std::uint64_t TICK_TIMER_SLIP_NS = 20000;
int tick_timer_fd = -2; // -2: not made yet; -1: none to be had
std::uint64_t tick_timer_first = 0; // its first expiry, as monotonic_ns

// Whether the timer's next expiry after now is at (about) when; sets it so
// when not. False when there is no such timer.
bool tick_timer_at(std::uint64_t when) {
    if (tick_timer_fd == -2) {
        tick_timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = tick_timer_fd;
        if (tick_timer_fd >= 0 && epoll_ctl(epoll_handle(), EPOLL_CTL_ADD, tick_timer_fd, &ev) != 0) {
            close(tick_timer_fd);
            tick_timer_fd = -1;
        }
        if (tick_timer_fd < 0) tick_timer_fd = -1;
        else tick_timer_first = 0;
    }
    if (tick_timer_fd < 0) return false;
    if (tick_timer_first) {
        const std::uint64_t now = monotonic_ns();
        std::uint64_t next = tick_timer_first;
        if (now >= next) next += ((now - next) / TICK_PERIOD_NS + 1) * TICK_PERIOD_NS;
        if ((next > when ? next - when : when - next) <= TICK_TIMER_SLIP_NS) return true;
    }
    // Set from now rather than at a time of the clock: the host's clock as
    // the kernel reads it may be offset from ours (a preloaded fake clock).
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t in = when > now ? when - now : 1;
    itimerspec it{};
    it.it_value.tv_sec = static_cast<time_t>(in / 1000000000ULL);
    it.it_value.tv_nsec = static_cast<long>(in % 1000000000ULL);
    it.it_interval.tv_nsec = static_cast<long>(TICK_PERIOD_NS);
    if (timerfd_settime(tick_timer_fd, 0, &it, nullptr) != 0) {
        tick_timer_first = 0;
        return false;
    }
    tick_timer_first = when;
    return true;
}
bool input_came_late = false;
// Descriptors whose handlers run at the next poll point whatever the wait says.
std::vector<int> woken;
} // namespace

void poll_wake_fd(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= sources.size() || !sources[fd].registered) return;
    if (std::find(woken.begin(), woken.end(), fd) == woken.end()) woken.push_back(fd);
}

// There is one such handler at a time; the one it replaces is returned, so that the caller can put
// it back.
PollAfter poll_after_input(PollHandler handler, void* arg) {
    const PollAfter before = after_input;
    after_input = PollAfter{handler, arg};
    return before;
}

// Meant to be called from a handler during poll_run, which clears the mark before it runs the
// handlers of each batch.
void poll_input_came_late() { input_came_late = true; }

int poll_run(std::uint64_t timeout_ns) {
    // What the processes put on the screen since the last round is drawn once.
    console_draw();
    if (const std::uint64_t due = file_appends_due(timeout_ns > 0); due && due < timeout_ns) timeout_ns = due;
    int timeout_ms = 0;
    if (timeout_ns > 0) {
        const std::uint64_t now = monotonic_ns();
        const std::uint64_t to_tick = ns_to_tick_after(now);
        if (timeout_ns >= to_tick) {
            // The tick's timer ends the wait, so the wait sets no timer of
            // its own at every key.
            if (tick_timer_at(now + timeout_ns)) timeout_ns = 0;
        }
        timeout_ms = timeout_ns > 0 ? static_cast<int>((timeout_ns + 999999) / 1000000) : -1;
    }
    epoll_event events[32];
    // Woken handlers are due now: no waiting for them.
    std::vector<int> due;
    due.swap(woken);
    if (!due.empty()) timeout_ms = 0;
    int n;
    if (timeout_ms != 0 && alarm_running) {
        n = epoll_pwait(epoll_handle(), events, 32, timeout_ms, &wait_mask);
        // An alarm held over the wait asks for the poll just made.
        tick_flag = 0;
    } else {
        n = epoll_wait(epoll_handle(), events, 32, timeout_ms);
    }
    if (timeout_ms != 0) {
        // The caller takes the ticks that passed in the wait: they are seen.
        const std::uint64_t now = monotonic_ns();
        next_tick_ns = now + ns_to_tick_after(now);
    }
    if (n <= 0 && due.empty()) return 0;
    input_came_late = false;
    int run = 0;
    auto run_one = [&](int fd) {
        if (static_cast<std::size_t>(fd) < sources.size() && sources[fd].registered && sources[fd].handler) {
            sources[fd].handler(sources[fd].arg);
            ++run;
        }
    };
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == tick_timer_fd) {
            std::uint64_t expiries;
            ssize_t r = read(fd, &expiries, sizeof expiries);
            (void)r;
            continue;
        }
        due.erase(std::remove(due.begin(), due.end(), fd), due.end());
        run_one(fd);
    }
    for (int fd : due) run_one(fd);
    // A handler read input that may have come after the wait returned:
    // what was ready with it at the wait has had its handler run already.
    if (run > 0 && input_came_late && after_input.handler) after_input.handler(after_input.arg);
    return run;
}

bool tick_signalled() { return tick_flag != 0 || monotonic_ns() >= next_tick_ns; }
void tick_signal_clear() {
    tick_flag = 0;
    const std::uint64_t now = monotonic_ns();
    next_tick_ns = now + ns_to_tick_after(now);
}
void tick_signal_for_test() { tick_flag = 1; }

// ---- Signals, watchdog and restart --------------------------------------------------

namespace {

std::vector<char*> saved_argv;
bool terminal_saved = false;
termios saved_termios;
volatile sig_atomic_t screen_entered = 0;

// Async-signal-safe: the terminal's second screen given back, then its modes.
void restore_terminal_async() {
    if (screen_entered) {
        screen_entered = 0;
        ssize_t r = write(STDOUT_FILENO, TERMINAL_LEAVE, sizeof TERMINAL_LEAVE - 1);
        (void)r;
    }
    if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

void on_alarm(int) {
    // The signal can land between a failed call and the caller's look at errno, which must not
    // change under it.
    int saved_errno = errno;
    tick_flag = 1;
    if (watchdog_on) {
        // Fires when the count found is 0 or less, so a reload value of 2 survives two alarms and
        // restarts on the third. The initial 5400 lasts a little under five minutes.
        sig_atomic_t taken = watchdog_count;
        watchdog_count = taken - 1;
        if (taken <= 0) {
            if (restart_action) restart_action();
            else restart_program();
        }
    }
    errno = saved_errno;
}

void on_shutdown(int) { shutdown_flag = 1; }

// Without the watchdog nothing needs the alarm: the clock tells of ticks,
// and an idle wait ends at the next one by its own timeout.
void alarm_program(bool on) {
    itimerval it{};
    if (on) {
        it.it_interval.tv_usec = 54925;
        it.it_value = it.it_interval;
    }
    setitimer(ITIMER_REAL, &it, nullptr);
    alarm_running = on;
}

void alarm_set_running(bool on) {
    if (signals_ready && on != alarm_running) alarm_program(on);
}

void on_fault(int sig, siginfo_t* info, void*) {
    static const char msg[] = "quoll: stack overflow or bad memory access; stopping\n";
    (void)info;
    // The terminal comes first, so that the message and the shell after it appear on a terminal in
    // its normal mode.
    restore_terminal_async();
    ssize_t r = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
    // With the default action back, the raised signal ends the process once this handler returns,
    // and the parent sees the true cause of death.
    signal(sig, SIG_DFL);
    raise(sig);
}

// An abort (a failed check, an exception nobody caught) gives the terminal
// back before the program ends by it.
void on_abort(int sig) {
    restore_terminal_async();
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void signals_install(int argc, char** argv) {
    saved_argv.assign(argv, argv + argc);
    saved_argv.push_back(nullptr);

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = on_shutdown;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A child program may hold the terminal's foreground; taking it back,
    // or giving the terminal its modes at an exit meanwhile, must not stop us.
    signal(SIGTTOU, SIG_IGN);

    // Faults are reported on a stack of their own: a process that ran off
    // its stack hit the guard page and cannot run the handler there.
    static std::vector<unsigned char> alt(65536);
    stack_t ss{};
    ss.ss_sp = alt.data();
    ss.ss_size = alt.size();
    sigaltstack(&ss, nullptr);
    struct sigaction fa {};
    sigemptyset(&fa.sa_mask);
    fa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    fa.sa_sigaction = on_fault;
#if !defined(QUOLL_ASAN)
    sigaction(SIGSEGV, &fa, nullptr);
    sigaction(SIGBUS, &fa, nullptr);
#endif
    struct sigaction ab {};
    sigemptyset(&ab.sa_mask);
    ab.sa_flags = SA_RESETHAND;
    ab.sa_handler = on_abort;
    sigaction(SIGABRT, &ab, nullptr);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sigprocmask(SIG_BLOCK, nullptr, &wait_mask);
    sigaddset(&wait_mask, SIGALRM);
    signals_ready = true;
    // Set either way: an interval timer outlives a restart's exec.
    alarm_program(watchdog_on != 0);
}

bool shutdown_requested() { return shutdown_flag != 0; }

void watchdog_configure(bool enabled, std::uint16_t reload) {
    watchdog_reload_value = reload;
    watchdog_count = reload;
    watchdog_on = enabled ? 1 : 0;
    alarm_set_running(enabled);
}

void watchdog_reload() { watchdog_count = watchdog_reload_value; }

// Repeats the countdown of on_alarm without the restart; the two must be kept alike.
bool watchdog_tick_for_test() {
    if (!watchdog_on) return false;
    sig_atomic_t taken = watchdog_count;
    watchdog_count = taken - 1;
    return taken <= 0;
}

void watchdog_set_restart_action_for_test(void (*action)()) { restart_action = action; }

void restart_program() {
    // Only async-signal-safe calls: the watchdog restarts from its handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    restore_terminal_async();
    // The console's input is close-on-exec for the programs QUOLL runs; the
    // program started again needs it.
    int flags = fcntl(STDIN_FILENO, F_GETFD);
    if (flags >= 0) fcntl(STDIN_FILENO, F_SETFD, flags & ~FD_CLOEXEC);
    if (!saved_argv.empty()) execve("/proc/self/exe", saved_argv.data(), environ);
    static const char msg[] = "quoll: restart failed\n";
    ssize_t r = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
    _exit(1);
}

// ---- Console --------------------------------------------------------------------------

namespace {

bool input_regular = false;
bool input_ended = false;

struct OutBuffer {
    char data[8192];
    std::size_t used = 0;
} out;

// While a child program has the console, plain output waits here (bounded:
// what comes beyond is dropped rather than held without end).
bool handed_over = false;
std::string held_output;
constexpr std::size_t HELD_OUTPUT_MAX = 4u << 20;

// Writes everything or gives up at the first lasting error, dropping the rest; the caller is not
// told.
void write_all(const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            // The descriptor can be non-blocking; a full pipe or terminal then gets a moment to
            // drain and no output is dropped.
            if (errno == EAGAIN) {
                usleep(1000);
                continue;
            }
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The tty screen: the video buffer, the writer of the output stream, the
// renderer and what it sends, and the key decoder with the keys it gave.
std::unique_ptr<Video> owned_video;
Video* active_video = nullptr;
CellWriter stream_writer;
TerminalRenderer renderer;
std::string drawn;
volatile sig_atomic_t resized = 0;
KeyDecoder decoder;
std::string decoded;

void on_resize(int) { resized = 1; }

void terminal_raw() {
    termios raw = saved_termios;
    // Every byte sent is drawn by the renderer, so none is translated.
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

// A terminal that has gone (its other side closed) reads as the end.
bool hangup_seen() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN);
}

void terminal_size(int& rows, int& columns) {
    winsize ws{};
    if ((ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) ||
        (ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0)) {
        rows = ws.ws_row;
        columns = ws.ws_col > 0 ? ws.ws_col : 80;
        return;
    }
    rows = 25;
    columns = 80;
}

bool locale_is_utf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (!v || !*v) continue;
        std::string text(v);
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text.find("utf-8") != std::string::npos || text.find("utf8") != std::string::npos;
    }
    return false;
}

} // namespace

ConsoleMode console_mode() { return environment().console; }

void console_setup() {
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) input_regular = true;
    int flags = fcntl(STDIN_FILENO, F_GETFD);
    if (flags >= 0) fcntl(STDIN_FILENO, F_SETFD, flags | FD_CLOEXEC);
    if (console_mode() == ConsoleMode::tty && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
        terminal_saved = true;
        terminal_raw();
    }
}

bool console_screen_open(int rows, int columns, std::uint8_t attribute) {
    if (console_mode() != ConsoleMode::tty) return false;
    owned_video = std::make_unique<Video>(rows, columns, attribute);
    active_video = owned_video.get();
    stream_writer.set_base(attribute);
    renderer.set_utf8(locale_is_utf8());
    int term_rows = 0;
    int term_columns = 0;
    terminal_size(term_rows, term_columns);
    renderer.resize(term_rows, term_columns);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_resize;
    sigaction(SIGWINCH, &sa, nullptr);
    console_flush();
    write_all(TERMINAL_ENTER, sizeof TERMINAL_ENTER - 1);
    screen_entered = 1;
    console_draw();
    return true;
}

Video* console_video() { return active_video; }
CellWriter& console_stream_writer() { return stream_writer; }

void console_video_install(Video* v) {
    active_video = v ? v : owned_video.get();
}

void console_draw() {
    if (!screen_entered || !owned_video || active_video != owned_video.get()) return;
    if (resized) {
        // The screen keeps its size; the terminal shows what fits of it.
        resized = 0;
        int term_rows = 0;
        int term_columns = 0;
        terminal_size(term_rows, term_columns);
        renderer.resize(term_rows, term_columns);
    }
    if (!renderer.draw(*active_video, drawn)) return;
    write_all(drawn.data(), drawn.size());
    drawn.clear();
}

void console_restore() {
    child_hang_up();
    if (handed_over) {
        // What a child program's run held back still reaches the operator.
        handed_over = false;
        if (!held_output.empty()) write_all(held_output.data(), held_output.size());
        held_output.clear();
    }
    console_flush();
    if (screen_entered) {
        console_draw();
        screen_entered = 0;
        write_all(TERMINAL_LEAVE, sizeof TERMINAL_LEAVE - 1);
    }
    if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

int console_read_keys(std::uint8_t* buf, int max, bool known_ready) {
    if (input_ended) return -1;
    if (max <= 0) return 0;
    if (console_mode() == ConsoleMode::plain) {
        if (!input_regular) {
            // Take only what is ready, never blocking the system. Asked
            // first, since this runs on every poll and mostly finds nothing.
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            if (::poll(&ready, 1, 0) == 0) return 0;
            int fl = fcntl(STDIN_FILENO, F_GETFL);
            fcntl(STDIN_FILENO, F_SETFL, fl | O_NONBLOCK);
            ssize_t r = read(STDIN_FILENO, buf, static_cast<std::size_t>(max));
            int e = errno;
            fcntl(STDIN_FILENO, F_SETFL, fl);
            if (r > 0) return static_cast<int>(r);
            if (r == 0) {
                input_ended = true;
                return -1;
            }
            return (e == EAGAIN || e == EINTR) ? 0 : (input_ended = true, -1);
        }
        ssize_t r;
        do r = read(STDIN_FILENO, buf, static_cast<std::size_t>(max));
        while (r < 0 && errno == EINTR);
        if (r <= 0) {
            input_ended = true;
            return -1;
        }
        return static_cast<int>(r);
    }
    // tty: the decoder's keys first; more is read only while they are
    // fewer than asked for, so a long paste waits in the terminal's queue.
    // While the poll watches the terminal it reports input and a hangup
    // itself: a look from the clock only has to time a sequence cut short.
    const bool watched = static_cast<std::size_t>(STDIN_FILENO) < sources.size() &&
                         sources[STDIN_FILENO].registered && sources[STDIN_FILENO].enabled;
    if (decoded.size() < static_cast<std::size_t>(max) && (known_ready || !watched || decoder.pending())) {
        // What the terminal holds is asked first, so the read never blocks
        // and the descriptor's flags, which the terminal's other users
        // share, are left alone.
        int waiting = static_cast<int>(sizeof(std::uint8_t[256]));
        if (!known_ready && ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0) waiting = -1;
        std::uint8_t raw[256];
        ssize_t r = 0;
        int e = 0;
        if (waiting > 0) {
            r = read(STDIN_FILENO, raw, std::min(sizeof raw, static_cast<std::size_t>(waiting)));
            e = errno;
        } else if (waiting < 0 || hangup_seen()) {
            // Nothing to read: a hangup (the other side closed) ends the input.
            r = -1;
            e = EIO;
        }
        if (r > 0) {
            decoder.feed(raw, static_cast<std::size_t>(r), monotonic_ns(), decoded);
        } else if (r < 0 && e != EAGAIN && e != EINTR) {
            if (decoded.empty()) {
                input_ended = true;
                return -1;
            }
        } else {
            decoder.idle(monotonic_ns(), decoded);
        }
    }
    const std::size_t n = std::min(decoded.size(), static_cast<std::size_t>(max));
    std::memcpy(buf, decoded.data(), n);
    decoded.erase(0, n);
    return static_cast<int>(n);
}

// A regular file cannot be registered with poll_add_fd, so its reader has to ask here and not wait
// for an event.
bool console_input_always_ready() { return input_regular && !input_ended; }
bool console_input_ended() { return input_ended; }
int console_input_fd() { return STDIN_FILENO; }

void console_write(const void* data, std::size_t n) {
    if (handed_over && !active_video) {
        const char* p = static_cast<const char*>(data);
        held_output.append(p, std::min(n, HELD_OUTPUT_MAX - std::min(HELD_OUTPUT_MAX, held_output.size())));
        return;
    }
    if (active_video) {
        // Nothing reaches the terminal raw: the screen's writer takes it.
        stream_writer.write(*active_video, data, n);
        return;
    }
    const char* p = static_cast<const char*>(data);
    if (out.used + n > sizeof out.data) {
        console_flush();
        if (n > sizeof out.data) {
            write_all(p, n);
            return;
        }
    }
    std::memcpy(out.data + out.used, p, n);
    out.used += n;
}

void console_flush() {
    if (!out.used || handed_over) return;
    // The operator reads the logs after what the console showed.
    file_appends_flush();
    write_all(out.data, out.used);
    out.used = 0;
}

void console_error_write(const char* text, std::size_t n) {
    if (active_video) {
        console_write(text, n);
        return;
    }
    // Standard error is the operator's in plain mode, child or not.
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

void console_hand_over() {
    if (handed_over) return;
    console_flush();
    if (screen_entered) {
        console_draw();
        screen_entered = 0;
        write_all(TERMINAL_LEAVE, sizeof TERMINAL_LEAVE - 1);
    }
    if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    handed_over = true;
}

void console_take_back() {
    if (!handed_over) return;
    handed_over = false;
    if (terminal_saved) terminal_raw();
    if (owned_video) {
        write_all(TERMINAL_ENTER, sizeof TERMINAL_ENTER - 1);
        screen_entered = 1;
        // What the terminal shows now is the child's: all of it is drawn.
        int term_rows = 0;
        int term_columns = 0;
        terminal_size(term_rows, term_columns);
        renderer.resize(term_rows, term_columns);
        console_draw();
    }
    if (!held_output.empty()) {
        std::string held;
        held.swap(held_output);
        console_write(held.data(), held.size());
    }
}

bool console_handed_over() { return handed_over; }

int console_rows() {
    if (console_mode() != ConsoleMode::tty) return 25;
    int rows = 0;
    int columns = 0;
    terminal_size(rows, columns);
    return rows;
}

int console_columns() {
    if (console_mode() != ConsoleMode::tty) return 80;
    int rows = 0;
    int columns = 0;
    terminal_size(rows, columns);
    return columns;
}

// ---- Environment ------------------------------------------------------------------------

namespace {

Environment the_environment;

bool parse_mac(const std::string& text) {
    unsigned v[6];
    char tail;
    // The extra %c catches text after the sixth number: it would make the result 7. Single digits
    // are fine, so 2:0:0:0:0:1 passes, while a part such as 100 is 256 and is refused below.
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (unsigned x : v)
        if (x > 255) return false;
    return true;
}

// A size in KiB from 0 to most, a multiple of step; unset or empty keeps
// the default.
bool kib_read(const char* name, unsigned long long most, unsigned long long step, std::size_t& kib,
              std::string& error) {
    const char* text = std::getenv(name);
    if (!text || !*text) return true;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno || *end || *text < '0' || *text > '9' || value > most || value % step != 0) {
        error = std::string(name) + ": \"" + text + "\" is not a size in KiB from 0 to " + std::to_string(most);
        if (step > 1) error += " in steps of " + std::to_string(step);
        return false;
    }
    kib = static_cast<std::size_t>(value);
    return true;
}

} // namespace

bool environment_read(Environment& env, std::string& error) {
    env = Environment{};
    env.console = (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) ? ConsoleMode::tty : ConsoleMode::plain;
    if (const char* c = std::getenv("VEXCONSOLE"); c && *c) {
        if (std::strcmp(c, "tty") == 0) env.console = ConsoleMode::tty;
        else if (std::strcmp(c, "plain") == 0) env.console = ConsoleMode::plain;
        else {
            error = std::string("VEXCONSOLE: \"") + c + "\" is neither tty nor plain";
            return false;
        }
    }
    if (const char* h = std::getenv("VEXHEAP"); h && *h) {
        char* end = nullptr;
        errno = 0;
        unsigned long long kib = std::strtoull(h, &end, 10);
        if (errno || *end || kib < 64 || kib > 4ULL * 1024 * 1024 || *h == '-') {
            error = std::string("VEXHEAP: \"") + h + "\" is not a size in KiB from 64 to 4194304";
            return false;
        }
        env.heap_kib = static_cast<std::size_t>(kib);
    }
    if (!kib_read("VEXEMS", 32768, 16, env.ems_kib, error)) return false;
    if (!kib_read("VEXXMS", 65535, 1, env.xms_kib, error)) return false;
    if (const char* o = std::getenv("VEXOFFLOAD"); o && *o) {
        if (std::strcmp(o, "1") == 0) env.offload = true;
        else if (std::strcmp(o, "0") == 0) env.offload = false;
        else {
            error = std::string("VEXOFFLOAD: \"") + o + "\" is neither 1 nor 0";
            return false;
        }
    }
    if (const char* d = std::getenv("VEXDRIVES"); d && *d) {
        std::string all = d;
        std::size_t pos = 0;
        while (pos <= all.size()) {
            std::size_t comma = all.find(',', pos);
            std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (item.size() < 3 || item[1] != '=' || !std::isalpha(static_cast<unsigned char>(item[0])) ||
                item[2] != '/') {
                error = "VEXDRIVES: \"" + item + "\" is not LETTER=/folder";
                return false;
            }
            env.drives[std::toupper(static_cast<unsigned char>(item[0])) - 'A'] = item.substr(2);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    if (const char* p = std::getenv("VEXPKTDRV"); p && *p) {
        std::string all = p;
        std::size_t pos = 0;
        while (pos <= all.size()) {
            std::size_t comma = all.find(',', pos);
            std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            std::size_t eq = item.find('=');
            PacketDriverSpec spec;
            // The number's text outlives the parse: end points into it.
            const std::string number = eq == std::string::npos ? std::string() : item.substr(0, eq);
            char* end = nullptr;
            long vector = eq == std::string::npos ? -1 : std::strtol(number.c_str(), &end, 0);
            if (eq == std::string::npos || eq == 0 || *end || vector < 0x20 || vector > 0xFF) {
                error = "VEXPKTDRV: \"" + item + "\" is not VECTOR=BACKEND with a vector from 0x20 to 0xff";
                return false;
            }
            spec.vector = static_cast<int>(vector);
            std::string backend = item.substr(eq + 1);
            if (backend.rfind("tap:", 0) == 0) {
                spec.backend = "tap";
                std::string rest = backend.substr(4);
                std::size_t slash = rest.find('/');
                spec.name = rest.substr(0, slash);
                if (slash != std::string::npos) spec.mac = rest.substr(slash + 1);
                if (spec.name.empty() || spec.name.size() > 15 || (slash != std::string::npos && !parse_mac(spec.mac))) {
                    error = "VEXPKTDRV: \"" + backend + "\" is not tap:NAME or tap:NAME/MAC";
                    return false;
                }
            } else if (backend.rfind("unix:", 0) == 0 && backend.size() > 5) {
                spec.backend = "unix";
                spec.name = backend.substr(5);
            } else if (backend.rfind("vnet:", 0) == 0 && backend.size() > 5) {
                spec.backend = "vnet";
                spec.name = backend.substr(5);
            } else {
                error = "VEXPKTDRV: backend \"" + backend + "\" is neither tap:NAME, unix:PATH nor vnet:PATH";
                return false;
            }
            spec.offload = env.offload;
            for (const auto& other : env.packet_drivers) {
                if (other.vector == spec.vector) {
                    error = "VEXPKTDRV: vector " + item.substr(0, eq) + " is given twice";
                    return false;
                }
            }
            env.packet_drivers.push_back(spec);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    the_environment = env;
    return true;
}

const Environment& environment() { return the_environment; }

} // namespace quoll::platform
