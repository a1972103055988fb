// The "network" process: every received frame and every datagram generated
// here passes through it, in arrival order.
#include "link/network.h"

#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/ethernet.h"
#include "link/interface.h"
#include "platform/packet_driver.h"

namespace quoll::link {

kernel::PacketQueue network_input_queue = nullptr;
void (*ip_input_hook)(Interface* iface, kernel::PacketBuffer* packet, int link_broadcast) = nullptr;

void interrupt_pool_top_up() {
    kernel::interrupt_pool_refill();
    // The drivers stop reading while the pool is empty; the frames wait in
    // their queues until it has buffers again.
    platform::packet_driver_gate_opened();
}

void frame_release(kernel::PacketBuffer* p) {
    if (p && !p->next && p->ref_count == 1 && !p->dup && p->size == kernel::Ibufsize &&
        kernel::Intqlen < kernel::interrupt_pool_target) {
        // Freed at interrupt level, a pool-sized buffer goes back to the pool.
        int state = kernel::interrupts_disable();
        kernel::chain_free(p);
        kernel::interrupts_restore(state);
        return;
    }
    kernel::chain_free(p);
}

namespace {

void dispatch(kernel::PacketBuffer* packet) {
    InputHeader header;
    if (kernel::chain_pull(&packet, &header, sizeof header) != sizeof header) {
        kernel::chain_free(packet);
        return;
    }
    Interface* iface = header.iface;
    if (iface) {
        ++iface->frames_received;
        iface->last_receive_time = kernel::clock_seconds();
    }
    if (link_hooks.trace_input) link_hooks.trace_input(iface, header.link_class, packet);
    switch (header.link_class) {
    case CLASS_IP:
    case CLASS_SLIP:
    case CLASS_SLFP:
        if (ip_input_hook)
            ip_input_hook(iface, packet, 0);
        else
            frame_release(packet);
        break;
    case CLASS_ETHERNET:
        ether_input(iface, packet);
        break;
    default:
        frame_release(packet);
        break;
    }
}

} // namespace

bool network_process_dispatching = false;

bool network_step() {
    interrupt_pool_top_up();
    kernel::PacketBuffer* packet = kernel::queue_take(&network_input_queue);
    if (!packet) return false;
    dispatch(packet);
    return true;
}

void network_process(int, void*, void*) {
    // Turns given to other processes since the last idle hook: a few, so that
    // an answer that waits for nothing still catches the acknowledgement, but
    // a busy system never holds it for long.
    constexpr int TURNS = 4;
    int turns_given = 0;
    for (;;) {
        // Frames the link layer drops refill the pool themselves while the
        // queue is worked off; the heap tops it up before each wait.
        if (!network_input_queue || kernel::Intqlen == 0) interrupt_pool_top_up();
        if (!network_input_queue && link_hooks.input_idle) {
            // The processes that the input woke run first: an answer they
            // send at once carries what the idle hook would send alone.
            if (turns_given < TURNS && kernel::detail::ready_queue) {
                ++turns_given;
                kernel::event_wait(nullptr);
                continue;
            }
            turns_given = 0;
            // A large frame still being cut is input of this batch.
            if (!platform::packet_driver_input_pending()) link_hooks.input_idle();
        }
        int state = kernel::interrupts_disable();
        while (!network_input_queue) kernel::event_wait(&network_input_queue);
        kernel::PacketBuffer* packet = kernel::queue_take(&network_input_queue);
        kernel::interrupts_restore(state);
        network_process_dispatching = true;
        dispatch(packet);
        network_process_dispatching = false;
        // A flood of input must not starve the other processes.
        kernel::event_wait(nullptr);
    }
}

} // namespace quoll::link
