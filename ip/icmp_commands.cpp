// The icmp command: echo, quench, status, timeexceed, trace.
#include "console/command.h"
#include "ip/icmp.h"
#include "ip/ping.h"
#include "socket/stream.h"

namespace quoll::ip {

namespace {

// Shows and sets the ICMP switches and prints the ICMP counters from the console. icmp_command
// passes its arguments to the dispatcher together with icmp_table, and the chosen handler works
// directly on the globals declared in ip/icmp.h, so there is no second copy to keep in step.
int icmp_echo_command(int argc, char** argv, void*) {
    return console::setting_bool(&icmp_echo_accept, "ICMP echo response accept", argc, argv);
}

int icmp_quench_command(int argc, char** argv, void*) {
    return console::setting_bool(&icmp_memlow_quench, "Mem Low Source Quench", argc, argv);
}

int icmp_status_command(int, char**, void*) {
    // Two columns: input counter i on the left, its output twin 13 places higher on the right, so
    // row 8 pairs ICMP_IN_ECHOS with ICMP_OUT_ECHOS (21). Adding a counter on one side of IcmpMib
    // only would break the pairing.
    for (unsigned i = 1; i <= 13; ++i) {
        if (sock::con_printf("(%2u)%-20s%10lu", i, icmp_mib_names[i], static_cast<unsigned long>(icmp_mib[i])) < 0)
            break;
        if (sock::con_printf("     (%2u)%-20s%10lu\n", i + 13, icmp_mib_names[i + 13],
                             static_cast<unsigned long>(icmp_mib[i + 13])) < 0)
            return 0;
    }
    if (ping_replies_dropped)
        sock::con_printf("Ping replies not shown for want of room: %lu\n",
                         static_cast<unsigned long>(ping_replies_dropped));
    return 0;
}

int icmp_timeexceed_command(int argc, char** argv, void*) {
    return console::setting_bool(&icmp_ttl_exceed_reply, "Ttl time exceed reply", argc, argv);
}

int icmp_trace_command(int argc, char** argv, void*) {
    if (argc < 2) {
        sock::con_printf("ICMP Tracing is %d\n", icmp_trace_mode);
        return 0;
    }
    char first = argv[1][0];
    if (first != '0' && first != '1' && first != '2') {
        sock::con_printf("Trace modes are: 0|1|2\n");
        return -1;
    }
    icmp_trace_mode = static_cast<std::uint16_t>(console::decimal_value(argv[1]));
    return 0;
}

// The dispatcher gets no length with this table, so the null entry has to stay last.
const console::CommandEntry icmp_table[] = {
    {"echo", icmp_echo_command, 0, 0, nullptr},
    {"quench", icmp_quench_command, 0, 0, nullptr},
    {"status", icmp_status_command, 0, 0, nullptr},
    {"timeexceed", icmp_timeexceed_command, 0, 0, nullptr},
    {"trace", icmp_trace_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int icmp_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(icmp_table, argc, argv, context);
}

} // namespace quoll::ip
