// The network input queue and the "network" process.
#pragma once

#include <cstdint>

#include "kernel/packet_buffer.h"

namespace quoll::link {

extern kernel::PacketQueue network_input_queue;
// True while the network process hands a packet up: it runs the idle hook
// itself once the queue is empty, so the layers above need not.
extern bool network_process_dispatching;

void network_process(int, void*, void*);
// One round of the process without waiting: refill the pool and handle the
// first queued packet, if any. Returns false when the queue was empty.
bool network_step();
// Frees a frame that ends in the link layer; a buffer that came from the
// interrupt pool goes straight back to it while the pool is short.
void frame_release(kernel::PacketBuffer* packet);
// Tops up the interrupt pool and lets the drivers read again if it had run dry.
void interrupt_pool_top_up();

} // namespace quoll::link
