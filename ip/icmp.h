// ICMP: input, echo replies, the error messages of the other layers, the
// counters and the icmp command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ip/ip.h"

namespace quoll::ip {

constexpr std::uint8_t ICMP_ECHO_REPLY = 0;
constexpr std::uint8_t ICMP_DEST_UNREACH = 3;
constexpr std::uint8_t ICMP_SOURCE_QUENCH = 4;
constexpr std::uint8_t ICMP_REDIRECT = 5;
constexpr std::uint8_t ICMP_ECHO = 8;
constexpr std::uint8_t ICMP_TIME_EXCEED = 11;
constexpr std::uint8_t ICMP_PARAM_PROBLEM = 12;
constexpr std::uint8_t ICMP_TIMESTAMP = 13;
constexpr std::uint8_t ICMP_TIMESTAMP_REPLY = 14;
constexpr std::uint8_t ICMP_INFO_REQUEST = 15;
constexpr std::uint8_t ICMP_INFO_REPLY = 16;
constexpr std::uint8_t ICMP_ADDR_MASK = 17;
constexpr std::uint8_t ICMP_ADDR_MASK_REPLY = 18;

// Destination unreachable codes.
constexpr std::uint8_t ICMP_NET_UNREACH = 0;
constexpr std::uint8_t ICMP_HOST_UNREACH = 1;
constexpr std::uint8_t ICMP_PROT_UNREACH = 2;
constexpr std::uint8_t ICMP_PORT_UNREACH = 3;
constexpr std::uint8_t ICMP_FRAG_NEEDED = 4;
constexpr std::uint8_t ICMP_ROUTE_FAIL = 5;

constexpr std::uint16_t ICMP_HEADER_LENGTH = 8;

// The four argument bytes, by type: identifier and sequence (0, 8, 13-16),
// MTU (3 with code 4), gateway (5), pointer (12).
struct IcmpArgument {
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::uint16_t mtu = 0;
    IpAddress gateway = 0;
    std::uint8_t pointer = 0;
};

struct IcmpHeader {
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    IcmpArgument argument;
};

// Pure codec over the 8 header bytes; emit writes a zero checksum.
std::optional<IcmpHeader> parse_icmp_header(std::span<const std::uint8_t> bytes);
std::size_t emit_icmp_header(const IcmpHeader& header, std::span<std::uint8_t> out);

// Header in front, checksum over the whole chain; none when no buffer.
kernel::PacketBuffer* encode_icmp_header(const IcmpHeader& header, kernel::PacketBuffer* chain);
// Takes 8 bytes off; -1 when fewer were there.
int decode_icmp_header(IcmpHeader* header, kernel::PacketBuffer** chain);

// The protocol 1 handler; consumes the chain.
void icmp_input(link::Interface* iface, const IpHeader* header, kernel::PacketBuffer* data, int link_broadcast);

// An ICMP message about a datagram (header, data after its IP header or
// none); the data is not consumed. Returns ip_transmit's result, or -1 when
// nothing was sent (never about an ICMP error, never without a header).
int icmp_output(const IpHeader* header, const kernel::PacketBuffer* data, std::uint8_t type, std::uint8_t code,
                const IcmpArgument* argument);

// Errors passed up to the transport that sent the quoted datagram: (sender
// of the ICMP message, quoted source, quoted destination, type, code, chain
// at the quoted transport header). The chain stays owned by ICMP.
using IcmpErrorHandler = void (*)(IpAddress icmp_source, IpAddress quoted_source, IpAddress quoted_destination,
                                  std::uint8_t type, std::uint8_t code, kernel::PacketBuffer* chain);
void icmp_error_upcall_set(std::uint8_t protocol, IcmpErrorHandler handler);

// Echo replies go to the ping code, which consumes the chain; until it is
// installed they are freed.
using EchoReplyHandler = void (*)(IpAddress source, IpAddress destination, const IcmpHeader* header,
                                  kernel::PacketBuffer* data);
extern EchoReplyHandler ping_echo_reply_hook;

// Counters 1 to 26 (index 0 unused).
enum IcmpMib : std::uint8_t {
    ICMP_IN_MSGS = 1, ICMP_IN_ERRORS, ICMP_IN_DEST_UNREACHS, ICMP_IN_TIME_EXCDS, ICMP_IN_PARM_PROBS,
    ICMP_IN_SRC_QUENCHS, ICMP_IN_REDIRECTS, ICMP_IN_ECHOS, ICMP_IN_ECHO_REPS, ICMP_IN_TIMESTAMPS,
    ICMP_IN_TIMESTAMP_REPS, ICMP_IN_ADDR_MASKS, ICMP_IN_ADDR_MASK_REPS,
    ICMP_OUT_MSGS, ICMP_OUT_ERRORS, ICMP_OUT_DEST_UNREACHS, ICMP_OUT_TIME_EXCDS, ICMP_OUT_PARM_PROBS,
    ICMP_OUT_SRC_QUENCHS, ICMP_OUT_REDIRECTS, ICMP_OUT_ECHOS, ICMP_OUT_ECHO_REPS, ICMP_OUT_TIMESTAMPS,
    ICMP_OUT_TIMESTAMP_REPS, ICMP_OUT_ADDR_MASKS, ICMP_OUT_ADDR_MASK_REPS,
    ICMP_MIB_COUNT = 27,
};
extern std::uint32_t icmp_mib[ICMP_MIB_COUNT];
extern const char* const icmp_mib_names[ICMP_MIB_COUNT];

// Settings, on at start.
extern std::uint16_t icmp_echo_accept;       // "ICMP echo response accept"
extern std::uint16_t icmp_memlow_quench;     // "Mem Low Source Quench"
extern std::uint16_t icmp_ttl_exceed_reply;  // "Ttl time exceed reply"
extern std::uint16_t icmp_trace_mode;

// Name tables and their lookup.
extern const char* const icmp_type_names[17];
extern const char* const icmp_unreach_names[14];
extern const char* const icmp_timex_names[2];
extern const char* const icmp_redirect_names[4];
const char* name_or_number(const char* const* table, unsigned entries, unsigned value);

void icmp_reset_for_test();
int icmp_command(int argc, char** argv, void* context);

} // namespace quoll::ip
