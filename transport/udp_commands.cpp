// The udp command: status.
#include "console/command.h"
#include "socket/stream.h"
#include "transport/udp.h"

namespace quoll::transport {

// Hands back the con_printf result, so a negative value lets the status loop stop. The handle
// prints as zero-padded hex: 0x2a shows as 002a.
int udp_status_line(const UCB* u) {
    return sock::con_printf("%4.4x%6u  %s\n", ucb_handle(u), u->rcvcnt, ip::format_socket_address(u->local));
}

namespace {

int udp_status_command(int, char**, void*) {
    // Counter numbers start at 1, so slot 0 is skipped. Odd entries are followed by spaces and
    // even ones by a newline: 1 and 2 share a row, then 3 and 4, which leaves the UCB heading on a
    // fresh line.
    for (unsigned i = 1; i < UDP_MIB_COUNT; ++i) {
        if (sock::con_printf("(%2u)%-20s%10lu", i, udp_mib_names[i], static_cast<unsigned long>(udp_mib[i])) < 0 ||
            sock::con_printf("%s", (i & 1) ? "     " : "\n") < 0)
            return 0;
    }
    if (sock::con_printf("&UCB Rcv-Q  Local socket\n") < 0) return 0;
    // A failed write ends the listing early, and the command still returns 0.
    for (UCB* u = ucb_list; u != nullptr; u = u->next)
        if (udp_status_line(u) < 0) break;
    return 0;
}

const console::CommandEntry udp_table[] = {
    {"status", udp_status_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int udp_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(udp_table, argc, argv, context);
}

} // namespace quoll::transport
