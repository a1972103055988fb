// Small helpers over packet chains shared by the IP layer's files.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/packet_buffer.h"

namespace quoll::ip::detail {

// Copies up to n bytes from the front of the chain without consuming them.
inline std::uint16_t chain_peek(const kernel::PacketBuffer* b, std::uint8_t* out, std::uint16_t n) {
    std::uint16_t copied = 0;
    for (; b != nullptr && copied < n; b = b->next) {
        std::uint16_t part = b->count < n - copied ? b->count : static_cast<std::uint16_t>(n - copied);
        if (part != 0) std::memcpy(out + copied, b->data, part);
        copied = static_cast<std::uint16_t>(copied + part);
    }
    return copied;
}

// Byte at an offset of the chain, or -1 past its end.
inline int chain_byte_at(const kernel::PacketBuffer* b, std::uint32_t offset) {
    for (; b != nullptr; b = b->next) {
        if (offset < b->count) return b->data[offset];
        offset -= b->count;
    }
    return -1;
}

// Overwrites n bytes at an offset of the chain (as far as it reaches).
inline void chain_write_at(kernel::PacketBuffer* b, std::uint32_t offset, const std::uint8_t* bytes, std::uint16_t n) {
    for (; b != nullptr && n != 0; b = b->next) {
        if (offset >= b->count) {
            offset -= b->count;
            continue;
        }
        std::uint16_t part = static_cast<std::uint16_t>(b->count - offset < n ? b->count - offset : n);
        std::memcpy(b->data + offset, bytes, part);
        bytes += part;
        n = static_cast<std::uint16_t>(n - part);
        offset = 0;
    }
}

// A private copy of the first n bytes (none when no buffer or n is 0).
inline kernel::PacketBuffer* chain_copy_const(const kernel::PacketBuffer* b, std::uint16_t n) {
    if (n == 0 || b == nullptr) return nullptr;
    kernel::PacketBuffer* copy = kernel::buffer_alloc(n);
    if (copy == nullptr) return nullptr;
    copy->count = chain_peek(b, copy->data, n);
    return copy;
}

} // namespace quoll::ip::detail
