// The time client: `rdate server <address>` sets QUOLL's calendar clock from
// a Time Protocol server (RFC 868, TCP port 37).
#pragma once

#include <cstdint>

namespace quoll::clients {

constexpr std::uint16_t TIME_PORT = 37;
constexpr std::uint32_t RDATE_WAIT_MS = 30000;

// Seconds since 1970 for a Time Protocol count of seconds since 1900. The
// count wraps on 7 Feb 2036 (RFC 4330, section 3): one with its top bit
// clear is read in the next era, 2036 to 2104.
std::int64_t time_protocol_seconds(std::uint32_t count);

int rdate_command(int argc, char** argv, void* context);

} // namespace quoll::clients
