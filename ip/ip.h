// IPv4 input, output, forwarding and reassembly for the whole host.
//
// Start-up: ip_init() after the TCP layer's init (so the memory-pressure
// hooks run TCP, IP, UDP, sockets in that order). It registers the ICMP and
// UDP protocol handlers and the IP and UDP memory-pressure hooks, and connects
// the link layer's input and route hooks. TCP registers its own handler with
// ip_protocol_handler_set(IP_PROTO_TCP, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ip/address.h"
#include "kernel/packet_buffer.h"

namespace quoll::link { struct Interface; }

namespace quoll::ip {

constexpr std::uint8_t IP_PROTO_ICMP = 1;
constexpr std::uint8_t IP_PROTO_TCP = 6;
constexpr std::uint8_t IP_PROTO_UDP = 17;

constexpr std::uint16_t IP_HEADER_MIN = 20;
constexpr std::uint16_t IP_HEADER_MAX = 60;
constexpr std::uint16_t IP_OPTIONS_MAX = 40;
constexpr std::uint8_t IP_VERSION = 4;

// Flags and offset word.
constexpr std::uint16_t IP_CONGESTION = 0x8000;
constexpr std::uint16_t IP_DONT_FRAGMENT = 0x4000;
constexpr std::uint16_t IP_MORE_FRAGMENTS = 0x2000;
constexpr std::uint16_t IP_OFFSET_MASK = 0x1fff;

// Option types (low 5 bits of the option's first byte).
constexpr std::uint8_t IPOPT_END = 0;
constexpr std::uint8_t IPOPT_NOOP = 1;
constexpr std::uint8_t IPOPT_LSRR = 3;
constexpr std::uint8_t IPOPT_RR = 7;
constexpr std::uint8_t IPOPT_SSRR = 9;

struct IpHeader {
    IpAddress source = 0;
    IpAddress destination = 0;
    std::uint16_t length = 0;          // total length, header included
    std::uint16_t identification = 0;
    std::uint16_t offset = 0;          // in bytes (wire value x 8)
    std::uint16_t checksum = 0;        // as received
    std::uint8_t congestion = 0;
    std::uint8_t dont_fragment = 0;
    std::uint8_t more_fragments = 0;
    std::uint8_t version = IP_VERSION;
    std::uint8_t tos = 0;
    std::uint8_t ttl = 0;
    std::uint8_t protocol = 0;
    std::int8_t option_length = 0;     // 0 to 40
    std::uint8_t options[IP_OPTIONS_MAX] = {};
    // Not on the wire: what the receiving card said of the transport
    // checksum (kernel::PACKET_CHECKSUM_*), for the protocol handlers.
    std::uint8_t checksum_state = 0;

    std::uint16_t header_length() const { return static_cast<std::uint16_t>(IP_HEADER_MIN + option_length); }
};

struct PseudoHeader {
    IpAddress source = 0;
    IpAddress destination = 0;
    std::uint8_t protocol = 0;
    std::uint16_t length = 0;
};

// Pure codec. parse_ip_header reads the fixed header and options from the
// first bytes (none when fewer than 20 bytes, header length below 20 or past
// the bytes given); emit_ip_header writes header_length() bytes with the
// checksum as stored (keep_checksum) or freshly computed; it returns the bytes
// written, or 0 when out is too small.
std::optional<IpHeader> parse_ip_header(std::span<const std::uint8_t> bytes);
std::size_t emit_ip_header(const IpHeader& header, std::span<std::uint8_t> out, bool keep_checksum);

// Prepends the header (20 bytes + options); none when no buffer (chain freed).
kernel::PacketBuffer* encode_ip_header(const IpHeader& header, kernel::PacketBuffer* chain, int keep_checksum);
// Header length in bytes removed from the chain, or -1 (chain left as it was).
int decode_ip_header(IpHeader* header, kernel::PacketBuffer** chain);

// The complement of the one's-complement sum over the pseudo-header (if any)
// and the first length bytes of the chain; 0 for a correct header or segment.
std::uint16_t internet_checksum(const PseudoHeader* pseudo, const kernel::PacketBuffer* chain, std::uint16_t length);
// The same over flat bytes (no pseudo-header).
std::uint16_t internet_checksum_bytes(std::span<const std::uint8_t> bytes);

// Generated datagrams: queued on the network input queue with link class 0.
// Source 0: source_address_for(destination); length 0: the chain's length;
// identification 0: the next counter value; ttl 0: ipDefaultTTL.
// Returns 0, or -1 when the header can't be added (data freed).
// A TCP segment whose chain is marked with a segment size (a large one, for
// an interface that segments) counts as the segments it stands for and
// takes as many identifications; an interface that cannot send it whole,
// or one with access rules, gets it cut into those segments here.
int ip_transmit(IpAddress source, IpAddress destination, std::uint8_t protocol, std::uint8_t tos, std::uint8_t ttl,
                kernel::PacketBuffer* data, std::uint16_t length, std::uint16_t identification, int dont_fragment);

// Every datagram, received or generated; consumes the chain. 0 / -1.
int ip_route_datagram(link::Interface* iface, kernel::PacketBuffer* chain, int link_broadcast);

// A datagram that was already routed (TTL decremented, header encoded) and
// held by ARP until its next hop resolved: handed to the interface again
// without routing. Consumes the chain.
int ip_send_resolved(link::Interface* iface, kernel::PacketBuffer* datagram, IpAddress gateway);
// The same for a datagram ARP held: its next hop is found again from the
// routing table, but it is not checked, counted or aged a second time.
int ip_send_pending(kernel::PacketBuffer* datagram);
// Sends a source quench about a whole datagram (IP header in front); the
// datagram is not consumed. ARP uses it when a pending queue overflows.
void ip_source_quench(const kernel::PacketBuffer* datagram);

IpAddress source_address_for(IpAddress destination);
// True when the address is one of the host's own (any interface's address).
bool is_local_address(IpAddress address);

// Protocol handlers: (receiving interface or none, header, data after the IP
// header, link-broadcast flag); the handler owns the chain.
using ProtocolHandler = void (*)(link::Interface* iface, const IpHeader* header, kernel::PacketBuffer* data,
                                 int link_broadcast);
void ip_protocol_handler_set(std::uint8_t protocol, ProtocolHandler handler);

// MIB counters, numbered 1 to 19 (index 0 unused).
enum IpMib : std::uint8_t {
    IP_FORWARDING = 1,
    IP_DEFAULT_TTL,
    IP_IN_RECEIVES,
    IP_IN_HDR_ERRORS,
    IP_IN_ADDR_ERRORS,
    IP_FORW_DATAGRAMS,
    IP_IN_UNKNOWN_PROTOS,
    IP_IN_DISCARDS,
    IP_IN_DELIVERS,
    IP_OUT_REQUESTS,
    IP_OUT_DISCARDS,
    IP_OUT_NO_ROUTES,
    IP_REASM_TIMEOUT,
    IP_REASM_REQDS,
    IP_REASM_OKS,
    IP_REASM_FAILS,
    IP_FRAG_OKS,
    IP_FRAG_FAILS,
    IP_FRAG_CREATES,
    IP_MIB_COUNT = 20,
};
extern std::uint32_t ip_mib[IP_MIB_COUNT];
extern const char* const ip_mib_names[IP_MIB_COUNT];
extern std::uint16_t ip_identification;

// Reassembly bounds: at most this many datagrams in progress and this many
// bytes of fragment data held in all; beyond them new fragments are refused
// and counted in ipReasmFails.
constexpr std::uint16_t IP_REASM_MAX_DATAGRAMS = 64;
constexpr std::uint32_t IP_REASM_MAX_BYTES = 256 * 1024;
std::uint16_t ip_reassembly_count();
std::uint32_t ip_reassembly_bytes();
// Drops every reassembly in progress (critical memory, shutdown, tests).
void ip_reassembly_flush();

// Raw endpoints for the socket layer.
struct RawIpEndpoint;
using RawUpcall = void (*)(RawIpEndpoint* endpoint);
struct RawIpEndpoint {
    RawIpEndpoint* next = nullptr;
    kernel::PacketQueue receive_queue = nullptr; // whole datagrams, IP header in front
    RawUpcall upcall = nullptr;
    std::int16_t protocol = 0;                   // -1: being deleted
    std::int16_t user = -1;                      // the socket layer's reference
};
extern RawIpEndpoint* raw_ip_endpoints;
RawIpEndpoint* raw_ip_create(std::int16_t protocol, RawUpcall upcall);
void raw_ip_delete(RawIpEndpoint* endpoint);

// Memory-pressure hook: red drops every reassembly; otherwise compacts.
void ip_memory_pressure(int red);

void ip_init();
// Removes what belongs to an interface being detached: its routes, access
// rules and heard entries.
void ip_interface_detached(link::Interface* iface);

// Test support: everything back to the start-up state.
void ip_reset_for_test();

int ip_command(int argc, char** argv, void* context);

} // namespace quoll::ip
