// The delivery process "smtp_send": one connection to a destination, the
// client dialogue for each of its jobs, and the end of every job: sent,
// returned to its sender, or kept (with only the recipients still to go).
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "domain/resolver.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "mail/detail/mail_text.h"
#include "mail/mail_files.h"
#include "mail/smtp_client.h"
#include "mail/smtp_settings.h"
#include "mail/smtp_wire.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::mail {

namespace {

using namespace sock;

constexpr std::uint16_t SMTP_PORT = 25;
constexpr std::uint32_t MINUTE_MS = 60 * 1000;
// A reply line: 255 characters, its line end and the end of the text.
constexpr int REPLY_LINE = 256;
// Message text is read in pieces of this size and goes out in sends of at
// most OUT_SIZE bytes; the end of the last one may carry the next job's
// commands (at most ENVELOPE_ROOM bytes of them).
constexpr std::size_t TEXT_PIECE = 4096;
constexpr std::size_t ENVELOPE_ROOM = 4096;
constexpr std::size_t OUT_SIZE = 16384;
constexpr std::size_t OUT_ROOM = OUT_SIZE + ENVELOPE_ROOM + TextEncoder::FINISH_ROOM;

constexpr std::uint8_t PENDING = SMTP_PENDING;
constexpr std::uint8_t ACCEPTED = SMTP_ACCEPTED;
constexpr std::uint8_t DEFERRED = SMTP_DEFERRED;
constexpr std::uint8_t REFUSED = SMTP_REFUSED;
constexpr std::uint8_t DELIVERED = SMTP_DELIVERED;

// What a reply is waited for: with "smtp t4" 0 the limits of RFC 5321
// 4.5.3.2 hold, else t4 for every reply.
enum class Wait { greeting, command, data, end_of_text };

std::uint32_t reply_limit(Wait w) {
    if (smtp_settings.t4 > 0) return static_cast<std::uint32_t>(smtp_settings.t4) * 1000u;
    switch (w) {
    case Wait::data: return 2 * MINUTE_MS;
    case Wait::end_of_text: return 10 * MINUTE_MS;
    default: return 5 * MINUTE_MS;
    }
}

// A block sent that the peer does not take within this ends the connection.
std::uint32_t send_limit() {
    return smtp_settings.t4 > 0 ? static_cast<std::uint32_t>(smtp_settings.t4) * 1000u : 3 * MINUTE_MS;
}

void alarm_off() {
    const int saved = errno;
    kernel::alarm_set(0);
    errno = saved;
}

const char* folder() { return console::path_setting(console::MAILQDIR); }

bool address_fits(const char* address) { return std::strlen(address) <= SMTP_ADDRESS_MAX; }

int open_socket(ip::IpAddress address, const char** reason) {
    *reason = nullptr;
    if (smtp_client_hooks.connect) return smtp_client_hooks.connect(address, reason);
    int s = sock_create(AF_INTERNET, 0, 0);
    if (s < 0) {
        *reason = error_text(errno);
        return -1;
    }
    sock_set_mode(s, 1);
    sock_set_flush_char(s, -1);
    kernel::alarm_set(smtp_settings.t4 > 0 ? static_cast<std::uint32_t>(smtp_settings.t4) * 1000u : 0);
    SocketAddressRecord to{};
    to.family = AF_INTERNET;
    to.port = SMTP_PORT;
    to.address = address;
    const int r = sock_connect(s, &to, sizeof to);
    const int error = errno;
    alarm_off();
    if (r == 0) {
        // Commands and replies: each block goes at once, never held back
        // for the peer's acknowledgement of the one before.
        sock_set_nodelay(s, 1);
        return s;
    }
    const char* why = sock_error_text(s);
    *reason = why ? why : error_text(error);
    sock_shutdown(s, 2);
    sock_close(s);
    return -1;
}

class Delivery {
public:
    explicit Delivery(SmtpClient& c) : c_(c) {}
    void run();

private:
    SmtpClient& c_;
    bool connected_ = false;
    bool stuck_ = false; // a send the peer did not take in time: no QUIT follows
    bool batch_ = false;
    bool pipelining_ = false;
    bool reading_ehlo_ = false;
    // The current job: its text's time, whether its commands went with
    // the last text.
    std::int64_t text_time_ = -1;
    bool envelope_sent_ = false;
    bool job_started_ = false;
    // The peer may still hold the last transaction (its text was not
    // taken: Postfix keeps it after an end-of-data refusal), so RSET first.
    bool reset_first_ = false;
    std::int64_t next_time_ = -1;
    // A reply of 500 or more came (whether or not its transcript line had
    // room): a refusal of the dialogue is the current job's.
    bool refused_ = false;

    bool connect();
    bool greet();
    bool open_text();
    bool deliver(QueueJob& job);
    bool send_text(QueueJob& job);
    void finish(QueueJob& job);
    void give_up_untried(QueueJob& job);
    void closing();

    void set_last(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void command(const char* format, ...) __attribute__((format(printf, 2, 3)));
    std::size_t envelope_into(char* out, std::size_t room, const QueueJob& job);
    bool flush();
    bool send_out(std::size_t n);
    int read_reply(Wait w, bool record = true);
    bool pass_over_rest();
    bool next_transaction();
    void pop_current();
};

// ---- Commands and replies ------------------------------------------------------------------

void Delivery::set_last(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(c_.line, sizeof c_.line, format, args);
    va_end(args);
}

void Delivery::command(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(c_.line, sizeof c_.line, format, args);
    va_end(args);
    detail::trace(1, "smtp sent: %s", c_.line);
    sock_puts(c_.socket, c_.line);
}

// Commands wait in the socket's output; they go as one block.
bool Delivery::flush() {
    kernel::alarm_set(send_limit());
    const int r = sock_flush(c_.socket);
    alarm_off();
    stuck_ = stuck_ || r < 0;
    return r >= 0;
}

bool Delivery::send_out(std::size_t n) {
    kernel::alarm_set(send_limit());
    const int r = sock_send(c_.socket, c_.out, static_cast<int>(n), 0);
    alarm_off();
    stuck_ = stuck_ || r < 0;
    return r >= 0;
}

// The rest of a reply line longer than the buffer: read to its end and
// dropped, so that it never passes for a line of its own.
bool Delivery::pass_over_rest() {
    char rest[REPLY_LINE];
    for (;;) {
        const int n = sock_get_line(c_.socket, rest, sizeof rest);
        if (n < 0) return false;
        if (n > 0 && rest[n - 1] == '\n') return true;
    }
}

// The code of the next reply, or -1 when it did not come whole in time.
// All its lines together are allowed the limit; replies of 500 or more go
// into the transcript (record), after the command they answer.
int Delivery::read_reply(Wait w, bool record) {
    if (!flush()) return -1;
    kernel::alarm_set(reply_limit(w));
    int code = -1;
    char line[REPLY_LINE];
    for (;;) {
        const int n = sock_get_line(c_.socket, line, sizeof line);
        if (n < 0) {
            code = -1;
            break;
        }
        if ((n == 0 || line[n - 1] != '\n') && !pass_over_rest()) {
            code = -1;
            break;
        }
        line[std::strcspn(line, "\r\n")] = 0;
        const std::string_view text(line);
        code = reply_code(text);
        detail::trace(1, "smtpcli recv: %s\n", line);
        if (reading_ehlo_ && ehlo_offers(text, "PIPELINING")) pipelining_ = true;
        if (code >= 500 && record) {
            refused_ = true;
            if (!c_.transcript) smtp_transcript_add(&c_, "While talking to %s:", c_.host);
            if (c_.line[0]) {
                c_.line[std::strcspn(c_.line, "\r\n")] = 0;
                smtp_transcript_add(&c_, ">>> %s", c_.line);
                c_.line[0] = 0;
            }
            smtp_transcript_add(&c_, "<<< %s", line);
        }
        if (!reply_continues(text) && code >= 200) break;
    }
    alarm_off();
    return code;
}

// A job none of whose recipients was taken is over; the connection goes on
// with the next one once the transaction is reset. (Ending it there would
// keep every later job of the destination waiting behind one that is
// refused or deferred again at each run.)
bool Delivery::next_transaction() {
    command("RSET\n");
    const int code = read_reply(Wait::command);
    reset_first_ = false;
    return code >= 0 && code < 400;
}

// ---- Connecting ------------------------------------------------------------------------------

bool Delivery::connect() {
    detail::trace(1, "SMTP client Trying...\n");
    const char* reason = nullptr;
    c_.socket = open_socket(c_.destination, &reason);
    if (c_.socket >= 0) return true;
    const ip::IpAddress gateway = smtp_settings.gateway;
    if (smtp_settings.usemx && c_.destination != gateway && c_.destination != primary_address()) {
        std::uint32_t table[domain::MAIL_HOSTS];
        if (domain::resolve_mail_hosts(c_.host, c_.destination, table) > 0) {
            detail::trace(1, "SMTP client trying MX...\n");
            for (int i = 0; i < domain::MAIL_HOSTS && table[i]; ++i) {
                // An exchanger that is this host ends the walk: the mail is ours then.
                if (own_address(table[i])) break;
                c_.destination = table[i];
                c_.socket = open_socket(table[i], &reason);
                if (c_.socket >= 0) return true;
            }
        }
    }
    if (smtp_settings.t4 != 0 && gateway && c_.destination != gateway && !own_address(gateway)) {
        c_.destination = gateway;
        detail::trace(1, "SMTP client Trying gateway...\n");
        c_.socket = open_socket(gateway, &reason);
        if (c_.socket >= 0) return true;
        detail::trace(1, "Connect failed: %s\n", reason ? reason : "");
        SocketAddressRecord to{};
        to.family = AF_INTERNET;
        to.port = SMTP_PORT;
        to.address = gateway;
        console::log_event(-1, "SMTP %s Connect failed: %s", sock_address_text(&to, sizeof to), reason ? reason : "");
    }
    return false;
}

// The greeting, then HELO; with batching EHLO, whose reply tells whether
// commands may go together (RFC 2920): an EHLO refused is answered with
// HELO, and the refusal is not the job's.
bool Delivery::greet() {
    int code = read_reply(Wait::greeting);
    if (code < 0 || code >= 400) return false;
    if (batch_) {
        pipelining_ = false;
        reading_ehlo_ = true;
        command("EHLO %s\n", detail::this_host());
        code = read_reply(Wait::command, false);
        reading_ehlo_ = false;
        if (code < 0) return false;
        if (code < 400) return true;
        if (code < 500) return false;
        pipelining_ = false;
    }
    command("HELO %s\n", detail::this_host());
    code = read_reply(Wait::command);
    return code >= 0 && code < 400;
}

// ---- A job ----------------------------------------------------------------------------------

// The current job is released: its lock, its records; the next one is current.
void Delivery::pop_current() {
    QueueJob* job = c_.jobs;
    if (!job) return;
    c_.jobs = job->next;
    if (!c_.jobs) c_.last_job = nullptr;
    mail_unlock(folder(), job->name);
    smtp_job_free(job);
    job_started_ = false;
    if (c_.jobs) smtp_client_paths(&c_, c_.jobs->name);
}

bool Delivery::open_text() {
    if (c_.text) std::fclose(c_.text);
    c_.text = nullptr;
    if (c_.next_text) {
        c_.text = c_.next_text;
        c_.next_text = nullptr;
        text_time_ = next_time_;
        return true;
    }
    c_.text = console::file_open_guarded(c_.text_path, "rb");
    text_time_ = c_.text ? platform::file_modified_time(c_.text) : -1;
    return c_.text != nullptr;
}

// MAIL, RCPT and DATA of a job as they go out, for a group sent with the
// text before it; 0 when they do not fit.
std::size_t Delivery::envelope_into(char* out, std::size_t room, const QueueJob& job) {
    std::size_t n = 0;
    auto add = [&](const char* format, const char* value) {
        if (n >= room) return;
        char text[SMTP_COMMAND_SIZE];
        int m = std::snprintf(text, sizeof text, format, value);
        if (m < 0 || n + static_cast<std::size_t>(m) + 1 > room) {
            n = room;
            return;
        }
        detail::trace(1, "smtp sent: %s", text);
        std::memcpy(out + n, text, static_cast<std::size_t>(m) - 1);
        n += static_cast<std::size_t>(m) - 1;
        out[n++] = '\r';
        out[n++] = '\n';
    };
    // A sender or recipient that cannot be sent makes the job go alone.
    if (!address_fits(job.sender)) return 0;
    for (const RecipientEntry* r = job.recipients; r; r = r->next)
        if (!address_fits(r->address)) return 0;
    std::size_t needed = 48 + std::strlen(job.sender);
    for (const RecipientEntry* r = job.recipients; r; r = r->next) needed += 13 + std::strlen(r->address);
    if (needed > room) return 0;
    // Whether this text is taken is not known yet: the next transaction
    // starts clean whatever the peer makes of it.
    add("%sRSET\n", "");
    add("MAIL FROM:<%s>\n", job.sender);
    for (const RecipientEntry* r = job.recipients; r; r = r->next) add("RCPT TO:<%s>\n", r->address);
    add("%sDATA\n", "");
    return n <= room ? n : 0;
}

// The text with its dots, its end, and (commands going together) the next
// job's commands, when its text opens.
bool Delivery::send_text(QueueJob& job) {
    if (!c_.out) c_.out = static_cast<char*>(kernel::heap_alloc(OUT_ROOM));
    if (!c_.out) return false;
    TextEncoder encoder;
    char piece[TEXT_PIECE];
    std::size_t used = 0;
    for (;;) {
        const std::size_t n = std::fread(piece, 1, sizeof piece, c_.text);
        if (n == 0) break;
        if (used + TextEncoder::room(n) > OUT_SIZE) {
            if (!send_out(used)) return false;
            used = 0;
        }
        used += encoder.encode(std::span<const char>(piece, n), c_.out + used);
    }
    // A text that cannot be read to its end is never ended as if it were whole.
    const bool whole = !std::ferror(c_.text);
    std::fclose(c_.text);
    c_.text = nullptr;
    if (!whole) return false;
    used += encoder.finish(c_.out + used);
    detail::trace(1, "smtp sent: %s", encoder.line_start() ? ".\n" : "\n.\n");
    envelope_sent_ = false;
    QueueJob* next = job.next;
    if (pipelining_ && next) {
        smtp_client_paths(&c_, next->name);
        c_.next_text = console::file_open_guarded(c_.text_path, "rb");
        if (c_.next_text) {
            next_time_ = platform::file_modified_time(c_.next_text);
            const std::size_t n = envelope_into(c_.out + used, ENVELOPE_ROOM, *next);
            used += n;
            envelope_sent_ = n > 0;
        }
        smtp_client_paths(&c_, job.name);
    }
    // The last command is the end of the text, whatever went with it.
    set_last(".\n");
    return send_out(used);
}

// The job's dialogue up to the reply to its text; false when the
// connection ends with it.
bool Delivery::deliver(QueueJob& job) {
    job_started_ = true;
    const bool sent_before = envelope_sent_;
    envelope_sent_ = false;
    auto refuse = [&](std::uint8_t from) {
        for (RecipientEntry* r = job.recipients; r; r = r->next)
            if (r->type == from) r->type = REFUSED;
    };
    // What cannot be sent whole is refused here, never cut.
    if (!address_fits(job.sender)) {
        if (!c_.transcript) smtp_transcript_add(&c_, "While talking to %s:", c_.host);
        smtp_transcript_add(&c_, "Sender address longer than 256 octets: <%.60s...>", job.sender);
        refuse(PENDING);
        return true;
    }
    bool any = false;
    for (RecipientEntry* r = job.recipients; r; r = r->next) {
        if (address_fits(r->address)) {
            any = true;
            continue;
        }
        if (!c_.transcript) smtp_transcript_add(&c_, "While talking to %s:", c_.host);
        smtp_transcript_add(&c_, "Recipient address longer than 256 octets: <%.60s...>", r->address);
        r->type = REFUSED;
    }
    if (!any) return true;

    int code;
    bool accepted = false;
    if (sent_before) {
        set_last("RSET\n");
        code = read_reply(Wait::command, false);
        if (code < 0 || code >= 400) return false;
        reset_first_ = false;
    } else if (reset_first_) {
        if (!next_transaction()) return false;
    }
    if (pipelining_ && !sent_before) {
        command("MAIL FROM:<%s>\n", job.sender);
        for (RecipientEntry* r = job.recipients; r; r = r->next)
            if (r->type == PENDING) command("RCPT TO:<%s>\n", r->address);
        command("DATA\n");
    }
    // Pipelined, the commands are out already: each reply is read against
    // the command it answers.
    const auto say = [this](const char* line, const char* address) {
        if (pipelining_) set_last(line, address);
        else command(line, address);
    };
    say("MAIL FROM:<%s>\n", job.sender);
    code = read_reply(Wait::command);
    if (code < 0) return false;
    if (code >= 400) {
        if (code >= 500) refuse(PENDING);
        return false;
    }
    for (RecipientEntry* r = job.recipients; r; r = r->next) {
        if (r->type != PENDING) continue;
        say("RCPT TO:<%s>\n", r->address);
        code = read_reply(Wait::command);
        if (code < 0) return false;
        r->type = code < 400 ? ACCEPTED : code < 500 ? DEFERRED : REFUSED;
        accepted = accepted || code < 400;
    }
    if (pipelining_) {
        set_last("DATA\n");
    } else {
        if (!accepted) return next_transaction();
        command("DATA\n");
    }
    code = read_reply(Wait::data);
    if (code < 0) return false;
    if (!accepted) {
        // DATA taken with no one to send to: an empty text ends it.
        if (code < 400) {
            command(".\n");
            if (read_reply(Wait::end_of_text) < 0) return false;
        }
        return next_transaction();
    }
    if (code >= 400) {
        if (code >= 500) refuse(ACCEPTED);
        return false;
    }
    if (!send_text(job)) return false;
    code = read_reply(Wait::end_of_text);
    if (code < 0) return false;
    reset_first_ = code < 200 || code >= 300;
    for (RecipientEntry* r = job.recipients; r; r = r->next) {
        if (r->type != ACCEPTED) continue;
        if (code >= 200 && code < 300) r->type = DELIVERED;
        else if (code >= 400 && code < 500) r->type = DEFERRED;
        else if (code >= 500) r->type = REFUSED;
    }
    return true;
}

// The end of the current job: recipients delivered, refused (returned to
// the sender with the transcript) or still to go (kept in the queue, also
// beside others that were delivered or refused). A refused one whose
// notice cannot be queued stays too: with the notice waiting in n.ret, or
// (not even that) in the control file, to be tried again. The job goes
// only once no one is left.
void Delivery::finish(QueueJob& job) {
    auto still_to_go = [](const RecipientEntry* r) {
        return r->type == PENDING || r->type == ACCEPTED || r->type == DEFERRED;
    };
    int remaining = 0;
    for (RecipientEntry* r = job.recipients; r; r = r->next)
        if (still_to_go(r)) ++remaining;
    if (remaining > 0) {
        std::int64_t t = text_time_;
        if (t < 0) {
            if (std::FILE* f = console::file_open_guarded(c_.text_path, "rb")) {
                t = platform::file_modified_time(f);
                std::fclose(f);
            }
        }
        if (smtp_job_expired(platform::calendar_time(), t)) {
            smtp_transcript_add(&c_, SMTP_GIVE_UP, static_cast<int>(smtp_settings.dtimeout));
            for (RecipientEntry* r = job.recipients; r; r = r->next)
                if (still_to_go(r)) r->type = REFUSED;
        }
    }
    int delivered = 0;
    int refused = 0;
    remaining = 0;
    for (const RecipientEntry* r = job.recipients; r; r = r->next) {
        if (r->type == DELIVERED) ++delivered;
        else if (r->type == REFUSED) ++refused;
        else ++remaining;
    }
    SmtpReturn returned = SmtpReturn::returned;
    if (refused > 0 || smtp_return_waits(&job)) returned = smtp_return_job(&c_, &job);
    if (returned == SmtpReturn::failed) {
        for (RecipientEntry* r = job.recipients; r; r = r->next)
            if (r->type == REFUSED) r->type = DEFERRED;
        remaining += refused;
        refused = 0;
    }
    if (delivered > 0)
        console::log_event(c_.socket, "SMTP sent job %s To: %s From: %s", job.name,
                           job.recipients ? job.recipients->address : "", job.sender);
    if (remaining > 0 || returned == SmtpReturn::kept) {
        if (delivered + refused > 0 && !smtp_rewrite_control(job))
            console::log_event(-1, "smtp: job %s: control file not rewritten; its recipients stay", job.name);
    } else {
        smtp_delete_job(job);
    }
    smtp_transcript_clear(&c_);
    refused_ = false;
    text_time_ = -1;
}

// A job not reached on this connection: given up when older than the
// delivery timeout.
void Delivery::give_up_untried(QueueJob& job) {
    if (smtp_settings.dtimeout <= 0) return;
    smtp_client_paths(&c_, job.name);
    text_time_ = -1;
    std::int64_t t = -1;
    if (std::FILE* f = console::file_open_guarded(c_.text_path, "rb")) {
        t = platform::file_modified_time(f);
        std::fclose(f);
    }
    if (!smtp_job_expired(platform::calendar_time(), t)) return;
    text_time_ = t;
    finish(job);
}

void Delivery::closing() {
    if (connected_ && !stuck_) {
        command("QUIT\n");
        flush();
    }
    if (QueueJob* current = c_.jobs) {
        if (refused_ && !job_started_) {
            // A refusal of the dialogue itself (greeting, HELO) is the current job's.
            for (RecipientEntry* r = current->recipients; r; r = r->next)
                if (r->type == PENDING) r->type = REFUSED;
        }
        if (refused_ || job_started_) {
            finish(*current);
            pop_current();
        }
    }
    // The jobs not reached stay, unless they are too old to wait longer.
    for (QueueJob* j = c_.jobs; j; j = j->next) give_up_untried(*j);
    if (connected_) {
        sock_close(c_.socket);
        c_.socket = -1;
    }
}

void Delivery::run() {
    if (!connect()) {
        ++mail_activity;
        c_.counted = true;
        closing();
        return;
    }
    connected_ = true;
    sock_owner(c_.socket, kernel::current_process);
    detail::trace(1, "Connected\n");
    ++mail_activity;
    c_.counted = true;
    batch_ = smtp_settings.batch != 0;
    if (!greet()) {
        closing();
        return;
    }
    while (QueueJob* job = c_.jobs) {
        if (open_text()) {
            if (!deliver(*job)) break;
            finish(*job);
        }
        pop_current();
        if (c_.jobs) detail::trace(5, "sending job %s\n", c_.jobs->name);
    }
    closing();
}

} // namespace

void smtp_send_task(int, void* argument, void*) {
    auto* c = static_cast<SmtpClient*>(argument);
    c->busy = 1;
    {
        Delivery d(*c);
        d.run();
    }
    c->busy = 0;
    smtp_client_free(c);
}

} // namespace quoll::mail
