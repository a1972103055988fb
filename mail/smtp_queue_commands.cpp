// The "smtp" subcommands of the queue: gateway, kick, kill, list, timer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "console/config.h"
#include "console/console.h"
#include "console/session.h"
#include "domain/resolver.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "mail/smtp_client.h"
#include "mail/smtp_settings.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::mail {

namespace {

using sock::con_printf;
using sock::con_puts;

// Every path the commands here build starts with this folder, so kill and list work on the same
// queue.
const char* folder() { return console::path_setting(console::MAILQDIR); }

// True for one to SMTP_JOB_NAME digits and nothing else. strspn counts the leading digits, so
// "12a" gives 2 against a length of 3 and fails. Empty text needs its own test, since 0 would
// equal 0.
bool job_number(const char* text) {
    const std::size_t n = std::strlen(text);
    return n > 0 && n <= SMTP_JOB_NAME && std::strspn(text, "0123456789") == n;
}

bool remove_file(const std::string& dos_path) {
    const bool ok = ::unlink(platform::host_path(dos_path).c_str()) == 0;
    // The change is reported only after a successful unlink; a file that was not there counts as a
    // failure.
    if (ok) platform::file_change_made();
    return ok;
}

} // namespace

int smtp_gateway_command(int argc, char** argv, void*) {
    if (argc < 2) {
        con_printf("%s\n", smtp_settings.gateway_name.empty() ? "none" : smtp_settings.gateway_name.c_str());
        return 0;
    }
    // Tested before the lookup, so "none" is never resolved as a host name.
    if (strcasecmp(argv[1], "none") == 0) {
        // Address 0 means no gateway: Delivery::connect skips its gateway attempt then.
        smtp_settings.gateway = 0;
        smtp_settings.gateway_name.clear();
        return 0;
    }
    const std::string name = argv[1];
    const ip::IpAddress a = domain::resolve_name(name);
    if (a == 0) {
        con_printf("Unknown host %s\n", name.c_str());
        return 1;
    }
    // Both fields change only after the lookup succeeded, so a mistyped host leaves the old
    // gateway in place. Connections use the address, while the display uses the name.
    smtp_settings.gateway = a;
    smtp_settings.gateway_name = domain::qualify_name(name);
    return 0;
}

int smtp_kick_command(int argc, char** argv, void*) {
    if (argc < 2) {
        smtp_fwd(0);
        return 0;
    }
    const ip::IpAddress a = domain::resolve_name(argv[1]);
    // An unresolved name must stop here: passing its 0 on would be the same call as a kick without
    // an argument.
    if (a == 0) {
        con_printf("Unknown host %s\n", argv[1]);
        return 1;
    }
    smtp_fwd(a);
    return 0;
}

int smtp_kill_command(int argc, char** argv, void*) {
    if (argc < 2) return 0;
    const char* job = argv[1];
    // Job numbers only: a name could lead out of the queue's folder.
    if (!job_number(job)) {
        con_printf("Job id %s not found\n", job);
        return 0;
    }
    const std::string base = std::string(folder()) + "/" + job;
    if (platform::path_exists(base + ".lck")) {
        // One key answers, as for "exit".
        const bool console_keys = console::caller_is_console() && console::command_session;
        if (console_keys) console::session_set_input_mode(console::command_session, 0, 0);
        const int key = sock::wait_for_key("Warning, job is locked by SMTP. Remove (y/n)? ", 0);
        if (console_keys) console::session_set_input_mode(console::command_session, 1, 1);
        // Any other key leaves the lock and all the job's files as they were.
        if (key != 'y' && key != 'Y') return 0;
        remove_file(base + ".lck");
    }
    // The control file alone decides whether the job is reported as not found. The other two are
    // removed either way, so leftovers of a job without one go too.
    if (!remove_file(base + ".wrk")) con_printf("Job id %s not found\n", job);
    remove_file(base + ".txt");
    remove_file(base + ".ret");
    return 0;
}

int smtp_list_command(int, char**, void*) {
    console::Session* session = console::current_session;
    // The session's own paging value is put back after the loop. An unreadable job uses continue,
    // not return, so that the restore is still reached.
    const std::uint16_t saved = session ? session->paging : 0;
    if (session) session->paging = 1;
    con_puts("S   Job   Size Date  Time  Host                 From\n");
    for (const std::string& name : smtp_queue_names()) {
        const std::string path = std::string(folder()) + "/" + name;
        std::FILE* f = console::file_open_guarded(path.c_str(), "rt");
        if (!f) {
            con_printf("Can't open %s: %s\n", path.c_str(), std::strerror(errno));
            continue;
        }
        // "12.wrk" gives "12"; a name without a dot is kept whole.
        const std::string job = name.substr(0, name.find('.'));
        const std::string base = std::string(folder()) + "/" + job;
        const char status = platform::path_exists(base + ".lck") ? 'L' : ' ';
        // Size, date and time of the text; a job without one shows size 0
        // and its control file's date and time.
        struct stat st {};
        long size = 0;
        std::int64_t when = platform::file_modified_time(f);
        if (std::FILE* t = console::file_open_guarded((base + ".txt").c_str(), "rb", &st)) {
            size = static_cast<long>(st.st_size);
            when = platform::file_modified_time(t);
            std::fclose(t);
        }
        std::tm local{};
        const std::time_t stamp = static_cast<std::time_t>(when);
        localtime_r(&stamp, &local);
        char host[257] = "";
        char sender[257] = "";
        // The control file is read in order: host, sender, then one recipient per line, which the
        // loop below prints after "To:".
        console::file_read_line(f, host, sizeof host);
        console::file_read_line(f, sender, sizeof sender);
        con_printf("%c %5s %6ld %02d/%02d %02d:%02d %-20s %s\n  To:", status, job.c_str(), size, local.tm_mon + 1,
                   local.tm_mday, local.tm_hour, local.tm_min, host, sender);
        char line[257];
        while (console::file_read_line(f, line, sizeof line)) con_printf(" %s", line);
        con_puts("\n");
        std::fclose(f);
        kernel::event_wait(nullptr);
    }
    if (session) session->paging = saved;
    return 0;
}

int smtp_timer_command(int argc, char** argv, void*) {
    if (argc < 2) {
        // Milliseconds to whole seconds, rounded down: 1999 left shows as 1.
        const unsigned long left = kernel::timer_remaining(&smtp_queue_timer) / 1000;
        con_printf("smtp timer = %lu/%lu\n", left, static_cast<unsigned long>(smtp_timer_period));
        return 0;
    }
    const auto seconds = static_cast<std::uint32_t>(console::decimal_value(argv[1]));
    smtp_timer_period = seconds;
    // Stopped before its duration and callback change, and started again only when all are set.
    kernel::timer_stop(&smtp_queue_timer);
    // Kept within the timer's reach (about 49 days of milliseconds).
    const std::uint64_t ms = std::min<std::uint64_t>(std::uint64_t{seconds} * 1000, 0xFFFFFFFFull);
    kernel::timer_set(&smtp_queue_timer, static_cast<std::uint32_t>(ms));
    // On expiry the timer makes the same call as "smtp kick" without a host.
    smtp_queue_timer.callback = [](void*) { smtp_fwd(0); };
    smtp_queue_timer.argument = nullptr;
    kernel::timer_start(&smtp_queue_timer);
    return 0;
}

} // namespace quoll::mail
