// Starting and stopping the servers, and the host name.
#include "console/server_commands.h"

#include <cstring>

#include "console/command.h"
#include "console/console.h"
#include "ftp/ftp_server.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "link/interface.h"
#include "mail/smtp_server.h"
#include "socket/stream.h"
#if __has_include("http/http_server.h")
#include "http/http_server.h"
#define QUOLL_HAVE_HTTP 1
#endif

namespace quoll::console {

namespace {

int start_ftp(int argc, char** argv, void*) { return ftp::ftp_start(argc, argv); }
int stop_ftp(int argc, char** argv, void*) { return ftp::ftp_stop(argc, argv); }
#ifdef QUOLL_HAVE_HTTP
int start_http(int argc, char** argv, void*) { return http::http_start(argc, argv); }
int stop_http(int argc, char** argv, void*) { return http::http_stop(argc, argv); }
#endif
int start_smtp(int argc, char** argv, void*) { return mail::smtp_start(argc, argv); }
int stop_smtp(int argc, char** argv, void*) { return mail::smtp_stop(argc, argv); }

const CommandEntry start_table[] = {
    {"ftp", start_ftp, 0, 0, nullptr},
#ifdef QUOLL_HAVE_HTTP
    {"http", start_http, 0, 0, nullptr},
#endif
    {"smtp", start_smtp, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

const CommandEntry stop_table[] = {
    {"ftp", stop_ftp, 0, 0, nullptr},
#ifdef QUOLL_HAVE_HTTP
    {"http", stop_http, 0, 0, nullptr},
#endif
    {"smtp", stop_smtp, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int start_command(int argc, char** argv, void* context) {
    // A server started from a script or a remote session reports to the console.
    kernel::Process* self = kernel::current_process;
    kernel::Process* console = kernel::process_find("cmdintrp");
    std::int16_t input = self ? self->input : -1;
    std::int16_t output = self ? self->output : -1;
    if (self && console && console != self) {
        self->input = console->input;
        self->output = console->output;
    }
    int r = subcommand_dispatch(start_table, argc, argv, context);
    if (self) {
        sock::con_flush();
        self->input = input;
        self->output = output;
    }
    return r;
}

int stop_command(int argc, char** argv, void* context) { return subcommand_dispatch(stop_table, argc, argv, context); }

int hostname_command(int argc, char** argv, void*) {
    if (argc < 2) {
        sock::con_puts(host_name ? host_name : "");
        sock::con_puts("\n");
        return 0;
    }
    if (link::find_interface(argv[1])) {
        // Naming a host after an interface needs the resolver's address lookup.
        sock::con_puts("Interface address not resolved\n");
        return 1;
    }
    char* name = kernel::string_copy(argv[1]);
    if (!name) return -1;
    std::size_t n = std::strlen(name);
    if (n > 0 && name[n - 1] == '.') name[n - 1] = 0;
    kernel::heap_free(host_name);
    host_name = name;
    return 0;
}

} // namespace quoll::console
