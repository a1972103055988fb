// UDP: UCBs, input with port unreachable, output through IP.
#include "transport/udp.h"

#include <new>

#include "ip/detail/chain_bytes.h"
#include "ip/icmp.h"
#include "ip/route.h"
#include "kernel/heap.h"
#include "link/interface.h"

namespace quoll::transport {

using ip::IpAddress;
using ip::SocketAddress;
using kernel::PacketBuffer;

// Keeps the UDP endpoints on one linked list and moves datagrams between them and IP. Arrivals are
// checked, matched to a UCB by lookup(), queued with the sender's address in front and announced
// by the upcall; udp_receive() later takes them off in order. Sending builds the header and
// checksum and hands the chain to IP. Both directions count into udp_mib, and failing user calls
// leave their reason in TransportError.
UCB* ucb_list = nullptr;
std::uint32_t udp_mib[UDP_MIB_COUNT] = {};
// Indexed by UdpMib, whose values start at 1, so entry 0 only fills the place; the order must
// follow the enum.
const char* const udp_mib_names[UDP_MIB_COUNT] = {"", "udpInDatagrams", "udpNoPorts", "udpInErrors",
                                                  "udpOutDatagrams"};

namespace {

// Four bytes of address and two of port, written by udp_arrive() and pulled off again by
// udp_receive().
constexpr std::uint16_t SENDER_LENGTH = 6;

// First match in list order wins, and a UCB with local address 0 takes any address on its port. A
// hit is moved to the front, so A, B, C becomes C, A, B when C matches; do not call this while
// walking ucb_list.
UCB* lookup(const SocketAddress& local) {
    UCB** link = &ucb_list;
    for (; *link != nullptr; link = &(*link)->next) {
        UCB* u = *link;
        if (u->local.port == local.port && (u->local.address == 0 || u->local.address == local.address)) {
            *link = u->next;
            u->next = ucb_list;
            ucb_list = u;
            return u;
        }
    }
    return nullptr;
}

std::uint16_t next_handle = 0;

std::uint16_t new_handle() {
    for (;;) {
        std::uint16_t h = ++next_handle;
        // The counter wraps from 65535 to 0, and 0 is what ucb_handle() returns for no UCB.
        if (h == 0) continue;
        bool used = false;
        for (UCB* u = ucb_list; u != nullptr && !used; u = u->next) used = u->handle == h;
        if (!used) return h;
    }
}

// Compares addresses without reading through ucb, so udp_receive() can refuse a pointer that is no
// longer listed before touching its fields.
bool on_list(const UCB* ucb) {
    for (UCB* u = ucb_list; u != nullptr; u = u->next)
        if (u == ucb) return true;
    return false;
}

} // namespace

std::optional<UdpHeader> parse_udp_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < UDP_HEADER_LENGTH) return std::nullopt;
    UdpHeader h;
    h.source_port = kernel::read_be16(bytes.data());
    h.destination_port = kernel::read_be16(bytes.data() + 2);
    h.length = kernel::read_be16(bytes.data() + 4);
    h.checksum = kernel::read_be16(bytes.data() + 6);
    return h;
}

std::size_t emit_udp_header(const UdpHeader& h, std::span<std::uint8_t> out) {
    if (out.size() < UDP_HEADER_LENGTH) return 0;
    kernel::write_be16(out.data(), h.source_port);
    kernel::write_be16(out.data() + 2, h.destination_port);
    kernel::write_be16(out.data() + 4, h.length);
    kernel::write_be16(out.data() + 6, h.checksum);
    return UDP_HEADER_LENGTH;
}

// The caller's checksum field is ignored: it is zeroed for the sum and then patched in place.
// pseudo.length sets how many bytes are summed, so it must equal header plus data.
PacketBuffer* encode_udp_header(const UdpHeader& header, const ip::PseudoHeader& pseudo, PacketBuffer* chain) {
    PacketBuffer* b = kernel::chain_push_header(chain, UDP_HEADER_LENGTH);
    if (b == nullptr) {
        kernel::chain_free(chain);
        return nullptr;
    }
    UdpHeader h = header;
    h.checksum = 0;
    emit_udp_header(h, std::span<std::uint8_t>(b->data, UDP_HEADER_LENGTH));
    std::uint16_t checksum = ip::internet_checksum(&pseudo, b, pseudo.length);
    kernel::write_be16(b->data + 6, checksum == 0 ? 0xffff : checksum);
    return b;
}

int decode_udp_header(UdpHeader* header, PacketBuffer** chain) {
    std::uint8_t bytes[UDP_HEADER_LENGTH];
    if (kernel::chain_pull(chain, bytes, UDP_HEADER_LENGTH) < UDP_HEADER_LENGTH) return -1;
    *header = *parse_udp_header(bytes);
    return 0;
}

UCB* udp_open(const SocketAddress& local, UdpUpcall upcall) {
    if (lookup(local) != nullptr) {
        TransportError = TE_EXISTS;
        return nullptr;
    }
    // Constructed in kernel heap memory, which is why udp_close() returns it with heap_free() and
    // not delete.
    void* block = kernel::heap_alloc_zeroed_wait(1, sizeof(UCB));
    auto* ucb = new (block) UCB();
    ucb->local = local;
    ucb->receive_upcall = upcall;
    ucb->handle = new_handle();
    ucb->next = ucb_list;
    ucb_list = ucb;
    return ucb;
}

int udp_send(const SocketAddress& local, const SocketAddress& remote, std::uint8_t tos, std::uint8_t ttl,
             PacketBuffer* data, std::uint16_t length, std::uint16_t identification, int dont_fragment) {
    // A length of 0 sends the whole chain; another value cuts the chain to it.
    if (length != 0 && data != nullptr)
        kernel::chain_trim(&data, length);
    // Measured again because the caller's length may be 0 or more than the chain holds.
    length = kernel::chain_length(data);
    // The UDP length and the IP total length must fit their 16 bits.
    if (static_cast<std::uint32_t>(length) + UDP_HEADER_LENGTH + ip::IP_HEADER_MIN > 65535) {
        kernel::chain_free(data);
        TransportError = TE_INVALID;
        return 0;
    }
    std::uint16_t udp_length = static_cast<std::uint16_t>(length + UDP_HEADER_LENGTH);
    // Settled before encoding, since the checksum covers the source address through the
    // pseudo-header.
    IpAddress source = local.address != 0 ? local.address : ip::source_address_for(remote.address);
    UdpHeader h{local.port, remote.port, udp_length, 0};
    ip::PseudoHeader pseudo{source, remote.address, ip::IP_PROTO_UDP, udp_length};
    PacketBuffer* datagram = encode_udp_header(h, pseudo, data);
    if (datagram == nullptr) {
        TransportError = TE_NO_MEMORY;
        return 0;
    }
    ++udp_mib[UDP_OUT_DATAGRAMS];
    // The chain is IP's from here on. The return value counts the header, so 10 data bytes give
    // 18, and says nothing about delivery.
    ip::ip_transmit(source, remote.address, ip::IP_PROTO_UDP, tos, ttl, datagram, udp_length, identification,
                    dont_fragment);
    return udp_length;
}

int udp_receive(UCB* ucb, SocketAddress* sender, PacketBuffer** data) {
    if (ucb == nullptr || !on_list(ucb)) {
        TransportError = TE_CLOSED;
        return -1;
    }
    if (ucb->rcvcnt == 0 || ucb->receive_queue == nullptr) {
        TransportError = TE_WOULD_BLOCK;
        return -1;
    }
    PacketBuffer* datagram = kernel::queue_take(&ucb->receive_queue);
    --ucb->rcvcnt;
    std::uint8_t bytes[SENDER_LENGTH] = {};
    // The sender prefix must come off before the length is taken, or the result would be 6 too
    // high.
    kernel::chain_pull(&datagram, bytes, SENDER_LENGTH);
    if (sender != nullptr) {
        sender->address = kernel::read_be32(bytes);
        sender->port = kernel::read_be16(bytes + 4);
    }
    int length = kernel::chain_length(datagram);
    // The datagram has left the queue either way; a caller that passes no data pointer discards
    // it.
    if (data != nullptr)
        *data = datagram;
    else
        kernel::chain_free(datagram);
    return length;
}

int udp_close(UCB* ucb) {
    UCB** link = &ucb_list;
    while (*link != nullptr && *link != ucb) link = &(*link)->next;
    // A null ucb runs the search to the end of the list as well, so both cases fail without
    // changing anything.
    if (ucb == nullptr || *link == nullptr) {
        TransportError = TE_INVALID;
        return -1;
    }
    *link = ucb->next;
    // Unread datagrams belong to the UCB and go with it.
    kernel::queue_free(&ucb->receive_queue);
    kernel::heap_free(ucb);
    return 0;
}

void udp_arrive(link::Interface* iface, const ip::IpHeader* ip_header, PacketBuffer* data, int link_broadcast) {
    if (data == nullptr) return;
    // What IP says it carries: a total length of 48 without options leaves 28, which is 8 of
    // header and 20 of data.
    int length = ip_header->length - ip::IP_HEADER_MIN - ip_header->option_length;
    std::uint8_t header_bytes[UDP_HEADER_LENGTH] = {};
    // Only peeked at, because the checksum below runs over a chain that still starts with the UDP
    // header.
    std::uint16_t have = ip::detail::chain_peek(data, header_bytes, UDP_HEADER_LENGTH);
    if (length < UDP_HEADER_LENGTH || have < UDP_HEADER_LENGTH || kernel::chain_length(data) < length) {
        ++udp_mib[UDP_IN_ERRORS];
        kernel::chain_free(data);
        return;
    }
    ip::PseudoHeader pseudo{ip_header->source, ip_header->destination, ip::IP_PROTO_UDP,
                            static_cast<std::uint16_t>(length)};
    // A sum the receiving card checked, or left partial, is not checked here.
    if (kernel::read_be16(header_bytes + 6) != 0 && ip_header->checksum_state == kernel::PACKET_CHECKSUM_UNCHECKED &&
        ip::internet_checksum(&pseudo, data, static_cast<std::uint16_t>(length)) != 0) {
        ++udp_mib[UDP_IN_ERRORS];
        kernel::chain_free(data);
        return;
    }
    UdpHeader h;
    // Cannot come up short, as at least 8 bytes were found above.
    decode_udp_header(&h, &data);
    // A length field below the header or past the datagram is refused; a
    // shorter one cuts the data to it.
    if (h.length < UDP_HEADER_LENGTH || h.length > length) {
        ++udp_mib[UDP_IN_ERRORS];
        kernel::chain_free(data);
        return;
    }
    // With 28 bytes from IP and a length field of 18, 10 data bytes stay.
    if (h.length < length) kernel::chain_trim(&data, static_cast<std::uint16_t>(h.length - UDP_HEADER_LENGTH));
    // A link broadcast is looked up under the interface's own address, so UCBs bound to that
    // address match too, not just those bound to 0.
    SocketAddress local{link_broadcast && iface != nullptr ? iface->address : ip_header->destination,
                        h.destination_port};
    UCB* ucb = lookup(local);
    if (ucb == nullptr) {
        ++udp_mib[UDP_NO_PORTS];
        // Broadcasts get no ICMP error, or one datagram could draw an answer from every host on
        // the link.
        if (!link_broadcast) {
            ip::PseudoHeader quoted = pseudo;
            quoted.length = h.length;
            // The ICMP error quotes the UDP header, which decoding removed, so it is rebuilt with
            // a newly computed checksum. If that fails, encode_udp_header() has already freed
            // data.
            PacketBuffer* whole = encode_udp_header(h, quoted, data);
            if (whole != nullptr) {
                ip::icmp_output(ip_header, whole, ip::ICMP_DEST_UNREACH, ip::ICMP_PORT_UNREACH, nullptr);
                kernel::chain_free(whole);
            }
        } else {
            kernel::chain_free(data);
        }
        return;
    }
    if (ucb->rcvcnt >= UDP_RECEIVE_QUEUE_MAX) {
        ++udp_mib[UDP_IN_ERRORS];
        kernel::chain_free(data);
        return;
    }
    PacketBuffer* datagram = kernel::chain_push_header(data, SENDER_LENGTH);
    kernel::write_be32(datagram->data, ip_header->source);
    kernel::write_be16(datagram->data + 4, h.source_port);
    kernel::queue_append(&ucb->receive_queue, datagram);
    ++ucb->rcvcnt;
    ++udp_mib[UDP_IN_DATAGRAMS];
    // Comes last, when queue and count agree, so the upcall may take the datagram at once; ucb is
    // not used after it.
    if (ucb->receive_upcall != nullptr) ucb->receive_upcall(iface, ucb, ucb->rcvcnt);
}

void udp_compact_buffers(int) {
    // Walks by the address of each link, so compaction can put a different buffer at the head of a
    // datagram without breaking the queue.
    for (UCB* u = ucb_list; u != nullptr; u = u->next)
        for (PacketBuffer** p = &u->receive_queue; *p != nullptr; p = &(*p)->queue_next) kernel::chain_compact(p);
}

std::uint16_t ucb_handle(const UCB* ucb) { return ucb != nullptr ? ucb->handle : 0; }

// Each close unlinks the head, which ends the loop. next_handle is left alone, so handles go on
// counting across resets.
void udp_reset_for_test() {
    while (ucb_list != nullptr) udp_close(ucb_list);
    std::fill(std::begin(udp_mib), std::end(udp_mib), 0u);
}

} // namespace quoll::transport
