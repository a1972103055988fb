// TEMPORARY stand-ins for the heap, the process kernel, the stream layer and
// the console state, so the command interpreter can be tested before those
// layers exist. Remove this file once they are on main.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "console/console.h"
#include "console/session.h"
#include "console/tests/command_test_env.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll {

namespace {
// Provides small in-memory versions of the heap, process, stream and console functions that the
// command interpreter calls. Output goes through the current process's socket number to a string
// or an open file, which lets redirection be observed. Creating a process only records and queues
// it; run_started later runs the queue in order, so a test can look at both moments. The set of
// live blocks ties allocation to freeing and exposes leaks and stray frees. A test calls env_reset
// first, because this state is global.
std::set<void*> live_blocks;
kernel::Process main_record;
char main_name[32] = "cmdintrp";
console::Session command_record;
bool at_console = false;
bool fail_create = false;
constexpr int CONSOLE_SOCKET = 1;
std::string console_output;
std::map<int, std::FILE*> files;
// Starts above CONSOLE_SOCKET, so the number of an opened file cannot be taken for the console.
int next_socket = 10;

std::vector<console::test::StartedProcess> started;
std::vector<kernel::Process*> to_run;

// The destination depends on the process that is running, not on an argument. An output that is
// neither the console nor an open file gives -1, as does a short write.
int write_out(const char* text, std::size_t n) {
    int s = kernel::current_process ? kernel::current_process->output : -1;
    if (s == CONSOLE_SOCKET) {
        console_output.append(text, n);
        return static_cast<int>(n);
    }
    auto f = files.find(s);
    if (f == files.end()) return -1;
    return std::fwrite(text, 1, n, f->second) == n ? static_cast<int>(n) : -1;
}
} // namespace

namespace kernel {
Process* current_process = &main_record;

void* heap_alloc_wait(std::size_t n) {
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is requested.
    void* p = std::malloc(n ? n : 1);
    if (p) live_blocks.insert(p);
    return p;
}
void heap_free(void* p) {
    if (!p) return;
    // erase returns 0 for a pointer that was never handed out or was freed before. The test then
    // fails with a message and the block is not passed to free.
    if (!live_blocks.erase(p)) {
        ADD_FAILURE() << "heap_free of a block not handed out";
        return;
    }
    std::free(p);
}
char* string_copy(const char* s) {
    auto* c = static_cast<char*>(heap_alloc_wait(std::strlen(s) + 1));
    if (c) std::strcpy(c, s);
    return c;
}
std::uint32_t heap_live_blocks() { return static_cast<std::uint32_t>(live_blocks.size()); }

Process* process_create(const char* name, unsigned stack_words, ProcessEntry entry, int int_arg, void* arg1,
                        void* arg2, int free_args) {
    // The failure works once: the flag is cleared as it is used, so the next creation succeeds.
    if (fail_create) {
        fail_create = false;
        return nullptr;
    }
    auto* p = new Process;
    // This copy comes from strdup and goes back through free, outside live_blocks, so it does not
    // count in the leak check.
    p->name = strdup(name);
    p->stack_size = static_cast<std::uint16_t>(stack_words);
    p->entry = entry;
    p->int_arg = static_cast<std::int16_t>(int_arg);
    p->arg1 = arg1;
    p->arg2 = arg2;
    p->free_args = static_cast<std::uint16_t>(free_args);
    // The sockets are taken over at creation, so output redirected at that moment stays with the
    // process when it runs later.
    p->input = current_process->input;
    p->output = current_process->output;
    console::test::StartedProcess rec;
    rec.name = name;
    rec.stack_words = stack_words;
    rec.argc = int_arg;
    auto** argv = static_cast<char**>(arg1);
    for (int i = 0; i < int_arg; ++i) rec.args.emplace_back(argv[i]);
    // Reads one element past the words, so arg1 must point to int_arg + 1 entries even when a test
    // expects the terminator to be missing.
    rec.args_terminated = argv[int_arg] == nullptr;
    rec.context = arg2;
    started.push_back(rec);
    to_run.push_back(p);
    return p;
}
} // namespace kernel

namespace sock {
int con_puts(const char* string) { return write_out(string, std::strlen(string)); }
int con_printf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The real formatter stops the system beyond 255 characters.
    if (n > 255) {
        ADD_FAILURE() << "con_printf of " << n << " characters";
        return -1;
    }
    return write_out(buffer, static_cast<std::size_t>(n));
}
int sock_open_file(const char* file_name, const char* mode) {
    std::FILE* f = std::fopen(file_name, mode);
    if (!f) return -1;
    files[next_socket] = f;
    return next_socket++;
}
int sock_close(int s) {
    auto f = files.find(s);
    if (f == files.end()) return -1;
    std::fclose(f->second);
    files.erase(f);
    return 0;
}
} // namespace sock

namespace console {
char* keyboard_password = nullptr;
int keyboard_locked = 0;
Session* command_session = &command_record;
bool caller_is_console() { return at_console; }
void session_set_input_mode(Session* s, int echo, int line_mode) {
    s->echo = static_cast<std::uint16_t>(echo);
    s->line_mode = static_cast<std::uint16_t>(line_mode);
}

namespace test {
void env_reset() {
    // Processes left in the queue run before the rest is cleared, which releases the arguments
    // they own.
    run_started();
    started.clear();
    at_console = false;
    fail_create = false;
    keyboard_locked = 0;
    keyboard_password = nullptr;
    command_record = Session{};
    main_record.name = main_name;
    std::strcpy(main_name, "cmdintrp");
    main_record.input = 0;
    main_record.output = CONSOLE_SOCKET;
    console_output.clear();
}
// The swap empties the buffer, so each check sees only what was printed since the last one.
std::string output_take() {
    std::string s;
    s.swap(console_output);
    return s;
}
void set_console_caller(bool yes) { at_console = yes; }
void set_caller_name(const char* name) {
    std::snprintf(main_name, sizeof main_name, "%s", name);
}
void fail_next_process_create() { fail_create = true; }
std::vector<StartedProcess> started_take() {
    std::vector<StartedProcess> s;
    s.swap(started);
    return s;
}
void run_started() {
    // The queue is moved aside because a handler may create further processes. Those land in the
    // fresh queue and wait for the next call, and the loop's list does not change under it.
    auto list = std::move(to_run);
    to_run.clear();
    for (kernel::Process* p : list) {
        kernel::Process* caller = kernel::current_process;
        // The handler has to run as its own process for write_out to pick its output; the caller
        // is put back afterwards.
        kernel::current_process = p;
        p->entry(p->int_arg, p->arg1, p->arg2);
        kernel::current_process = caller;
        // Only a process created with free_args owns its words, and then both the strings and the
        // vector are released here.
        if (p->free_args) {
            auto** argv = static_cast<char**>(p->arg1);
            for (int i = 0; i < p->int_arg; ++i) kernel::heap_free(argv[i]);
            kernel::heap_free(argv);
        }
        std::free(p->name);
        delete p;
    }
}
unsigned heap_blocks() { return kernel::heap_live_blocks(); }
} // namespace test
} // namespace console

} // namespace quoll
