// Shared between the TCP sources only.
#pragma once

#include <algorithm>

#include "transport/tcp.h"

namespace quoll::transport {

// Entry points into TCP hold one of these: a TCB that an upcall discards is
// unlinked at once but freed only when the outermost call returns, so the
// code that made the upcall never touches freed memory.
struct TcpCallGuard {
    TcpCallGuard();
    ~TcpCallGuard();
    TcpCallGuard(const TcpCallGuard&) = delete;
    TcpCallGuard& operator=(const TcpCallGuard&) = delete;
};

// Non-zero while input's final output pass may gather its acknowledgement.
extern int tcp_ack_deferrable;

void tcb_index_add(TCB* tcb);
void tcb_index_remove(TCB* tcb);
void tcb_link_new(TCB* tcb);
// Unlinks, stops the timer and frees the queues; frees the block (now or on
// the way out of TCP).
void tcb_release(TCB* tcb);
TCB* tcb_clone(TCB* listener);
void tcb_timer_init(TCB* tcb);
void tcb_rtt_from_cache(TCB* tcb, std::int32_t irtt);
void reassembly_clear(TCB* tcb);
void tcb_reset_all_for_test();

// Sets segment_limit from the route towards the peer, once mss is known.
void tcp_note_offload(TCB* tcb);

// Once data has been resent on a connection with large segments: a quarter
// of the smaller of the send window and cwind, in whole segments, at least
// one and at most limit (itself at least one).
inline std::uint32_t tcp_quarter_window(const TCB* tcb, std::uint32_t cwind, std::uint32_t limit) {
    const std::uint32_t mss = tcb->mss;
    const std::uint32_t quarter = std::min<std::uint32_t>(tcb->snd_wnd, cwind) / 4;
    return std::clamp<std::uint32_t>(quarter - quarter % mss, mss, limit);
}

// Duplicates n bytes from a 32-bit offset of a queue; returns bytes duplicated.
std::uint32_t tcb_dup_range(PacketBuffer** result, PacketBuffer* queue, std::uint32_t offset, std::uint32_t n);
void tcb_queue_pull(PacketBuffer** head, PacketBuffer** tail, std::uint32_t n);
void tcb_queue_append(PacketBuffer** head, PacketBuffer** tail, PacketBuffer* chain);

// Bytes of a chain, in 32 bits.
inline std::uint32_t chain_bytes(const PacketBuffer* b) {
    std::uint32_t n = 0;
    for (; b; b = b->next) n += b->count;
    return n;
}

} // namespace quoll::transport
