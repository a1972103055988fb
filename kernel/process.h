// Processes and events: cooperative processes that switch only in event_wait.
#pragma once

#include <cstdint>

#include "kernel/timer.h"
#include "platform/platform.h"

namespace quoll::console { struct Session; }

namespace quoll::kernel {

struct PacketBuffer;
using PacketQueue = PacketBuffer*;

// Any address used as a wait key.
using Event = const volatile void*;

using ProcessEntry = void (*)(int int_arg, void* arg1, void* arg2);

constexpr std::uint16_t WAITING = 1;
constexpr std::uint16_t SUSPENDED = 2;

// A scheduled command's process, and whatever it starts.
constexpr std::uint16_t PROCESS_AT_JOB = 1;

struct Process {
    Process* prev = nullptr;
    Process* next = nullptr;
    platform::Context context;
    std::uint8_t interrupt_state = 1;
    std::uint16_t flags = 0;
    Event event = nullptr;
    void* stack = nullptr;
    std::uint16_t stack_size = 0; // words
    char* name = nullptr;
    std::int16_t return_value = 0;
    Timer alarm;
    std::int16_t input = -1;
    std::int16_t output = -1;
    std::int16_t int_arg = 0;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    std::uint16_t free_args = 0;
    console::Session* session = nullptr;
    // Not part of the listing: marks that every process it creates inherits
    // (PROCESS_AT_JOB), the entry function and a reaping mark.
    std::uint16_t marks = 0;
    ProcessEntry entry = nullptr;
    bool reaping = false;
};

extern Process* current_process;

Process* process_adopt_main(const char* name);
Process* process_create(const char* name, unsigned stack_words, ProcessEntry entry, int int_arg,
                        void* arg1, void* arg2, int free_args);
void process_kill(Process* p);
[[noreturn]] void process_kill_self();
void process_alert(Process* p, int value);
void process_suspend(Process* p);
void process_resume(Process* p);

int event_wait(Event event);
int event_signal(Event event, int n);

int interrupts_disable();
void interrupts_restore(int state);
int interrupts_enabled();

// Highest stack use of a process, in words.
unsigned stack_used(const Process* p);
// A 16-bit identifier of a record, as listings print it.
std::uint16_t handle_of(const void* record);

// Every process, for walks by the rest of the system (order of the ps listing).
template <typename F> void process_for_each(F&& f);
Process* process_find(const char* name);
unsigned process_count();

extern PacketQueue reap_queue;
void killer_process(int, void*, void*);

int ps_command(int argc, char** argv, void* context);

// Under the sanitizer: the leak checker, run now; non-zero when it found
// memory that nothing points to. 0 in other builds.
int process_leak_check();

// Hooks that upper layers install, so the kernel stays below them.
struct ProcessHooks {
    void (*socket_use)(int s) = nullptr;         // a socket gains a reference
    void (*socket_close)(int s) = nullptr;       // a reference is dropped
    void (*sockets_close_owned)(Process* p) = nullptr; // shut down what p owns
    void (*idle_poll)() = nullptr;               // keyboard poll when nothing is ready
};
extern ProcessHooks process_hooks;

// Interrupt level: runs the clock and the registered host sources. block:
// wait until the next tick or a source is ready.
void interrupt_poll(bool block);

// Multitasker kind detected at start (always 0 on this host).
extern std::uint8_t multitasker_kind;

namespace detail {
extern Process* ready_queue;
extern Process* wait_table[16];
extern Process* suspended_queue;
unsigned wait_hash(Event e);
} // namespace detail

template <typename F> void process_for_each(F&& f) {
    for (Process* p = detail::suspended_queue; p; p = p->next) f(p);
    for (auto* list : detail::wait_table)
        for (Process* p = list; p; p = p->next) f(p);
    for (Process* p = detail::ready_queue; p; p = p->next) f(p);
    if (current_process) f(current_process);
}

} // namespace quoll::kernel
