// The "network" process: takes packets off the network input queue in
// arrival order. Dispatch by link class comes with the interface table.
#include "link/network.h"

#include "kernel/process.h"

namespace quoll::link {

kernel::PacketQueue network_input_queue = nullptr;

void network_process(int, void*, void*) {
    for (;;) {
        while (!network_input_queue) kernel::event_wait(&network_input_queue);
        kernel::PacketBuffer* packet = kernel::queue_take(&network_input_queue);
        kernel::chain_free(packet);
    }
}

} // namespace quoll::link
