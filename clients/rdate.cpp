// rdate: the Time Protocol over TCP. Every failure goes to the event log;
// only the clock's new setting is printed. The clock set is QUOLL's own
// calendar offset, never the host's.
#include "clients/rdate.h"

#include <ctime>

#include "console/command.h"
#include "console/event_log.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/interface.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::clients {

namespace {

using console::log_event;

constexpr std::int64_t SECONDS_1900_TO_1970 = 2208988800LL; // 0x83AA7E80
constexpr std::int64_t ERA = 1LL << 32;

void alarm_off() { kernel::alarm_set(0); }

// The 24-character calendar form and its newline.
void calendar_text(std::int64_t seconds, char (&out)[32]) {
    std::time_t t = static_cast<std::time_t>(seconds);
    if (!ctime_r(&t, out)) out[0] = 0;
}

int server_command(int, char** argv, void*) {
    const char* host = argv[1];
    ip::IpAddress address = link::resolve_host(host);
    if (address == 0) {
        log_event(-1, "RDATE:Host %s unknown", host);
        return 1;
    }
    int s = sock::sock_create(sock::AF_INTERNET, 0, 0);
    if (s < 0) {
        log_event(-1, "RDATE:Can't create socket");
        return 1;
    }
    sock::sock_set_mode(s, 0);
    sock::SocketAddressRecord to;
    to.address = address;
    to.port = TIME_PORT;
    kernel::alarm_set(RDATE_WAIT_MS);
    if (sock::sock_connect(s, &to, sizeof to) != 0) {
        alarm_off();
        log_event(s, "RDATE: Connect failed");
        sock::sock_shutdown(s, 2);
        sock::sock_close(s);
        return 1;
    }
    // TCP keeps no message boundaries: the answer is gathered until its 4
    // bytes have come (or the connection ends, or the 30 s are up).
    kernel::alarm_set(RDATE_WAIT_MS);
    kernel::PacketBuffer* answer = nullptr;
    kernel::PacketBuffer** tail = &answer;
    std::uint32_t got = 0;
    while (got < 4) {
        kernel::PacketBuffer* b = nullptr;
        int n = sock::sock_recv_chain(s, &b, 0, nullptr, nullptr);
        if (n <= 0) {
            kernel::chain_free(b);
            break;
        }
        *tail = b;
        while (*tail) tail = &(*tail)->next;
        got += static_cast<std::uint32_t>(n);
    }
    if (got != 4) {
        alarm_off();
        log_event(s, "RDATE: No or bad response");
        kernel::chain_free(answer);
        sock::sock_close(s);
        return 1;
    }
    const std::int64_t old_time = platform::calendar_time();
    alarm_off();
    const std::int64_t new_time = time_protocol_seconds(kernel::chain_pull32(&answer));
    int state = kernel::interrupts_disable();
    platform::calendar_offset_adjust(new_time - platform::calendar_time());
    kernel::interrupts_restore(state);
    char text[32];
    calendar_text(new_time, text);
    log_event(s, "RDATE: Clock set to %.24s from %s (delta %ld)", text, host, static_cast<long>(new_time - old_time));
    sock::con_printf("\nTime received from %s - %s", host, text);
    sock::con_flush();
    kernel::chain_free(answer);
    sock::sock_close(s);
    return 0;
}

const console::CommandEntry rdate_table[] = {
    {"server", server_command, 512, 2, "rdate server <address>"},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

std::int64_t time_protocol_seconds(std::uint32_t count) {
    std::int64_t since_1900 = count;
    if ((count & 0x80000000u) == 0) since_1900 += ERA;
    return since_1900 - SECONDS_1900_TO_1970;
}

int rdate_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(rdate_table, argc, argv, context);
}

} // namespace quoll::clients
