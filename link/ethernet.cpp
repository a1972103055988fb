// Ethernet II framing over the packet driver.
#include "link/ethernet.h"

#include <cstddef>
#include <cstring>

#include "link/arp.h"
#include "link/interface.h"
#include "link/network.h"

namespace quoll::link {

// Frames outgoing packets and sorts incoming ones. On the way out ether_send turns the next hop
// into a card address, through ARP unless it is the interface's broadcast address, and
// ether_output puts the 14-byte header in front and passes the frame to the driver. On the way in
// ether_input strips that header, drops frames addressed to other stations and hands the rest to
// IP or ARP by type. Each function takes over the packet it is given, so callers must not touch it
// afterwards.
EtherStats ether_stats;

int ether_output(Interface* iface, const std::uint8_t* destination, const std::uint8_t* source, std::uint16_t type,
                 kernel::PacketBuffer* packet) {
    kernel::PacketBuffer* b = packet;
    // The header may be written in place only if nobody else shares the buffer and at least 14
    // bytes are free before data; otherwise it would overwrite another holder's bytes or run off
    // the front.
    if (b && b->ref_count == 1 && b->dup == nullptr && b->data && b->data - b->area() >= static_cast<std::ptrdiff_t>(ETHER_HEADER_LENGTH)) {
        b->data -= ETHER_HEADER_LENGTH;
        b->count = static_cast<std::uint16_t>(b->count + ETHER_HEADER_LENGTH);
    } else {
        // No room in front: a header buffer of its own, without waiting.
        b = kernel::buffer_alloc(ETHER_HEADER_LENGTH);
        if (!b) {
            // The packet is freed on failure too, so a caller that gets -1 has nothing left to
            // release.
            kernel::chain_free(packet);
            return -1;
        }
        b->count = ETHER_HEADER_LENGTH;
        b->next = packet;
        if (packet) kernel::buffer_marks_copy(b, packet);
    }
    std::memcpy(b->data, destination, ETHER_ADDRESS_LENGTH);
    std::memcpy(b->data + ETHER_ADDRESS_LENGTH, source, ETHER_ADDRESS_LENGTH);
    kernel::write_be16(b->data + 2 * ETHER_ADDRESS_LENGTH, type);
    if (!iface || !iface->transmit_frame) {
        kernel::chain_free(b);
        return -1;
    }
    return iface->transmit_frame(iface, b);
}

int ether_send(kernel::PacketBuffer* packet, Interface* iface, ip::IpAddress gateway, int, int, int, int) {
    if (!iface || !iface->hardware_address) {
        kernel::chain_free(packet);
        return -1;
    }
    // The broadcast address has no single owner to ask for, so it skips ARP and goes straight to
    // the all-ones card address.
    if (gateway == iface->broadcast)
        return ether_output(iface, ETHER_BROADCAST.data(), iface->hardware_address, ETHER_TYPE_IP, packet);
    const std::uint8_t* hardware = arp_resolve(iface, ARP_HARDWARE_ETHERNET, gateway, packet);
    if (!hardware) return 0; // held (or dropped) by ARP
    return ether_output(iface, hardware, iface->hardware_address, ETHER_TYPE_IP, packet);
}

void ether_input(Interface* iface, kernel::PacketBuffer* packet) {
    std::uint8_t raw[ETHER_HEADER_LENGTH];
    if (kernel::chain_pull(&packet, raw, ETHER_HEADER_LENGTH) != ETHER_HEADER_LENGTH) {
        ++ether_stats.runts;
        frame_release(packet);
        return;
    }
    // The result needs no check, since raw holds exactly the 14 bytes a header takes.
    auto header = parse_ether_header(raw);
    // Without an interface or card address nothing counts as our own, and only broadcast frames
    // get through.
    const bool own = iface && iface->hardware_address &&
                     std::memcmp(header->destination.data(), iface->hardware_address, ETHER_ADDRESS_LENGTH) == 0;
    if (!own && !is_ether_broadcast(header->destination)) {
        ++ether_stats.not_ours;
        frame_release(packet);
        return;
    }
    switch (header->type) {
    case ETHER_TYPE_IP:
        if (ip_input_hook)
            ip_input_hook(iface, packet, header->destination[0] & 1);
        else
            frame_release(packet);
        break;
    case ETHER_TYPE_ARP:
    case ETHER_TYPE_RARP:
        arp_input(iface, packet);
        break;
    default:
        ++ether_stats.unknown_type;
        frame_release(packet);
        break;
    }
}

} // namespace quoll::link
