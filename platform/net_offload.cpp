// The virtio-net header: checking what the host sends with it, cutting its
// large TCP segments, and the header for QUOLL's own.
#include "platform/net_offload.h"

#include <algorithm>
#include <cstring>

#include "platform/checksum.h"

namespace quoll::platform {

namespace {

constexpr std::size_t ETHER_HEADER = 14;
constexpr std::uint16_t ETHER_TYPE_IP = 0x0800;
constexpr std::uint8_t PROTO_TCP = 6;
constexpr std::uint8_t PROTO_UDP = 17;
constexpr std::uint16_t TCP_CHECKSUM_AT = 16;
constexpr std::uint16_t UDP_CHECKSUM_AT = 6;
constexpr std::uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_CWR = 0x80;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The IPv4 header of an Ethernet frame, as far as the frame holds it.
struct Ipv4 {
    std::size_t header = 0;
    std::size_t total = 0;
    std::uint8_t protocol = 0;
    bool fragment = false;
    std::uint32_t source = 0, destination = 0;
};

bool ipv4_of(std::span<const std::uint8_t> frame, Ipv4& out) {
    if (frame.size() < ETHER_HEADER + 20 || be16(frame.data() + 12) != ETHER_TYPE_IP) return false;
    const std::uint8_t* ip = frame.data() + ETHER_HEADER;
    if ((ip[0] >> 4) != 4) return false;
    out.header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    if (out.header < 20 || ETHER_HEADER + out.header > frame.size()) return false;
    out.total = be16(ip + 2);
    out.protocol = ip[9];
    out.fragment = (be16(ip + 6) & 0x3fff) != 0;
    out.source = be32(ip + 12);
    out.destination = be32(ip + 16);
    return true;
}

// A whole unfragmented datagram of the protocol, filling the frame exactly,
// whose transport header (at least min_header bytes) is in the frame.
bool plain_datagram(std::span<const std::uint8_t> frame, const Ipv4& ip, std::uint8_t protocol,
                    std::size_t min_header) {
    return ip.protocol == protocol && !ip.fragment && ETHER_HEADER + ip.total == frame.size() &&
           ETHER_HEADER + ip.header + min_header <= frame.size();
}

std::uint16_t complement(std::uint32_t sum) {
    auto v = static_cast<std::uint16_t>(~checksum_fold(sum) & 0xffff);
    return v == 0 ? 0xffff : v; // as a card writes a zero result
}

ReceivePlan bad(const char* why) {
    ReceivePlan p;
    p.kind = ReceivePlan::Kind::bad;
    p.why = why;
    return p;
}

ReceivePlan whole(std::uint8_t checksum) {
    ReceivePlan p;
    p.kind = ReceivePlan::Kind::frame;
    p.checksum = checksum;
    return p;
}

ReceivePlan plan_plain(const VnetHeader& h, std::span<std::uint8_t> frame) {
    Ipv4 ip;
    const bool is_ip = ipv4_of(frame, ip);
    if (h.flags & VNET_F_NEEDS_CSUM) {
        const std::size_t start = h.csum_start;
        if (start >= frame.size() || start + h.csum_offset + 2u > frame.size())
            return bad("checksum start or offset outside the frame");
        if (is_ip && start == ETHER_HEADER + ip.header &&
            ((h.csum_offset == TCP_CHECKSUM_AT && plain_datagram(frame, ip, PROTO_TCP, 20)) ||
             (h.csum_offset == UDP_CHECKSUM_AT && plain_datagram(frame, ip, PROTO_UDP, 8))))
            return whole(FRAME_CHECKSUM_PARTIAL);
        // Anything else: the sum is finished here, as a card would.
        std::uint32_t sum = 0;
        checksum_add(sum, frame.data() + start, frame.size() - start, false);
        put16(frame.data() + start + h.csum_offset, complement(sum));
        return whole(FRAME_CHECKSUM_UNCHECKED);
    }
    if ((h.flags & VNET_F_DATA_VALID) && is_ip &&
        (plain_datagram(frame, ip, PROTO_TCP, 20) || plain_datagram(frame, ip, PROTO_UDP, 8)))
        return whole(FRAME_CHECKSUM_VALID);
    return whole(FRAME_CHECKSUM_UNCHECKED);
}

} // namespace

VnetHeader parse_vnet_header(const std::uint8_t* b) {
    VnetHeader h;
    h.flags = b[0];
    h.gso_type = b[1];
    h.hdr_len = le16(b + 2);
    h.gso_size = le16(b + 4);
    h.csum_start = le16(b + 6);
    h.csum_offset = le16(b + 8);
    return h;
}

void write_vnet_header(const VnetHeader& h, std::uint8_t* out) {
    out[0] = h.flags;
    out[1] = h.gso_type;
    put_le16(out + 2, h.hdr_len);
    put_le16(out + 4, h.gso_size);
    put_le16(out + 6, h.csum_start);
    put_le16(out + 8, h.csum_offset);
}

ReceivePlan plan_received_frame(const VnetHeader& h, std::span<std::uint8_t> frame) {
    const std::uint8_t type = static_cast<std::uint8_t>(h.gso_type & ~VNET_GSO_ECN);
    if (type == VNET_GSO_NONE) return plan_plain(h, frame);
    if (type != VNET_GSO_TCPV4) return bad("large frame that is not TCP over IPv4");
    Ipv4 ip;
    if (!ipv4_of(frame, ip) || ip.protocol != PROTO_TCP || ip.fragment)
        return bad("large frame that is not TCP over IPv4");
    if (ETHER_HEADER + ip.total != frame.size()) return bad("large frame whose IP length is not the frame's");
    const std::size_t tcp_at = ETHER_HEADER + ip.header;
    if (tcp_at + 20 > frame.size()) return bad("large frame without a TCP header");
    const std::uint8_t* tcp = frame.data() + tcp_at;
    const std::size_t tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (tcp_header < 20 || tcp_at + tcp_header >= frame.size()) return bad("large frame without TCP data");
    if (tcp[13] & (TCP_SYN | TCP_RST)) return bad("large frame with SYN or RST");
    if (h.gso_size < VNET_MIN_SEGMENT) return bad("segment size");
    if (h.flags & VNET_F_NEEDS_CSUM) {
        if (h.csum_start != tcp_at || h.csum_offset != TCP_CHECKSUM_AT)
            return bad("checksum start or offset not the TCP header's");
    } else if (!(h.flags & VNET_F_DATA_VALID)) {
        // Neither offloaded nor checked: the field holds the whole segment's sum.
        std::uint32_t sum = pseudo_header_sum(ip.source, ip.destination, PROTO_TCP,
                                              static_cast<std::uint32_t>(frame.size() - tcp_at));
        checksum_add(sum, tcp, frame.size() - tcp_at, false);
        if (checksum_fold(sum) != 0xffff) return bad("checksum");
    }
    ReceivePlan p;
    p.kind = ReceivePlan::Kind::segments;
    p.checksum = FRAME_CHECKSUM_PARTIAL;
    p.ip_header = ip.header;
    p.tcp_header = tcp_header;
    p.payload = frame.size() - tcp_at - tcp_header;
    p.segment_size = h.gso_size;
    p.pieces = static_cast<std::uint32_t>((p.payload + h.gso_size - 1) / h.gso_size);
    return p;
}

std::size_t segment_length(const ReceivePlan& plan, std::uint32_t i) {
    const std::size_t offset = static_cast<std::size_t>(i) * plan.segment_size;
    return plan.headers() + std::min<std::size_t>(plan.segment_size, plan.payload - offset);
}

void write_segment(std::span<const std::uint8_t> frame, const ReceivePlan& plan, std::uint32_t i, std::uint8_t* out) {
    const std::size_t headers = plan.headers();
    const std::size_t offset = static_cast<std::size_t>(i) * plan.segment_size;
    const std::size_t data = std::min<std::size_t>(plan.segment_size, plan.payload - offset);
    std::memcpy(out, frame.data(), headers);
    std::memcpy(out + headers, frame.data() + headers + offset, data);
    std::uint8_t* ip = out + ETHER_HEADER;
    put16(ip + 2, static_cast<std::uint32_t>(plan.ip_header + plan.tcp_header + data));
    put16(ip + 4, be16(ip + 4) + i);
    put16(ip + 10, 0);
    std::uint32_t sum = 0;
    checksum_add(sum, ip, plan.ip_header, false);
    put16(ip + 10, ~checksum_fold(sum) & 0xffff);
    std::uint8_t* tcp = ip + plan.ip_header;
    put32(tcp + 4, be32(tcp + 4) + static_cast<std::uint32_t>(offset));
    std::uint8_t flags = tcp[13];
    if (i + 1 != plan.pieces) flags = static_cast<std::uint8_t>(flags & ~(TCP_FIN | TCP_PSH));
    if (i != 0) flags = static_cast<std::uint8_t>(flags & ~TCP_CWR);
    tcp[13] = flags;
    put16(tcp + 16, pseudo_header_sum(be32(ip + 12), be32(ip + 16), PROTO_TCP,
                                      static_cast<std::uint32_t>(plan.tcp_header + data)));
}

bool plan_large_send(std::span<const std::uint8_t> headers, std::size_t frame_length, std::uint16_t segment_size,
                     VnetHeader& out, std::uint32_t& segments, std::uint32_t& wire_bytes) {
    Ipv4 ip;
    if (segment_size == 0 || !ipv4_of(headers, ip) || ip.protocol != PROTO_TCP || ip.fragment ||
        ETHER_HEADER + ip.total != frame_length)
        return false;
    const std::size_t tcp_at = ETHER_HEADER + ip.header;
    if (tcp_at + 20 > headers.size()) return false;
    const std::size_t tcp_header = static_cast<std::size_t>(headers[tcp_at + 12] >> 4) * 4;
    const std::size_t all = tcp_at + tcp_header;
    if (tcp_header < 20 || all > headers.size() || all > frame_length) return false;
    const std::size_t payload = frame_length - all;
    out = VnetHeader{};
    out.flags = VNET_F_NEEDS_CSUM;
    out.hdr_len = static_cast<std::uint16_t>(all);
    out.csum_start = static_cast<std::uint16_t>(tcp_at);
    out.csum_offset = TCP_CHECKSUM_AT;
    segments = 1;
    if (payload > segment_size) {
        out.gso_type = VNET_GSO_TCPV4;
        out.gso_size = segment_size;
        segments = static_cast<std::uint32_t>((payload + segment_size - 1) / segment_size);
    }
    wire_bytes = static_cast<std::uint32_t>(frame_length + (segments - 1) * all);
    return true;
}

} // namespace quoll::platform
