// The IP header codec and the Internet checksum.
#include <array>
#include <bit>
#include <cstring>

#include "ip/detail/chain_bytes.h"
#include "ip/ip.h"

namespace quoll::ip {

using kernel::PacketBuffer;
using kernel::read_be16;
using kernel::read_be32;
using kernel::write_be16;
using kernel::write_be32;

namespace {

// Adds the carries above bit 15 back into the low half until none are left. One pass can make a
// new carry, hence the loop: 0x2ffff gives 0x10001, then 0x0002.
std::uint32_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// One's-complement sum of bytes continuing a stream whose byte position
// parity is odd_start; returns the new parity.
bool add_bytes(std::uint32_t& sum, const std::uint8_t* p, std::size_t n, bool odd) {
    if (n == 0) return odd;
    // The earlier bytes ended in the high half of a 16-bit word, so this byte is that word's low
    // half and is added unshifted. The rest then starts on a word boundary.
    if (odd) {
        sum += *p++;
        --n;
    }
    std::uint32_t local = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Sixteen bytes a step, as they lie in memory: their 32-bit halves go
        // into four sums of their own (no carry is lost below 2^32 of them),
        // so the adds need not wait on each other. This runs over every byte
        // TCP sends and receives. A sum of byte-swapped words is the
        // byte-swapped sum.
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        while (n >= 16) {
            std::uint64_t w[2];
            std::memcpy(w, p, 16);
            a += w[0] & 0xffffffffu;
            b += w[0] >> 32;
            c += w[1] & 0xffffffffu;
            d += w[1] >> 32;
            p += 16;
            n -= 16;
        }
        if (n >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            a += w & 0xffffffffu;
            b += w >> 32;
            p += 8;
            n -= 8;
        }
        std::uint64_t wide = (a + b) + (c + d);
        // Two folds bring the 64-bit total down to 32 bits: the first leaves at most 0x1fffffffe,
        // the second at most 0xffffffff, so the cast below loses nothing.
        wide = (wide & 0xffffffffu) + (wide >> 32);
        wide = (wide & 0xffffffffu) + (wide >> 32);
        const std::uint32_t folded = fold(static_cast<std::uint32_t>(wide));
        // The words were loaded low byte first, so the sum is swapped into network order: bytes 12
        // 34 load as 0x3412 and must count as 0x1234.
        local = (folded >> 8 | folded << 8) & 0xffff;
    }
    // Four words a round where the order of bytes in memory differs.
    while (n >= 8) {
        local += (static_cast<std::uint32_t>(p[0]) << 8 | p[1]) + (static_cast<std::uint32_t>(p[2]) << 8 | p[3]) +
                 (static_cast<std::uint32_t>(p[4]) << 8 | p[5]) + (static_cast<std::uint32_t>(p[6]) << 8 | p[7]);
        p += 8;
        n -= 8;
        // A round adds at most 4 * 0xffff = 0x3fffc, so folding once the top bit is set keeps
        // local from overflowing.
        if (local & 0x80000000u) local = fold(local);
    }
    while (n >= 2) {
        local += static_cast<std::uint32_t>(p[0]) << 8 | p[1];
        p += 2;
        n -= 2;
    }
    sum = fold(sum) + fold(local);
    // A lone last byte is the high half of a word. Returning true makes the next call supply the
    // low half; if no bytes follow, that half counts as zero.
    if (n == 1) {
        sum += static_cast<std::uint32_t>(*p) << 8;
        return true;
    }
    return false;
}

} // namespace

// Checks only that the header fits in the bytes given. The version and checksum are handed back
// unjudged; ip_route_datagram tests both before it decodes.
std::optional<IpHeader> parse_ip_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < IP_HEADER_MIN) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 15 gives the largest
    // header, 60.
    std::size_t header_length = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (header_length < IP_HEADER_MIN || header_length > bytes.size()) return std::nullopt;
    IpHeader h;
    h.version = static_cast<std::uint8_t>(p[0] >> 4);
    h.tos = p[1];
    h.length = read_be16(p + 2);
    h.identification = read_be16(p + 4);
    std::uint16_t flags = read_be16(p + 6);
    h.congestion = (flags & IP_CONGESTION) ? 1 : 0;
    h.dont_fragment = (flags & IP_DONT_FRAGMENT) ? 1 : 0;
    h.more_fragments = (flags & IP_MORE_FRAGMENTS) ? 1 : 0;
    // The wire field counts units of 8 bytes, while h.offset is in bytes: 185 becomes 1480.
    // emit_ip_header shifts it back.
    h.offset = static_cast<std::uint16_t>((flags & IP_OFFSET_MASK) << 3);
    h.ttl = p[8];
    h.protocol = p[9];
    h.checksum = read_be16(p + 10);
    h.source = read_be32(p + 12);
    h.destination = read_be32(p + 16);
    h.option_length = static_cast<std::int8_t>(header_length - IP_HEADER_MIN);
    std::memcpy(h.options, p + IP_HEADER_MIN, header_length - IP_HEADER_MIN);
    return h;
}

// Returns the bytes written, or 0 with nothing written if out is too short. Five option bytes are
// padded to eight, so the header is 28 bytes and its first byte 0x47. The version comes from
// IP_VERSION, not from h.
std::size_t emit_ip_header(const IpHeader& h, std::span<std::uint8_t> out, bool keep_checksum) {
    int options = h.option_length < 0 ? 0 : h.option_length > IP_OPTIONS_MAX ? IP_OPTIONS_MAX : h.option_length;
    // Options are sent in whole 32-bit words.
    std::size_t option_bytes = static_cast<std::size_t>((options + 3) & ~3);
    std::size_t header_length = IP_HEADER_MIN + option_bytes;
    if (out.size() < header_length) return 0;
    std::uint8_t* p = out.data();
    p[0] = static_cast<std::uint8_t>((IP_VERSION << 4) | (header_length / 4));
    p[1] = h.tos;
    write_be16(p + 2, h.length);
    write_be16(p + 4, h.identification);
    std::uint16_t flags = static_cast<std::uint16_t>((h.offset >> 3) & IP_OFFSET_MASK);
    if (h.congestion) flags |= IP_CONGESTION;
    if (h.dont_fragment) flags |= IP_DONT_FRAGMENT;
    if (h.more_fragments) flags |= IP_MORE_FRAGMENTS;
    write_be16(p + 6, flags);
    p[8] = h.ttl;
    p[9] = h.protocol;
    // The sum covers its own field, so the field must be zero while a new checksum is computed
    // below.
    write_be16(p + 10, keep_checksum ? h.checksum : 0);
    write_be32(p + 12, h.source);
    write_be32(p + 16, h.destination);
    std::memcpy(p + IP_HEADER_MIN, h.options, static_cast<std::size_t>(options));
    std::memset(p + IP_HEADER_MIN + options, 0, option_bytes - static_cast<std::size_t>(options));
    if (!keep_checksum) write_be16(p + 10, internet_checksum_bytes(std::span<const std::uint8_t>(p, header_length)));
    return header_length;
}

// Takes over chain: on failure it is freed here and nullptr returned, so callers must go on with
// the returned pointer alone.
PacketBuffer* encode_ip_header(const IpHeader& header, PacketBuffer* chain, int keep_checksum) {
    std::array<std::uint8_t, IP_HEADER_MAX> bytes{};
    std::size_t n = emit_ip_header(header, bytes, keep_checksum != 0);
    PacketBuffer* b = kernel::chain_push_header(chain, static_cast<std::uint16_t>(n));
    if (b == nullptr) {
        kernel::chain_free(chain);
        return nullptr;
    }
    std::memcpy(b->data, bytes.data(), n);
    return b;
}

// The header is peeked first and pulled only once it parses, so a failure leaves both the chain
// and *header as they were. On success the chain starts at the data.
int decode_ip_header(IpHeader* header, PacketBuffer** chain) {
    if (header == nullptr || chain == nullptr) return -1;
    std::array<std::uint8_t, IP_HEADER_MAX> bytes{};
    std::uint16_t have = detail::chain_peek(*chain, bytes.data(), IP_HEADER_MAX);
    auto parsed = parse_ip_header(std::span<const std::uint8_t>(bytes.data(), have));
    if (!parsed) return -1;
    *header = *parsed;
    kernel::chain_pull(chain, nullptr, header->header_length());
    return header->header_length();
}

// Sums at most length bytes, fewer if the chain ends early. Run over a header that includes its
// correct checksum, the result is 0, which is how ip_route_datagram verifies one.
std::uint16_t internet_checksum(const PseudoHeader* pseudo, const PacketBuffer* chain, std::uint16_t length) {
    std::uint32_t sum = 0;
    if (pseudo != nullptr) {
        sum += pseudo->source >> 16;
        sum += pseudo->source & 0xffff;
        sum += pseudo->destination >> 16;
        sum += pseudo->destination & 0xffff;
        sum += pseudo->protocol;
        sum += pseudo->length;
    }
    bool odd = false;
    std::uint32_t remaining = length;
    for (const PacketBuffer* b = chain; b != nullptr && remaining != 0; b = b->next) {
        std::uint32_t n = b->count < remaining ? b->count : remaining;
        // The parity must pass from buffer to buffer: after one of 3 bytes, the next buffer's
        // first byte is the low half of the second word.
        odd = add_bytes(sum, b->data, n, odd);
        remaining -= n;
    }
    return static_cast<std::uint16_t>(~fold(sum) & 0xffff);
}

std::uint16_t internet_checksum_bytes(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    add_bytes(sum, bytes.data(), bytes.size(), false);
    return static_cast<std::uint16_t>(~fold(sum) & 0xffff);
}

} // namespace quoll::ip
