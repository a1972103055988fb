// IP routing of every datagram: header checks, options, local delivery and
// forwarding with fragmentation; ip_transmit; raw endpoints.
#include <array>
#include <new>

#include "ip/access.h"
#include "ip/detail/chain_bytes.h"
#include "ip/detail/ip_internal.h"
#include "ip/icmp.h"
#include "ip/route.h"
#include "kernel/heap.h"
#include "kernel/timer.h"
#include "link/interface.h"
#include "link/network.h"

namespace quoll::ip {

using kernel::PacketBuffer;

// Carries received and generated datagrams along one path. ip_transmit builds a header and puts
// the result on the network input queue, so the host's own traffic reaches ip_route_datagram as
// received traffic does. There the header is checked and the options walked; then ip_deliver takes
// the datagram through reassembly, raw endpoints and the protocol handler, or detail::forward
// takes it through route, access rules and fragmentation to an interface. Whoever ends the path
// frees the chain or hands it on, and icmp_output only reads it, so errors are sent before the
// chain is freed.
std::uint32_t ip_mib[IP_MIB_COUNT] = {0, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 0, 0, 0};
// Indexed by IpMib, so names and counters must keep the same order. Entries 1, 2 and 13 of the
// array above are settings rather than counts, which is why they don't start at 0.
const char* const ip_mib_names[IP_MIB_COUNT] = {
    "",
    "ipForwarding",
    "ipDefaultTTL",
    "ipInReceives",
    "ipInHdrErrors",
    "ipInAddrErrors",
    "ipForwDatagrams",
    "ipInUnknownProtos",
    "ipInDiscards",
    "ipInDelivers",
    "ipOutRequests",
    "ipOutDiscards",
    "ipOutNoRoutes",
    "ipReasmTimeout",
    "ipReasmReqds",
    "ipReasmOKs",
    "ipReasmFails",
    "ipFragOKs",
    "ipFragFails",
    "ipFragCreates",
};
std::uint16_t ip_identification = 0;
// May hold endpoints already deleted: they keep their place with protocol -1 until raw_deliver
// next walks the list.
RawIpEndpoint* raw_ip_endpoints = nullptr;

namespace {

// Datagrams a raw endpoint holds unread; more are not copied to it.
constexpr std::uint16_t RAW_QUEUE_MAX = 64;

// One slot for each value of the 8-bit protocol field, so a lookup needs no range check; null
// means no handler.
ProtocolHandler protocol_handlers[256] = {};

void header_error(PacketBuffer* chain) {
    ++ip_mib[IP_IN_HDR_ERRORS];
    kernel::chain_free(chain);
}

// A parameter problem about the option at option offset `at`.
void parameter_problem(const IpHeader& h, const PacketBuffer* data, int link_broadcast, unsigned at) {
    if (link_broadcast) return;
    IcmpArgument argument;
    // The ICMP pointer counts from the start of the IP header: a bad byte at option offset 5 is
    // reported as 25.
    argument.pointer = static_cast<std::uint8_t>(IP_HEADER_MIN + at);
    icmp_output(&h, data, ICMP_PARAM_PROBLEM, 0, &argument);
}

void unreachable(const IpHeader& h, const PacketBuffer* data, std::uint8_t code, std::uint16_t mtu = 0) {
    IcmpArgument argument;
    argument.mtu = mtu;
    icmp_output(&h, data, ICMP_DEST_UNREACH, code, &argument);
}

enum class OptionResult { GO_ON, DISCARD };

// Walks the options; may change the destination (source routes) and the
// option bytes (routes recorded), which then need a fresh checksum.
OptionResult process_options(IpHeader& h, const PacketBuffer* data, int link_broadcast, bool& changed,
                             bool& strict) {
    unsigned length = static_cast<unsigned>(h.option_length);
    std::uint8_t* o = h.options;
    unsigned i = 0;
    while (i < length) {
        // Drops the copy flag and the class from the type byte: 0x83 becomes 3 (loose source
        // route) and 0x89 becomes 9 (strict).
        unsigned type = o[i] & 0x1f;
        if (type == IPOPT_END) break;
        if (type == IPOPT_NOOP) {
            ++i;
            continue;
        }
        // A type byte in the last position has no length byte behind it to read.
        if (i + 1 >= length) {
            parameter_problem(h, data, link_broadcast, i);
            return OptionResult::DISCARD;
        }
        unsigned option_length = o[i + 1];
        // The length includes the type and length bytes themselves. A length of 0 would leave i
        // where it is and loop forever, and one past the end would let the cases below write
        // outside the options.
        if (option_length < 2 || i + option_length > length) {
            parameter_problem(h, data, link_broadcast, i + 1);
            return OptionResult::DISCARD;
        }
        switch (type) {
        case IPOPT_LSRR:
        case IPOPT_SSRR: {
            if (option_length < 3) {
                parameter_problem(h, data, link_broadcast, i + 1);
                return OptionResult::DISCARD;
            }
            if (type == IPOPT_SSRR) strict = true;
            unsigned pointer = o[i + 2];
            // The pointer counts from the option's first byte, and the first
            // address slot is at 4.
            if (pointer < 4) {
                parameter_problem(h, data, link_broadcast, i + 2);
                return OptionResult::DISCARD;
            }
            // Acts only when this host is the hop named by the destination and a slot is left. In
            // an 11-byte option with two slots, pointers 4 and 8 pass (8 + 3 = 11), while 12 means
            // the route is used up.
            if (is_local_address(h.destination) && pointer + 3 <= option_length) {
                std::uint8_t* slot = o + i + pointer - 1;
                // The next hop must be read before its slot is overwritten with our own address.
                // source_address_for is asked about the new destination, so the recorded address
                // is that of the interface the datagram leaves by.
                h.destination = kernel::read_be32(slot);
                kernel::write_be32(slot, source_address_for(h.destination));
                o[i + 2] = static_cast<std::uint8_t>(pointer + 4);
                changed = true;
            }
            break;
        }
        case IPOPT_RR: {
            if (option_length < 3) {
                parameter_problem(h, data, link_broadcast, i + 1);
                return OptionResult::DISCARD;
            }
            unsigned pointer = o[i + 2];
            if (pointer < 4) {
                parameter_problem(h, data, link_broadcast, i + 2);
                return OptionResult::DISCARD;
            }
            // For the same 11-byte option, pointers 4 to 8 have room for an address, 9 to 11 are
            // errors, and 12 or more means full.
            if (pointer + 3 <= option_length) {
                kernel::write_be32(o + i + pointer - 1, source_address_for(h.destination));
                o[i + 2] = static_cast<std::uint8_t>(pointer + 4);
                changed = true;
            } else if (pointer <= option_length) {
                // A pointer inside the option without room for an address.
                parameter_problem(h, data, link_broadcast, i + 2);
                return OptionResult::DISCARD;
            }
            // A full route record goes on unchanged.
            break;
        }
        default:
            break;
        }
        // Options of other types are stepped over by their length and go on untouched.
        i += option_length;
    }
    return OptionResult::GO_ON;
}

// Consumes the datagram in either case, so callers must not free it after a failure.
int send_on(link::Interface* out, PacketBuffer* datagram, IpAddress gateway, std::uint8_t tos) {
    if (out->send_datagram == nullptr) {
        kernel::chain_free(datagram);
        return -1;
    }
    // Splits the type of service into precedence and the delay, throughput and reliability bits:
    // 0xb8 gives 5, 0x10, 8 and 0.
    return out->send_datagram(datagram, out, gateway, tos >> 5, tos & 0x10, tos & 8, tos & 4);
}

// Copies each piece out of data and sends it with a header of its own. data belongs to this
// function and is freed on every way out. When a later piece fails, the earlier ones have already
// left.
int fragment_and_send(IpHeader& h, PacketBuffer* data, link::Interface* out, IpAddress gateway) {
    std::uint16_t header_length = h.header_length();
    std::uint16_t total = static_cast<std::uint16_t>(h.length - header_length);
    // Offsets travel in units of 8 bytes, so each piece but the last must be a multiple of 8: an
    // MTU of 576 with a 20-byte header leaves 556, rounded down to 552.
    unsigned room = out->mtu > header_length ? static_cast<unsigned>(out->mtu - header_length) & ~7u : 0;
    if (room < 8) {
        // Not even one 8-byte piece fits; never loop on it.
        ++ip_mib[IP_FRAG_FAILS];
        kernel::chain_free(data);
        return -1;
    }
    std::uint16_t sent = 0;
    while (sent < total) {
        std::uint16_t rest = static_cast<std::uint16_t>(total - sent);
        // With an MTU of 1500, 4000 data bytes go as 1480, 1480 and 1040, at offsets 0, 1480 and
        // 2960.
        bool last = rest + header_length <= out->mtu;
        std::uint16_t n = last ? rest : static_cast<std::uint16_t>(room);
        IpHeader piece = h;
        piece.offset = static_cast<std::uint16_t>(h.offset + sent);
        // The datagram may itself be a fragment, so the last piece keeps its flag and the offset
        // adds to the one it came with.
        piece.more_fragments = last ? h.more_fragments : 1;
        piece.length = static_cast<std::uint16_t>(header_length + n);
        PacketBuffer* part = nullptr;
        // A short copy means buffers ran out; the partial piece is freed here because no one else
        // owns it yet.
        if (kernel::chain_dup(&part, data, sent, n) != n) {
            kernel::chain_free(part);
            ++ip_mib[IP_FRAG_FAILS];
            kernel::chain_free(data);
            return -1;
        }
        part = encode_ip_header(piece, part, 0);
        if (part == nullptr) {
            ++ip_mib[IP_FRAG_FAILS];
            kernel::chain_free(data);
            return -1;
        }
        ++out->ip_sent;
        if (send_on(out, part, gateway, h.tos) < 0) {
            ++ip_mib[IP_FRAG_FAILS];
            kernel::chain_free(data);
            return -1;
        }
        ++ip_mib[IP_FRAG_CREATES];
        sent = static_cast<std::uint16_t>(sent + n);
    }
    ++ip_mib[IP_FRAG_OKS];
    kernel::chain_free(data);
    return 0;
}

// Gives each endpoint of the protocol its own copy and leaves data to the caller. taken is set
// even when the copy is dropped for a full queue or want of memory, so the sender isn't told that
// the protocol is unknown.
void raw_deliver(const IpHeader& h, const PacketBuffer* data, bool& taken) {
    RawIpEndpoint** link = &raw_ip_endpoints;
    while (*link != nullptr) {
        RawIpEndpoint* e = *link;
        // Deleted endpoints are unlinked and freed here. Since raw_ip_delete only marks, an upcall
        // may delete its own endpoint and the step to e->next below still works.
        if (e->protocol == -1) {
            *link = e->next;
            kernel::queue_free(&e->receive_queue);
            kernel::heap_free(e);
            continue;
        }
        if (e->protocol == h.protocol) {
            taken = true;
            if (kernel::queue_count(e->receive_queue) < RAW_QUEUE_MAX) {
                PacketBuffer* copy = nullptr;
                std::uint16_t n = kernel::chain_length(data);
                if (n == 0 || kernel::chain_dup(&copy, const_cast<PacketBuffer*>(data), 0, n) == n) {
                    // Keeps the checksum as received, so the reader sees the field that came with
                    // the datagram.
                    copy = encode_ip_header(h, copy, 1);
                    if (copy != nullptr) {
                        kernel::queue_append(&e->receive_queue, copy);
                        if (e->upcall != nullptr) e->upcall(e);
                    }
                } else {
                    kernel::chain_free(copy);
                }
            }
        }
        link = &e->next;
    }
}

bool raw_endpoint_for(std::uint8_t protocol) {
    for (const RawIpEndpoint* e = raw_ip_endpoints; e != nullptr; e = e->next)
        if (e->protocol == protocol) return true;
    return false;
}

void ip_deliver(link::Interface* iface, IpHeader& h, PacketBuffer* data, int link_broadcast) {
    // Null means the fragment was kept or refused and there is nothing to deliver yet; once a
    // datagram is complete, h describes the whole of it.
    data = detail::reassemble(&h, data);
    if (data == nullptr) return;
    ++ip_mib[IP_IN_DELIVERS];
    // A raw endpoint reads the datagram as it would have come on a wire.
    if (h.checksum_state == kernel::PACKET_CHECKSUM_PARTIAL && raw_endpoint_for(h.protocol)) {
        // Must come before raw_deliver makes its copies; afterwards the state says valid, so the
        // handler needn't sum again.
        detail::complete_transport_checksum(h, data);
        h.checksum_state = kernel::PACKET_CHECKSUM_VALID;
    }
    bool raw_taken = false;
    raw_deliver(h, data, raw_taken);
    // Handlers can rely on the chain holding exactly the data that the header announces.
    if (h.header_length() + kernel::chain_length(data) != h.length) {
        kernel::chain_free(data);
        return;
    }
    // The handler owns the chain from here, hence the return without freeing.
    if (ProtocolHandler handler = protocol_handlers[h.protocol]) {
        handler(iface, &h, data, link_broadcast);
        return;
    }
    if (!raw_taken) {
        ++ip_mib[IP_IN_UNKNOWN_PROTOS];
        // No error goes out about a link broadcast, or every host on the network could answer the
        // same datagram.
        if (!link_broadcast) unreachable(h, data, ICMP_PROT_UNREACH);
    }
    kernel::chain_free(data);
}

// For the access rules. Only the first fragment carries the ports, so later fragments, other
// protocols and data shorter than 4 bytes all give 0.
std::uint16_t destination_port(const IpHeader& h, const PacketBuffer* data) {
    if ((h.protocol != IP_PROTO_TCP && h.protocol != IP_PROTO_UDP) || h.offset != 0) return 0;
    std::uint8_t ports[4];
    if (detail::chain_peek(data, ports, 4) < 4) return 0;
    return kernel::read_be16(ports + 2);
}

bool is_broadcast_address(IpAddress a) {
    if (a == 0xffffffffu) return true;
    // An interface whose broadcast address is 0 has none set and is passed over.
    for (link::Interface* i = link::interface_list; i != nullptr; i = i->next)
        if (i->broadcast != 0 && i->broadcast == a) return true;
    return false;
}

} // namespace

void ip_protocol_handler_set(std::uint8_t protocol, ProtocolHandler handler) { protocol_handlers[protocol] = handler; }

bool is_local_address(IpAddress address) {
    return address != 0 && link::find_interface_by_address(address) != nullptr;
}

// Picks the address of the interface that traffic to destination would leave by, or of the first
// interface other than loopback when no route matches. One of our own addresses is its own answer,
// and 0 means no address could be found.
IpAddress source_address_for(IpAddress destination) {
    if (is_local_address(destination)) return destination;
    link::Interface* iface = nullptr;
    if (Route* route = route_lookup(destination)) {
        iface = route->iface;
    } else {
        for (link::Interface* i = link::interface_list; i != nullptr; i = i->next) {
            if (i != &link::loopback_interface) {
                iface = i;
                break;
            }
        }
    }
    // Traffic of an interface with a forward link leaves through that other one, so its address is
    // the one to use; the sending code follows the same link.
    if (iface != nullptr && iface->forward != nullptr) iface = iface->forward;
    if (iface == nullptr || iface == &link::loopback_interface) return 0;
    return iface->address;
}

int ip_transmit(IpAddress source, IpAddress destination, std::uint8_t protocol, std::uint8_t tos, std::uint8_t ttl,
                PacketBuffer* data, std::uint16_t length, std::uint16_t identification, int dont_fragment) {
    ++ip_mib[IP_OUT_REQUESTS];
    // Only TCP chains may carry a segment size; a mark left on another protocol's buffer would
    // have it treated as a large segment.
    if (data != nullptr && protocol != IP_PROTO_TCP) data->segment_size = 0;
    if (length == 0 && data != nullptr) length = kernel::chain_length(data);
    if (data != nullptr && kernel::chain_length(data) > length) kernel::chain_trim(&data, length);
    // The total length must fit its 16 bits.
    if (static_cast<std::uint32_t>(length) + IP_HEADER_MIN > 65535 || kernel::chain_length(data) != length) {
        // With the 20-byte header, 65515 bytes of data is the most that passes. A chain shorter
        // than the stated length is refused too.
        kernel::chain_free(data);
        return -1;
    }
    IpHeader h;
    h.source = source != 0 ? source : source_address_for(destination);
    h.destination = destination;
    h.protocol = protocol;
    h.tos = tos;
    h.ttl = ttl != 0 ? ttl : static_cast<std::uint8_t>(ip_mib[IP_DEFAULT_TTL]);
    h.length = static_cast<std::uint16_t>(length + IP_HEADER_MIN);
    // A large segment is counted, and numbered, as the segments it stands for.
    const std::uint32_t segments = detail::large_segment_count(h, data);
    // One request was counted on entry, so a segment standing for 4 adds 3 more.
    ip_mib[IP_OUT_REQUESTS] += segments - 1;
    h.identification = identification;
    if (identification == 0) {
        h.identification = ip_identification;
        // Reserves one number per segment: with the counter at 100 and 4 segments, this one takes
        // 100 and the next datagram gets 104. The counter wraps at 16 bits.
        ip_identification = static_cast<std::uint16_t>(ip_identification + segments);
    }
    h.dont_fragment = dont_fragment ? 1 : 0;
    PacketBuffer* datagram = encode_ip_header(h, data, 0);
    if (datagram == nullptr) return -1;
    link::Interface* iface = nullptr;
    // Datagrams to the host itself are queued as if loopback had received them, so they count as
    // sent and received there. Others carry no interface, which is how ip_route_datagram knows
    // them as generated.
    if (is_local_address(destination)) {
        iface = &link::loopback_interface;
        iface->ip_sent += segments;
        iface->frames_sent += segments;
        iface->last_send_time = kernel::clock_seconds();
    }
    link::queue_input(iface, link::CLASS_IP, datagram);
    return 0;
}

int ip_route_datagram(link::Interface* iface, PacketBuffer* chain, int link_broadcast) {
    if (iface != nullptr) {
        ++ip_mib[IP_IN_RECEIVES];
        ++iface->ip_received;
    }
    // The marks of the chain's first buffer: what a card said of a received
    // datagram's checksum, and the segment size of a large segment of our own
    // (IP takes them from here; nothing after it reads them from the chain).
    const bool generated = iface == nullptr || iface == &link::loopback_interface;
    std::uint8_t checksum_state = kernel::PACKET_CHECKSUM_UNCHECKED;
    std::uint16_t segment_size = 0;
    if (chain != nullptr) {
        if (generated)
            segment_size = chain->segment_size;
        else
            checksum_state = chain->checksum_state;
        chain->checksum_state = kernel::PACKET_CHECKSUM_UNCHECKED;
        chain->segment_size = 0;
    }
    std::array<std::uint8_t, IP_HEADER_MAX> bytes{};
    // Copies the header to flat bytes without touching the chain, as it may be split over buffers.
    std::uint16_t have = detail::chain_peek(chain, bytes.data(), IP_HEADER_MAX);
    std::uint16_t header_length = have >= 1 ? static_cast<std::uint16_t>((bytes[0] & 0x0f) * 4) : 0;
    // Cheap length tests come first, so the checksum runs over a header known to be all there. A
    // correct header sums to 0.
    if (have < IP_HEADER_MIN || header_length < IP_HEADER_MIN || header_length > have ||
        internet_checksum(nullptr, chain, header_length) != 0 || (bytes[0] >> 4) != IP_VERSION) {
        header_error(chain);
        return -1;
    }
    IpHeader h;
    // Can't fail, because the same length conditions were tested just above; from here chain
    // starts at the data.
    decode_ip_header(&h, &chain);
    // A large segment's checksum field holds the pseudo-header sum only.
    h.checksum_state = segment_size != 0 ? kernel::PACKET_CHECKSUM_PARTIAL : checksum_state;
    if (iface != nullptr && (iface->flags & link::IF_IP_ACCESS)) heard_record(h.source, iface);
    // A total length below the header or past the bytes received is a header
    // error; so is a fragment that would end past the largest datagram.
    std::uint32_t data_length = kernel::chain_length(chain);
    if (h.length <= header_length || static_cast<std::uint32_t>(h.length - header_length) > data_length ||
        static_cast<std::uint32_t>(h.offset) + (h.length - header_length) > 65535) {
        header_error(chain);
        return -1;
    }
    // Cuts off link-layer padding: a datagram of 28 bytes in a frame carrying 46 arrives with 26
    // data bytes, of which 8 stay.
    kernel::chain_trim(&chain, static_cast<std::uint16_t>(h.length - header_length));

    // Short of memory, received unicast datagrams are dropped; the host's
    // own (the source quench among them) still go out.
    if (iface != nullptr && iface != &link::loopback_interface && !link_broadcast &&
        kernel::heap_available() < kernel::memory_threshold) {
        // The quench is generated, so it passes this test itself when it comes round with no
        // interface.
        if (icmp_memlow_quench) icmp_output(&h, chain, ICMP_SOURCE_QUENCH, 0, nullptr);
        kernel::chain_free(chain);
        return -1;
    }

    bool changed = false;
    bool strict = false;
    // Runs before the local or forward decision, because a source route may replace the
    // destination.
    if (h.option_length > 0 && process_options(h, chain, link_broadcast, changed, strict) == OptionResult::DISCARD) {
        kernel::chain_free(chain);
        return -1;
    }

    // A received datagram to a broadcast address is taken as a broadcast
    // here and never sent back out.
    if (iface != nullptr && !link_broadcast && is_broadcast_address(h.destination)) link_broadcast = 1;
    if (link_broadcast || is_local_address(h.destination)) {
        ip_deliver(iface, h, chain, link_broadcast);
        return 0;
    }
    // Put back for detail::forward, which tells a large segment by this mark; local delivery above
    // works without it.
    if (segment_size != 0 && chain != nullptr) chain->segment_size = segment_size;

    // The host's own datagrams pass here too but don't count as forwarded.
    if (iface != nullptr) ++ip_mib[IP_FORW_DATAGRAMS];
    // A time to live of 1 or 0 ends here; 0 never wraps to 255.
    if (h.ttl <= 1) {
        if (icmp_ttl_exceed_reply) icmp_output(&h, chain, ICMP_TIME_EXCEED, 0, nullptr);
        ++ip_mib[IP_IN_HDR_ERRORS];
        kernel::chain_free(chain);
        return -1;
    }
    return detail::forward(h, chain, changed, strict);
}

namespace detail {

namespace {

// What all pieces of one large segment share on their way through forward_out. It points into
// detail::forward's stack frame, so nothing may keep it after that call returns.
struct Routed {
    const IpHeader* original; // as received, for ICMP errors about it
    link::Interface* out;
    Route* route;
    bool strict;
};

// The output interface's access rules, strict routing, and the sending, with
// fragmentation when the datagram is longer than the interface's MTU.
int forward_out(IpHeader& h, PacketBuffer* chain, bool changed, const Routed& r) {
    link::Interface* out = r.out;
    if (IpAccessRule* group = ip_access_group(out)) {
        // The port is read from the chain, which still starts at the transport header; this has to
        // happen before the IP header is put back in front.
        if (ip_access_check(group, h.protocol, h.source, h.destination, destination_port(h, chain)) != 0) {
            unreachable(*r.original, chain, ICMP_HOST_UNREACH);
            ++ip_mib[IP_OUT_NO_ROUTES];
            kernel::chain_free(chain);
            return -1;
        }
    }
    // A route without a gateway leads to a directly attached network, where the destination is
    // itself the next hop.
    IpAddress gateway = r.route->gateway != 0 ? r.route->gateway : h.destination;
    // A strict source route allows no router in between, so the next hop must be the destination.
    if (r.strict && gateway != h.destination) {
        unreachable(*r.original, chain, ICMP_ROUTE_FAIL);
        ++ip_mib[IP_OUT_NO_ROUTES];
        kernel::chain_free(chain);
        return -1;
    }
    if (h.length <= out->mtu) {
        // Without option changes the checksum adjusted in forward is kept; after changes it is
        // computed anew.
        PacketBuffer* datagram = encode_ip_header(h, chain, changed ? 0 : 1);
        if (datagram == nullptr) return -1;
        ++out->ip_sent;
        return send_on(out, datagram, gateway, h.tos);
    }
    if (h.dont_fragment) {
        // Reports the MTU of the outgoing interface, which path MTU discovery at the sender uses
        // to choose a smaller size.
        unreachable(*r.original, chain, ICMP_FRAG_NEEDED, out->mtu);
        ++ip_mib[IP_FRAG_FAILS];
        kernel::chain_free(chain);
        return -1;
    }
    return fragment_and_send(h, chain, out, gateway);
}

int forward_segment(IpHeader& piece, PacketBuffer* chain, void* arg) {
    // Passes changed as true, since a piece's length and identification differ from the large
    // segment's and its header needs a checksum of its own.
    return forward_out(piece, chain, true, *static_cast<const Routed*>(arg));
}

// A large segment of our own goes whole to an interface that cuts it and has
// no access rules; anywhere else it goes as the segments it stands for.
int forward_large(IpHeader& h, PacketBuffer* chain, bool changed, const Routed& r) {
    link::Interface* out = r.out;
    // A strict route takes the other way, where forward_out tests the next hop for each piece. The
    // last condition limits the whole datagram to 65521 bytes.
    if (out->offload && ip_access_group(out) == nullptr && !r.strict && h.protocol == IP_PROTO_TCP &&
        h.offset == 0 && !h.more_fragments && h.length + 14u <= 65535u) {
        IpAddress gateway = r.route->gateway != 0 ? r.route->gateway : h.destination;
        const std::uint32_t segments = large_segment_count(h, chain);
        PacketBuffer* datagram = encode_ip_header(h, chain, changed ? 0 : 1);
        if (datagram == nullptr) return -1;
        out->ip_sent += segments;
        return send_on(out, datagram, gateway, h.tos);
    }
    // The cast only fits the callback's void pointer; forward_segment turns it back to const.
    return large_segment_cut(h, chain, forward_segment, const_cast<Routed*>(&r));
}

} // namespace

int forward(IpHeader& h, PacketBuffer* chain, bool changed, bool strict) {
    // Kept so that an ICMP error quotes the time to live as it was before this hop took one off.
    IpHeader original = h;
    --h.ttl;
    // Adjusts the checksum instead of summing again: one less in the time to live takes 0x100 off
    // the sum, so its complement gains 0x100. The carry is folded back in: 0xff30 becomes 0x10030,
    // then 0x0031.
    std::uint32_t checksum = h.checksum + 0x100u;
    checksum = (checksum & 0xffff) + (checksum >> 16);
    h.checksum = static_cast<std::uint16_t>(checksum);

    Route* route = route_lookup(h.destination);
    if (route == nullptr) {
        unreachable(original, chain, ICMP_HOST_UNREACH);
        ++ip_mib[IP_OUT_NO_ROUTES];
        kernel::chain_free(chain);
        return -1;
    }
    ++route->uses;
    link::Interface* out = route->iface->forward != nullptr ? route->iface->forward : route->iface;
    const Routed routed{&original, out, route, strict};
    if (chain != nullptr && chain->segment_size != 0) {
        chain->checksum_state = kernel::PACKET_CHECKSUM_UNCHECKED;
        return forward_large(h, chain, changed, routed);
    }
    // What the receiving card left to be summed is summed before it leaves.
    if (h.checksum_state == kernel::PACKET_CHECKSUM_PARTIAL) {
        // Done before forward_out, because fragmenting would spread the data this sum covers over
        // several datagrams.
        complete_transport_checksum(h, chain);
        h.checksum_state = kernel::PACKET_CHECKSUM_UNCHECKED;
    }
    return forward_out(h, chain, changed, routed);
}

} // namespace detail

int ip_send_resolved(link::Interface* iface, PacketBuffer* datagram, IpAddress gateway) {
    if (iface == nullptr) {
        kernel::chain_free(datagram);
        return -1;
    }
    // Only the type of service in the second byte is needed; it stays 0 if the datagram is too
    // short.
    std::uint8_t first[2] = {};
    detail::chain_peek(datagram, first, 2);
    return send_on(iface, datagram, gateway, first[1]);
}

int ip_send_pending(PacketBuffer* datagram) {
    std::uint8_t bytes[IP_HEADER_MIN] = {};
    if (detail::chain_peek(datagram, bytes, IP_HEADER_MIN) < IP_HEADER_MIN) {
        kernel::chain_free(datagram);
        return -1;
    }
    IpAddress destination = kernel::read_be32(bytes + 16);
    // Looks the route up afresh, since it may have changed or gone while ARP held the datagram.
    Route* route = route_lookup(destination);
    if (route == nullptr) {
        kernel::chain_free(datagram);
        return -1;
    }
    link::Interface* out = route->iface->forward != nullptr ? route->iface->forward : route->iface;
    return send_on(out, datagram, route->gateway != 0 ? route->gateway : destination, bytes[1]);
}

void ip_source_quench(const PacketBuffer* datagram) {
    std::array<std::uint8_t, IP_HEADER_MAX> bytes{};
    std::uint16_t have = detail::chain_peek(datagram, bytes.data(), IP_HEADER_MAX);
    auto h = parse_ip_header(std::span<const std::uint8_t>(bytes.data(), have));
    if (!h) return;
    PacketBuffer* data = nullptr;
    // An ICMP error quotes the IP header and the first 8 data bytes, so no more is copied. The
    // copy is freed here, as icmp_output doesn't consume it.
    kernel::chain_dup(&data, const_cast<PacketBuffer*>(datagram), h->header_length(), 8);
    icmp_output(&*h, data, ICMP_SOURCE_QUENCH, 0, nullptr);
    kernel::chain_free(data);
}

RawIpEndpoint* raw_ip_create(std::int16_t protocol, RawUpcall upcall) {
    void* block = kernel::heap_alloc_zeroed_wait(1, sizeof(RawIpEndpoint));
    // The constructor is needed although the block is zeroed: user starts at -1, not 0.
    auto* e = new (block) RawIpEndpoint();
    e->protocol = protocol;
    e->upcall = upcall;
    e->next = raw_ip_endpoints;
    raw_ip_endpoints = e;
    return e;
}

void raw_ip_delete(RawIpEndpoint* endpoint) {
    if (endpoint == nullptr) return;
    // The endpoint stays linked so that a walk in progress isn't broken; raw_deliver frees it
    // later. The caller must not use the pointer again.
    endpoint->protocol = -1;
    endpoint->upcall = nullptr;
    kernel::queue_free(&endpoint->receive_queue);
}

void ip_memory_pressure(int red) {
    if (red) {
        ip_reassembly_flush();
        return;
    }
    detail::reassembly_compact();
    // Short of the red level, nothing unread is thrown away: each queued datagram on each raw
    // endpoint is only compacted.
    for (RawIpEndpoint* e = raw_ip_endpoints; e != nullptr; e = e->next)
        for (PacketBuffer** p = &e->receive_queue; *p != nullptr; p = &(*p)->queue_next) kernel::chain_compact(p);
}

} // namespace quoll::ip
