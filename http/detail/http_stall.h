// Replies to peers that take nothing: a connection whose waiting data the
// peer leaves unacknowledged for the limit is reset, so that it gives back
// its place and its process.
#pragma once

#include <cstdint>

namespace quoll::http::detail {

// Watches TCP socket s from now until it is closed (or stall_watch_stop);
// returns the socket's serial for the stop. Other sockets are not watched.
std::uint32_t stall_watch_start(int s, std::uint32_t limit_ms);
void stall_watch_stop(int s, std::uint32_t serial);
// Connections being watched (tests).
std::size_t stall_watches();

} // namespace quoll::http::detail
