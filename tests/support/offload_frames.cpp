/*
 * Builds Ethernet frames with IPv4 and TCP or UDP byte by byte, and checks frames that come back.
 * partial_frame does the layout and leaves the pseudo-header sum in the transport checksum field;
 * segment_frame starts from that and completes the sum. The readers and checks find their way by
 * the length fields inside the frame, so a frame passed to them must hold its whole headers.
 */
#include "tests/support/offload_frames.h"

#include "platform/checksum.h"

namespace quoll::testing {

namespace {

// Two 6-byte addresses and the 2-byte type.
constexpr std::size_t ETHER = 14;

void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2); }

// The folded sum, not inverted. Data that includes its own correct checksum gives 0xffff, which
// the checks below look for; start brings in a pseudo-header sum.
std::uint32_t sum_of(const std::uint8_t* p, std::size_t n, std::uint32_t start = 0) {
    std::uint32_t sum = start;
    platform::checksum_add(sum, p, n, false);
    return platform::checksum_fold(sum);
}

// The low four bits count 32-bit words: 0x45 gives 5 words, 20 bytes.
std::size_t ip_header(const Frame& f) { return static_cast<std::size_t>(f[ETHER] & 15) * 4; }
// UDP (protocol 17) has a fixed 8 bytes. TCP keeps its length in words in the high four bits of
// byte 12: 0x60 gives 24.
std::size_t transport_header(const Frame& f) {
    const std::uint8_t* t = f.data() + ETHER + ip_header(f);
    return f[ETHER + 9] == 17 ? 8 : static_cast<std::size_t>(t[12] >> 4) * 4;
}
std::size_t checksum_at(const Frame& f) { return f[ETHER + 9] == 17 ? 6 : 16; }
// Takes the transport length from the IP total length, so that field, the addresses and the
// protocol must be written before this is called.
std::uint32_t pseudo(const Frame& f) {
    const std::uint8_t* ip = f.data() + ETHER;
    return platform::pseudo_header_sum(get32(ip + 12), get32(ip + 16), ip[9],
                                       static_cast<std::uint32_t>(get16(ip + 2) - ip_header(f)));
}

} // namespace

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t start) {
    std::vector<std::uint8_t> v(n);
    // 251 is a prime below 256, so the pattern does not line up with power-of-two sizes and
    // misplaced data shows. pattern(3, 250) is 250, 0, 1, just what a longer pattern holds from
    // offset 250.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((start + i) % 251);
    return v;
}

Frame partial_frame(const SegmentSpec& s) {
    const bool udp = s.protocol == 17;
    const std::size_t th = udp ? 8 : 20 + s.options.size();
    Frame f(ETHER + 20 + th + s.payload.size(), 0);
    std::copy(s.destination.begin(), s.destination.end(), f.begin());
    std::copy(s.source.begin(), s.source.end(), f.begin() + 6);
    put16(&f[12], 0x0800);
    std::uint8_t* ip = &f[ETHER];
    ip[0] = 0x45;
    put16(ip + 2, static_cast<std::uint32_t>(20 + th + s.payload.size()));
    put16(ip + 4, s.identification);
    put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = s.protocol;
    put32(ip + 12, s.from);
    put32(ip + 16, s.to);
    // Comes after the other IP fields, while the checksum field itself is still zero.
    put16(ip + 10, ~sum_of(ip, 20) & 0xffff);
    std::uint8_t* t = ip + 20;
    put16(t, s.from_port);
    put16(t + 2, s.to_port);
    if (udp) {
        put16(t + 4, static_cast<std::uint32_t>(8 + s.payload.size()));
    } else {
        put32(t + 4, s.sequence);
        put32(t + 8, s.acknowledgement);
        // Counts words, so options must be a multiple of 4 bytes and at most 40: with 12 bytes of
        // them th is 32 and the byte is 0x80.
        t[12] = static_cast<std::uint8_t>((th / 4) << 4);
        t[13] = s.flags;
        put16(t + 14, s.window);
        std::copy(s.options.begin(), s.options.end(), t + 20);
    }
    std::copy(s.payload.begin(), s.payload.end(), t + th);
    // Stored without inverting, because whoever completes the checksum sums over this field too
    // and inverts the result.
    put16(t + checksum_at(f), pseudo(f));
    return f;
}

Frame segment_frame(const SegmentSpec& s) {
    Frame f = partial_frame(s);
    const std::size_t at = ETHER + ip_header(f);
    // The field already holds the pseudo-header sum, so summing from the transport header to the
    // end covers everything.
    std::uint16_t sum = static_cast<std::uint16_t>(~sum_of(&f[at], f.size() - at) & 0xffff);
    // In UDP a checksum of 0 means none was computed. 0xffff is the same value in ones'
    // complement, so it verifies for TCP as well.
    if (sum == 0) sum = 0xffff;
    put16(&f[at + checksum_at(f)], sum);
    return f;
}

Frame with_vnet(const platform::VnetHeader& header, const Frame& frame) {
    Frame out(platform::VNET_HEADER_SIZE);
    platform::write_vnet_header(header, out.data());
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

platform::VnetHeader large_header(const Frame& frame, std::uint16_t gso_size) {
    platform::VnetHeader h;
    h.flags = platform::VNET_F_NEEDS_CSUM;
    h.gso_type = platform::VNET_GSO_TCPV4;
    h.gso_size = gso_size;
    // For a TCP frame without options this is 14 + 20 = 34, and hdr_len comes to 54. The type and
    // checksum offset are fixed for TCP over IPv4, so the frame must be that.
    h.csum_start = static_cast<std::uint16_t>(ETHER + ip_header(frame));
    h.csum_offset = 16;
    h.hdr_len = static_cast<std::uint16_t>(h.csum_start + transport_header(frame));
    return h;
}

bool ip_sum_ok(const Frame& f) { return f.size() >= ETHER + 20 && sum_of(&f[ETHER], ip_header(f)) == 0xffff; }

bool transport_sum_ok(const Frame& f) {
    const std::size_t at = ETHER + ip_header(f);
    // Goes by the IP total length, so padding after the datagram is left out. A length reaching
    // past the frame fails before anything is summed.
    const std::size_t length = ip_total_length(f) - ip_header(f);
    return at + length <= f.size() && sum_of(&f[at], length, pseudo(f)) == 0xffff;
}

bool partial_sum_ok(const Frame& f) {
    const std::size_t at = ETHER + ip_header(f);
    // The field must hold exactly the pseudo-header sum. A copy is then completed as a device
    // would do it, and checked as a finished frame.
    if (get16(&f[at + checksum_at(f)]) != pseudo(f)) return false;
    Frame whole = f;
    std::uint16_t sum = static_cast<std::uint16_t>(~sum_of(&whole[at], whole.size() - at) & 0xffff);
    put16(&whole[at + checksum_at(f)], sum == 0 ? 0xffff : sum);
    return transport_sum_ok(whole);
}

std::uint16_t ip_total_length(const Frame& f) { return get16(&f[ETHER + 2]); }
std::uint16_t ip_identification(const Frame& f) { return get16(&f[ETHER + 4]); }
std::uint32_t tcp_sequence(const Frame& f) { return get32(&f[ETHER + ip_header(f) + 4]); }
std::uint8_t tcp_flags(const Frame& f) { return f[ETHER + ip_header(f) + 13]; }

std::vector<std::uint8_t> transport_payload(const Frame& f) {
    const std::size_t at = ETHER + ip_header(f) + transport_header(f);
    // The IP length sets the end, so padding is not returned; lengths that do not fit the frame
    // give an empty result.
    const std::size_t end = ETHER + ip_total_length(f);
    return at <= end && end <= f.size() ? std::vector<std::uint8_t>(f.begin() + static_cast<long>(at),
                                                                   f.begin() + static_cast<long>(end))
                                        : std::vector<std::uint8_t>{};
}

} // namespace quoll::testing
