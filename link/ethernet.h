// The "Ethernet" encapsulation: sending datagrams to a next hop, framing,
// and receiving and demultiplexing frames.
#pragma once

#include <cstdint>

#include "ip/address.h"
#include "kernel/packet_buffer.h"
#include "link/ethernet_format.h"

namespace quoll::link {

struct Interface;

int ether_send(kernel::PacketBuffer* packet, Interface* iface, ip::IpAddress gateway, int precedence, int delay,
               int throughput, int reliability);
int ether_output(Interface* iface, const std::uint8_t* destination, const std::uint8_t* source, std::uint16_t type,
                 kernel::PacketBuffer* packet);
void ether_input(Interface* iface, kernel::PacketBuffer* packet);

// Frames ether_input dropped, by reason.
struct EtherStats {
    std::uint32_t runts = 0;        // shorter than the header
    std::uint32_t not_ours = 0;     // another station's or a multicast address
    std::uint32_t unknown_type = 0; // neither IP, ARP nor reverse ARP
};
extern EtherStats ether_stats;

} // namespace quoll::link
