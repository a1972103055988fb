// Shared between the IP layer's files.
#pragma once

#include "ip/ip.h"

namespace quoll::ip::detail {

// Reassembly: the complete datagram's data (header updated), or none while
// fragments are missing or when the fragment was dropped.
kernel::PacketBuffer* reassemble(IpHeader* header, kernel::PacketBuffer* data);
void reassembly_compact();
// Forwarding (step 8) of a checked datagram whose time to live is above 1.
int forward(IpHeader& header, kernel::PacketBuffer* data, bool changed, bool strict);
// Prints the reassembly list for "ip status"; -1 when output failed.
int reassembly_print();

} // namespace quoll::ip::detail
