// The route command: add, addprivate, drop, flush, lookup, sort and the listing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/command.h"
#include "console/console.h"
#include "console/session.h"
#include "ip/route.h"
#include "kernel/heap.h"
#include "kernel/timer.h"
#include "link/interface.h"
#include "socket/stream.h"

namespace quoll::ip {

namespace {

// Lets a console user list and change the routing table. route_command prints the listing when no
// subcommand is given and otherwise dispatches through route_table to a handler. The handlers turn
// words into addresses and prefix lengths, call the routing table and report failures on the
// console. The listing first gathers the routes into fixed-size records, each a sort key followed
// by its printed line, so they can be sorted before printing.
constexpr std::size_t KEY_LENGTH = 4;
constexpr std::size_t LINE_LENGTH = 128;
// 4 + 128 gives 132 bytes for each record.
constexpr std::size_t RECORD_LENGTH = KEY_LENGTH + LINE_LENGTH;

// "<address>[/<bits>]": false when the address part does not resolve.
bool parse_destination(const char* word, IpAddress* target, unsigned* bits) {
    // The only way to name the default route, since an address of 0 is taken below as not
    // resolved.
    if (std::strcmp(word, "default") == 0) {
        *target = 0;
        *bits = 0;
        return true;
    }
    // A copy, because the slash is overwritten to split the address from the length. Words over
    // 255 characters are cut.
    char text[256];
    std::snprintf(text, sizeof text, "%s", word);
    *bits = 32;
    if (char* slash = std::strchr(text, '/')) {
        *slash = '\0';
        // Brought into 0 to 32 below: 40 becomes 32 and a negative number 0. Without a slash the
        // length stays 32, a host route.
        long value = console::decimal_value(slash + 1);
        *bits = value < 0 ? 0 : value > 32 ? 32 : static_cast<unsigned>(value);
    }
    *target = link::resolve_host(text);
    if (*target == 0) {
        sock::con_printf("Unknown host %s\n", text);
        return false;
    }
    return true;
}

// Builds one line in the columns of LISTING_HEADER. Addresses are copied into local buffers first,
// and overlong text is cut so the columns stay aligned.
void format_line(const Route* route, char* line, std::size_t size) {
    char target[32];
    // The default route is known by its address in memory, not by its target.
    std::snprintf(target, sizeof target, "%s", route == &default_route ? "default" : format_ip_address(route->target));
    char gateway[32] = "";
    if (route->gateway != 0) std::snprintf(gateway, sizeof gateway, "%s", format_ip_address(route->gateway));
    char timer[16];
    // A route without a running timer shows "man"; otherwise the remaining time is shown in whole
    // seconds, so 90500 ms prints as 90.
    if (route->timer.state != kernel::TIMER_RUNNING)
        std::snprintf(timer, sizeof timer, "man    ");
    else
        std::snprintf(timer, sizeof timer, "%-7lu",
                      static_cast<unsigned long>(kernel::timer_remaining(&route->timer) / 1000));
    std::snprintf(line, size, "%-16.16s %-4u%-9.9s %-16.16s %-6lu %c %s%lu", target, route->bits,
                  route->iface != nullptr && route->iface->name != nullptr ? route->iface->name : "", gateway,
                  static_cast<unsigned long>(route->metric), (route->flags & ROUTE_PRIVATE) ? 'P' : ' ', timer,
                  static_cast<unsigned long>(route->uses));
}

// Writes exactly KEY_LENGTH bytes with no terminator, as the printed line follows directly in the
// record.
void format_key(const Route* route, char* key) {
    char text[KEY_LENGTH + 1] = {};
    const char* name = route->bits == 32 ? format_ip_address(route->target) : nullptr;
    // A translated host route sorts by its name; anything else by the
    // target's bytes in network order.
    if (name != nullptr && !is_dotted_address(name)) {
        std::snprintf(text, sizeof text, "%s", name);
        // Spaces fill out short names, so "ab" becomes "ab" and two spaces, while "gateway" is cut
        // to "gate".
        std::memset(key, ' ', KEY_LENGTH);
        std::memcpy(key, text, std::strlen(text));
        return;
    }
    char bytes[KEY_LENGTH + 1] = {static_cast<char>(route->target >> 24), static_cast<char>(route->target >> 16),
                                  static_cast<char>(route->target >> 8), static_cast<char>(route->target), 0};
    std::snprintf(text, sizeof text, "%4s", bytes);
    std::memcpy(key, text, KEY_LENGTH);
}

int print_line(const Route* route) {
    char line[LINE_LENGTH];
    format_line(route, line, sizeof line);
    return sock::con_printf("%s\n", line);
}

const char* const LISTING_HEADER = "Destination      Len Interface Gateway          Metric P Timer  Use\n";

// State handed through route_each's untyped argument. Null records mean there is no buffer, and
// lines are then printed directly; failed is set once a write fails.
struct Collect {
    char* records;
    std::size_t count;
    std::size_t capacity;
    bool failed;
};

// Compares the whole record, so routes with equal keys are ordered by their printed line.
int compare_records(const void* a, const void* b) {
    return std::memcmp(a, b, RECORD_LENGTH);
}

// Prints the header, the table routes and last the default route. Records are gathered before they
// are printed, which is what makes sorting possible.
int route_listing() {
    console::Session* session = console::displayed_session;
    std::uint16_t saved_paging = session != nullptr ? session->paging : 0;
    // Paging is on for the length of the listing only; the session's own setting is put back at
    // the end.
    if (session != nullptr) session->paging = 1;
    int result = 0;
    if (sock::con_printf("%s", LISTING_HEADER) < 0) result = -1;
    std::size_t routes = 0;
    // A first pass counts the table routes to size the buffer. The default route is left out
    // because it is printed by itself.
    route_each([](Route* r, void* n) { if (r != &default_route) ++*static_cast<std::size_t*>(n); }, &routes);
    Collect collect{nullptr, 0, routes, false};
    // If this allocation fails the listing still works, only unsorted.
    if (routes != 0) collect.records = static_cast<char*>(kernel::heap_alloc(routes * RECORD_LENGTH));
    if (result == 0) {
        route_each(
            [](Route* r, void* argument) {
                auto* c = static_cast<Collect*>(argument);
                // route_each can't be stopped early, so after a failed write the remaining calls
                // return at once.
                if (r == &default_route || c->failed) return;
                if (c->records == nullptr) {
                    if (print_line(r) < 0) c->failed = true;
                    return;
                }
                // Keeps writes inside the buffer should there be more routes than the first pass
                // counted.
                if (c->count == c->capacity) return;
                char* record = c->records + c->count * RECORD_LENGTH;
                // Bytes behind the line's end take part in the comparison, so they must have a
                // fixed value.
                std::memset(record, 0, RECORD_LENGTH);
                format_key(r, record);
                format_line(r, record + KEY_LENGTH, LINE_LENGTH);
                ++c->count;
            },
            &collect);
        if (collect.records != nullptr) {
            // With the flag off, the order of route_each stays: longest prefixes first.
            if (route_sort_flag) std::qsort(collect.records, collect.count, RECORD_LENGTH, compare_records);
            for (std::size_t i = 0; i < collect.count; ++i) {
                // Skips the key, which is not meant for display.
                if (sock::con_printf("%s\n", collect.records + i * RECORD_LENGTH + KEY_LENGTH) < 0) {
                    collect.failed = true;
                    break;
                }
            }
        }
        if (!collect.failed && default_route.iface != nullptr) print_line(&default_route);
    }
    if (collect.records != nullptr) kernel::heap_free(collect.records);
    if (session != nullptr) session->paging = saved_paging;
    return result;
}

// Serves both add and addprivate; a subcommand word starting with "addp" makes the route private.
int route_add_command(int argc, char** argv, void*) {
    bool is_private = std::strncmp(argv[0], "addp", 4) == 0;
    IpAddress target = 0;
    unsigned bits = 32;
    if (!parse_destination(argv[1], &target, &bits)) return 1;
    link::Interface* iface = link::find_interface(argv[2]);
    if (iface == nullptr) {
        sock::con_printf("Interface \"%s\" unknown\n", argv[2]);
        return 1;
    }
    std::uint32_t metric = 1;
    IpAddress gateway = 0;
    if (argc > 3) {
        if (std::strcmp(argv[3], "direct") == 0) {
            // Shorter prefixes get a higher metric: /24 gives 15 * 5 / 17 = 4 and /8 gives 31 * 5
            // / 17 = 9. Host routes and the default route keep 1.
            if (bits > 0 && bits < 32) metric = (39 - bits) * 5 / 17;
        } else {
            gateway = link::resolve_host(argv[3]);
            if (gateway == 0) {
                sock::con_printf("Unknown host %s\n", argv[3]);
                return 1;
            }
        }
    }
    // A metric on the command line replaces the one worked out above.
    if (argc > 4) metric = static_cast<std::uint32_t>(console::decimal_value(argv[4]));
    // Lifetime 0 means no expiry, so routes added here survive the flush command.
    if (route_add(target, bits, gateway, iface, metric, 0, is_private) == nullptr) {
        char address[32];
        std::snprintf(address, sizeof address, "%s", format_ip_address(target));
        sock::con_printf("Can't add route to %s/%u via %s %s\n", address, bits, argv[2], argc > 3 ? argv[3] : "");
    }
    return 0;
}

// Passes on route_drop's result, so dropping a route that doesn't exist gives -1.
int route_drop_command(int, char** argv, void*) {
    IpAddress target = 0;
    unsigned bits = 32;
    if (!parse_destination(argv[1], &target, &bits)) return 1;
    return route_drop(target, bits);
}

// Removes only routes with a running timer; those without one stay.
int route_flush_command(int, char**, void*) {
    if (default_route.timer.state == kernel::TIMER_RUNNING) route_drop(0, 0);
    route_each(
        [](Route* r, void*) {
            // Dropping the current route inside the walk works because route_each has already read
            // the next one.
            if (r != &default_route && r->timer.state == kernel::TIMER_RUNNING) route_drop(r->target, r->bits);
        },
        nullptr);
    return 0;
}

// Asks route_lookup itself, so the answer is the route a real destination would get, and it fills
// the lookup cache too.
int route_lookup_command(int, char** argv, void*) {
    IpAddress address = link::resolve_host(argv[1]);
    if (address == 0) {
        sock::con_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    Route* route = route_lookup(address);
    if (route == nullptr) {
        sock::con_printf("Host %s (%s) unreachable\n", argv[1], format_ip_address(address));
        return 1;
    }
    sock::con_printf("%s", LISTING_HEADER);
    print_line(route);
    return 0;
}

int route_sort_command(int argc, char** argv, void*) {
    return console::setting_bool(&route_sort_flag, "Route Sort flag", argc, argv);
}

// The handlers read argv[1] and argv[2] without checking argc, so the fourth value has to cover
// them, counting the subcommand word: add reads up to argv[2] and has 3. The row of nulls ends the
// table.
const console::CommandEntry route_table[] = {
    {"add", route_add_command, 0, 3, "route add <dest addr>[/<bits>] <if name> [<gateway> | direct [metric]]"},
    {"addprivate", route_add_command, 0, 3,
     "route addprivate <dest addr>[/<bits>] <if name> [<gateway> | direct [metric]]"},
    {"drop", route_drop_command, 0, 2, "route drop <dest addr>[/<bits>]"},
    {"flush", route_flush_command, 0, 0, nullptr},
    {"lookup", route_lookup_command, 0, 2, "route lookup <dest addr>"},
    {"sort", route_sort_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

int route_command(int argc, char** argv, void* context) {
    if (argc < 2) return route_listing();
    return console::subcommand_dispatch(route_table, argc, argv, context);
}

} // namespace quoll::ip
