// System state kept by start-up and the console, read by the rest of the system.
#pragma once

#include <cstdint>

#include "console/command.h"

namespace quoll::console {

struct Session;

// The version and the maker, as the banners show them.
inline constexpr const char* QUOLL_VERSION = "QUOLL (8088)";
inline constexpr const char* QUOLL_MAKER = "Halden Systems";

extern char* host_name;
extern std::uint32_t start_time;
extern std::int32_t utc_offset;
extern int system_started;
extern int system_stopping;
extern int stdout_socket;
extern Session* command_session;
extern Session* current_session;
extern Session* displayed_session;
extern Session* trace_session;

extern char* keyboard_password;
extern int keyboard_locked;
extern std::uint16_t prompt_flag;

// The screen: its size, fixed for the run, the status
// lines at its top, the colours of the options -w, -x, -y and -z, and where
// saved session screens are kept (a ScreenKind).
extern int screen_rows;
extern int screen_columns;
extern int status_lines;
extern std::uint8_t status_colour;
extern std::uint8_t session_colour;
extern std::uint8_t text_colour;
extern std::uint8_t input_colour;
extern std::uint16_t screen_save_kind;

extern const CommandEntry main_command_table[];

// True when the calling process's input is the command session's input.
bool caller_is_console();
// Switches a session's echo and line mode.
void session_set_input_mode(Session* s, int echo, int line_mode);

[[noreturn]] void system_shutdown(int reboot, int code);

// Runs a command script as the start-up script does; returns -1 when it
// cannot be read.
int run_script(const char* name, bool startup);

// The credits banner, the lines after the version line.
void credits_print();
// True when start-up echoes script lines (-v or -t); "source" does too.
bool startup_echo();

int main_program(int argc, char** argv);
// Called once after the start-up script; test programs built on
// main_program start their own services from it.
extern void (*startup_extension)();

} // namespace quoll::console
