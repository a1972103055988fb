// Child programs on the console and the critical-error handler.
//
// A child runs on the console in the host folder of the command session's
// directory, with the terminal's keys and signals. With multitasking the
// system runs on meanwhile: the console loop waits for the child's end as
// for any event, and the keyboard and the status lines leave the console
// alone. Without it QUOLL only waits: the network is silent and the
// watchdog, which would take the wait for a hang, is off.
#include "console/shell.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/drive_directories.h"
#include "console/session.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "mail/mail_index.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::console {

std::uint16_t shell_state = 0;
std::uint16_t multitask_enabled = 0;
void (*child_started_hook)() = nullptr;

const char* const critical_error_texts[21] = {
    "write protect",      "unknown unit",        "not ready",      "unknown command",  "data error (CRC)",
    "bad request",        "seek error",          "unknown media type", "sector not found", "printer out of paper",
    "write fault",        "read fault",          "general failure", "sharing violation", "lock violation",
    "invalid disk change", "FCB unavail",        "share buf ovflw", "code pg mismatch", "out of input",
    "insufficient disk space",
};

const char* critical_error_text(int code, char* buffer, std::size_t size) {
    if (code >= 0 && code < 21) return critical_error_texts[code];
    std::snprintf(buffer, size, "code 0x%x", static_cast<unsigned>(code));
    return buffer;
}

void critical_error_handler(int code, int drive) {
    char code_text[24];
    const char* text = critical_error_text(code, code_text, sizeof code_text);
    char line[96];
    int n = drive >= 1 && drive <= 26
                ? std::snprintf(line, sizeof line, "\r\nError: %s on drive %c\r\n", text, 'A' + drive - 1)
                : std::snprintf(line, sizeof line, "\r\nDevice error (%s)\r\n", text);
    // Nothing waits for an answer: the call fails and its caller reports it.
    if (n > 0) platform::console_error_write(line, static_cast<std::size_t>(n));
}

void shell_init() {
    platform::critical_error_install(critical_error_handler);
    kernel::heap_hooks.shell_state = [] { return shell_state; };
}

namespace {

std::string environment_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// $COMSPEC, else $SHELL, else /bin/sh.
std::string command_processor() {
    for (const char* name : {"COMSPEC", "SHELL"}) {
        std::string v = environment_value(name);
        if (!v.empty()) return v;
    }
    return "/bin/sh";
}

std::vector<std::string> blank_split(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The host's words for the program: nothing here goes through a shell
// but what the operator gave the command processor.
std::vector<std::string> program_words(const char* name, int argc, char** argv) {
    std::vector<std::string> words;
    if (!name) {
        for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
        return words;
    }
    if (std::strcmp(name, "MAILER") == 0) {
        words = blank_split(environment_value("MAILER"));
        if (!words.empty()) {
            for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
            return words;
        }
    }
    words.push_back(command_processor());
    if (std::strcmp(name, "COMSPEC") == 0 && argc > 1 && strcasecmp(argv[1], "/c") == 0) {
        std::string line;
        for (int i = 2; i < argc; ++i) {
            if (i > 2) line += ' ';
            line += argv[i];
        }
        words.push_back("-c");
        words.push_back(line);
    }
    return words;
}

// The host folder of the command session's current directory; empty for
// QUOLL's own working directory.
std::string child_folder() {
    if (command_session && command_session->directories) {
        const auto* d = static_cast<const DriveDirectories*>(command_session->directories);
        if (d->current) return platform::host_path(d->current);
    }
    return std::string();
}

// What the console is to show before the child has it.
void display_drain() {
    if (!displayed_session || displayed_session->output_socket == -1) return;
    const int out = displayed_session->output_socket;
    sock::sock_flush(out);
    for (int round = 0; round < 100 && sock::sock_queued(out, 0) > 0; ++round) kernel::event_wait(nullptr);
}

bool child_exit_seen = false;

void on_child_exit(void* arg) {
    platform::poll_enable_fd(static_cast<int>(reinterpret_cast<std::intptr_t>(arg)), false);
    child_exit_seen = true;
    kernel::event_signal(&shell_state, 0);
}

int run_child(const std::vector<std::string>& words, bool multitasking) {
    display_drain();
    platform::console_hand_over();
    const int pid = platform::child_start(words, child_folder());
    if (pid < 0) {
        const int error = errno;
        platform::console_take_back();
        sock::con_printf("Can't run %s: %s\n", words.empty() ? "" : words[0].c_str(), sock::error_text(error));
        return -1;
    }
    if (child_started_hook) child_started_hook();
    int status = 0;
    if (multitasking) {
        const int fd = platform::child_exit_descriptor(pid);
        child_exit_seen = false;
        if (fd >= 0) platform::poll_add_fd(fd, on_child_exit, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
        // The end comes as an event; a child stopped and continued, or a
        // host without exit descriptors, is looked at every second.
        while (!platform::child_ended(pid, false, status)) {
            kernel::alarm_set(1000);
            if (!child_exit_seen) kernel::event_wait(&shell_state);
            kernel::alarm_set(0);
            child_exit_seen = false;
        }
    } else {
        platform::child_ended(pid, true, status);
    }
    platform::console_take_back();
    return status;
}

bool caller_is_cmdintrp() {
    const kernel::Process* self = kernel::current_process;
    return self && self->name && std::strcmp(self->name, "cmdintrp") == 0;
}

} // namespace

int run_dos_program(const char* name, const char* program_default, int argc, char** argv) {
    (void)program_default; // the host's defaults stand in for the DOS program names
    const kernel::Process* self = kernel::current_process;
    // An "at" job inherits the console's input through "timer", but no
    // scheduled command starts a host program.
    if (!caller_is_console() || (self && (self->marks & kernel::PROCESS_AT_JOB)) || shell_state != 0) return 0;
    const bool multitasking = multitask_enabled != 0;
    const std::uint16_t watchdog_before = kernel::watchdog_enabled;
    if (multitasking) {
        shell_state = 1;
        // The heap takes what it needs now: it cannot grow while the child runs.
        if (kernel::memory_minheap) {
            void* room = kernel::heap_alloc(kernel::memory_minheap);
            if (!room) {
                shell_state = 0;
                sock::con_puts("No space!!\n");
                return -1;
            }
            kernel::heap_free(room);
        }
    } else {
        kernel::watchdog_enabled = 0;
        platform::watchdog_configure(false, kernel::WATCHDOG_RELOAD);
    }
    const std::vector<std::string> words = program_words(name, argc, argv);
    if (multitasking) shell_state = 2;
    const int status = run_child(words, multitasking);
    if (multitasking) {
        shell_state = 0;
        kernel::event_signal(&shell_state, 0);
    } else {
        kernel::watchdog_enabled = watchdog_before;
        platform::watchdog_configure(watchdog_before != 0, kernel::WATCHDOG_RELOAD);
    }
    // The child may have changed mailboxes.
    mail::index_update_all(nullptr, false);
    return status;
}

int shell_command(int argc, char** argv, void*) {
    if (argc == 1) {
        if (!caller_is_cmdintrp()) {
            sock::con_puts("Shell command without args rejected!\n");
            return -1;
        }
        return run_dos_program("COMSPEC", "COMMAND.COM", argc, argv);
    }
    if (strcasecmp(argv[1], "/c") != 0) return run_dos_program(nullptr, argv[1], argc - 1, argv + 1);
    return run_dos_program("COMSPEC", "COMMAND.COM", argc, argv);
}

int mail_command(int argc, char** argv, void*) {
    if (!caller_is_cmdintrp()) {
        sock::con_puts("Mail command allowed only from console!\n");
        return -1;
    }
    return run_dos_program("MAILER", "BM.EXE", argc, argv);
}

int multitask_command(int argc, char** argv, void*) {
    return setting_bool(&multitask_enabled, "Multitasking DOS Shell ", argc, argv);
}

} // namespace quoll::console
