// The ARP cache: entries per (hardware type, IP address, interface) in seven
// buckets, learned from the network, made by resolutions or by the operator.
#include "link/arp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "console/command.h"
#include "console/console.h"
#include "console/session.h"
#include "kernel/heap.h"
#include "link/ethernet.h"
#include "link/interface.h"
#include "link/network.h"
#include "socket/stream.h"

namespace quoll::link {

namespace {

// Keeps one table of address mappings that three parties change: arp_input learns and answers from
// received packets, arp_resolve creates pending entries for outgoing datagrams, and the console
// commands edit it directly. New entries go through arp_add_entry, which also turns a pending
// entry into a valid one and releases the datagrams held on it. Removal goes through
// arp_drop_entry, which frees whatever the entry owns. Each entry's timer calls entry_expired,
// while a duration of 0 marks an entry that never expires. arp_add_entry and arp_drop_entry also
// keep the per-interface entry count that limits learning.
char* format_ether(char* buffer, const std::uint8_t* address) { return format_ether_address(buffer, address); }
int parse_ether(std::uint8_t* buffer, const char* text) { return parse_ether_address(buffer, text ? text : ""); }

// The limit is per interface and relies on arp_entries being kept by arp_add_entry and
// arp_drop_entry. Entries without an interface are not counted and so are never refused here.
bool learn_allowed(const Interface* iface) { return !iface || iface->arp_entries < ARP_MAX_ENTRIES; }

void entry_expired(void* argument);

// Learns a sender unless its interface already holds all it may.
void arp_learn(ip::IpAddress address, std::uint16_t type, const std::uint8_t* hardware, Interface* iface) {
    // The lookup comes first so that a known sender is still refreshed when the interface is full;
    // only a new entry has to pass the limit.
    if (arp_lookup(type, address, iface) || learn_allowed(iface)) arp_add_entry(address, type, hardware, 0, iface);
}

// Sends an ARP body out of iface, or out of its forward interface if it has one.
void arp_send(Interface* iface, const ArpPacket& packet, const std::uint8_t* destination, std::uint16_t ether_type) {
    // The frame leaves with the link address of the interface that really sends it, while the ARP
    // body keeps the addresses the caller filled in.
    Interface* out = iface->forward ? iface->forward : iface;
    if (!out->output_frame || !out->hardware_address) return;
    // Room in front for the link header and behind for the padding.
    kernel::PacketBuffer* b = kernel::buffer_alloc(ETHER_MIN_FRAME);
    if (!b) return;
    // Data starts one link header into the buffer, so the header can be put in front without
    // moving the body.
    b->data = b->area() + ETHER_HEADER_LENGTH;
    b->count = static_cast<std::uint16_t>(emit_arp(packet, std::span<std::uint8_t>(b->data, ARP_LENGTH)));
    out->output_frame(out, destination, out->hardware_address, ether_type, b);
}

// Expects the entry to be linked. With no previous entry it must be the bucket's head, which is
// found again by hashing the address, so an entry's address must not change while it is in the
// table.
void entry_unlink(ArpEntry* e) {
    if (e->previous)
        e->previous->next = e->next;
    else
        arp_table[ip_hash(e->address)] = e->next;
    if (e->next) e->next->previous = e->previous;
    e->next = e->previous = nullptr;
}

// Timer callback. On a polling interface an entry gets a second chance: the first expiry sends a
// request and restarts the timer with the short pending time, and the next expiry drops the entry
// if no reply refreshed it.
void entry_expired(void* argument) {
    auto* e = static_cast<ArpEntry*>(argument);
    kernel::timer_stop(&e->timer);
    const ArpType& row = arp_types[e->hardware_type];
    // The duration tells the two expiries apart. A full lifetime means the host has not been asked
    // yet; after the poll an Ethernet entry runs for 1 x 1000 ms, which is 18 + 1 = 19 ticks, so a
    // second expiry fails this test when that is below the full lifetime.
    if (e->iface && (e->iface->flags & IF_ARP_POLL) && e->timer.duration >= kernel::ms_to_ticks(ARP_VALID_MS)) {
        // Ask the host itself before forgetting it; a reply refreshes the entry.
        kernel::timer_set(&e->timer, row.pending_lifetime * 1000u);
        // Sent to the known hardware address instead of broadcast. The state stays ARP_VALID
        // meanwhile, so arp_resolve goes on using the entry during the poll.
        arp_request(e->iface, e->hardware_type, e->address, e->hardware_address);
        kernel::timer_start(&e->timer);
        return;
    }
    // Reached by pending entries that got no answer too; their held datagrams are freed with them.
    arp_drop_entry(e);
}

} // namespace

const std::uint8_t ETHER_BROADCAST_BYTES[ETHER_ADDRESS_LENGTH] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

const char* const arp_hardware_names[ARP_TYPES] = {
    "NET/ROM", "10 Mb Ethernet", "3 Mb Ethernet", "AX.25", "Pronet", "Chaos", "", "Arcnet", "Appletalk",
};

// Indexed by hardware type. A row without a broadcast address makes arp_request do nothing, and
// one without a parser makes the add command refuse the type; only row 1, Ethernet, is filled in.
const ArpType arp_types[ARP_TYPES] = {
    {0, 0, 0, 0, nullptr, nullptr, nullptr},
    {ETHER_ADDRESS_LENGTH, ETHER_TYPE_IP, ETHER_TYPE_ARP, 1, ETHER_BROADCAST_BYTES, format_ether, parse_ether},
    {0, 0, 0, 0, nullptr, nullptr, nullptr},
    {0, 0, 0, 0, nullptr, nullptr, nullptr},
    {0, 0, 0, 0, nullptr, nullptr, nullptr},
    {0, 0, 0, 0, nullptr, nullptr, nullptr},
    {0, 0, 0, 0, nullptr, nullptr, nullptr},
    {0, 0, 0, 0, nullptr, nullptr, nullptr},
    {0, 0, 0, 0, nullptr, nullptr, nullptr},
};

ArpEntry* arp_table[ARP_BUCKETS] = {};
ArpStats arp_stats;
// Signed, so arp_resolve raises a negative setting to 0 before comparing it with the unsigned
// queue count.
std::int16_t arp_max_queue = 5;
std::uint16_t arp_sort = 1;

int ip_hash(ip::IpAddress address) {
    unsigned h = (address >> 24) ^ (address >> 16) ^ (address >> 8) ^ address;
    return static_cast<int>((h & 0xFF) % ARP_BUCKETS);
}

// Both tests matter: a pending entry whose type has a pending lifetime of 0 also has a duration of
// 0, but is not permanent.
bool arp_is_permanent(const ArpEntry* entry) { return entry->state == ARP_VALID && entry->timer.duration == 0; }

// Matches pending entries as well as valid ones, so callers that need the hardware address must
// check the state. A null interface is a key of its own, not a wildcard.
ArpEntry* arp_lookup(std::uint16_t hardware_type, ip::IpAddress address, const Interface* iface) {
    for (ArpEntry* e = arp_table[ip_hash(address)]; e; e = e->next)
        if (e->address == address && e->hardware_type == hardware_type && e->iface == iface) return e;
    return nullptr;
}

// Creates the entry or updates the existing one. A null hardware address makes it pending;
// otherwise it becomes valid and its queue is emptied. Returns null for a type out of range or
// when memory runs out, in which case the table is unchanged.
ArpEntry* arp_add_entry(ip::IpAddress address, std::uint16_t hardware_type, const std::uint8_t* hardware_address,
                        int published, Interface* iface) {
    if (hardware_type >= ARP_TYPES) return nullptr;
    const ArpType& row = arp_types[hardware_type];
    ArpEntry* e = arp_lookup(hardware_type, address, iface);
    if (!e) {
        void* block = kernel::heap_alloc_zeroed(1, sizeof(ArpEntry));
        if (!block) return nullptr;
        e = new (block) ArpEntry{};
        // The extra byte keeps the request above zero for types whose address length is 0.
        e->hardware_address = static_cast<std::uint8_t*>(kernel::heap_alloc_zeroed(1, row.address_length + 1u));
        if (!e->hardware_address) {
            // The entry is not linked or counted yet, so freeing its block is all there is to
            // undo.
            kernel::heap_free(e);
            return nullptr;
        }
        e->address = address;
        e->hardware_type = hardware_type;
        e->iface = iface;
        e->timer.callback = entry_expired;
        e->timer.argument = e;
        int bucket = ip_hash(address);
        e->next = arp_table[bucket];
        if (e->next) e->next->previous = e;
        arp_table[bucket] = e;
        // Counted only on creation; updating an existing entry must not count it twice, since
        // arp_drop_entry subtracts one per entry.
        if (iface) ++iface->arp_entries;
    }
    // Stopped before the duration changes, because an existing entry may still be running with its
    // old time.
    kernel::timer_stop(&e->timer);
    if (!hardware_address) {
        e->state = ARP_PENDING;
        kernel::timer_set(&e->timer, row.pending_lifetime * 1000u);
    } else {
        // The state and address are set before the queue is drained, so an arp_resolve call made
        // while routing a held datagram gets the address instead of queueing the datagram again.
        e->state = ARP_VALID;
        kernel::timer_set(&e->timer, ARP_VALID_MS);
        std::memcpy(e->hardware_address, hardware_address, row.address_length);
        // Overwritten on each update with an address, so a refresh from the network, which passes
        // 0, clears the flag.
        e->published = static_cast<std::uint8_t>(published);
        // The held datagrams go out now that the address is known.
        while (kernel::PacketBuffer* d = kernel::queue_take(&e->pending)) {
            if (link_hooks.ip_route_local)
                link_hooks.ip_route_local(d);
            else
                kernel::chain_free(d);
        }
    }
    kernel::timer_start(&e->timer);
    return e;
}

// Accepts null. The timer is stopped and the entry unlinked before anything is freed, so neither
// the timer list nor a bucket keeps a pointer to released memory. The destructor is called by hand
// because the entry was built with placement new in a heap block.
void arp_drop_entry(ArpEntry* entry) {
    if (!entry) return;
    kernel::timer_stop(&entry->timer);
    entry_unlink(entry);
    kernel::queue_free(&entry->pending);
    if (entry->iface && entry->iface->arp_entries) --entry->iface->arp_entries;
    kernel::heap_free(entry->hardware_address);
    entry->~ArpEntry();
    kernel::heap_free(entry);
}

void arp_drop_interface(const Interface* iface) {
    for (auto& bucket : arp_table) {
        for (ArpEntry* e = bucket; e;) {
            // Saved first, because dropping the entry frees the memory that holds its link.
            ArpEntry* next = e->next;
            if (e->iface == iface) arp_drop_entry(e);
            e = next;
        }
    }
}

void arp_reset() {
    // Dropping the head makes the bucket point to the next entry, which moves the loop on until
    // the bucket is empty.
    for (auto& bucket : arp_table)
        while (bucket) arp_drop_entry(bucket);
}

// Returns the hardware address if it is known, and the caller then still owns the datagram. On
// null the datagram has been taken over: it is queued until an answer comes, or freed.
const std::uint8_t* arp_resolve(Interface* iface, std::uint16_t hardware_type, ip::IpAddress address,
                                kernel::PacketBuffer* datagram) {
    ArpEntry* e = arp_lookup(hardware_type, address, iface);
    if (e && e->state == ARP_VALID) return e->hardware_address;
    if (e) {
        // The test runs before the append, and the first datagram was queued when the entry was
        // made. With the default of 5, a count of 5 still passes, so up to six are held and the
        // next is refused; with 0, one is held.
        if (kernel::queue_count(e->pending) > static_cast<std::uint16_t>(std::max<int>(arp_max_queue, 0))) {
            // The hook gets the datagram while it still exists, so this must come before the free.
            if (link_hooks.source_quench) link_hooks.source_quench(datagram);
            kernel::chain_free(datagram);
        } else {
            kernel::queue_append(&e->pending, datagram);
        }
        return nullptr;
    }
    if (!learn_allowed(iface) || !(e = arp_add_entry(address, hardware_type, nullptr, 0, iface))) {
        kernel::chain_free(datagram);
        return nullptr;
    }
    // Queued before the request goes out, so the datagram is already waiting when an answer
    // arrives. Later datagrams for a pending entry only join the queue and send no further
    // request.
    kernel::queue_append(&e->pending, datagram);
    arp_request(iface, hardware_type, address, nullptr);
    return nullptr;
}

// Broadcasts the question unless a destination is given, as the poll in entry_expired does.
// Returns without sending if the interface cannot send, the type has no broadcast address or no
// buffer is available; requests_out counts only requests handed to the interface.
void arp_request(Interface* iface, std::uint16_t hardware_type, ip::IpAddress target, const std::uint8_t* destination) {
    if (!iface || !iface->output_frame || !iface->hardware_address || hardware_type >= ARP_TYPES) return;
    const ArpType& row = arp_types[hardware_type];
    if (!row.broadcast) return;
    ArpPacket p;
    p.hardware_type = hardware_type;
    p.protocol_type = row.ip_type;
    p.hardware_length = static_cast<std::uint8_t>(row.address_length);
    p.protocol_length = ARP_PROTOCOL_LENGTH;
    p.opcode = ARP_REQUEST;
    std::memcpy(p.sender_hardware.data(), iface->hardware_address, ETHER_ADDRESS_LENGTH);
    p.sender_protocol = iface->address;
    p.target_protocol = target;
    kernel::PacketBuffer* b = kernel::buffer_alloc(ETHER_MIN_FRAME);
    if (!b) return;
    b->data = b->area() + ETHER_HEADER_LENGTH;
    b->count = static_cast<std::uint16_t>(emit_arp(p, std::span<std::uint8_t>(b->data, ARP_LENGTH)));
    iface->output_frame(iface, destination ? destination : row.broadcast, iface->hardware_address, row.arp_type, b);
    ++arp_stats.requests_out;
}

// Takes over the packet. The order is: check, refresh or learn the sender, then answer if the
// target is one of our addresses, a published entry, or a hardware address sought by RARP.
void arp_input(Interface* iface, kernel::PacketBuffer* packet) {
    ++arp_stats.received;
    std::uint8_t body[ARP_LENGTH];
    // The body is copied out and the packet released at once, so no later return has to free it. A
    // short packet gives a smaller n, which the parser sees through the span length.
    std::uint16_t n = kernel::chain_pull(&packet, body, ARP_LENGTH);
    frame_release(packet);
    ArpDefect defect = ArpDefect::none;
    auto decoded = parse_arp(std::span<const std::uint8_t>(body, n), defect);
    // Only whole Ethernet/IP packets are taken; anything else is never learned from.
    if (!decoded || !iface) {
        ++arp_stats.bad_type;
        return;
    }
    ArpPacket& p = *decoded;
    const std::uint16_t type = p.hardware_type;
    const ArpType& row = arp_types[type];
    // Checked before any learning, so a zero address or a broadcast sender never gets into the
    // table from here.
    if (p.sender_protocol == 0 || p.target_protocol == 0 || is_ether_broadcast(p.sender_hardware)) {
        ++arp_stats.bogus_address;
        return;
    }
    // An entry with duration 0 was fixed by the operator and is left alone; others are refreshed
    // with the sender's current address. Unknown senders are learned at this point only on an
    // eavesdropping interface.
    ArpEntry* sender = arp_lookup(type, p.sender_protocol, iface);
    if (sender && sender->timer.duration != 0)
        arp_add_entry(p.sender_protocol, type, p.sender_hardware.data(), 0, iface);
    else if (!sender && (iface->flags & IF_ARP_EAVESDROP) && p.opcode != RARP_REQUEST)
        arp_learn(p.sender_protocol, type, p.sender_hardware.data(), iface);

    // The target is one of our own addresses, so the sender is learned even without eavesdropping,
    // as it is likely to be talked to next. If eavesdropping has just added it, this merely
    // refreshes the entry.
    if (find_interface_by_address(p.target_protocol)) {
        if (!sender) arp_learn(p.sender_protocol, type, p.sender_hardware.data(), iface);
        if (p.opcode == ARP_REQUEST) {
            if (!iface->hardware_address) return;
            ArpPacket reply = p;
            reply.target_hardware = p.sender_hardware;
            std::memcpy(reply.sender_hardware.data(), iface->hardware_address, ETHER_ADDRESS_LENGTH);
            reply.sender_protocol = p.target_protocol;
            reply.target_protocol = p.sender_protocol;
            reply.opcode = ARP_REPLY;
            arp_send(iface, reply, p.sender_hardware.data(), row.arp_type);
            ++arp_stats.requests_in;
        } else {
            ++arp_stats.replies_in;
        }
        return;
    }
    if (p.opcode == ARP_REQUEST) {
        // Answers on behalf of another host, but only from a valid published entry on the
        // interface the request came in on. The reply carries the hardware address stored in that
        // entry, not our own.
        ArpEntry* proxy = arp_lookup(type, p.target_protocol, iface);
        if (!proxy || !proxy->published || proxy->state != ARP_VALID) return;
        ArpPacket reply = p;
        reply.target_hardware = p.sender_hardware;
        std::memcpy(reply.sender_hardware.data(), proxy->hardware_address, ETHER_ADDRESS_LENGTH);
        reply.target_protocol = p.sender_protocol;
        reply.sender_protocol = proxy->address;
        reply.opcode = ARP_REPLY;
        arp_send(iface, reply, p.sender_hardware.data(), row.arp_type);
        ++arp_stats.requests_in;
    } else if (p.opcode == RARP_REQUEST) {
        // Searches the other way round, from hardware address to IP address, so the hash is of no
        // use and every bucket may have to be walked. The interface is not compared, and the first
        // match decides: if it is not published, no reply is sent.
        ArpEntry* found = nullptr;
        for (auto* bucket : arp_table) {
            for (ArpEntry* e = bucket; e && !found; e = e->next)
                if (e->hardware_type == type && e->state == ARP_VALID &&
                    std::memcmp(e->hardware_address, p.target_hardware.data(), row.address_length) == 0)
                    found = e;
            if (found) break;
        }
        if (!found || !found->published || !iface->hardware_address) return;
        ArpPacket reply = p;
        // The target hardware address is kept from the request, since it names the host that wants
        // its IP address; the reply is also sent to it.
        std::memcpy(reply.sender_hardware.data(), iface->hardware_address, ETHER_ADDRESS_LENGTH);
        reply.target_protocol = found->address;
        reply.sender_protocol = iface->address;
        reply.opcode = RARP_REPLY;
        arp_send(iface, reply, p.target_hardware.data(), ETHER_TYPE_RARP);
        ++arp_stats.requests_in;
    }
}

// ---- Commands ------------------------------------------------------------------

namespace {

constexpr std::size_t LINE_TEXT = 96;

// One line of the listing, with the address in network byte order as the leading sort key.
struct ListRecord {
    char key[4];
    char text[LINE_TEXT];
};

bool record_before(const ListRecord& a, const ListRecord& b) {
    // Whole records as strings: the key ends at its first zero byte.
    std::size_t i = 0;
    for (; i < sizeof a.key; ++i) {
        // Compared as unsigned, since plain char may be signed and would then put 192.x before
        // 10.x.
        auto ca = static_cast<unsigned char>(a.key[i]);
        auto cb = static_cast<unsigned char>(b.key[i]);
        if (ca != cb) return ca < cb;
        if (ca == 0) break;
    }
    return std::strcmp(a.text, b.text) < 0;
}

void format_line(const ArpEntry* e, char* out) {
    const ArpType& row = arp_types[e->hardware_type];
    char type_name[8];
    const char* name = arp_hardware_names[e->hardware_type];
    if (!*name) {
        std::snprintf(type_name, sizeof type_name, "%u", static_cast<unsigned>(e->hardware_type));
        name = type_name;
    }
    int n = std::snprintf(out, LINE_TEXT, "%-15.15s %-14.14s %4ld ", ip::format_ip_address(e->address), name,
                          static_cast<long>(kernel::timer_remaining(&e->timer) / 1000));
    if (n < 0) n = 0;
    if (e->state == ARP_PENDING)
        n += std::snprintf(out + n, LINE_TEXT - n, "%1.1u ", static_cast<unsigned>(kernel::queue_count(e->pending)));
    else
        n += std::snprintf(out + n, LINE_TEXT - n, "  ");
    if (e->state == ARP_VALID) {
        char hw[40] = "";
        if (row.format) row.format(hw, e->hardware_address);
        n += std::snprintf(out + n, LINE_TEXT - n, "%-17.17s ", hw);
    } else {
        n += std::snprintf(out + n, LINE_TEXT - n, "[unknown]         ");
    }
    n += std::snprintf(out + n, LINE_TEXT - n, "%-6.6s ", e->iface && e->iface->name ? e->iface->name : "");
    if (e->published) std::snprintf(out + n, LINE_TEXT - n, "(published)");
}

// Prints the counters, then copies all entries into records, sorts them if asked and prints them.
// If memory runs out partway, no entry is printed and the records already made are freed.
int arp_list() {
    sock::con_printf("received %u badtype %u bogus addr %u reqst in %u replies %u reqst out %u\n",
                     static_cast<unsigned>(arp_stats.received), static_cast<unsigned>(arp_stats.bad_type),
                     static_cast<unsigned>(arp_stats.bogus_address), static_cast<unsigned>(arp_stats.requests_in),
                     static_cast<unsigned>(arp_stats.replies_in), static_cast<unsigned>(arp_stats.requests_out));
    std::size_t count = 0;
    for (auto* bucket : arp_table)
        for (ArpEntry* e = bucket; e; e = e->next) ++count;
    if (count == 0) return 0;
    sock::con_puts("IP addr         Type           Time Q Address           Interface\n");
    // One block per record: a heap block is far smaller than a full listing.
    auto* records = static_cast<ListRecord**>(kernel::heap_alloc_zeroed(count, sizeof(ListRecord*)));
    bool space = records != nullptr;
    std::size_t i = 0;
    for (auto* bucket : arp_table) {
        for (ArpEntry* e = bucket; e && space; e = e->next, ++i) {
            records[i] = static_cast<ListRecord*>(kernel::heap_alloc(sizeof(ListRecord)));
            if (!records[i]) {
                space = false;
                break;
            }
            std::uint8_t key[4];
            kernel::write_be32(key, e->address);
            std::memcpy(records[i]->key, key, sizeof key);
            format_line(e, records[i]->text);
        }
    }
    if (!space) {
        sock::con_puts("No space!!\n");
    } else {
        if (arp_sort)
            std::sort(records, records + count,
                      [](const ListRecord* a, const ListRecord* b) { return record_before(*a, *b); });
        // A negative result from the console ends the listing early; the clean-up below still
        // runs.
        for (i = 0; i < count; ++i)
            if (sock::con_printf("%s\n", records[i]->text) < 0) break;
    }
    if (records)
        for (i = 0; i < count; ++i) kernel::heap_free(records[i]);
    kernel::heap_free(records);
    return 0;
}

// The hardware word: its type, or -1; netrom forces the interface name.
int hardware_word(const char* word, const char** iface_name) {
    int c0 = std::tolower(static_cast<unsigned char>(word[0]));
    // The second letter is read only if the first is not the terminator, so an empty word is not
    // read past its end.
    int c1 = c0 ? std::tolower(static_cast<unsigned char>(word[1])) : 0;
    switch (c0) {
    case 'a': return c1 == 'r' ? 7 : (c1 == 'x' ? 3 : -1);
    case 'e': return 1;
    case 'm': return 8;
    case 'n': *iface_name = "netrom"; return 0;
    default: return -1;
    }
}

// Serves both add and publish, told apart by the first letter of the subcommand word. It reads
// argv up to index 3, so at least four words are needed.
int arp_add_command(int argc, char** argv, void*) {
    const bool publish = std::tolower(static_cast<unsigned char>(argv[0][0])) == 'p';
    const char* verb = publish ? "publish" : "add";
    ip::IpAddress address = resolve_host(argv[1]);
    if (address == 0) {
        sock::con_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    const char* iface_name = argc > 4 ? argv[4] : nullptr;
    int type = hardware_word(argv[2], &iface_name);
    // Four words mean that no interface was named, which only netrom allows, because hardware_word
    // has filled in its name.
    if (type < 0 || (argc == 4 && type != 0)) {
        sock::con_printf("Usage: arp %s <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>\n", verb);
        return -1;
    }
    Interface* iface = find_interface(iface_name);
    if (!iface) {
        sock::con_printf("No such interface %s\n", iface_name);
        return 1;
    }
    auto hw_type = static_cast<std::uint16_t>(type);
    // An old entry is replaced, not updated, and any datagrams held on it are freed.
    if (ArpEntry* old = arp_lookup(hw_type, address, iface)) arp_drop_entry(old);
    const ArpType& row = arp_types[hw_type];
    if (!row.parse) {
        sock::con_puts("Attach device first\n");
        return 1;
    }
    std::uint8_t hardware[16] = {};
    row.parse(hardware, argv[3]);
    ArpEntry* e = arp_add_entry(address, hw_type, hardware, publish ? 1 : 0, iface);
    if (!e) return 1;
    // arp_add_entry has just started the normal lifetime. Stopping the timer and clearing its
    // duration makes the entry permanent: arp_input then leaves it alone and the flush command
    // keeps it.
    kernel::timer_stop(&e->timer);
    e->timer.duration = 0;
    return 0;
}

int arp_drop_command(int argc, char** argv, void*) {
    ip::IpAddress address = resolve_host(argv[1]);
    if (address == 0) {
        sock::con_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    const char* iface_name = argc > 3 ? argv[3] : nullptr;
    int type = hardware_word(argv[2], &iface_name);
    if (type < 0 || (argc == 3 && type != 0)) {
        sock::con_puts("Usage: arp drop <hostid> ether|ax25|netrom|arcnet|mac <iface>\n");
        return -1;
    }
    Interface* iface = find_interface(iface_name);
    if (!iface) {
        sock::con_printf("No such interface %s\n", iface_name);
        return 1;
    }
    // Unlike flush, this removes permanent entries too. All three parts of the key must match, or
    // the command returns -1.
    ArpEntry* e = arp_lookup(static_cast<std::uint16_t>(type), address, iface);
    if (!e) return -1;
    arp_drop_entry(e);
    return 0;
}

int arp_eaves_command(int argc, char** argv, void*) {
    return console::setting_iface_flag(argc, argc > 1 ? argv[1] : nullptr, IF_ARP_EAVESDROP, argc > 2 ? argv[2] : nullptr);
}

int arp_poll_command(int argc, char** argv, void*) {
    return console::setting_iface_flag(argc, argc > 1 ? argv[1] : nullptr, IF_ARP_POLL, argc > 2 ? argv[2] : nullptr);
}

// Keeps the operator's permanent entries. Pending entries go as well, together with the datagrams
// waiting on them.
int arp_flush_command(int, char**, void*) {
    for (auto& bucket : arp_table) {
        for (ArpEntry* e = bucket; e;) {
            ArpEntry* next = e->next;
            if (!arp_is_permanent(e)) arp_drop_entry(e);
            e = next;
        }
    }
    return 0;
}

int arp_maxq_command(int argc, char** argv, void*) { return console::setting_int(&arp_max_queue, "Max queue", argc, argv); }

int arp_sort_command(int argc, char** argv, void*) { return console::setting_bool(&arp_sort, "ARP Sort flag", argc, argv); }

// The 4 and 3 match the words the add, publish and drop handlers read without checking argc; the
// eaves and poll handlers check it themselves. The null row ends the table.
const console::CommandEntry arp_subcommands[] = {
    {"add", arp_add_command, 0, 4, "arp add <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>"},
    {"drop", arp_drop_command, 0, 3, "arp drop <hostid> ether|ax25|netrom|arcnet|mac <iface>"},
    {"eaves", arp_eaves_command, 0, 0, nullptr},
    {"flush", arp_flush_command, 0, 0, nullptr},
    {"maxq", arp_maxq_command, 0, 0, nullptr},
    {"poll", arp_poll_command, 0, 0, nullptr},
    {"publish", arp_add_command, 0, 4, "arp publish <hostid> ether|ax25|netrom|arcnet|mac <hardware addr> <iface>"},
    {"sort", arp_sort_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int arp_command(int argc, char** argv, void* context) {
    if (argc < 2) {
        // Paging is switched on just for the listing. The session pointer is kept, so the old
        // value goes back to the same session even if another one is displayed by then.
        console::Session* s = console::displayed_session;
        std::uint16_t old = s ? s->paging : 0;
        if (s) s->paging = 1;
        int r = arp_list();
        if (s) s->paging = old;
        return r;
    }
    return console::subcommand_dispatch(arp_subcommands, argc, argv, context);
}

} // namespace quoll::link
