// The queue runner "smtp_fwd": the queue scan, the client table, and the
// start of one delivery process per destination address.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "console/config.h"
#include "console/event_log.h"
#include "domain/resolver.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "mail/detail/mail_text.h"
#include "mail/mail_files.h"
#include "mail/mail_match.h"
#include "mail/smtp_client.h"
#include "mail/smtp_settings.h"
#include "platform/platform.h"

namespace quoll::mail {

SmtpClient* smtp_clients[SMTP_CLIENT_PLACES] = {};
int smtp_client_count = 0;
std::uint16_t smtp_runner_flag = 0;
kernel::Timer smtp_queue_timer;
std::uint32_t smtp_timer_period = 0;
SmtpClientHooks smtp_client_hooks;

namespace {

// The runner process while a run is in progress.
kernel::Process* runner = nullptr;
// Control lines: 255 characters, their line end and the end of the text.
constexpr int CONTROL_LINE = 257;
// The scan lets others run after this many names.
constexpr std::size_t SCAN_TURN = 64;

const char* queue_folder() { return console::path_setting(console::MAILQDIR); }

void queue_timer_expired(void*) { smtp_fwd(0); }

void timer_start_again() {
    smtp_queue_timer.callback = queue_timer_expired;
    smtp_queue_timer.argument = nullptr;
    kernel::timer_start(&smtp_queue_timer);
}

// A process that ends however it ends (killed from the console too) takes
// its client with it, and a runner its run: no destination stays busy and
// no lock stays held for good.
void (*previous_close_owned)(kernel::Process*) = nullptr;

void process_ended(kernel::Process* p) {
    for (SmtpClient* c : smtp_clients)
        if (c && c->process == p) smtp_client_free(c);
    if (runner && runner == p) {
        runner = nullptr;
        for (SmtpClient* c : smtp_clients)
            if (c && !c->process) smtp_client_free(c);
        smtp_runner_flag = 0;
        timer_start_again();
    }
    if (previous_close_owned) previous_close_owned(p);
}

void watch_process_ends() {
    // Once: another hook may stand in front of this one by now.
    static bool installed = false;
    if (installed) return;
    installed = true;
    previous_close_owned = kernel::process_hooks.sockets_close_owned;
    kernel::process_hooks.sockets_close_owned = process_ended;
}

SmtpClient* client_for(ip::IpAddress route) {
    for (SmtpClient* c : smtp_clients)
        if (c && c->route == route) return c;
    return nullptr;
}

SmtpClient* make_client(ip::IpAddress route, const char* host) {
    if (smtp_client_count >= smtp_settings.maxclients) {
        detail::trace(1, "smtp daemon: too many processes\n");
        return nullptr;
    }
    int place = 0;
    while (place < SMTP_CLIENT_PLACES && smtp_clients[place]) ++place;
    if (place == SMTP_CLIENT_PLACES) return nullptr;
    auto* c = static_cast<SmtpClient*>(kernel::heap_alloc_zeroed(1, sizeof(SmtpClient)));
    if (!c) return nullptr;
    const std::size_t room = std::strlen(queue_folder()) + SMTP_JOB_NAME + 6;
    c->control_path = static_cast<char*>(kernel::heap_alloc_zeroed(1, room));
    c->text_path = static_cast<char*>(kernel::heap_alloc_zeroed(1, room));
    c->host = kernel::string_copy(host);
    if (!c->control_path || !c->text_path || !c->host) {
        kernel::heap_free(c->control_path);
        kernel::heap_free(c->text_path);
        kernel::heap_free(c->host);
        kernel::heap_free(c);
        return nullptr;
    }
    c->socket = -1;
    c->route = c->destination = route;
    smtp_clients[place] = c;
    ++smtp_client_count;
    return c;
}

// A control file read whole: line 1 the host, line 2 the sender, then the
// recipients. Damaged: a line too long, or no recipient line.
enum class ControlRead { ok, unreadable, damaged, no_memory };

// A job whose notice waits (n.ret) may have no recipient left.
ControlRead read_control(const std::string& path, const char* name, QueueJob** out, bool may_be_empty) {
    std::FILE* f = console::file_open_guarded(path.c_str(), "rt");
    if (!f) return ControlRead::unreadable;
    auto* job = static_cast<QueueJob*>(kernel::heap_alloc_zeroed(1, sizeof(QueueJob)));
    if (!job) {
        std::fclose(f);
        return ControlRead::no_memory;
    }
    std::snprintf(job->name, sizeof job->name, "%s", name);
    char line[CONTROL_LINE];
    bool too_long = false;
    int number = 0;
    ControlRead result = ControlRead::ok;
    while (result == ControlRead::ok && console::file_read_line(f, line, sizeof line, &too_long)) {
        ++number;
        if (too_long) {
            result = ControlRead::damaged;
        } else if (number == 1) {
            job->host = kernel::string_copy(line);
            if (!job->host) result = ControlRead::no_memory;
        } else if (number == 2) {
            job->sender = kernel::string_copy(line);
            if (!job->sender) result = ControlRead::no_memory;
        } else if (line[0] && add_recipient(&job->recipients, line, RECIPIENT_REMOTE, nullptr) != 0) {
            result = ControlRead::no_memory;
        }
    }
    std::fclose(f);
    if (result == ControlRead::ok && !job->recipients && !may_be_empty) result = ControlRead::damaged;
    if (result != ControlRead::ok) {
        smtp_job_free(job);
        return result;
    }
    *out = job;
    return result;
}

// A damaged control file is never sent nor read again: it becomes n.bad.
void set_aside(const char* folder, const std::string& name) {
    const std::string from = std::string(folder) + "/" + name + ".wrk";
    const std::string to = std::string(folder) + "/" + name + ".bad";
    if (platform::file_replace(from, to) == 0) {
        console::log_event(-1, "smtp: control file %s damaged, set aside as %s", from.c_str(), to.c_str());
    } else {
        console::log_event(-1, "smtp: control file %s damaged, cannot be set aside", from.c_str());
    }
    mail_unlock(folder, name.c_str());
}

std::int64_t text_time_of(const char* text_path) {
    std::FILE* f = console::file_open_guarded(text_path, "rb");
    if (!f) return -1;
    std::int64_t t = platform::file_modified_time(f);
    std::fclose(f);
    return t;
}

std::string job_file(const QueueJob* job, const char* extension) {
    return std::string(queue_folder()) + "/" + job->name + extension;
}

// Gone for good, not merely unreadable for now.
bool file_missing(const std::string& dos_path) {
    struct stat st;
    return ::stat(platform::host_path(dos_path).c_str(), &st) != 0 && errno == ENOENT;
}

std::int64_t control_time_of(const QueueJob* job) {
    return text_time_of(job_file(job, ".wrk").c_str());
}

// The scan's own returns are built on a scratch client (no client will
// have the job).
struct ScratchClient {
    SmtpClient c{};
    char control[CONTROL_LINE + 32];
    char text[CONTROL_LINE + 32];
    explicit ScratchClient(QueueJob* job) {
        c.socket = -1;
        c.host = job->host;
        c.control_path = control;
        c.text_path = text;
        std::snprintf(text, sizeof text, "%s/%s.txt", queue_folder(), job->name);
        std::snprintf(control, sizeof control, "%s/%s.wrk", queue_folder(), job->name);
    }
    ~ScratchClient() { smtp_transcript_clear(&c); }
};

// A job the scan gives up whole: every recipient returned. A notice that
// cannot be queued leaves the job with it waiting, or (not even that) as
// it was.
void return_from_scan(QueueJob* job, const char* why_format, const char* why) {
    ScratchClient scratch(job);
    for (RecipientEntry* r = job->recipients; r; r = r->next) r->type = SMTP_REFUSED;
    if (why_format) smtp_transcript_add(&scratch.c, why_format, why);
    else smtp_transcript_add(&scratch.c, SMTP_GIVE_UP, static_cast<int>(smtp_settings.dtimeout));
    switch (smtp_return_job(&scratch.c, job)) {
    case SmtpReturn::returned: smtp_delete_job(*job); break;
    case SmtpReturn::kept:
        if (!smtp_rewrite_control(*job))
            console::log_event(-1, "smtp: job %s: control file not rewritten; its recipients stay", job->name);
        break;
    case SmtpReturn::failed: break;
    }
    mail_unlock(queue_folder(), job->name);
}

// A notice an earlier run could not queue is tried again first; true when
// the job is over with it (nothing else left to send).
bool retry_return(QueueJob* job) {
    ScratchClient scratch(job);
    const bool over = smtp_return_job(&scratch.c, job) == SmtpReturn::returned && !job->recipients;
    if (over) smtp_delete_job(*job);
    if (over || !job->recipients) mail_unlock(queue_folder(), job->name);
    return over || !job->recipients;
}

void trace_job(const QueueJob* job) {
    if (smtp_settings.trace <= 2) return;
    std::string line = "queue job " + std::string(job->name) + " From: " + job->sender + " To:";
    for (const RecipientEntry* r = job->recipients; r; r = r->next) line += std::string(" ") + r->address;
    detail::trace(2, "%s\n", line.c_str());
}

void scan(ip::IpAddress target) {
    const char* folder = queue_folder();
    const std::vector<std::string> names = smtp_queue_names();
    int taken = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i % SCAN_TURN == SCAN_TURN - 1) kernel::event_wait(nullptr);
        const std::string& file = names[i];
        const std::string name = file.substr(0, file.find('.'));
        if (mail_lock(folder, name.c_str()) != 0) continue;
        QueueJob* job = nullptr;
        const bool waits = path_exists(std::string(folder) + "/" + name + ".ret");
        ControlRead read = read_control(std::string(folder) + "/" + file, name.c_str(), &job, waits);
        if (read == ControlRead::unreadable) {
            mail_unlock(folder, name.c_str());
            continue;
        }
        if (read == ControlRead::damaged) {
            set_aside(folder, name);
            continue;
        }
        if (read == ControlRead::no_memory) {
            mail_unlock(folder, name.c_str());
            break;
        }
        if (waits && retry_return(job)) {
            smtp_job_free(job);
            continue;
        }
        if (file_missing(job_file(job, ".txt"))) {
            // Nothing can be sent without it: the job is given up at the
            // delivery timeout (counted from its control file), its sender
            // told; it is never skipped without a word.
            console::log_event(-1, "smtp: job %s has no text file", job->name);
            if (smtp_job_expired(platform::calendar_time(), control_time_of(job)))
                return_from_scan(job, "%s", "The text of this message was lost from the queue; it was not sent.");
            else mail_unlock(folder, job->name);
            smtp_job_free(job);
            continue;
        }
        const MailRoute route = mail_route_lookup(job->host);
        if (route.null_mx) {
            return_from_scan(job, "%s accepts no mail (null MX)", job->host);
            smtp_job_free(job);
            continue;
        }
        if (route.address == 0) {
            detail::console_text("** smtp: Unknown address %s\n", job->host);
            // A job with no way out is given up once it is older than the
            // delivery timeout, as one whose host cannot be reached.
            if (smtp_job_expired(platform::calendar_time(), text_time_of(job_file(job, ".txt").c_str()))) {
                return_from_scan(job, nullptr, nullptr);
            } else {
                mail_unlock(folder, job->name);
            }
            smtp_job_free(job);
            continue;
        }
        if (target && route.address != target) {
            mail_unlock(folder, job->name);
            smtp_job_free(job);
            continue;
        }
        SmtpClient* c = client_for(route.address);
        if (c && c->busy) {
            mail_unlock(folder, job->name);
            smtp_job_free(job);
            continue;
        }
        if (!c) c = make_client(route.address, job->host);
        if (!c) {
            mail_unlock(folder, job->name);
            smtp_job_free(job);
            break;
        }
        if (c->last_job) c->last_job->next = job;
        else c->jobs = job;
        c->last_job = job;
        trace_job(job);
        if (++taken % 10 == 0 && kernel::heap_available() < 2 * kernel::memory_threshold) break;
    }
}

void start_deliveries() {
    for (SmtpClient* c : smtp_clients) {
        if (!c || c->busy || c->process) continue;
        if (!c->jobs) {
            smtp_client_free(c);
            continue;
        }
        smtp_client_paths(c, c->jobs->name);
        // The delivery process gets no console streams.
        kernel::Process* self = kernel::current_process;
        const std::int16_t in = self->input;
        const std::int16_t out = self->output;
        self->input = self->output = -1;
        kernel::Process* p =
            kernel::process_create(SMTP_SENDER_NAME, SMTP_SENDER_STACK, smtp_send_task, 0, c, nullptr, 0);
        self->input = in;
        self->output = out;
        if (!p) {
            smtp_client_free(c);
            continue;
        }
        // Busy from now on: a run before the process's first turn leaves it alone.
        c->busy = 1;
        c->process = p;
        for (QueueJob* j = c->jobs; j; j = j->next) mail_lock_hand_over(queue_folder(), j->name, p);
        detail::trace(1, "Trying Connection to %s\n", ip::format_ip_address(c->destination));
    }
}

} // namespace

std::vector<std::string> smtp_queue_names() {
    const std::string pattern = console::path_setting(console::MAILQUEUE);
    const std::size_t slash = pattern.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "." : pattern.substr(0, slash == 0 ? 1 : slash);
    const std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    struct Entry {
        unsigned long number;
        std::string name;
    };
    std::vector<Entry> found;
    if (DIR* d = ::opendir(platform::host_path(folder).c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (!wildcard_match(mask, name)) continue;
            // Jobs are numbers: any other name is not one of the queue's.
            const std::size_t dot = name.find('.');
            const std::string_view stem = name.substr(0, dot);
            if (stem.empty() || stem.size() > SMTP_JOB_NAME || dot == std::string_view::npos ||
                stem.find_first_not_of("0123456789") != std::string_view::npos)
                continue;
            found.push_back({std::stoul(std::string(stem)), std::string(name)});
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        return a.number != b.number ? a.number < b.number : a.name < b.name;
    });
    std::vector<std::string> names;
    names.reserve(found.size());
    for (Entry& e : found) names.push_back(std::move(e.name));
    return names;
}

void smtp_fwd(std::uint32_t target) {
    watch_process_ends();
    if (smtp_runner_flag) return;
    smtp_runner_flag = 1;
    kernel::Process* p = kernel::process_create(SMTP_RUNNER_NAME, SMTP_RUNNER_STACK, smtp_queue_run, 0,
                                                reinterpret_cast<void*>(static_cast<std::uintptr_t>(target)), nullptr, 0);
    if (!p) {
        timer_start_again();
        smtp_runner_flag = 0;
        return;
    }
    runner = p;
}

void smtp_queue_run(int, void* argument, void*) {
    const auto target = static_cast<ip::IpAddress>(reinterpret_cast<std::uintptr_t>(argument));
    runner = kernel::current_process;
    detail::trace(5, "smtp daemon entered, target = %s\n", ip::format_ip_address(target));
    if (kernel::heap_available() >= kernel::memory_threshold) {
        if (!smtp_settings.gateway_name.empty()) {
            const std::string name = smtp_settings.gateway_name;
            const ip::IpAddress a = domain::resolve_name(name);
            if (smtp_settings.gateway_name == name) smtp_settings.gateway = a;
        }
        scan(target);
        start_deliveries();
    }
    runner = nullptr;
    timer_start_again();
    smtp_runner_flag = 0;
}

void smtp_job_free(QueueJob* j) {
    free_recipients(&j->recipients);
    kernel::heap_free(j->host);
    kernel::heap_free(j->sender);
    kernel::heap_free(j);
}

void smtp_client_paths(SmtpClient* c, const char* name) {
    const std::size_t room = std::strlen(queue_folder()) + SMTP_JOB_NAME + 6;
    std::snprintf(c->text_path, room, "%s/%s.txt", queue_folder(), name);
    std::snprintf(c->control_path, room, "%s/%s.wrk", queue_folder(), name);
}

void smtp_client_free(SmtpClient* c) {
    if (!c) return;
    for (SmtpClient*& place : smtp_clients) {
        if (place == c) {
            place = nullptr;
            --smtp_client_count;
        }
    }
    if (c->text) std::fclose(c->text);
    if (c->next_text) std::fclose(c->next_text);
    while (QueueJob* j = c->jobs) {
        c->jobs = j->next;
        mail_unlock(queue_folder(), j->name);
        smtp_job_free(j);
    }
    smtp_transcript_clear(c);
    if (c->counted) --mail_activity;
    kernel::heap_free(c->out);
    kernel::heap_free(c->control_path);
    kernel::heap_free(c->text_path);
    kernel::heap_free(c->host);
    kernel::heap_free(c);
}

void smtp_transcript_add(SmtpClient* c, const char* format, ...) {
    if (c->transcript_lines >= SMTP_TRANSCRIPT_MAX) return;
    char text[SMTP_COMMAND_SIZE + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::size_t n = std::strlen(text);
    auto* line = static_cast<TranscriptLine*>(kernel::heap_alloc(sizeof(TranscriptLine) + n));
    if (!line) return;
    line->next = nullptr;
    std::memcpy(line->text, text, n + 1);
    if (c->transcript_last) c->transcript_last->next = line;
    else c->transcript = line;
    c->transcript_last = line;
    ++c->transcript_lines;
}

void smtp_transcript_clear(SmtpClient* c) {
    while (TranscriptLine* l = c->transcript) {
        c->transcript = l->next;
        kernel::heap_free(l);
    }
    c->transcript_last = nullptr;
    c->transcript_lines = 0;
}

namespace {

// A waiting notice's transcript: one line per line.
std::vector<std::string> read_waiting(const std::string& path) {
    std::vector<std::string> lines;
    std::FILE* f = console::file_open_guarded(path.c_str(), "rt");
    if (!f) return lines;
    char line[2 * SMTP_COMMAND_SIZE];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\r\n")] = 0;
        lines.emplace_back(line);
    }
    std::fclose(f);
    return lines;
}

bool write_waiting(const QueueJob* job, const std::vector<std::string>& lines) {
    const std::string temp = job_file(job, ".rtmp");
    mail_lock_note_temporary(queue_folder(), job->name, temp);
    std::FILE* f = console::file_open_guarded(temp.c_str(), "wb");
    if (!f) return false;
    for (const std::string& l : lines) std::fprintf(f, "%s\n", l.c_str());
    bool ok = sync_stream(f);
    ok = std::fclose(f) == 0 && ok;
    ok = ok && platform::file_replace(temp, job_file(job, ".ret")) == 0;
    if (!ok) ::unlink(platform::host_path(temp).c_str());
    return ok;
}

} // namespace

bool smtp_return_waits(const QueueJob* job) { return path_exists(job_file(job, ".ret")); }

SmtpReturn smtp_return_job(SmtpClient* c, QueueJob* job) {
    detail::trace(5, "smtp job %s returned to sender\n", c->control_path);
    const std::string waiting = job_file(job, ".ret");
    std::vector<std::string> lines = read_waiting(waiting);
    const std::size_t earlier = lines.size();
    for (const TranscriptLine* l = c->transcript; l; l = l->next) lines.emplace_back(l->text);
    if (!c->transcript) {
        // No transcript (no memory for it): the notice still says whom it failed.
        bool first = true;
        for (const RecipientEntry* r = job->recipients; r; r = r->next) {
            if (r->type != SMTP_REFUSED) continue;
            if (first) lines.push_back(std::string("While talking to ") + (c->host ? c->host : "") + ":");
            first = false;
            lines.push_back(std::string("Not delivered to <") + r->address + ">");
        }
    }
    if (!job->sender || !job->sender[0]) {
        // A notice itself (the empty sender) is never returned.
        console::log_event(-1, "smtp: job %s not delivered; it has no sender to return it to", job->name);
        ::unlink(platform::host_path(waiting).c_str());
        return SmtpReturn::returned;
    }
    std::FILE* text = console::file_open_guarded(c->text_path, "rt");
    // A text lost for good: the notice goes without it.
    if (!text && file_missing(c->text_path)) text = spool_temporary();
    bool for_now = true;
    int r = -1;
    if (text) {
        std::vector<const char*> texts;
        texts.reserve(lines.size());
        for (const std::string& l : lines) texts.push_back(l.c_str());
        r = send_notice(text, job->sender, texts.data(), static_cast<int>(texts.size()), true, &for_now);
        std::fclose(text);
    }
    if (r == 0 || !for_now) {
        if (r == 0) console::log_event(-1, "SMTP returned job %s to %s", job->name, job->sender);
        else console::log_event(-1, "smtp: job %s: %s takes no failed-mail notice; given up", job->name, job->sender);
        ::unlink(platform::host_path(waiting).c_str());
        return SmtpReturn::returned;
    }
    const bool only_earlier = lines.size() == earlier && path_exists(waiting);
    if (only_earlier && smtp_job_expired(platform::calendar_time(), text_time_of(waiting.c_str()))) {
        // A notice waits no longer than mail does.
        console::log_event(-1, "smtp: job %s: failed-mail notice to %s not queued for %d hour(s); given up", job->name,
                           job->sender, static_cast<int>(smtp_settings.dtimeout));
        ::unlink(platform::host_path(waiting).c_str());
        return SmtpReturn::returned;
    }
    if (!only_earlier && !write_waiting(job, lines)) {
        console::log_event(-1, "smtp: job %s: failed-mail notice to %s not queued; its recipients stay", job->name,
                           job->sender);
        return SmtpReturn::failed;
    }
    console::log_event(-1, "smtp: job %s: failed-mail notice to %s not queued; kept for the next run", job->name,
                       job->sender);
    return SmtpReturn::kept;
}

bool smtp_rewrite_control(const QueueJob& job) {
    const std::string base = std::string(queue_folder()) + "/" + job.name;
    const std::string temp = base + ".wtmp";
    mail_lock_note_temporary(queue_folder(), job.name, temp);
    std::FILE* f = console::file_open_guarded(temp.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "%s\n%s\n", job.host, job.sender);
    // The list runs backwards through the file: written in the file's order.
    std::vector<const char*> left;
    for (const RecipientEntry* r = job.recipients; r; r = r->next)
        if (r->type != SMTP_DELIVERED && r->type != SMTP_REFUSED) left.push_back(r->address);
    for (auto it = left.rbegin(); it != left.rend(); ++it) std::fprintf(f, "%s\n", *it);
    bool ok = sync_stream(f);
    ok = std::fclose(f) == 0 && ok;
    ok = ok && platform::file_replace(temp, base + ".wrk") == 0;
    if (!ok) ::unlink(platform::host_path(temp).c_str());
    return ok;
}

void smtp_delete_job(const QueueJob& job) {
    ::unlink(platform::host_path(job_file(&job, ".wrk")).c_str());
    ::unlink(platform::host_path(job_file(&job, ".txt")).c_str());
    ::unlink(platform::host_path(job_file(&job, ".ret")).c_str());
    platform::file_change_made();
}

bool smtp_job_expired(std::int64_t now, std::int64_t text_time) {
    if (smtp_settings.dtimeout <= 0 || text_time < 0) return false;
    const std::int32_t limit = static_cast<std::int32_t>(smtp_settings.dtimeout) * 3600;
    return now - text_time > limit;
}

void smtp_client_reset() {
    for (SmtpClient* c : smtp_clients)
        if (c) smtp_client_free(c);
    smtp_client_count = 0;
    smtp_runner_flag = 0;
    runner = nullptr;
    kernel::timer_stop(&smtp_queue_timer);
    kernel::timer_set(&smtp_queue_timer, 0);
    smtp_timer_period = 0;
    smtp_client_hooks = SmtpClientHooks{};
}

} // namespace quoll::mail
