// TCP output: what may be sent now, retransmission with back-off, and the
// retransmission timeout.
#include <algorithm>
#include <cstring>

#include "platform/checksum.h"
#include "transport/tcp.h"
#include "transport/tcp_internal.h"

namespace quoll::transport {

std::uint8_t tcp_ack_batching = 1;
std::uint8_t tcp_large_segments = 1;
int tcp_ack_deferrable = 0; // set by input around its final output pass

namespace {

constexpr std::size_t DEFERRED_MAX = 1024;
// Holds handles, not pointers, because a block may be released between deferral and flush;
// tcp_flush_acks looks each one up again.
std::uint16_t deferred[DEFERRED_MAX];
std::size_t deferred_count = 0;

// True when the acknowledgement was taken for later.
bool defer_ack(TCB* tcb) {
    // While out-of-order segments are held the acknowledgement goes at once, since the peer relies
    // on prompt duplicates to notice a loss. A full table also returns false, and the caller then
    // sends immediately.
    if (!tcp_ack_batching || !tcp_ack_deferrable || tcb->reassembly) return false;
    if (tcb->ack_deferred) return true;
    if (deferred_count == DEFERRED_MAX) return false;
    deferred[deferred_count++] = tcb->handle;
    tcb->ack_deferred = 1;
    return true;
}

// Bytes to send now: at most the send and congestion windows allow and one
// segment of mss or, where the interface cuts large segments, as many whole
// segments as fit in one. Once the connection has had to send data again,
// no more than a quarter of the window: a lost one is then still followed
// by the three segments whose duplicate acknowledgements make the fast
// retransmit (the peer acknowledges a large segment once). A short last
// piece goes with them only as the last of the stream in FIN wait 1, as it
// would go alone. In a recovery, what is resent from the oldest byte has
// been sized by the window it was given.
std::uint32_t segment_bytes(const TCB* tcb, std::uint32_t left, std::uint32_t usable, std::uint32_t sent) {
    const std::uint32_t mss = tcb->mss;
    std::uint32_t limit = mss;
    if (tcb->segment_limit > mss && tcb->synack) {
        limit = tcb->segment_limit;
        if (tcb->resent != 0 && !(tcb->in_recovery && sent == 0)) limit = tcp_quarter_window(tcb, tcb->cwind, limit);
    }
    std::uint32_t ssize = std::min({left, usable, limit});
    // Without delay (nodelay) a short piece goes at once, so it goes with them.
    const bool last_piece = tcb->nodelay || (tcb->state == TCP_FIN_WAIT1 && ssize == left);
    if (ssize > mss && !last_piece) ssize -= ssize % mss;
    if (sent > 0 && ssize < mss && !last_piece) ssize = 0;
    return ssize;
}

} // namespace

void tcp_note_offload(TCB* tcb) {
    tcb->segment_limit = 0;
    if (!tcp_large_segments || tcb->mss == 0 || !tcp_hooks.route_offloads ||
        !tcp_hooks.route_offloads(tcb->connection.remote.address))
        return;
    tcb->segment_limit = static_cast<std::uint16_t>(TCP_LARGE_PAYLOAD / tcb->mss * tcb->mss);
}

void tcp_flush_acks() {
    if (deferred_count == 0) return;
    TcpCallGuard guard;
    // Output may defer nothing now, but take a copy in case it does.
    std::size_t n = deferred_count;
    deferred_count = 0;
    int saved = tcp_ack_deferrable;
    // With this at zero defer_ack refuses, so the forced tcp_transmit below really sends instead
    // of parking the acknowledgement again.
    tcp_ack_deferrable = 0;
    for (std::size_t i = 0; i < n; ++i) {
        TCB* t = tcp_by_handle(deferred[i]);
        // An entry is stale if its block is gone or a later segment already carried the
        // acknowledgement, which clears the flag but leaves the entry. A handle can therefore be
        // listed twice; the first visit clears the flag and the second is skipped.
        if (t == nullptr || !t->ack_deferred) continue;
        t->ack_deferred = 0;
        t->force = 1;
        tcp_transmit(t);
    }
    tcp_ack_deferrable = saved;
}

// Linear when timertype is non-zero: expiries plus one, capped at blimit but at least 1. Otherwise
// a power of two whose exponent is capped by blimit and 31, keeping the shift within 32 bits.
// Three expiries with a blimit of 31 give 4 or 8.
std::uint32_t tcp_backoff_factor(const TCB* tcb) {
    std::int32_t n = tcb->backoff;
    std::int32_t limit = tcb->params ? tcb->params->blimit : 31;
    if (tcb->params && tcb->params->timertype != 0) {
        std::int32_t f = std::min(n + 1, limit);
        return f < 1 ? 1u : static_cast<std::uint32_t>(f);
    }
    std::int32_t e = std::min({n, limit, 31});
    if (e < 0) e = 0;
    return 1u << e;
}

std::uint32_t tcp_rto(const TCB* tcb) {
    std::int64_t base = static_cast<std::int64_t>(tcb->srtt) + 4 * static_cast<std::int64_t>(tcb->mdev);
    if (base < 0) base = 0;
    auto rto = static_cast<std::uint32_t>(static_cast<std::uint64_t>(base) * tcp_backoff_factor(tcb));
    // The product wraps as the 32-bit arithmetic would; a wrap below the
    // base means the true value is past any cap, so keep the largest.
    std::uint64_t wide = static_cast<std::uint64_t>(base) * tcp_backoff_factor(tcb);
    if (wide > 0xffffffffull) rto = 0xffffffffu;
    if (tcb->params && tcb->params->maxwait != 0 && static_cast<std::uint32_t>(tcb->params->maxwait) < rto)
        rto = static_cast<std::uint32_t>(tcb->params->maxwait);
    if (tcb->synack && tcb->snd_wnd == 0 && rto > TCP_PROBE_WAIT_MAX) rto = TCP_PROBE_WAIT_MAX;
    if (rto < TCP_RTO_MIN) rto = TCP_RTO_MIN;
    return rto;
}

void tcp_transmit(TCB* tcb) {
    if (tcb == nullptr || tcb->discarded || tcb->state == TCP_CLOSED || tcb->state == TCP_LISTEN) return;
    const TcpParams* params = tcb->params ? tcb->params : &tcp_default_params;
    for (;;) {
        std::uint32_t sent = tcb->snd_ptr - tcb->snd_una;
        if (tcb->timer.state != kernel::TIMER_RUNNING &&
            static_cast<std::int32_t>(kernel::clock_ms() - tcb->last_active) >
                (tcb->nodelay ? static_cast<std::int32_t>(tcp_rto(tcb)) : tcb->srtt))
            tcb->cwind = tcb->mss;
        std::uint32_t usable = std::min<std::uint32_t>(tcb->snd_wnd, tcb->cwind);
        if (usable > sent)
            usable -= sent;
        else if (usable == 0 && sent == 0)
            usable = 1;
        else
            usable = 0;
        std::uint32_t left = tcb->sndcnt > sent ? tcb->sndcnt - sent : 0;
        std::uint32_t ssize = segment_bytes(tcb, left, usable, sent);
        if (!tcb->synack && params->syndata == 0) {
            if (tcb->snd_ptr == tcb->iss)
                ssize = std::min<std::uint32_t>(ssize, 1);
            else
                ssize = 0;
        }
        if (ssize == 0 && !tcb->force) return;
        tcb->force = 0;
        if (ssize == 0 && defer_ack(tcb)) return;
        tcb->ack_deferred = 0; // this segment carries the acknowledgement

        TcpHeader h;
        h.source = tcb->connection.local.port;
        h.destination = tcb->connection.remote.port;
        h.ack = tcb->state != TCP_SYN_SENT;
        h.congestion = tcb->congestion;
        std::uint32_t dsize = ssize;
        if (!tcb->synack && tcb->snd_ptr == tcb->iss) {
            h.syn = 1;
            if (dsize > 0) --dsize;
            h.mss = tcp_mss_floor(params->mss);
            if (tcb->scale_offered) {
                // MSS, then a filler and the window scale (RFC 7323).
                const std::uint8_t options[8] = {2, 4, static_cast<std::uint8_t>(h.mss >> 8),
                                                 static_cast<std::uint8_t>(h.mss), 1, 3, 3, tcb->rcv_scale};
                std::memcpy(h.options, options, sizeof options);
                h.option_length = sizeof options;
            }
        }
        h.sequence = tcb->snd_ptr;
        h.acknowledgement = tcb->rcv_nxt;
        // A SYN's window is never scaled; every other one is, when in use.
        h.window = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(h.syn ? tcb->rcv_wnd : tcb->rcv_wnd >> tcb->rcv_scale, 0xffff));
        PacketBuffer* data = nullptr;
        if (dsize > 0) {
            std::uint32_t offset = (!tcb->synack && sent > 0) ? sent - 1 : sent;
            std::uint32_t got = tcb_dup_range(&data, tcb->send_queue, offset, dsize);
            if (got < dsize) {
                // The missing last unit is the FIN (or nothing could be had).
                if (dsize - got == 1 && (tcb->state == TCP_FIN_WAIT1 || tcb->state == TCP_LAST_ACK ||
                                         tcb->state == TCP_CLOSING || tcb->state == TCP_TIME_WAIT)) {
                    h.fin = 1;
                    dsize = got;
                } else {
                    kernel::chain_free(data);
                    return; // no buffer: the timer retransmits
                }
            }
        }
        if (dsize > 0 && sent + ssize == tcb->sndcnt) h.psh = 1;
        if (seq_before(tcb->snd_ptr, tcb->snd_nxt))
            tcb->resent += std::min<std::uint32_t>(ssize, tcb->snd_nxt - tcb->snd_ptr);
        tcb->snd_ptr += ssize;
        if (seq_after(tcb->snd_ptr, tcb->snd_nxt)) tcb->snd_nxt = tcb->snd_ptr;

        std::uint16_t header_length = tcp_header_size(h);
        const auto tcp_length = static_cast<std::uint16_t>(header_length + dsize);
        // More than one segment's data: the interface's device cuts it and
        // sums each part; its checksum field holds the pseudo-header sum.
        const bool large = dsize > tcb->mss;
        TcpPseudoHeader pseudo{tcb->connection.local.address, tcb->connection.remote.address, IP_PROTOCOL_TCP,
                               tcp_length};
        if (large)
            h.checksum = static_cast<std::uint16_t>(platform::pseudo_header_sum(
                tcb->connection.local.address, tcb->connection.remote.address, IP_PROTOCOL_TCP, tcp_length));
        PacketBuffer* segment = tcp_header_encode(&h, data, large ? nullptr : &pseudo);
        if (segment == nullptr) {
            kernel::chain_free(data);
            return;
        }
        const std::uint32_t segments = large ? (dsize + tcb->mss - 1) / tcb->mss : 1;
        if (large) segment->segment_size = tcb->mss;
        if (ssize > 0) {
            kernel::timer_set(&tcb->timer, tcp_rto(tcb));
            if (tcb->timer.state != kernel::TIMER_RUNNING) kernel::timer_start(&tcb->timer);
            if (!tcb->rtt_run) {
                tcb->rtt_run = 1;
                tcb->rtt_time = kernel::clock_ms();
                tcb->rtt_seq = tcb->snd_ptr;
            }
        }
        tcp_mib[tcb->retran ? TCP_RETRANS_SEGS : TCP_OUT_SEGS] += segments;
        if (tcp_hooks.ip_output)
            tcp_hooks.ip_output(tcb->connection.local.address, tcb->connection.remote.address, IP_PROTOCOL_TCP,
                                tcb->tos, 0, segment, static_cast<std::uint16_t>(header_length + dsize), 0, 0);
        else
            kernel::chain_free(segment);
        if (tcb->discarded) return;
    }
}

void tcp_retransmit_timer(void* argument) {
    auto* tcb = static_cast<TCB*>(argument);
    if (tcb == nullptr || tcb->discarded) return;
    TcpCallGuard guard;
    kernel::timer_stop(&tcb->timer);
    if (tcb->state == TCP_TIME_WAIT) {
        tcp_finish(tcb, TCP_NORMAL);
        return;
    }
    tcb->retran = 1;
    tcb->in_recovery = 0;
    const TcpParams* params = tcb->params ? tcb->params : &tcp_default_params;
    // Only timeouts the peer has not answered since count (an answered probe
    // of a shut window resets the count, the back-off keeps growing).
    if (params->retries != 0 && tcb->unanswered >= params->retries) {
        tcp_abort(tcb);
        return;
    }
    if (tcb->backoff < INT16_MAX) ++tcb->backoff;
    if (tcb->unanswered < INT16_MAX) ++tcb->unanswered;
    tcb->snd_ptr = tcb->snd_una;
    tcb->ssthresh = std::max<std::uint32_t>(tcb->cwind / 2, tcb->mss);
    tcb->cwind = tcb->mss;
    tcp_transmit(tcb);
}

} // namespace quoll::transport
