// The routing table: longest prefix over 32 bucketed prefix lengths, a
// default route and a one-entry cache.
#pragma once

#include <cstdint>

#include "ip/address.h"
#include "kernel/timer.h"

namespace quoll::link { struct Interface; }

namespace quoll::ip {

constexpr std::uint16_t ROUTE_PRIVATE = 0x0001;
constexpr int ROUTE_BUCKETS = 7;

struct Route {
    Route* previous = nullptr;
    Route* next = nullptr;
    IpAddress target = 0;          // masked to bits
    std::uint16_t bits = 0;        // 0 to 32
    IpAddress gateway = 0;         // 0: directly reachable
    std::uint32_t metric = 0;
    link::Interface* iface = nullptr; // default route: none means no default
    std::uint16_t flags = 0;
    kernel::Timer timer;           // expiry drops the route
    std::uint32_t uses = 0;
};

extern Route default_route;
extern std::uint16_t route_sort_flag; // "Route Sort flag"

// The mask of a prefix length (0 gives 0, 32 and above all ones).
std::uint32_t prefix_mask(unsigned bits);
// Number of consecutive one bits from the top.
unsigned mask_bits(std::uint32_t mask);

// None when iface is none, or for a 32-bit route to one of the host's own
// addresses. Lifetime 0 never expires.
Route* route_add(IpAddress target, unsigned bits, IpAddress gateway, link::Interface* iface, std::uint32_t metric,
                 std::uint32_t lifetime_seconds, int private_flag);
int route_drop(IpAddress target, unsigned bits);
Route* route_find_exact(IpAddress target, unsigned bits);
Route* route_lookup(IpAddress destination);
std::uint16_t route_mtu(IpAddress destination);
// Drops the default route if it uses the interface and every route through it.
void route_drop_interface(link::Interface* iface);
// Calls f for every route, longest prefixes first, default route last.
void route_each(void (*f)(Route* route, void* argument), void* argument);
void route_flush_all_for_test();

int route_command(int argc, char** argv, void* context);

} // namespace quoll::ip
