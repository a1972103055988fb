// IPv4, ICMP and UDP headers: parse, emit, parse again, compare.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ip/icmp.h"
#include "ip/ip.h"
#include "transport/udp.h"

namespace {

// Fuzz entry for the three header codecs. The same input is tried as an IPv4, an ICMP and a UDP
// header; whatever parses is emitted into a local buffer and checked, and a mismatch aborts so
// that the fuzzer records the input. IP and ICMP headers are parsed again and compared field by
// field, UDP headers byte by byte.
bool same(const quoll::ip::IpHeader& a, const quoll::ip::IpHeader& b) {
    // The checksum is left out because the emit step computes a new one, and only the first
    // option_length option bytes carry meaning.
    return a.source == b.source && a.destination == b.destination && a.length == b.length &&
           a.identification == b.identification && a.offset == b.offset && a.congestion == b.congestion &&
           a.dont_fragment == b.dont_fragment && a.more_fragments == b.more_fragments && a.tos == b.tos &&
           a.ttl == b.ttl && a.protocol == b.protocol && a.option_length == b.option_length &&
           std::memcmp(a.options, b.options, static_cast<std::size_t>(a.option_length)) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    if (auto h = quoll::ip::parse_ip_header(input)) {
        std::uint8_t out[quoll::ip::IP_HEADER_MAX];
        std::size_t n = quoll::ip::emit_ip_header(*h, out, false);
        if (n != h->header_length()) std::abort();
        // Summing a header together with its own correct checksum gives 0.
        if (quoll::ip::internet_checksum_bytes(std::span<const std::uint8_t>(out, n)) != 0) std::abort();
        auto again = quoll::ip::parse_ip_header(std::span<const std::uint8_t>(out, n));
        if (!again || !same(*again, *h)) std::abort();
        (void)quoll::ip::parse_icmp_header(input.subspan(n));
    }
    // The comparison is by field, since emit writes zeros for the checksum and for argument bytes
    // the type doesn't use.
    if (auto i = quoll::ip::parse_icmp_header(input)) {
        std::uint8_t out[quoll::ip::ICMP_HEADER_LENGTH];
        if (quoll::ip::emit_icmp_header(*i, out) != quoll::ip::ICMP_HEADER_LENGTH) std::abort();
        auto again = quoll::ip::parse_icmp_header(out);
        if (!again || again->type != i->type || again->code != i->code ||
            again->argument.identifier != i->argument.identifier || again->argument.sequence != i->argument.sequence ||
            again->argument.mtu != i->argument.mtu || again->argument.gateway != i->argument.gateway ||
            again->argument.pointer != i->argument.pointer)
            std::abort();
    }
    if (auto u = quoll::transport::parse_udp_header(input)) {
        std::uint8_t out[quoll::transport::UDP_HEADER_LENGTH];
        if (quoll::transport::emit_udp_header(*u, out) != quoll::transport::UDP_HEADER_LENGTH) std::abort();
        // Here the emitted bytes must equal the input, so the UDP codec may not normalize or drop
        // a bit, checksum included.
        if (std::memcmp(out, data, quoll::transport::UDP_HEADER_LENGTH) != 0) std::abort();
    }
    return 0;
}
