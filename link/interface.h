// The interface table: every network attachment of the host, the link
// encapsulations and the network input queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ip/address.h"
#include "kernel/packet_buffer.h"

namespace quoll::transport { struct TcpParams; }

namespace quoll::link {

struct Interface;
struct TraceFile;

using SendDatagram = int (*)(kernel::PacketBuffer* packet, Interface* iface, ip::IpAddress gateway, int precedence,
                             int delay, int throughput, int reliability);
using OutputFrame = int (*)(Interface* iface, const std::uint8_t* destination, const std::uint8_t* source,
                            std::uint16_t link_type, kernel::PacketBuffer* packet);
using TransmitFrame = int (*)(Interface* iface, kernel::PacketBuffer* packet);
using ShutDown = int (*)(Interface* iface);
using SetParameter = std::int32_t (*)(Interface* iface, int code, int set, std::int32_t value);
using ShowStatus = int (*)(Interface* iface);

struct Encapsulation {
    const char* name;
    SendDatagram send_datagram;
    OutputFrame output_frame;
    char* (*format_address)(char* buffer, const std::uint8_t* address);
    int (*parse_address)(std::uint8_t* out, const char* text);
    std::uint16_t arp_hardware_type;
    std::uint16_t address_length;
};
// Searched in order; ends with a row whose name is null.
extern const Encapsulation encapsulation_table[];

// Bits of the interface flag word owned by ARP and IP access control.
constexpr std::uint32_t IF_ARP_EAVESDROP = 0x0100; // learn every sender seen
constexpr std::uint32_t IF_ARP_POLL = 0x0200;      // re-check learned entries before they expire
constexpr std::uint32_t IF_IP_ACCESS = 0x0800;     // per-interface access list

struct Interface {
    Interface* next = nullptr;
    char* name = nullptr;
    char* description = nullptr;
    ip::IpAddress address = 0;
    ip::IpAddress broadcast = 0;
    std::uint32_t netmask = 0;
    std::uint16_t mtu = 0;
    std::uint32_t flags = 0;
    std::uint16_t trace_flags = 0;
    char* trace_file = nullptr;
    std::int16_t trace_socket = -1;
    std::uint32_t trace_serial = 0;     // which socket trace_socket named (sock::socket_same)
    TraceFile* trace_state = nullptr;   // a trace file's flush timer and waiting pcap records
    Interface* forward = nullptr;
    std::int16_t driver_slot = -1;
    SetParameter set_parameter = nullptr;
    ShutDown shut_down = nullptr;
    std::uint8_t* hardware_address = nullptr;
    transport::TcpParams* tcp = nullptr;
    std::uint16_t arp_hardware_type = 0;
    const Encapsulation* encapsulation = nullptr;
    SendDatagram send_datagram = nullptr;
    OutputFrame output_frame = nullptr;
    TransmitFrame transmit_frame = nullptr;
    ShowStatus show_status = nullptr;
    std::uint32_t ip_sent = 0;
    std::uint32_t frames_sent = 0;
    std::uint32_t ip_received = 0;
    std::uint32_t frames_received = 0;
    std::uint32_t last_send_time = 0;
    std::uint32_t last_receive_time = 0;
    // ARP cache entries that belong to this interface (bounded, see arp.h).
    std::uint32_t arp_entries = 0;
    // The device cuts large TCP segments and sums their checksums (the
    // host granted its driver offload): IP may hand it TCP datagrams of up
    // to 64 KB marked with their segment size.
    bool offload = false;
};

// Link classes of the input header.
constexpr std::uint16_t CLASS_IP = 0;
constexpr std::uint16_t CLASS_ETHERNET = 1;
constexpr std::uint16_t CLASS_SLIP = 6;
constexpr std::uint16_t CLASS_SLFP = 15;

struct InputHeader {
    Interface* iface = nullptr;
    std::uint16_t link_class = 0;
};
// Room in front of a received frame for its InputHeader.
constexpr std::uint16_t INPUT_HEADER_SPACE = sizeof(InputHeader);

extern Interface* interface_list;
extern Interface loopback_interface;

// Fills the interface hooks of the setting helpers; start-up calls it.
void interfaces_init();

Interface* find_interface(const char* name);
Interface* find_interface_by_address(ip::IpAddress address);
int set_encapsulation(Interface* iface, const char* name);
// Puts an InputHeader in front of the packet and appends it to the network
// input queue. At interrupt level the packet must have the room in front
// (INPUT_HEADER_SPACE); without it the packet is dropped.
void queue_input(Interface* iface, std::uint16_t link_class, kernel::PacketBuffer* packet);
int detach_interface(Interface* iface);
// Shutdown: every interface but the loopback one.
void detach_all_interfaces();

// A host argument: a dotted address, or a name for the resolver; 0 = unknown.
ip::IpAddress resolve_host(const char* text);
// Number of consecutive one bits from the top.
int mask_prefix_length(std::uint32_t mask);

int attach_command(int argc, char** argv, void* context);
int detach_command(int argc, char** argv, void* context);
int ifconfig_command(int argc, char** argv, void* context);
int param_command(int argc, char** argv, void* context);

// What later layers plug in. Each may be null: then the link layer does the
// least (frees the packet, leaves the routes, answers 0).
struct LinkHooks {
    // IP routing of a datagram generated here (ARP releases its held ones so); takes the packet.
    void (*ip_route_local)(kernel::PacketBuffer* datagram) = nullptr;
    // ICMP source quench about a datagram (which is still the caller's to free).
    void (*source_quench)(kernel::PacketBuffer* datagram) = nullptr;
    // Routing table: drop the route to target/bits if it uses iface (0 dropped, -1 none).
    int (*route_drop)(ip::IpAddress target, int bits, Interface* iface) = nullptr;
    // Add a route: target/bits, gateway 0, iface, metric 1, no expiry, private flag.
    void (*route_add)(ip::IpAddress target, int bits, Interface* iface, int is_private) = nullptr;
    // Detach: drop the default route if it uses iface, then every other route of iface.
    void (*routes_drop_interface)(Interface* iface) = nullptr;
    // Resolver lookup for a host name; 0 = not found.
    ip::IpAddress (*resolve_name)(const char* name) = nullptr;
    // The host's default address ("ip address"), for an attach without one.
    ip::IpAddress (*default_address)() = nullptr;
    // TCP settings: create or reset the interface's record to the defaults; free it.
    void (*tcp_params_reset)(Interface* iface) = nullptr;
    void (*tcp_params_free)(Interface* iface) = nullptr;
    // "ifconfig <if> tcp ...": argv[0] is "tcp"; context is the interface.
    int (*tcp_command)(int argc, char** argv, void* context) = nullptr;
    // The network input queue is empty and the network process is about to
    // wait (TCP sends the acknowledgements it gathered over the batch).
    void (*input_idle)() = nullptr;
    // The packet tracer: a frame in (with its link class) or out.
    void (*trace_input)(Interface* iface, std::uint16_t link_class, kernel::PacketBuffer* packet) = nullptr;
    void (*trace_output)(Interface* iface, std::uint16_t link_class, kernel::PacketBuffer* packet) = nullptr;
};
extern LinkHooks link_hooks;

// IP input for a received or looped-back datagram; takes the packet. Set by
// the IP layer; while it is null such datagrams are freed.
extern void (*ip_input_hook)(Interface* iface, kernel::PacketBuffer* packet, int link_broadcast);

} // namespace quoll::link
