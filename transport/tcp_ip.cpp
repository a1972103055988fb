// TCP's connections to IP, routing and ICMP.
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/route.h"
#include "link/interface.h"
#include "transport/tcp.h"

namespace quoll::transport {

namespace {

// Joins TCP to the layers around it through hooks and handlers. tcp_connect_ip gives TCP its calls
// for sending, routes and host names, and gives IP, ICMP and the link layer their calls into TCP.
// Received packets and ICMP errors pass through small adapters that match the argument lists; a
// packet without an IP header is freed there.
void arrive(link::Interface* iface, const ip::IpHeader* header, PacketBuffer* data, int link_broadcast) {
    if (header == nullptr) {
        kernel::chain_free(data);
        return;
    }
    tcp_arrive(iface, header->source, header->destination, header->length,
               static_cast<std::uint8_t>(header->option_length), header->tos, header->congestion, data,
               link_broadcast, header->checksum_state);
}

void icmp_error(IpAddress sender, IpAddress source, IpAddress destination, std::uint8_t type, std::uint8_t code,
                PacketBuffer* chain) {
    tcp_icmp_notify(sender, source, destination, type, code, chain);
}

// One of this host's own addresses gives its interface without a route lookup. Null means no
// route, which tcp_open reports as TE_NO_ROUTE.
link::Interface* interface_towards(IpAddress remote) {
    if (link::Interface* own = link::find_interface_by_address(remote)) return own;
    ip::Route* route = ip::route_lookup(remote);
    return route ? route->iface : nullptr;
}

bool route_offloads(IpAddress remote) {
    if (link::find_interface_by_address(remote)) return false;
    ip::Route* route = ip::route_lookup(remote);
    if (!route || !route->iface) return false;
    // A forward interface replaces the route's own, so its offload flag decides.
    const link::Interface* out = route->iface->forward ? route->iface->forward : route->iface;
    return out->offload;
}

} // namespace

void tcp_connect_ip() {
    tcp_hooks.ip_output = ip::ip_transmit;
    tcp_hooks.route_mtu = ip::route_mtu;
    tcp_hooks.route_interface = interface_towards;
    tcp_hooks.route_offloads = route_offloads;
    ip::ip_protocol_handler_set(ip::IP_PROTO_TCP, arrive);
    ip::icmp_error_upcall_set(ip::IP_PROTO_TCP, icmp_error);
    link::link_hooks.tcp_params_reset = tcp_params_reset;
    link::link_hooks.tcp_params_free = tcp_params_free;
    link::link_hooks.tcp_command = tcp_interface_command;
    link::link_hooks.input_idle = tcp_flush_acks;
    tcp_hooks.resolve_name = link::resolve_host;
    // Settings already given to the loopback interface are kept.
    if (link::loopback_interface.tcp == nullptr) link::loopback_interface.tcp = &tcp_default_params;
}

} // namespace quoll::transport
