// TCP control blocks: the list and its indexes, state changes, resets, the
// round-trip cache, initial sequence numbers and the memory-pressure hook.
#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/rand.h>

#include "kernel/heap.h"
#include "kernel/process.h"
#include "socket/stream.h"
#include "transport/tcp.h"
#include "transport/tcp_internal.h"

namespace quoll::transport {

// Keeps every TCP control block and carries out its state changes. tcp_new_block and tcb_clone
// build a block, and tcb_link_new enters it in the list, the four-tuple index, the identity index
// and the handle table; tcb_release undoes all of these together. State changes made here run
// through tcp_change_state, which keeps the counters, the half-open counts and the Time wait queue
// in step before it tells the user. Because an upcall may release the very block being worked on,
// a TcpCallGuard held by the caller delays the freeing until the outermost call ends.
TcpParams tcp_default_params;
TcpParams tcp_settings;
std::uint16_t tcp_trace = 0;
TCB* tcb_list = nullptr;
// The values go by TcpMib row: slot 0 has no name, the next four are fixed limits and settings,
// and the counters after them start at zero.
std::uint32_t tcp_mib[TCP_MIB_COUNT] = {0, 4, 0, 4294967295u, 4294967295u};
TcpDropCounts tcp_drops;
RttCacheEntry rtt_cache[16];
TcpHooks tcp_hooks;
std::uint32_t tcp_time_wait_limit = TCP_TIME_WAIT_MAX;

// Indexed by TcpState, which starts at 1; the empty slot 0 also stands in for a number out of
// range in the trace.
const char* const tcp_state_names[12] = {"",           "Closed",     "Listen",      "SYN sent",
                                         "SYN received", "Established", "FIN wait 1", "FIN wait 2",
                                         "Close wait",   "Last ACK",    "Closing",    "Time wait"};
const char* const tcp_reason_names[4] = {"Normal", "Reset/Refused", "Timeout", "ICMP"};
const char* const tcp_mib_names[TCP_MIB_COUNT] = {
    nullptr,          "tcpRtoAlgorithm", "tcpRtoMin",      "tcpRtoMax",   "tcpMaxConn",   "tcpActiveOpens",
    "tcpPassiveOpens", "tcpAttemptFails", "tcpEstabResets", "tcpCurrEstab", "tcpInSegs",    "tcpOutSegs",
    "tcpRetransSegs", nullptr,           "tcpInErrs",      "tcpOutRsts",   "tcpChallengeAcks", "tcpChallengeLimited"};

namespace {

// Must stay a power of two, since both hashes cut their result down with BUCKETS - 1.
constexpr std::uint32_t BUCKETS = 16384;
TCB* tuple_index[BUCKETS];
TCB* identity_index[BUCKETS];
// Slot 0 stays empty, as take_handle skips it, so handle 0 can mean "no block".
TCB* handle_table[65536];
std::uint16_t next_handle = 0;
std::uint32_t live_count = 0;

TCB* wait_oldest = nullptr;
TCB* wait_newest = nullptr;
std::uint32_t wait_count = 0;

// Depth of nested TcpCallGuards. Blocks released while it is above zero wait on dead_list, chained
// through their next field.
int call_depth = 0;
TCB* dead_list = nullptr;

std::uint64_t isn_key[2] = {0, 0};
bool isn_keyed = false;

// Uses exactly the four fields that same() compares, so equal connections share a bucket. The
// shifts and the multiplication bring the high bits down into the 14 that the mask keeps.
std::uint32_t tuple_hash(const TcpConnection& c) {
    std::uint64_t x = (static_cast<std::uint64_t>(c.local.address) << 32 | c.remote.address) ^
                      (static_cast<std::uint64_t>(c.local.port) << 16 | c.remote.port) * 0x9e3779b97f4a7c15ull;
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 29;
    return static_cast<std::uint32_t>(x) & (BUCKETS - 1);
}

// Works on the pointer's value alone and never reads the block, which lets tcp_is_live ask about a
// pointer whose block is gone.
std::uint32_t identity_hash(const TCB* tcb) {
    auto v = reinterpret_cast<std::uintptr_t>(tcb);
    return static_cast<std::uint32_t>((v >> 4) ^ (v >> 18)) & (BUCKETS - 1);
}

bool same(const TcpConnection& a, const TcpConnection& b) {
    return a.remote.port == b.remote.port && a.local.port == b.local.port && a.remote.address == b.remote.address &&
           a.local.address == b.local.address;
}

// A block without prev that is not the head leaves tcb_list as it is. Both links end up null, so
// next is free for dead_list afterwards.
void list_unlink(TCB* tcb) {
    if (tcb->prev)
        tcb->prev->next = tcb->next;
    else if (tcb_list == tcb)
        tcb_list = tcb->next;
    if (tcb->next) tcb->next->prev = tcb->prev;
    tcb->next = tcb->prev = nullptr;
}

void list_push_front(TCB* tcb) {
    tcb->prev = nullptr;
    tcb->next = tcb_list;
    if (tcb_list) tcb_list->prev = tcb;
    tcb_list = tcb;
}

void identity_add(TCB* tcb) {
    TCB** bucket = &identity_index[identity_hash(tcb)];
    tcb->identity_next = *bucket;
    *bucket = tcb;
}

void identity_remove(TCB* tcb) {
    // p points at the link that leads to the block, so the first entry of a bucket and a later one
    // are removed in the same way.
    for (TCB** p = &identity_index[identity_hash(tcb)]; *p; p = &(*p)->identity_next) {
        if (*p == tcb) {
            *p = tcb->identity_next;
            tcb->identity_next = nullptr;
            return;
        }
    }
}

// May be called for a block that is not waiting: with no wait_prev and not being wait_oldest, it
// returns before the count is touched. tcb_release relies on this.
void wait_unlink(TCB* tcb) {
    if (tcb->wait_prev)
        tcb->wait_prev->wait_next = tcb->wait_next;
    else if (wait_oldest == tcb)
        wait_oldest = tcb->wait_next;
    else
        return; // not on the list
    if (tcb->wait_next)
        tcb->wait_next->wait_prev = tcb->wait_prev;
    else
        wait_newest = tcb->wait_prev;
    tcb->wait_prev = tcb->wait_next = nullptr;
    --wait_count;
}

void wait_append(TCB* tcb) {
    tcb->wait_next = nullptr;
    tcb->wait_prev = wait_newest;
    if (wait_newest)
        wait_newest->wait_next = tcb;
    else
        wait_oldest = tcb;
    wait_newest = tcb;
    ++wait_count;
}

std::uint16_t take_handle(TCB* tcb) {
    // Live TCBs are at most 65535, so a free handle always exists.
    do {
        // The 16-bit counter wraps from 65535 to 0, which the loop skips. Counting on from the
        // last handle keeps a freed one out of use until the counter comes round again.
        ++next_handle;
    } while (next_handle == 0 || handle_table[next_handle] != nullptr);
    handle_table[next_handle] = tcb;
    return next_handle;
}

// The block was built with placement new on kernel heap memory, so the destructor has to be called
// by hand before the memory goes back.
void free_block(TCB* tcb) {
    tcb->~TCB();
    kernel::heap_free(tcb);
}

// SipHash-2-4 of the four-tuple.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t siphash(const std::uint8_t* in, std::size_t n, const std::uint64_t key[2]) {
    std::uint64_t v0 = 0x736f6d6570736575ull ^ key[0], v1 = 0x646f72616e646f6dull ^ key[1];
    std::uint64_t v2 = 0x6c7967656e657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // The last word holds the length in its top byte and the left-over bytes below it. The 12-byte
    // tuple gives one full 8-byte word, then a word with 4 bytes of data and 12 in the top byte.
    std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, in + i, 8);
        v3 ^= m; round(); round(); v0 ^= m;
    }
    for (std::size_t j = 0; i + j < n; ++j) b |= static_cast<std::uint64_t>(in[i + j]) << (8 * j);
    v3 ^= b; round(); round(); v0 ^= b;
    v2 ^= 0xff;
    round(); round(); round(); round();
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

// ---- Calls into TCP: a TCB discarded meanwhile is freed on the way out ----------

TcpCallGuard::TcpCallGuard() { ++call_depth; }

// Only the outermost guard frees: with two nested, the inner takes the depth from 2 to 1 and
// returns, the outer reaches 0 and empties the list. The next link is read before its block is
// freed.
TcpCallGuard::~TcpCallGuard() {
    if (--call_depth > 0) return;
    while (dead_list) {
        TCB* t = dead_list;
        dead_list = t->next;
        free_block(t);
    }
}

// The bucket is worked out from the present connection, so a four-tuple must not change while the
// block is indexed: remove it, change the connection, then add it again.
void tcb_index_remove(TCB* tcb) {
    if (!tcb->indexed) return;
    for (TCB** p = &tuple_index[tuple_hash(tcb->connection)]; *p; p = &(*p)->hash_next) {
        if (*p == tcb) {
            *p = tcb->hash_next;
            break;
        }
    }
    tcb->hash_next = nullptr;
    tcb->indexed = 0;
}

void tcb_index_add(TCB* tcb) {
    if (tcb->indexed) return;
    TCB** bucket = &tuple_index[tuple_hash(tcb->connection)];
    tcb->hash_next = *bucket;
    *bucket = tcb;
    tcb->indexed = 1;
}

// The connection must be set before this, as it chooses the bucket. Callers first check that
// live_count is below 65535; with every handle taken, take_handle would loop for ever.
void tcb_link_new(TCB* tcb) {
    tcb->handle = take_handle(tcb);
    list_push_front(tcb);
    identity_add(tcb);
    tcb_index_add(tcb);
    ++live_count;
}

// Takes the block out of every table and frees its queues. Under a guard the memory stays readable
// with discarded set, so callers further up can test that flag after an upcall; tcp_is_live
// already answers 0 by then.
void tcb_release(TCB* tcb) {
    kernel::timer_stop(&tcb->timer);
    wait_unlink(tcb);
    tcb_index_remove(tcb);
    identity_remove(tcb);
    list_unlink(tcb);
    handle_table[tcb->handle] = nullptr;
    --live_count;
    if (tcb->listener) {
        if (tcb->listener->half_open) --tcb->listener->half_open;
        tcb->listener = nullptr;
    }
    // Only a listener has clones counting against it (clones copy its
    // clone flag, so test the half-open count, not the flag).
    if (tcb->half_open) {
        // Clones that outlive their listener must lose the pointer, or leaving SYN received would
        // later count down in freed memory.
        for (TCB* t = tcb_list; t; t = t->next)
            if (t->listener == tcb) t->listener = nullptr;
    }
    reassembly_clear(tcb);
    kernel::chain_free(tcb->receive_queue);
    kernel::chain_free(tcb->send_queue);
    tcb->receive_queue = tcb->receive_tail = nullptr;
    tcb->send_queue = tcb->send_tail = nullptr;
    tcb->discarded = 1;
    if (call_depth > 0) {
        // next can be reused here because list_unlink has already taken the block off tcb_list.
        tcb->next = dead_list;
        dead_list = tcb;
    } else {
        free_block(tcb);
    }
}

void reassembly_clear(TCB* tcb) {
    while (ReassemblyEntry* e = tcb->reassembly) {
        tcb->reassembly = e->next;
        kernel::chain_free(e->data);
        e->~ReassemblyEntry();
        kernel::heap_free(e);
    }
    tcb->reassembly_bytes = 0;
    tcb->reassembly_count = 0;
    // The FIN was waiting on the queue just emptied, so its place in the stream is forgotten with
    // it.
    tcb->fin_known = 0;
}

std::uint32_t tcb_count() { return live_count; }
std::uint32_t tcp_time_wait_count() { return wait_count; }

// Searches through the index but also moves the block found to the front of tcb_list. A loop over
// that list must not call this and then follow next, because the block's place has changed.
TCB* tcp_find(const TcpConnection& connection) {
    for (TCB* t = tuple_index[tuple_hash(connection)]; t; t = t->hash_next) {
        if (same(t->connection, connection)) {
            if (tcb_list != t) {
                list_unlink(t);
                list_push_front(t);
            }
            return t;
        }
    }
    return nullptr;
}

// For example, 0 and 40 become 64, 1460 stays, and 70000 becomes 65535 instead of being cut to its
// low 16 bits.
std::uint16_t tcp_mss_floor(std::uint32_t mss) {
    if (mss < TCP_MSS_FLOOR) return TCP_MSS_FLOOR;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(mss, 65535));
}

// srtt must be set first, since it gives the interval, which is at least 1. The old timer is
// stopped before its fields are overwritten.
void tcb_timer_init(TCB* tcb) {
    kernel::timer_stop(&tcb->timer);
    tcb->timer = kernel::Timer{};
    kernel::timer_set(&tcb->timer, static_cast<std::uint32_t>(std::max<std::int32_t>(tcb->srtt, 1)));
    tcb->timer.callback = tcp_retransmit_timer;
    tcb->timer.argument = tcb;
}

void tcb_rtt_from_cache(TCB* tcb, std::int32_t irtt) {
    if (RttCacheEntry* e = rtt_cache_find(tcb->connection.remote.address)) {
        tcb->srtt = e->srtt;
        tcb->mdev = e->mdev;
    } else {
        tcb->srtt = irtt;
        tcb->mdev = 0;
    }
}

// Gives back an existing block for the same four-tuple, in whatever state it is, so a caller can't
// take the result to be new. Null means that all 65535 handles are in use.
TCB* tcp_new_block(const TcpConnection& connection) {
    if (TCB* t = tcp_find(connection)) return t;
    if (live_count >= 65535) return nullptr; // every handle in use
    void* block = kernel::heap_alloc_zeroed_wait(1, sizeof(TCB));
    auto* tcb = new (block) TCB{};
    tcb->connection = connection;
    tcb->state = TCP_CLOSED;
    tcb->ssthresh = 65535;
    tcb->mss = tcp_mss_floor(tcp_settings.mss);
    // The congestion window opens at one segment.
    tcb->cwind = tcb->mss;
    tcb_rtt_from_cache(tcb, tcp_settings.irtt);
    tcb->params = &tcp_default_params;
    tcb_timer_init(tcb);
    tcb_link_new(tcb);
    return tcb;
}

// The clone is indexed under the listener's own four-tuple and ahead of it in the bucket, so
// tcp_find meets the clone first until its connection is changed and indexed again. The listener
// pointer and the half-open count are left to the caller.
TCB* tcb_clone(TCB* listener) {
    if (live_count >= 65535) return nullptr;
    void* block = kernel::heap_alloc_wait(sizeof(TCB));
    auto* tcb = new (block) TCB{};
    // The connection's settings come from the listener; the bookkeeping starts fresh.
    tcb->connection = listener->connection;
    tcb->state = listener->state;
    tcb->ssthresh = listener->ssthresh;
    tcb->cwind = listener->cwind;
    tcb->mss = listener->mss;
    tcb->window = listener->window;
    tcb->rcv_wnd = listener->rcv_wnd;
    tcb->snd_wnd = listener->snd_wnd;
    tcb->receive_upcall = listener->receive_upcall;
    tcb->transmit_upcall = listener->transmit_upcall;
    tcb->state_upcall = listener->state_upcall;
    tcb->clone = listener->clone;
    tcb->tos = listener->tos;
    tcb->srtt = listener->srtt;
    tcb->mdev = listener->mdev;
    tcb->user = listener->user;
    tcb->params = listener->params;
    tcb->last_active = listener->last_active;
    tcb_timer_init(tcb);
    // Data queued on the listener goes out on every connection it accepts.
    if (listener->send_queue && listener->sndcnt) {
        PacketBuffer* copy = nullptr;
        // All or nothing: a copy that comes out short is freed, and the clone starts with an empty
        // send queue.
        if (tcb_dup_range(&copy, listener->send_queue, 0, listener->sndcnt) == listener->sndcnt) {
            tcb->send_queue = copy;
            tcb->send_tail = copy;
            while (tcb->send_tail->next) tcb->send_tail = tcb->send_tail->next;
            tcb->sndcnt = listener->sndcnt;
        } else {
            kernel::chain_free(copy);
        }
    }
    tcb_link_new(tcb);
    return tcb;
}

// Returns the bytes duplicated, fewer than n when the queue ends or no buffer is had; the caller
// owns the result either way. With buffers of 100 and 200 bytes, offset 150 and n 100, the first
// is skipped and the copy starts 50 bytes into the second.
std::uint32_t tcb_dup_range(PacketBuffer** result, PacketBuffer* queue, std::uint32_t offset, std::uint32_t n) {
    *result = nullptr;
    PacketBuffer* b = queue;
    while (b && offset >= b->count) {
        offset -= b->count;
        b = b->next;
    }
    std::uint32_t total = 0;
    PacketBuffer** tail = result;
    while (b && n > total) {
        // chain_dup counts in 16 bits, so a range of 70000 bytes goes as 65535 and then 4465.
        std::uint16_t part = static_cast<std::uint16_t>(std::min<std::uint32_t>(n - total, 0xffff));
        PacketBuffer* piece = nullptr;
        std::uint16_t got = kernel::chain_dup(&piece, b, static_cast<std::uint16_t>(offset), part);
        if (got == 0) break;
        *tail = piece;
        while (*tail) tail = &(*tail)->next;
        total += got;
        // Move on past what was duplicated.
        std::uint32_t skip = offset + got;
        while (b && skip >= b->count) {
            skip -= b->count;
            b = b->next;
        }
        offset = skip;
    }
    return total;
}

// Takes up to n bytes off the front, in steps that fit 16 bits, and stops early when the queue is
// empty. An emptied queue has both pointers null.
void tcb_queue_pull(PacketBuffer** head, PacketBuffer** tail, std::uint32_t n) {
    while (n > 0 && *head) {
        std::uint16_t part = static_cast<std::uint16_t>(std::min<std::uint32_t>(n, 0xffff));
        std::uint16_t got = kernel::chain_pull(head, nullptr, part);
        if (got == 0) break;
        n -= got;
    }
    if (*head == nullptr) *tail = nullptr;
}

// The chain becomes part of the queue. It may hold several buffers, so the tail is moved to its
// last one; the next append links there.
void tcb_queue_append(PacketBuffer** head, PacketBuffer** tail, PacketBuffer* chain) {
    if (chain == nullptr) return;
    if (*head == nullptr) {
        *head = chain;
    } else {
        (*tail)->next = chain;
    }
    PacketBuffer* last = chain;
    while (last->next) last = last->next;
    *tail = last;
}

// The handle fills the upper 16 bits: handle 3 gives 0x30008.
std::uint32_t tcp_reference(const TCB* tcb) { return static_cast<std::uint32_t>(tcb->handle) * 65536u + 8u; }

// Counters, half-open count and Time wait queue are settled before the upcalls, which therefore
// see a consistent state. Callers need a TcpCallGuard, since discarded is read after an upcall
// that may have released the block.
void tcp_change_state(TCB* tcb, int new_state) {
    int old = tcb->state;
    tcb->state = static_cast<std::uint8_t>(new_state);
    if (tcp_trace)
        sock::con_printf("TCB %lx %s -> %s\n", static_cast<unsigned long>(tcp_reference(tcb)),
                         tcp_state_names[old < 12 ? old : 0], tcp_state_names[new_state < 12 ? new_state : 0]);
    if (old == TCP_CLOSED && new_state == TCP_SYN_SENT) ++tcp_mib[TCP_ACTIVE_OPENS];
    if (old == TCP_LISTEN && new_state == TCP_SYN_RECEIVED) ++tcp_mib[TCP_PASSIVE_OPENS];
    if (old == TCP_SYN_SENT && new_state == TCP_CLOSED) ++tcp_mib[TCP_ATTEMPT_FAILS];
    if (old == TCP_SYN_RECEIVED && (new_state == TCP_CLOSED || new_state == TCP_LISTEN)) ++tcp_mib[TCP_ATTEMPT_FAILS];
    // tcpCurrEstab covers Established and Close wait together: a move from the first to the second
    // takes one off here and puts it back below.
    if (old == TCP_ESTABLISHED || old == TCP_CLOSE_WAIT) {
        if (new_state == TCP_CLOSED || new_state == TCP_LISTEN) ++tcp_mib[TCP_ESTAB_RESETS];
        --tcp_mib[TCP_CURR_ESTAB];
    }
    if (new_state == TCP_ESTABLISHED || new_state == TCP_CLOSE_WAIT) ++tcp_mib[TCP_CURR_ESTAB];

    if (old == TCP_SYN_RECEIVED && tcb->listener) {
        if (tcb->listener->half_open) --tcb->listener->half_open;
        tcb->listener = nullptr;
    }
    if (old == TCP_TIME_WAIT && new_state != TCP_TIME_WAIT) wait_unlink(tcb);
    if (new_state == TCP_TIME_WAIT && old != TCP_TIME_WAIT) {
        wait_append(tcb);
        // Bounded like a kernel's time-wait buckets: the oldest ends first.
        while (wait_count > tcp_time_wait_limit && wait_oldest != tcb) {
            TCB* oldest = wait_oldest;
            ++tcp_drops.time_wait_ended;
            tcp_finish(oldest, TCP_NORMAL);
        }
    }

    if (tcb->state_upcall) tcb->state_upcall(tcb, old, new_state);
    if (tcb->discarded) return;
    // The space can be negative when more is queued than the window allows. With a window of 2048
    // and only an unacknowledged SYN in sndcnt, it is 2047.
    if ((new_state == TCP_SYN_RECEIVED || new_state == TCP_ESTABLISHED) && tcb->transmit_upcall)
        tcb->transmit_upcall(tcb, static_cast<std::int32_t>(tcb->window) - static_cast<std::int32_t>(tcb->sndcnt));
}

// Ends the connection but does not release the block, which stays linked in Closed unless the
// upcall releases it. The reason is stored first so that the upcall can read it.
void tcp_finish(TCB* tcb, int reason) {
    kernel::timer_stop(&tcb->timer);
    tcb->reason = static_cast<std::uint8_t>(reason);
    reassembly_clear(tcb);
    tcp_change_state(tcb, TCP_CLOSED);
}

// source and destination are those of the segment received and are swapped for the answer. A reset
// is never answered with a reset, or two ends could go on for ever.
void tcp_send_reset(IpAddress source, IpAddress destination, std::uint8_t tos, const TcpHeader& received) {
    if (received.rst) return;
    TcpHeader seg;
    seg.source = received.destination;
    seg.destination = received.source;
    seg.congestion = received.congestion;
    // The peer accepts a reset only if it fits its own numbers: an acknowledgement received
    // supplies the sequence to use. Without one, the reset acknowledges instead; a SYN takes up
    // one number, so a SYN at 1000 is answered with 1001.
    if (received.ack) {
        seg.ack = 0;
        seg.sequence = received.acknowledgement;
        seg.acknowledgement = 0;
    } else {
        seg.ack = 1;
        seg.acknowledgement = received.syn ? received.sequence + 1 : received.sequence;
        seg.sequence = 0;
    }
    seg.rst = 1;
    TcpPseudoHeader pseudo{destination, source, IP_PROTOCOL_TCP, TCP_HEADER_MIN};
    PacketBuffer* out = tcp_header_encode(&seg, nullptr, &pseudo);
    if (out == nullptr) return;
    // The hook takes over the buffer; with no hook it is freed here.
    if (tcp_hooks.ip_output)
        tcp_hooks.ip_output(destination, source, IP_PROTOCOL_TCP, tos, 0, out, TCP_HEADER_MIN, 0, 0);
    else
        kernel::chain_free(out);
    ++tcp_mib[TCP_OUT_RSTS];
}

// Compares addresses without reading through tcb, so a stale pointer may be passed. A yes means
// only that a live block is at that address now.
int tcp_is_live(const TCB* tcb) {
    if (tcb == nullptr) return 0;
    for (TCB* t = identity_index[identity_hash(tcb)]; t; t = t->identity_next)
        if (t == tcb) return 1;
    return 0;
}

TCB* tcp_by_handle(std::uint16_t handle) { return handle == 0 ? nullptr : handle_table[handle]; }

// Each address has one possible slot, its value modulo 16, and 0 marks an empty slot. 0x0a000001
// and 0x0a000011 both fall in slot 1, so the later update replaces the other.
RttCacheEntry* rtt_cache_find(IpAddress address) {
    if (address == 0) return nullptr;
    RttCacheEntry& e = rtt_cache[address % 16];
    return e.address == address ? &e : nullptr;
}

void rtt_cache_update(IpAddress address, std::int32_t rtt) {
    if (address == 0) return;
    RttCacheEntry& e = rtt_cache[address % 16];
    if (e.address != address) {
        e.address = address;
        e.srtt = rtt;
        e.mdev = 0;
        return;
    }
    // The error is taken against the old average, so it must come before srtt changes. The average
    // moves by an eighth and the deviation by a quarter, with 4 and 2 added for rounding: srtt
    // 100, mdev 10 and a sample of 180 give an error of 80, then 110 and 28.
    std::int32_t err = rtt > e.srtt ? rtt - e.srtt : e.srtt - rtt;
    e.srtt = (7 * e.srtt + rtt + 4) >> 3;
    e.mdev = (3 * e.mdev + err + 2) >> 2;
}

// A keyed hash gives each four-tuple its own starting point and the clock moves it on: one second
// later the same tuple gets a number 250000 higher, modulo 2^32.
std::uint32_t tcp_initial_sequence(const TcpConnection& c) {
    // The key is made once and kept; a new one would move every tuple's starting point and break
    // the steady advance between successive connections.
    if (!isn_keyed) {
        std::uint8_t key[16] = {};
        if (RAND_bytes(key, sizeof key) != 1) {
            // Still unpredictable enough to an outsider without the time of start.
            std::uint64_t t = reinterpret_cast<std::uintptr_t>(&c) ^ kernel::clock_ms();
            std::memcpy(key, &t, sizeof t);
        }
        std::memcpy(isn_key, key, sizeof key);
        isn_keyed = true;
    }
    std::uint8_t tuple[12];
    kernel::write_be32(tuple, c.local.address);
    kernel::write_be16(tuple + 4, c.local.port);
    kernel::write_be32(tuple + 6, c.remote.address);
    kernel::write_be16(tuple + 10, c.remote.port);
    auto f = static_cast<std::uint32_t>(siphash(tuple, sizeof tuple, isn_key));
    // A 4-microsecond clock as in RFC 793, here from the millisecond clock.
    return f + kernel::clock_ms() * 250u;
}

// Compacting can replace the buffers of a queue, so both tails are found again from the heads.
// With red set, out-of-order data is given up altogether, which costs only a resend by the peer.
void tcp_compact_buffers(int red) {
    for (TCB* t = tcb_list; t; t = t->next) {
        kernel::chain_compact(&t->receive_queue);
        kernel::chain_compact(&t->send_queue);
        t->receive_tail = t->receive_queue;
        while (t->receive_tail && t->receive_tail->next) t->receive_tail = t->receive_tail->next;
        t->send_tail = t->send_queue;
        while (t->send_tail && t->send_tail->next) t->send_tail = t->send_tail->next;
        if (red) {
            reassembly_clear(t);
        } else {
            for (ReassemblyEntry* e = t->reassembly; e; e = e->next) kernel::chain_compact(&e->data);
        }
    }
}

// Each release unlinks the head, so the loop ends. Blocks are released before the tables are
// cleared, because clearing alone would leak them; handles then start from 1 again.
void tcb_reset_all_for_test() {
    while (tcb_list) {
        TCB* t = tcb_list;
        tcb_release(t);
    }
    std::memset(tuple_index, 0, sizeof tuple_index);
    std::memset(identity_index, 0, sizeof identity_index);
    std::memset(handle_table, 0, sizeof handle_table);
    next_handle = 0;
    live_count = 0;
    wait_oldest = wait_newest = nullptr;
    wait_count = 0;
}

} // namespace quoll::transport
