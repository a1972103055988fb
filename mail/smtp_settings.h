// The settings of the mail subsystem, shown and changed by the "smtp"
// command family, and the counts the console shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ip/address.h"

namespace quoll::mail {

enum class MailMode : std::uint8_t { route, queue };

// A network whose clients may relay: address and mask.
struct TrustedNetwork {
    ip::IpAddress address = 0;
    std::uint32_t mask = 0;
    bool operator==(const TrustedNetwork&) const = default;
};

struct SmtpSettings {
    std::uint16_t batch = 0;            // "SMTP batching"
    std::int16_t dtimeout = 0;          // "Delivery timeout (hours)"; 0: never
    std::uint16_t maxclients = 10;      // "Max clients": destinations per queue run
    std::int16_t maxservers = 0;        // "Max servers"; 0: no limit
    std::int32_t maxsize = 10240000;    // "Max message size" in bytes; 0: no limit
    MailMode mode = MailMode::route;
    // Clients that may relay: loopback and this host's own addresses
    // ("host"), and the networks listed.
    bool trust_host = true;
    std::vector<TrustedNetwork> networks;
    std::uint16_t quiet = 0;            // "SMTP quiet"
    std::int16_t tdisc = 0;             // "Server tdisc (sec)"; 0: no limit
    std::uint16_t trace = 0;            // "SMTP tracing"
    std::int16_t t4 = 0;                // "SMTP T4" (seconds); 0: RFC 5321's limits
    std::uint16_t usemx = 0;            // "MX records used"
    // The relay host: its address (0: none, or its name no longer resolves)
    // and its name in the resolver's fully qualified form ("" for none).
    ip::IpAddress gateway = 0;
    std::string gateway_name;
};
extern SmtpSettings smtp_settings;

// Live server connections, and the mail activity count (server connections
// and client deliveries) the status line shows.
extern int smtp_servers_live;
extern int mail_activity;

// Whether a client at this address may have mail relayed for it.
bool smtp_peer_trusted(ip::IpAddress peer);

// Settings and counts back to their start values (tests).
void smtp_settings_reset();

int smtp_command(int argc, char** argv, void* context);

} // namespace quoll::mail
