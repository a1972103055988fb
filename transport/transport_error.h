// The code left by a failing TCP or UDP user call.
#pragma once

#include <cstdint>

namespace quoll::transport {

constexpr std::int16_t TE_EXISTS = 1;       // a control block for it already exists
constexpr std::int16_t TE_CLOSED = 2;       // closed, or no such control block
constexpr std::int16_t TE_CLOSING = 3;
constexpr std::int16_t TE_NO_MEMORY = 4;
constexpr std::int16_t TE_WOULD_BLOCK = 5;  // nothing there yet
constexpr std::int16_t TE_INVALID = 7;      // not on the list
constexpr std::int16_t TE_NO_ROUTE = 8;

extern std::int16_t TransportError;

} // namespace quoll::transport
