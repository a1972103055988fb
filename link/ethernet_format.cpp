// Ethernet II (DIX) headers on the wire and the text form of card addresses.
#include "link/ethernet_format.h"

#include <algorithm>
#include <cstdio>

#include "ip/address.h"

namespace quoll::link {

namespace {

// Reads and writes the 14-byte Ethernet header at fixed offsets and converts card addresses to and
// from text. The functions keep no state and work only on the caller's buffers; the header parser
// and emitter check the size before touching a byte, while the address text functions rely on the
// caller for room.
constexpr std::size_t DESTINATION = 0;
constexpr std::size_t SOURCE = 6;
constexpr std::size_t TYPE = 12;

} // namespace

std::optional<EtherHeader> parse_ether_header(std::span<const std::uint8_t> frame) {
    if (frame.size() < ETHER_HEADER_LENGTH) return std::nullopt;
    EtherHeader h;
    std::copy_n(frame.begin() + DESTINATION, ETHER_ADDRESS_LENGTH, h.destination.begin());
    std::copy_n(frame.begin() + SOURCE, ETHER_ADDRESS_LENGTH, h.source.begin());
    h.type = static_cast<std::uint16_t>(frame[TYPE] << 8 | frame[TYPE + 1]);
    return h;
}

std::size_t emit_ether_header(const EtherHeader& header, std::span<std::uint8_t> out) {
    if (out.size() < ETHER_HEADER_LENGTH) return 0;
    std::copy(header.destination.begin(), header.destination.end(), out.begin() + DESTINATION);
    std::copy(header.source.begin(), header.source.end(), out.begin() + SOURCE);
    out[TYPE] = static_cast<std::uint8_t>(header.type >> 8);
    out[TYPE + 1] = static_cast<std::uint8_t>(header.type);
    return ETHER_HEADER_LENGTH;
}

// An ARP frame of 14 + 28 = 42 bytes needs 18 more; one of 60 or longer needs none.
std::size_t ether_padding(std::size_t length) { return length < ETHER_MIN_FRAME ? ETHER_MIN_FRAME - length : 0; }

bool is_ether_multicast(const EtherAddress& address) { return (address[0] & 1) != 0; }

bool is_ether_broadcast(const EtherAddress& address) { return address == ETHER_BROADCAST; }

char* format_ether_address(char* buffer, const std::uint8_t* address) {
    // Six pairs of digits, five colons and the terminator make exactly 18 bytes, so nothing is cut
    // off.
    std::snprintf(buffer, ETHER_ADDRESS_TEXT, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2],
                  address[3], address[4], address[5]);
    return buffer;
}

// Bytes that are not reached keep their old contents: "02:0a" fills two and returns 4. Text after
// the sixth value is ignored.
int parse_ether_address(std::uint8_t* buffer, std::string_view text) {
    int filled = 0;
    while (filled < static_cast<int>(ETHER_ADDRESS_LENGTH)) {
        buffer[filled++] = static_cast<std::uint8_t>(ip::parse_hex16(text));
        std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return static_cast<int>(ETHER_ADDRESS_LENGTH) - filled;
}

} // namespace quoll::link
