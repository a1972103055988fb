// Timers and the clock.
//
// Running timers are kept in expiration order twice: as the singly linked
// timer list (the next field, head first) and as an AVL tree over the same
// records, so that a start or stop costs a tree descent instead of a walk of
// every running timer. The tree only finds the place; the order is the one
// the list has always had: by expiration (signed 32-bit difference), and a
// timer that expires in the same tick as running ones goes before them.

#include "kernel/timer.h"

#include <cstdio>
#include <cstring>

#include "console/command.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::kernel {

std::uint32_t clock_ticks = 0;
std::uint32_t clock_ticks_high = 0;
volatile std::uint16_t tick_count = 0;
std::uint16_t at_mode = 0;
std::uint16_t watchdog_enabled = 0;

void (*timer_flush_hook)() = nullptr;
void (*timer_console_flush_hook)() = nullptr;

namespace {

Timer* timer_list = nullptr; // earliest first, linked through next
Timer* tree_root = nullptr;
Timer* list_last = nullptr; // latest expiration
std::uint32_t running = 0;

std::uint32_t start_tick_count = 0;
std::uint32_t last_reading = 0;
std::uint32_t day_count = 0;

constexpr int TICK_HOOKS_MAX = 16;
void (*tick_hooks[TICK_HOOKS_MAX + 1])() = {clock_update};

// True when t belongs before node: node expires at the same tick or later.
bool goes_before(const Timer* t, const Timer* node) {
    return static_cast<std::int32_t>(node->expiration - t->expiration) >= 0;
}

void replace_child(Timer* parent, Timer* old_child, Timer* new_child) {
    if (!parent)
        tree_root = new_child;
    else if (parent->tree_left == old_child)
        parent->tree_left = new_child;
    else
        parent->tree_right = new_child;
}

// Balance is height(right) - height(left); the updates hold for any
// balances of the two nodes involved.
void rotate_left(Timer* x) {
    Timer* y = x->tree_right;
    x->tree_right = y->tree_left;
    if (y->tree_left) y->tree_left->tree_parent = x;
    y->tree_parent = x->tree_parent;
    replace_child(x->tree_parent, x, y);
    y->tree_left = x;
    x->tree_parent = y;
    int xb = x->tree_balance - 1 - (y->tree_balance > 0 ? y->tree_balance : 0);
    int yb = y->tree_balance - 1 + (xb < 0 ? xb : 0);
    x->tree_balance = static_cast<std::int8_t>(xb);
    y->tree_balance = static_cast<std::int8_t>(yb);
}

void rotate_right(Timer* x) {
    Timer* y = x->tree_left;
    x->tree_left = y->tree_right;
    if (y->tree_right) y->tree_right->tree_parent = x;
    y->tree_parent = x->tree_parent;
    replace_child(x->tree_parent, x, y);
    y->tree_right = x;
    x->tree_parent = y;
    int xb = x->tree_balance + 1 - (y->tree_balance < 0 ? y->tree_balance : 0);
    int yb = y->tree_balance + 1 + (xb > 0 ? xb : 0);
    x->tree_balance = static_cast<std::int8_t>(xb);
    y->tree_balance = static_cast<std::int8_t>(yb);
}

void list_insert(Timer* t) {
    t->tree_left = t->tree_right = nullptr;
    t->tree_balance = 0;
    Timer* parent = nullptr;
    Timer* before = nullptr; // last node passed on the right: t's predecessor
    Timer* after = nullptr;  // last node passed on the left: t's successor
    Timer** link = &tree_root;
    if (list_last && !goes_before(t, list_last)) {
        // Later than every running timer, as a restart with the usual
        // duration mostly is: straight to the end.
        parent = before = list_last;
        link = &list_last->tree_right;
    }
    while (*link) {
        parent = *link;
        if (goes_before(t, parent)) {
            after = parent;
            link = &parent->tree_left;
        } else {
            before = parent;
            link = &parent->tree_right;
        }
    }
    t->tree_parent = parent;
    *link = t;
    t->next = after;
    if (!after) list_last = t;
    if (before)
        before->next = t;
    else
        timer_list = t;
    ++running;

    // The subtree under p grew by one on the side of n.
    for (Timer *n = t, *p = parent; p; n = p, p = n->tree_parent) {
        if (n == p->tree_left) {
            if (p->tree_balance > 0) { p->tree_balance = 0; break; }
            if (p->tree_balance == 0) { p->tree_balance = -1; continue; }
            p->tree_balance = -2;
            if (n->tree_balance > 0) rotate_left(n);
            rotate_right(p);
        } else {
            if (p->tree_balance < 0) { p->tree_balance = 0; break; }
            if (p->tree_balance == 0) { p->tree_balance = 1; continue; }
            p->tree_balance = 2;
            if (n->tree_balance < 0) rotate_right(n);
            rotate_left(p);
        }
        break;
    }
}

Timer* tree_predecessor(Timer* n) {
    if (n->tree_left) {
        n = n->tree_left;
        while (n->tree_right) n = n->tree_right;
        return n;
    }
    Timer* p = n->tree_parent;
    while (p && n == p->tree_left) {
        n = p;
        p = p->tree_parent;
    }
    return p;
}

// A running timer is on the list only when its parent (or the root) points
// back at it: a copied or stray record fails this. One level is enough,
// since a timer taken off keeps no links, so no record outside the tree
// points at a member.
bool on_list(const Timer* t) {
    const Timer* p = t->tree_parent;
    if (!p) return t == tree_root;
    return p->tree_left == t || p->tree_right == t;
}

void tree_remove(Timer* z) {
    Timer* before = z == timer_list ? nullptr : tree_predecessor(z);
    if (before)
        before->next = z->next;
    else
        timer_list = z->next;
    if (z == list_last) list_last = before;
    --running;

    Timer* p;         // lowest node whose subtree lost height
    bool left_side;   // on which side of p
    if (!z->tree_left || !z->tree_right) {
        Timer* c = z->tree_left ? z->tree_left : z->tree_right;
        p = z->tree_parent;
        if (c) c->tree_parent = p;
        if (!p) {
            tree_root = c;
            return;
        }
        left_side = p->tree_left == z;
        replace_child(p, z, c);
    } else {
        // The successor (leftmost of the right subtree) takes z's place.
        Timer* y = z->tree_right;
        while (y->tree_left) y = y->tree_left;
        if (y->tree_parent == z) {
            p = y;
            left_side = false;
        } else {
            p = y->tree_parent;
            left_side = true;
            p->tree_left = y->tree_right;
            if (y->tree_right) y->tree_right->tree_parent = p;
            y->tree_right = z->tree_right;
            z->tree_right->tree_parent = y;
        }
        y->tree_left = z->tree_left;
        z->tree_left->tree_parent = y;
        y->tree_parent = z->tree_parent;
        replace_child(z->tree_parent, z, y);
        y->tree_balance = z->tree_balance;
    }

    while (p) {
        p->tree_balance = static_cast<std::int8_t>(p->tree_balance + (left_side ? 1 : -1));
        if (p->tree_balance == 1 || p->tree_balance == -1) break; // height kept
        Timer* parent = p->tree_parent;
        bool p_left = parent && parent->tree_left == p;
        if (p->tree_balance == 2) {
            Timer* r = p->tree_right;
            int rb = r->tree_balance;
            if (rb < 0) rotate_right(r);
            rotate_left(p);
            if (rb == 0) break;
        } else if (p->tree_balance == -2) {
            Timer* l = p->tree_left;
            int lb = l->tree_balance;
            if (lb > 0) rotate_left(l);
            rotate_right(p);
            if (lb == 0) break;
        }
        // The subtree under parent is one lower now.
        left_side = p_left;
        p = parent;
    }
}

void list_remove(Timer* z) {
    tree_remove(z);
    z->next = z->tree_left = z->tree_right = z->tree_parent = nullptr;
    z->tree_balance = 0;
}

void alarm_expired(void* argument) {
    process_alert(static_cast<Process*>(argument), ERR_ALARM);
}

// Ticks since start-up in 64 bits, with the ticks not yet handled by the
// timer process; fraction is the part of the current tick passed (0..65535).
std::uint64_t clock_position(std::uint32_t& fraction) {
    fraction = 0;
    std::uint32_t low = clock_ticks;
    std::uint32_t high = clock_ticks_high;
    if (!at_mode) return (std::uint64_t{high} << 32) | low;
    std::uint32_t t;
    std::uint16_t p;
    do {
        t = clock_ticks + tick_count;
        p = platform::interval_timer_position();
    } while (clock_ticks + tick_count != t);
    fraction = (65536u - p) & 0xFFFFu;
    std::uint64_t wide = (std::uint64_t{clock_ticks_high} << 32) | clock_ticks;
    return wide + static_cast<std::uint32_t>(t - clock_ticks);
}

std::uint64_t clock_ms_wide() {
    std::uint32_t fraction;
    std::uint64_t t = clock_position(fraction);
    // 2^32 ticks x 65536 x 11 still fits easily in 64 bits.
    return ((t << 16) + fraction) * 11 / 13125;
}

} // namespace

std::uint32_t ms_to_ticks(std::uint32_t ms) {
    return static_cast<std::uint32_t>(std::uint64_t{ms} * 13125 / 11 / 65536 + 1);
}

std::uint32_t ticks_to_ms(std::uint32_t ticks) {
    return static_cast<std::uint32_t>(std::uint64_t{ticks} * 65536 * 11 / 13125);
}

void timer_set(Timer* t, std::uint32_t ms) {
    if (!t) return;
    t->duration = ms == 0 ? 0 : ms_to_ticks(ms);
}

void timer_start(Timer* t) {
    if (!t) return;
    // A running record that is not on the list is left as it is by the stop
    // and then put on the list like any other.
    if (t->state == TIMER_RUNNING) timer_stop(t);
    if (t->duration == 0) return;
    t->expiration = clock_ticks + t->duration;
    t->state = TIMER_RUNNING;
    list_insert(t);
}

void timer_stop(Timer* t) {
    if (!t || t->state != TIMER_RUNNING) return;
    if (!on_list(t)) return;
    list_remove(t);
    t->state = TIMER_STOPPED;
}

std::uint32_t timer_remaining(const Timer* t) {
    if (!t || t->state != TIMER_RUNNING) return 0;
    auto left = static_cast<std::int32_t>(t->expiration - clock_ticks);
    if (left <= 0) return 0;
    return ticks_to_ms(static_cast<std::uint32_t>(left));
}

std::uint32_t timer_duration(const Timer* t) {
    return t ? ticks_to_ms(t->duration) : 0;
}

std::uint32_t timer_running_count() { return running; }

const Timer* timer_first() { return timer_list; }

void timers_expire() {
    while (timer_list &&
           static_cast<std::int32_t>(timer_list->expiration - clock_ticks) <= 0) {
        Timer* t = timer_list;
        list_remove(t);
        t->state = TIMER_EXPIRED;
        if (t->callback) t->callback(t->argument);
    }
}

void alarm_set(std::uint32_t ms) {
    Process* p = current_process;
    if (!p) return;
    timer_set(&p->alarm, ms);
    p->alarm.callback = alarm_expired;
    p->alarm.argument = p;
    timer_start(&p->alarm);
}

int process_sleep(std::uint32_t ms) {
    Process* self = current_process;
    if (ms == 0 || !self) return 0;
    alarm_set(ms);
    int r = 0;
    while (self->alarm.state == TIMER_RUNNING) {
        // Nobody signals a process's own address except its killing.
        r = event_wait(self);
        if (r != 0) break;
    }
    alarm_set(0);
    return r == ERR_ALARM ? 0 : -1;
}

std::uint32_t clock_ms() { return static_cast<std::uint32_t>(clock_ms_wide()); }

// From the 64-bit tick count: seconds keep counting past the 49.7 days after
// which the 32-bit milliseconds wrap.
std::uint32_t clock_seconds() { return static_cast<std::uint32_t>(clock_ms_wide() / 1000); }

const char* format_uptime(long seconds) {
    static char buffer[40];
    const char* sign = "";
    auto v = static_cast<unsigned long>(seconds);
    if (seconds < 0) {
        sign = "-";
        v = 0ul - v; // also right for the most negative value
    }
    unsigned s = static_cast<unsigned>(v % 60);
    v /= 60;
    unsigned m = static_cast<unsigned>(v % 60);
    v /= 60;
    unsigned h = static_cast<unsigned>(v % 24);
    v /= 24;
    std::snprintf(buffer, sizeof buffer, "%s%lu:%02u:%02u:%02u", sign, v, h, m, s);
    return buffer;
}

void clock_init() { clock_init_reading(platform::bios_tick_count()); }

void clock_init_reading(std::uint32_t start) {
    start_tick_count = start;
    // Compared with the first reading: midnight may come before it.
    last_reading = start_tick_count;
    day_count = 0;
    clock_ticks = 0;
    clock_ticks_high = 0;
    tick_count = 0;
}

void clock_update_reading(std::uint32_t now) {
    // The BIOS counter only goes back when it passes midnight. (Testing
    // last - now as unsigned against 180000h would count a day on every
    // forward tick, and miss midnight after a stall of some seconds.)
    if (now < last_reading) ++day_count;
    last_reading = now;
    std::uint64_t t = std::uint64_t{day_count} * TICKS_PER_DAY + now - start_tick_count;
    clock_ticks = static_cast<std::uint32_t>(t);
    clock_ticks_high = static_cast<std::uint32_t>(t >> 32);
}

void clock_update() { clock_update_reading(platform::bios_tick_count()); }

void clock_interrupt() {
    tick_count = static_cast<std::uint16_t>(tick_count + 1);
    event_signal(&tick_count, 1);
}

void tick_hook_add(void (*hook)()) {
    if (!hook) return;
    for (int i = 0; i < TICK_HOOKS_MAX; ++i) {
        if (!tick_hooks[i]) {
            tick_hooks[i] = hook;
            return;
        }
    }
    sock::con_puts("tick_hook_add: no room for another hook\n");
}

void timer_process(int, void*, void*) {
    for (;;) {
        int state = interrupts_disable();
        while (tick_count == 0) event_wait(&tick_count);
        tick_count = 0;
        interrupts_restore(state);

        if (!interrupts_enabled()) {
            interrupts_restore(1);
            sock::con_puts("timer: ints were off!\n");
        }

        for (int i = 0; tick_hooks[i]; ++i) tick_hooks[i]();
        if (timer_flush_hook) timer_flush_hook();
        event_wait(nullptr);
        if (timer_console_flush_hook) timer_console_flush_hook();
        timers_expire();
        event_wait(nullptr);
    }
}

int watchdog_command(int argc, char** argv, void*) {
    int r = console::setting_bool(&watchdog_enabled, "VEX Watch Dog", argc, argv);
    if (argc >= 2 && r == 0) platform::watchdog_configure(watchdog_enabled != 0, WATCHDOG_RELOAD);
    return r;
}

int isat_command(int argc, char** argv, void*) {
    return console::setting_bool(&at_mode, "AT/386 mode", argc, argv);
}

void timers_reset_for_test() {
    while (timer_list) timer_stop(timer_list);
    timer_list = nullptr;
    tree_root = nullptr;
    list_last = nullptr;
    running = 0;
    for (int i = 1; i <= TICK_HOOKS_MAX; ++i) tick_hooks[i] = nullptr;
    start_tick_count = last_reading = day_count = 0;
    clock_ticks = clock_ticks_high = 0;
    tick_count = 0;
}

namespace {

// Height of the subtree, or -1 on a fault; counts the nodes seen.
int check_subtree(const Timer* n, const Timer* parent, std::uint32_t& count) {
    if (!n) return 0;
    if (n->tree_parent != parent || n->state != TIMER_RUNNING) return -1;
    ++count;
    int l = check_subtree(n->tree_left, n, count);
    int r = check_subtree(n->tree_right, n, count);
    if (l < 0 || r < 0 || r - l != n->tree_balance || r - l > 1 || l - r > 1) return -1;
    return (l > r ? l : r) + 1;
}

const Timer* leftmost(const Timer* n) {
    while (n && n->tree_left) n = n->tree_left;
    return n;
}

const Timer* in_order_next(const Timer* n) {
    if (n->tree_right) return leftmost(n->tree_right);
    const Timer* p = n->tree_parent;
    while (p && n == p->tree_right) {
        n = p;
        p = p->tree_parent;
    }
    return p;
}

} // namespace

bool timers_check_for_test() {
    std::uint32_t count = 0;
    if (check_subtree(tree_root, nullptr, count) < 0 || count != running) return false;
    // The list and the in-order walk of the tree are the same sequence, and
    // it is sorted by expiration.
    const Timer* n = leftmost(tree_root);
    for (const Timer* t = timer_list; t; t = t->next) {
        if (t != n) return false;
        if (t->next && static_cast<std::int32_t>(t->next->expiration - t->expiration) < 0)
            return false;
        if (!t->next && t != list_last) return false;
        n = in_order_next(n);
    }
    return n == nullptr && (timer_list || !list_last);
}

} // namespace quoll::kernel
