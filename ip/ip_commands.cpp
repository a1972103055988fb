// The ip command family, and the layer's start-up.
#include <cstdio>
#include <cstring>

#include "console/command.h"
#include "ip/access.h"
#include "ip/detail/ip_internal.h"
#include "ip/icmp.h"
#include "ip/ping.h"
#include "ip/route.h"
#include "kernel/heap.h"
#include "kernel/timer.h"
#include "link/interface.h"
#include "socket/stream.h"
#include "transport/udp.h"

namespace quoll::ip {

namespace {

// Serves the ip console command and connects the IP layer to the rest of the host. ip_command
// hands its arguments to the dispatcher with ip_table, and the handlers read or change shared
// state in place: the access rules, the default address, the heard list and the ip_mib entries
// that double as settings. ip_init registers the protocol handlers, the memory-pressure hooks and
// the link layer's callbacks. ip_reset_for_test restores the state but leaves those registrations
// alone. A negative result from con_printf ends a listing early.
const char* const ACCESS_FORMAT =
    " Format: ip access <permit|deny|delete> <proto> <src addr>[/<bits>] <dest addr>[/<bits>] <if name> [low "
    "[high]]\n";

// Protocols without a name are formatted into one static buffer, so such a result holds only until
// the next call; use it once per printed line.
const char* protocol_text(std::uint16_t protocol) {
    static char buffer[8];
    switch (protocol) {
    case 0: return "any";
    case IP_PROTO_ICMP: return "icmp";
    case IP_PROTO_TCP: return "tcp";
    case IP_PROTO_UDP: return "udp";
    default: std::snprintf(buffer, sizeof buffer, "%u", protocol); return buffer;
    }
}

int access_listing() {
    if (sock::con_printf("Source Address  Len Dest Address    Len Interface    Proto Low   High  State\n") < 0)
        return -1;
    // Two-level list: next_group steps from group to group, next through the rules inside one.
    for (IpAccessRule* g = ip_access_groups; g != nullptr; g = g->next_group) {
        for (IpAccessRule* r = g; r != nullptr; r = r->next) {
            // Both addresses are copied to arrays of their own, so the line doesn't depend on
            // format_ip_address keeping two results alive at once.
            char source[32];
            std::snprintf(source, sizeof source, "%s", r->source == 0 ? "all" : format_ip_address(r->source));
            char destination[32];
            std::snprintf(destination, sizeof destination, "%s",
                          r->destination == 0 ? "all" : format_ip_address(r->destination));
            if (sock::con_printf("%-16s%2u  %-16s%2u  %-13s%-5s %5u %5u %-6s\n", source, r->source_bits, destination,
                                 r->destination_bits, r->iface != nullptr && r->iface->name ? r->iface->name : "",
                                 protocol_text(r->protocol), r->low_port, r->high_port,
                                 r->verdict == 0 ? "permit" : "deny") < 0)
                return -1;
        }
    }
    return 0;
}

// Turns a word into an address and a prefix length. "all" becomes 0 with 0 bits, which
// access_listing prints as "all" again; a word without a slash gets 32 bits, a single host. False
// means the message has already been printed.
bool access_address(const char* word, IpAddress* address, std::uint16_t* bits) {
    if (std::strcmp(word, "all") == 0) {
        *address = 0;
        *bits = 0;
        return true;
    }
    // Works on a copy, because the slash is overwritten to split the word and argv should stay as
    // it was.
    char text[256];
    std::snprintf(text, sizeof text, "%s", word);
    *bits = 32;
    if (char* slash = std::strchr(text, '/')) {
        *slash = '\0';
        long value = console::decimal_value(slash + 1);
        *bits = static_cast<std::uint16_t>(value < 0 ? 0 : value > 32 ? 32 : value);
    }
    *address = link::resolve_host(text);
    // 0 is the failure value of the lookup, so a rule for any address has to be written as "all".
    if (*address == 0) {
        sock::con_printf("Unknown host %s\n", text);
        return false;
    }
    return true;
}

int ip_access_command(int argc, char** argv, void*) {
    if (argc < 2) return access_listing() < 0 ? -1 : 0;
    const char* verb = argv[1];
    if ((std::strcmp(verb, "permit") != 0 && std::strcmp(verb, "deny") != 0 && std::strcmp(verb, "delete") != 0) ||
        argc < 6) {
        sock::con_printf("%s", ACCESS_FORMAT);
        return 1;
    }
    IpAccessRule rule;
    // Only the first letter of a protocol word counts; anything else is read as a protocol number,
    // so "47" gives 47.
    switch (argv[2][0]) {
    case 'a': rule.protocol = 0; break;
    case 'i': rule.protocol = IP_PROTO_ICMP; break;
    case 't': rule.protocol = IP_PROTO_TCP; break;
    case 'u': rule.protocol = IP_PROTO_UDP; break;
    default: rule.protocol = static_cast<std::uint16_t>(console::decimal_value(argv[2])); break;
    }
    if (!access_address(argv[3], &rule.source, &rule.source_bits)) return 1;
    if (!access_address(argv[4], &rule.destination, &rule.destination_bits)) return 1;
    rule.iface = link::find_interface(argv[5]);
    if (rule.iface == nullptr) {
        sock::con_printf("Interface \"%s\" unknown\n", argv[5]);
        return 1;
    }
    // Ports matter for TCP and UDP only. "80" gives the range 80 to 80, "80 90" gives 80 to 90,
    // and "all" gives 0 to 0 whatever follows it.
    if ((rule.protocol == IP_PROTO_TCP || rule.protocol == IP_PROTO_UDP) && argc > 6) {
        rule.low_port =
            std::strcmp(argv[6], "all") == 0 ? 0 : static_cast<std::uint16_t>(console::decimal_value(argv[6]));
        rule.high_port = argc > 7 && rule.low_port != 0 ? static_cast<std::uint16_t>(console::decimal_value(argv[7]))
                                                        : rule.low_port;
    }
    // Deletion comes before the verdict is filled in, so the rule passed to ip_access_delete
    // doesn't say permit or deny.
    if (std::strcmp(verb, "delete") == 0) {
        if (ip_access_delete(rule) < 0) {
            sock::con_printf("Not found.\n");
            return 1;
        }
        return 0;
    }
    // 0 permits and -1 denies; forward_out refuses a datagram on any nonzero answer from
    // ip_access_check.
    rule.verdict = std::strcmp(verb, "permit") == 0 ? 0 : -1;
    return ip_access_add(rule) < 0 ? 1 : 0;
}

int ip_address_command(int argc, char** argv, void*) {
    if (argc < 2) {
        sock::con_printf("%s\n", format_ip_address(ip_default_address));
        return 0;
    }
    IpAddress address = link::resolve_host(argv[1]);
    if (address == 0) {
        sock::con_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    // The link layer sees the new value through the default_address hook, which reads this
    // variable on each call.
    ip_default_address = address;
    return 0;
}

int ip_heard_command(int, char**, void*) {
    if (sock::con_printf("Tcp/Ip systems heard:\nAddress                Port       Since       Pkts\n") < 0) return -1;
    for (HeardEntry* e = heard_list; e != nullptr; e = e->next) {
        char address[32];
        std::snprintf(address, sizeof address, "%s", format_ip_address(e->address));
        char since[32];
        // The time shown is an age: seconds since the entry's last_heard, not a clock time.
        std::snprintf(since, sizeof since, "%s",
                      kernel::format_uptime(static_cast<long>(kernel::clock_seconds() - e->last_heard)));
        if (sock::con_printf("%-22s %-8s %12s %5ld\n", address,
                             e->iface != nullptr && e->iface->name ? e->iface->name : "", since,
                             static_cast<long>(e->packets)) < 0)
            break;
    }
    return 0;
}

int ip_flush_command(int, char**, void*) {
    heard_flush();
    return 0;
}

int ip_hport_command(int argc, char** argv, void*) {
    // IF_IP_ACCESS is the flag ip_route_datagram tests before it records a sender in the heard
    // list. Missing arguments are passed on as null.
    return console::setting_iface_flag(argc, argc > 1 ? argv[1] : nullptr, link::IF_IP_ACCESS,
                                       argc > 2 ? argv[2] : nullptr);
}

int ip_hsize_command(int argc, char** argv, void*) {
    // A new size empties the list first, so it fills again under the new maximum.
    if (argc > 1) heard_flush();
    return console::setting_int(&heard_max, "Max ip-heard", argc, argv);
}

int ip_rtimer_command(int argc, char** argv, void*) {
    // The timeout is kept in the counter array itself, so ip status shows the value in force.
    return console::setting_long(reinterpret_cast<std::int32_t*>(&ip_mib[IP_REASM_TIMEOUT]), "IP reasm timeout (sec)",
                                 argc, argv);
}

int ip_status_command(int, char**, void*) {
    for (unsigned i = 1; i < IP_MIB_COUNT; ++i) {
        // Odd numbers end with spaces and even ones with a newline, giving two columns. The last
        // index, 19, is odd, so its line is closed after the loop.
        if (sock::con_printf("(%2u)%-20s%10lu", i, ip_mib_names[i], static_cast<unsigned long>(ip_mib[i])) < 0 ||
            sock::con_printf("%s", (i & 1) ? "     " : "\n") < 0)
            return 0;
    }
    if (sock::con_printf("\n") < 0) return 0;
    detail::reassembly_print();
    return 0;
}

int ip_ttl_command(int argc, char** argv, void*) {
    // ip_transmit narrows this value to 8 bits when its caller gives no time to live, so settings
    // belong in 1 to 255.
    int result = console::setting_long(reinterpret_cast<std::int32_t*>(&ip_mib[IP_DEFAULT_TTL]), "IP Time-to-live",
                                       argc, argv);
    return result;
}

// As with the icmp table, the closing null entry is the only end mark the dispatcher gets.
const console::CommandEntry ip_table[] = {
    {"access", ip_access_command, 0, 0, nullptr},
    {"address", ip_address_command, 0, 0, nullptr},
    {"heard", ip_heard_command, 0, 0, nullptr},
    {"flush", ip_flush_command, 0, 0, nullptr},
    {"hport", ip_hport_command, 0, 0, nullptr},
    {"hsize", ip_hsize_command, 0, 0, nullptr},
    {"rtimer", ip_rtimer_command, 0, 0, nullptr},
    {"status", ip_status_command, 0, 0, nullptr},
    {"ttl", ip_ttl_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Guards ip_init: a second run would add the memory-pressure hooks again.
bool initialised = false;

} // namespace

int ip_command(int argc, char** argv, void* context) { return console::subcommand_dispatch(ip_table, argc, argv, context); }

void ip_init() {
    if (initialised) return;
    initialised = true;
    ip_protocol_handler_set(IP_PROTO_ICMP, icmp_input);
    // From here on ping_echo_reply owns the chains of the echo replies handed to it.
    ping_echo_reply_hook = ping_echo_reply;
    ip_protocol_handler_set(IP_PROTO_UDP, transport::udp_arrive);
    // Hooks run in the order they are added, so IP has to come before UDP here.
    kernel::memory_pressure_hook_add(ip_memory_pressure);
    kernel::memory_pressure_hook_add(transport::udp_compact_buffers);
    link::ip_input_hook = [](link::Interface* iface, kernel::PacketBuffer* packet, int link_broadcast) {
        ip_route_datagram(iface, packet, link_broadcast);
    };
    link::link_hooks.ip_route_local = [](kernel::PacketBuffer* datagram) { ip_send_pending(datagram); };
    link::link_hooks.source_quench = [](kernel::PacketBuffer* datagram) { ip_source_quench(datagram); };
    // Drops a route only while it still points at the given interface; a route for the same target
    // that has since moved to another one stays, and the answer is -1.
    link::link_hooks.route_drop = [](IpAddress target, int bits, link::Interface* iface) {
        Route* route = route_find_exact(target, static_cast<unsigned>(bits < 0 ? 0 : bits));
        if (route == nullptr || route->iface != iface) return -1;
        return route_drop(target, static_cast<unsigned>(bits));
    };
    link::link_hooks.route_add = [](IpAddress target, int bits, link::Interface* iface, int is_private) {
        route_add(target, static_cast<unsigned>(bits < 0 ? 0 : bits), 0, iface, 1, 0, is_private);
    };
    link::link_hooks.routes_drop_interface = ip_interface_detached;
    link::link_hooks.default_address = [] { return ip_default_address; };
}

// Routes, access rules and heard entries each hold an Interface pointer that later code follows,
// so all three must go before the interface does.
void ip_interface_detached(link::Interface* iface) {
    route_drop_interface(iface);
    ip_access_drop_interface(iface);
    heard_drop_interface(iface);
}

void ip_reset_for_test() {
    ip_reassembly_flush();
    // Endpoints are freed directly, since raw_ip_delete only marks them; next is read before its
    // endpoint is released.
    for (RawIpEndpoint* e = raw_ip_endpoints; e != nullptr;) {
        RawIpEndpoint* next = e->next;
        kernel::queue_free(&e->receive_queue);
        kernel::heap_free(e);
        e = next;
    }
    raw_ip_endpoints = nullptr;
    route_flush_all_for_test();
    ip_access_flush();
    heard_flush();
    heard_max = 16;
    ip_default_address = 0;
    std::fill(std::begin(ip_mib), std::end(ip_mib), 0u);
    // The same three starting values as in the definition of ip_mib; keep both places in step.
    ip_mib[IP_FORWARDING] = 1;
    ip_mib[IP_DEFAULT_TTL] = 255;
    ip_mib[IP_REASM_TIMEOUT] = 30;
    ip_identification = 0;
    route_sort_flag = 1;
}

} // namespace quoll::ip
