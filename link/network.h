// The network input queue and the "network" process.
#pragma once

#include "kernel/packet_buffer.h"

namespace quoll::link {

extern kernel::PacketQueue network_input_queue;

void network_process(int, void*, void*);

} // namespace quoll::link
