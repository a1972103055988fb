// Ping: the ping command, the pingtx sender and the echo reply handler.
//
// The identifier of a request tells where its reply goes: a repeating
// ping's own raw socket (its receive loop prints the statistics), or the
// output socket of the one-shot or sweeping ping that sent it, on which
// ping_echo_reply prints the time. Only sockets that did send such a request
// and are still the same socket get that line: a forged or late reply never
// writes into another socket that took the number.
#include "ip/ping.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/session.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/interface.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::ip {

using kernel::PacketBuffer;

std::uint32_t ping_replies_dropped = 0;

namespace {

constexpr std::uint16_t STAMP_LENGTH = 4;
constexpr int HEADER_EVERY = 20;

// Sockets that sent one-shot or sweep requests, with the serial that tells
// them from a later socket of the same number.
struct EchoOwner {
    std::int16_t socket = -1;
    std::uint32_t serial = 0;
};
constexpr int ECHO_OWNERS = 32;
EchoOwner echo_owners[ECHO_OWNERS];
int echo_owner_next = 0;

void echo_owner_note(int s) {
    const sock::Socket* sock = sock::socket_lookup(s);
    if (!sock) return;
    EchoOwner* free_slot = nullptr;
    for (EchoOwner& o : echo_owners) {
        if (o.socket == s && o.serial == sock->serial) return;
        if (!free_slot && (o.socket == -1 || !sock::socket_same(o.socket, o.serial))) free_slot = &o;
    }
    if (!free_slot) {
        // Every slot names a live socket: the oldest note gives way.
        free_slot = &echo_owners[echo_owner_next];
        echo_owner_next = (echo_owner_next + 1) % ECHO_OWNERS;
    }
    *free_slot = {static_cast<std::int16_t>(s), sock->serial};
}

bool echo_owner_known(int s) {
    for (const EchoOwner& o : echo_owners)
        if (o.socket == s && sock::socket_same(s, o.serial)) return true;
    return false;
}

std::uint32_t stamp_of(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The 32-bit value as "%lu" prints it: never sign-extended.
unsigned long figure(std::int32_t v) { return static_cast<std::uint32_t>(v); }

std::int32_t wrapping(std::uint32_t v) { return static_cast<std::int32_t>(v); }

} // namespace

void ping_account(PingRecord& r, std::uint32_t rtt) {
    r.replies = wrapping(static_cast<std::uint32_t>(r.replies) + 1);
    const auto srtt = static_cast<std::uint32_t>(r.smoothed_rtt);
    const std::uint32_t deviation = wrapping(rtt) > r.smoothed_rtt ? rtt - srtt : srtt - rtt;
    if (r.replies == 1) {
        r.smoothed_rtt = wrapping(rtt);
        r.mean_deviation = 0;
        return;
    }
    r.smoothed_rtt = wrapping(7 * srtt + rtt + 4) >> 3;
    r.mean_deviation = wrapping(3 * static_cast<std::uint32_t>(r.mean_deviation) + deviation + 2) >> 2;
}

std::uint32_t ping_percentage(std::int32_t replies, std::int32_t sent) {
    if (sent == 0) return 0;
    const std::int64_t p = (std::int64_t{replies} * 100 + sent / 2) / sent;
    return static_cast<std::uint32_t>(p);
}

int ping_send_echo(int s, IpAddress target, std::uint16_t sequence, std::uint16_t identifier, std::uint16_t length) {
    if (length > PING_DATA_MAX) length = PING_DATA_MAX;
    const std::uint32_t now = kernel::clock_ms();
    PacketBuffer* b = kernel::buffer_alloc_wait(static_cast<std::uint16_t>(length + STAMP_LENGTH));
    b->count = static_cast<std::uint16_t>(length + STAMP_LENGTH);
    // The stamp least significant byte first, as the sender's clock holds it.
    for (int i = 0; i < STAMP_LENGTH; ++i) b->data[i] = static_cast<std::uint8_t>(now >> (8 * i));
    std::memset(b->data + STAMP_LENGTH, PING_FILLER, length);
    ++icmp_mib[ICMP_OUT_ECHOS];
    ++icmp_mib[ICMP_OUT_MSGS];
    IcmpHeader h;
    h.type = ICMP_ECHO;
    h.code = 0;
    h.argument.identifier = identifier;
    h.argument.sequence = sequence;
    b = encode_icmp_header(h, b);
    if (!b) return 0;
    sock::SocketAddressRecord to;
    to.family = sock::AF_INTERNET;
    to.address = target;
    sock::sock_send_chain(s, b, 0, &to, sizeof to);
    return 0;
}

void ping_echo_reply(IpAddress source, IpAddress, const IcmpHeader* header, PacketBuffer* chain) {
    const int s = header->argument.identifier;
    const sock::Socket* sock = sock::socket_lookup(s);
    // A repeating ping's raw socket takes its replies in its own loop.
    if (!icmp_echo_accept || !sock || sock->type == sock::TYPE_RAW_IP || !echo_owner_known(s)) {
        kernel::chain_free(chain);
        return;
    }
    std::uint8_t stamp[STAMP_LENGTH];
    const bool stamped = kernel::chain_pull(&chain, stamp, STAMP_LENGTH) == STAMP_LENGTH;
    kernel::chain_free(chain);
    char line[80];
    const int n = stamped ? std::snprintf(line, sizeof line, "%s: rtt %lu\n", format_ip_address(source),
                                          static_cast<unsigned long>(kernel::clock_ms() - stamp_of(stamp)))
                          : std::snprintf(line, sizeof line, "ICMP timestamp missing in %s response\n",
                                          format_ip_address(source));
    // The network process never waits for room in a session or connection.
    if (n > 0 && sock::sock_write_nowait(s, line, static_cast<std::size_t>(n)) < 0) ++ping_replies_dropped;
}

void ping_print_header(const console::Session* session, const PingRecord& r) {
    sock::con_printf("Pinging %s", session && session->name ? session->name : "");
    sock::con_printf(" (%s)%s; data %d interval %lu ms:\n", format_ip_address(r.target), r.increment ? "++" : "",
                     r.data_length, figure(r.interval));
    if (!r.increment) sock::con_puts("      sent      rcvd    %       rtt   avg rtt      mdev\n");
}

void pingtx(int s, void* arg, void*) {
    auto* r = static_cast<PingRecord*>(arg);
    const sock::Socket* sock = sock::socket_lookup(s);
    if (!sock) return;
    // The record lives in the ping command's frame: it is touched only while
    // the raw socket that command owns is still there.
    const std::uint32_t serial = sock->serial;
    const std::uint16_t length = r->data_length;
    const bool sweep = r->increment != 0;
    const std::uint32_t interval = static_cast<std::uint32_t>(r->interval);
    const int out = kernel::current_process->output;
    if (sweep) echo_owner_note(out);
    r->sent = 0;
    for (;;) {
        if (!sock::socket_same(s, serial)) {
            // Closed under us: the command ends us next.
            kernel::event_wait(kernel::current_process);
            continue;
        }
        const IpAddress target = r->target;
        const auto sequence = static_cast<std::uint16_t>(r->sent);
        ping_send_echo(s, target, sweep ? 0 : sequence, static_cast<std::uint16_t>(sweep ? out : s), length);
        if (!sock::socket_same(s, serial)) continue;
        if (sweep) r->target = target + 1;
        r->sent = wrapping(static_cast<std::uint32_t>(r->sent) + 1);
        kernel::process_sleep(interval);
    }
}

int ping_command(int argc, char** argv, void*) {
    PingRecord r;
    if (argc > 3) {
        if (!console::caller_is_console()) return 0;
        r.interval = static_cast<std::int32_t>(console::decimal_value(argv[3]));
    }
    if (argc > 2) r.data_length = static_cast<std::uint16_t>(console::decimal_value(argv[2]));
    if (argc > 4) r.increment = 1;
    sock::con_printf("Resolving %s... ", argv[1]);
    sock::con_flush();
    r.target = link::resolve_host(argv[1]);
    if (!r.target) {
        sock::con_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    const int s = sock::sock_create(sock::AF_INTERNET, 2, IP_PROTO_ICMP);
    if (s < 0) {
        sock::con_puts("Can't create socket\n");
        return 1;
    }
    if (r.interval == 0) {
        const int out = kernel::current_process->output;
        echo_owner_note(out);
        ping_send_echo(s, r.target, 0, static_cast<std::uint16_t>(out), r.data_length);
        sock::sock_close(s);
        return 0;
    }
    const std::uint32_t serial = sock::socket_lookup(s)->serial;
    console::Session* session = console::session_create(argv[1], SESSION_PING, 0);
    if (!session) {
        sock::con_puts("Too many sessions\n");
        sock::sock_close(s);
        return 1;
    }
    r.session = session;
    session->network_socket = static_cast<std::int16_t>(s);
    kernel::Process* tx = kernel::process_create("pingtx", 300, pingtx, s, &r, nullptr, 0);
    // Killed with the session should this command end some other way.
    session->second_process = tx;
    ping_print_header(session, r);
    for (;;) {
        PacketBuffer* chain = nullptr;
        sock::SocketAddressRecord from;
        int from_length = sizeof from;
        if (sock::sock_recv_chain(s, &chain, 0, &from, &from_length) < 0) break;
        IcmpHeader h;
        if (decode_icmp_header(&h, &chain) < 0 || h.type != ICMP_ECHO_REPLY || h.argument.identifier != s) {
            kernel::chain_free(chain);
            continue;
        }
        std::uint8_t stamp[STAMP_LENGTH];
        const bool stamped = kernel::chain_pull(&chain, stamp, STAMP_LENGTH) == STAMP_LENGTH;
        kernel::chain_free(chain);
        if (!stamped) continue;
        const std::uint32_t rtt = kernel::clock_ms() - stamp_of(stamp);
        ping_account(r, rtt);
        if (r.replies % HEADER_EVERY == 0) ping_print_header(session, r);
        sock::con_printf("%10lu%10lu%5lu", figure(r.sent), figure(r.replies),
                         static_cast<unsigned long>(ping_percentage(r.replies, r.sent)));
        sock::con_printf("%10lu%10lu%10lu\n", static_cast<unsigned long>(rtt), figure(r.smoothed_rtt),
                         figure(r.mean_deviation));
    }
    session->second_process = nullptr;
    kernel::process_kill(tx);
    // The session's socket is closed here, not by a number that may be another's by now.
    if (sock::socket_same(s, serial)) sock::sock_close(s);
    session->network_socket = -1;
    console::session_free(session);
    return 0;
}

} // namespace quoll::ip
