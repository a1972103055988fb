// ARP: the cache of next-hop hardware addresses, requests and replies,
// published (proxy) entries and reverse-ARP replies.
#pragma once

#include <cstdint>

#include "ip/address.h"
#include "kernel/packet_buffer.h"
#include "kernel/timer.h"
#include "link/arp_format.h"

namespace quoll::link {

struct Interface;

constexpr int ARP_BUCKETS = 7;
constexpr int ARP_TYPES = 9; // hardware types 0 to 8
constexpr std::uint8_t ARP_PENDING = 0;
constexpr std::uint8_t ARP_VALID = 1;
constexpr std::uint32_t ARP_VALID_MS = 900000;
// Entries one interface may hold; entries the network would make beyond it
// (learning, resolutions) are not made. Entries the operator adds always are.
constexpr std::uint32_t ARP_MAX_ENTRIES = 1024;

struct ArpType {
    std::uint16_t address_length;
    std::uint16_t ip_type;
    std::uint16_t arp_type;
    std::uint16_t pending_lifetime; // seconds
    const std::uint8_t* broadcast;
    char* (*format)(char* buffer, const std::uint8_t* address);
    int (*parse)(std::uint8_t* buffer, const char* text);
};
extern const ArpType arp_types[ARP_TYPES];
// The names of the hardware types (the empty one has none).
extern const char* const arp_hardware_names[ARP_TYPES];

struct ArpEntry {
    ArpEntry* next = nullptr;
    ArpEntry* previous = nullptr;
    kernel::Timer timer;
    kernel::PacketQueue pending = nullptr;
    ip::IpAddress address = 0;
    std::uint16_t hardware_type = 0;
    std::uint8_t state = ARP_PENDING;
    std::uint8_t published = 0;
    std::uint8_t* hardware_address = nullptr;
    Interface* iface = nullptr;
};

struct ArpStats {
    std::uint16_t received = 0;
    std::uint16_t bad_type = 0;
    std::uint16_t bogus_address = 0;
    std::uint16_t requests_in = 0;
    std::uint16_t replies_in = 0;
    std::uint16_t requests_out = 0;
};

extern ArpEntry* arp_table[ARP_BUCKETS];
extern ArpStats arp_stats;
extern std::int16_t arp_max_queue; // "Max queue"
extern std::uint16_t arp_sort;     // "ARP Sort flag"

int ip_hash(ip::IpAddress address);

const std::uint8_t* arp_resolve(Interface* iface, std::uint16_t hardware_type, ip::IpAddress address,
                                kernel::PacketBuffer* datagram);
void arp_request(Interface* iface, std::uint16_t hardware_type, ip::IpAddress target, const std::uint8_t* destination);
void arp_input(Interface* iface, kernel::PacketBuffer* packet);
ArpEntry* arp_add_entry(ip::IpAddress address, std::uint16_t hardware_type, const std::uint8_t* hardware_address,
                        int published, Interface* iface);
void arp_drop_entry(ArpEntry* entry);
ArpEntry* arp_lookup(std::uint16_t hardware_type, ip::IpAddress address, const Interface* iface);
// Detach: every entry of the interface.
void arp_drop_interface(const Interface* iface);
// Drops every entry (tests, shutdown).
void arp_reset();
bool arp_is_permanent(const ArpEntry* entry);

int arp_command(int argc, char** argv, void* context);

} // namespace quoll::link
