// TCP user calls, the access list and the per-interface settings records.
#include <algorithm>
#include <new>

#include "kernel/heap.h"
#include "kernel/process.h"
#include "link/interface.h"
#include "transport/tcp.h"
#include "transport/tcp_internal.h"

namespace quoll::transport {

// Carries out the user's calls on a connection and keeps the access rules and per-interface
// settings. tcp_open builds a TCB that listens or sends a SYN; send, receive and close then adjust
// its queues, counters and state and leave tcp_transmit to decide what goes out. These calls hold
// a TcpCallGuard, so a TCB discarded by an upcall stays readable until they return, and they
// report failure in TransportError.
TcpAccessRule* tcp_access_list = nullptr;

namespace {

void queue_send(TCB* tcb, PacketBuffer* chain, std::uint32_t count) {
    tcb_queue_append(&tcb->send_queue, &tcb->send_tail, chain);
    tcb->sndcnt += count;
}

// Before an active open's SYN: a window above 16 bits is offered scaled (RFC 7323).
void offer_window_scale(TCB* tcb) {
    // A window of 262144 gets shift 3 and is announced as 32768; at 65535 or below the shift is 0.
    tcb->rcv_scale = tcp_window_shift(tcb->window);
    tcb->scale_offered = tcb->window > 0xffff;
}

} // namespace

TCB* tcp_open(const SocketAddress* local, const SocketAddress* remote, int mode, std::uint32_t window,
              TcpReceiveUpcall receive, TcpTransmitUpcall transmit, TcpStateUpcall state, std::uint8_t tos,
              std::int16_t user) {
    if (local == nullptr) {
        TransportError = TE_INVALID;
        return nullptr;
    }
    TcpCallGuard guard;
    TcpConnection conn{*local, remote ? *remote : SocketAddress{}};
    if (tcp_find(conn)) {
        TransportError = TE_EXISTS;
        return nullptr;
    }
    link::Interface* iface = nullptr;
    if (mode == TCP_ACTIVE) {
        if (conn.remote.address == 0) {
            TransportError = TE_INVALID;
            return nullptr;
        }
        iface = tcp_hooks.route_interface ? tcp_hooks.route_interface(conn.remote.address) : nullptr;
        if (iface == nullptr) {
            TransportError = TE_NO_ROUTE;
            return nullptr;
        }
    }
    TCB* tcb = tcp_new_block(conn);
    if (tcb == nullptr) {
        TransportError = TE_NO_MEMORY;
        return nullptr;
    }
    tcb->user = user;
    TcpParams* params = iface && iface->tcp ? iface->tcp : &tcp_default_params;
    std::uint32_t w = window != 0 ? window : (mode == TCP_ACTIVE ? params->window : tcp_settings.window);
    tcb->rcv_wnd = tcb->window = w;
    // One unit is enough to let the SYN out, as it takes one sequence number; the peer has
    // announced no window yet.
    tcb->snd_wnd = 1;
    tcb->receive_upcall = receive;
    tcb->transmit_upcall = transmit;
    tcb->state_upcall = state;
    tcb->tos = tos;
    switch (mode) {
    case TCP_SERVER:
        tcb->clone = 1;
        [[fallthrough]];
    case TCP_PASSIVE:
        tcb->params = &tcp_default_params;
        tcp_change_state(tcb, TCP_LISTEN);
        break;
    case TCP_ACTIVE:
        tcb->params = params;
        tcb->mss = tcp_mss_floor(params->mss);
        tcb->cwind = tcb->mss;
        tcb_rtt_from_cache(tcb, params->irtt);
        kernel::timer_set(&tcb->timer, static_cast<std::uint32_t>(std::max<std::int32_t>(tcb->srtt, 1)));
        tcb->active = 1;
        // Scaling is settled first because the SYN carries the option, and the state changes
        // before tcp_transmit, which sends nothing for a closed TCB.
        offer_window_scale(tcb);
        tcp_start_syn(tcb);
        tcp_change_state(tcb, TCP_SYN_SENT);
        tcp_transmit(tcb);
        break;
    default:
        break;
    }
    return tcb->discarded ? nullptr : tcb;
}

// Takes over chain in all cases: it is queued or freed, also on failure, so the caller must not
// use it again.
long tcp_send(TCB* tcb, PacketBuffer* chain, bool transmit) {
    if (tcb == nullptr || chain == nullptr) {
        kernel::chain_free(chain);
        TransportError = TE_INVALID;
        return -1;
    }
    TcpCallGuard guard;
    std::uint32_t count = chain_bytes(chain);
    switch (tcb->state) {
    case TCP_CLOSED:
        kernel::chain_free(chain);
        TransportError = TE_CLOSED;
        return -1;
    case TCP_LISTEN:
        // With no remote end known the data just waits in the queue. With one, sending turns the
        // listener into an active open.
        if (tcb->connection.remote.address == 0 && tcb->connection.remote.port == 0) {
            queue_send(tcb, chain, count);
            return count;
        }
        tcb->active = 1;
        offer_window_scale(tcb);
        tcp_start_syn(tcb);
        tcp_change_state(tcb, TCP_SYN_SENT);
        // The TCB was discarded before chain was queued, so chain has to be freed here.
        if (tcb->discarded) {
            kernel::chain_free(chain);
            return count;
        }
        queue_send(tcb, chain, count);
        tcp_transmit(tcb);
        return count;
    case TCP_SYN_SENT:
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
    case TCP_CLOSE_WAIT:
        queue_send(tcb, chain, count);
        if (transmit) tcp_transmit(tcb);
        return count;
    default:
        kernel::chain_free(chain);
        TransportError = TE_CLOSING;
        return -1;
    }
}

// A count of 0 asks for everything. Returns 0 with *out null once the peer can send no more, and
// -1 with TE_WOULD_BLOCK while data may still come.
long tcp_receive(TCB* tcb, PacketBuffer** out, std::uint32_t count) {
    if (tcb == nullptr || out == nullptr) {
        TransportError = TE_INVALID;
        return -1;
    }
    TcpCallGuard guard;
    if (tcb->rcvcnt == 0) {
        switch (tcb->state) {
        case TCP_CLOSED:
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
            *out = nullptr;
            return 0;
        default:
            TransportError = TE_WOULD_BLOCK;
            return -1;
        }
    }
    if (count == 0 || count > tcb->rcvcnt) count = tcb->rcvcnt;
    // A partial read copies into one new buffer with a 16-bit size: asking for 80000 of 100000
    // gives at most 65535. A full read hands over the queue itself.
    if (tcb->rcvcnt > count) {
        std::uint16_t n = static_cast<std::uint16_t>(std::min<std::uint32_t>(count, 0xffff));
        PacketBuffer* b = kernel::buffer_alloc(n);
        if (b == nullptr) {
            TransportError = TE_NO_MEMORY;
            return -1;
        }
        b->count = kernel::chain_pull(&tcb->receive_queue, b->data, n);
        if (tcb->receive_queue == nullptr) tcb->receive_tail = nullptr;
        count = b->count;
        *out = b;
    } else {
        *out = tcb->receive_queue;
        tcb->receive_queue = tcb->receive_tail = nullptr;
    }
    tcb->rcvcnt -= count;
    // A window that was shut (to the peer: less than one unit of its scale)
    // is announced again at once.
    const bool was_shut = (tcb->rcv_wnd >> tcb->rcv_scale) == 0;
    tcb->rcv_wnd = std::min<std::uint32_t>(tcb->rcv_wnd + count, std::max<std::uint32_t>(tcb->window, 0xffff));
    // Force makes tcp_transmit send even without data. With rcv_scale 3, a window of 7 counts as
    // shut, since 7 >> 3 is 0.
    if (was_shut) {
        tcb->force = 1;
        tcp_transmit(tcb);
    }
    return static_cast<long>(count);
}

int tcp_close(TCB* tcb) {
    if (tcb == nullptr) {
        TransportError = TE_INVALID;
        return -1;
    }
    TcpCallGuard guard;
    switch (tcb->state) {
    case TCP_CLOSED:
        return 0;
    case TCP_LISTEN:
    case TCP_SYN_SENT:
        tcp_finish(tcb, TCP_NORMAL);
        return 0;
    case TCP_SYN_RECEIVED:
    case TCP_ESTABLISHED:
        // The FIN takes a unit of sndcnt but no byte in send_queue. With 10 unsent bytes sndcnt
        // becomes 11, and the unit tcp_transmit cannot find in the queue becomes the FIN. It does
        // this only in closing states, so the state changes first.
        tcb->sndcnt += 1;
        tcb->snd_nxt += 1;
        tcp_change_state(tcb, TCP_FIN_WAIT1);
        tcp_transmit(tcb);
        return 0;
    case TCP_CLOSE_WAIT:
        tcb->sndcnt += 1;
        tcb->snd_nxt += 1;
        tcp_change_state(tcb, TCP_LAST_ACK);
        tcp_transmit(tcb);
        return 0;
    default:
        TransportError = TE_CLOSING;
        return -1;
    }
}

void tcp_abort(TCB* tcb) {
    if (tcb == nullptr) return;
    TcpCallGuard guard;
    // A reset needs a peer. It is sent as a reply, so fake is made up as a segment from the peer,
    // with the ports swapped.
    if (tcb->state != TCP_LISTEN && tcb->connection.remote.address != 0) {
        TcpHeader fake;
        fake.source = tcb->connection.remote.port;
        fake.destination = tcb->connection.local.port;
        fake.ack = 1;
        fake.acknowledgement = tcb->snd_nxt + tcb->snd_wnd - 1;
        fake.congestion = tcb->congestion;
        tcp_send_reset(tcb->connection.remote.address, tcb->connection.local.address, tcb->tos, fake);
    }
    tcp_finish(tcb, TCP_RESET);
}

int tcp_discard(TCB* tcb) {
    if (!tcp_is_live(tcb)) {
        TransportError = TE_INVALID;
        return -1;
    }
    tcb_release(tcb);
    return 0;
}

// Runs the timeout by hand with its full effect: back-off grows, the congestion window falls to
// one segment, and a connection out of retries is aborted.
int tcp_kick(TCB* tcb) {
    if (!tcp_is_live(tcb)) return -1;
    TcpCallGuard guard;
    tcb->force = 1;
    tcp_retransmit_timer(tcb);
    return 0;
}

void tcp_reset_all() {
    {
        TcpCallGuard guard;
        // Walking handles does not depend on list links, which change when a TCB is discarded. The
        // 32-bit counter can pass 65535 and so end the loop.
        for (std::uint32_t h = 1; h < 65536; ++h) {
            TCB* t = tcp_by_handle(static_cast<std::uint16_t>(h));
            if (t && !t->discarded && t->state != TCP_CLOSED) tcp_abort(t);
        }
    }
    kernel::event_wait(nullptr);
}

// The first matching rule decides. An empty list gives 0, a list without a match -1.
int tcp_access_check(IpAddress remote, std::uint16_t local_port) {
    if (tcp_access_list == nullptr) return 0;
    for (const TcpAccessRule* r = tcp_access_list; r; r = r->next) {
        // 24 bits give ~0xff = 0xffffff00. 32 or more is handled apart because shifting a 32-bit
        // value that far is undefined.
        std::uint32_t mask = r->bits == 0 ? 0 : (r->bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> r->bits));
        // A rule's address must have no bits set below its mask, or it cannot match. A low_port of
        // 0 accepts any port.
        if ((remote & mask) == r->address &&
            (r->low_port == 0 || (r->low_port <= local_port && local_port <= r->high_port)))
            return r->verdict;
    }
    return -1;
}

// ---- Per-interface settings -------------------------------------------------------

TcpParams* tcp_params_create() {
    void* block = kernel::heap_alloc_wait(sizeof(TcpParams));
    auto* p = new (block) TcpParams{tcp_settings};
    return p;
}

void tcp_params_release(TcpParams* params) {
    if (params == nullptr || params == &tcp_default_params) return;
    // Live connections keep working on the defaults.
    for (TCB* t = tcb_list; t; t = t->next)
        if (t->params == params) t->params = &tcp_default_params;
    // The record was built by placement new, so it is destroyed by hand before its memory is given
    // back.
    params->~TcpParams();
    kernel::heap_free(params);
}

void tcp_params_reset(link::Interface* iface) {
    if (iface == nullptr) return;
    // An interface on the shared defaults gets its own record first, so the assignment below
    // leaves the defaults alone. An existing record is overwritten in place, and connections using
    // it see the new settings.
    if (iface->tcp == nullptr || iface->tcp == &tcp_default_params) iface->tcp = tcp_params_create();
    *iface->tcp = tcp_settings;
}

void tcp_params_free(link::Interface* iface) {
    if (iface == nullptr) return;
    tcp_params_release(iface->tcp);
    iface->tcp = nullptr;
}

void tcp_connect_ip();

void tcp_init() {
    static bool done = false;
    if (done) return;
    done = true;
    kernel::memory_pressure_hook_add(tcp_compact_buffers);
    tcp_connect_ip();
}

// The done flag in tcp_init stays set, so the hooks remain connected between tests.
void tcp_reset_for_test() {
    tcb_reset_all_for_test();
    while (TcpAccessRule* r = tcp_access_list) {
        tcp_access_list = r->next;
        r->~TcpAccessRule();
        kernel::heap_free(r);
    }
    tcp_settings = TcpParams{};
    tcp_default_params = TcpParams{};
    tcp_trace = 0;
    tcp_time_wait_limit = TCP_TIME_WAIT_MAX;
    tcp_ack_batching = 1;
    for (int i = TCP_ACTIVE_OPENS; i < TCP_MIB_COUNT; ++i) tcp_mib[i] = 0;
    tcp_drops = TcpDropCounts{};
    for (auto& e : rtt_cache) e = RttCacheEntry{};
    TransportError = 0;
}

} // namespace quoll::transport
