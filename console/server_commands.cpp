// Starting and stopping the servers, and the host name.
#include "console/server_commands.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "console/command.h"
#include "console/console.h"
#include "domain/resolver.h"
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

// The table ends with the row whose name is null. The http row is there just when its header was
// found at build time; the stop table below follows the same rule.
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

// The calling process borrows the sockets of the process named "cmdintrp" while the server's start
// routine runs, and gets its own back afterwards. When that process is not found, or is the caller
// itself, nothing is swapped and the restore writes back the same numbers.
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
    // Flushed before the swap back, while the console's output is still in place, so that buffered
    // messages go there and not to the caller's own output.
    if (self) {
        sock::con_flush();
        self->input = input;
        self->output = output;
    }
    return r;
}

int stop_command(int argc, char** argv, void* context) { return subcommand_dispatch(stop_table, argc, argv, context); }

bool valid_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    // Takes one label a turn. An empty label fails, which rules out a leading, doubled or final
    // dot: in "a.b." the third turn starts at 4, the end of the text, and finds nothing.
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

namespace {

// The copy is made before the old name is freed, so the old name stays when there is no memory for
// the new one.
void host_name_set(const std::string& name) {
    char* copy = kernel::string_copy(name.c_str());
    if (!copy) return;
    kernel::heap_free(host_name);
    host_name = copy;
}

// Removes one dot at most: "host." becomes "host", but "host.." becomes "host.", which
// valid_host_name still refuses.
std::string without_final_dot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

} // namespace

// An argument that names an interface is taken as that interface, and the name is looked up from
// its address; other text becomes the host name itself. A failed lookup or an improper answer
// leaves the old name in place.
int hostname_command(int argc, char** argv, void*) {
    if (argc < 2) {
        sock::con_puts(host_name ? host_name : "");
        sock::con_puts("\n");
        return 0;
    }
    if (const link::Interface* iface = link::find_interface(argv[1])) {
        // The name goes out in the SMTP, FTP and HTTP greetings: only a
        // proper host name is taken from an answer.
        std::optional<std::string> found = domain::resolve_address(iface->address, false);
        std::string name = found ? without_final_dot(*found) : std::string();
        if (!found || !valid_host_name(name)) {
            sock::con_puts("Interface address not resolved\n");
            return 1;
        }
        host_name_set(name);
        sock::con_puts(("Hostname set to " + name + "\n").c_str());
        return 0;
    }
    host_name_set(without_final_dot(argv[1]));
    return 0;
}

} // namespace quoll::console
