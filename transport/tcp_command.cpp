// The "tcp" command family and the per-interface "ifconfig <if> tcp" settings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "console/command.h"
#include "kernel/heap.h"
#include "link/interface.h"
#include "socket/stream.h"
#include "transport/tcp.h"
#include "transport/tcp_internal.h"

namespace quoll::transport {

using console::CommandEntry;
using sock::con_printf;
using sock::con_puts;

namespace {

// Looks up a control block from the hex handle typed by the user. A null text is replaced before
// parsing, so the parser always gets a string. A handle that maps to a block which is no longer
// live is refused like an unknown one. The message is printed here, so callers only need to test
// for null and return 1.
TCB* tcb_argument(const char* text) {
    TCB* tcb = tcp_by_handle(ip::parse_hex16(text ? text : ""));
    if (tcb == nullptr || !tcp_is_live(tcb)) {
        con_puts("Not a valid control block\n");
        return nullptr;
    }
    return tcb;
}

// Payload byte counts for one connection, with the sequence numbers used up by SYN and FIN taken
// out.
struct Totals {
    std::uint32_t sent;
    std::uint32_t received;
};

// Derives the byte counts from sequence numbers instead of keeping counters. SYN and FIN each use
// one sequence number, so the state decides how many to subtract. With iss 1000 and snd_una 1501
// in ESTABLISHED, the distance is 501 and the payload is 500. Since snd_una is used, "sent" means
// acknowledged data, not data still in flight. The arithmetic is unsigned 32-bit, so a sequence
// wrap gives the right distance, but a connection that moves more than 4 GB starts again from
// zero.
Totals totals(const TCB* t) {
    std::uint32_t sent = t->snd_una - t->iss, received = t->rcv_nxt - t->irs;
    switch (t->state) {
    case TCP_LISTEN:
    // Without a completed exchange there is no payload to count, and subtracting 1 from a distance
    // of 0 would wrap to 4294967295.
    case TCP_SYN_SENT: return {0, 0};
    case TCP_SYN_RECEIVED: return {0, received - 1};
    case TCP_ESTABLISHED:
    // In FIN_WAIT1 our own FIN is not yet acknowledged, so snd_una has passed only the SYN.
    case TCP_FIN_WAIT1: return {sent - 1, received - 1};
    // Our FIN is now acknowledged and takes a second number on the send side; the peer has not
    // closed yet.
    case TCP_FIN_WAIT2: return {sent - 2, received - 1};
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    // The peer's FIN has arrived and counts on the receive side, while our own FIN is either
    // unsent or still unacknowledged.
    case TCP_CLOSING: return {sent - 1, received - 2};
    // Both FINs are accounted for here, so each direction loses two.
    case TCP_TIME_WAIT: return {sent - 2, received - 2};
    default: return {sent, received};
    }
}

// States outside the 12 entries of the name table fall back to entry 0, which keeps the index in
// bounds.
const char* state_name(const TCB* t) { return tcp_state_names[t->state < 12 ? t->state : 0]; }

// ---- Settings shared by the global and the interface tables ----------------------

// Above 65535 the window is offered with window scaling, up to the largest
// a shift of 14 carries; up to 65535 the value is taken as before.
int set_window(TcpParams* p, int argc, char** argv) {
    // With no value given this only reports the current window and leaves the setting alone.
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        sock::con_printf("%s: %lu\n", "TCP window", static_cast<unsigned long>(p->window));
        return 1;
    }
    const long value = console::decimal_value(argv[1]);
    if (value > 0xffff)
        p->window = static_cast<std::uint32_t>(std::min<long>(value, TCP_WINDOW_MAX));
    else
        p->window = static_cast<std::uint16_t>(value);
    return 0;
}
int set_mss(TcpParams* p, int argc, char** argv) {
    int r = console::setting_uint(&p->mss, "TCP MSS", argc, argv);
    // The floor is applied only after a value was given, so merely displaying the MSS cannot
    // change it.
    if (argc > 1) p->mss = tcp_mss_floor(p->mss);
    return r;
}
// These setters work on whichever TcpParams they are handed. The global handlers pass tcp_settings
// and the interface handlers pass the block of one interface, so a change here affects both
// command families.
int set_blimit(TcpParams* p, int argc, char** argv) { return console::setting_int(&p->blimit, "backoff limit", argc, argv); }
int set_retries(TcpParams* p, int argc, char** argv) { return console::setting_int(&p->retries, "max. retries", argc, argv); }
int set_maxwait(TcpParams* p, int argc, char** argv) {
    return console::setting_long(&p->maxwait, "max. retry wait (ms)", argc, argv);
}
int set_syndata(TcpParams* p, int argc, char** argv) {
    return console::setting_bool(&p->syndata, "TCP syn+data piggybacking", argc, argv);
}
int set_irtt(TcpParams* p, int argc, char** argv) {
    return console::setting_long(&p->irtt, "TCP default irtt", argc, argv);
}
int set_timertype(TcpParams* p, int argc, char** argv) {
    if (argc < 2) {
        con_printf("Tcp timer type is %s\n", p->timertype ? "linear" : "exponential");
        return 0;
    }
    // Only the first letter is examined, in either case, so "l", "Lin" and "linear" are equal.
    // Other input leaves the type unchanged.
    switch (argv[1][0]) {
    case 'l':
    case 'L': p->timertype = 1; return 0;
    case 'e':
    case 'E': p->timertype = 0; return 0;
    default: con_puts("use: tcp timertype [linear|exponential]\n"); return 1;
    }
}

// ---- Global table ------------------------------------------------------------------

int access_list_print() {
    // A negative result from the console output ends the listing early. That is treated as a
    // normal end, so the command still returns 0.
    if (con_puts("IP Address      Mask  Low Port High Port State\n") < 0) return 0;
    for (const TcpAccessRule* r = tcp_access_list; r; r = r->next) {
        char dotted[ip::DOTTED_QUAD_TEXT];
        // Address 0 is how a rule for every destination is stored; do_access writes it for the
        // word "all".
        const char* address = r->address == 0 ? "all" : ip::format_dotted_quad(r->address, dotted);
        if (con_printf("%-16s%4u %9u%10u %-6s\n", address, r->bits, r->low_port, r->high_port,
                       r->verdict == 0 ? "permit" : "deny") < 0)
            return 0;
    }
    return 0;
}

int do_access(int argc, char** argv, void*) {
    if (argc < 2) return access_list_print();
    const char* verb = argv[1];
    bool permit = std::strcmp(verb, "permit") == 0, deny = std::strcmp(verb, "deny") == 0,
         remove = std::strcmp(verb, "delete") == 0;
    if ((!permit && !deny && !remove) || argc < 3) {
        con_puts(" Format: tcp access <permit|deny|delete> <dest addr>[/<bits>] [lowport [highport]]\n");
        return 1;
    }
    // These values stand for "all" and stay as they are when that word is given.
    IpAddress address = 0;
    unsigned bits = 0;
    if (std::strcmp(argv[2], "all") != 0) {
        std::string text = argv[2];
        // A destination without a slash is a single host, hence a full 32-bit mask.
        bits = 32;
        if (auto slash = text.find('/'); slash != std::string::npos) {
            // Clamped to 0 through 32, so "/40" becomes 32 and a negative length becomes 0. The
            // bits must be read before the text is cut at the slash, since the cut removes them.
            bits = static_cast<unsigned>(std::min<long>(std::max<long>(console::decimal_value(text.c_str() + slash + 1), 0), 32));
            text.resize(slash);
        }
        if (ip::is_dotted_address(text))
            address = ip::parse_ip_address(text);
        else if (tcp_hooks.resolve_name)
            address = tcp_hooks.resolve_name(text.c_str());
        // Zero means that no address was found. It must not reach the list, because there it would
        // stand for every destination.
        if (address == 0) {
            con_printf("Unknown host %s\n", argv[2]);
            return 1;
        }
    }
    // Both ports stay 0 when none are given, and a later delete must then omit them too.
    std::uint16_t low = 0, high = 0;
    if (argc > 3) {
        if (std::strcmp(argv[3], "all") == 0) {
            low = 1;
            high = 65534;
        } else {
            // One port makes a range of just that port; a further argument then replaces the upper
            // end only.
            low = high = static_cast<std::uint16_t>(console::decimal_value(argv[3]));
        }
        if (argc > 4) high = static_cast<std::uint16_t>(console::decimal_value(argv[4]));
    }
    if (remove) {
        // Walks with a pointer to the link rather than to the rule, so removing the head needs no
        // special case. All four fields must be equal, but the verdict is not compared. Only the
        // first match goes, so a rule entered twice needs two deletes.
        for (TcpAccessRule** p = &tcp_access_list; *p; p = &(*p)->next) {
            TcpAccessRule* r = *p;
            if (r->address == address && r->bits == bits && r->low_port == low && r->high_port == high) {
                *p = r->next;
                // The rule was built with placement new on kernel heap memory, so it is destroyed
                // by hand and given back to that heap; a plain delete would use the wrong
                // allocator.
                r->~TcpAccessRule();
                kernel::heap_free(r);
                return 0;
            }
        }
        con_puts("Not found.\n");
        return 1;
    }
    auto* rule = new (kernel::heap_alloc_wait(sizeof(TcpAccessRule))) TcpAccessRule{};
    // Permit is stored as 0 and deny as -1; the listing relies on zero meaning permit.
    rule->verdict = permit ? 0 : -1;
    rule->address = address;
    rule->bits = static_cast<std::uint16_t>(bits);
    rule->low_port = low;
    rule->high_port = high;
    // New rules go at the tail, so the list keeps the order in which they were entered.
    TcpAccessRule** p = &tcp_access_list;
    while (*p) p = &(*p)->next;
    *p = rule;
    return 0;
}

int do_blimit(int argc, char** argv, void*) { return set_blimit(&tcp_settings, argc, argv); }

// Aborts the connections waiting in FIN_WAIT2. It goes through the handles rather than along
// tcb_list, so no next pointer has to survive tcp_abort. The guard lives until the function
// returns and therefore covers the whole scan.
int do_clean(int, char**, void*) {
    TcpCallGuard guard;
    // The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and never end
    // the loop. Handle 0 is not tried.
    for (std::uint32_t h = 1; h < 65536; ++h) {
        TCB* t = tcp_by_handle(static_cast<std::uint16_t>(h));
        if (t && !t->discarded && t->state == TCP_FIN_WAIT2) tcp_abort(t);
    }
    return 0;
}

int do_irtt(int argc, char** argv, void*) {
    int r = set_irtt(&tcp_settings, argc, argv);
    // Without an argument the round trip times cached per address follow the default value.
    // Entries with address 0 are empty slots.
    if (argc < 2) {
        for (const RttCacheEntry& e : rtt_cache) {
            if (e.address == 0) continue;
            char dotted[ip::DOTTED_QUAD_TEXT];
            if (con_printf("%s: srtt %lu mdev %lu\n", ip::format_dotted_quad(e.address, dotted),
                           static_cast<unsigned long>(e.srtt), static_cast<unsigned long>(e.mdev)) < 0)
                break;
        }
    }
    return r;
}

int do_kick(int, char** argv, void*) {
    // No argument count is tested here; the table entry for this command carries a count of 2 and
    // a usage text.
    TCB* t = tcb_argument(argv[1]);
    if (!t) return 1;
    tcp_kick(t);
    return 0;
}

int do_maxwait(int argc, char** argv, void*) { return set_maxwait(&tcp_settings, argc, argv); }
int do_mss(int argc, char** argv, void*) { return set_mss(&tcp_settings, argc, argv); }

int do_reset(int, char** argv, void*) {
    TCB* t = tcb_argument(argv[1]);
    if (!t) return 1;
    tcp_abort(t);
    return 0;
}

int do_retries(int argc, char** argv, void*) { return set_retries(&tcp_settings, argc, argv); }

int do_rtt(int, char** argv, void*) {
    TCB* t = tcb_argument(argv[1]);
    if (!t) return 1;
    // Overwrites the smoothed round trip time of this one connection, in the milliseconds that the
    // status display shows. The mean deviation is left as it was.
    t->srtt = static_cast<std::int32_t>(console::decimal_value(argv[2]));
    return 0;
}

int status_detail(TCB* t) {
    con_printf("Local: %s", ip::format_socket_address(t->connection.local));
    con_printf(" Remote: %s", ip::format_socket_address(t->connection.remote));
    con_printf(" State: %s\n", state_name(t));
    Totals tot = totals(t);
    // With window scaling the windows and queues outgrow their columns:
    // those get ten places.
    const bool wide = t->snd_scale || t->rcv_scale;
    // The heading and the two rows below share column widths, in a wide and a narrow version. A
    // width changed in one string has to change in the others of that version. The narrow window
    // columns take 6 places and the wide ones 11, which leaves a blank before a ten-digit number.
    con_printf(wide ? "      Init seq    Unack     Next Resent      CWind      Thrsh       Wind  MSS      Queue      "
                      "Total\nSend:"
                    : "      Init seq    Unack     Next Resent CWind Thrsh  Wind  MSS Queue      Total\nSend:");
    con_printf(wide ? "%9lx%9lx%9lx%7lu%11u%11u%11u%5u%11u%11lu\n" : "%9lx%9lx%9lx%7lu%6u%6u%6u%5u%6u%11lu\n",
               static_cast<unsigned long>(t->iss), static_cast<unsigned long>(t->snd_una),
               static_cast<unsigned long>(t->snd_nxt), static_cast<unsigned long>(t->resent),
               static_cast<unsigned>(t->cwind), static_cast<unsigned>(t->ssthresh), static_cast<unsigned>(t->snd_wnd),
               static_cast<unsigned>(t->mss), static_cast<unsigned>(t->sndcnt), static_cast<unsigned long>(tot.sent));
    con_printf(wide ? "Recv:%9lx         %9lx%7lu                      %11u     %11u%11lu\n"
                    : "Recv:%9lx         %9lx%7lu            %6u     %6u%11lu\n",
               static_cast<unsigned long>(t->irs), static_cast<unsigned long>(t->rcv_nxt),
               static_cast<unsigned long>(t->rerecv), static_cast<unsigned>(t->rcv_wnd),
               static_cast<unsigned>(t->rcvcnt), static_cast<unsigned long>(tot.received));
    // The queue can be long, so this is the part that stops when the console output fails.
    if (t->reassembly) {
        con_puts("Reassembly queue:\n");
        for (const ReassemblyEntry* e = t->reassembly; e; e = e->next)
            if (con_printf("  seq x%lx %u bytes\n", static_cast<unsigned long>(e->header.sequence), e->length) < 0)
                return 0;
    }
    if (t->backoff > 0) con_printf("Backoff %u ", static_cast<unsigned>(t->backoff));
    if (t->retran) con_puts("Retrying ");
    switch (t->timer.state) {
    case kernel::TIMER_STOPPED: con_puts("Timer stopped "); break;
    case kernel::TIMER_RUNNING:
        con_printf("Timer running (%ld/%ld ms) ", static_cast<long>(kernel::timer_remaining(&t->timer)),
                   static_cast<long>(kernel::timer_duration(&t->timer)));
        break;
    default: con_puts("Timer expired "); break;
    }
    con_printf("SRTT %ld ms Mean dev %ld ms\n", static_cast<long>(t->srtt), static_cast<long>(t->mdev));
    return 0;
}

// Shows one connection in detail when given a handle. Otherwise it prints the counters and a table
// of connections, in which listeners appear only if "all" was asked for.
int do_status(int argc, char** argv, void*) {
    bool all = false;
    if (argc > 1) {
        if (argv[1][0] == 'a' || argv[1][0] == 'A') {
            all = true;
        } else {
            TCB* t = tcb_argument(argv[1]);
            if (!t) return 1;
            return status_detail(t);
        }
    }
    int printed = 0;
    // Counter numbering starts at 1, and rows without a name are skipped.
    for (int row = 1; row < TCP_MIB_COUNT; ++row) {
        if (!tcp_mib_names[row]) continue;
        if (con_printf("(%2u)%-20s%10lu", static_cast<unsigned>(row), tcp_mib_names[row],
                       static_cast<unsigned long>(tcp_mib[row])) < 0)
            return 0;
        ++printed;
        // Two counters share a line. The parity comes from the number printed, not from the row,
        // so skipped rows do not upset the pairing; an odd total gets its newline after the loop.
        if (con_puts(printed % 2 ? "     " : "\n") < 0) return 0;
    }
    if (printed % 2 && con_puts("\n") < 0) return 0;
    if (con_puts("&TCB Rcv-Q Snd-Q  Local socket           Remote socket          State\n") < 0) return 0;
    for (TCB* t = tcb_list; t; t = t->next) {
        if (t->state == TCP_LISTEN && !all) continue;
        // The handle is printed as four hex digits, the form that tcb_argument reads back.
        if (con_printf("%4.4x%6u%6u  ", t->handle, static_cast<unsigned>(t->rcvcnt),
                       static_cast<unsigned>(t->sndcnt)) < 0)
            return 0;
        con_printf("%-23s", ip::format_socket_address(t->connection.local));
        con_printf("%-23s", ip::format_socket_address(t->connection.remote));
        // A listener with the clone flag set is marked "(S)".
        if (con_printf("%-s%s\n", state_name(t), t->state == TCP_LISTEN && t->clone ? " (S)" : "") < 0) return 0;
    }
    return 0;
}

int do_syndata(int argc, char** argv, void*) { return set_syndata(&tcp_settings, argc, argv); }
int do_timertype(int argc, char** argv, void*) { return set_timertype(&tcp_settings, argc, argv); }
int do_trace(int argc, char** argv, void*) { return console::setting_bool(&tcp_trace, "TCP state tracing", argc, argv); }

// Room for the longest timers line (a running timer pushes it past 80).
constexpr std::size_t VIEW_LINE = 96;

void view_line(const TCB* t, bool timers, char* out) {
    std::string head = ip::format_socket_address(t->connection.remote);
    std::string local = ip::format_socket_address(t->connection.local);
    auto colon = local.find(':');
    // Keeps the colon with the local port, which then follows the remote socket directly.
    head += colon == std::string::npos ? std::string() : local.substr(colon);
    head += "/";
    head += state_name(t);
    // A longer head would push the later columns out of place.
    if (head.size() > 37) head.resize(37);
    char reference[16];
    std::snprintf(reference, sizeof reference, "%8lx", static_cast<unsigned long>(tcp_reference(t)));
    // Keeps only the first four of the eight hex digits, so 0x12345678 shows as 1234.
    reference[4] = 0;
    // With the head cut to 37 characters this prefix is 45 long (37, a blank, 4, then 3 blanks),
    // so the space left for the byte columns stays positive. Those need 34 more at their normal
    // widths, 79 in all.
    int n = std::snprintf(out, VIEW_LINE, "%-37s %4s   ", head.c_str(), reference);
    if (!timers) {
        Totals tot = totals(t);
        std::snprintf(out + n, VIEW_LINE - static_cast<std::size_t>(n), "%10lu%7lu%10lu%7lu",
                      static_cast<unsigned long>(tot.sent), static_cast<unsigned long>(t->resent),
                      static_cast<unsigned long>(tot.received), static_cast<unsigned long>(t->rerecv));
        return;
    }
    std::string line(out);
    char part[48];
    std::snprintf(part, sizeof part, " %4u", static_cast<unsigned>(t->backoff));
    line += part;
    line += t->retran ? " Retry " : "  Try  ";
    switch (t->timer.state) {
    case kernel::TIMER_STOPPED: line += "      Stopped"; break;
    case kernel::TIMER_RUNNING: {
        long remaining = static_cast<long>(kernel::timer_remaining(&t->timer));
        long duration = static_cast<long>(kernel::timer_duration(&t->timer));
        line += " Run (";
        // Below 10 seconds the timer is shown in milliseconds, otherwise in whole seconds to keep
        // it short. A remaining time of 12500 out of 64000 reads "12/64)s".
        if (duration < 10000)
            std::snprintf(part, sizeof part, "%ld/%ld)ms", remaining, duration);
        else if (remaining / 1000 <= 9999)
            std::snprintf(part, sizeof part, "%ld/%ld)s", remaining / 1000, duration / 1000);
        else
            std::snprintf(part, sizeof part, ">9999/9999)s");
        line += part;
        break;
    }
    default: line += "      Expired"; break;
    }
    // Pads so that SRTT starts at column 73. A long running timer has already passed that point
    // and simply moves SRTT to the right.
    if (line.size() < 73) line.resize(73, ' ');
    // Same switch as for the timer: 9999 prints as milliseconds, while 12500 prints as 12 seconds
    // with the fraction dropped.
    if (t->srtt < 10000)
        std::snprintf(part, sizeof part, "%4ldms", static_cast<long>(t->srtt));
    else if (t->srtt / 1000 <= 9999)
        std::snprintf(part, sizeof part, "%4lds", static_cast<long>(t->srtt / 1000));
    else
        std::snprintf(part, sizeof part, ">9999s");
    line += part;
    std::snprintf(out, VIEW_LINE, "%s", line.c_str());
}

// Lists the connections that are not listening, sorted by text, with byte counts by default or
// timers on request. The lines are all formatted into one block before sorting. If that block
// cannot be had, they are printed one at a time in list order.
int do_view(int argc, char** argv, void*) {
    bool timers = false;
    if (argc > 1) {
        if (argv[1][0] == 't')
            timers = true;
        else if (argv[1][0] != 'b') {
            con_puts("Use: tcp view <bytes|timers>\n");
            return 1;
        }
    }
    std::uint32_t count = 0;
    for (const TCB* t = tcb_list; t; t = t->next)
        if (t->state != TCP_LISTEN) ++count;
    // With nothing to show, even the heading is left out; this also avoids a request for zero
    // bytes.
    if (count == 0) return 0;
    auto* block = static_cast<char*>(kernel::heap_alloc(static_cast<std::size_t>(count) * VIEW_LINE));
    if (con_puts(timers ? "Remote Socket:Port:Local Port/State   &TCB    Boff State       Timer      SRTT\n"
                        : "                                                   Send  Send   Receive Receive\n"
                          "Remote Socket:Port:Local Port/State   &TCB         Bytes Retries  Bytes Retries\n") < 0) {
        kernel::heap_free(block);
        return 0;
    }
    if (block == nullptr) {
        // A single line buffer is enough here, and this allocation waits for memory instead of
        // giving up.
        auto* line = static_cast<char*>(kernel::heap_alloc_wait(VIEW_LINE + 1));
        for (const TCB* t = tcb_list; t; t = t->next) {
            if (t->state == TCP_LISTEN) continue;
            view_line(t, timers, line);
            if (con_printf("%s\n", line) < 0) break;
        }
        kernel::heap_free(line);
        return 0;
    }
    std::uint32_t i = 0;
    // The bound on i keeps the writes inside the block even if the list has grown since it was
    // counted. If it has shrunk, i ends lower, and only the i filled lines are sorted and printed.
    for (const TCB* t = tcb_list; t && i < count; t = t->next)
        if (t->state != TCP_LISTEN) view_line(t, timers, block + VIEW_LINE * i++);
    std::qsort(block, i, VIEW_LINE, [](const void* a, const void* b) {
        return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    });
    for (std::uint32_t k = 0; k < i; ++k)
        if (con_printf("%s\n", block + VIEW_LINE * k) < 0) break;
    kernel::heap_free(block);
    return 0;
}

int do_window(int argc, char** argv, void*) { return set_window(&tcp_settings, argc, argv); }

// Handlers that read argv without checking argc carry an argument count and a usage text here: 2
// for those taking a control block, 3 for rtt. Keep the count in step with the highest argv index
// used. The empty entry ends the table.
const CommandEntry tcp_commands[] = {
    {"access", do_access, 0, 0, nullptr},
    {"blimit", do_blimit, 0, 0, nullptr},
    {"clean", do_clean, 0, 0, nullptr},
    {"irtt", do_irtt, 0, 0, nullptr},
    {"kick", do_kick, 0, 2, "tcp kick <tcb>"},
    {"maxwait", do_maxwait, 0, 0, nullptr},
    {"mss", do_mss, 0, 0, nullptr},
    {"reset", do_reset, 0, 2, "tcp reset <tcb>"},
    {"retries", do_retries, 0, 0, nullptr},
    {"rtt", do_rtt, 0, 3, "tcp rtt <tcb> <val>"},
    {"status", do_status, 0, 0, nullptr},
    {"syndata", do_syndata, 0, 0, nullptr},
    {"timertype", do_timertype, 0, 0, nullptr},
    {"trace", do_trace, 0, 0, nullptr},
    {"view", do_view, 0, 0, nullptr},
    {"window", do_window, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// ---- Interface table ---------------------------------------------------------------

TcpParams* iface_params(void* context) {
    // The cast is unchecked, so the context of these commands must be a link::Interface pointer or
    // null.
    auto* iface = static_cast<link::Interface*>(context);
    return iface ? iface->tcp : nullptr;
}

// Turns a shared setter into a handler with the table's signature. The setter is a template
// argument, so each one gets its own function and the table needs no extra field. An interface
// without TCP parameters is ignored and gives 0.
template <int (*F)(TcpParams*, int, char**)>
int on_interface(int argc, char** argv, void* context) {
    TcpParams* p = iface_params(context);
    return p ? F(p, argc, argv) : 0;
}

const CommandEntry tcp_interface_commands[] = {
    {"blimit", on_interface<set_blimit>, 0, 0, nullptr},
    {"irtt", on_interface<set_irtt>, 0, 0, nullptr},
    {"maxwait", on_interface<set_maxwait>, 0, 0, nullptr},
    {"mss", on_interface<set_mss>, 0, 0, nullptr},
    {"retries", on_interface<set_retries>, 0, 0, nullptr},
    {"syndata", on_interface<set_syndata>, 0, 0, nullptr},
    {"timertype", on_interface<set_timertype>, 0, 0, nullptr},
    {"window", on_interface<set_window>, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

// Makes the detail display available outside this namespace. Unlike the command path it does not
// check the block, so the caller must pass a live one.
int tcp_status_detail(TCB* tcb) { return status_detail(tcb); }

int tcp_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(tcp_commands, argc, argv, context);
}

int tcp_interface_command(int argc, char** argv, void* context) {
    // Tested before dispatch, so on an interface without its own TCP parameters the whole command
    // does nothing and returns 0, whatever the arguments.
    if (iface_params(context) == nullptr) return 0;
    return console::subcommand_dispatch(tcp_interface_commands, argc, argv, context);
}

} // namespace quoll::transport
