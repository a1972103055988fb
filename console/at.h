// Scheduled commands: "at" runs a command line later, once or again and
// again, through the "AT handler" process.
#pragma once

#include <cstdint>

#include "kernel/timer.h"

namespace quoll::console {

struct AtEvent {
    AtEvent* next = nullptr;      // the list is kept newest first
    kernel::Timer* timer = nullptr; // its argument is the event text
    char time_text[10] = {};      // the time as typed, for a repeating command only
    std::uint16_t id = 0;
};

// The event text, owned by the timer until it expires and by the handler
// after: the command, "|", the ID, and "+" for a repeating command.
extern AtEvent* at_event_list;
extern std::uint16_t at_next_id;

// The calendar time (seconds) a time argument names, as seen at now; false
// for a malformed time or a date in the past.
bool at_time_from(const char* argument, std::int64_t now, std::int64_t& when);
// Schedules a command: 0, or 1 after the usage text or "Time too far in future."
int at_schedule(const char* time_argument, const char* command);

void at_timer_expired(void* text);
void at_handler(int, void* text, void*);
int at_command(int argc, char** argv, void* context);

} // namespace quoll::console
