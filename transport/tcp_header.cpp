// TCP header encode and decode, and the segment checksum.
#include <algorithm>
#include <cstring>

#include "ip/ip.h"
#include "transport/tcp.h"

namespace quoll::transport {

using kernel::read_be16;
using kernel::read_be32;
using kernel::write_be16;
using kernel::write_be32;

namespace {

// Room left in front of a header buffer for the IP and link headers.
constexpr std::uint16_t HEADROOM = 60 + 16;

// Turns TcpHeader fields into wire bytes and back, and sums segments. Going out, tcp_header_encode
// sizes the header, allocates a buffer, has emit_tcp_header fill it and patches in the checksum.
// Coming in, tcp_header_decode gathers bytes from a chain, parse_tcp_header fills the struct, and
// the header is then pulled off the chain. Both ways option_length counts raw option bytes; when
// sending without them, a non-zero mss stands for a lone MSS option.
std::uint8_t flag_byte(const TcpHeader& h) {
    std::uint8_t f = 0;
    if (h.congestion) f |= TCP_FLAG_CONGESTION;
    if (h.urg) f |= TCP_FLAG_URG;
    if (h.ack) f |= TCP_FLAG_ACK;
    if (h.psh) f |= TCP_FLAG_PSH;
    if (h.rst) f |= TCP_FLAG_RST;
    if (h.syn) f |= TCP_FLAG_SYN;
    if (h.fin) f |= TCP_FLAG_FIN;
    return f;
}

} // namespace

// Raw options win over mss. emit_tcp_header repeats this choice to decide what it writes, so
// change both together.
std::uint16_t tcp_header_size(const TcpHeader& header) {
    if (header.option_length >= 1 && header.option_length <= TCP_OPTIONS_MAX)
        return static_cast<std::uint16_t>(TCP_HEADER_MIN + header.option_length);
    return header.mss != 0 ? TCP_SYN_HEADER : TCP_HEADER_MIN;
}

namespace {

// Calls seen(kind, length, option) for each option of a raw list: kinds 0
// (end) and 1 (filler) by their rules, the rest by their length byte (below
// 2 counts as 2); an option that would run past the list ends the walk.
template <typename Seen>
void walk_options(std::span<const std::uint8_t> options, Seen seen) {
    std::size_t i = 0;
    while (i < options.size()) {
        std::uint8_t kind = options[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= options.size()) break; // no room for the length byte
        // Taking at least 2 keeps the walk moving: a length byte of 0 would otherwise loop on the
        // same option forever.
        std::size_t length = std::max<std::size_t>(options[i + 1], 2);
        if (i + length > options.size()) break; // would run past the header
        seen(kind, length, &options[i]);
        i += length;
    }
}

} // namespace

// Gives 0 when there is no well-formed MSS option; the last one wins if it is repeated. Bytes 2,
// 4, 5, 180 give 5 * 256 + 180 = 1460.
std::uint16_t tcp_options_mss(std::span<const std::uint8_t> options) {
    std::uint16_t mss = 0;
    walk_options(options, [&](std::uint8_t kind, std::size_t length, const std::uint8_t* o) {
        if (kind == 2 && length == 4) mss = read_be16(o + 2);
    });
    return mss;
}

// -1 means the option is absent, which differs from a shift of 0, where scaling is offered.
std::int8_t tcp_options_window_scale(std::span<const std::uint8_t> options) {
    std::int8_t shift = -1;
    walk_options(options, [&](std::uint8_t kind, std::size_t length, const std::uint8_t* o) {
        // A shift above 14 is taken as 14 (RFC 7323 2.3).
        if (kind == 3 && length == 3) shift = static_cast<std::int8_t>(std::min<int>(o[2], TCP_SCALE_MAX));
    });
    return shift;
}

// Finds the smallest shift that fits the window in 16 bits, up to the cap. 262144 >> 2 is 65536,
// still one too many, so it gives 3.
std::uint8_t tcp_window_shift(std::uint32_t window) {
    std::uint8_t shift = 0;
    while (shift < TCP_SCALE_MAX && (window >> shift) > 0xffff) ++shift;
    return shift;
}

// Returns the header length with options, or -1 with *header untouched, as the fields are gathered
// in a local copy first. The checksum is read but not verified.
int parse_tcp_header(std::span<const std::uint8_t> bytes, TcpHeader* header) {
    if (header == nullptr || bytes.size() < TCP_HEADER_MIN) return -1;
    const std::uint8_t* p = bytes.data();
    // The top four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes, 12 of them options. Four
    // bits cannot exceed 60 bytes, which bounds the options copied below to 40.
    int length = (p[12] >> 4) * 4;
    if (length < TCP_HEADER_MIN || static_cast<std::size_t>(length) > bytes.size()) return -1;
    TcpHeader h;
    h.source = read_be16(p);
    h.destination = read_be16(p + 2);
    h.sequence = read_be32(p + 4);
    h.acknowledgement = read_be32(p + 8);
    std::uint8_t f = p[13];
    h.congestion = (f & TCP_FLAG_CONGESTION) != 0;
    h.urg = (f & TCP_FLAG_URG) != 0;
    h.ack = (f & TCP_FLAG_ACK) != 0;
    h.psh = (f & TCP_FLAG_PSH) != 0;
    h.rst = (f & TCP_FLAG_RST) != 0;
    h.syn = (f & TCP_FLAG_SYN) != 0;
    h.fin = (f & TCP_FLAG_FIN) != 0;
    h.window = read_be16(p + 14);
    h.checksum = read_be16(p + 16);
    h.urgent = read_be16(p + 18);
    h.option_length = static_cast<std::int8_t>(length - TCP_HEADER_MIN);
    if (h.option_length > 0) {
        std::memcpy(h.options, p + TCP_HEADER_MIN, static_cast<std::size_t>(h.option_length));
        const std::span<const std::uint8_t> options(h.options, static_cast<std::size_t>(h.option_length));
        h.mss = tcp_options_mss(options);
        h.window_scale = tcp_options_window_scale(options);
    }
    *header = h;
    return length;
}

// Returns 0 without writing when out is too small. The checksum is written as it stands in h.
std::size_t emit_tcp_header(const TcpHeader& h, std::span<std::uint8_t> out) {
    std::uint16_t length = tcp_header_size(h);
    if (out.size() < length) return 0;
    std::uint8_t* p = out.data();
    write_be16(p, h.source);
    write_be16(p + 2, h.destination);
    write_be32(p + 4, h.sequence);
    write_be32(p + 8, h.acknowledgement);
    // The length is stored in 32-bit words, so option_length has to be a multiple of 4: 28 bytes
    // give 7, stored as 0x70.
    p[12] = static_cast<std::uint8_t>((length / 4) << 4);
    p[13] = flag_byte(h);
    write_be16(p + 14, h.window);
    write_be16(p + 16, h.checksum);
    write_be16(p + 18, h.urgent);
    if (h.option_length >= 1 && h.option_length <= TCP_OPTIONS_MAX) {
        std::memcpy(p + TCP_HEADER_MIN, h.options, static_cast<std::size_t>(h.option_length));
    } else if (h.mss != 0) {
        p[20] = 2;
        p[21] = 4;
        write_be16(p + 22, h.mss);
    }
    return length;
}

std::uint16_t tcp_checksum(const TcpPseudoHeader* pseudo, const PacketBuffer* chain, std::uint32_t length) {
    // The one's-complement sum itself (IP's routine gives its complement).
    ip::PseudoHeader p;
    if (pseudo != nullptr) {
        p.source = pseudo->source;
        p.destination = pseudo->destination;
        p.protocol = pseudo->protocol;
        p.length = pseudo->length;
    }
    const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(length, 65535));
    return static_cast<std::uint16_t>(~ip::internet_checksum(pseudo ? &p : nullptr, chain, n));
}

// On failure it returns null and data still belongs to the caller; on success data hangs behind
// the new header buffer. A null pseudo sends header->checksum unchanged, which tcp_transmit uses
// for large segments.
PacketBuffer* tcp_header_encode(TcpHeader* header, PacketBuffer* data, const TcpPseudoHeader* pseudo) {
    if (header == nullptr) return nullptr;
    std::uint16_t length = tcp_header_size(*header);
    PacketBuffer* h = kernel::buffer_alloc(static_cast<std::uint16_t>(HEADROOM + length));
    if (h == nullptr) return nullptr;
    h->data += HEADROOM;
    h->count = length;
    h->next = data;
    // The checksum field has to be zero while the segment is summed.
    if (pseudo != nullptr) header->checksum = 0;
    emit_tcp_header(*header, std::span<std::uint8_t>(h->data, length));
    if (pseudo != nullptr) {
        std::uint32_t total = length;
        for (const PacketBuffer* b = data; b != nullptr; b = b->next) total += b->count;
        TcpPseudoHeader ph = *pseudo;
        ph.length = static_cast<std::uint16_t>(total);
        // tcp_checksum gives the plain sum, so it is complemented here: 0x1234 is stored as
        // 0xedcb.
        std::uint16_t sum = static_cast<std::uint16_t>(~tcp_checksum(&ph, h, total));
        header->checksum = sum;
        write_be16(h->data + 16, sum);
    }
    return h;
}

// On -1 the chain is left whole; on success it starts at the payload. Copying first lets a header
// split over several buffers be parsed in one piece.
int tcp_header_decode(TcpHeader* header, PacketBuffer** chain) {
    if (header == nullptr || chain == nullptr || *chain == nullptr) return -1;
    std::uint8_t bytes[TCP_HEADER_MIN + TCP_OPTIONS_MAX];
    // Copy out up to 60 bytes without consuming, then parse.
    std::size_t have = 0;
    for (const PacketBuffer* b = *chain; b != nullptr && have < sizeof bytes; b = b->next) {
        std::size_t n = std::min<std::size_t>(b->count, sizeof bytes - have);
        std::memcpy(bytes + have, b->data, n);
        have += n;
    }
    int length = parse_tcp_header(std::span<const std::uint8_t>(bytes, have), header);
    if (length < 0) return -1;
    kernel::chain_pull(chain, nullptr, static_cast<std::uint16_t>(length));
    return length;
}

} // namespace quoll::transport
