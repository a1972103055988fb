// What the command interpreter tests need from the layers below: the text a
// command wrote, a caller at the console or not, and a look at the processes
// that commands start. Runs on the real kernel, sockets and console state.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quoll::console::command_test {

// Puts the interpreter's surroundings back to a quiet state: the test runs
// as the first process, its output captured, not at the console, no lock,
// no processes but the killer.
void env_reset();

// Everything written to the calling process's output since the last call.
std::string output_take();

// Makes the calling process's input the command session's input (or not).
void set_console_caller(bool at_console);

// Names the calling process (lines from some processes bypass the lock).
void set_caller_name(const char* name);

// Runs body while no new process stack can be had. Use a stack size no
// finished process has used before (freed stacks are kept for reuse).
void with_process_creation_failing(const std::function<void()>& body);

struct StartedProcess {
    std::string name;
    unsigned stack_words = 0;
    int argc = 0;
    std::vector<std::string> args;
    bool args_terminated = false; // the array holds a null after the last word
    bool frees_args = false;
    void* context = nullptr;
};

// Processes started and not yet run, in order.
std::vector<StartedProcess> started();

// Lets the started processes run to their end and the killer free them.
void run_started();

// Heap blocks in use, for leak checks.
unsigned heap_blocks();

} // namespace quoll::console::command_test
