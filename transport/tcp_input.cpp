// TCP input: segment checks, listeners and clones, the state machine,
// acknowledgements, the reassembly queue and ICMP notifications.
#include <algorithm>
#include <cstring>
#include <new>

#include "kernel/heap.h"
#include "link/interface.h"
#include "link/network.h"
#include "transport/tcp.h"
#include "transport/tcp_internal.h"

namespace quoll::transport {

namespace {

std::uint32_t sequence_space(const TcpHeader& h, std::uint32_t length) {
    return length + (h.syn ? 1u : 0u) + (h.fin ? 1u : 0u);
}

std::uint32_t memory_now() {
    return tcp_hooks.memory_available ? tcp_hooks.memory_available() : kernel::heap_available();
}

void restart_time_wait(TCB* tcb) {
    kernel::timer_set(&tcb->timer, TCP_TIME_WAIT_MS);
    kernel::timer_start(&tcb->timer);
}

void reassembly_insert(TCB* tcb, const TcpHeader& h, PacketBuffer* data, std::uint16_t length, std::uint8_t tos) {
    std::uint32_t space = sequence_space(h, length);
    // A segment whose sequence space an entry already holds adds nothing
    // (a FIN only where the entry has its FIN).
    for (ReassemblyEntry* e = tcb->reassembly; e; e = e->next) {
        std::uint32_t held = sequence_space(e->header, e->length);
        if (seq_at_or_after(h.sequence, e->header.sequence) &&
            seq_at_or_after(e->header.sequence + held, h.sequence + space) &&
            (!h.fin || (e->header.fin && e->header.sequence + e->length == h.sequence + length))) {
            ++tcp_drops.reassembly_dropped;
            kernel::chain_free(data);
            return;
        }
    }
    if (tcb->reassembly_count >= TCP_REASSEMBLY_MAX_ENTRIES ||
        tcb->reassembly_bytes + length > TCP_REASSEMBLY_MAX_BYTES) {
        ++tcp_drops.reassembly_dropped;
        kernel::chain_free(data);
        return;
    }
    void* block = kernel::heap_alloc(sizeof(ReassemblyEntry));
    if (block == nullptr) {
        kernel::chain_free(data);
        return;
    }
    auto* entry = new (block) ReassemblyEntry{};
    entry->header = h;
    entry->data = data;
    entry->length = length;
    entry->tos = tos;
    ++tcb->reassembly_count;
    tcb->reassembly_bytes += length;
    if (h.fin) {
        // The peer's stream ends at this FIN: nothing after it is delivered.
        std::uint32_t fin = h.sequence + length;
        if (!tcb->fin_known || seq_before(fin, tcb->fin_seq)) tcb->fin_seq = fin;
        tcb->fin_known = 1;
    }
    ReassemblyEntry** p = &tcb->reassembly;
    if (*p == nullptr || seq_before(h.sequence, (*p)->header.sequence)) {
        entry->next = *p;
        *p = entry;
        return;
    }
    ReassemblyEntry* after = *p;
    while (after->next && !seq_after(after->next->header.sequence, h.sequence)) after = after->next;
    entry->next = after->next;
    after->next = entry;
}

ReassemblyEntry* reassembly_take(TCB* tcb) {
    ReassemblyEntry* e = tcb->reassembly;
    if (e) {
        tcb->reassembly = e->next;
        --tcb->reassembly_count;
        tcb->reassembly_bytes -= e->length;
    }
    return e;
}

// Text (or a FIN) riding on a SYN is kept for when the handshake completes:
// the SYN is answered at once and the rest waits on the reassembly queue with
// the acknowledgement the peer's handshake ACK will carry.
void keep_syn_text(TCB* tcb, TcpHeader h, PacketBuffer* chain, std::uint16_t length, std::uint8_t tos) {
    h.syn = 0;
    h.sequence += 1;
    h.ack = 1;
    h.acknowledgement = tcb->iss + 1;
    h.rst = 0;
    // Only what fits the window is kept.
    if (length > tcb->rcv_wnd) {
        length = tcb->rcv_wnd;
        kernel::chain_trim(&chain, length);
        h.fin = 0;
    }
    if (length == 0) {
        kernel::chain_free(chain);
        chain = nullptr;
    }
    if (length == 0 && !h.fin) return;
    reassembly_insert(tcb, h, chain, length, tos);
}

enum class Next { Continue, Stop };

// An acknowledgement of where we stand, in answer to a reset or SYN that a
// blind attacker could have sent: a peer that really reset answers it with
// an exact reset. Limited per connection; what is over the limit is dropped.
void challenge_ack(TCB* tcb) {
    std::uint32_t now = kernel::clock_ms();
    std::uint8_t oldest = tcb->challenge_next;
    if (tcb->challenge_count >= TCP_CHALLENGE_LIMIT && now - tcb->challenge_times[oldest] < TCP_CHALLENGE_PERIOD_MS) {
        ++tcp_mib[TCP_CHALLENGE_LIMITED];
        return;
    }
    tcb->challenge_times[oldest] = now;
    tcb->challenge_next = static_cast<std::uint8_t>((oldest + 1) % TCP_CHALLENGE_LIMIT);
    if (tcb->challenge_count < TCP_CHALLENGE_LIMIT) ++tcb->challenge_count;
    ++tcp_mib[TCP_CHALLENGE_ACKS];
    // Before our SYN is acknowledged the only true answer is the SYN+ACK.
    if (tcb->state == TCP_SYN_RECEIVED) tcb->snd_ptr = tcb->snd_una;
    tcb->force = 1;
    tcp_transmit(tcb);
}

// A reset ends the connection only at exactly rcv nxt (RFC 5961): one
// elsewhere in the window draws a challenge acknowledgement, one outside it
// is dropped.
void reset_arrived(TCB* tcb, const TcpHeader& h, PacketBuffer* chain, std::uint16_t length) {
    kernel::chain_free(chain);
    if (h.sequence == tcb->rcv_nxt) {
        if (tcb->state == TCP_SYN_RECEIVED && !tcb->clone && !tcb->active) {
            reassembly_clear(tcb);
            kernel::timer_stop(&tcb->timer);
            tcp_change_state(tcb, TCP_LISTEN);
        } else {
            tcp_finish(tcb, TCP_RESET);
        }
        return;
    }
    if (tcb->rcv_wnd == 0 || !seq_in_range(h.sequence, tcb->rcv_nxt, tcb->rcv_nxt + tcb->rcv_wnd - 1)) {
        tcb->rerecv += sequence_space(h, length);
        return;
    }
    challenge_ack(tcb);
}

// Steps 11 to 13 for a segment at rcv nxt; Stop when the TCB must not be
// touched further (finished, reset, or nothing more to do).
Next in_order(TCB* tcb, const TcpHeader& h, PacketBuffer* chain, std::uint16_t length, IpAddress source,
              IpAddress destination, std::uint8_t tos) {
    if (!h.ack) {
        kernel::chain_free(chain);
        return Next::Stop;
    }
    switch (tcb->state) {
    case TCP_SYN_RECEIVED:
        if (!seq_in_range(h.acknowledgement, tcb->snd_una + 1, tcb->snd_nxt)) {
            kernel::chain_free(chain);
            tcp_send_reset(source, destination, tos, h);
            return Next::Stop;
        }
        tcp_ack_update(tcb, h, length);
        tcp_change_state(tcb, TCP_ESTABLISHED);
        break;
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
        tcp_ack_update(tcb, h, length);
        break;
    case TCP_FIN_WAIT1:
        tcp_ack_update(tcb, h, length);
        if (tcb->sndcnt == 0) tcp_change_state(tcb, TCP_FIN_WAIT2);
        break;
    case TCP_CLOSING:
        tcp_ack_update(tcb, h, length);
        if (tcb->sndcnt == 0) {
            tcp_change_state(tcb, TCP_TIME_WAIT);
            if (tcb->discarded) break;
            restart_time_wait(tcb);
        }
        break;
    case TCP_LAST_ACK:
        tcp_ack_update(tcb, h, length);
        if (tcb->sndcnt == 0) {
            kernel::chain_free(chain);
            tcp_finish(tcb, TCP_NORMAL);
            return Next::Stop;
        }
        break;
    case TCP_TIME_WAIT:
        restart_time_wait(tcb);
        break;
    default:
        break;
    }
    if (tcb->discarded || tcb->state == TCP_CLOSED) {
        kernel::chain_free(chain);
        return Next::Stop;
    }

    if (length > 0) {
        switch (tcb->state) {
        case TCP_SYN_RECEIVED:
        case TCP_ESTABLISHED:
        case TCP_FIN_WAIT1:
        case TCP_FIN_WAIT2:
            tcb_queue_append(&tcb->receive_queue, &tcb->receive_tail, chain);
            chain = nullptr;
            tcb->rcvcnt += length;
            tcb->rcv_nxt += length;
            tcb->rcv_wnd -= std::min<std::uint32_t>(length, tcb->rcv_wnd);
            tcb->force = 1;
            if (tcb->receive_upcall) tcb->receive_upcall(tcb, tcb->rcvcnt);
            break;
        default:
            break;
        }
    }
    kernel::chain_free(chain);
    if (tcb->discarded) return Next::Stop;

    if (h.fin) {
        tcb->force = 1;
        switch (tcb->state) {
        case TCP_SYN_RECEIVED:
        case TCP_ESTABLISHED:
            tcb->rcv_nxt += 1;
            tcp_change_state(tcb, TCP_CLOSE_WAIT);
            break;
        case TCP_FIN_WAIT1:
            tcb->rcv_nxt += 1;
            if (tcb->sndcnt == 0) {
                tcp_change_state(tcb, TCP_TIME_WAIT);
                if (!tcb->discarded && tcb->state == TCP_TIME_WAIT) restart_time_wait(tcb);
            } else {
                tcp_change_state(tcb, TCP_CLOSING);
            }
            break;
        case TCP_FIN_WAIT2:
            tcb->rcv_nxt += 1;
            tcp_change_state(tcb, TCP_TIME_WAIT);
            if (!tcb->discarded && tcb->state == TCP_TIME_WAIT) restart_time_wait(tcb);
            break;
        case TCP_TIME_WAIT:
            restart_time_wait(tcb);
            break;
        default:
            break;
        }
        if (tcb->discarded) return Next::Stop;
        if (tcb->receive_upcall) tcb->receive_upcall(tcb, tcb->rcvcnt);
        if (tcb->discarded) return Next::Stop;
    }
    return tcb->state == TCP_CLOSED ? Next::Stop : Next::Continue;
}

// Sends again from the oldest unacknowledged byte: one segment, or on a
// connection with large segments up to a quarter of the window (the most a
// large segment is once data has been resent) as one. There a loss is a
// whole large frame, a run of segments of which the peer holds none;
// resent a segment a round trip, each one's acknowledgement would be all
// that keeps the recovery going, and one lost would cost a time-out.
// False when the connection went.
bool resend_oldest(TCB* tcb) {
    const std::uint32_t saved = tcb->snd_ptr, cwind = tcb->cwind, mss = tcb->mss;
    tcb->snd_ptr = tcb->snd_una;
    tcb->cwind = mss;
    if (tcb->segment_limit > mss && seq_after(tcb->recover, tcb->snd_una)) {
        const std::uint32_t out = std::min<std::uint32_t>(tcb->segment_limit, tcb->recover - tcb->snd_una);
        tcb->cwind = tcp_quarter_window(tcb, cwind, std::max(out, mss));
    }
    tcp_transmit(tcb);
    if (tcb->discarded) return false;
    tcb->snd_ptr = seq_after(saved, tcb->snd_ptr) ? saved : tcb->snd_ptr;
    tcb->cwind = cwind;
    return true;
}

} // namespace

bool tcp_trim_to_window(TCB* tcb, TcpHeader* h, PacketBuffer** chain, std::uint16_t* length) {
    std::uint32_t space = sequence_space(*h, *length);
    std::uint32_t seq = h->sequence;
    bool acceptable;
    if (tcb->rcv_wnd == 0) {
        acceptable = seq == tcb->rcv_nxt && space == 0;
        if (!acceptable) {
            tcb->rerecv += space;
            kernel::chain_free(*chain);
            *chain = nullptr;
        }
        return acceptable;
    }
    std::uint32_t low = tcb->rcv_nxt, high = tcb->rcv_nxt + tcb->rcv_wnd - 1;
    acceptable = seq_in_range(seq, low, high) || (space != 0 && seq_in_range(seq + space - 1, low, high)) ||
                 (space != 0 && seq_in_range(tcb->rcv_nxt, seq, seq + space - 1));
    if (!acceptable) {
        tcb->rerecv += space;
        kernel::chain_free(*chain);
        *chain = nullptr;
        return false;
    }
    auto dup = static_cast<std::int32_t>(tcb->rcv_nxt - seq);
    if (dup > 0) {
        tcb->rerecv += static_cast<std::uint32_t>(dup);
        if (h->syn) {
            h->syn = 0;
            h->sequence += 1;
            --dup;
        }
        if (dup > 0) {
            std::uint16_t cut = static_cast<std::uint16_t>(std::min<std::int32_t>(dup, *length));
            kernel::chain_pull(chain, nullptr, cut);
            h->sequence += static_cast<std::uint32_t>(dup);
            *length = static_cast<std::uint16_t>(*length - cut);
            // Only a FIN can lie past the data; a dup that swallowed it too
            // leaves nothing (rcv nxt is past the FIN only after it was taken).
            if (static_cast<std::uint32_t>(dup) > cut) h->fin = 0;
        }
    }
    auto excess = static_cast<std::int32_t>((h->sequence + *length) - (tcb->rcv_nxt + tcb->rcv_wnd));
    if (excess > 0) {
        tcb->rerecv += static_cast<std::uint32_t>(excess);
        std::uint16_t cut = static_cast<std::uint16_t>(std::min<std::int32_t>(excess, *length));
        *length = static_cast<std::uint16_t>(*length - cut);
        if (*length == 0) {
            kernel::chain_free(*chain);
            *chain = nullptr;
        } else {
            kernel::chain_trim(chain, *length);
        }
        h->fin = 0;
    }
    // Data past a FIN that waits out of order is beyond the end of the stream.
    if (tcb->fin_known && *length > 0 && seq_after(h->sequence + *length, tcb->fin_seq)) {
        std::uint32_t keep = seq_before(h->sequence, tcb->fin_seq) ? tcb->fin_seq - h->sequence : 0;
        tcb->rerecv += *length - keep;
        *length = static_cast<std::uint16_t>(keep);
        h->fin = 0; // a FIN of its own lies past the first one
        if (keep == 0) {
            kernel::chain_free(*chain);
            *chain = nullptr;
            return false;
        }
        kernel::chain_trim(chain, *length);
    }
    return true;
}

void tcp_ack_update(TCB* tcb, const TcpHeader& h, std::uint16_t length) {
    if (seq_after(h.acknowledgement, tcb->snd_nxt)) {
        tcb->force = 1;
        return;
    }
    bool window_changed = false;
    // A SYN's window is never scaled.
    const std::uint32_t window = h.syn ? h.window : static_cast<std::uint32_t>(h.window) << tcb->snd_scale;
    if (seq_after(h.sequence, tcb->snd_wl1) ||
        (h.sequence == tcb->snd_wl1 && seq_at_or_after(h.acknowledgement, tcb->snd_wl2))) {
        if (tcb->snd_wnd == 0 && window != 0) {
            tcb->snd_ptr = tcb->snd_una;
            // The back-off grew while probing a live peer, not for losses:
            // what is sent now times out as on a fresh connection.
            if (tcb->backoff != 0) {
                tcb->backoff = tcb->unanswered = 0;
                if (tcb->timer.state == kernel::TIMER_RUNNING) {
                    kernel::timer_stop(&tcb->timer);
                    kernel::timer_set(&tcb->timer, tcp_rto(tcb));
                    kernel::timer_start(&tcb->timer);
                }
            }
        }
        window_changed = tcb->snd_wnd != window;
        tcb->snd_wnd = window;
        tcb->snd_wl1 = h.sequence;
        tcb->snd_wl2 = h.acknowledgement;
    }
    // An answer that keeps the window shut: the peer is there, so probes
    // of its window count towards no retry limit (RFC 1122 4.2.2.17). Once
    // this side has closed, no reader waits for the connection any more:
    // a peer that never opens its window would hold it for ever, so there
    // the probes count as retransmissions do.
    bool closed_here = tcb->state == TCP_FIN_WAIT1 || tcb->state == TCP_CLOSING || tcb->state == TCP_LAST_ACK;
    if (tcb->snd_wnd == 0 && !closed_here && seq_at_or_after(h.acknowledgement, tcb->snd_una)) tcb->unanswered = 0;
    if (!seq_after(h.acknowledgement, tcb->snd_una)) {
        if (h.acknowledgement != tcb->snd_una || length != 0 || h.syn || h.fin) return;
        // Only an acknowledgement that repeats itself while data is out and
        // the window stays open is a duplicate (a window update is not, nor
        // the answer to a probe of a shut window).
        if (tcb->snd_una == tcb->snd_nxt || window_changed || tcb->snd_wnd == 0) return;
        ++tcb->dupacks;
        if (tcb->dupacks == 3) {
            if (tcb->segment_limit > tcb->mss) {
                tcb->in_recovery = 1;
                tcb->recover = tcb->snd_nxt;
            }
            tcb->ssthresh = std::max<std::uint32_t>(tcb->cwind / 2, tcb->mss);
            if (!resend_oldest(tcb)) return;
            tcb->cwind = std::min<std::uint32_t>(tcb->ssthresh + 3u * tcb->mss, tcp_cwind_max(tcb));
        } else if (tcb->dupacks > 3) {
            tcb->cwind = std::min<std::uint32_t>(tcb->cwind + tcb->mss, tcp_cwind_max(tcb));
        }
        return;
    }
    // A partial acknowledgement in a recovery: the next gap is resent below.
    const bool partial = tcb->in_recovery && seq_before(h.acknowledgement, tcb->recover);
    if (!partial) {
        tcb->in_recovery = 0;
        if (tcb->dupacks >= 3 && tcb->cwind > tcb->ssthresh) tcb->cwind = tcb->ssthresh;
        tcb->dupacks = 0;
    }
    std::uint32_t acked = h.acknowledgement - tcb->snd_una;
    if (tcb->cwind < tcb->snd_wnd && !tcb->retran && !partial) {
        std::uint32_t increment;
        // A peer acknowledges a large segment once, as one: the window then
        // grows by the bytes acknowledged (RFC 3465), as it would have grown
        // by the acknowledgements of the segments one by one.
        const bool by_bytes = tcb->segment_limit > tcb->mss && acked > tcb->mss;
        if (tcb->cwind < tcb->ssthresh)
            increment = by_bytes ? acked : std::min<std::uint32_t>(acked, tcb->mss);
        else
            increment = static_cast<std::uint32_t>(tcb->mss) * (by_bytes ? acked : tcb->mss) /
                        std::max<std::uint32_t>(tcb->cwind, 1);
        if (tcb->cwind + increment > tcp_cwind_max(tcb)) increment = tcp_cwind_max(tcb) - tcb->cwind;
        if (tcb->cwind + increment > tcb->snd_wnd) increment = tcb->snd_wnd - tcb->cwind;
        tcb->cwind += increment;
    }
    if (tcb->rtt_run && seq_at_or_after(h.acknowledgement, tcb->rtt_seq)) {
        tcb->rtt_run = 0;
        if (!tcb->retran) {
            auto rtt = static_cast<std::int32_t>(kernel::clock_ms() - tcb->rtt_time);
            std::int32_t err = rtt > tcb->srtt ? rtt - tcb->srtt : tcb->srtt - rtt;
            tcb->srtt = (7 * tcb->srtt + rtt + 4) >> 3;
            tcb->mdev = (3 * tcb->mdev + err + 2) >> 2;
            rtt_cache_update(tcb->connection.remote.address, rtt);
            tcb->backoff = tcb->unanswered = 0;
        }
    }
    tcb->sndcnt = acked > tcb->sndcnt ? 0 : tcb->sndcnt - acked;
    tcb->snd_una = h.acknowledgement;
    if (!tcb->synack) {
        tcb->synack = 1;
        --acked;
    }
    tcb_queue_pull(&tcb->send_queue, &tcb->send_tail, acked);
    kernel::timer_stop(&tcb->timer);
    if (tcb->snd_una != tcb->snd_nxt)
        kernel::timer_start(&tcb->timer);
    else
        tcb->last_active = kernel::clock_ms();
    if (seq_before(tcb->snd_ptr, tcb->snd_una)) tcb->snd_ptr = tcb->snd_una;
    tcb->retran = 0;
    if (partial) {
        // From the new oldest byte, as the third duplicate sent.
        if (!resend_oldest(tcb)) return;
    }
    if (acked > 0 && tcb->transmit_upcall && (tcb->state == TCP_ESTABLISHED || tcb->state == TCP_CLOSE_WAIT))
        tcb->transmit_upcall(tcb, static_cast<std::int32_t>(tcb->window) - static_cast<std::int32_t>(tcb->sndcnt));
}

void tcp_take_syn(TCB* tcb, std::uint8_t tos, const TcpHeader& h) {
    tcb->force = 1;
    if ((tos & 0xe0) > (tcb->tos & 0xe0)) tcb->tos = tos;
    tcb->rcv_nxt = h.sequence + 1;
    tcb->irs = h.sequence;
    tcb->snd_wl1 = h.sequence;
    tcb->snd_wnd = h.window;
    if (h.mss != 0) tcb->mss = tcp_mss_floor(h.mss);
    // Window scaling, in use only when both SYNs carry it (RFC 7323 2.2):
    // answering a SYN, ours offers it only to one that did and only for a
    // window above 16 bits; our own SYN offered it for such a window.
    const bool peer_scales = h.window_scale >= 0;
    if (tcb->state != TCP_SYN_SENT) {
        tcb->scale_offered = peer_scales && tcb->params->window > 0xffff;
        tcb->rcv_scale = tcb->scale_offered ? tcp_window_shift(tcb->params->window) : 0;
    }
    const bool scaling = tcb->scale_offered && peer_scales;
    tcb->snd_scale = scaling ? static_cast<std::uint8_t>(std::min<int>(h.window_scale, TCP_SCALE_MAX)) : 0;
    if (!scaling) tcb->rcv_scale = 0;
    std::uint16_t mtu = tcp_hooks.route_mtu ? tcp_hooks.route_mtu(tcb->connection.remote.address) : 0;
    if (mtu != 0) {
        std::uint16_t limit = tcp_mss_floor(std::min<std::uint32_t>(tcb->params->mss, mtu > 40 ? mtu - 40u : 0u));
        tcb->mss = std::min(tcb->mss, limit);
        tcb->cwind = tcb->mss;
    }
    tcp_note_offload(tcb);
    tcb->rcv_wnd = tcb->window = tcb->params->window;
    if (RttCacheEntry* e = rtt_cache_find(tcb->connection.remote.address)) {
        tcb->srtt = e->srtt;
        tcb->mdev = e->mdev;
    } else {
        tcb->srtt = tcb->params->irtt;
    }
}

void tcp_start_syn(TCB* tcb) {
    tcb->iss = tcp_initial_sequence(tcb->connection);
    tcb->snd_una = tcb->snd_nxt = tcb->snd_ptr = tcb->snd_wl2 = tcb->rtt_seq = tcb->iss;
    tcb->sndcnt += 1;
    tcb->force = 1;
}

void tcp_arrive(link::Interface* iface, IpAddress source, IpAddress destination, std::uint16_t total_length,
                std::uint8_t ip_option_length, std::uint8_t tos, std::uint8_t congestion, PacketBuffer* chain,
                int broadcast, std::uint8_t checksum_state) {
    if (chain == nullptr) return;
    TcpCallGuard guard;
    // The batch ends with this segment when nothing else waits for input;
    // the network process sends the acknowledgements itself, after the
    // processes the batch woke have had their turn.
    struct BatchEnd {
        ~BatchEnd() {
            if (!link::network_input_queue && !link::network_process_dispatching) tcp_flush_acks();
        }
    } batch_end;
    ++tcp_mib[TCP_IN_SEGS];
    if (broadcast) {
        kernel::chain_free(chain);
        return;
    }
    std::uint32_t have = chain_bytes(chain);
    int segment_length = static_cast<int>(total_length) - TCP_HEADER_MIN - ip_option_length;
    if (segment_length < TCP_HEADER_MIN || static_cast<std::uint32_t>(segment_length) > have) {
        ++tcp_drops.bad_header;
        kernel::chain_free(chain);
        return;
    }
    if (static_cast<std::uint32_t>(segment_length) < have) kernel::chain_trim(&chain, static_cast<std::uint16_t>(segment_length));
    TcpPseudoHeader pseudo{source, destination, IP_PROTOCOL_TCP, static_cast<std::uint16_t>(segment_length)};
    if (checksum_state == kernel::PACKET_CHECKSUM_UNCHECKED &&
        tcp_checksum(&pseudo, chain, static_cast<std::uint32_t>(segment_length)) != 0xffff) {
        ++tcp_mib[TCP_IN_ERRS];
        kernel::chain_free(chain);
        return;
    }
    TcpHeader h;
    int header_length = tcp_header_decode(&h, &chain);
    if (header_length < 0) {
        ++tcp_drops.bad_header;
        kernel::chain_free(chain);
        return;
    }
    auto length = static_cast<std::uint16_t>(segment_length - header_length);
    if (length == 0 && chain) {
        kernel::chain_free(chain);
        chain = nullptr;
    }

    TcpConnection conn{{destination, h.destination}, {source, h.source}};
    TCB* tcb = tcp_find(conn);

    // A new SYN beyond a connection in Time wait starts a new one (RFC 6191).
    if (tcb && tcb->state == TCP_TIME_WAIT && h.syn && !h.ack && !h.rst && seq_after(h.sequence, tcb->rcv_nxt)) {
        ++tcp_drops.time_wait_reused;
        tcp_finish(tcb, TCP_NORMAL);
        if (!tcb->discarded) tcb_index_remove(tcb);
        tcb = nullptr;
    }

    if (tcb == nullptr) {
        if (memory_now() < kernel::memory_threshold || !h.syn) {
            kernel::chain_free(chain);
            tcp_send_reset(source, destination, tos, h);
            return;
        }
        // The checks a listener makes, before anything is cloned from it.
        if (h.rst) {
            kernel::chain_free(chain);
            return;
        }
        if (h.ack) {
            kernel::chain_free(chain);
            tcp_send_reset(source, destination, tos, h);
            return;
        }
        if (tcp_access_check(source, h.destination) != 0) {
            kernel::chain_free(chain);
            tcp_send_reset(source, destination, tos, h);
            return;
        }
        TCB* listener = tcp_find(TcpConnection{{0, h.destination}, {0, 0}});
        if (listener == nullptr || listener->state != TCP_LISTEN) {
            kernel::chain_free(chain);
            tcp_send_reset(source, destination, tos, h);
            return;
        }
        if (listener->clone) {
            if (listener->half_open >= TCP_HALF_OPEN_MAX) {
                ++tcp_drops.half_open_refused;
                kernel::chain_free(chain);
                return;
            }
            tcb = tcb_clone(listener);
            if (tcb == nullptr) {
                kernel::chain_free(chain);
                return;
            }
            tcb->listener = listener;
            ++listener->half_open;
        } else {
            tcb = listener;
        }
        tcb_index_remove(tcb);
        tcb->connection.local.address = destination;
        tcb->connection.remote.address = source;
        tcb->connection.remote.port = h.source;
        tcb_index_add(tcb);
        tcb->params = iface && iface->tcp ? iface->tcp : &tcp_default_params;
        tcb_rtt_from_cache(tcb, tcb->params->irtt);
        kernel::timer_set(&tcb->timer, static_cast<std::uint32_t>(std::max<std::int32_t>(tcb->srtt, 1)));
    }

    tcb->congestion = congestion;

    switch (tcb->state) {
    case TCP_CLOSED:
        kernel::chain_free(chain);
        tcp_send_reset(source, destination, tos, h);
        return;
    case TCP_LISTEN:
        if (h.rst) {
            kernel::chain_free(chain);
            return;
        }
        if (h.ack) {
            kernel::chain_free(chain);
            tcp_send_reset(source, destination, tos, h);
            return;
        }
        if (!h.syn) {
            kernel::chain_free(chain);
            return;
        }
        tcp_take_syn(tcb, tos, h);
        tcp_start_syn(tcb);
        tcp_change_state(tcb, TCP_SYN_RECEIVED);
        if (tcb->discarded) {
            kernel::chain_free(chain);
            return;
        }
        if (length != 0 || h.fin) keep_syn_text(tcb, h, chain, length, tos);
        else kernel::chain_free(chain);
        tcp_transmit(tcb);
        return;
    case TCP_SYN_SENT:
        if (h.ack && !seq_in_range(h.acknowledgement, tcb->iss + 1, tcb->snd_nxt)) {
            kernel::chain_free(chain);
            tcp_send_reset(source, destination, tos, h);
            return;
        }
        if (h.rst) {
            kernel::chain_free(chain);
            if (h.ack) tcp_finish(tcb, TCP_RESET);
            return;
        }
        if (!h.syn) {
            kernel::chain_free(chain);
            return;
        }
        tcp_take_syn(tcb, tos, h);
        if (h.ack) {
            tcp_ack_update(tcb, h, length);
            if (tcb->discarded) {
                kernel::chain_free(chain);
                return;
            }
            tcp_change_state(tcb, TCP_ESTABLISHED);
        } else {
            tcp_change_state(tcb, TCP_SYN_RECEIVED);
            if (!tcb->discarded && (length != 0 || h.fin)) {
                // Our SYN is still unacknowledged: answer with SYN+ACK now.
                tcb->snd_ptr = tcb->snd_una;
                keep_syn_text(tcb, h, chain, length, tos);
                tcp_transmit(tcb);
                return;
            }
        }
        if (tcb->discarded || tcb->state == TCP_CLOSED) {
            kernel::chain_free(chain);
            return;
        }
        if (length == 0 && !h.fin) {
            kernel::chain_free(chain);
            if (!h.ack) tcb->snd_ptr = tcb->snd_una;
            tcp_transmit(tcb);
            return;
        }
        break;
    default:
        if (h.rst) {
            reset_arrived(tcb, h, chain, length);
            return;
        }
        // A SYN on a synchronized connection, wherever it lies, is answered
        // with a challenge and otherwise ignored (RFC 5961); in SYN received
        // a repeat of the peer's SYN still goes through the window check.
        if (h.syn && !(tcb->state == TCP_SYN_RECEIVED && h.sequence == tcb->irs)) {
            kernel::chain_free(chain);
            challenge_ack(tcb);
            return;
        }
        break;
    }

    // Step 9: the window.
    if (!tcp_trim_to_window(tcb, &h, &chain, &length)) {
        if (h.rst) return;
        if (tcb->state == TCP_SYN_RECEIVED) tcb->snd_ptr = tcb->snd_una;
        tcb->force = 1;
        tcp_transmit(tcb);
        return;
    }
    if (h.sequence != tcb->rcv_nxt && (length != 0 || h.syn || h.fin)) {
        reassembly_insert(tcb, h, chain, length, tos);
        tcb->force = 1;
        tcp_transmit(tcb);
        return;
    }
    if (in_order(tcb, h, chain, length, source, destination, tos) == Next::Stop) {
        if (!tcb->discarded && tcb->state != TCP_CLOSED && tcb->force) tcp_transmit(tcb);
        return;
    }
    while (tcb->reassembly && seq_at_or_after(tcb->rcv_nxt, tcb->reassembly->header.sequence)) {
        ReassemblyEntry* e = reassembly_take(tcb);
        TcpHeader eh = e->header;
        PacketBuffer* data = e->data;
        std::uint16_t elength = e->length;
        std::uint8_t etos = e->tos;
        e->~ReassemblyEntry();
        kernel::heap_free(e);
        if (!tcp_trim_to_window(tcb, &eh, &data, &elength)) continue;
        if (in_order(tcb, eh, data, elength, source, destination, etos) == Next::Stop) {
            if (!tcb->discarded && tcb->state != TCP_CLOSED && tcb->force) tcp_transmit(tcb);
            return;
        }
    }
    tcp_ack_deferrable = 1;
    tcp_transmit(tcb);
    tcp_ack_deferrable = 0;
}

void tcp_icmp_notify(IpAddress, IpAddress source, IpAddress destination, std::uint8_t type, std::uint8_t,
                     const PacketBuffer* quoted) {
    // The ports and sequence number are in the first 8 bytes, which every
    // ICMP error quotes.
    std::uint8_t bytes[8];
    std::size_t have = 0;
    for (const PacketBuffer* b = quoted; b && have < sizeof bytes; b = b->next) {
        std::size_t n = std::min<std::size_t>(b->count, sizeof bytes - have);
        std::memcpy(bytes + have, b->data, n);
        have += n;
    }
    if (have < sizeof bytes) return;
    TcpCallGuard guard;
    TcpConnection conn{{source, kernel::read_be16(bytes)}, {destination, kernel::read_be16(bytes + 2)}};
    TCB* tcb = tcp_find(conn);
    if (tcb == nullptr) return;
    std::uint32_t seq = kernel::read_be32(bytes + 4);
    if (!seq_in_range(seq, tcb->snd_una, tcb->snd_nxt)) return;
    if (type == 4) {
        tcb->ssthresh = std::max<std::uint32_t>(tcb->cwind / 2, tcb->mss);
        tcb->cwind = tcb->mss;
    }
}

} // namespace quoll::transport
