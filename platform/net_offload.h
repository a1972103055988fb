// The virtio-net header that leads every frame exchanged with a host that
// segments and checksums for QUOLL (a tap with IFF_VNET_HDR), and what the
// drivers do with it: pure functions over the frame's bytes.
//
// Received: a frame marked NEEDS_CSUM carries only the pseudo-header sum in
// its transport checksum; one marked DATA_VALID was checked by the host; a
// large TCP segment (GSO_TCPV4) is cut here into segments of gso_size bytes,
// each with headers of its own, as the host would have put them on a wire.
// Sent: a large TCP segment goes with GSO_TCPV4 and NEEDS_CSUM, everything
// else with an empty (all zero) header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quoll::platform {

constexpr std::size_t VNET_HEADER_SIZE = 10; // struct virtio_net_hdr

constexpr std::uint8_t VNET_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VNET_F_DATA_VALID = 2;

constexpr std::uint8_t VNET_GSO_NONE = 0;
constexpr std::uint8_t VNET_GSO_TCPV4 = 1;
constexpr std::uint8_t VNET_GSO_ECN = 0x80;

// Fewer payload bytes a segment than this is taken for a lie: the host's TCP
// never sends segments that small, and a 64 KB frame may then not become
// more than about 1,400 segments.
constexpr std::uint16_t VNET_MIN_SEGMENT = 48;

struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = VNET_GSO_NONE;
    std::uint16_t hdr_len = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t csum_start = 0;
    std::uint16_t csum_offset = 0;
};

// Little-endian on the wire (x86: the tap's native order).
VnetHeader parse_vnet_header(const std::uint8_t* bytes);
void write_vnet_header(const VnetHeader& header, std::uint8_t* out);

// What the card says of a frame's transport checksum (the kernel's
// PACKET_CHECKSUM_* values).
constexpr std::uint8_t FRAME_CHECKSUM_UNCHECKED = 0;
constexpr std::uint8_t FRAME_CHECKSUM_VALID = 1;
constexpr std::uint8_t FRAME_CHECKSUM_PARTIAL = 2;

// What to do with a frame received with its header.
struct ReceivePlan {
    enum class Kind { frame, segments, bad };
    Kind kind = Kind::bad;
    const char* why = ""; // for bad: what was wrong
    // frame: hand the frame up as it is, with this checksum state.
    std::uint8_t checksum = FRAME_CHECKSUM_UNCHECKED;
    // segments: the frame is one large TCP segment to be cut.
    std::size_t ip_header = 0;  // bytes of the IP header
    std::size_t tcp_header = 0; // bytes of the TCP header
    std::size_t payload = 0;
    std::uint16_t segment_size = 0;
    std::uint32_t pieces = 0;
    std::size_t headers() const { return 14 + ip_header + tcp_header; }
};

// Checks the header against the frame. A NEEDS_CSUM frame that is not a
// plain TCP or UDP datagram has its sum completed here, in place, as a card
// would (so the frame may change). Never reads outside the frame.
ReceivePlan plan_received_frame(const VnetHeader& header, std::span<std::uint8_t> frame);
// Length of cut segment i (0 <= i < pieces), headers included.
std::size_t segment_length(const ReceivePlan& plan, std::uint32_t i);
// Writes cut segment i of the frame to out (segment_length bytes): the
// frame's headers with the IP length, identification and checksum, the
// sequence number and the flags made its own (FIN and PSH on the last only,
// CWR on the first only), and the folded pseudo-header sum in its TCP
// checksum (FRAME_CHECKSUM_PARTIAL).
void write_segment(std::span<const std::uint8_t> frame, const ReceivePlan& plan, std::uint32_t i, std::uint8_t* out);

// The header for a large TCP segment handed to the host (frame: its first
// bytes, at least the Ethernet, IP and TCP headers, and its whole length).
// False when the bytes are no unfragmented TCP over IPv4 or the segment size
// is 0. segments and wire_bytes: what it becomes on the wire.
bool plan_large_send(std::span<const std::uint8_t> headers, std::size_t frame_length, std::uint16_t segment_size,
                     VnetHeader& out, std::uint32_t& segments, std::uint32_t& wire_bytes);

} // namespace quoll::platform
