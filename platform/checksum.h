// The Internet checksum's one's-complement sum (RFC 1071), shared by the
// protocol layers and the drivers that complete or check sums for the host.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quoll::platform {

inline std::uint32_t checksum_fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// One's-complement sum of bytes continuing a stream whose byte position
// parity is odd_start; returns the new parity.
inline bool checksum_add(std::uint32_t& sum, const std::uint8_t* p, std::size_t n, bool odd) {
    if (n == 0) return odd;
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
        wide = (wide & 0xffffffffu) + (wide >> 32);
        wide = (wide & 0xffffffffu) + (wide >> 32);
        const std::uint32_t folded = checksum_fold(static_cast<std::uint32_t>(wide));
        local = (folded >> 8 | folded << 8) & 0xffff;
    }
    // Four words a round where the order of bytes in memory differs.
    while (n >= 8) {
        local += (static_cast<std::uint32_t>(p[0]) << 8 | p[1]) + (static_cast<std::uint32_t>(p[2]) << 8 | p[3]) +
                 (static_cast<std::uint32_t>(p[4]) << 8 | p[5]) + (static_cast<std::uint32_t>(p[6]) << 8 | p[7]);
        p += 8;
        n -= 8;
        if (local & 0x80000000u) local = checksum_fold(local);
    }
    while (n >= 2) {
        local += static_cast<std::uint32_t>(p[0]) << 8 | p[1];
        p += 2;
        n -= 2;
    }
    sum = checksum_fold(sum) + checksum_fold(local);
    if (n == 1) {
        sum += static_cast<std::uint32_t>(*p) << 8;
        return true;
    }
    return false;
}

// The folded sum of an IPv4 pseudo-header (addresses in host order).
inline std::uint32_t pseudo_header_sum(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                                       std::uint32_t length) {
    std::uint32_t sum = (source >> 16) + (source & 0xffff) + (destination >> 16) + (destination & 0xffff) + protocol +
                        (length >> 16) + (length & 0xffff);
    return checksum_fold(sum);
}

} // namespace quoll::platform
