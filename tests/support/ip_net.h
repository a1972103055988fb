// A small network for IP tests: fake interfaces that record what they are
// given to send, datagram builders and a pump for the network input queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ip/ip.h"
#include "link/interface.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::testing {

struct SentDatagram {
    link::Interface* iface = nullptr;
    ip::IpAddress gateway = 0;
    std::vector<std::uint8_t> bytes;
    int precedence = 0;
    int delay = 0;
    std::uint16_t segment_size = 0; // the chain's mark: a large segment for the device to cut
};

extern std::vector<SentDatagram> sent_datagrams;

ip::IpAddress addr(const char* dotted);

// Builds a datagram: header fields from h (length 0: computed from the
// payload; checksum fresh unless keep_checksum), then the payload.
std::vector<std::uint8_t> build_datagram(const ip::IpHeader& h, const std::vector<std::uint8_t>& payload,
                                         bool keep_checksum = false);
kernel::PacketBuffer* to_chain(const std::vector<std::uint8_t>& bytes, std::uint16_t split = 0);
std::vector<std::uint8_t> to_bytes(const kernel::PacketBuffer* chain);

// The parsed header and the data after it of a recorded datagram.
ip::IpHeader sent_header(const SentDatagram& d);
std::vector<std::uint8_t> sent_payload(const SentDatagram& d);

class IpNetTest : public KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Routes a received datagram as if it came from iface.
    int receive(link::Interface* iface, const std::vector<std::uint8_t>& bytes, int link_broadcast = 0);
    // Runs the network input queue empty (bounded), as the network process does.
    int pump(int limit = 100000);

    link::Interface eth0;  // 10.0.0.1/24, MTU 1500
    link::Interface eth1;  // 10.1.0.1/16, MTU 576
    link::Interface* saved_list = nullptr;
    link::Interface saved_loopback;
};

} // namespace quoll::testing
