// ARP and reverse-ARP packets on the wire (RFC 826, RFC 903), Ethernet and IP only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ip/address.h"
#include "link/ethernet_format.h"

namespace quoll::link {

constexpr std::size_t ARP_LENGTH = 28;
constexpr std::uint16_t ARP_HARDWARE_ETHERNET = 1;
constexpr std::uint16_t ARP_PROTOCOL_IP = 0x0800;
constexpr std::uint8_t ARP_PROTOCOL_LENGTH = 4;

constexpr std::uint16_t ARP_REQUEST = 1;
constexpr std::uint16_t ARP_REPLY = 2;
constexpr std::uint16_t RARP_REQUEST = 3;
constexpr std::uint16_t RARP_REPLY = 4;

struct ArpPacket {
    std::uint16_t hardware_type = ARP_HARDWARE_ETHERNET;
    std::uint16_t protocol_type = ARP_PROTOCOL_IP;
    std::uint8_t hardware_length = ETHER_ADDRESS_LENGTH;
    std::uint8_t protocol_length = ARP_PROTOCOL_LENGTH;
    std::uint16_t opcode = 0;
    EtherAddress sender_hardware{};
    ip::IpAddress sender_protocol = 0;
    EtherAddress target_hardware{};
    ip::IpAddress target_protocol = 0;
    bool operator==(const ArpPacket&) const = default;
};

// Why a packet is not one this system takes: anything but a whole 28-byte
// body for Ethernet (type 1, length 6) and IP (0x0800, length 4).
enum class ArpDefect { none, truncated, hardware_type, protocol_type, lengths };
const char* to_string(ArpDefect defect);

// The packet at the start of body (bytes past the 28 are the frame's padding
// and ignored); none, with the defect, for any other packet.
std::optional<ArpPacket> parse_arp(std::span<const std::uint8_t> body, ArpDefect& defect);
std::optional<ArpPacket> parse_arp(std::span<const std::uint8_t> body);
// Writes the 28 bytes; returns the bytes written, 0 when out is too small.
// Type and length fields are written as the record holds them.
std::size_t emit_arp(const ArpPacket& packet, std::span<std::uint8_t> out);

} // namespace quoll::link
