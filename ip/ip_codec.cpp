// The IP header codec and the Internet checksum.
#include <array>
#include <cstring>

#include "ip/detail/chain_bytes.h"
#include "ip/ip.h"
#include "platform/checksum.h"

namespace quoll::ip {

using kernel::PacketBuffer;
using kernel::read_be16;
using kernel::read_be32;
using kernel::write_be16;
using kernel::write_be32;

using platform::checksum_add;
using platform::checksum_fold;

// Converts IPv4 headers between wire bytes and IpHeader, and computes the Internet checksum. The
// flat functions do the field work; encode_ip_header and decode_ip_header wrap them for buffer
// chains by going through a 60-byte array, since a header may be split over several buffers. The
// version and the checksum are read here but not judged, which leaves those checks to the caller.
std::optional<IpHeader> parse_ip_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < IP_HEADER_MIN) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    // The low four bits count 32-bit words: 0x45 gives 5 x 4 = 20 bytes, and 0x4f gives the
    // maximum of 60, so at most 40 option bytes are copied below.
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
    // The wire counts in units of 8 bytes: a word of 0x20b9 means more fragments, offset 185 x 8 =
    // 1480.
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

std::size_t emit_ip_header(const IpHeader& h, std::span<std::uint8_t> out, bool keep_checksum) {
    // option_length is signed and set by callers, so it is held to 0 to 40 before it sizes any
    // copy.
    int options = h.option_length < 0 ? 0 : h.option_length > IP_OPTIONS_MAX ? IP_OPTIONS_MAX : h.option_length;
    // Options are sent in whole 32-bit words.
    std::size_t option_bytes = static_cast<std::size_t>((options + 3) & ~3);
    // With 5 option bytes, option_bytes is 8 and the header 28 bytes, written as 7 words in the
    // first byte.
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
    // The checksum covers its own field, which must therefore be zero while the sum is taken.
    write_be16(p + 10, keep_checksum ? h.checksum : 0);
    write_be32(p + 12, h.source);
    write_be32(p + 16, h.destination);
    std::memcpy(p + IP_HEADER_MIN, h.options, static_cast<std::size_t>(options));
    std::memset(p + IP_HEADER_MIN + options, 0, option_bytes - static_cast<std::size_t>(options));
    if (!keep_checksum) write_be16(p + 10, internet_checksum_bytes(std::span<const std::uint8_t>(p, header_length)));
    return header_length;
}

PacketBuffer* encode_ip_header(const IpHeader& header, PacketBuffer* chain, int keep_checksum) {
    std::array<std::uint8_t, IP_HEADER_MAX> bytes{};
    std::size_t n = emit_ip_header(header, bytes, keep_checksum != 0);
    // emit_ip_header can't return 0 here, because the array holds the longest header. On failure
    // the chain is already freed, so the caller must not free it again.
    PacketBuffer* b = kernel::chain_push_header(chain, static_cast<std::uint16_t>(n));
    if (b == nullptr) {
        kernel::chain_free(chain);
        return nullptr;
    }
    std::memcpy(b->data, bytes.data(), n);
    return b;
}

int decode_ip_header(IpHeader* header, PacketBuffer** chain) {
    if (header == nullptr || chain == nullptr) return -1;
    std::array<std::uint8_t, IP_HEADER_MAX> bytes{};
    std::uint16_t have = detail::chain_peek(*chain, bytes.data(), IP_HEADER_MAX);
    auto parsed = parse_ip_header(std::span<const std::uint8_t>(bytes.data(), have));
    if (!parsed) return -1;
    *header = *parsed;
    // Bytes are taken off only after the parse succeeded; up to here the chain was only peeked at.
    kernel::chain_pull(chain, nullptr, header->header_length());
    return header->header_length();
}

std::uint16_t internet_checksum(const PseudoHeader* pseudo, const PacketBuffer* chain, std::uint16_t length) {
    std::uint32_t sum = 0;
    if (pseudo != nullptr) {
        // Addresses go in as 16-bit halves; the carries gather in the upper half of sum until
        // checksum_fold adds them back.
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
        // odd carries the byte position across buffers: after a buffer of 3 bytes, the next one
        // starts with the second byte of a 16-bit word.
        odd = checksum_add(sum, b->data, n, odd);
        remaining -= n;
    }
    return static_cast<std::uint16_t>(~checksum_fold(sum) & 0xffff);
}

std::uint16_t internet_checksum_bytes(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    checksum_add(sum, bytes.data(), bytes.size(), false);
    return static_cast<std::uint16_t>(~checksum_fold(sum) & 0xffff);
}

} // namespace quoll::ip
