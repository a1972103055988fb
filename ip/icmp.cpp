// ICMP input and output, the header codec and the name tables.
#include "ip/icmp.h"

#include <array>
#include <cstdio>

#include "console/console.h"
#include "link/interface.h"
#include "ip/detail/chain_bytes.h"
#include "socket/stream.h"

namespace quoll::ip {

using kernel::PacketBuffer;

// Receives ICMP messages, answers echo requests, passes errors up to the transports and builds the
// errors other layers ask for. icmp_input checks a message, strips its header and branches on the
// type; icmp_output works the other way, putting a quoted IP header and then an ICMP header in
// front of a few copied bytes before ip_transmit takes the chain. Both go through the same parse
// and emit pair and share the counters. Chains have one owner at a time, so each exit either frees
// the chain or hands it on.
std::uint32_t icmp_mib[ICMP_MIB_COUNT] = {};
// Indexed by IcmpMib, so the order must follow the enum. Each outgoing counter sits 13 places
// after its incoming twin (icmpInEchos 8, icmpOutEchos 21), which the status command relies on.
const char* const icmp_mib_names[ICMP_MIB_COUNT] = {
    "",
    "icmpInMsgs", "icmpInErrors", "icmpInDestUnreachs", "icmpInTimeExcds", "icmpInParmProbs",
    "icmpInSrcQuenchs", "icmpInRedirects", "icmpInEchos", "icmpInEchoReps", "icmpInTimestamps",
    "icmpInTimestampReps", "icmpInAddrMasks", "icmpInAddrMaskReps",
    "icmpOutMsgs", "icmpOutErrors", "icmpOutDestUnreachs", "icmpOutTimeExcds", "icmpOutParmProbs",
    "icmpOutSrcQuenchs", "icmpOutRedirects", "icmpOutEchos", "icmpOutEchoReps", "icmpOutTimestamps",
    "icmpOutTimestampReps", "icmpOutAddrMasks", "icmpOutAddrMaskReps",
};

std::uint16_t icmp_echo_accept = 1;
std::uint16_t icmp_memlow_quench = 1;
std::uint16_t icmp_ttl_exceed_reply = 1;
// 0 prints nothing, 1 prints each error that reaches trace, 2 only unreachable and time exceeded,
// which leaves out source quench.
std::uint16_t icmp_trace_mode = 0;
EchoReplyHandler ping_echo_reply_hook = nullptr;

// Indexed by type. Gaps are null so that name_or_number falls back to the number; types 17 and 18
// lie past the end and print as numbers too.
const char* const icmp_type_names[17] = {
    "Echo Reply", nullptr, nullptr, "Unreachable", "Source Quench", "Redirect", nullptr, nullptr, "Echo Request",
    nullptr, nullptr, "Time Exceeded", "Parameter Problem", "Timestamp", "Timestamp Reply", "Information Request",
    "Information Reply",
};
const char* const icmp_unreach_names[14] = {
    "Network", "Host", "Protocol", "Port", "Fragmentation", "Source route", "Dest net unknown",
    "Dest host unknown", "Source host isolated", "Net prohibited", "Host prohibited", "Net TOS", "Host TOS",
    "Administratively Prohibited",
};
const char* const icmp_timex_names[2] = {"Time-to-live", "Fragment reassembly"};
const char* const icmp_redirect_names[4] = {"Network", "Host", "TOS & Network", "TOS & Host"};

namespace {

// Indexed by the quoted datagram's protocol; 256 entries cover each value of the 8-bit field, so
// no range check is needed. Null means nobody is told.
IcmpErrorHandler error_upcalls[256] = {};

// Types 0, 8 and 13 to 16. Besides choosing the argument layout, this is icmp_output's test for a
// query or reply as opposed to an error, so adding a type here changes both.
bool has_identifier(std::uint8_t type) {
    return type == ICMP_ECHO_REPLY || type == ICMP_ECHO || (type >= ICMP_TIMESTAMP && type <= ICMP_INFO_REPLY);
}

void trace(IpAddress from, const IpHeader& quoted, std::uint8_t type, std::uint8_t code) {
    if (icmp_trace_mode != 1 && icmp_trace_mode != 2) return;
    bool important = type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEED;
    if (icmp_trace_mode == 2 && !important) return;
    // name_or_number may return its static buffer, so the code's text is copied before the type is
    // looked up.
    char code_text[32];
    if (type == ICMP_DEST_UNREACH)
        std::snprintf(code_text, sizeof code_text, "%s", name_or_number(icmp_unreach_names, 14, code));
    else if (type == ICMP_TIME_EXCEED)
        std::snprintf(code_text, sizeof code_text, "%s", name_or_number(icmp_timex_names, 2, code));
    else
        std::snprintf(code_text, sizeof code_text, "%u", code);
    int s = console::stdout_socket;
    // The two addresses are printed by separate calls because format_ip_address reuses one static
    // buffer.
    sock::sock_printf(s, "ICMP from %s:", format_ip_address(from));
    char type_name[32];
    std::snprintf(type_name, sizeof type_name, "%s", name_or_number(icmp_type_names, 17, type));
    sock::sock_printf(s, " dest %s %s ", format_ip_address(quoted.destination), type_name);
    sock::sock_printf(s, " %s\n", code_text);
}

bool broadcast_or_multicast(IpAddress a) {
    if (a == 0xffffffffu || (a >> 28) >= 0xe) return true;
    // A broadcast address of 0 counts as unset and is skipped, or address 0 would match such an
    // interface.
    for (link::Interface* i = link::interface_list; i != nullptr; i = i->next)
        if (i->broadcast != 0 && i->broadcast == a) return true;
    return false;
}

// RFC 1122 3.2.2: no error about a datagram to a broadcast or multicast
// address, from an address that names no single host, or about a fragment
// other than the first.
bool may_draw_error(const IpHeader& h) {
    if (h.source == 0 || broadcast_or_multicast(h.source) || broadcast_or_multicast(h.destination)) return false;
    return h.offset == 0;
}

} // namespace

// Falls back to decimal when the value is past the table or its entry is null: with
// icmp_type_names, 3 gives "Unreachable", 6 gives "6". The number lives in a static buffer that
// the next such fallback overwrites.
const char* name_or_number(const char* const* table, unsigned entries, unsigned value) {
    static char buffer[12];
    if (value < entries && table[value] != nullptr) return table[value];
    std::snprintf(buffer, sizeof buffer, "%u", value);
    return buffer;
}

std::optional<IcmpHeader> parse_icmp_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < ICMP_HEADER_LENGTH) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    // Argument fields the type doesn't use keep their 0 from the struct's defaults.
    IcmpHeader h;
    h.type = p[0];
    h.code = p[1];
    // The type decides how bytes 4 to 7 are read. For an echo request, 12 34 00 02 there gives
    // identifier 0x1234 and sequence 2; for a redirect the same four bytes are one gateway
    // address. The branches must stay in step with emit_icmp_header.
    if (has_identifier(h.type)) {
        h.argument.identifier = kernel::read_be16(p + 4);
        h.argument.sequence = kernel::read_be16(p + 6);
    } else if (h.type == ICMP_DEST_UNREACH && h.code == ICMP_FRAG_NEEDED) {
        h.argument.mtu = kernel::read_be16(p + 6);
    } else if (h.type == ICMP_REDIRECT) {
        h.argument.gateway = kernel::read_be32(p + 4);
    } else if (h.type == ICMP_PARAM_PROBLEM) {
        h.argument.pointer = p[4];
    }
    return h;
}

std::size_t emit_icmp_header(const IcmpHeader& h, std::span<std::uint8_t> out) {
    if (out.size() < ICMP_HEADER_LENGTH) return 0;
    std::uint8_t* p = out.data();
    // Clearing first leaves the checksum and the unused argument bytes 0; encode_icmp_header needs
    // the zero checksum for its sum.
    std::memset(p, 0, ICMP_HEADER_LENGTH);
    p[0] = h.type;
    p[1] = h.code;
    if (has_identifier(h.type)) {
        kernel::write_be16(p + 4, h.argument.identifier);
        kernel::write_be16(p + 6, h.argument.sequence);
    } else if (h.type == ICMP_DEST_UNREACH && h.code == ICMP_FRAG_NEEDED) {
        kernel::write_be16(p + 6, h.argument.mtu);
    } else if (h.type == ICMP_REDIRECT) {
        kernel::write_be32(p + 4, h.argument.gateway);
    } else if (h.type == ICMP_PARAM_PROBLEM) {
        p[4] = h.argument.pointer;
    }
    return ICMP_HEADER_LENGTH;
}

PacketBuffer* encode_icmp_header(const IcmpHeader& header, PacketBuffer* chain) {
    PacketBuffer* b = kernel::chain_push_header(chain, ICMP_HEADER_LENGTH);
    if (b == nullptr) {
        // The chain is freed on failure, so callers must not touch or free it after a null return.
        kernel::chain_free(chain);
        return nullptr;
    }
    emit_icmp_header(header, std::span<std::uint8_t>(b->data, ICMP_HEADER_LENGTH));
    // Summed only once the header is in place with a zero checksum field, then stored at offset 2.
    std::uint16_t checksum = internet_checksum(nullptr, b, kernel::chain_length(b));
    kernel::write_be16(b->data + 2, checksum);
    return b;
}

int decode_icmp_header(IcmpHeader* header, PacketBuffer** chain) {
    std::uint8_t bytes[ICMP_HEADER_LENGTH];
    std::uint16_t n = kernel::chain_pull(chain, bytes, ICMP_HEADER_LENGTH);
    if (n < ICMP_HEADER_LENGTH) return -1;
    // Saved because the parse replaces the whole header, argument included.
    IcmpArgument kept = header->argument;
    *header = *parse_icmp_header(bytes);
    // Types without an argument leave it as it was.
    if (!has_identifier(header->type) && header->type != ICMP_REDIRECT && header->type != ICMP_PARAM_PROBLEM &&
        !(header->type == ICMP_DEST_UNREACH && header->code == ICMP_FRAG_NEEDED))
        header->argument = kept;
    return 0;
}

void icmp_error_upcall_set(std::uint8_t protocol, IcmpErrorHandler handler) { error_upcalls[protocol] = handler; }

void icmp_input(link::Interface*, const IpHeader* ip, PacketBuffer* data, int link_broadcast) {
    ++icmp_mib[ICMP_IN_MSGS];
    if (link_broadcast) {
        ++icmp_mib[ICMP_IN_ERRORS];
        kernel::chain_free(data);
        return;
    }
    // Length by the IP header, not by the chain: 84 with no options gives 64. It goes negative
    // when the total length is smaller than the header, hence the signed type and the test below.
    int message_length = ip->length - IP_HEADER_MIN - ip->option_length;
    if (message_length < 0 || kernel::chain_length(data) < message_length ||
        internet_checksum(nullptr, data, static_cast<std::uint16_t>(message_length)) != 0) {
        ++icmp_mib[ICMP_IN_ERRORS];
        kernel::chain_free(data);
        return;
    }
    IcmpHeader h;
    if (decode_icmp_header(&h, &data) < 0) {
        kernel::chain_free(data);
        return;
    }
    switch (h.type) {
    case ICMP_ECHO_REPLY:
        ++icmp_mib[ICMP_IN_ECHO_REPS];
        if (ping_echo_reply_hook != nullptr)
            ping_echo_reply_hook(ip->source, ip->destination, &h, data);
        else
            kernel::chain_free(data);
        return;
    case ICMP_DEST_UNREACH:
    case ICMP_SOURCE_QUENCH:
    case ICMP_TIME_EXCEED: {
        ++icmp_mib[h.type == ICMP_DEST_UNREACH    ? ICMP_IN_DEST_UNREACHS
                   : h.type == ICMP_SOURCE_QUENCH ? ICMP_IN_SRC_QUENCHS
                                                  : ICMP_IN_TIME_EXCDS];
        // An error carries the IP header of the datagram that caused it. Taking that header off
        // leaves the chain at the quoted transport header, which is what the handlers expect.
        IpHeader quoted;
        if (decode_ip_header(&quoted, &data) < IP_HEADER_MIN) {
            kernel::chain_free(data);
            return;
        }
        trace(ip->source, quoted, h.type, h.code);
        if (IcmpErrorHandler handler = error_upcalls[quoted.protocol])
            handler(ip->source, quoted.source, quoted.destination, h.type, h.code, data);
        // Freed whether or not a handler ran; handlers only borrow the chain.
        kernel::chain_free(data);
        return;
    }
    case ICMP_REDIRECT:
        ++icmp_mib[ICMP_IN_REDIRECTS];
        break;
    case ICMP_ECHO: {
        ++icmp_mib[ICMP_IN_ECHOS];
        // Identifier, sequence and payload are kept; only the type changes, and the encode step
        // computes a new checksum.
        h.type = ICMP_ECHO_REPLY;
        PacketBuffer* reply = encode_icmp_header(h, data);
        // The chain is already freed at this point.
        if (reply == nullptr) return;
        ++icmp_mib[ICMP_OUT_ECHO_REPS];
        // Addresses are swapped, so the reply comes from the address that was pinged. The zero
        // time to live and identification let ip_transmit fill them in.
        ip_transmit(ip->destination, ip->source, IP_PROTO_ICMP, ip->tos, 0, reply,
                    static_cast<std::uint16_t>(message_length), 0, 0);
        return;
    }
    case ICMP_PARAM_PROBLEM:
        ++icmp_mib[ICMP_IN_PARM_PROBS];
        break;
    case ICMP_TIMESTAMP:
        ++icmp_mib[ICMP_IN_TIMESTAMPS];
        break;
    case ICMP_TIMESTAMP_REPLY:
        ++icmp_mib[ICMP_IN_TIMESTAMP_REPS];
        break;
    default:
        break;
    }
    kernel::chain_free(data);
}

// Refuses first, then copies, quotes and sends. The data is only read, so the caller still owns it
// after any result.
int icmp_output(const IpHeader* header, const PacketBuffer* data, std::uint8_t type, std::uint8_t code,
                const IcmpArgument* argument) {
    if (header == nullptr) return -1;
    if (header->protocol == IP_PROTO_ICMP) {
        // Only queries and replies may draw an error; a missing type byte is
        // taken as an error message.
        int offending = detail::chain_byte_at(data, 0);
        // The first data byte is the type only in a first fragment; later fragments are turned
        // away by may_draw_error in any case.
        if (offending < 0 || !has_identifier(static_cast<std::uint8_t>(offending))) return -1;
    }
    if (!may_draw_error(*header)) return -1;
    std::uint16_t n = kernel::chain_length(data);
    // At most 8 data bytes are quoted, enough for the ports of a TCP or UDP header.
    if (n > 8) n = 8;
    PacketBuffer* chain = nullptr;
    // A copy is needed because headers are pushed in front of it and ip_transmit takes it over,
    // while the original stays with the caller.
    if (n != 0 && kernel::chain_dup(&chain, const_cast<PacketBuffer*>(data), 0, n) != n) {
        kernel::chain_free(chain);
        return -1;
    }
    // 28 is the 8-byte ICMP header plus the 20-byte fixed part of the quoted IP header. With 4
    // option bytes and 100 bytes of data this is 8 + 4 + 28 = 40.
    std::uint16_t message_length = static_cast<std::uint16_t>(n + header->option_length + 28);
    IpHeader quoted = *header;
    chain = encode_ip_header(quoted, chain, 0);
    if (chain == nullptr) {
        ++icmp_mib[ICMP_OUT_ERRORS];
        return -1;
    }
    IcmpHeader h;
    h.type = type;
    h.code = code;
    switch (type) {
    case ICMP_ECHO_REPLY: ++icmp_mib[ICMP_OUT_ECHO_REPS]; break;
    case ICMP_DEST_UNREACH:
        // Without an argument the MTU goes out as 0.
        if (code == ICMP_FRAG_NEEDED && argument != nullptr) h.argument.mtu = argument->mtu;
        ++icmp_mib[ICMP_OUT_DEST_UNREACHS];
        break;
    case ICMP_SOURCE_QUENCH: ++icmp_mib[ICMP_OUT_SRC_QUENCHS]; break;
    case ICMP_REDIRECT:
        if (argument != nullptr) h.argument.gateway = argument->gateway;
        ++icmp_mib[ICMP_OUT_REDIRECTS];
        break;
    case ICMP_ECHO: ++icmp_mib[ICMP_OUT_ECHOS]; break;
    case ICMP_TIME_EXCEED: ++icmp_mib[ICMP_OUT_TIME_EXCDS]; break;
    case ICMP_PARAM_PROBLEM:
        if (argument != nullptr) h.argument.pointer = argument->pointer;
        ++icmp_mib[ICMP_OUT_PARM_PROBS];
        break;
    case ICMP_TIMESTAMP: ++icmp_mib[ICMP_OUT_TIMESTAMPS]; break;
    case ICMP_TIMESTAMP_REPLY:
        if (argument != nullptr) {
            h.argument.identifier = argument->identifier;
            h.argument.sequence = argument->sequence;
        }
        ++icmp_mib[ICMP_OUT_TIMESTAMP_REPS];
        break;
    case ICMP_ADDR_MASK: ++icmp_mib[ICMP_OUT_ADDR_MASKS]; break;
    case ICMP_ADDR_MASK_REPLY: ++icmp_mib[ICMP_OUT_ADDR_MASK_REPS]; break;
    default: break;
    }
    ++icmp_mib[ICMP_OUT_MSGS];
    chain = encode_icmp_header(h, chain);
    if (chain == nullptr) return -1;
    // Source 0 has ip_transmit choose the address for this destination, and the type of service is
    // taken from the datagram complained about.
    return ip_transmit(0, header->source, IP_PROTO_ICMP, header->tos, 0, chain, message_length, 0, 0);
}

// Repeats the start values given at the definitions; a changed default has to be changed in both
// places.
void icmp_reset_for_test() {
    std::fill(std::begin(icmp_mib), std::end(icmp_mib), 0u);
    icmp_echo_accept = icmp_memlow_quench = icmp_ttl_exceed_reply = 1;
    icmp_trace_mode = 0;
}

} // namespace quoll::ip
