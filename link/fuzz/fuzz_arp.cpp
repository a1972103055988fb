// ARP bodies and whole Ethernet frames: parse, emit, parse again, compare.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "link/arp_format.h"
#include "link/ethernet_format.h"

// Aborts when a packet or header that parses does not survive being emitted and parsed again. Both
// checks run on the same input, once as an ARP body and once as a frame; the round trip compares
// the parsed records, not the bytes, so trailing padding in the input makes no difference.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    if (auto p = quoll::link::parse_arp(input)) {
        std::uint8_t out[quoll::link::ARP_LENGTH];
        if (quoll::link::emit_arp(*p, out) != quoll::link::ARP_LENGTH) std::abort();
        auto again = quoll::link::parse_arp(out);
        if (!again || !(*again == *p)) std::abort();
    }
    if (auto h = quoll::link::parse_ether_header(input)) {
        std::uint8_t out[quoll::link::ETHER_HEADER_LENGTH];
        if (quoll::link::emit_ether_header(*h, out) != quoll::link::ETHER_HEADER_LENGTH) std::abort();
        auto again = quoll::link::parse_ether_header(out);
        if (!again || !(*again == *h)) std::abort();
        (void)quoll::link::parse_arp(input.subspan(quoll::link::ETHER_HEADER_LENGTH));
    }
    return 0;
}
