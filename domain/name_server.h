// The name server: answers queries from other hosts on UDP port 53 through
// the resolver, one short-lived process per query.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "domain/dns_message.h"

namespace quoll::domain {

// The socket of the name server; -1 while it is off.
extern int dns_server_socket;
// Server processes running now.
extern std::int16_t dns_server_count;
// TCP connections being served now; at most maxclients of them, beside as
// many server processes for UDP.
extern std::int16_t dns_stream_count;

// A TCP connection says nothing for this long between queries: it is closed.
constexpr std::uint32_t DNS_STREAM_IDLE_MS = 10000;
// The longest query taken over TCP; a longer one ends the connection.
constexpr std::size_t DNS_STREAM_QUERY_MAX = 4096;

struct DnsClient {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// What the listener made of the datagrams it received.
struct NameServerCounters {
    std::uint32_t received = 0;
    std::uint32_t busy = 0;       // dropped: maxclients processes running
    std::uint32_t responses = 0;  // dropped: QR set
    std::uint32_t own = 0;        // dropped: from one of the host's addresses
    std::uint32_t notify = 0;     // dropped: opcode 14
    std::uint32_t malformed = 0;  // dropped: no question could be read
    std::uint32_t replies = 0;    // replies handed to the socket
    std::uint32_t refused = 0;    // of those, answered at once with an error code
    std::uint32_t truncated = 0;  // of those, with tc set
    std::uint32_t streams = 0;    // TCP connections taken
    std::uint32_t streams_busy = 0;   // closed at once: maxclients connections open
    std::uint32_t streams_broken = 0; // ended by a bad length or message
    std::uint32_t streams_idle = 0;   // ended by the idle time-out
};
extern NameServerCounters name_server_counters;

struct NameServerHooks {
    // Whether the address is one of this host's interface addresses.
    bool (*own_address)(std::uint32_t address) = nullptr;
    // Sends a reply; null: the server socket.
    std::function<void(const DnsClient&, std::span<const std::uint8_t>)> send_reply;
};
extern NameServerHooks name_server_hooks;

// The reply to a query (pure over the resolver's cache, the domain file and
// the name servers it may ask); empty when no reply is to go out. Over UDP
// (stream false) a reply holds at most 512 bytes, or with EDNS what the query
// offers up to 1,232; over TCP up to 65,535.
std::vector<std::uint8_t> dns_answer(DnsMessage query, bool stream = false);
// The reply to a query that is refused for its form alone (an opcode other
// than QUERY, not one question, a class other than IN or ANY, a bad OPT),
// which needs no lookup; empty when the query is to be looked up.
std::vector<std::uint8_t> dns_refusal(const DnsMessage& query, bool stream);

// The reply dns_answer gives when the memory cache holds the whole answer,
// live, so that it is had without waiting; empty otherwise.
std::vector<std::uint8_t> dns_answer_at_once(const DnsMessage& query, bool stream);

// One TCP connection to port 53: framed queries answered in order.
void dns_stream_serve(int s, void*, void*);

// One datagram received on port 53: decides whether it is served, and starts
// its "Domain server" process. Returns 1 when a process was started.
int dns_accept_datagram(std::span<const std::uint8_t> bytes, const DnsClient& from);

void dns_listener(int, void*, void*);
void dns_serve_query(int, void* client, void* message);

// "domain dns": on, off, or the state.
int dns_switch(int argc, char** argv);

} // namespace quoll::domain
