// Route tracing: the hop command and its settings.
#include "ip/hop.h"

#include <cerrno>
#include <cstdio>

#include "console/command.h"
#include "console/console.h"
#include "console/event_log.h"
#include "console/session.h"
#include "domain/resolver.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/interface.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "transport/udp.h"

namespace quoll::ip {

// A running trace reads these fields again on each pass, so a new maxttl, maxwait or queries also
// affects a trace already under way.
HopSettings hop_settings;

namespace {

using kernel::PacketBuffer;

// The ICMP trace mode is off while any trace runs, and comes back when the
// last one's raw socket closes, however that trace ended.
int traces_running = 0;
// Meaningful only while traces_running is above 0.
std::uint16_t saved_trace_mode = 0;

// Only the first of several overlapping traces saves the mode. A second one would find the 0
// written here and save that, and the user's setting would be lost.
void trace_begun() {
    if (traces_running++ == 0) saved_trace_mode = icmp_trace_mode;
    icmp_trace_mode = 0;
}

// Runs as the raw socket's close hook. With two traces running, the first close takes the count
// from 2 to 1 and leaves the mode off; the second brings it to 0 and restores it. The test for a
// positive count keeps it from going below zero.
void trace_raw_closed() {
    if (traces_running > 0 && --traces_running == 0) icmp_trace_mode = saved_trace_mode;
}

// Any type but time exceeded is looked up among the unreachable codes, which suffices because
// hop_reply_matches lets through just those two types.
const char* code_name(std::uint8_t type, std::uint8_t code) {
    return type == ICMP_TIME_EXCEED ? name_or_number(icmp_timex_names, 2, code)
                                    : name_or_number(icmp_unreach_names, 14, code);
}

// The mark a destination unreachable puts after the time, and whether it ends the trace.
const char* unreachable_mark(std::uint8_t code, bool& stops) {
    // Stopping is the default for the listed codes. Port unreachable (3) gets no mark, being the
    // answer a finished trace expects, while an unlisted code such as 9 shows " !?" and lets the
    // trace go on.
    stops = true;
    switch (code) {
    case 0: return " !N";
    case 1: return " !H";
    case 2: return " !P";
    case 3: return "";
    case 4: return " !F";
    case 5: return " !S";
    case 13: return " !A";
    default: stops = false; return " !?";
    }
}

// The responder's names from the resolver, each on a line of its own.
void print_names(IpAddress address) {
    domain::RecordList records = domain::dns_query(domain::reverse_questions(address));
    bool first = true;
    for (const auto& r : records) {
        if (!r.has_data()) continue;
        // Further names line up under the first: "%3d:" takes 4 columns and " %-15s" takes 16,
        // hence the padding of 20.
        if (!first) sock::con_printf("\n%20s", " ");
        first = false;
        if (r.type == domain::TYPE_A) {
            sock::con_printf(" %s", r.name.c_str());
        } else if (r.type == domain::TYPE_PTR) {
            if (const auto* text = std::get_if<domain::TextData>(&r.data)) sock::con_printf(" %s", text->text.c_str());
        }
    }
}

// The most recent matching reply of the whole trace, from which the closing verdict is drawn. seen
// tells "no reply yet" apart from a reply whose fields happen to be zero.
struct LastReply {
    bool seen = false;
    IpAddress from = 0;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
};

// Steps 4 to 11 of a trace, in the session; the command's result.
int trace_route(console::Session* session, const char* host, bool names) {
    sock::con_printf("Resolving %s... ", host);
    sock::con_flush();
    const IpAddress target = link::resolve_host(host);
    if (!target) {
        sock::con_printf("Unknown host %s\n", host);
        return 1;
    }
    sock::SocketAddressRecord peer;
    peer.family = sock::AF_INTERNET;
    peer.port = HOP_FIRST_PORT;
    peer.address = target;
    sock::con_printf("hopcheck to %s\n", sock::sock_address_text(&peer, sizeof peer));
    const int udp = sock::sock_create(sock::AF_INTERNET, 1, 0);
    if (udp < 0) {
        sock::con_puts("Can't create socket\n");
        return 1;
    }
    session->network_socket = static_cast<std::int16_t>(udp);
    // Socket numbers can be used again after a close, so the serial is kept to tell later whether
    // the number still means this socket.
    const std::uint32_t udp_serial = sock::socket_lookup(udp)->serial;
    if (sock::sock_connect(udp, &peer, sizeof peer) < 0) {
        sock::con_puts("Connect failed\n");
        return 1;
    }
    const int raw = sock::sock_create(sock::AF_INTERNET, 2, IP_PROTO_ICMP);
    if (raw < 0) {
        sock::con_puts("Can't create socket\n");
        return 1;
    }
    const std::uint32_t raw_serial = sock::socket_lookup(raw)->serial;
    trace_begun();
    // Attached straight after trace_begun, with no return between them, so that each raised count
    // has a hook to lower it.
    sock::socket_lookup(raw)->on_close = trace_raw_closed;
    sock::SocketAddressRecord local_name;
    sock::SocketAddressRecord peer_name;
    int length = sizeof local_name;
    sock::sock_local_name(udp, &local_name, &length);
    length = sizeof peer_name;
    sock::sock_peer_name(udp, &peer_name, &length);
    const SocketAddress local{local_name.address, local_name.port};
    if (hop_settings.trace) console::log_event(udp, "HOPCHECK start trace to %s\n", session->name);

    LastReply last;
    int error = 0;
    bool line_open = false;
    int t = 1;
    // The port moves with t: t = 1 probes 33434 and t = 2 probes 33435, so a late answer to an
    // earlier t quotes another port and is not taken for this one. A break leaves t below maxttl,
    // while running out of attempts leaves it equal, and the verdict at the end relies on that
    // difference.
    for (std::uint16_t probe = peer_name.port; t < hop_settings.maxttl && !error; ++t, ++probe) {
        sock::con_printf("%3d:", t);
        line_open = true;
        bool responder_shown = false;
        IpAddress responder = 0;
        int stops = 0;
        for (int q = 0; q < hop_settings.queries; ++q) {
            // "close" on the session shuts its socket: the trace ends.
            if (!sock::socket_same(udp, udp_serial)) {
                error = sock::ERR_SESSION_ABORT;
                break;
            }
            // IP takes one off the time to live of every datagram the host
            // sends: given t + 1, the probe leaves with t.
            transport::udp_send(local, SocketAddress{target, probe}, 0, static_cast<std::uint8_t>(t + 1), nullptr, 0, 0,
                                0);
            const std::uint32_t sent_at = kernel::clock_ms();
            // Set once per probe, not per received message, so unrelated ICMP traffic can't
            // stretch the wait. The default maxwait of 5 gives 5000 ms.
            kernel::alarm_set(std::uint32_t{hop_settings.maxwait} * 1000);
            IpAddress from = 0;
            std::uint8_t type = 0;
            std::uint8_t code = 0;
            if (hop_wait_reply(raw, local.port, probe, &from, &type, &code) < 0) {
                // A timeout costs just this query and the next one is still sent; any other error
                // ends the trace.
                if (errno == sock::ERR_ALARM) {
                    sock::con_puts(" ***");
                    continue;
                }
                error = errno;
                break;
            }
            const auto rtt = static_cast<long>(kernel::clock_ms() - sent_at);
            // The address is printed once for consecutive replies from the same router. If another
            // router answers a later query for the same t, it gets a line of its own.
            if (!responder_shown || from != responder) {
                if (responder_shown) sock::con_puts("\n    ");
                char dotted[DOTTED_QUAD_TEXT];
                sock::con_printf(" %-15s", format_dotted_quad(from, dotted));
                if (names) print_names(from);
                responder = from;
                responder_shown = true;
            }
            sock::con_printf(" (%ld ms)", rtt);
            if (hop_settings.trace)
                console::log_event(udp, "(hopcheck) ICMP from %s (%ldms) %s %s", format_ip_address(from), rtt,
                                   name_or_number(icmp_type_names, 17, type), code_name(type, code));
            last = {true, from, type, code};
            if (type == ICMP_DEST_UNREACH) {
                bool stop = false;
                sock::con_puts(unreachable_mark(code, stop));
                // Counted rather than acted on at once, so the remaining queries for this t are
                // still sent and timed.
                if (stop) ++stops;
            }
        }
        // A reply leaves the alarm running; it is cleared here so that it can't go off during
        // later output or waiting.
        kernel::alarm_set(0);
        if (error) break;
        sock::con_puts("\n");
        line_open = false;
        if (stops) break;
    }
    // A trace ended by a failure mid-line closes that line first.
    if (line_open) sock::con_puts("\n");
    // Cleared before the close, so the session never names a socket that is already gone.
    session->network_socket = -1;
    if (sock::socket_same(udp, udp_serial)) sock::sock_close(udp);
    // If the raw socket is still open, this close runs trace_raw_closed, which gives back the ICMP
    // trace mode.
    if (sock::socket_same(raw, raw_serial)) sock::sock_close(raw);
    sock::con_puts("hopcheck done: ");
    if (t >= hop_settings.maxttl) {
        sock::con_puts("!! maximum TTL exceeded\n");
    } else if (!last.seen) {
        // A trace that broke off without any reply was ended by error, because stopping on an
        // unreachable needs a matching reply.
        sock::con_printf("!! %s\n", sock::error_text(error));
    } else if (last.from == target && last.type == ICMP_DEST_UNREACH && last.code == ICMP_PORT_UNREACH) {
        // Normal means that the target itself reported the port unreachable; the same message from
        // another address falls to the last branch.
        sock::con_printf("normal (%s %s)\n", name_or_number(icmp_type_names, 17, last.type),
                         code_name(last.type, last.code));
    } else {
        sock::con_printf("!! %s", name_or_number(icmp_type_names, 17, last.type));
        sock::con_printf(" %s\n", code_name(last.type, last.code));
    }
    if (hop_settings.trace) console::log_event(-1, "HOPCHECK to %s done", session->name);
    return 0;
}

int hop_check(int argc, char** argv, void*) {
    // The trace holds a session and the screen: only the console starts one.
    if (!console::caller_is_console()) return 0;
    console::option_index = 1;
    bool names = true;
    for (int c; (c = console::option_scan(argc, argv, "n")) != -1;)
        if (c == 'n') names = false;
    // After the scan option_index stands at the first argument that is not an option, which is the
    // host.
    if (console::option_index >= argc) {
        sock::con_puts("Insufficient args\n");
        return 1;
    }
    const char* host = argv[console::option_index];
    console::Session* session = console::session_create(host, SESSION_HOPCHECK, 0);
    if (!session) {
        sock::con_puts("Too many sessions\n");
        sock::wait_for_key(nullptr, 1);
        return 1;
    }
    session->network_socket = -1;
    session->paging = 1;
    const int result = trace_route(session, host, names);
    // Waits before the session is freed, so the result can be read first.
    sock::wait_for_key(nullptr, 1);
    console::session_free(session);
    return result;
}

// maxttl, maxwait and queries: the value is changed only when the new one is in range.
int bounded_setting(std::uint16_t* variable, const char* label, int argc, char** argv, std::uint16_t minimum,
                    std::uint16_t maximum, const char* refusal) {
    // setting_uint works on a copy, so a refused value never reaches the variable, not even for a
    // moment that a running trace could see.
    std::uint16_t value = *variable;
    const int result = console::setting_uint(&value, label, argc, argv);
    if (value < minimum || value > maximum) {
        sock::con_puts(refusal);
        return 0;
    }
    *variable = value;
    return result;
}

// The limit of 255 keeps the probe's time to live within 8 bits: t stays below maxttl, so it is at
// most 254 and the t + 1 given to udp_send at most 255.
int hop_maxttl(int argc, char** argv, void*) {
    return bounded_setting(&hop_settings.maxttl, "Max attempts to reach host", argc, argv, 1, 255,
                           "Must be  0 < x <= 255\n");
}

// Zero is refused because alarm_set(0) turns the alarm off, and a probe without an answer would
// then wait with no limit.
int hop_maxwait(int argc, char** argv, void*) {
    return bounded_setting(&hop_settings.maxwait, "# secs to wait for reply to query", argc, argv, 1, 0xFFFF,
                           "Must be > 0\n");
}

int hop_queries(int argc, char** argv, void*) {
    char refusal[32];
    std::snprintf(refusal, sizeof refusal, "Must be  0 < x <= %d\n", HOP_QUERIES_MAX);
    return bounded_setting(&hop_settings.queries, "# queries each attempt", argc, argv, 1, HOP_QUERIES_MAX, refusal);
}

int hop_trace(int argc, char** argv, void*) {
    return console::setting_bool(&hop_settings.trace, "HOPCHECK tracing", argc, argv);
}

// The table is handed on without a length, so the row of nulls must stay last.
const console::CommandEntry hop_table[] = {
    {"check", hop_check, 2048, 2, "check <host>"},
    {"maxttl", hop_maxttl, 0, 0, nullptr},
    {"maxwait", hop_maxwait, 0, 0, nullptr},
    {"queries", hop_queries, 0, 0, nullptr},
    {"trace", hop_trace, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

// Peels the message layer by layer and gives up at the first header that does not parse or fit.
// type and code are written only after every test has passed.
bool hop_reply_matches(std::span<const std::uint8_t> message, std::uint16_t local_port, std::uint16_t probe_port,
                       std::uint8_t& type, std::uint8_t& code) {
    const auto icmp = parse_icmp_header(message);
    if (!icmp) return false;
    // Time exceeded with code 1 reports a reassembly timeout, not a router on the path, so only
    // code 0 counts.
    const bool in_transit = icmp->type == ICMP_TIME_EXCEED && icmp->code == 0;
    if (!in_transit && icmp->type != ICMP_DEST_UNREACH) return false;
    const auto quoted = parse_ip_header(message.subspan(ICMP_HEADER_LENGTH));
    if (!quoted || quoted->protocol != IP_PROTO_UDP) return false;
    // The quoted header's own length is used because IP options may lengthen it: the UDP header
    // starts at 8 + 20 = 28 without options and at 8 + 60 = 68 with the most.
    const auto udp = transport::parse_udp_header(message.subspan(ICMP_HEADER_LENGTH + quoted->header_length()));
    // The quote is the probe as it was sent, so its ports are compared unswapped: source with the
    // local port, destination with the probed one.
    if (!udp || udp->source_port != local_port || udp->destination_port != probe_port) return false;
    type = icmp->type;
    code = icmp->code;
    return true;
}

int hop_wait_reply(int raw, std::uint16_t local_port, std::uint16_t probe_port, IpAddress* responder,
                   std::uint8_t* type, std::uint8_t* code) {
    // Messages that answer something else are dropped and the wait goes on; the alarm set by the
    // caller is what bounds it.
    for (;;) {
        PacketBuffer* chain = nullptr;
        sock::SocketAddressRecord from;
        int from_length = sizeof from;
        if (sock::sock_recv_chain(raw, &chain, 0, &from, &from_length) < 0) return -1;
        // The ICMP header, the longest quoted IP header and a UDP header.
        std::uint8_t bytes[ICMP_HEADER_LENGTH + IP_HEADER_MAX + transport::UDP_HEADER_LENGTH];
        // At most 8 + 60 + 8 = 76 bytes are needed to reach the quoted ports. A shorter message
        // gives a smaller n, and the span passed on covers just those bytes.
        const std::uint16_t n = kernel::chain_to_data(chain, bytes, sizeof bytes);
        std::uint8_t t = 0;
        std::uint8_t c = 0;
        if (!hop_reply_matches(std::span<const std::uint8_t>(bytes, n), local_port, probe_port, t, c)) continue;
        *responder = from.address;
        *type = t;
        *code = c;
        return 0;
    }
}

int hop_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(hop_table, argc, argv, context);
}

} // namespace quoll::ip
