/*
 * Plays the far end of TCP connections, with no IP layer or device under them. install() points
 * tcp_hooks at the fakes here, which reach the test's settings through the global tcp_peer, so one
 * peer is in effect at a time. What TCP sends is parsed by fake_output and queued in sent for
 * take(); deliver() builds bytes with wire() and hands them to tcp_arrive. Call remove() before
 * the peer goes away, or the hooks and the global would still lead to it.
 */
#include "tests/support/tcp_peer.h"

#include <cstring>

#include "platform/checksum.h"

namespace quoll::testing {

using namespace transport;

TcpPeer* tcp_peer = nullptr;

namespace {

// Owns data, so the bytes, the checksum result and segment_size are all read before the chain is
// freed. With no peer installed the segment is just dropped.
int fake_output(ip::IpAddress source, ip::IpAddress destination, std::uint8_t, std::uint8_t tos, std::uint8_t,
                kernel::PacketBuffer* data, std::uint16_t length, std::uint16_t, int) {
    SentSegment s;
    s.source = source;
    s.destination = destination;
    s.tos = tos;
    s.ip_length = length;
    std::vector<std::uint8_t> bytes;
    for (kernel::PacketBuffer* b = data; b; b = b->next) bytes.insert(bytes.end(), b->data, b->data + b->count);
    TcpPseudoHeader pseudo{source, destination, IP_PROTOCOL_TCP, static_cast<std::uint16_t>(bytes.size())};
    // A segment with a correct checksum sums to 0xffff together with its pseudo-header.
    s.checksum_ok = tcp_checksum(&pseudo, data, static_cast<std::uint32_t>(bytes.size())) == 0xffff;
    s.segment_size = data ? data->segment_size : 0;
    // The checksum is in bytes 16 and 17, hence at least 18 bytes. partial_ok means the field
    // holds only the pseudo-header sum, left for a device to complete.
    if (bytes.size() >= 18)
        s.partial_ok = (bytes[16] << 8 | bytes[17]) ==
                       static_cast<int>(platform::pseudo_header_sum(source, destination, IP_PROTOCOL_TCP,
                                                                    static_cast<std::uint32_t>(bytes.size())));
    kernel::chain_free(data);
    int n = parse_tcp_header(bytes, &s.header);
    // A segment whose header does not parse is still recorded, with data left empty.
    if (n > 0) s.data.assign(bytes.begin() + n, bytes.end());
    if (tcp_peer) tcp_peer->sent.push_back(s);
    return 0;
}

// With route off, this gives 0, fake_route gives null and fake_offloads gives false, so the three
// agree that there is no way out.
std::uint16_t fake_mtu(ip::IpAddress) { return tcp_peer && tcp_peer->route ? tcp_peer->mtu : 0; }
link::Interface* fake_route(ip::IpAddress) { return tcp_peer && tcp_peer->route ? &tcp_peer->iface : nullptr; }
std::uint32_t fake_memory() { return tcp_peer ? tcp_peer->memory : 1u << 30; }
bool fake_offloads(ip::IpAddress) { return tcp_peer && tcp_peer->route && tcp_peer->offload; }

} // namespace

// The order is fixed, whatever the wire looked like: a SYN with ACK reads "SA", and a FIN with ACK
// reads "AF", not "FA". The urgent flag is not shown.
std::string SentSegment::flags() const {
    std::string f;
    if (header.syn) f += 'S';
    if (header.ack) f += 'A';
    if (header.fin) f += 'F';
    if (header.rst) f += 'R';
    if (header.psh) f += 'P';
    return f;
}

void TcpPeer::install() {
    tcp_peer = this;
    tcp_hooks.ip_output = fake_output;
    tcp_hooks.route_mtu = fake_mtu;
    tcp_hooks.route_interface = fake_route;
    tcp_hooks.memory_available = fake_memory;
    tcp_hooks.route_offloads = fake_offloads;
    tcp_params_reset(&iface);
}

void TcpPeer::remove() {
    tcp_params_free(&iface);
    tcp_hooks = TcpHooks{};
    tcp_peer = nullptr;
    sent.clear();
}

std::vector<std::uint8_t> TcpPeer::wire(const PeerSegment& s) {
    TcpHeader h;
    h.source = s.source_port;
    h.destination = s.destination_port;
    h.sequence = s.seq;
    h.acknowledgement = s.ack;
    h.window = s.window;
    // Letters may come in any order, and unknown ones are ignored.
    for (char c : s.flags) {
        switch (c) {
        case 'S': h.syn = 1; break;
        case 'A': h.ack = 1; break;
        case 'F': h.fin = 1; break;
        case 'R': h.rst = 1; break;
        case 'P': h.psh = 1; break;
        case 'U': h.urg = 1; break;
        default: break;
        }
    }
    std::vector<std::uint8_t> options = s.options;
    // Option kind 2, length 4, then the size high byte first: an MSS of 1460 gives 2, 4, 5, 180.
    // Options given by the test take precedence and mss is then unused.
    if (options.empty() && s.mss) options = {2, 4, static_cast<std::uint8_t>(s.mss >> 8), static_cast<std::uint8_t>(s.mss)};
    while (options.size() % 4) options.push_back(0);
    // 40 is the most a TCP header can carry: 60 bytes less the fixed 20. It has to be set before
    // tcp_header_size is asked for the size below.
    h.option_length = static_cast<std::int8_t>(std::min<std::size_t>(options.size(), 40));
    if (h.option_length > 0) std::memcpy(h.options, options.data(), static_cast<std::size_t>(h.option_length));
    std::vector<std::uint8_t> bytes(tcp_header_size(h));
    emit_tcp_header(h, bytes);
    // Overwritten before the sum is taken, so a false data offset still arrives with a checksum
    // that matches it. A negative value keeps the real one.
    if (s.data_offset >= 0) bytes[12] = static_cast<std::uint8_t>(s.data_offset << 4);
    bytes.insert(bytes.end(), s.data.begin(), s.data.end());
    // A chain made only for tcp_checksum, which works on buffers; the result is then patched into
    // the flat bytes.
    kernel::PacketBuffer* b = kernel::buffer_from_data(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
    TcpPseudoHeader pseudo{s.source, s.destination, IP_PROTOCOL_TCP, static_cast<std::uint16_t>(bytes.size())};
    std::uint16_t sum = static_cast<std::uint16_t>(~tcp_checksum(&pseudo, b, static_cast<std::uint32_t>(bytes.size())));
    kernel::chain_free(b);
    // Flipping some bits but not all can never give an equivalent sum, so the checksum is wrong
    // for any content.
    if (s.bad_checksum) sum ^= 0x5a5a;
    bytes[16] = static_cast<std::uint8_t>(sum >> 8);
    bytes[17] = static_cast<std::uint8_t>(sum);
    return bytes;
}

void TcpPeer::deliver(const PeerSegment& s) {
    std::vector<std::uint8_t> bytes = wire(s);
    kernel::PacketBuffer* b = kernel::buffer_from_data(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
    // The IP length includes a 20-byte header without options: a 24-byte segment is passed as 44.
    // The chain is handed over and not freed here.
    tcp_arrive(&iface, s.source, s.destination, static_cast<std::uint16_t>(bytes.size() + 20), 0, s.tos, 0, b,
               s.broadcast ? 1 : 0, s.checksum_state);
}

// Gives the oldest segment first. If none was sent, the test is marked failed but goes on with a
// blank segment; where tells which step it was.
SentSegment TcpPeer::take(const char* where) {
    if (sent.empty()) {
        ADD_FAILURE() << "no segment sent " << where;
        return SentSegment{};
    }
    SentSegment s = sent.front();
    sent.pop_front();
    return s;
}

} // namespace quoll::testing
