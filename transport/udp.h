// UDP: datagram endpoints (UCBs) for the socket layer and the route tracer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ip/address.h"
#include "ip/ip.h"
#include "kernel/packet_buffer.h"
#include "transport/transport_error.h"

namespace quoll::link { struct Interface; }

namespace quoll::transport {

constexpr std::uint16_t UDP_HEADER_LENGTH = 8;
// Datagrams a UCB holds unread; more are dropped and counted in udpInErrors.
constexpr std::uint16_t UDP_RECEIVE_QUEUE_MAX = 64;

struct UdpHeader {
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint16_t length = 0;   // header + data
    std::uint16_t checksum = 0; // 0: none sent
};

std::optional<UdpHeader> parse_udp_header(std::span<const std::uint8_t> bytes);
std::size_t emit_udp_header(const UdpHeader& header, std::span<std::uint8_t> out);
// Header in front of the data with the checksum over the pseudo-header (a
// computed 0 is sent as 0xFFFF); none when no buffer (chain freed).
kernel::PacketBuffer* encode_udp_header(const UdpHeader& header, const ip::PseudoHeader& pseudo,
                                        kernel::PacketBuffer* chain);
// Takes 8 bytes off; -1 when fewer were there.
int decode_udp_header(UdpHeader* header, kernel::PacketBuffer** chain);

struct UCB;
// (receiving interface, UCB, datagrams queued), after each arrival.
using UdpUpcall = void (*)(link::Interface* iface, UCB* ucb, std::uint16_t queued);

struct UCB {
    UCB* next = nullptr;
    ip::SocketAddress local;
    UdpUpcall receive_upcall = nullptr;
    kernel::PacketQueue receive_queue = nullptr; // sender's SocketAddress (6 bytes) in front of each datagram
    std::uint16_t rcvcnt = 0;
    std::int16_t user = -1;                      // the socket number
    std::uint16_t handle = 0;                    // unique among live UCBs
};

extern UCB* ucb_list;

enum UdpMib : std::uint8_t {
    UDP_IN_DATAGRAMS = 1,
    UDP_NO_PORTS,
    UDP_IN_ERRORS,
    UDP_OUT_DATAGRAMS,
    UDP_MIB_COUNT = 5,
};
extern std::uint32_t udp_mib[UDP_MIB_COUNT];
extern const char* const udp_mib_names[UDP_MIB_COUNT];

// None with TransportError 1 when a UCB already matches the local socket.
UCB* udp_open(const ip::SocketAddress& local, UdpUpcall upcall);
// Bytes sent including the header, or 0 with TransportError 4 (chain freed).
int udp_send(const ip::SocketAddress& local, const ip::SocketAddress& remote, std::uint8_t tos, std::uint8_t ttl,
             kernel::PacketBuffer* data, std::uint16_t length, std::uint16_t identification, int dont_fragment);
// Data length of the datagram taken, or -1 with TransportError 2 (no UCB) or
// 5 (nothing queued). Sender and data are stored when asked for.
int udp_receive(UCB* ucb, ip::SocketAddress* sender, kernel::PacketBuffer** data);
// 0, or -1 with TransportError 7 when the UCB is not on the list.
int udp_close(UCB* ucb);
// The IP protocol 17 handler.
void udp_arrive(link::Interface* iface, const ip::IpHeader* header, kernel::PacketBuffer* data, int link_broadcast);
// Memory-pressure hook: compacts every receive queue.
void udp_compact_buffers(int red);
// The operator's handle of a UCB.
std::uint16_t ucb_handle(const UCB* ucb);

void udp_reset_for_test();
int udp_command(int argc, char** argv, void* context);
// One UCB's line of "udp status".
int udp_status_line(const UCB* ucb);

} // namespace quoll::transport
