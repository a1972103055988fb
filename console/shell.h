// Programs run from the console ("shell", "!", "mail"), the multitasking
// setting, and the critical-error handler that reports disk errors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quoll::console {

// 0 no child program; 1 a multitasking child is being prepared; 2 it runs.
// Without multitasking it stays 0 (nothing else runs meanwhile). Its address
// is the event signalled when a multitasking child has ended.
extern std::uint16_t shell_state;
// "Multitasking DOS Shell ": the system keeps running while a child runs.
extern std::uint16_t multitask_enabled;

extern const char* const critical_error_texts[21];
// A critical-error code's text: the table's, or "code 0x%x" written into
// buffer for a code beyond it.
const char* critical_error_text(int code, char* buffer, std::size_t size);
// Reports a critical error outside any session: "Error: %s on drive %c"
// (drive 1 = A), or "Device error (%s)" for drive 0.
void critical_error_handler(int code, int drive);

// Start-up: the critical-error handler installed, the heap told of the
// shell state.
void shell_init();

// Runs a program on the console and waits for it: name null runs the words
// as they are (argv[0] the program); "COMSPEC" the command processor ("/c"
// first: its -c with the rest); "MAILER" the mail program. The child's exit
// status; 0 when not run (a second child, or a caller that is not the
// console or is an "at" job); -1 when it cannot be run.
int run_dos_program(const char* name, const char* program_default, int argc, char** argv);

// For tests: called once the child has started, before it is waited for.
extern void (*child_started_hook)();

int shell_command(int argc, char** argv, void* context);
int mail_command(int argc, char** argv, void* context);
int multitask_command(int argc, char** argv, void* context);

} // namespace quoll::console
