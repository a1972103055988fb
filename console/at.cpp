// Scheduled commands: the five time forms, scheduling, the listing in
// expiry order, cancelling, and the "AT handler" that runs an expired one.
#include "console/at.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/event_log.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::console {

AtEvent* at_event_list = nullptr;
std::uint16_t at_next_id = 1;

namespace {

const char* const AT_USAGE =
    "Usage:\nat yymmddhhmm <cmd>\nat dhhmm <cmd>\nat hhmm <cmd>\nat mm <cmd>\nat now+hhmm <cmd>\n"
    "at k <id num> <id num> ...\n";

// The delay in milliseconds must fit in 32 bits.
constexpr std::int64_t AT_SECONDS_MAX = 4294967;

bool all_digits(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// A local time made calendar time; the day and hour may be out of range
// (the next day, the next hour).
std::int64_t local_to_calendar(std::tm t) {
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&t));
}

bool id_in_use(std::uint16_t id) {
    for (const AtEvent* e = at_event_list; e; e = e->next)
        if (e->id == id) return true;
    return false;
}

// The next ID from at_next_id on that no waiting event holds, so that a
// cancel or a handler never finds another event under its own number.
std::uint16_t free_id() {
    std::uint16_t id = at_next_id ? at_next_id : 1;
    for (unsigned tries = 0; tries < 65535; ++tries) {
        if (!id_in_use(id)) return id;
        id = id == 65535 ? 1 : static_cast<std::uint16_t>(id + 1);
    }
    return 0;
}

// Unlinks an event and frees it with its timer; the text too unless the
// timer has expired, since the handler then owns it.
void event_free(AtEvent** link) {
    AtEvent* e = *link;
    *link = e->next;
    kernel::timer_stop(e->timer);
    if (e->timer->state != kernel::TIMER_EXPIRED) kernel::heap_free(e->timer->argument);
    kernel::heap_free(e->timer);
    kernel::heap_free(e);
}

} // namespace


bool at_time_from(const char* argument, std::int64_t now, std::int64_t& when) {
    const std::size_t n = std::strlen(argument);
    const auto now_time = static_cast<std::time_t>(now);
    std::tm local{};
    localtime_r(&now_time, &local);
    switch (n) {
    case 2: {
        if (!all_digits(argument, 2)) return false;
        const int mm = two_digits(argument);
        if (mm >= 60) return false;
        std::tm t = local;
        if (t.tm_min >= mm) ++t.tm_hour;
        t.tm_min = mm;
        t.tm_sec = 5;
        when = local_to_calendar(t);
        return true;
    }
    case 4:
    case 5: {
        if (!all_digits(argument, n)) return false;
        const int weekday = n == 5 ? (argument[0] - '0') % 7 : -1;
        const char* p = n == 5 ? argument + 1 : argument;
        const int hh = two_digits(p);
        const int mm = two_digits(p + 2);
        if (hh > 23 || mm > 59) return false;
        std::tm t = local;
        t.tm_hour = hh;
        t.tm_min = mm;
        t.tm_sec = 5;
        // Day by day on the calendar, so that the hour holds across a change
        // of summer time; a week and a day reach every weekday after today.
        for (int day = 0; day <= 7; ++day) {
            std::tm probe = t;
            probe.tm_mday += day;
            probe.tm_isdst = -1;
            when = static_cast<std::int64_t>(std::mktime(&probe));
            if (when > now && (weekday < 0 || probe.tm_wday == weekday)) return true;
        }
        return false;
    }
    case 8: {
        if (std::strncmp(argument, "now+", 4) != 0 || !all_digits(argument + 4, 4)) return false;
        when = now + two_digits(argument + 4) * 3600 + two_digits(argument + 6) * 60;
        return true;
    }
    case 10: {
        if (!all_digits(argument, 10)) return false;
        int year = two_digits(argument) + 1900;
        if (year < 1970) year += 100;
        const int month = two_digits(argument + 2);
        const int day = two_digits(argument + 4);
        const int hh = two_digits(argument + 6);
        const int mm = two_digits(argument + 8);
        if (month < 1 || month > 12 || day < 1 || day > 31 || hh > 23 || mm > 59) return false;
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hh;
        t.tm_min = mm;
        t.tm_sec = 5;
        when = local_to_calendar(t);
        return when >= now;
    }
    default: return false;
    }
}

int at_schedule(const char* time_argument, const char* command) {
    const std::int64_t now = platform::calendar_time();
    std::int64_t when = 0;
    if (!at_time_from(time_argument, now, when)) {
        sock::con_puts(AT_USAGE);
        return 1;
    }
    if (when - now > AT_SECONDS_MAX) {
        sock::con_puts("Time too far in future.\n");
        return 1;
    }
    const std::uint16_t id = free_id();
    if (id == 0) {
        sock::con_puts("at: every ID is in use\n");
        return 1;
    }
    auto* timer = new (kernel::heap_alloc_wait(sizeof(kernel::Timer))) kernel::Timer();
    // A time that is now runs at the next tick rather than never.
    const auto ms = static_cast<std::uint32_t>((when - now) * 1000);
    kernel::timer_set(timer, ms ? ms : 1);
    timer->callback = at_timer_expired;
    const std::size_t length = std::strlen(command);
    const bool repeating = length > 0 && command[length - 1] == '+';
    auto* text = static_cast<char*>(kernel::heap_alloc_wait(length + 8));
    std::snprintf(text, length + 8, "%s|%u%s", command, static_cast<unsigned>(id), repeating ? "+" : "");
    timer->argument = text;
    auto* e = new (kernel::heap_alloc_wait(sizeof(AtEvent))) AtEvent();
    e->timer = timer;
    // The date form is kept for no repeat: its time would lie in the past.
    if (repeating && std::strlen(time_argument) < sizeof e->time_text)
        std::memcpy(e->time_text, time_argument, std::strlen(time_argument) + 1);
    e->id = id;
    at_next_id = id == 65535 ? 1 : static_cast<std::uint16_t>(id + 1);
    kernel::timer_start(timer);
    e->next = at_event_list;
    at_event_list = e;
    return 0;
}

void at_timer_expired(void* text) {
    kernel::Process* p = kernel::process_create("AT handler", 1024, at_handler, 0, text, nullptr, 0);
    if (p) {
        p->marks |= kernel::PROCESS_AT_JOB;
        return;
    }
    // No process to be had: the event waits a second and tries again.
    for (AtEvent* e = at_event_list; e; e = e->next) {
        if (e->timer->argument == text) {
            kernel::timer_set(e->timer, 1000);
            kernel::timer_start(e->timer);
            return;
        }
    }
    kernel::heap_free(text);
}

void at_handler(int, void* arg, void*) {
    auto* text = static_cast<char*>(arg);
    log_event(-1, "AT command: %s", text);
    std::size_t n = std::strlen(text);
    const bool repeating = n > 0 && text[n - 1] == '+';
    char* bar = std::strrchr(text, '|');
    unsigned long id = 0;
    if (bar) {
        id = std::strtoul(bar + 1, nullptr, 10);
        *bar = 0;
    }
    n = std::strlen(text);
    // Its own event: the one whose timer gave this text (a cancelled one's
    // number may already be another's).
    char* again = nullptr;
    char time_text[sizeof AtEvent::time_text] = {};
    for (AtEvent** link = &at_event_list; *link; link = &(*link)->next) {
        AtEvent* e = *link;
        if (e->id != id || e->timer->argument != text || e->timer->state != kernel::TIMER_EXPIRED) continue;
        if (repeating && e->time_text[0]) {
            // Scheduled again as it is, byte for byte, with no text round trip.
            again = kernel::string_copy(text);
            std::memcpy(time_text, e->time_text, sizeof time_text);
        }
        event_free(link);
        break;
    }
    if (repeating && n > 0 && text[n - 1] == '+') text[n - 1] = 0;
    command_parse(main_command_table, text, nullptr);
    if (again) {
        at_schedule(time_text, again);
        kernel::heap_free(again);
    }
    kernel::heap_free(text);
}

int at_command(int argc, char** argv, void*) {
    if (argc == 1) {
        // Taken first, then printed: printing may wait, and timers expire
        // and handlers free their events meanwhile.
        struct Line {
            std::int64_t at;
            unsigned id;
            std::string command;
        };
        std::vector<Line> lines;
        const std::int64_t now = platform::calendar_time();
        for (const kernel::Timer* t = kernel::timer_first(); t; t = t->next) {
            if (t->callback != at_timer_expired) continue;
            for (const AtEvent* e = at_event_list; e; e = e->next) {
                if (e->timer != t) continue;
                const auto* text = static_cast<const char*>(t->argument);
                const char* bar = std::strrchr(text, '|');
                lines.push_back({now + kernel::timer_remaining(t) / 1000, e->id,
                                 std::string(text, bar ? static_cast<std::size_t>(bar - text) : std::strlen(text))});
                break;
            }
        }
        sock::con_puts("List of events:\n");
        for (const Line& l : lines) {
            const auto at = static_cast<std::time_t>(l.at);
            std::tm local{};
            localtime_r(&at, &local);
            char when[32];
            time_text(when, sizeof when, local);
            if (sock::con_printf("At: %.24s - ID: %5u - Command: %s\n", when, l.id, l.command.c_str()) < 0) break;
        }
        return 0;
    }
    if (argc == 2) {
        sock::con_puts(AT_USAGE);
        return 1;
    }
    if (std::strcmp(argv[1], "k") != 0 && std::strcmp(argv[1], "K") != 0) return at_schedule(argv[1], argv[2]);
    for (int i = 2; i < argc; ++i) {
        const std::size_t n = std::strlen(argv[i]);
        const unsigned long id = n >= 1 && n <= 5 && all_digits(argv[i], n) ? std::strtoul(argv[i], nullptr, 10) : 0;
        if (id == 0 || id > 65535) {
            sock::con_puts("Invalid ID #.\n");
            return 1;
        }
        AtEvent** link = &at_event_list;
        while (*link && (*link)->id != id) link = &(*link)->next;
        if (*link) {
            event_free(link);
            sock::con_printf("at id: %lu--Killed.\n", id);
        } else {
            sock::con_printf("  ID %lu not found.\n", id);
        }
    }
    return 0;
}

} // namespace quoll::console
