// The "domain" command: resolver settings, the server list, the memory cache
// and the name server switch.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "console/command.h"
#include "console/config.h"
#include "console/console.h"
#include "console/session.h"
#include "domain/domain_file.h"
#include "domain/domain_file_format.h"
#include "domain/name_server.h"
#include "domain/resolver.h"
#include "ip/address.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::domain {

namespace {

using console::CommandEntry;

// Three times the TCP initial round-trip time.
constexpr std::uint32_t DEFAULT_SERVER_TIMEOUT_MS = 15000;
constexpr int SESSION_QUERY = 13;

// Text goes to con_puts and not to con_printf as a format, so a percent sign in a name, a record
// or a file line has no special meaning here.
void out(const std::string& text) { sock::con_puts(text.c_str()); }

// The casts to unsigned char matter: tolower is undefined for the negative values that a plain
// char above 127 can have. An empty needle is found at the start of any text except an empty one,
// where begin and end are the same and the result is false.
bool contains_ignoring_case(const std::string& text, const std::string& needle) {
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

int addserver_command(int argc, char** argv, void*) {
    // A host that does not resolve gives address 0, which is refused here and so never reaches
    // name_server_add.
    std::uint32_t address = resolve_name(argv[1]);
    if (!address) {
        out("Resolver " + std::string(argv[1]) + " unknown\n");
        return 1;
    }
    std::uint32_t timeout = DEFAULT_SERVER_TIMEOUT_MS;
    if (argc > 2) {
        long seconds = console::decimal_value(argv[2]);
        if (seconds < 0) seconds = 0;
        // The cap keeps the product below within 32 bits: 4000000 seconds become 4000000000 ms,
        // under the limit of 4294967295. Negative input has already become 0.
        if (seconds > 4000000) seconds = 4000000;
        timeout = static_cast<std::uint32_t>(seconds) * 1000;
    }
    name_server_add(address, timeout);
    return 0;
}

int dropserver_command(int, char** argv, void*) {
    std::uint32_t address = resolve_name(argv[1]);
    // The address is tested first, so name_server_drop is not called with 0. An unresolved host
    // and a server that is not in the list give the same message.
    if (!address || !name_server_drop(address)) {
        out("Not found\n");
        return 1;
    }
    return 0;
}

int list_command(int, char**, void*) {
    out("Server address          srtt    mdev    timeout  queries responses timeouts\n");
    for (const auto& s : name_servers)
        sock::con_printf("%-20s%8lu%8lu%10lu%10lu%10lu%10lu\n", ip::format_ip_address(s.address),
                         static_cast<unsigned long>(s.srtt), static_cast<unsigned long>(s.mdev),
                         static_cast<unsigned long>(s.timeout), static_cast<unsigned long>(s.queries),
                         static_cast<unsigned long>(s.responses), static_cast<unsigned long>(s.timeouts));
    return 0;
}

// The lines of the domain file that hold the search text, case ignored.
int look_command(int, char** argv, void*) {
    std::FILE* f = console::file_open_guarded(dfile_name().c_str(), "r");
    if (!f) {
        out("Can't open " + dfile_name() + "\n");
        return 1;
    }
    const std::string needle = argv[1];
    char line[1024];
    // A line of more than 1023 characters arrives in pieces. Each piece is searched by itself and
    // printed as a line of its own.
    while (std::fgets(line, sizeof line, f)) {
        std::string l = line;
        if (needle.empty() || contains_ignoring_case(l, needle)) {
            // The last line of the file may lack its newline; adding one keeps later output from
            // joining it.
            if (l.empty() || l.back() != '\n') l += "\n";
            out(l);
        }
    }
    std::fclose(f);
    sock::con_flush();
    return 0;
}

int maxclients_command(int argc, char** argv, void*) {
    return console::setting_int(&resolver.maxclients, "max. simultaneous DNS processes", argc, argv);
}
int maxwait_command(int argc, char** argv, void*) {
    return console::setting_long(&resolver.maxwait, "Server response timeout limit (sec)", argc, argv);
}
int retries_command(int argc, char** argv, void*) {
    return console::setting_int(&resolver.retries, "server retries", argc, argv);
}
int subnet_command(int argc, char** argv, void*) {
    return console::setting_bool(&resolver.subnet, "Translate subnet and broadcast addresses", argc, argv);
}
int trace_command(int argc, char** argv, void*) {
    return console::setting_bool(&resolver.trace, "server trace", argc, argv);
}
int translate_command(int argc, char** argv, void*) {
    return console::setting_bool(&resolver.translate, "Translate IP address to host names", argc, argv);
}
int ttl_command(int argc, char** argv, void*) {
    return console::setting_long(&resolver.ttl, "ttl of nameserver answers (seconds)", argc, argv);
}
int update_command(int argc, char** argv, void*) {
    // domain_file_schedule looks at this flag when it would start the updater. Turning it off does
    // not end an updater that is already running, whose loop does not test it.
    return console::setting_bool(&resolver.update, "update domain file", argc, argv);
}
int verbose_command(int argc, char** argv, void*) {
    return console::setting_bool(&resolver.verbose, "Verbose translation of host names", argc, argv);
}

int suffix_command(int argc, char** argv, void*) {
    if (argc < 2) {
        out(resolver.suffix.empty() ? std::string("No domain suffix defined.\n") : resolver.suffix + "\n");
        return 0;
    }
    std::string word = argv[1];
    // The word is compared exactly, case included. It cannot hide a real suffix, since a valid one
    // ends with a dot.
    if (word == "none") {
        resolver.suffix.clear();
        return 0;
    }
    // A suffix must be a name the resolver can append: absolute, no empty label.
    bool valid = word.size() >= 2 && word.back() == '.' && word.front() != '.' && word.find("..") == std::string::npos &&
                 word.size() < NAME_WIRE_MAX;
    // "example.org." passes; "org" lacks the final dot, "." is too short and "a..b." has an empty
    // label. The text may have up to 254 characters, because a dotted name takes one octet more on
    // the wire: "b.c." is 4 characters but 5 octets.
    if (!valid) {
        out(" " + word + " is not a valid suffix.\n");
        return 1;
    }
    // The kept index of the domain file remembers the suffix it was read with, as that is the
    // default origin. After a change the next search finds the two different and reads the file
    // again.
    resolver.suffix = word;
    return 0;
}

int dns_command(int argc, char** argv, void*) { return dns_switch(argc, argv); }

// ---- domain cache ----------------------------------------------------------------

int cache_clean_command(int argc, char** argv, void*) {
    // The flag also reaches the file: merge() passes it to file_rewrite_keeps when it decides
    // which aged records to write back.
    return console::setting_bool(&resolver.cache_clean, "discard expired records", argc, argv);
}

int cache_dump_command(int, char**, void*) {
    cache_dump();
    return 0;
}

int cache_list_command(int, char**, void*) {
    // The empty take comes before the walk, as in merge(), so the listing shows the cache as that
    // call leaves it.
    cache_take({});
    sock::con_flush();
    for (const auto& r : memory_cache) out(format_record(r));
    sock::con_flush();
    return 0;
}

int cache_size_command(int argc, char** argv, void*) {
    // The setting works on a copy, so that a zero or negative entry can be dropped and the former
    // size stays in force. The return code is still that of setting_int.
    std::int16_t value = resolver.cache_size;
    int rc = console::setting_int(&value, "memory cache size", argc, argv);
    if (value > 0) {
        // The comparison must come before the assignment. Going from 20 to 10 runs an empty take
        // at once; a larger or unchanged size does not.
        bool smaller = value < resolver.cache_size;
        resolver.cache_size = value;
        if (smaller) cache_take({});
    }
    return rc;
}

int cache_wait_command(int argc, char** argv, void*) {
    // domain_file_schedule adds this to the current time when it sets the update time. A new value
    // therefore counts from the next scheduling and does not move a time already set.
    return console::setting_int(&resolver.cache_wait, "time before file update (seconds)", argc, argv);
}

const CommandEntry cache_table[] = {
    {"clean", cache_clean_command, 0, 0, nullptr},
    {"dump", cache_dump_command, 0, 0, nullptr},
    {"list", cache_list_command, 0, 0, nullptr},
    {"size", cache_size_command, 0, 0, nullptr},
    {"wait", cache_wait_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

int cache_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(cache_table, argc, argv, context);
}

// ---- domain query ----------------------------------------------------------------

// Output of a query session pauses every page.
struct Pager {
    // Null means output without pauses: line() then returns at once.
    console::Session* session = nullptr;
    int page = 0;
    // Calls of line() left before the next prompt.
    int left = 0;
    bool stopped = false;

    // Called after each record printed, it counts records, not screen rows. With page 23 the
    // prompt comes after the 23rd; Enter then allows one more record, and other keys except q a
    // full page.
    void line() {
        if (!session || stopped) return;
        if (--left > 0) return;
        // The answer is one key, not shown: a session in line mode would hold
        // it until Enter and echo it, leaving the question on the screen.
        const std::uint16_t echo = session->echo;
        const std::uint16_t line_mode = session->line_mode;
        console::session_set_input_mode(session, 0, 0);
        int key = sock::wait_for_key("--more--", 0);
        // The saved modes are put back before the key is judged, so stopping with q restores them
        // too.
        console::session_set_input_mode(session, echo, line_mode);
        // A negative result, no key at all, ends the listing just as q does.
        if (key < 0 || key == 'q' || key == 'Q') stopped = true;
        else if (key == '\r' || key == '\n') left = 1;
        else left = page;
    }
};

int query_command(int, char** argv, void*) {
    console::Session* session = nullptr;
    // Callers other than the console get no session, and so neither pauses nor the final wait for
    // a key.
    if (console::caller_is_console()) {
        session = console::session_create(argv[1], SESSION_QUERY, 0);
        if (!session) return -1;
    }
    RecordList questions;
    // A dotted address is asked as reverse questions; anything else is completed by qualify_name
    // and asked for all types.
    if (ip::is_dotted_address(argv[1])) {
        questions = reverse_questions(ip::parse_ip_address(argv[1]));
    } else {
        ResourceRecord q;
        q.source = RecordSource::local_question;
        q.name = qualify_name(argv[1]);
        q.ttl = 0;
        q.rclass = CLASS_IN;
        q.type = TYPE_ANY;
        questions.push_back(std::move(q));
    }
    RecordList records = dns_query(std::move(questions));
    Pager pager;
    if (session) {
        pager.session = session;
        // With 25 rows and one status line a page is 23 records, which leaves a row for the
        // prompt. The lower bound of 1 covers very small screens.
        pager.page = std::max(1, console::screen_rows - console::status_lines - 1);
        pager.left = pager.page;
    }
    for (const auto& r : records) {
        // Leaving the loop, not the function, still runs the flush and the release of the session
        // below.
        if (pager.stopped) break;
        out(format_record(r));
        pager.line();
    }
    sock::con_flush();
    if (session) {
        // The wait keeps the result on the screen until a key is pressed; the session is freed
        // only afterwards.
        sock::wait_for_key(nullptr, 1);
        console::session_free(session);
    }
    return 0;
}

// The four handlers that read argv[1] without testing argc are the ones with 2 and a usage text in
// their entries. A new handler that does the same needs such an entry too, while suffix_command
// tests argc itself. The null entry ends the table.
const CommandEntry domain_table[] = {
    {"addserver", addserver_command, 0, 2, "add <hostid>"},
    {"cache", cache_command, 0, 0, nullptr},
    {"dns", dns_command, 0, 0, nullptr},
    {"dropserver", dropserver_command, 0, 2, "drop <hostid>"},
    {"list", list_command, 0, 0, nullptr},
    {"look", look_command, 512, 2, "look <search text>"},
    {"maxclients", maxclients_command, 0, 0, nullptr},
    {"maxwait", maxwait_command, 0, 0, nullptr},
    {"query", query_command, 512, 2, "query <hostid>"},
    {"retries", retries_command, 0, 0, nullptr},
    {"subnet", subnet_command, 0, 0, nullptr},
    {"suffix", suffix_command, 0, 0, nullptr},
    {"trace", trace_command, 0, 0, nullptr},
    {"translate", translate_command, 0, 0, nullptr},
    {"ttl", ttl_command, 0, 0, nullptr},
    {"update", update_command, 0, 0, nullptr},
    {"verbose", verbose_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

} // namespace

// The cache entry leads to a second dispatch through cache_table, so its subcommands are added
// there and not in domain_table.
int domain_command(int argc, char** argv, void* context) {
    return console::subcommand_dispatch(domain_table, argc, argv, context);
}

} // namespace quoll::domain
