// Processes and events: the ready queue, the wait table, the suspended and
// reap queues, and the one place where processes switch, event_wait.
#include "kernel/process.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/timer.h"
#include "socket/stream.h"

#if defined(QUOLL_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace quoll::kernel {

// The running process is on none of the lists; event_wait takes it off the ready queue before
// storing it here.
Process* current_process = nullptr;
// Each packet on it carries one Process pointer as its data, put there by process_kill_self and
// read by killer_process.
PacketQueue reap_queue = nullptr;
ProcessHooks process_hooks;
std::uint8_t multitasker_kind = 0;

namespace detail {
Process* ready_queue = nullptr;
Process* wait_table[16] = {};
Process* suspended_queue = nullptr;

// Folds the address to 32 bits, then 16, and keeps four bits as the bucket: 0x12345 gives 0x12345
// ^ 1 = 0x12344, so bucket 4. Different events can share a bucket, so event_signal still compares
// the event itself.
unsigned wait_hash(Event e) {
    auto k = reinterpret_cast<std::uintptr_t>(e);
    auto folded = static_cast<std::uint32_t>(k ^ (static_cast<std::uint64_t>(k) >> 32));
    return ((folded >> 16) ^ folded) & 15;
}
} // namespace detail

using namespace detail;

namespace {

// Tails kept beside the heads, so that appending does not walk the list.
Process* ready_tail = nullptr;
Process* wait_tails[16] = {};
Process* suspended_tail = nullptr;

// A software flag: code asks it whether it may touch the heap or must use the interrupt pool.
int interrupts_on = 1;
unsigned switch_count = 0;
std::uint64_t last_tick_seen = 0;
bool tick_base_taken = false;

struct ListRef {
    Process** head;
    Process** tail;
};

// The list is derived from flags and event, so a process must be taken off before these change and
// put back afterwards. SUSPENDED is tested first: a process both suspended and waiting is on the
// suspended queue.
ListRef list_of(const Process* p) {
    if (p->flags & SUSPENDED) return {&suspended_queue, &suspended_tail};
    if (p->flags & WAITING) {
        unsigned h = wait_hash(p->event);
        return {&wait_table[h], &wait_tails[h]};
    }
    return {&ready_queue, &ready_tail};
}

// Adds at the tail, so ready processes take turns and waiters on one event are woken in the order
// they came.
void list_put(Process* p) {
    int s = interrupts_disable();
    ListRef l = list_of(p);
    p->next = nullptr;
    p->prev = *l.tail;
    if (*l.tail) (*l.tail)->next = p;
    else *l.head = p;
    *l.tail = p;
    interrupts_restore(s);
}

// The comparisons with head and tail make this harmless for a process that is on no list and has
// null links.
void list_take(Process* p) {
    int s = interrupts_disable();
    ListRef l = list_of(p);
    if (p->prev) p->prev->next = p->next;
    else if (*l.head == p) *l.head = p->next;
    if (p->next) p->next->prev = p->prev;
    else if (*l.tail == p) *l.tail = p->prev;
    p->prev = p->next = nullptr;
    interrupts_restore(s);
}

// First code on a new process's stack. An entry function that returns ends in process_kill_self,
// which does not come back, so this function never returns either.
void process_start(void* arg) {
    auto* p = static_cast<Process*>(arg);
    interrupts_restore(1);
    p->entry(p->int_arg, p->arg1, p->arg2);
    process_kill_self();
}

// Takes a dying process's entry off the reap queue, so that the killer never
// sees a record that has already been freed.
void reap_queue_forget(Process* p) {
    // Stops at the first match, which suffices because the reaping flag lets a process queue
    // itself only once. Interrupts are restored before the packet is freed so that it goes to the
    // heap.
    int s = interrupts_disable();
    PacketBuffer** link = &reap_queue;
    while (*link) {
        PacketBuffer* b = *link;
        Process* q = nullptr;
        if (b->count >= sizeof q) std::memcpy(&q, b->data, sizeof q);
        if (q == p) {
            *link = b->queue_next;
            b->queue_next = nullptr;
            interrupts_restore(s);
            chain_free(b);
            return;
        }
        link = &b->queue_next;
    }
    interrupts_restore(s);
}

// With free_args set, arg1 is a heap array of int_arg heap strings owned by the process. The
// record goes last, because the context is part of it.
void process_destroy(Process* p) {
    if (p->free_args && p->arg1) {
        char** argv = static_cast<char**>(p->arg1);
        for (int i = 0; i < p->int_arg; ++i) heap_free(argv[i]);
        heap_free(argv);
    }
    heap_free(p->name);
    platform::context_destroy(p->context);
    heap_free(p);
}

} // namespace

// Returning the earlier state makes pairs nest: an inner restore puts back 0, and only the
// outermost one turns interrupts on again.
int interrupts_disable() {
    int previous = interrupts_on;
    interrupts_on = 0;
    return previous;
}

void interrupts_restore(int state) { interrupts_on = state ? 1 : 0; }

int interrupts_enabled() { return interrupts_on; }

// Short number for display, taken from address bits 4 to 19: 0x12340 gives 0x1234. Higher bits are
// dropped, so it is not a unique key.
std::uint16_t handle_of(const void* record) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(record) >> 4);
}

// Turns the code already running into a process. It has no entry function and is not put on a
// list, since it becomes the current process at once.
Process* process_adopt_main(const char* name) {
    auto* p = static_cast<Process*>(heap_alloc_zeroed_wait(1, sizeof(Process)));
    new (p) Process();
    p->name = string_copy(name);
    platform::context_adopt_main(p->context, 256 * 1024);
    p->stack = p->context.stack_bottom;
    // Stack sizes are kept in units of 32 bytes and capped at 65535 to fit the field; 262144 bytes
    // make 8192.
    std::size_t words = p->context.stack_size / 32;
    p->stack_size = static_cast<std::uint16_t>(words > 65535 ? 65535 : words);
    p->flags = 0;
    p->interrupt_state = 1;
    current_process = p;
    return p;
}

Process* process_create(const char* name, unsigned stack_words, ProcessEntry entry, int int_arg, void* arg1,
                        void* arg2, int free_args) {
    auto* p = static_cast<Process*>(heap_alloc_zeroed_wait(1, sizeof(Process)));
    new (p) Process();
    p->name = string_copy(name ? name : "");
    if (!platform::context_create(p->context, stack_words, process_start, p)) {
        heap_free(p->name);
        heap_free(p);
        return nullptr;
    }
    p->stack = p->context.stack_bottom;
    p->stack_size = static_cast<std::uint16_t>(stack_words);
    p->interrupt_state = 1;
    p->entry = entry;
    p->int_arg = static_cast<std::int16_t>(int_arg);
    p->arg1 = arg1;
    p->arg2 = arg2;
    p->free_args = static_cast<std::uint16_t>(free_args);
    if (current_process) {
        p->input = current_process->input;
        p->output = current_process->output;
        p->session = current_process->session;
        p->marks = current_process->marks;
        if (process_hooks.socket_use) {
            if (p->input != -1) process_hooks.socket_use(p->input);
            if (p->output != -1) process_hooks.socket_use(p->output);
        }
    }
    p->flags = 0;
    list_put(p);
    return p;
}

void process_kill(Process* p) {
    if (!p) return;
    // A process cannot free the stack it is running on, so this call hands it to the killer and
    // does not return.
    if (p == current_process) process_kill_self();
    if (process_hooks.sockets_close_owned) process_hooks.sockets_close_owned(p);
    if (process_hooks.socket_close) {
        if (p->input != -1) process_hooks.socket_close(p->input);
        if (p->output != -1) process_hooks.socket_close(p->output);
    }
    p->input = p->output = -1;
    // The alarm is part of the record, so it has to be stopped before the record is freed.
    // Processes waiting on p's address are then all woken.
    timer_stop(&p->alarm);
    event_signal(p, 0);
    list_take(p);
    if (p->reaping) reap_queue_forget(p);
    process_destroy(p);
}

// Queues a pointer to itself for killer_process and then only yields until it is destroyed. The
// append signals the reap queue, which wakes the killer.
void process_kill_self() {
    Process* self = current_process;
    if (!self->reaping) {
        self->reaping = true;
        PacketBuffer* b = buffer_alloc_wait(sizeof(Process*));
        std::memcpy(b->data, &self, sizeof self);
        b->count = sizeof self;
        queue_append(&reap_queue, b);
    }
    for (;;) event_wait(nullptr);
}

// Ends a wait early, with value as the result of the interrupted event_wait; event_signal delivers
// 0 instead. A suspended process stays suspended.
void process_alert(Process* p, int value) {
    if (!p) return;
    if (p != current_process) list_take(p);
    p->flags &= static_cast<std::uint16_t>(~WAITING);
    p->return_value = static_cast<std::int16_t>(value);
    p->event = nullptr;
    if (p != current_process) list_put(p);
}

void process_suspend(Process* p) {
    if (!p) return;
    if (p == current_process) {
        p->flags |= SUSPENDED;
        event_wait(nullptr);
        return;
    }
    list_take(p);
    // WAITING and the event are kept, so a signal can still reach the process while it is
    // suspended.
    p->flags |= SUSPENDED;
    list_put(p);
}

// A process whose event has not come goes back to its wait bucket; one signalled meanwhile becomes
// ready.
void process_resume(Process* p) {
    if (!p || !(p->flags & SUSPENDED)) return;
    if (p != current_process) list_take(p);
    p->flags &= static_cast<std::uint16_t>(~SUSPENDED);
    if (p != current_process) list_put(p);
}

void interrupt_poll(bool block) {
    // The clock: every tick passed since the last poll is one clock interrupt.
    std::uint64_t ticks = platform::monotonic_ticks();
    // The first poll only sets the starting point, so ticks from before it are not replayed.
    if (!tick_base_taken) {
        last_tick_seen = ticks;
        tick_base_taken = true;
    }
    std::uint64_t timeout = 0;
    if (block && ticks == last_tick_seen) timeout = platform::ns_to_next_tick();
    // Poll handlers and clock work run with interrupts off, so their buffer allocations come from
    // the pool.
    int s = interrupts_disable();
    platform::poll_run(timeout);
    if (timeout) {
        ticks = platform::monotonic_ticks();
    }
    // Catches up one tick at a time: with 100 last seen and 103 now, clock_interrupt runs three
    // times.
    while (last_tick_seen < ticks) {
        ++last_tick_seen;
        clock_interrupt();
    }
    interrupts_restore(s);
}

// Files the caller, picks the head of the ready queue and switches to it. A null event means
// yield: the caller goes to the tail of the ready queue, or to the suspended queue if so flagged.
// The result is 0 after a signal, or the value given to process_alert.
int event_wait(Event event) {
    platform::watchdog_reload();
    Process* previous = current_process;
    // Polling happens on every 64th call or when a tick has been signalled, which spares frequent
    // yields its cost.
    const bool poll_due = (++switch_count & 63) == 0 || platform::tick_signalled();
    if (previous) {
        if (!event) {
            // A process that may run returns at once when nothing else can;
            // a suspended one must give up the processor. Interrupt-level
            // code still gets its turn unless the caller shut it out.
            if (!ready_queue && previous->flags == 0) {
                if (poll_due && interrupts_enabled()) {
                    platform::tick_signal_clear();
                    interrupt_poll(false);
                }
                if (!ready_queue) return 0;
            }
            list_put(previous);
        } else {
            previous->event = event;
            previous->flags = WAITING;
            list_put(previous);
        }
    }
    // Polled only once the caller is filed, so that no signal is lost
    // between its test of a condition and its wait.
    if (poll_due) {
        platform::tick_signal_clear();
        interrupt_poll(false);
    }
    // With nothing ready, the idle hook gets a turn before each blocking poll, and the queue is
    // tested again because the hook may have woken someone.
    while (!ready_queue) {
        if (process_hooks.idle_poll) process_hooks.idle_poll();
        if (ready_queue) break;
        platform::tick_signal_clear();
        interrupt_poll(true);
    }
    Process* next = ready_queue;
    list_take(next);
    current_process = next;
    if (previous) previous->interrupt_state = static_cast<std::uint8_t>(interrupts_enabled());
    if (previous && previous != next) {
        interrupts_restore(next->interrupt_state);
        platform::context_switch(previous->context, next->context);
    }
    // When context_switch returns, this stack is running again but next still names the process
    // switched to back then, so the current one is read afresh.
    Process* self = current_process;
    int value = self->return_value;
    // Cleared so that an alert value is delivered once and not seen by a later wait.
    self->return_value = 0;
    interrupts_restore(self->interrupt_state);
    return static_cast<std::int16_t>(value);
}

// Makes up to n waiters ready and returns how many; n of 0 stands for 65535. It does not switch,
// so the caller keeps running.
int event_signal(Event event, int n) {
    if (!event) return 0;
    if (n == 0) n = 65535;
    int woken = 0;
    int s = interrupts_disable();
    unsigned h = wait_hash(event);
    for (Process* p = wait_table[h]; p && n;) {
        // Read before list_take, which clears the links.
        Process* following = p->next;
        if (p->event == event) {
            list_take(p);
            p->flags &= static_cast<std::uint16_t>(~WAITING);
            p->return_value = 0;
            p->event = nullptr;
            list_put(p);
            --n;
            ++woken;
        }
        p = following;
    }
    // Suspended waiters count towards n too. They lose WAITING but stay on this queue, and become
    // ready only when resumed.
    for (Process* p = suspended_queue; p && n; p = p->next) {
        if ((p->flags & WAITING) && p->event == event) {
            p->flags &= static_cast<std::uint16_t>(~WAITING);
            p->return_value = 0;
            p->event = nullptr;
            --n;
            ++woken;
        }
    }
    interrupts_restore(s);
    return woken;
}

unsigned stack_used(const Process* p) {
    return static_cast<unsigned>(platform::context_stack_used(p->context) / 32);
}

Process* process_find(const char* name) {
    Process* found = nullptr;
    process_for_each([&](Process* p) {
        if (!found && p->name && std::strcmp(p->name, name) == 0) found = p;
    });
    return found;
}

unsigned process_count() {
    unsigned n = 0;
    process_for_each([&](Process*) { ++n; });
    return n;
}

void killer_process(int, void*, void*) {
    for (;;) {
        while (!reap_queue) event_wait(&reap_queue);
        PacketBuffer* b = queue_take(&reap_queue);
        Process* p = nullptr;
        if (b && b->count >= sizeof p) std::memcpy(&p, b->data, sizeof p);
        chain_free(b);
        if (p && p != current_process) {
            // The entry is already off the queue, so clearing the flag spares process_kill a
            // search for it.
            p->reaping = false;
            process_kill(p);
        }
    }
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void append_format(std::string& out, const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
        out.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
}

// One line of the listing, formatted now: printing may wait for room in the
// output socket, and the process it describes may end meanwhile.
void ps_line(std::string& out, const Process* p, const char* format, bool current) {
    auto sp = static_cast<unsigned long>(platform::context_saved_sp(p->context) & 0xFFFFFFFFu);
    auto ev = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p->event) & 0xFFFFFFFFu);
    char i = p->interrupt_state ? 'I' : ' ';
    char w = (p->flags & WAITING) ? 'W' : ' ';
    char s = (p->flags & SUSPENDED) ? 'S' : ' ';
    if (current)
        append_format(out, format, handle_of(p), sp, stack_used(p), static_cast<unsigned>(p->stack_size), i, p->input,
                      p->output, p->name);
    else if (p->flags & (WAITING | SUSPENDED))
        append_format(out, format, handle_of(p), sp, stack_used(p), static_cast<unsigned>(p->stack_size), ev, i, w, s,
                      p->input, p->output, p->name);
    else
        append_format(out, format, handle_of(p), sp, stack_used(p), static_cast<unsigned>(p->stack_size), i, w, s,
                      p->input, p->output, p->name);
}

const char* multitasker_name(int kind) {
    static const char* const names[] = {"", "DoubleDos", "DesqView", "Windows", "DOS 5/6/7", "OS/2 DOS", "DPMI"};
    return (kind > 0 && kind < 7) ? names[kind] : "";
}

} // namespace

int ps_command(int, char**, void*) {
    if (sock::con_printf("Uptime %s Stack %x max intstk %u psp %04x", format_uptime(static_cast<long>(clock_seconds())),
                         0u, 0u, 0u) < 0)
        return 0;
    if (multitasker_kind != 0 && sock::con_printf("\nRunning under %s", multitasker_name(multitasker_kind)) < 0)
        return 0;
    if (sock::con_puts("\nPID  SP        maxstk    stksize   event     fl  in  out  name\n") < 0) return 0;
    // The whole table is taken before any of it is printed: the lists change
    // while the output waits.
    std::string table;
    for (Process* p = suspended_queue; p; p = p->next)
        ps_line(table, p, "%4.4x %-10lx%-10u%-10u%-10lx%c%c%c %3d %3d  %s\n", false);
    for (auto* list : wait_table)
        for (Process* p = list; p; p = p->next)
            ps_line(table, p, "%4.4x %-10lx%-10u%-10u%-10lx%c%c%c %2d %2d  %s\n", false);
    for (Process* p = ready_queue; p; p = p->next)
        ps_line(table, p, "%4.4x %-10lx%-10u%-10u          %c%c%c %2d %2d  %s\n", false);
    if (current_process) ps_line(table, current_process, "%4.4x %-10lx%-10u%-10u          %c   %2d %2d  %s\n", true);
    sock::con_puts(table.c_str());
    return 0;
}
#pragma GCC diagnostic pop

int process_leak_check() {
#if defined(QUOLL_ASAN)
    // The checker scans the running stack only; what a waiting process holds
    // is on its own stack, from where it stopped up.
    const auto roots = [](bool add) {
        process_for_each([add](Process* p) {
            if (p == current_process) return;
            unsigned char* from = nullptr;
            std::size_t bytes = 0;
            platform::context_stack_in_use(p->context, from, bytes);
            if (bytes == 0) return;
            if (add) __lsan_register_root_region(from, bytes);
            else __lsan_unregister_root_region(from, bytes);
        });
    };
    roots(true);
    const int leaks = __lsan_do_recoverable_leak_check();
    roots(false);
    return leaks;
#else
    return 0;
#endif
}

} // namespace quoll::kernel
