// Shared between the IP layer's files.
#pragma once

#include "ip/ip.h"
#include "kernel/packet_buffer.h"

namespace quoll::ip::detail {

// Reassembly: the complete datagram's data (header updated), or none while
// fragments are missing or when the fragment was dropped.
kernel::PacketBuffer* reassemble(IpHeader* header, kernel::PacketBuffer* data);
void reassembly_compact();
// Forwarding (step 8) of a checked datagram whose time to live is above 1.
int forward(IpHeader& header, kernel::PacketBuffer* data, bool changed, bool strict);
// Prints the reassembly list for "ip status"; -1 when output failed.
int reassembly_print();

// Large TCP segments (a chain marked with its segment size; data = the TCP
// header and payload): the segments it stands for on the wire.
std::uint32_t large_segment_count(const IpHeader& header, const kernel::PacketBuffer* data);
// Cuts it into those segments, each with its own IP and TCP header and a
// full checksum, and hands each to send (which takes the header and chain).
// Returns -1 when send refused one or a segment could not be built (then
// the rest is dropped).
int large_segment_cut(const IpHeader& header, kernel::PacketBuffer* data,
                      int (*send)(IpHeader& piece, kernel::PacketBuffer* chain, void* arg), void* arg);
// Writes the full transport checksum of a TCP or UDP datagram whose field
// holds only the pseudo-header sum (PACKET_CHECKSUM_PARTIAL).
void complete_transport_checksum(const IpHeader& header, kernel::PacketBuffer* data);

} // namespace quoll::ip::detail
