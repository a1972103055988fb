// `start http`, `stop http` and the "http" command family.
#include <cstring>

#include "console/command.h"
#include "console/config.h"
#include "http/http_server.h"
#include "kernel/heap.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::http {

namespace {

using console::CommandEntry;
using sock::con_printf;
using sock::con_puts;

// Like the other plain settings below, this hands the variable's address, a label and the
// untouched arguments to a console helper and returns its result. status_command calls most of
// them too, so they must cope with an argc of 1.
int absinclude_command(int argc, char** argv, void*) {
    return console::setting_bool(&http_absinclude, "Abs. include allowed", argc, argv);
}
int always_command(int argc, char** argv, void*) {
    return console::setting_bool(&http_always, "Always send HTMLs", argc, argv);
}
int maxcli_command(int argc, char** argv, void*) {
    return console::setting_int(&http_maxcli, "Max. HTTP connects", argc, argv);
}
int multihomed_command(int argc, char** argv, void*) {
    return console::setting_bool(&http_multihomed, "This server is multi-homed", argc, argv);
}
int simult_command(int argc, char** argv, void*) {
    return console::setting_int(&http_simult, "Simult. HTTP conn.'s serviced", argc, argv);
}
int tdisc_command(int argc, char** argv, void*) {
    return console::setting_int(&http_tdisc, "HTTP Server tdisc (sec)", argc, argv);
}

// Without an argument the patterns are printed; with one they are replaced by argv[1] alone, so a
// list holding spaces must arrive as a single argument.
int dontlog_command(int argc, char** argv, void*) {
    if (argc < 2) {
        // Written in pieces: the patterns may be longer than a formatted line.
        con_puts("Don't log: ");
        con_puts(http_dontlog ? http_dontlog : "");
        con_puts("\n");
        return 0;
    }
    // http_dontlog owns heap memory. The copy is made before the old text is freed, so a failed
    // allocation returns -1 and leaves the previous patterns in force.
    char* copy = kernel::string_copy(argv[1]);
    if (!copy) return -1;
    kernel::heap_free(http_dontlog);
    http_dontlog = copy;
    return 0;
}

int status_command(int, char**, void*) {
    for (const HttpPort& p : http_ports) {
        // Port 0 marks a free slot in http_ports; http_start, http_stop and clear_entry rely on
        // the same rule.
        if (!p.port) continue;
        con_printf("HTTP Server on port #%-4u - %c:", static_cast<unsigned>(p.port), p.drive);
        con_puts(p.root ? p.root : "");
        con_puts("\n");
    }
    con_puts("\nWith CGI functions:\n");
    // The hook may be unset, and the name list has no count: a null pointer ends it.
    if (http_hooks.cgi_names)
        for (const char* const* name = http_hooks.cgi_names; *name; ++name) con_printf("%31s\n", *name);
    con_puts("\n");
    // An argument list with a command word and no value: argc 1 takes dontlog_command down its
    // printing branch, so the settings are shown through the same code that sets them.
    char word[] = "";
    char* show[] = {word, nullptr};
    absinclude_command(1, show, nullptr);
    always_command(1, show, nullptr);
    maxcli_command(1, show, nullptr);
    simult_command(1, show, nullptr);
    tdisc_command(1, show, nullptr);
    dontlog_command(1, show, nullptr);
    con_printf("Replies ended, peer took no data: %lu\n", http_stalled_replies);
    return 0;
}

// The row of nulls closes the table, so new commands go above it.
const CommandEntry http_table[] = {
    {"absinclude", absinclude_command, 0, 0, nullptr},
    {"always", always_command, 0, 0, nullptr},
    {"dontlog", dontlog_command, 0, 0, nullptr},
    {"maxcli", maxcli_command, 0, 0, nullptr},
    {"multihomed", multihomed_command, 0, 0, nullptr},
    {"simult", simult_command, 0, 0, nullptr},
    {"status", status_command, 0, 0, nullptr},
    {"tdisc", tdisc_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Shared by start and stop, so both mean port 80 when no number is given.
std::uint16_t port_argument(int argc, char** argv) {
    if (argc < 2) return 80;
    return static_cast<std::uint16_t>(console::decimal_value(argv[1]));
}

// Frees the slot. The root goes first, since the assignment overwrites the only pointer to it; the
// default entry then has port 0 and can be taken again.
void clear_entry(HttpPort& p) {
    kernel::heap_free(p.root);
    p = HttpPort{};
}

} // namespace

// Arguments go by position: port, drive, root. With "http 8080 d /www" argc is 4, giving port
// 8080, drive 'd' and root "/www"; with "http" alone they are 80, 'c' and the HTTPDIR setting.
int http_start(int argc, char** argv) {
    std::uint16_t port = port_argument(argc, argv);
    for (const HttpPort& p : http_ports) {
        if (p.port == port) {
            con_printf("You already have an HTTP server on port #%d!\n", static_cast<int>(port));
            return -1;
        }
    }
    HttpPort* entry = nullptr;
    for (HttpPort& p : http_ports) {
        if (!p.port) {
            entry = &p;
            break;
        }
    }
    if (!entry) {
        con_printf("All %d HTTP ports are assigned!\n", HTTP_PORTS);
        return -1;
    }
    if (port == 0) {
        con_puts("http_start: port 0 is not a port\n");
        return -1;
    }
    // The entry needs its own heap copy because clear_entry frees it. The slot is still untouched
    // here, so a failed copy needs no undoing.
    char* root = kernel::string_copy(argc >= 4 ? argv[3] : console::path_setting(console::HTTPDIR));
    if (!root) return -1;
    entry->port = port;
    // Just the first character counts, so "d:" works like "d"; an empty argument falls back to
    // 'c'.
    entry->drive = argc >= 3 && argv[2][0] ? argv[2][0] : 'c';
    entry->root = root;
    // Listening starts once the entry is complete, so no server task can meet a half-filled one.
    // If it fails, clear_entry gives back both the slot and the root.
    if (sock::tcp_server_start(port, HTTP_PROCESS_NAME, http_server_task, HTTP_STACK_WORDS) != 0) {
        con_printf("http_start: can't listen on port #%d\n", static_cast<int>(port));
        clear_entry(*entry);
        return -1;
    }
    return 0;
}

int http_stop(int argc, char** argv) {
    std::uint16_t port = port_argument(argc, argv);
    for (HttpPort& p : http_ports) {
        // Free slots hold port 0, so without the second test a request for port 0 would match one
        // of them.
        if (p.port == port && port != 0) {
            clear_entry(p);
            sock::tcp_server_stop(port);
            return 0;
        }
    }
    con_printf("No HTTP server was found on port #%d!\n", static_cast<int>(port));
    return -1;
}

int http_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(http_table, argc, argv, context);
}

// Puts the module's state back to its defaults. It frees what the entries and http_dontlog own,
// but ends no listening; that is done in http_stop.
void http_reset() {
    for (HttpPort& p : http_ports) clear_entry(p);
    http_absinclude = 0;
    http_always = 1;
    http_maxcli = 20;
    http_multihomed = 0;
    http_simult = 10;
    http_tdisc = 180;
    kernel::heap_free(http_dontlog);
    // Must follow the free, or the next dontlog_command would free the same text again.
    http_dontlog = nullptr;
    http_connections = 0;
    http_stalled_replies = 0;
    http_hooks = HttpHooks{};
}

} // namespace quoll::http
