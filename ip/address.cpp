// IP addresses, ports and their text forms.
#include "ip/address.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace quoll::ip {

namespace {

// Converts IP addresses, ports and hex numbers to and from text. Formatting an address first asks
// the optional translator for a name and falls back to the dotted quad; a socket address adds the
// port's service name or number. The parsers report no errors: they stop at what they can't read
// and return the value gathered so far. format_ip_address and format_socket_address return static
// buffers that their next call overwrites.
AddressTranslator address_translator = nullptr;

struct PortName {
    std::uint16_t port;
    const char* name;
};

constexpr PortName PORT_NAMES[] = {
    {7, "echo"},      {9, "discard"}, {20, "ftpd"},   {21, "ftp"},     {23, "telnet"},
    {25, "smtp"},     {37, "time"},   {53, "domain"}, {69, "tftpd"},   {79, "finger"},
    {80, "http"},     {87, "ttylink"}, {109, "pop2"}, {110, "pop3"},   {113, "ident"},
    {119, "nntp"},    {520, "rip"},   {1234, "remote"}, {3600, "convers"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// atoi as a 16-bit machine computes it: leading white space, an optional
// sign, then digits; the value wraps at 16 bits.
std::int16_t atoi16(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::uint16_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i)
        value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(text[i] - '0'));
    // Negating in unsigned arithmetic is well defined for each value, so "-1" becomes 0xFFFF and
    // returns as -1.
    if (negative) value = static_cast<std::uint16_t>(0u - value);
    return static_cast<std::int16_t>(value);
}

int hex_value(unsigned c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The mask is applied to each character before it is judged; 0x7F drops the top bit, 0xFF keeps
// all eight. Digits beyond the width of T push the oldest ones out: "12345" read into 16 bits
// gives 0x2345.
template <typename T>
T parse_hex_bits(std::string_view text, unsigned char mask) {
    T value = 0;
    for (char ch : text) {
        unsigned c = static_cast<unsigned char>(ch) & mask;
        // Skipping x lets a "0x" prefix through: "0x1F" reads 0, skips x, then yields 0x1F. An
        // uppercase X ends the number.
        if (c == 'x') continue;
        int digit = hex_value(c);
        if (digit < 0) break;
        value = static_cast<T>((value << 4) | static_cast<T>(digit));
    }
    return value;
}

} // namespace

// Passing null turns translation off, and addresses are again shown as numbers.
void set_address_translator(AddressTranslator translator) { address_translator = translator; }

// Written by hand: every log line and peer text takes one.
char* format_dotted_quad(IpAddress address, std::span<char, DOTTED_QUAD_TEXT> buffer) {
    char* p = buffer.data();
    // Octets go out from the top: 0xC0A80001 becomes 192.168.0.1. Each is at most 255, so three
    // characters suffice and to_chars cannot fail.
    for (int shift = 24; shift >= 0; shift -= 8) {
        p = std::to_chars(p, p + 3, (address >> shift) & 0xFF).ptr;
        *p++ = shift ? '.' : '\0';
    }
    return buffer.data();
}

const char* format_ip_address(IpAddress address) {
    static char buffer[IP_ADDRESS_TEXT];
    if (address_translator) {
        // A null from the translator means it has no name for this address, and the dotted quad is
        // used.
        if (const char* name = address_translator(address)) {
            std::snprintf(buffer, sizeof buffer, "%.24s", name);
            return buffer;
        }
    }
    return format_dotted_quad(address, std::span<char, DOTTED_QUAD_TEXT>(buffer, DOTTED_QUAD_TEXT));
}

IpAddress parse_ip_address(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !is_digit(text[i])) ++i;
    text.remove_prefix(i);
    IpAddress address = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // The part is sign-extended to 32 bits before it is shifted in.
        auto part = static_cast<std::uint32_t>(static_cast<std::int32_t>(atoi16(text)));
        address |= part << shift;
        std::size_t dot = text.find('.');
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return address;
}

// Checks the characters only, not the shape, so "10.1" passes as well as a full quad.
bool is_dotted_address(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c) && c != '.' && c != '[' && c != ']') return false;
    return true;
}

std::uint32_t parse_hex(std::string_view text) { return parse_hex_bits<std::uint32_t>(text, 0x7F); }

std::uint16_t parse_hex16(std::string_view text) { return parse_hex_bits<std::uint16_t>(text, 0xFF); }

const char* port_name(std::uint16_t port) {
    // Unlisted ports give null, which callers must handle; join_address_port prints the number
    // instead.
    for (const auto& p : PORT_NAMES)
        if (p.port == port) return p.name;
    return nullptr;
}

void join_address_port(std::span<char> out, const char* address, std::uint16_t port) {
    if (out.empty()) return;
    // Holds the largest port, 65535, with its terminator. It must outlive name, which may point
    // into it.
    char number[8];
    const char* name = port_name(port);
    if (!name) {
        *std::to_chars(number, number + sizeof number - 1, port).ptr = 0;
        name = number;
    }
    std::size_t at = 0;
    // Stops one short of the end, so overlong text is cut and the terminator still fits.
    auto put = [&](const char* text) {
        while (*text && at + 1 < out.size()) out[at++] = *text++;
    };
    put(address);
    put(":");
    put(name);
    out[at] = 0;
}

const char* format_socket_address(const SocketAddress& socket_address) {
    static char buffer[SOCKET_ADDRESS_TEXT];
    // This also overwrites the buffer of format_ip_address, so a pointer from an earlier call to
    // that now shows this address.
    join_address_port(buffer, format_ip_address(socket_address.address), socket_address.port);
    return buffer;
}

} // namespace quoll::ip
