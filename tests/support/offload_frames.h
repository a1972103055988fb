// Frames for the offload tests: Ethernet, IPv4 and TCP or UDP with their
// sums, the virtio-net header in front, and the checks of what comes out.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/net_offload.h"

namespace quoll::testing {

using Frame = std::vector<std::uint8_t>;
using MacAddress = std::array<std::uint8_t, 6>;

struct SegmentSpec {
    MacAddress destination{0x02, 0, 0, 0, 0, 2};
    MacAddress source{0x02, 0, 0, 0, 0, 1};
    std::uint32_t from = 0xC0000201; // 192.0.2.1
    std::uint32_t to = 0xC0000202;   // 192.0.2.2
    std::uint16_t from_port = 40000, to_port = 9;
    std::uint32_t sequence = 1000, acknowledgement = 77;
    std::uint8_t flags = 0x10; // ACK
    std::uint16_t window = 65535;
    std::uint16_t identification = 500;
    std::uint8_t protocol = 6;
    std::vector<std::uint8_t> options; // TCP options, whole words
    std::vector<std::uint8_t> payload;
};

// The bytes 0, 1, 2, ... (mod 251) a test sends as data.
std::vector<std::uint8_t> pattern(std::size_t n, std::size_t start = 0);
// A whole frame with correct IP and transport checksums (TCP, or UDP for
// protocol 17).
Frame segment_frame(const SegmentSpec& spec);
// The frame as the host writes it with NEEDS_CSUM: the transport checksum
// field holding only the folded pseudo-header sum.
Frame partial_frame(const SegmentSpec& spec);
// The header's bytes in front of the frame.
Frame with_vnet(const platform::VnetHeader& header, const Frame& frame);
// The header a host puts on a large segment of gso_size bytes a segment.
platform::VnetHeader large_header(const Frame& frame, std::uint16_t gso_size);

// Checks of an Ethernet frame holding an IPv4 datagram.
bool ip_sum_ok(const Frame& frame);
// With the transport checksum as it stands.
bool transport_sum_ok(const Frame& frame);
// With a field that holds the pseudo-header sum (the sum completed first).
bool partial_sum_ok(const Frame& frame);
std::uint16_t ip_total_length(const Frame& frame);
std::uint16_t ip_identification(const Frame& frame);
std::uint32_t tcp_sequence(const Frame& frame);
std::uint8_t tcp_flags(const Frame& frame);
// The transport payload (after the TCP or UDP header).
std::vector<std::uint8_t> transport_payload(const Frame& frame);

} // namespace quoll::testing
