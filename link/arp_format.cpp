// ARP and reverse-ARP packets on the wire (RFC 826, RFC 903), Ethernet and IP only.
#include "link/arp_format.h"

#include <algorithm>

namespace quoll::link {

namespace {

// Converts ARP bodies between their 28 wire bytes and an ArpPacket. parse_arp checks size, types
// and lengths, stops at the first mismatch, and only then reads the opcode and addresses through
// the big-endian getters; emit_arp writes to the same offsets with the putters. The offsets hold
// only for 6-byte hardware and 4-byte protocol addresses: 8 + 6 = 14, 14 + 4 = 18, 18 + 6 = 24, 24
// + 4 = 28. No state is kept between calls.
constexpr std::size_t HARDWARE_TYPE = 0;
constexpr std::size_t PROTOCOL_TYPE = 2;
constexpr std::size_t HARDWARE_LENGTH = 4;
constexpr std::size_t PROTOCOL_LENGTH = 5;
constexpr std::size_t OPCODE = 6;
constexpr std::size_t SENDER_HARDWARE = 8;
constexpr std::size_t SENDER_PROTOCOL = 14;
constexpr std::size_t TARGET_HARDWARE = 18;
constexpr std::size_t TARGET_PROTOCOL = 24;

// Neither getter checks bounds; parse_arp must have compared the size with ARP_LENGTH first. Bytes
// 0x08 0x06 give 0x0806.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    // The top byte is widened to unsigned before the shift, since a promoted int could not hold
    // 0x80 << 24.
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    // The shift runs 24, 16, 8, 0, so 0xC0000202 is written as C0 00 02 02.
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

} // namespace

const char* to_string(ArpDefect defect) {
    switch (defect) {
    case ArpDefect::none: return "none";
    case ArpDefect::truncated: return "truncated";
    case ArpDefect::hardware_type: return "hardware type";
    case ArpDefect::protocol_type: return "protocol type";
    case ArpDefect::lengths: return "address lengths";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "?";
}

std::optional<ArpPacket> parse_arp(std::span<const std::uint8_t> body, ArpDefect& defect) {
    // The fixed part is checked before any address is read, so a short or
    // foreign packet is never taken for one with Ethernet addresses.
    if (body.size() < ARP_LENGTH) {
        defect = ArpDefect::truncated;
        return std::nullopt;
    }
    ArpPacket p;
    p.hardware_type = get16(body, HARDWARE_TYPE);
    p.protocol_type = get16(body, PROTOCOL_TYPE);
    p.hardware_length = body[HARDWARE_LENGTH];
    p.protocol_length = body[PROTOCOL_LENGTH];
    if (p.hardware_type != ARP_HARDWARE_ETHERNET) {
        defect = ArpDefect::hardware_type;
        return std::nullopt;
    }
    if (p.protocol_type != ARP_PROTOCOL_IP) {
        defect = ArpDefect::protocol_type;
        return std::nullopt;
    }
    // Both lengths must match because the copies below use fixed offsets and sizes, not the
    // lengths the packet claims.
    if (p.hardware_length != ETHER_ADDRESS_LENGTH || p.protocol_length != ARP_PROTOCOL_LENGTH) {
        defect = ArpDefect::lengths;
        return std::nullopt;
    }
    p.opcode = get16(body, OPCODE);
    std::copy_n(body.begin() + SENDER_HARDWARE, ETHER_ADDRESS_LENGTH, p.sender_hardware.begin());
    p.sender_protocol = get32(body, SENDER_PROTOCOL);
    std::copy_n(body.begin() + TARGET_HARDWARE, ETHER_ADDRESS_LENGTH, p.target_hardware.begin());
    p.target_protocol = get32(body, TARGET_PROTOCOL);
    defect = ArpDefect::none;
    return p;
}

std::optional<ArpPacket> parse_arp(std::span<const std::uint8_t> body) {
    ArpDefect defect;
    // The defect needs no initial value: parse_arp sets it on every path, success included.
    return parse_arp(body, defect);
}

std::size_t emit_arp(const ArpPacket& packet, std::span<std::uint8_t> out) {
    // Checked before the first write, so a buffer that is too small is left untouched.
    if (out.size() < ARP_LENGTH) return 0;
    put16(out, HARDWARE_TYPE, packet.hardware_type);
    put16(out, PROTOCOL_TYPE, packet.protocol_type);
    out[HARDWARE_LENGTH] = packet.hardware_length;
    out[PROTOCOL_LENGTH] = packet.protocol_length;
    put16(out, OPCODE, packet.opcode);
    std::copy(packet.sender_hardware.begin(), packet.sender_hardware.end(), out.begin() + SENDER_HARDWARE);
    put32(out, SENDER_PROTOCOL, packet.sender_protocol);
    std::copy(packet.target_hardware.begin(), packet.target_hardware.end(), out.begin() + TARGET_HARDWARE);
    put32(out, TARGET_PROTOCOL, packet.target_protocol);
    return ARP_LENGTH;
}

} // namespace quoll::link
