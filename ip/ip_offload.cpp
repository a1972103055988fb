// Large TCP segments of this host's own, for interfaces whose device cuts
// them, and the transport checksums such a device left to be completed.
#include <algorithm>

#include "ip/detail/chain_bytes.h"
#include "ip/detail/ip_internal.h"

namespace quoll::ip::detail {

using kernel::PacketBuffer;

namespace {

constexpr std::uint16_t TCP_CHECKSUM_AT = 16;
constexpr std::uint16_t UDP_CHECKSUM_AT = 6;
constexpr std::uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80;
// Room in front of a cut segment's TCP header for what goes in front of it
// on the way out (IP header, input header, Ethernet header).
constexpr std::uint16_t SEGMENT_HEADROOM = 96;

// Bytes of the TCP header at the front of data; 0 when there is none.
std::uint16_t tcp_header_length(const PacketBuffer* data) {
    int offset = chain_byte_at(data, 12);
    if (offset < 0) return 0;
    auto length = static_cast<std::uint16_t>((offset >> 4) * 4);
    return length < 20 ? 0 : length;
}

} // namespace

std::uint32_t large_segment_count(const IpHeader& h, const PacketBuffer* data) {
    if (data == nullptr || data->segment_size == 0 || h.protocol != IP_PROTO_TCP) return 1;
    const std::uint32_t length = h.length > h.header_length() ? h.length - h.header_length() : 0;
    const std::uint16_t header = tcp_header_length(data);
    if (header == 0 || length <= header) return 1;
    return (length - header + data->segment_size - 1) / data->segment_size;
}

int large_segment_cut(const IpHeader& h, PacketBuffer* data,
                      int (*send)(IpHeader& piece, PacketBuffer* chain, void* arg), void* arg) {
    const std::uint16_t segment = data ? data->segment_size : 0;
    const std::uint16_t header = tcp_header_length(data);
    const std::uint32_t length = h.length > h.header_length() ? h.length - h.header_length() : 0;
    if (segment == 0 || header == 0 || length <= header) {
        kernel::chain_free(data);
        return -1;
    }
    std::uint8_t tcp[60];
    chain_peek(data, tcp, header);
    const std::uint32_t sequence = kernel::read_be32(tcp + 4);
    const std::uint8_t flags = tcp[13];
    const std::uint32_t payload = length - header;
    const std::uint32_t pieces = (payload + segment - 1) / segment;
    // Each segment is a datagram of its own: one that is refused does not
    // stop the others (only a segment that cannot be built does).
    int result = 0;
    for (std::uint32_t i = 0; i < pieces; ++i) {
        const std::uint32_t offset = i * segment;
        const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(segment, payload - offset));
        PacketBuffer* part = nullptr;
        PacketBuffer* head = kernel::buffer_alloc(static_cast<std::uint16_t>(SEGMENT_HEADROOM + header));
        if (head == nullptr || kernel::chain_dup(&part, data, static_cast<std::uint16_t>(header + offset), n) != n) {
            kernel::chain_free(part);
            kernel::buffer_free(head);
            result = -1;
            break;
        }
        head->data += SEGMENT_HEADROOM;
        head->count = header;
        head->next = part;
        std::uint8_t* t = head->data;
        std::memcpy(t, tcp, header);
        kernel::write_be32(t + 4, sequence + offset);
        std::uint8_t f = flags;
        if (i + 1 != pieces) f = static_cast<std::uint8_t>(f & ~(TCP_FIN | TCP_PSH));
        if (i != 0) f = static_cast<std::uint8_t>(f & ~TCP_CWR);
        t[13] = f;
        kernel::write_be16(t + TCP_CHECKSUM_AT, 0);
        const auto tcp_length = static_cast<std::uint16_t>(header + n);
        const PseudoHeader pseudo{h.source, h.destination, IP_PROTO_TCP, tcp_length};
        kernel::write_be16(t + TCP_CHECKSUM_AT, internet_checksum(&pseudo, head, tcp_length));
        IpHeader piece = h;
        piece.length = static_cast<std::uint16_t>(h.header_length() + tcp_length);
        piece.identification = static_cast<std::uint16_t>(h.identification + i);
        piece.checksum_state = kernel::PACKET_CHECKSUM_UNCHECKED;
        if (send(piece, head, arg) < 0) result = -1;
    }
    kernel::chain_free(data);
    return result;
}

void complete_transport_checksum(const IpHeader& h, PacketBuffer* data) {
    std::uint16_t at;
    if (h.protocol == IP_PROTO_TCP)
        at = TCP_CHECKSUM_AT;
    else if (h.protocol == IP_PROTO_UDP)
        at = UDP_CHECKSUM_AT;
    else
        return;
    const std::uint32_t length = h.length > h.header_length() ? h.length - h.header_length() : 0;
    if (length < at + 2u) return;
    // The field's pseudo-header sum and the data's sum make the whole.
    std::uint16_t sum = internet_checksum(nullptr, data, static_cast<std::uint16_t>(length));
    if (sum == 0) sum = 0xffff; // as a card writes a zero result (UDP's "no checksum")
    std::uint8_t bytes[2];
    kernel::write_be16(bytes, sum);
    chain_write_at(data, at, bytes, 2);
}

} // namespace quoll::ip::detail
