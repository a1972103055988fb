// Route tracing: UDP probes with growing time to live, answered by the
// routers' time-exceeded messages and the destination's port unreachable,
// in a "Hopcheck" session of their own.
#pragma once

#include <cstdint>
#include <span>

#include "ip/address.h"

namespace quoll::ip {

struct HopSettings {
    std::uint16_t maxttl = 30;  // "Max attempts to reach host"
    std::uint16_t maxwait = 5;  // "# secs to wait for reply to query"
    std::uint16_t queries = 3;  // "# queries each attempt"
    std::uint16_t trace = 0;    // "HOPCHECK tracing"
};
extern HopSettings hop_settings;

// Probes for time to live t go to this port + t - 1.
constexpr std::uint16_t HOP_FIRST_PORT = 33434;
constexpr int SESSION_HOPCHECK = 9;
constexpr std::uint16_t HOP_QUERIES_MAX = 5;

// Whether an ICMP message (from its header on) answers the probe sent from
// local_port to probe_port: a time exceeded in transit or a destination
// unreachable whose quote holds a whole IP header of a UDP datagram and 8
// bytes of its header with those ports. Then type and code are set.
bool hop_reply_matches(std::span<const std::uint8_t> message, std::uint16_t local_port, std::uint16_t probe_port,
                       std::uint8_t& type, std::uint8_t& code);
// Receives on the raw ICMP socket until a reply matches: 0, or -1 with the
// socket layer's error (ERR_ALARM when the process's alarm ran out).
int hop_wait_reply(int raw, std::uint16_t local_port, std::uint16_t probe_port, IpAddress* responder,
                   std::uint8_t* type, std::uint8_t* code);

int hop_command(int argc, char** argv, void* context);

} // namespace quoll::ip
