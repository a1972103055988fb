// The network input queue and the "network" process.
#pragma once

#include <cstdint>

#include "kernel/packet_buffer.h"

namespace quoll::link {

extern kernel::PacketQueue network_input_queue;

void network_process(int, void*, void*);
// One round of the process without waiting: refill the pool and handle the
// first queued packet, if any. Returns false when the queue was empty.
bool network_step();
// Tops up the interrupt pool and lets the drivers read again if it had run dry.
void interrupt_pool_top_up();

} // namespace quoll::link
