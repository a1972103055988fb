// A fake IP layer under TCP: captures what TCP sends and delivers crafted
// segments to tcp_arrive, so the state machine runs without a network.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "link/interface.h"
#include "transport/tcp.h"

namespace quoll::testing {

// One segment TCP handed to IP, decoded.
struct SentSegment {
    ip::IpAddress source = 0;
    ip::IpAddress destination = 0;
    std::uint8_t tos = 0;
    std::uint16_t ip_length = 0; // the length TCP gave IP
    bool checksum_ok = false;
    bool partial_ok = false;       // the field holds the pseudo-header sum
    std::uint16_t segment_size = 0; // the chain's mark: a large segment for the device to cut
    transport::TcpHeader header;
    std::string data;
    std::string flags() const; // "SAFRP" letters of the flags set, in that order
};

// A segment to deliver, as the peer sends it.
struct PeerSegment {
    ip::IpAddress source = 0;
    ip::IpAddress destination = 0;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::string flags;          // letters S A F R P U
    std::uint16_t window = 65535;
    std::string data;
    std::uint16_t mss = 0;      // non-zero: an MSS option
    std::vector<std::uint8_t> options; // raw options instead (padded to words)
    int data_offset = -1;       // header length field override (words)
    bool bad_checksum = false;
    std::uint8_t tos = 0;
    bool broadcast = false;
    std::uint8_t checksum_state = 0; // what the card said of the sum (kernel::PACKET_CHECKSUM_*)
};

class TcpPeer {
public:
    // Installs the fake output and route hooks; the interface has its own
    // TcpParams from the global settings.
    void install();
    void remove();

    void deliver(const PeerSegment& s);
    // Builds the wire form (header, options, data) with the checksum.
    static std::vector<std::uint8_t> wire(const PeerSegment& s);

    // The next segment TCP sent; fails the test when there is none.
    SentSegment take(const char* where = "");
    bool has_sent() const { return !sent.empty(); }
    std::size_t sent_count() const { return sent.size(); }
    void clear() { sent.clear(); }

    std::deque<SentSegment> sent;
    link::Interface iface{};
    std::uint16_t mtu = 1500;
    bool route = true;
    bool offload = false; // the route's interface cuts large segments
    std::uint32_t memory = 1u << 30;
};

extern TcpPeer* tcp_peer;

#define EXPECT_NOTHING_SENT(peer) \
    EXPECT_FALSE((peer).has_sent()) << "unexpected segment " << (peer).take().flags()

} // namespace quoll::testing
