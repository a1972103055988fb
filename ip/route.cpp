// The routing table: 32 prefix lengths of 7 buckets each, the default route
// and a one-entry cache of the last lookup.
#include "ip/route.h"

#include <new>

#include "ip/ip.h"
#include "kernel/heap.h"
#include "link/interface.h"

namespace quoll::ip {

// Holds the routes and picks the one with the longest prefix that matches a destination. Prefixes
// of 1 to 32 bits live in heap blocks, chained in hash buckets per length; the default route is
// this one static object, and it exists only while its iface is set. route_lookup walks the
// lengths downwards and remembers its last answer as a plain pointer, so code that adds or frees
// routes has to clear the cache. A route with a lifetime is removed by its timer through
// route_drop.
Route default_route;
std::uint16_t route_sort_flag = 1;

namespace {

// Indexed by prefix length; row 0 stays empty because length 0 goes to default_route.
Route* table[33][ROUTE_BUCKETS] = {};
IpAddress cached_destination = 0;
// Null marks the cache as empty, whatever cached_destination holds.
Route* cached_route = nullptr;

unsigned route_hash(IpAddress address) {
    return (((address >> 24) ^ (address >> 16) ^ (address >> 8) ^ address) & 0xff) % ROUTE_BUCKETS;
}

void cache_clear() {
    cached_route = nullptr;
    cached_destination = 0;
}

// Drops by target and length rather than by pointer, so the default route and table routes take
// the same path.
void route_expired(void* argument) {
    auto* route = static_cast<Route*>(argument);
    route_drop(route->target, route->bits);
}

Route* find_in_bucket(IpAddress target, unsigned bits) {
    for (Route* r = table[bits][route_hash(target)]; r != nullptr; r = r->next)
        if (r->target == target) return r;
    return nullptr;
}

// The bucket is found from the route's own target and bits, so neither may change while it is
// linked.
void unlink(Route* route) {
    Route** head = &table[route->bits][route_hash(route->target)];
    if (route->previous != nullptr)
        route->previous->next = route->next;
    else
        *head = route->next;
    if (route->next != nullptr) route->next->previous = route->previous;
    route->previous = route->next = nullptr;
}

} // namespace

std::uint32_t prefix_mask(unsigned bits) {
    // Handled apart because shifting a 32-bit value by 32 is undefined. For 24 bits, 1 << 8 is
    // 256, less one is 255, and inverted 0xffffff00.
    if (bits == 0) return 0;
    if (bits >= 32) return 0xffffffffu;
    return ~((1u << (32 - bits)) - 1);
}

// Stops at the first zero bit, so 0xff00ff00 gives 8.
unsigned mask_bits(std::uint32_t mask) {
    unsigned bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
    return bits;
}

// Adds a route or, if the target and length exist already, rewrites that route in place and keeps
// its use count. Null also means that memory ran out, in which case the table is unchanged.
Route* route_add(IpAddress target, unsigned bits, IpAddress gateway, link::Interface* iface, std::uint32_t metric,
                 std::uint32_t lifetime_seconds, int private_flag) {
    if (iface == nullptr) return nullptr;
    if (bits > 32) bits = 32;
    if (bits == 32 && link::find_interface_by_address(target) != nullptr) return nullptr;
    target &= prefix_mask(bits);
    Route* route = nullptr;
    if (bits == 0) {
        route = &default_route;
    } else {
        route = find_in_bucket(target, bits);
        if (route == nullptr) {
            route = static_cast<Route*>(kernel::heap_alloc_zeroed(1, sizeof(Route)));
            if (route == nullptr) return nullptr;
            new (route) Route();
            Route** head = &table[bits][route_hash(target)];
            route->next = *head;
            if (*head != nullptr) (*head)->previous = route;
            *head = route;
        }
    }
    // A new route may match the cached destination with a longer prefix than the cached one.
    cache_clear();
    // An earlier lifetime must not run on into the new settings; with lifetime 0 the timer then
    // stays stopped.
    kernel::timer_stop(&route->timer);
    route->target = target;
    route->bits = static_cast<std::uint16_t>(bits);
    route->gateway = gateway;
    route->metric = metric;
    route->iface = iface;
    route->flags = private_flag ? ROUTE_PRIVATE : 0;
    route->timer.callback = route_expired;
    route->timer.argument = route;
    // Seconds beyond what a 32-bit millisecond count holds are clamped.
    std::uint64_t ms = static_cast<std::uint64_t>(lifetime_seconds) * 1000;
    // 4294968 seconds would be 4294968000 ms, just above the limit of 4294967295.
    kernel::timer_set(&route->timer, ms > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(ms));
    if (lifetime_seconds != 0) kernel::timer_start(&route->timer);
    return route;
}

// Returns -1 if a table route isn't there. The default route is static, so it is only switched off
// by clearing iface, and that gives 0 even when none was set.
int route_drop(IpAddress target, unsigned bits) {
    if (bits > 32) bits = 32;
    cache_clear();
    if (bits == 0) {
        kernel::timer_stop(&default_route.timer);
        default_route.iface = nullptr;
        return 0;
    }
    target &= prefix_mask(bits);
    Route* route = find_in_bucket(target, bits);
    if (route == nullptr) return -1;
    kernel::timer_stop(&route->timer);
    unlink(route);
    kernel::heap_free(route);
    return 0;
}

Route* route_find_exact(IpAddress target, unsigned bits) {
    if (bits > 32) bits = 32;
    if (bits == 0) return default_route.iface != nullptr ? &default_route : nullptr;
    return find_in_bucket(target & prefix_mask(bits), bits);
}

Route* route_lookup(IpAddress destination) {
    if (cached_route != nullptr && destination == cached_destination) return cached_route;
    for (unsigned bits = 32; bits >= 1; --bits) {
        Route* route = find_in_bucket(destination & prefix_mask(bits), bits);
        if (route == nullptr) continue;
        // A best match on the loopback interface ends the search with no route, instead of falling
        // back to a shorter prefix. Such misses are not cached.
        if (route->iface == &link::loopback_interface) return nullptr;
        cached_destination = destination;
        cached_route = route;
        return route;
    }
    if (default_route.iface != nullptr && default_route.iface != &link::loopback_interface) {
        cached_destination = destination;
        cached_route = &default_route;
        return &default_route;
    }
    return nullptr;
}

// Gives 0 when there is no route. An interface that forwards to another is measured by that other
// one's mtu, one step deep.
std::uint16_t route_mtu(IpAddress destination) {
    Route* route = route_lookup(destination);
    if (route == nullptr) return 0;
    link::Interface* iface = route->iface->forward != nullptr ? route->iface->forward : route->iface;
    return iface->mtu;
}

void route_drop_interface(link::Interface* iface) {
    if (iface == nullptr) return;
    if (default_route.iface == iface) route_drop(0, 0);
    for (unsigned bits = 1; bits <= 32; ++bits) {
        for (auto& head : table[bits]) {
            Route* r = head;
            while (r != nullptr) {
                // Saved first, since unlink clears the link and the block is then freed.
                Route* next = r->next;
                if (r->iface == iface) {
                    kernel::timer_stop(&r->timer);
                    unlink(r);
                    kernel::heap_free(r);
                }
                r = next;
            }
        }
    }
    cache_clear();
}

void route_each(void (*f)(Route* route, void* argument), void* argument) {
    for (unsigned bits = 32; bits >= 1; --bits) {
        for (auto& head : table[bits]) {
            Route* r = head;
            while (r != nullptr) {
                // Read before the call, so f may drop the route it is given, but not the one after
                // it.
                Route* next = r->next;
                f(r, argument);
                r = next;
            }
        }
    }
    if (default_route.iface != nullptr) f(&default_route, argument);
}

void route_flush_all_for_test() {
    for (unsigned bits = 1; bits <= 32; ++bits) {
        for (auto& head : table[bits]) {
            // Each pass unlinks the first route, which moves head on until the bucket is empty.
            while (head != nullptr) {
                Route* r = head;
                kernel::timer_stop(&r->timer);
                unlink(r);
                kernel::heap_free(r);
            }
        }
    }
    kernel::timer_stop(&default_route.timer);
    default_route = Route();
    cache_clear();
}

} // namespace quoll::ip
