// The interface table: every network attachment of the host, the link
// encapsulations and the network input queue.
#pragma once

#include <cstdint>

#include "ip/address.h"
#include "kernel/packet_buffer.h"

namespace quoll::transport { struct TcpParams; }

namespace quoll::link {

struct Interface;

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
    const char* (*format_address)(const std::uint8_t* address);
    int (*parse_address)(std::uint8_t* out, const char* text);
    std::uint16_t arp_hardware_type;
    std::uint16_t address_length;
};
extern const Encapsulation encapsulation_table[];

// Interface flag bits used by other Parts.
constexpr std::uint32_t IFF_ARP_PROXY = 0x0100;    // answer ARP for published entries
constexpr std::uint32_t IFF_ARP_LEARN = 0x0200;
constexpr std::uint32_t IFF_IP_ACCESS = 0x0800;    // per-interface access list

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

extern Interface* interface_list;
extern Interface loopback_interface;

Interface* find_interface(const char* name);
Interface* find_interface_by_address(ip::IpAddress address);
int set_encapsulation(Interface* iface, const char* name);
// Puts an InputHeader in front of the packet and appends it to the network
// input queue; callable at interrupt level.
void queue_input(Interface* iface, std::uint16_t link_class, kernel::PacketBuffer* packet);
int detach_interface(Interface* iface);

int attach_command(int argc, char** argv, void* context);
int detach_command(int argc, char** argv, void* context);
int ifconfig_command(int argc, char** argv, void* context);
int param_command(int argc, char** argv, void* context);

} // namespace quoll::link
