// What the command interpreter tests need from the layers below: the text a
// command wrote, a caller at the console or not, and control over the
// processes that commands start.
#pragma once

#include <string>
#include <vector>

namespace quoll::console::test {

// Puts the interpreter's surroundings back to a quiet state: not at the
// console, no lock, no pending output, no recorded processes.
void env_reset();

// Everything written to the calling process's output since the last call.
std::string output_take();

// Makes the calling process's input the command session's input (or not).
void set_console_caller(bool at_console);

// Names the calling process (lines from some processes bypass the lock).
void set_caller_name(const char* name);

// The next process creation fails as if no stack could be had.
void fail_next_process_create();

struct StartedProcess {
    std::string name;
    unsigned stack_words = 0;
    int argc = 0;
    std::vector<std::string> args;
    bool args_terminated = false; // args array holds a null after the last word
    void* context = nullptr;
};

// Processes started since the last call, in order.
std::vector<StartedProcess> started_take();

// Runs every process started and not yet run to its end, then lets the
// kernel free them with their arguments.
void run_started();

// Heap blocks in use, for leak checks.
unsigned heap_blocks();

} // namespace quoll::console::test
