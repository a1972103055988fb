// A test-only QUOLL program with servers on the socket and stream calls, for
// the socket integration tests (not part of the product):
//   7000 line server: every line read in text mode is written back; an idle
//        time-out of SOCK_SERVICE_IDLE seconds (default 10) ends the session.
//   7001 file source: the first line names a host file, which is sent with
//        send_file in binary mode; then the connection closes.
//   7002 file sink: the first line names a host file, into which recv_file
//        writes everything until the peer closes; then "N\n" with the count
//        goes back and the connection closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/event_log.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace {

using namespace quoll;

std::uint32_t idle_ms = 10000;

void take_line(char* line) { line[std::strcspn(line, "\r\n")] = 0; }

void line_server(int s, void*, void*) {
    sock::sock_owner(s, kernel::current_process);
    sock::sock_set_mode(s, 1);
    char line[1024];
    for (;;) {
        kernel::alarm_set(idle_ms);
        int n = sock::sock_get_line(s, line, sizeof line);
        if (n < 0) break;
        if (sock::sock_puts(s, line) < 0) break;
    }
    kernel::alarm_set(0);
    sock::sock_close(s);
}

void file_source(int s, void*, void*) {
    sock::sock_owner(s, kernel::current_process);
    sock::sock_set_mode(s, 1);
    char line[512];
    kernel::alarm_set(idle_ms);
    if (sock::sock_get_line(s, line, sizeof line) > 0) {
        take_line(line);
        if (std::FILE* f = std::fopen(line, "rb")) {
            sock::send_file(f, s, 1, 0);
            std::fclose(f);
        }
    }
    kernel::alarm_set(0);
    sock::sock_close(s);
}

void file_sink(int s, void*, void*) {
    sock::sock_owner(s, kernel::current_process);
    sock::sock_set_mode(s, 1);
    char line[512];
    kernel::alarm_set(idle_ms);
    if (sock::sock_get_line(s, line, sizeof line) > 0) {
        take_line(line);
        if (std::FILE* f = std::fopen(line, "wb")) {
            long n = sock::recv_file(f, s, 1, 0, idle_ms);
            std::fclose(f);
            sock::sock_shutdown(s, 0);
            sock::sock_printf(s, "%ld\n", n);
        }
    }
    kernel::alarm_set(0);
    sock::sock_close(s);
}

void start_servers() {
    sock::tcp_server_start(7000, "line server", line_server, 2048);
    sock::tcp_server_start(7001, "file source", file_source, 2048);
    sock::tcp_server_start(7002, "file sink", file_sink, 2048);
}

} // namespace

int main(int argc, char** argv) {
    // The test program's own setting: the servers' idle time-out in seconds.
    if (const char* idle = std::getenv("SOCK_SERVICE_IDLE")) idle_ms = static_cast<std::uint32_t>(std::atoi(idle)) * 1000;
    quoll::console::startup_extension = start_servers;
    return quoll::console::main_program(argc, argv);
}
