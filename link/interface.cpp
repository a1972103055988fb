// The interface list with the loopback interface, the encapsulation table,
// the input queue's producers and the ifconfig, attach, detach and param
// commands.
#include "link/interface.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "console/command.h"
#include "console/console.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/arp.h"
#include "link/ethernet.h"
#include "link/network.h"
#include "link/packet_interface.h"
#include "link/trace.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::link {

namespace {

// Keeps the list of network interfaces, which starts out with the loopback alone, and carries out
// the console commands that show, change and remove them. Incoming frames get a small header
// naming their interface and link class and wait on network_input_queue, so detach_interface has
// to purge that queue before it frees an interface. Calls to routing, TCP and name lookup go
// through link_hooks, whose members may be null and are tested before use. Commands look an
// interface up by name and pass it to their subcommands as the context pointer.
char* format_ether(char* buffer, const std::uint8_t* address) { return format_ether_address(buffer, address); }

constexpr ip::IpAddress LOOPBACK_ADDRESS = 0x7F000001;

} // namespace

// The row with a null name ends the table, and set_encapsulation stops there. Rows are searched
// from the top, so their order decides which one an ambiguous prefix selects.
const Encapsulation encapsulation_table[] = {
    {"None", nullptr, nullptr, nullptr, nullptr, 0, 0},
    {"Ethernet", ether_send, ether_output, format_ether, nullptr, ARP_HARDWARE_ETHERNET, ETHER_ADDRESS_LENGTH},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

namespace {

// Static storage, not heap memory: detach_interface frees names, but it refuses the loopback
// before it gets that far.
char loopback_name[] = "lo";

Interface make_loopback() {
    Interface lo;
    lo.name = loopback_name;
    lo.address = LOOPBACK_ADDRESS;
    lo.netmask = 0xFF000000;
    lo.mtu = 65535;
    lo.trace_socket = -1;
    lo.encapsulation = &encapsulation_table[0];
    return lo;
}

} // namespace

Interface loopback_interface = make_loopback();
Interface* interface_list = &loopback_interface;
LinkHooks link_hooks;

namespace {

// Hands out a pointer into the interface itself, so it must not be kept past a detach. An unknown
// name gives null.
std::uint32_t* iface_flags(const char* name) {
    Interface* i = find_interface(name);
    return i ? &i->flags : nullptr;
}

void iface_each(void (*f)(const char* name, std::uint32_t flags, void* arg), void* arg) {
    for (Interface* i = interface_list; i; i = i->next) f(i->name, i->flags, arg);
}

} // namespace

// Installs the console's access to interface flags, then sets up the packet driver side and
// tracing.
void interfaces_init() {
    console::setting_hooks.iface_flags = iface_flags;
    console::setting_hooks.iface_each = iface_each;
    packet_driver_interface_init();
    trace_init();
}

// The whole name must match, in upper or lower case. Entries without a name are skipped.
Interface* find_interface(const char* name) {
    if (!name) return nullptr;
    for (Interface* i = interface_list; i; i = i->next)
        if (i->name && strcasecmp(i->name, name) == 0) return i;
    return nullptr;
}

// If several interfaces share an address, the first in list order is returned.
Interface* find_interface_by_address(ip::IpAddress address) {
    for (Interface* i = interface_list; i; i = i->next)
        if (i->address == address) return i;
    return nullptr;
}

// Matches name as a prefix in either case, so "eth" selects "Ethernet" and an empty name selects
// the first row, "None". An unknown name returns -1 and changes nothing. A null name keeps the
// present encapsulation and just has the TCP parameters reset.
int set_encapsulation(Interface* iface, const char* name) {
    if (name) {
        std::size_t n = std::strlen(name);
        const Encapsulation* row = encapsulation_table;
        for (; row->name; ++row)
            if (strncasecmp(row->name, name, n) == 0) break;
        if (!row->name) return -1;
        iface->encapsulation = row;
        // The row's functions and hardware type are copied into the interface, so
        // iface->encapsulation and these fields have to change together.
        iface->send_datagram = row->send_datagram;
        iface->output_frame = row->output_frame;
        iface->arp_hardware_type = row->arp_hardware_type;
    }
    if (link_hooks.tcp_params_reset) link_hooks.tcp_params_reset(iface);
    return 0;
}

// Takes ownership of the packet: it ends up on the queue or is freed. May be called with
// interrupts off, where a packet is queued only if its own buffer has room for the header.
void queue_input(Interface* iface, std::uint16_t link_class, kernel::PacketBuffer* packet) {
    if (!packet) return;
    InputHeader header{iface, link_class};
    kernel::PacketBuffer* b = packet;
    // The same test as in ether_output: the front space is used only when the buffer is unshared
    // and large enough.
    if (b->ref_count == 1 && b->dup == nullptr && b->data && b->data - b->area() >= INPUT_HEADER_SPACE) {
        b->data -= INPUT_HEADER_SPACE;
        b->count = static_cast<std::uint16_t>(b->count + INPUT_HEADER_SPACE);
    } else if (!kernel::interrupts_enabled()) {
        // Interrupt level takes nothing from the heap; the frame is lost.
        kernel::chain_free(packet);
        return;
    } else {
        b = kernel::buffer_alloc(INPUT_HEADER_SPACE);
        if (!b) {
            kernel::chain_free(packet);
            return;
        }
        b->count = INPUT_HEADER_SPACE;
        b->next = packet;
        kernel::buffer_marks_copy(b, packet);
    }
    // Copied bytewise because data may point anywhere in the buffer and need not be aligned for an
    // InputHeader.
    std::memcpy(b->data, &header, sizeof header);
    kernel::queue_append(&network_input_queue, b);
}

// Removes everything that refers to the interface before freeing it. Returns -1 for null and for
// the loopback, which is a static object and cannot go back to the heap. The caller's pointer is
// dead after a return of 0.
int detach_interface(Interface* iface) {
    if (!iface || iface == &loopback_interface) return -1;
    arp_drop_interface(iface);
    if (link_hooks.routes_drop_interface) link_hooks.routes_drop_interface(iface);
    // Other interfaces may forward their output here; clearing those links keeps them from
    // pointing at freed memory.
    for (Interface* i = interface_list; i; i = i->next)
        if (i->forward == iface) i->forward = nullptr;
    // The driver is stopped before the purge, so frames it queued up to this point are still
    // caught below.
    if (iface->shut_down) iface->shut_down(iface);

    kernel::PacketBuffer* purged = nullptr;
    // Frames can be queued at interrupt level, so the list must not change while it is being
    // walked and relinked.
    int state = kernel::interrupts_disable();
    for (kernel::PacketBuffer** link = &network_input_queue; *link;) {
        kernel::PacketBuffer* p = *link;
        InputHeader header;
        // A buffer too short for a header cannot name an interface and stays queued. The header is
        // copied out for the same alignment reason as in queue_input.
        if (p->count >= sizeof header) std::memcpy(&header, p->data, sizeof header);
        if (p->count >= sizeof header && header.iface == iface) {
            *link = p->queue_next;
            // Matching packets move to a private list, which keeps the time with interrupts off
            // short. link stays where it is, since it already leads to the following packet.
            p->queue_next = purged;
            purged = p;
        } else {
            link = &p->queue_next;
        }
    }
    kernel::interrupts_restore(state);
    // Freed at process level, so that the buffers go back to the heap.
    while (purged) purged = kernel::chain_free(purged);

    // The name, card address and description are freed here, so an attached interface must hold
    // heap copies of its own, not literals.
    kernel::heap_free(iface->name);
    kernel::heap_free(iface->hardware_address);
    if (link_hooks.tcp_params_free) link_hooks.tcp_params_free(iface);
    kernel::heap_free(iface->description);
    trace_release(iface);

    // Walking the links instead of the nodes lets the first entry be removed like any other.
    for (Interface** link = &interface_list; *link; link = &(*link)->next) {
        if (*link == iface) {
            *link = iface->next;
            break;
        }
    }
    // The object was built in memory from the kernel heap, so the destructor is called by hand and
    // the block is returned separately.
    iface->~Interface();
    kernel::heap_free(iface);
    return 0;
}

void detach_all_interfaces() {
    for (Interface* i = interface_list; i;) {
        // The successor is read first because detach_interface frees i.
        Interface* next = i->next;
        if (i != &loopback_interface) detach_interface(i);
        i = next;
    }
}

// Dotted text is converted directly and anything else goes to the name resolver. Null text, or a
// name when no resolver is installed, gives 0.
ip::IpAddress resolve_host(const char* text) {
    if (!text) return 0;
    if (ip::is_dotted_address(text)) return ip::parse_ip_address(text);
    return link_hooks.resolve_name ? link_hooks.resolve_name(text) : 0;
}

// Counts the leading one bits: 0xFFFFFF00 gives 24, and 0xFF00FF00 gives 8 because counting stops
// at the first zero. The test n < 32 comes first, as a shift by 32 would be undefined.
int mask_prefix_length(std::uint32_t mask) {
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n))) ++n;
    return n;
}

// ---- Commands ------------------------------------------------------------------

namespace {

int show_interface(const Interface* i) {
    sock::con_printf("%-8s IP addr %s MTU %u Link encap ", i->name, ip::format_ip_address(i->address),
                     static_cast<unsigned>(i->mtu));
    if (!i->encapsulation)
        sock::con_puts("not set\n");
    else
        sock::con_printf("%s\n", i->encapsulation->name);
    if (i->encapsulation && i->encapsulation->format_address && i->hardware_address) {
        char text[64];
        sock::con_printf("         Link addr %s", i->encapsulation->format_address(text, i->hardware_address));
        sock::con_puts("\n");
    }
    sock::con_printf("         flags 0x%lx trace 0x%x netmask 0x%08lx broadcast %s\n",
                     static_cast<unsigned long>(i->flags), static_cast<unsigned>(i->trace_flags),
                     static_cast<unsigned long>(i->netmask), ip::format_ip_address(i->broadcast));
    if (i->offload) sock::con_puts("         offload: segmentation and checksums\n");
    if (i->forward) sock::con_printf("         output forward to %s\n", i->forward->name);
    // Read once, so that both idle times below are measured from the same moment.
    std::uint32_t now = kernel::clock_seconds();
    sock::con_printf("         sent: ip %lu tot %lu idle %s\n", static_cast<unsigned long>(i->ip_sent),
                     static_cast<unsigned long>(i->frames_sent),
                     kernel::format_uptime(static_cast<long>(now - i->last_send_time)));
    sock::con_printf("         recv: ip %lu tot %lu idle %s\n", static_cast<unsigned long>(i->ip_received),
                     static_cast<unsigned long>(i->frames_received),
                     kernel::format_uptime(static_cast<long>(now - i->last_receive_time)));
    // No newline in the format, because if_description stores one at the end of the text. This
    // line's result goes back to ifconfig_command, which stops its listing when it is negative.
    if (i->description) return sock::con_printf("         descr: %s", i->description);
    return 0;
}

Interface* context_interface(void* context) { return static_cast<Interface*>(context); }

int if_broadcast(int, char** argv, void* context) {
    Interface* i = context_interface(context);
    // The old broadcast address has its own 32-bit host route. It must be dropped before the field
    // is overwritten, as the old address is not kept anywhere else here.
    if (link_hooks.route_drop) link_hooks.route_drop(i->broadcast, 32, i);
    i->broadcast = resolve_host(argv[1]);
    if (link_hooks.route_add) link_hooks.route_add(i->broadcast, 32, i, 1);
    return 0;
}

// Replaces the description; an empty text just removes it. The loopback is left alone without a
// message.
int if_description(int, char** argv, void* context) {
    Interface* i = context_interface(context);
    if (i == &loopback_interface) return 0;
    kernel::heap_free(i->description);
    i->description = nullptr;
    std::size_t n = std::strlen(argv[1]);
    if (n == 0) return 0;
    // Two extra bytes hold the newline and the end, so "lab" takes 5. The old text is already
    // gone, so a failed allocation leaves no description.
    auto* d = static_cast<char*>(kernel::heap_alloc(n + 2));
    if (!d) return 1;
    std::memcpy(d, argv[1], n);
    d[n] = '\n';
    d[n + 1] = 0;
    i->description = d;
    return 0;
}

int if_encapsulation(int, char** argv, void* context) {
    if (set_encapsulation(context_interface(context), argv[1]) != 0) {
        sock::con_printf("Encapsulation mode '%s' unknown\n", argv[1]);
        return 1;
    }
    return 0;
}

int if_forward(int, char** argv, void* context) {
    Interface* i = context_interface(context);
    Interface* f = find_interface(argv[1]);
    // Naming the interface itself, or one that does not exist, turns forwarding off.
    i->forward = f == i ? nullptr : f;
    return 0;
}

int if_ipaddress(int, char** argv, void* context) {
    Interface* i = context_interface(context);
    if (i == &loopback_interface) {
        sock::con_puts("Cannot change IP address !\n");
        return 0;
    }
    i->address = resolve_host(argv[1]);
    return 0;
}

int if_linkaddress(int, char** argv, void* context) {
    Interface* i = context_interface(context);
    const Encapsulation* e = i->encapsulation;
    if (!e || !e->parse_address) {
        sock::con_puts("Can't set link address\n");
        return 1;
    }
    // The new address is built in its own buffer and swapped in afterwards, so a failed allocation
    // leaves the old one in use.
    auto* hw = static_cast<std::uint8_t*>(kernel::heap_alloc_zeroed(1, e->address_length + 1u));
    if (!hw) return 1;
    e->parse_address(hw, argv[1]);
    kernel::heap_free(i->hardware_address);
    i->hardware_address = hw;
    return 0;
}

int if_mtu(int, char** argv, void* context) {
    context_interface(context)->mtu = static_cast<std::uint16_t>(console::decimal_value(argv[1]));
    return 0;
}

int if_netmask(int, char** argv, void* context) {
    Interface* i = context_interface(context);
    if (link_hooks.route_drop) link_hooks.route_drop(i->address & i->netmask, mask_prefix_length(i->netmask), i);
    i->netmask = ip::parse_hex(argv[1]);
    if (link_hooks.route_add) link_hooks.route_add(i->address, mask_prefix_length(i->netmask), i, 0);
    return 0;
}

int if_tcp(int argc, char** argv, void* context) {
    if (!link_hooks.tcp_command) return 0;
    return link_hooks.tcp_command(argc, argv, context_interface(context));
}

// These handlers read their value from argv[1] without checking it; ifconfig_command dispatches
// only when a value follows the subcommand.
const console::CommandEntry ifconfig_subcommands[] = {
    {"broadcast", if_broadcast, 0, 2, nullptr},
    {"description", if_description, 0, 2, nullptr},
    {"encapsulation", if_encapsulation, 0, 2, nullptr},
    {"forward", if_forward, 0, 2, nullptr},
    {"ipaddress", if_ipaddress, 0, 2, nullptr},
    {"linkaddress", if_linkaddress, 0, 2, nullptr},
    {"mtu", if_mtu, 0, 2, nullptr},
    {"netmask", if_netmask, 0, 2, nullptr},
    {"tcp", if_tcp, 0, 2, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

const console::CommandEntry attach_subcommands[] = {
    {"packet", attach_packet_command, 0, 5, "attach packet <int#> <label> <buffers> <mtu> [ip_addr]"},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

// Lists every interface without arguments, shows one in detail when given its name, and otherwise
// passes the rest to a subcommand.
int ifconfig_command(int argc, char** argv, void*) {
    if (argc < 2) {
        for (Interface* i = interface_list; i; i = i->next)
            if (show_interface(i) < 0) break;
        return 0;
    }
    Interface* i = find_interface(argv[1]);
    if (!i) {
        sock::con_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (argc == 2) {
        show_interface(i);
        if (i->show_status) i->show_status(i);
        return 0;
    }
    // A subcommand without its value does nothing.
    if (argc == 3) return 0;
    // Skipping one word makes the interface name argv[0] and the subcommand argv[1]: "ifconfig
    // eth0 mtu 1500" arrives with a count of 3.
    return console::subcommand_dispatch(ifconfig_subcommands, argc - 1, argv + 1, i);
}

int attach_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(attach_subcommands, argc, argv, context);
}

int detach_command(int, char** argv, void*) {
    Interface* i = find_interface(argv[1]);
    if (!i) {
        sock::con_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (detach_interface(i) != 0) sock::con_puts("Can't detach loopback or encap interface\n");
    return 0;
}

// Reads or sets driver parameters through set_parameter, whose third argument is 1 to set and 0 to
// read. A result of -1 is taken to mean that the driver lacks the parameter.
int param_command(int argc, char** argv, void*) {
    Interface* i = find_interface(argv[1]);
    if (!i) {
        sock::con_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (!i->set_parameter) {
        sock::con_puts("Not supported\n");
        return 1;
    }
    if (argc == 2) {
        // With no parameter named, codes 1 to 16 are read in turn and those answering -1 are left
        // out.
        for (int code = 1; code <= 16; ++code) {
            std::int32_t v = i->set_parameter(i, code, 0, 0);
            if (v != -1) sock::con_printf("%s: %ld\n", console::param_name(code), static_cast<long>(v));
        }
        return 0;
    }
    int code = console::param_code(argv[2]);
    if (code < 0) {
        sock::con_printf("Unknown parameter %s\n", argv[2]);
        return 1;
    }
    // The value returned is printed in both cases, so a set reports what the driver gave back, not
    // the number typed.
    std::int32_t v = argc > 3 ? i->set_parameter(i, code, 1, static_cast<std::int32_t>(console::decimal_value(argv[3])))
                              : i->set_parameter(i, code, 0, 0);
    if (v == -1) {
        sock::con_printf("Parameter %s not supported\n", argv[2]);
        return 0;
    }
    // Falls back to the word the user typed when the code has no name.
    const char* name = console::param_name(code);
    sock::con_printf("%s: %ld\n", name ? name : argv[2], static_cast<long>(v));
    return 0;
}

} // namespace quoll::link
