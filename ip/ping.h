// Ping: ICMP echo requests stamped with the millisecond clock, one-shot,
// repeating (a "Ping" session with the "pingtx" sender) and sweeping.
#pragma once

#include <cstdint>

#include "ip/address.h"
#include "ip/icmp.h"
#include "kernel/packet_buffer.h"

namespace quoll::console { struct Session; }

namespace quoll::ip {

constexpr std::uint16_t PING_DATA_MAX = 32000;
constexpr int SESSION_PING = 5;
constexpr std::uint8_t PING_FILLER = 0x55;

// One per running ping command, in its own frame.
struct PingRecord {
    console::Session* session = nullptr;
    IpAddress target = 0;
    std::uint16_t increment = 0;
    std::int32_t sent = 0;
    std::int32_t smoothed_rtt = 0;
    std::int32_t mean_deviation = 0;
    std::int32_t replies = 0;
    std::int32_t interval = 0;
    std::uint16_t data_length = 0;
};

// A reply's round-trip time into the record (replies, smoothed rtt, mean
// deviation), in 32-bit wrapping arithmetic: stamps come from the network.
void ping_account(PingRecord& record, std::uint32_t rtt);
// (replies x 100 + sent / 2) / sent; 0 before any request was sent.
std::uint32_t ping_percentage(std::int32_t replies, std::int32_t sent);

int ping_send_echo(int s, IpAddress target, std::uint16_t sequence, std::uint16_t identifier, std::uint16_t length);
// ICMP's handler of every echo reply; consumes the chain.
void ping_echo_reply(IpAddress source, IpAddress destination, const IcmpHeader* header, kernel::PacketBuffer* chain);
void ping_print_header(const console::Session* session, const PingRecord& record);
void pingtx(int s, void* record, void*);

// Replies whose line the caller's output could not take at once (dropped);
// "icmp status" shows them.
extern std::uint32_t ping_replies_dropped;

int ping_command(int argc, char** argv, void* context);

} // namespace quoll::ip
