// TEMPORARY: weak stand-ins for the interface table until it lands; the
// interface table's own definitions replace them.
#include <cstring>

#include "link/interface.h"
#include "link/network.h"

namespace quoll::link {

// Keeps received packets and interface lookups working with a plain linked list: both finders walk
// interface_list and give null when nothing matches, and queue_input tags a packet and appends it
// to network_input_queue.
__attribute__((weak)) Interface* interface_list = nullptr;
__attribute__((weak)) Interface loopback_interface;

__attribute__((weak)) Interface* find_interface(const char* name) {
    for (Interface* i = interface_list; i != nullptr; i = i->next)
        if (i->name != nullptr && name != nullptr && std::strcmp(i->name, name) == 0) return i;
    return nullptr;
}

__attribute__((weak)) Interface* find_interface_by_address(ip::IpAddress address) {
    for (Interface* i = interface_list; i != nullptr; i = i->next)
        if (i->address == address) return i;
    return nullptr;
}

__attribute__((weak)) void queue_input(Interface* iface, std::uint16_t link_class, kernel::PacketBuffer* packet) {
    // The header goes in front of the packet, so the interface and link class travel with it
    // through the queue. Copying it with memcpy needs no alignment of b->data.
    kernel::PacketBuffer* b = kernel::chain_push_header(packet, sizeof(InputHeader));
    InputHeader header{iface, link_class};
    std::memcpy(b->data, &header, sizeof header);
    kernel::queue_append(&network_input_queue, b);
}

} // namespace quoll::link
