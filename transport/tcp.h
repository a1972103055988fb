// TCP: segment format, control blocks, input, output, user calls and commands.
//
// Start-up: tcp_init() before ip_init(), so TCP's memory-pressure hook is the
// first. It registers tcp_arrive as IP's protocol 6 handler, tcp_icmp_notify
// for ICMP errors quoting TCP, and points tcp_hooks at IP and routing.
#pragma once

#include <cstdint>
#include <span>

#include "ip/address.h"
#include "kernel/packet_buffer.h"
#include "kernel/timer.h"
#include "transport/transport_error.h"

namespace quoll::link { struct Interface; }

namespace quoll::transport {

using ip::IpAddress;
using ip::SocketAddress;
using kernel::PacketBuffer;

constexpr std::uint8_t IP_PROTOCOL_TCP = 6;
constexpr std::uint16_t TCP_HEADER_MIN = 20;
constexpr std::uint16_t TCP_OPTIONS_MAX = 40;
constexpr std::uint16_t TCP_SYN_HEADER = 24;
// Every MSS in use is at least this: a peer's option of 1..63, a small route
// MTU or "tcp mss 0" would otherwise starve or zero the congestion window.
constexpr std::uint16_t TCP_MSS_FLOOR = 64;
constexpr std::uint32_t TCP_CWIND_MAX = 65535;
// Window scaling (RFC 7323): offered only for a window above 65535, up to
// the largest a shift of 14 can carry; the congestion window may then grow
// as far as the peer's window.
constexpr std::uint32_t TCP_WINDOW_MAX = 65535u << 14;
constexpr std::uint8_t TCP_SCALE_MAX = 14;
constexpr std::uint32_t TCP_RTO_MIN = 500;
constexpr std::uint32_t TCP_TIME_WAIT_MS = 30000;
// At most this many connections sit in Time wait; beyond it the oldest ends.
constexpr std::uint32_t TCP_TIME_WAIT_MAX = 16384;
extern std::uint32_t tcp_time_wait_limit; // TCP_TIME_WAIT_MAX; tests lower it
// At most this many clones of one listener wait in SYN received; further SYNs
// to it are dropped (counted) until one of them moves on.
constexpr std::uint16_t TCP_HALF_OPEN_MAX = 256;
// Out-of-order data held per connection, in bytes of segment data and in
// entries; beyond it a segment is dropped (the peer sends it again).
constexpr std::uint32_t TCP_REASSEMBLY_MAX_BYTES = 65535 + 4096;
constexpr std::uint16_t TCP_REASSEMBLY_MAX_ENTRIES = 256;
// Challenge acknowledgements (a reset or SYN inside the window that is not
// exactly where the peer stands): at most this many per connection in any
// period; the rest are dropped, counted.
constexpr std::uint8_t TCP_CHALLENGE_LIMIT = 10;
constexpr std::uint32_t TCP_CHALLENGE_PERIOD_MS = 1000;
// Probes of a shut window wait at most this long between them, so that a
// reader that opens its window again is not kept waiting for minutes.
constexpr std::uint32_t TCP_PROBE_WAIT_MAX = 60000;

// Header flag bits.
constexpr std::uint8_t TCP_FLAG_CONGESTION = 0x40;
constexpr std::uint8_t TCP_FLAG_URG = 0x20;
constexpr std::uint8_t TCP_FLAG_ACK = 0x10;
constexpr std::uint8_t TCP_FLAG_PSH = 0x08;
constexpr std::uint8_t TCP_FLAG_RST = 0x04;
constexpr std::uint8_t TCP_FLAG_SYN = 0x02;
constexpr std::uint8_t TCP_FLAG_FIN = 0x01;

struct TcpHeader {
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
    std::uint32_t sequence = 0;
    std::uint32_t acknowledgement = 0;
    std::uint16_t window = 0;
    std::uint16_t checksum = 0;
    std::uint16_t urgent = 0;
    std::uint16_t mss = 0; // received MSS option; 0 = none; on output non-zero asks for one
    std::int8_t window_scale = -1; // received window scale option (shift, at most 14); -1 = none
    std::uint8_t congestion = 0;
    std::uint8_t urg = 0, ack = 0, psh = 0, rst = 0, syn = 0, fin = 0;
    std::int8_t option_length = 0; // raw option bytes below (0..40)
    std::uint8_t options[TCP_OPTIONS_MAX] = {};
};

struct TcpPseudoHeader {
    IpAddress source = 0;
    IpAddress destination = 0;
    std::uint8_t protocol = IP_PROTOCOL_TCP;
    std::uint16_t length = 0; // header + data
};

// ---- Pure codec -------------------------------------------------------------

// Header length the encoder writes for this header.
std::uint16_t tcp_header_size(const TcpHeader& header);
// Header and options from the first bytes: the header length (>= 20), or -1
// for fewer than 20 bytes, a length field below 5, or options past the bytes.
int parse_tcp_header(std::span<const std::uint8_t> bytes, TcpHeader* header);
// Writes tcp_header_size bytes with the checksum field as stored; returns the
// bytes written, or 0 when out is too small.
std::size_t emit_tcp_header(const TcpHeader& header, std::span<std::uint8_t> out);
// The MSS option of a raw option list, walking kinds 0 (end), 1 (filler) and
// the rest by their length byte (below 2 counts as 2); an option that would
// run past the list ends the walk. 0 when there is none.
std::uint16_t tcp_options_mss(std::span<const std::uint8_t> options);
// The shift of a window scale option (kind 3, length 3), at most 14; -1 when none.
std::int8_t tcp_options_window_scale(std::span<const std::uint8_t> options);

// One's-complement sum (not complemented) over the pseudo-header, if any, and
// the first length bytes of the chain.
std::uint16_t tcp_checksum(const TcpPseudoHeader* pseudo, const PacketBuffer* chain, std::uint32_t length);

// ---- Chain codec ------------------------------------------------------------

// The chain with the header in front; with a pseudo-header the checksum is
// computed. None when no buffer could be had (the data is the caller's).
PacketBuffer* tcp_header_encode(TcpHeader* header, PacketBuffer* data, const TcpPseudoHeader* pseudo);
// Header length, or -1; on success the header is off the chain's front.
int tcp_header_decode(TcpHeader* header, PacketBuffer** chain);

// ---- Records ------------------------------------------------------------------

struct TcpConnection {
    SocketAddress local;
    SocketAddress remote;
};

struct TcpParams {
    std::int32_t irtt = 5000;
    std::int32_t maxwait = 0;
    std::uint32_t window = 2048; // above 65535 only with window scaling
    std::uint16_t mss = 512;
    std::int16_t blimit = 31;
    std::int16_t retries = 10;
    std::uint16_t timertype = 0;
    std::uint16_t syndata = 0;
};
// The static default record: never changed by a command.
extern TcpParams tcp_default_params;
// The global settings ("tcp window", "tcp mss", ...), copied into new interfaces.
extern TcpParams tcp_settings;
extern std::uint16_t tcp_trace;

enum TcpState : std::uint8_t {
    TCP_CLOSED = 1,
    TCP_LISTEN = 2,
    TCP_SYN_SENT = 3,
    TCP_SYN_RECEIVED = 4,
    TCP_ESTABLISHED = 5,
    TCP_FIN_WAIT1 = 6,
    TCP_FIN_WAIT2 = 7,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_CLOSING = 10,
    TCP_TIME_WAIT = 11,
};
extern const char* const tcp_state_names[12];

enum TcpReason : std::uint8_t { TCP_NORMAL = 0, TCP_RESET = 1, TCP_TIMEOUT = 2, TCP_ICMP = 3 };
extern const char* const tcp_reason_names[4];

struct ReassemblyEntry {
    ReassemblyEntry* next = nullptr;
    TcpHeader header;
    PacketBuffer* data = nullptr;
    std::uint16_t length = 0;
    std::uint8_t tos = 0;
};

struct TCB;
using TcpReceiveUpcall = void (*)(TCB* tcb, std::uint32_t waiting);
using TcpTransmitUpcall = void (*)(TCB* tcb, std::int32_t space);
using TcpStateUpcall = void (*)(TCB* tcb, int old_state, int new_state);

struct TCB {
    TCB* next = nullptr; // list order (most recently found first)
    TcpConnection connection;
    std::uint8_t state = TCP_CLOSED;
    std::uint8_t reason = TCP_NORMAL;
    std::uint32_t snd_una = 0;
    std::uint32_t snd_nxt = 0;
    std::uint32_t snd_ptr = 0;
    std::uint32_t snd_wl1 = 0;
    std::uint32_t snd_wl2 = 0;
    std::uint32_t snd_wnd = 0;   // scaled when window scaling is in use
    std::uint32_t iss = 0;
    std::uint32_t resent = 0;
    std::uint32_t cwind = 0;    // capped at 65535
    std::uint32_t ssthresh = 0;
    std::int16_t dupacks = 0;
    std::uint32_t rcv_nxt = 0;
    std::uint32_t rcv_wnd = 0;
    std::uint32_t irs = 0;
    std::uint32_t rerecv = 0;
    std::uint16_t mss = 0;
    std::uint32_t window = 0;
    TcpReceiveUpcall receive_upcall = nullptr;
    TcpTransmitUpcall transmit_upcall = nullptr;
    TcpStateUpcall state_upcall = nullptr;
    std::uint8_t force = 0;
    std::uint8_t clone = 0;
    std::uint8_t retran = 0;
    std::uint8_t active = 0;
    std::uint8_t synack = 0;
    std::uint8_t rtt_run = 0;
    std::uint8_t congestion = 0;
    std::uint8_t tos = 0;
    std::int16_t backoff = 0;
    PacketBuffer* receive_queue = nullptr;
    PacketBuffer* send_queue = nullptr;
    std::uint32_t rcvcnt = 0;
    std::uint32_t sndcnt = 0; // data + unacknowledged SYN + queued FIN
    ReassemblyEntry* reassembly = nullptr;
    kernel::Timer timer;
    std::uint32_t rtt_time = 0;
    std::uint32_t rtt_seq = 0;
    std::int32_t srtt = 0;
    std::int32_t mdev = 0;
    std::uint32_t last_active = 0;
    std::int16_t user = 0;
    TcpParams* params = nullptr;

    // Table bookkeeping, below the control block's own fields.
    std::uint16_t handle = 0;
    TCB* prev = nullptr;          // list order, backwards
    TCB* hash_next = nullptr;     // four-tuple index bucket
    TCB* identity_next = nullptr; // identity index bucket
    TCB* wait_prev = nullptr;     // Time wait age order
    TCB* wait_next = nullptr;
    TCB* listener = nullptr;      // the listener a half-open clone counts against
    PacketBuffer* receive_tail = nullptr;
    PacketBuffer* send_tail = nullptr;
    std::uint32_t reassembly_bytes = 0;
    std::uint16_t reassembly_count = 0;
    std::uint16_t half_open = 0;  // listener: clones now in SYN received
    std::uint8_t indexed = 0;
    std::uint8_t ack_deferred = 0; // an acknowledgement waits for the batch's end
    // The user asked for data to go as soon as the windows allow (RFC 1122
    // 4.2.3.4): no short segment waits for an earlier one's acknowledgement,
    // and the congestion window starts again from one segment only after
    // an idle time longer than the retransmission timeout (RFC 5681 4.1).
    std::uint8_t nodelay = 0;
    std::uint8_t discarded = 0;   // freed once TCP returns to its caller
    std::int16_t unanswered = 0;  // retransmission timeouts since the peer was last heard
    std::uint8_t fin_known = 0;   // a FIN waits on the reassembly queue at fin_seq:
    std::uint32_t fin_seq = 0;    // the stream ends there
    std::uint8_t challenge_count = 0; // challenge acknowledgements sent, up to the limit
    std::uint8_t challenge_next = 0;  // the oldest of challenge_times once it is full
    std::uint32_t challenge_times[TCP_CHALLENGE_LIMIT] = {};
    // Payload bytes one segment handed to IP may carry, in whole segments of
    // mss, when the route's interface cuts large segments; 0: mss at most.
    std::uint16_t segment_limit = 0;
    // Window scaling: the shifts of the peer's windows and of ours, and
    // whether our SYN offered ours (in use only when both SYNs had it).
    std::uint8_t snd_scale = 0;
    std::uint8_t rcv_scale = 0;
    std::uint8_t scale_offered = 0;
    // Fast recovery of a connection that sends large segments: a lost one
    // is a run of lost segments, each resent as soon as the acknowledgement
    // of the one before shows the next gap (RFC 6582), until recover (what
    // was sent when the recovery began) is acknowledged.
    std::uint8_t in_recovery = 0;
    std::uint32_t recover = 0;
};

// The shift that brings a window within 16 bits (0 for 65535 and below).
std::uint8_t tcp_window_shift(std::uint32_t window);
// The largest congestion window of a connection.
inline std::uint32_t tcp_cwind_max(const TCB* tcb) {
    return tcb->snd_scale || tcb->rcv_scale ? TCP_WINDOW_MAX : TCP_CWIND_MAX;
}

// The largest payload of a large segment: its frame must fit in a chain.
constexpr std::uint32_t TCP_LARGE_PAYLOAD = 65535 - 14 - 20 - TCP_HEADER_MIN;
// Large segments for interfaces that cut them (1; 0 sends one segment at a time).
extern std::uint8_t tcp_large_segments;

// ---- Counters -------------------------------------------------------------------

enum TcpMib : std::uint8_t {
    TCP_RTO_ALGORITHM = 1,
    TCP_RTO_MIN_ROW,
    TCP_RTO_MAX_ROW,
    TCP_MAX_CONN,
    TCP_ACTIVE_OPENS,
    TCP_PASSIVE_OPENS,
    TCP_ATTEMPT_FAILS,
    TCP_ESTAB_RESETS,
    TCP_CURR_ESTAB,
    TCP_IN_SEGS,
    TCP_OUT_SEGS,
    TCP_RETRANS_SEGS,
    TCP_ROW13,
    TCP_IN_ERRS,
    TCP_OUT_RSTS,
    TCP_CHALLENGE_ACKS,    // sent for an inexact reset or a SYN in the window
    TCP_CHALLENGE_LIMITED, // not sent: over the limit
    TCP_MIB_COUNT,
};
extern std::uint32_t tcp_mib[TCP_MIB_COUNT];
extern const char* const tcp_mib_names[TCP_MIB_COUNT];

// Counted drops and early ends that have no MIB row.
struct TcpDropCounts {
    std::uint32_t time_wait_ended = 0;   // oldest Time wait ended by the cap
    std::uint32_t time_wait_reused = 0;  // Time wait ended by a new SYN beyond it
    std::uint32_t half_open_refused = 0; // SYNs dropped at a listener's cap
    std::uint32_t reassembly_dropped = 0;
    std::uint32_t bad_header = 0;
};
extern TcpDropCounts tcp_drops;

struct RttCacheEntry {
    IpAddress address = 0;
    std::int32_t srtt = 0;
    std::int32_t mdev = 0;
};
extern RttCacheEntry rtt_cache[16];

// ---- What the layers around TCP plug in ------------------------------------

struct TcpHooks {
    // IP output (ip_transmit's arguments); takes the data.
    int (*ip_output)(IpAddress source, IpAddress destination, std::uint8_t protocol, std::uint8_t tos,
                     std::uint8_t ttl, PacketBuffer* data, std::uint16_t length, std::uint16_t identification,
                     int dont_fragment) = nullptr;
    // The MTU of the route to an address; 0 without a route.
    std::uint16_t (*route_mtu)(IpAddress destination) = nullptr;
    // The interface an active open towards an address uses; none = no route.
    link::Interface* (*route_interface)(IpAddress destination) = nullptr;
    // Whether the route to an address ends at an interface whose device cuts
    // large segments (and the address is not one of our own).
    bool (*route_offloads)(IpAddress destination) = nullptr;
    // Host name lookup for "tcp access"; 0 = unknown.
    IpAddress (*resolve_name)(const char* name) = nullptr;
    // Free memory and the threshold below which new SYNs are refused.
    std::uint32_t (*memory_available)() = nullptr;
};
extern TcpHooks tcp_hooks;

// ---- Control blocks (list, index, states) ------------------------------------

extern TCB* tcb_list;
std::uint32_t tcb_count();
std::uint32_t tcp_time_wait_count();

TCB* tcp_find(const TcpConnection& connection);
TCB* tcp_new_block(const TcpConnection& connection);
void tcp_change_state(TCB* tcb, int new_state);
void tcp_finish(TCB* tcb, int reason);
void tcp_send_reset(IpAddress source, IpAddress destination, std::uint8_t tos, const TcpHeader& received);
int tcp_is_live(const TCB* tcb);
// The live TCB with this operator handle, or none.
TCB* tcp_by_handle(std::uint16_t handle);
// The 32-bit reference the trace and "tcp view" print.
std::uint32_t tcp_reference(const TCB* tcb);

inline bool seq_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool seq_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }
inline bool seq_at_or_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }
inline bool seq_in_range(std::uint32_t x, std::uint32_t low, std::uint32_t high) { return x - low <= high - low; }

RttCacheEntry* rtt_cache_find(IpAddress address);
void rtt_cache_update(IpAddress address, std::int32_t rtt);

// Raises an MSS of 1..63 (and 0 where a value is required) to the floor.
std::uint16_t tcp_mss_floor(std::uint32_t mss);

// RFC 6528 initial sequence number for a connection at this moment.
std::uint32_t tcp_initial_sequence(const TcpConnection& connection);

void tcp_compact_buffers(int red);

// ---- Input ----------------------------------------------------------------------

// checksum_state: what the receiving card said of the segment's checksum
// (kernel::PACKET_CHECKSUM_*); one it checked or left partial is not checked.
void tcp_arrive(link::Interface* iface, IpAddress source, IpAddress destination, std::uint16_t total_length,
                std::uint8_t ip_option_length, std::uint8_t tos, std::uint8_t congestion, PacketBuffer* chain,
                int broadcast, std::uint8_t checksum_state = 0);
void tcp_icmp_notify(IpAddress icmp_sender, IpAddress source, IpAddress destination, std::uint8_t type,
                     std::uint8_t code, const PacketBuffer* quoted);

bool tcp_trim_to_window(TCB* tcb, TcpHeader* header, PacketBuffer** chain, std::uint16_t* length);
void tcp_ack_update(TCB* tcb, const TcpHeader& header, std::uint16_t length);
void tcp_take_syn(TCB* tcb, std::uint8_t tos, const TcpHeader& header);
void tcp_start_syn(TCB* tcb);

// ---- Output ---------------------------------------------------------------------

// Acknowledgements of in-order data that arrives in one batch of network
// input go out as one, when the batch ends (the input queue is empty), not
// one per segment: the same moment the per-segment ones would have left,
// queued behind the batch. Out-of-order and unacceptable segments are still
// answered one by one (the peer's fast retransmit counts them). On by default.
extern std::uint8_t tcp_ack_batching;
// Sends the gathered acknowledgements (the link layer's input_idle hook).
void tcp_flush_acks();

void tcp_transmit(TCB* tcb);
void tcp_retransmit_timer(void* tcb);
std::uint32_t tcp_backoff_factor(const TCB* tcb);
// The retransmission timeout the next sent segment arms.
std::uint32_t tcp_rto(const TCB* tcb);

// ---- User calls -----------------------------------------------------------------

enum TcpMode : int { TCP_PASSIVE = 0, TCP_ACTIVE = 1, TCP_SERVER = 2 };

TCB* tcp_open(const SocketAddress* local, const SocketAddress* remote, int mode, std::uint32_t window,
              TcpReceiveUpcall receive, TcpTransmitUpcall transmit, TcpStateUpcall state, std::uint8_t tos,
              std::int16_t user);
// transmit false: queued only, to go out with what follows (the FIN of a
// close that comes at once).
long tcp_send(TCB* tcb, PacketBuffer* chain, bool transmit = true);
long tcp_receive(TCB* tcb, PacketBuffer** out, std::uint32_t count);
int tcp_close(TCB* tcb);
void tcp_abort(TCB* tcb);
int tcp_discard(TCB* tcb);
int tcp_kick(TCB* tcb);
void tcp_reset_all();
int tcp_access_check(IpAddress remote, std::uint16_t local_port);

struct TcpAccessRule {
    TcpAccessRule* next = nullptr;
    std::int16_t verdict = 0; // 0 permit, -1 deny
    IpAddress address = 0;
    std::uint16_t bits = 0;
    std::uint16_t low_port = 0;
    std::uint16_t high_port = 0;
};
extern TcpAccessRule* tcp_access_list;

// Per-interface settings: the link layer creates or resets an interface's
// record from the global settings (set_encapsulation) and frees it on detach;
// live connections using a freed record go back to the default record.
void tcp_params_reset(link::Interface* iface);
void tcp_params_free(link::Interface* iface);
TcpParams* tcp_params_create();
void tcp_params_release(TcpParams* params);

void tcp_init();
// Test support: every TCB, rule, counter and setting back to the start.
void tcp_reset_for_test();

int tcp_command(int argc, char** argv, void* context);
// The detailed view of one TCB that "tcp status <tcb>" prints.
int tcp_status_detail(TCB* tcb);
// "ifconfig <if> tcp ...": argv[0] is "tcp"; context is the Interface.
int tcp_interface_command(int argc, char** argv, void* context);

} // namespace quoll::transport
