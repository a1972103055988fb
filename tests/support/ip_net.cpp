/*
 * Gives IP tests a small network with no devices behind it. SetUp saves the global interface list
 * and loopback interface, then puts eth0, eth1 and a fresh loopback in their place. The two
 * Ethernet fakes send through record_send, so what the stack gives them ends up as flat bytes in
 * the global sent_datagrams. Input goes straight to ip_route_datagram, from receive() as built
 * bytes or from pump() as packets taken off the network input queue. TearDown has to put the saved
 * globals back, as the list points into the fixture object.
 */
#include "tests/support/ip_net.h"

#include <cstring>

#include "ip/icmp.h"
#include "ip/route.h"
#include "kernel/timer.h"
#include "link/network.h"
#include "transport/udp.h"

namespace quoll::testing {

std::vector<SentDatagram> sent_datagrams;

namespace {

char eth0_name[] = "eth0";
char eth1_name[] = "eth1";
char loopback_name[] = "loopback";

// Owns the chain it is given: the bytes are copied out first and the chain freed after, so a
// record stays valid on its own. A null packet is recorded with no bytes and segment size 0.
int record_send(kernel::PacketBuffer* packet, link::Interface* iface, ip::IpAddress gateway, int precedence,
                int delay, int, int) {
    SentDatagram d;
    d.iface = iface;
    d.gateway = gateway;
    d.bytes = to_bytes(packet);
    d.precedence = precedence;
    d.delay = delay;
    d.segment_size = packet ? packet->segment_size : 0;
    sent_datagrams.push_back(std::move(d));
    kernel::chain_free(packet);
    return 0;
}

} // namespace

ip::IpAddress addr(const char* dotted) { return ip::parse_ip_address(dotted); }

std::vector<std::uint8_t> build_datagram(const ip::IpHeader& header, const std::vector<std::uint8_t>& payload,
                                         bool keep_checksum) {
    ip::IpHeader h = header;
    // A length of 0 is filled in, so a 20-byte header with 100 bytes of payload gets 120. Any
    // other value stays, which lets a test state a length that differs from the bytes.
    if (h.length == 0) h.length = static_cast<std::uint16_t>(h.header_length() + payload.size());
    // Room for the largest header; the resize then cuts it to the n bytes written, so the payload
    // follows directly.
    std::vector<std::uint8_t> bytes(ip::IP_HEADER_MAX);
    std::size_t n = ip::emit_ip_header(h, bytes, keep_checksum);
    bytes.resize(n);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

kernel::PacketBuffer* to_chain(const std::vector<std::uint8_t>& bytes, std::uint16_t split) {
    // A split of 0, or one at or past the end, gives a single buffer. 100 bytes with split 30
    // become buffers of 30 and 70.
    if (split == 0 || split >= bytes.size())
        return kernel::buffer_from_data(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
    kernel::PacketBuffer* head = kernel::buffer_from_data(bytes.data(), split);
    head->next = kernel::buffer_from_data(bytes.data() + split, static_cast<std::uint16_t>(bytes.size() - split));
    return head;
}

std::vector<std::uint8_t> to_bytes(const kernel::PacketBuffer* chain) {
    std::vector<std::uint8_t> bytes;
    for (const kernel::PacketBuffer* b = chain; b != nullptr; b = b->next) bytes.insert(bytes.end(), b->data, b->data + b->count);
    return bytes;
}

ip::IpHeader sent_header(const SentDatagram& d) {
    // Bytes that do not parse give a default header and no test failure here.
    auto h = ip::parse_ip_header(d.bytes);
    return h ? *h : ip::IpHeader{};
}

std::vector<std::uint8_t> sent_payload(const SentDatagram& d) {
    auto h = ip::parse_ip_header(d.bytes);
    if (!h) return {};
    // Starts after the header's own length, so IP options are skipped too, and runs to the last
    // recorded byte whatever the length field says.
    return std::vector<std::uint8_t>(d.bytes.begin() + h->header_length(), d.bytes.end());
}

void IpNetTest::SetUp() {
    KernelTest::SetUp();
    sent_datagrams.clear();
    ip::ip_reset_for_test();
    ip::icmp_reset_for_test();
    transport::udp_reset_for_test();
    ip::ip_init();
    saved_list = link::interface_list;
    saved_loopback = link::loopback_interface;
    link::loopback_interface = link::Interface();
    link::loopback_interface.name = loopback_name;
    link::loopback_interface.address = addr("127.0.0.1");
    link::loopback_interface.netmask = 0xff000000u;
    link::loopback_interface.mtu = 2048;
    eth0 = link::Interface();
    eth0.name = eth0_name;
    eth0.address = addr("10.0.0.1");
    eth0.netmask = 0xffffff00u;
    eth0.broadcast = addr("10.0.0.255");
    eth0.mtu = 1500;
    eth0.send_datagram = record_send;
    eth1 = link::Interface();
    eth1.name = eth1_name;
    eth1.address = addr("10.1.0.1");
    eth1.netmask = 0xffff0000u;
    eth1.broadcast = addr("10.1.255.255");
    // Smaller than eth0's 1500: a 1000-byte datagram that fits eth0 is too large for eth1 in one
    // piece.
    eth1.mtu = 576;
    eth1.send_datagram = record_send;
    eth0.next = &eth1;
    eth1.next = &link::loopback_interface;
    link::interface_list = &eth0;
    ip::route_add(addr("10.0.0.0"), 24, 0, &eth0, 1, 0, 0);
    ip::route_add(addr("10.1.0.0"), 16, 0, &eth1, 1, 0, 0);
}

void IpNetTest::TearDown() {
    // Queued packets name their interface by pointer, so they are routed while the fakes are still
    // in place. The queue_free below takes what the pump's limit may have left.
    pump();
    ip::ip_reset_for_test();
    transport::udp_reset_for_test();
    kernel::queue_free(&link::network_input_queue);
    link::interface_list = saved_list;
    link::loopback_interface = saved_loopback;
    sent_datagrams.clear();
    sent_datagrams.shrink_to_fit();
    // Last, because it compares the live socket, buffer and heap counts, and the cleanup above has
    // to be done by then.
    KernelTest::TearDown();
}

int IpNetTest::receive(link::Interface* iface, const std::vector<std::uint8_t>& bytes, int link_broadcast) {
    return ip::ip_route_datagram(iface, to_chain(bytes), link_broadcast);
}

int IpNetTest::pump(int limit) {
    int n = 0;
    // A packet queued by the routing itself is taken in the same run; limit keeps that from going
    // on for ever.
    while (link::network_input_queue != nullptr && n < limit) {
        kernel::PacketBuffer* packet = kernel::queue_take(&link::network_input_queue);
        link::InputHeader header;
        // Each queued packet starts with an InputHeader naming its interface. It has to come off
        // before routing, which expects the IP header first.
        kernel::chain_pull(&packet, &header, sizeof header);
        ip::ip_route_datagram(header.iface, packet, 0);
        ++n;
    }
    return n;
}

} // namespace quoll::testing
