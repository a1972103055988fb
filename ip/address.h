// IP addresses, ports and their text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quoll::ip {

// Held in host order; the first byte of the dotted form is the most
// significant byte.
using IpAddress = std::uint32_t;

struct SocketAddress {
    IpAddress address = 0;
    std::uint16_t port = 0;
};

constexpr std::size_t IP_ADDRESS_TEXT = 25;    // format_ip_address's buffer
constexpr std::size_t DOTTED_QUAD_TEXT = 16;   // "255.255.255.255" and its end
constexpr std::size_t SOCKET_ADDRESS_TEXT = IP_ADDRESS_TEXT + 1 + 6;

// The resolver's address-to-name lookup, installed by the resolver: the name
// to show for an address, or null when translation is off or no name is known.
using AddressTranslator = const char* (*)(IpAddress address);
void set_address_translator(AddressTranslator translator);

// "%u.%u.%u.%u" into buffer; returns buffer.
char* format_dotted_quad(IpAddress address, std::span<char, DOTTED_QUAD_TEXT> buffer);
// The address's name (at most 24 characters) when the resolver translates it,
// else its dotted form; in a static buffer that the next call overwrites.
const char* format_ip_address(IpAddress address);
// Skips leading characters that are not digits, then reads up to four
// decimal parts separated by dots into the bytes from the top; missing bytes
// are 0. Each part contributes the low 16 bits of its value, sign-extended.
IpAddress parse_ip_address(std::string_view text);
// True for a text of only decimal digits, dots and square brackets, which host
// arguments take as an address rather than a name ("[10.0.0.1]" included).
bool is_dotted_address(std::string_view text);

// Hexadecimal digits accumulate, the letter x is skipped, anything else ends
// the number. parse_hex looks at seven bits of each character; parse_hex16
// at all eight.
std::uint32_t parse_hex(std::string_view text);
std::uint16_t parse_hex16(std::string_view text);

// The well-known name of a port, or null.
const char* port_name(std::uint16_t port);
// "%s:%s": the address as format_ip_address gives it and the port's name or
// number; in a static buffer that the next call overwrites.
const char* format_socket_address(const SocketAddress& socket_address);
// Writes "address:port" into out, the port by its name or number, cut to
// the room and ended as snprintf cuts.
void join_address_port(std::span<char> out, const char* address, std::uint16_t port);

} // namespace quoll::ip
