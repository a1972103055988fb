// The packet tracer's decoders and dumps: one line per protocol layer, read
// from a shared copy of the packet whose headers they take off as they go.
// No length in a header is trusted: every read stays within the chain.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "ip/detail/chain_bytes.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "link/arp.h"
#include "link/ethernet_format.h"
#include "link/hex_dump.h"
#include "link/interface.h"
#include "link/trace.h"
#include "socket/socket.h"
#include "transport/tcp.h"
#include "transport/udp.h"

namespace quoll::link {

namespace {

using kernel::PacketBuffer;

// IP inside IP, and datagrams quoted by ICMP errors, are decoded this many
// levels deep; a datagram nested deeper is not decoded.
constexpr int NESTING_MAX = 4;
// Bounds both of decode_arp's stack buffers, the peeked packet and the address text. A packet
// whose length byte is larger is refused before its addresses are read.
constexpr std::size_t ARP_HARDWARE_MAX = 16;
// The longest packet the tracer copies and decodes.
constexpr std::uint32_t TRACE_MAX = 65535;

void put(std::string& out, const char* text) { out += text; }

void putf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void putf(std::string& out, const char* format, ...) {
    char area[160];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(area, sizeof area, format, args);
    va_end(args);
    // vsnprintf returns the length the text would have had, not what fitted. A result of 200
    // therefore appends the 159 characters in area, and a negative one appends nothing.
    if (n > 0) out.append(area, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof area - 1));
}

// Clamped before the cast to 16 bits: a chain of 70000 bytes gives 65535 where a bare cast would
// wrap to 4464.
std::uint16_t length_of(const PacketBuffer* chain) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(sock::chain_bytes(chain), TRACE_MAX));
}

// Declared early because the decoders are mutually recursive: decode_ip calls decode_icmp, which
// calls decode_ip again for a quoted datagram. The level passed along ends the recursion.
void decode_ip(std::string& out, PacketBuffer** chain, bool check, int level);

// What the card sums (a received sum it left partial, a large segment of
// ours) is not checked here.
bool card_sums(const PacketBuffer* chain) {
    return chain && (chain->checksum_state == kernel::PACKET_CHECKSUM_PARTIAL || chain->segment_size != 0);
}

// Expects the chain to start at the TCP header and to be trimmed to the datagram already, since
// TCP carries no length of its own: the data count is what the chain holds less the header.
void decode_tcp(std::string& out, PacketBuffer** chain, ip::IpAddress source, ip::IpAddress destination,
                bool check) {
    // Read before the header is pulled, as chain_pull may change which buffer *chain points to.
    // The "Large" note below still needs the value.
    const std::uint16_t segment_size = *chain ? (*chain)->segment_size : 0;
    if (card_sums(*chain)) check = false;
    const std::uint16_t length = length_of(*chain);
    std::uint16_t computed = 0;
    if (check) {
        // The sum covers the pseudo header, the TCP header and the data, so it has to be taken
        // while the header is still on the chain. The checksum field is summed too, which makes an
        // intact segment come out as 0.
        ip::PseudoHeader pseudo{source, destination, ip::IP_PROTO_TCP, length};
        computed = ip::internet_checksum(&pseudo, *chain, length);
    }
    std::uint8_t bytes[transport::TCP_HEADER_MIN + transport::TCP_OPTIONS_MAX];
    // Peeked and not pulled, because the header's length is known only once it is parsed. Room for
    // the longest options is offered, and a shorter segment simply yields a smaller got.
    const std::uint16_t got = ip::detail::chain_peek(*chain, bytes, sizeof bytes);
    transport::TcpHeader h;
    const int header_length = transport::parse_tcp_header(std::span<const std::uint8_t>(bytes, got), &h);
    if (header_length < 0) {
        put(out, "TCP: bad header\n");
        return;
    }
    kernel::chain_pull(chain, nullptr, static_cast<std::uint16_t>(header_length));
    putf(out, "TCP: %u->%u Seq x%lx", h.source, h.destination, static_cast<unsigned long>(h.sequence));
    if (h.ack) putf(out, " Ack x%lx", static_cast<unsigned long>(h.acknowledgement));
    if (h.congestion) put(out, " CE");
    if (h.urg) put(out, " URG");
    if (h.ack) put(out, " ACK");
    if (h.psh) put(out, " PSH");
    if (h.rst) put(out, " RST");
    if (h.syn) put(out, " SYN");
    if (h.fin) put(out, " FIN");
    putf(out, " Wnd %u", h.window);
    if (h.urg) putf(out, " UP x%x", h.urgent);
    if (h.mss) putf(out, " MSS %u", h.mss);
    if (const int data = length - header_length; data > 0) {
        putf(out, " Data %d", data);
        // One large segment for the card to cut: how many it becomes.
        if (segment_size && data > segment_size)
            putf(out, " Large %d x %u", (data + segment_size - 1) / segment_size, segment_size);
    }
    if (check && computed) putf(out, " CHECKSUM ERROR (%u)", computed);
    put(out, "\n");
}

// Prints the length field as the header states it and derives the data count from that field,
// while the checksum runs over the bytes really on the chain. The sum is taken before the header
// is pulled off.
void decode_udp(std::string& out, PacketBuffer** chain, ip::IpAddress source, ip::IpAddress destination,
                bool check) {
    put(out, "UDP:");
    if (card_sums(*chain)) check = false;
    const std::uint16_t length = length_of(*chain);
    std::uint16_t computed = 0;
    if (check) {
        ip::PseudoHeader pseudo{source, destination, ip::IP_PROTO_UDP, length};
        computed = ip::internet_checksum(&pseudo, *chain, length);
        // From here on check means "a mismatch was found", so a good sum clears it and the message
        // below needs no second test of computed.
        if (computed == 0) check = false;
    }
    std::uint8_t bytes[transport::UDP_HEADER_LENGTH];
    if (kernel::chain_pull(chain, bytes, sizeof bytes) < sizeof bytes) {
        put(out, " bad header\n");
        return;
    }
    const transport::UdpHeader h = *transport::parse_udp_header(bytes);
    putf(out, " len %u %u->%u", h.length, h.source_port, h.destination_port);
    if (h.length > transport::UDP_HEADER_LENGTH) putf(out, " Data %u", h.length - transport::UDP_HEADER_LENGTH);
    // A zero checksum field means that the sender computed none, so the mismatch found above says
    // nothing about damage.
    if (h.checksum == 0) check = false;
    if (check) putf(out, " CHECKSUM ERROR (%u)", computed);
    put(out, "\n");
}

void decode_icmp(std::string& out, PacketBuffer** chain, bool check, int level) {
    // ICMP has no pseudo header, hence the null pointer. The sum spans header and data and so
    // precedes the pull; it is reported only when check is set.
    const std::uint16_t computed = ip::internet_checksum(nullptr, *chain, length_of(*chain));
    put(out, "ICMP: ");
    std::uint8_t bytes[ip::ICMP_HEADER_LENGTH];
    if (kernel::chain_pull(chain, bytes, sizeof bytes) < sizeof bytes) {
        put(out, "bad header\n");
        return;
    }
    const ip::IcmpHeader h = *ip::parse_icmp_header(bytes);
    putf(out, "type %s", ip::name_or_number(ip::icmp_type_names, 17, h.type));
    // Set for the error messages, whose data is the datagram that caused them. That datagram is
    // decoded after the switch, once the ICMP line has been ended.
    bool quotes = false;
    switch (h.type) {
    case ip::ICMP_DEST_UNREACH:
        putf(out, " code %s", ip::name_or_number(ip::icmp_unreach_names, 14, h.code));
        quotes = true;
        break;
    case ip::ICMP_SOURCE_QUENCH: quotes = true; break;
    case ip::ICMP_REDIRECT:
        putf(out, " code %s", ip::name_or_number(ip::icmp_redirect_names, 4, h.code));
        putf(out, " new gateway %s", ip::format_ip_address(h.argument.gateway));
        quotes = true;
        break;
    case ip::ICMP_TIME_EXCEED:
        putf(out, " code %s", ip::name_or_number(ip::icmp_timex_names, 2, h.code));
        quotes = true;
        break;
    case ip::ICMP_PARAM_PROBLEM:
        putf(out, " pointer %u", h.argument.pointer);
        quotes = true;
        break;
    case ip::ICMP_ECHO_REPLY:
    case ip::ICMP_ECHO:
    case ip::ICMP_TIMESTAMP:
    case ip::ICMP_TIMESTAMP_REPLY:
    case ip::ICMP_INFO_REQUEST:
    case ip::ICMP_INFO_REPLY:
        putf(out, " id %u seq %u", h.argument.identifier, h.argument.sequence);
        break;
    default: break;
    }
    if (check && computed) putf(out, " CHECKSUM ERROR (%u)", computed);
    put(out, "\n");
    // With the ICMP header gone, the chain starts at the quoted IP header. Checking is off because
    // an error usually quotes just the start of a datagram, whose transport sum could not match.
    if (quotes && level < NESTING_MAX) {
        put(out, "Returned ");
        decode_ip(out, chain, false, level + 1);
    }
}

// Takes the IP header off the chain, cuts the rest to the datagram's own length and hands it to
// the transport decoder. check asks for checksum tests here and below; level is 1 for the
// outermost datagram and grows by one with each nested one.
void decode_ip(std::string& out, PacketBuffer** chain, bool check, int level) {
    put(out, "IP: ");
    const int first = ip::detail::chain_byte_at(*chain, 0);
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. An empty
    // chain gives 0 and fails the minimum test below like any header that is too short.
    const std::uint16_t header_length = first < 0 ? 0 : static_cast<std::uint16_t>((first & 15) * 4);
    if (header_length < ip::IP_HEADER_MIN) {
        put(out, "bad header\n");
        return;
    }
    // Covers the header alone and must come before the pull that removes it.
    const std::uint16_t computed = check ? ip::internet_checksum(nullptr, *chain, header_length) : 0;
    std::uint8_t bytes[ip::IP_HEADER_MAX];
    const std::uint16_t got = kernel::chain_pull(chain, bytes, header_length);
    const auto h = ip::parse_ip_header(std::span<const std::uint8_t>(bytes, got));
    if (!h) {
        put(out, "bad header\n");
        return;
    }
    // Drops link-level padding. A 40-byte datagram in a 46-byte Ethernet payload leaves 26 bytes
    // after a 20-byte header, and the cut to 20 keeps 6 bytes of padding out of the TCP data count
    // and checksum. A total length no greater than the header leaves nothing.
    kernel::chain_trim(chain, h->length > header_length ? static_cast<std::uint16_t>(h->length - header_length) : 0);
    putf(out, "len %u", h->length);
    putf(out, " %s", ip::format_ip_address(h->source));
    putf(out, "->%s ihl %u ttl %u", ip::format_ip_address(h->destination), header_length, h->ttl);
    if (h->tos) putf(out, " tos %u", h->tos);
    if (h->offset || h->more_fragments) putf(out, " id %u offs %u", h->identification, h->offset);
    if (h->congestion) put(out, " CE");
    if (h->dont_fragment) put(out, " DF");
    // A first fragment's transport header covers data that is not here.
    bool check_below = check;
    if (h->more_fragments) {
        put(out, " MF");
        check_below = false;
    }
    if (check && computed) putf(out, " CHECKSUM ERROR (%u)", computed);
    // A later fragment starts in the middle of the transport data, so decoding a header there
    // would print nonsense.
    if (h->offset != 0) {
        put(out, "\n");
        return;
    }
    switch (h->protocol) {
    case ip::IP_PROTO_TCP:
        put(out, " prot TCP\n");
        decode_tcp(out, chain, h->source, h->destination, check_below);
        break;
    case ip::IP_PROTO_UDP:
        put(out, " prot UDP\n");
        decode_udp(out, chain, h->source, h->destination, check_below);
        break;
    case ip::IP_PROTO_ICMP:
        put(out, " prot ICMP\n");
        decode_icmp(out, chain, check_below, level);
        break;
    case 4:
    case 94:
        put(out, " prot IP\n");
        // Levels 1 to 4 are decoded. At level 4 the line still says "prot IP", but the inner
        // datagram is left alone, which bounds the stack and text one packet can take.
        if (level < NESTING_MAX) decode_ip(out, chain, check_below, level + 1);
        break;
    default: putf(out, " prot %u\n", h->protocol); break;
    }
}

// Hardware addresses of types without a formatter: their bytes, colon-separated.
void format_hardware(char* text, const ArpType* row, const std::uint8_t* address, std::size_t length) {
    // The type's own formatter is used only when the packet's length matches the table's, since it
    // is given no length and could misread a shorter or longer address.
    if (row && row->format && length == row->address_length) {
        row->format(text, address);
        return;
    }
    char* p = text;
    // Each step needs at most a colon, two digits and the terminator, hence the 4. Sixteen bytes
    // make 47 characters, within the caller's buffer; a length of 0 leaves an empty string.
    for (std::size_t i = 0; i < length; ++i) p += std::snprintf(p, 4, i ? ":%02x" : "%02x", address[i]);
    *p = '\0';
}

void decode_arp(std::string& out, PacketBuffer** chain) {
    putf(out, "ARP: len %d", static_cast<int>(length_of(*chain)));
    constexpr std::size_t FIXED = 8;
    std::uint8_t bytes[FIXED + 2 * (ARP_HARDWARE_MAX + ARP_PROTOCOL_LENGTH)];
    const std::uint16_t got = ip::detail::chain_peek(*chain, bytes, sizeof bytes);
    const std::size_t hardware_length = got >= FIXED ? bytes[4] : 0;
    // The fixed part is followed by two pairs of hardware and protocol address. With lengths 6 and
    // 4 that is 8 + 2 * 10 = 28 bytes; the test below demands that all of them were peeked.
    const std::size_t body = FIXED + 2 * (hardware_length + ARP_PROTOCOL_LENGTH);
    if (got < FIXED || hardware_length > ARP_HARDWARE_MAX || bytes[5] != ARP_PROTOCOL_LENGTH || got < body) {
        put(out, " bad packet\n");
        return;
    }
    kernel::chain_pull(chain, nullptr, static_cast<std::uint16_t>(body));
    const std::uint16_t hardware_type = kernel::read_be16(bytes);
    const std::uint16_t protocol = kernel::read_be16(bytes + 2);
    const std::uint16_t op = kernel::read_be16(bytes + 6);
    // The range test comes first so that the index stays inside arp_types. An entry with address
    // length 0 counts as unknown, and a null row makes the addresses print as plain bytes without
    // an IP address.
    const ArpType* row = hardware_type < ARP_TYPES && arp_types[hardware_type].address_length
                             ? &arp_types[hardware_type]
                             : nullptr;
    if (hardware_type < ARP_TYPES && *arp_hardware_names[hardware_type])
        putf(out, " hwtype %s", arp_hardware_names[hardware_type]);
    else
        putf(out, " hwtype %u", hardware_type);
    if (!row || hardware_length != row->address_length) putf(out, " hwlen %u", static_cast<unsigned>(hardware_length));
    const bool is_ip = row && protocol == row->ip_type;
    if (is_ip)
        put(out, " prot IP");
    else
        putf(out, " prot 0x%x prlen %u", protocol, bytes[5]);
    static const char* const OPS[] = {nullptr, " op REQUEST", " op REPLY", " op REVERSE REQUEST", " op REVERSE REPLY"};
    if (op >= 1 && op <= 4)
        put(out, OPS[op]);
    else
        putf(out, " op %u", op);
    put(out, "\n");
    const std::uint8_t* p = bytes + FIXED;
    // p stands at a hardware address with its protocol address right behind it. The step at the
    // end of the loop moves it from the sender's pair to the target's.
    for (const char* who : {"sender", "target"}) {
        put(out, who);
        if (is_ip) putf(out, " IPaddr %s", ip::format_ip_address(kernel::read_be32(p + hardware_length)));
        char text[3 * ARP_HARDWARE_MAX + 1];
        format_hardware(text, row, p, hardware_length);
        putf(out, " hwaddr %s\n", text);
        p += hardware_length + ARP_PROTOCOL_LENGTH;
    }
}

void decode_ether(std::string& out, PacketBuffer** chain) {
    std::uint8_t bytes[ETHER_HEADER_LENGTH];
    if (kernel::chain_pull(chain, bytes, sizeof bytes) < sizeof bytes) {
        put(out, "Ether: bad header\n");
        return;
    }
    const EtherHeader h = *parse_ether_header(bytes);
    char source[ETHER_ADDRESS_TEXT];
    char destination[ETHER_ADDRESS_TEXT];
    // The header is already off the chain, so its length is added back to show the whole frame.
    // Each address gets its own buffer because both are used in one call.
    putf(out, "Ether: len %lu %s->%s", static_cast<unsigned long>(sock::chain_bytes(*chain) + ETHER_HEADER_LENGTH),
         format_ether_address(source, h.source.data()), format_ether_address(destination, h.destination.data()));
    switch (h.type) {
    case ETHER_TYPE_IP:
        put(out, " type IP\n");
        decode_ip(out, chain, true, 1);
        break;
    case ETHER_TYPE_ARP:
        put(out, " type ARP\n");
        decode_arp(out, chain);
        break;
    case ETHER_TYPE_RARP:
        put(out, " type REVARP\n");
        decode_arp(out, chain);
        break;
    default: putf(out, " type 0x%x\n", h.type); break;
    }
}

// Gives decode_ip the signature the dumper table needs, starting at level 1 with checksums tested.
void decode_bare_ip(std::string& out, PacketBuffer** chain) { decode_ip(out, chain, true, 1); }

// Dumps what the decoders left on the copy, so offset 0 is the first byte after the headers they
// removed. The count runs on across buffers, which keeps lines at 64 characters wherever a buffer
// ends.
void ascii_dump(std::string& out, const PacketBuffer* chain, int colour_mode) {
    if (colour_mode) put(out, "\033[36m");
    std::uint32_t count = 0;
    for (const PacketBuffer* b = chain; b; b = b->next) {
        for (std::uint16_t i = 0; i < b->count; ++i) {
            if (count % 64 == 0) putf(out, "%04lx  ", static_cast<unsigned long>(count));
            const std::uint8_t c = b->data[i];
            out += c < 32 || c > 126 ? '.' : static_cast<char>(c);
            if (++count % 64 == 0) out += '\n';
        }
    }
    // Ends a partial last line only: 128 bytes have already ended both of their lines in the loop.
    if (count % 64) out += '\n';
    if (colour_mode) put(out, "\033[37m");
}

void hex_dump(std::string& out, const PacketBuffer* chain) {
    std::uint8_t group[HEX_DUMP_BYTES];
    std::size_t filled = 0;
    std::uint16_t offset = 0;
    char line[HEX_DUMP_LINE];
    // Prints the gathered group at its offset, then advances by the bytes it held. Groups fill
    // across buffer boundaries, so only the last line can be short.
    auto flush = [&] {
        out.append(line, format_hex_dump_line(line, offset, group, filled));
        offset = static_cast<std::uint16_t>(offset + filled);
        filled = 0;
    };
    for (const PacketBuffer* b = chain; b; b = b->next) {
        for (std::uint16_t i = 0; i < b->count; ++i) {
            group[filled++] = b->data[i];
            if (filled == HEX_DUMP_BYTES) flush();
        }
    }
    if (filled) flush();
}

// Ethernet: a broadcast or multicast has the group bit of its first
// destination byte set.
bool ether_broadcast(const PacketBuffer* chain) { return (ip::detail::chain_byte_at(chain, 0) & 1) == 1; }

// By link class: the broadcast test and the header decoder, where the class has them.
struct TraceDumper {
    bool (*broadcast)(const PacketBuffer* chain);
    void (*decode)(std::string& out, PacketBuffer** chain);
};
constexpr int TRACE_DUMPERS = 18;
// Indexed by link class: 0 and 6 are bare datagrams, 1 is Ethernet. The other entries, including
// those past the end of the list, are null in both fields, so a caller tests a pointer before
// using it.
const TraceDumper trace_dumpers[TRACE_DUMPERS] = {
    {nullptr, decode_bare_ip}, {ether_broadcast, decode_ether}, {}, {}, {}, {}, {nullptr, decode_bare_ip},
};

} // namespace

// A class outside the table or without a test counts as not broadcast, so its packets are still
// traced when broadcasts are turned off.
bool trace_is_broadcast(std::uint16_t link_class, const kernel::PacketBuffer* chain) {
    return link_class < TRACE_DUMPERS && trace_dumpers[link_class].broadcast &&
           trace_dumpers[link_class].broadcast(chain);
}

void trace_decode(std::string& out, std::uint16_t link_class, kernel::PacketBuffer* chain, std::uint16_t flags,
                  int colour_mode) {
    const std::uint16_t n = length_of(chain);
    if (n == 0) {
        put(out, "empty packet!!\n");
        return;
    }
    PacketBuffer* copy = nullptr;
    // A short count means the copy is incomplete; the part that was made is freed here, as nothing
    // later would do it.
    if (kernel::chain_dup(&copy, chain, 0, n) != n) {
        kernel::chain_free(copy);
        put(out, "No space!!\n");
        return;
    }
    // card_sums and decode_tcp read the checksum state and segment size from the copy. Without
    // these marks, a sum left for the card would be reported as a checksum error.
    kernel::buffer_marks_copy(copy, chain);
    // A class without a decoder prints no header lines, and its dump then starts at the packet's
    // first byte.
    if (link_class < TRACE_DUMPERS && trace_dumpers[link_class].decode) trace_dumpers[link_class].decode(out, &copy);
    if (flags & TRACE_ASCII) {
        ascii_dump(out, copy, colour_mode);
    } else if (flags & TRACE_HEX) {
        // The decoders took the headers off the copy: the dump shares the whole packet again.
        kernel::chain_free(copy);
        // Cleared so that the duplication starts from no chain and the final chain_free cannot
        // meet the one just freed.
        copy = nullptr;
        if (kernel::chain_dup(&copy, chain, 0, n) != n)
            put(out, "No space!!\n");
        else
            hex_dump(out, copy);
    }
    kernel::chain_free(copy);
}

} // namespace quoll::link
