// The command interpreter tests' surroundings on the real layers: the test
// body is the first process, its output goes into a local stream socket, and
// a test session record stands for the command session.
#include "console/tests/command_test_env.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/drive_directories.h"
#include "console/session.h"
#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::console::command_test {

namespace {

// Lets command tests run inside a live kernel: the test body is itself a process, and whatever it
// writes lands in a local socket for the test to read back. The first env_reset starts the kernel
// and makes the console input socket. Each env_reset then runs off leftover processes, swaps in a
// fresh capture socket and clears the session record. It has to come before output_take and
// set_console_caller, because the socket numbers they use are -1 until then. After a command has
// run, started looks at the processes it queued, and run_started then lets them go.
Session test_session;
int capture_socket = -1;
int console_input = -1;
int original_output = -1;
bool ready = false;

bool is_test_process(const kernel::Process* p) {
    return p == kernel::current_process || (p->name && std::strcmp(p->name, "killer") == 0);
}

void setup_once() {
    if (ready) return;
    ready = true;
    testing::kernel_start();
    if (!kernel::process_find("killer"))
        kernel::process_create("killer", 1024, kernel::killer_process, 0, nullptr, nullptr, 0);
    // Kept from before the first capture, so that env_reset can always put back the output the
    // process began with.
    original_output = kernel::current_process->output;
    console_input = sock::sock_create(sock::AF_LOCAL, 0, 0);
}

} // namespace

void env_reset() {
    setup_once();
    run_started();
    // The command session's directories are made by whichever test first
    // needs them: each test starts without them, so heap counts hold.
    command_directories_free();
    kernel::Process* self = kernel::current_process;
    set_caller_name("test");
    if (capture_socket >= 0) {
        self->output = static_cast<std::int16_t>(original_output);
        sock::sock_close(capture_socket);
    }
    capture_socket = sock::sock_create(sock::AF_LOCAL, 0, 0);
    sock::sock_set_flush_char(capture_socket, -1);
    self->output = static_cast<std::int16_t>(capture_socket);
    test_session = Session{};
    test_session.input_socket = static_cast<std::int16_t>(console_input);
    command_session = &test_session;
    keyboard_locked = 0;
    keyboard_password = nullptr;
    set_console_caller(false);
}

std::string output_take() {
    // Text still held back for the socket must be moved to its queue first, or the loop below
    // would miss it.
    sock::sock_flush(capture_socket);
    std::string text;
    // Receiving only while something is queued ends the loop on an empty socket instead of asking
    // for data that is not there.
    while (sock::sock_queued(capture_socket, 0) > 0) {
        kernel::PacketBuffer* b = nullptr;
        if (sock::sock_recv_chain(capture_socket, &b, 0, nullptr, nullptr) <= 0) break;
        for (kernel::PacketBuffer* p = b; p; p = p->next) text.append(reinterpret_cast<char*>(p->data), p->count);
        kernel::chain_free(b);
    }
    return text;
}

void set_console_caller(bool at_console) {
    kernel::current_process->input = static_cast<std::int16_t>(at_console ? console_input : -1);
}

void set_caller_name(const char* name) {
    kernel::Process* self = kernel::current_process;
    // Besides saving a copy, this return covers a name that points at the process's own string,
    // which would otherwise be freed before it is copied.
    if (self->name && std::strcmp(self->name, name) == 0) return;
    kernel::heap_free(self->name);
    self->name = kernel::string_copy(name);
}

void with_process_creation_failing(const std::function<void()>& body) {
    // No new process stack can be mapped while the address space may not
    // grow by more than 64 KiB: room for the sanitizer's own bookkeeping
    // (its stack depot grows in 64 KiB pieces), none for a stack of the
    // sizes these tests use (about 94 KiB and a guard page).
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 65536;
    bool limited = pages > 0 && setrlimit(RLIMIT_AS, &tight) == 0;
    body();
    if (limited) setrlimit(RLIMIT_AS, &old);
}

std::vector<StartedProcess> started() {
    std::vector<StartedProcess> list;
    for (kernel::Process* p = kernel::detail::ready_queue; p; p = p->next) {
        if (is_test_process(p)) continue;
        StartedProcess s;
        s.name = p->name ? p->name : "";
        s.stack_words = p->stack_size;
        s.argc = p->int_arg;
        auto** argv = static_cast<char**>(p->arg1);
        if (argv) {
            for (int i = 0; i < p->int_arg; ++i) s.args.emplace_back(argv[i]);
            // Reads one entry past the last word: with an argc of 2 this looks at argv[2], so the
            // array must have room for it.
            s.args_terminated = argv[p->int_arg] == nullptr;
        }
        s.frees_args = p->free_args != 0;
        s.context = p->arg2;
        list.push_back(s);
    }
    return list;
}

void run_started() { testing::run_others(); }

unsigned heap_blocks() { return kernel::heap_live_blocks(); }

} // namespace quoll::console::command_test
