// The per-interface IP access list and the list of systems heard.
#pragma once

#include <cstdint>

#include "ip/address.h"

namespace quoll::link { struct Interface; }

namespace quoll::ip {

struct IpAccessRule {
    IpAccessRule* next_group = nullptr; // first rule of each group only
    IpAccessRule* next = nullptr;       // next rule of the group
    std::int16_t verdict = 0;           // 0 permit, -1 deny
    std::uint16_t protocol = 0;         // 0 any
    IpAddress source = 0;
    std::uint16_t source_bits = 0;
    IpAddress destination = 0;
    std::uint16_t destination_bits = 0;
    link::Interface* iface = nullptr;
    std::uint16_t low_port = 0;         // 0 any
    std::uint16_t high_port = 0;
};

struct HeardEntry {
    HeardEntry* next = nullptr;
    IpAddress address = 0;
    link::Interface* iface = nullptr;
    std::uint32_t packets = 0;
    std::uint32_t last_heard = 0;       // clock_seconds
};

extern IpAccessRule* ip_access_groups;
extern HeardEntry* heard_list;
extern std::int16_t heard_max;          // "Max ip-heard"
extern std::uint16_t heard_count;
extern IpAddress ip_default_address;    // "ip address"

// 0 permit, -1 deny: the verdict of the first matching rule, -1 when none.
int ip_access_check(const IpAccessRule* first, std::uint16_t protocol, IpAddress source, IpAddress destination,
                    std::uint16_t destination_port);
// The group of an interface, or none (everything permitted).
IpAccessRule* ip_access_group(const link::Interface* iface);
// Appends a rule to its interface's group; -1 when no memory.
int ip_access_add(const IpAccessRule& rule);
// Removes the first rule of the interface's group equal in everything but the
// verdict; -1 when none.
int ip_access_delete(const IpAccessRule& rule);
void ip_access_drop_interface(const link::Interface* iface);
void ip_access_flush();

void heard_record(IpAddress address, link::Interface* iface);
void heard_flush();
void heard_drop_interface(const link::Interface* iface);

} // namespace quoll::ip
