// Ethernet II (DIX) headers on the wire and the text form of card addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quoll::link {

constexpr std::size_t ETHER_ADDRESS_LENGTH = 6;
constexpr std::size_t ETHER_HEADER_LENGTH = 14;
constexpr std::size_t ETHER_MIN_FRAME = 60;     // shortest frame on the wire, without the checksum
constexpr std::size_t ETHER_ADDRESS_TEXT = 18;  // "xx:xx:xx:xx:xx:xx" and its end

constexpr std::uint16_t ETHER_TYPE_IP = 0x0800;
constexpr std::uint16_t ETHER_TYPE_ARP = 0x0806;
constexpr std::uint16_t ETHER_TYPE_RARP = 0x8035;

using EtherAddress = std::array<std::uint8_t, ETHER_ADDRESS_LENGTH>;

constexpr EtherAddress ETHER_BROADCAST = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct EtherHeader {
    EtherAddress destination{};
    EtherAddress source{};
    std::uint16_t type = 0;
    bool operator==(const EtherHeader&) const = default;
};

// The header at the start of a frame; none when the frame is shorter than it.
std::optional<EtherHeader> parse_ether_header(std::span<const std::uint8_t> frame);
// Writes the 14 header bytes; returns the bytes written, 0 when out is too small.
std::size_t emit_ether_header(const EtherHeader& header, std::span<std::uint8_t> out);
// Zero bytes to append so that a frame of length bytes reaches the minimum.
std::size_t ether_padding(std::size_t length);

// The group bit: multicast, broadcast included.
bool is_ether_multicast(const EtherAddress& address);
bool is_ether_broadcast(const EtherAddress& address);

// "%02x:%02x:%02x:%02x:%02x:%02x" into buffer (at least ETHER_ADDRESS_TEXT
// bytes); returns buffer.
char* format_ether_address(char* buffer, const std::uint8_t* address);
// Reads up to six hexadecimal byte values, each followed by a colon, and stops
// early where no colon follows. Returns the bytes it did not fill (0 for all six).
int parse_ether_address(std::uint8_t* buffer, std::string_view text);

} // namespace quoll::link
