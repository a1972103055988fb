// Looks at every watched reply at each clock tick. A peer that keeps its
// window shut (or has gone) lets the data it was sent wait unacknowledged;
// once none of it has been taken for the limit, the connection is reset,
// which also ends at once whatever send its process is waiting in.
#include "http/detail/http_stall.h"

#include <vector>

#include "console/event_log.h"
#include "http/http_server.h"
#include "kernel/timer.h"
#include "socket/socket.h"
#include "transport/tcp.h"

namespace quoll::http {

unsigned long http_stalled_replies = 0;

namespace detail {

namespace {

constexpr std::uint32_t CHECK_MS = 50; // a clock tick

struct Watch {
    int socket;
    std::uint32_t serial;
    std::uint32_t limit_ms;
    std::uint32_t acknowledged; // snd.una when last looked at
    std::uint32_t moved_ms;     // when data last moved, or when none waited
};

std::vector<Watch> watches;
kernel::Timer timer;

transport::TCB* tcb_of(const Watch& w) {
    sock::Socket* sock = sock::socket_same(w.socket, w.serial);
    if (!sock || sock->type != sock::TYPE_TCP) return nullptr;
    auto* tcb = static_cast<transport::TCB*>(sock->control);
    return tcb && transport::tcp_is_live(tcb) ? tcb : nullptr;
}

void drop(std::size_t i) {
    watches[i] = watches.back();
    watches.pop_back();
}

void check(void*);

void arm() {
    if (timer.state == kernel::TIMER_RUNNING || watches.empty()) return;
    kernel::timer_set(&timer, CHECK_MS);
    timer.callback = check;
    timer.argument = nullptr;
    kernel::timer_start(&timer);
}

void check(void*) {
    const std::uint32_t now = kernel::clock_ms();
    for (std::size_t i = 0; i < watches.size();) {
        Watch& w = watches[i];
        transport::TCB* tcb = tcb_of(w);
        if (!tcb) {
            drop(i);
            continue;
        }
        if (tcb->sndcnt == 0 || tcb->snd_una != w.acknowledged) {
            w.acknowledged = tcb->snd_una;
            w.moved_ms = now;
        } else if (now - w.moved_ms >= w.limit_ms) {
            const int s = w.socket;
            const unsigned seconds = w.limit_ms / 1000;
            drop(i);
            ++http_stalled_replies;
            console::log_event(s, "HTTP: the peer took no data for %u s, connection reset", seconds);
            sock::sock_shutdown(s, 2);
            continue;
        }
        ++i;
    }
    arm();
}

} // namespace

std::uint32_t stall_watch_start(int s, std::uint32_t limit_ms) {
    sock::Socket* sock = sock::socket_lookup(s);
    if (!sock || sock->type != sock::TYPE_TCP) return 0;
    watches.push_back(Watch{s, sock->serial, limit_ms, 0, kernel::clock_ms()});
    if (transport::TCB* tcb = tcb_of(watches.back())) watches.back().acknowledged = tcb->snd_una;
    arm();
    return sock->serial;
}

void stall_watch_stop(int s, std::uint32_t serial) {
    for (std::size_t i = 0; i < watches.size(); ++i) {
        if (watches[i].socket == s && watches[i].serial == serial) {
            drop(i);
            break;
        }
    }
    if (watches.empty()) kernel::timer_stop(&timer);
}

std::size_t stall_watches() { return watches.size(); }

} // namespace detail
} // namespace quoll::http
