// The SMTP client and queue runner: "smtp_fwd" scans the mail queue and
// groups its jobs by the address of the host that should take them; one
// "smtp_send" process per address delivers its jobs over one connection.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ip/address.h"
#include "kernel/timer.h"
#include "mail/mail_delivery.h"

namespace quoll::kernel { struct Process; }

namespace quoll::mail {

constexpr const char* SMTP_RUNNER_NAME = "smtp_fwd";
constexpr unsigned SMTP_RUNNER_STACK = 2048;
constexpr const char* SMTP_SENDER_NAME = "smtp_send";
constexpr unsigned SMTP_SENDER_STACK = 1536;
constexpr int SMTP_CLIENT_PLACES = 10;
// A job's name: the control file's name up to its '.', at most 13 characters.
constexpr int SMTP_JOB_NAME = 13;
// A command with a whole RFC 5321 path (256 octets, 4.5.3.1.3) and its words.
constexpr int SMTP_COMMAND_SIZE = 300;
// The longest address sent: its path, with the angle brackets, fits 256 octets.
constexpr int SMTP_ADDRESS_MAX = 254;
// Lines of a job's transcript kept; a peer's endless refusal adds no more.
constexpr int SMTP_TRANSCRIPT_MAX = 200;

// A recipient's state in a delivery, kept in its entry's type.
enum : std::uint8_t {
    SMTP_PENDING = RECIPIENT_REMOTE,
    SMTP_ACCEPTED = 3,
    SMTP_DEFERRED = 4,
    SMTP_REFUSED = 5,
    SMTP_DELIVERED = 6
};

// One queued job of a client (a heap block, as are its texts).
struct QueueJob {
    QueueJob* next;
    char name[SMTP_JOB_NAME + 1];
    char* host;   // line 1 of the control file, for rewriting it
    char* sender; // line 2 (may be empty)
    // Type 2 entries, one per further line; the list grows at the front, so
    // it holds them in the reverse order of the file.
    RecipientEntry* recipients;
};

struct TranscriptLine {
    TranscriptLine* next;
    char text[1];
};

// One per destination address and queue run, zero-filled when made (a heap
// block); the delivery process frees it at its end.
struct SmtpClient {
    int socket; // -1 while there is no connection
    // The address connected to: the route's, or an MX host's or the
    // gateway's once those are tried.
    ip::IpAddress destination;
    // The address the scan grouped the jobs by.
    ip::IpAddress route;
    char* host;         // line 1 of the first job's control file
    char* control_path; // Mailqdir/<job>.wrk of the current job
    char* text_path;    // Mailqdir/<job>.txt
    char line[SMTP_COMMAND_SIZE]; // the last command sent
    std::FILE* text;    // the current job's text while it is open
    std::FILE* next_text; // the next job's, opened early to send its commands with this text
    char* out;          // what goes out in one send (text, its end, the next commands)
    QueueJob* jobs;     // in the order of the scan; the first is current
    QueueJob* last_job;
    TranscriptLine* transcript; // of the current job, in order
    TranscriptLine* transcript_last;
    int transcript_lines;
    std::uint16_t busy; // from the start of its delivery process to its end
    kernel::Process* process; // its delivery process, once made
    bool counted;       // in the mail activity count
};

// The client table, the clients in existence and the runner flag.
extern SmtpClient* smtp_clients[SMTP_CLIENT_PLACES];
extern int smtp_client_count;
extern std::uint16_t smtp_runner_flag;
// The queue timer: one-shot, started again at the end of every run.
extern kernel::Timer smtp_queue_timer;
// Its period in seconds as the "timer" subcommand gave it (0: never set).
extern std::uint32_t smtp_timer_period;

// Starts a queue run for every destination (target 0) or for the jobs
// whose route leads to one address; nothing while a run is in progress.
void smtp_fwd(std::uint32_t target);

// The queue run and the delivery process (process entries).
void smtp_queue_run(int, void* target, void*);
void smtp_send_task(int, void* client, void*);

// The names of the queue's control files ("*.wrk" of a job number), in the
// queue's own order: by number, as the jobs were made.
std::vector<std::string> smtp_queue_names();

// A client's end: it leaves the table, its jobs' locks are released and
// everything it holds is freed. Its socket is left to its owner.
void smtp_client_free(SmtpClient* c);
// A job's records are freed (its lock stays as it is).
void smtp_job_free(QueueJob* job);
// The client's text and control paths become those of the job name.
void smtp_client_paths(SmtpClient* c, const char* job_name);
// The current job's transcript gains a line (at most SMTP_TRANSCRIPT_MAX).
void smtp_transcript_add(SmtpClient* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void smtp_transcript_clear(SmtpClient* c);

// Returns the job to its sender: a failed-mail notice with the transcript
// of an earlier try whose notice could not be queued (n.ret), then the
// client's (or, without one, a line per refused recipient).
//   returned: the notice is queued, or no one can have it (the empty
//             sender; an address that takes no mail: logged); n.ret is gone.
//   kept:     it could not be queued for now; its transcript waits in n.ret
//             for the next run (logged).
//   failed:   not even that: the refused recipients stay in the job.
enum class SmtpReturn { returned, kept, failed };
SmtpReturn smtp_return_job(SmtpClient* c, QueueJob* job);
// Whether a notice of the job waits in n.ret.
bool smtp_return_waits(const QueueJob* job);
// The control file with only the recipients neither delivered nor refused
// (none when only its notice waits), written aside and put in place in one
// step; the text is left as it is, so the delivery timeout still counts
// from when the job was queued.
bool smtp_rewrite_control(const QueueJob& job);
// A finished job's files go, the control file first: a text without one is
// never a job.
void smtp_delete_job(const QueueJob& job);
// Whether the job's text is older than the delivery timeout (never with
// dtimeout 0); now and the text's time in calendar seconds.
bool smtp_job_expired(std::int64_t now, std::int64_t text_time);
constexpr const char* SMTP_GIVE_UP = " >>> Your message could not be delivered for %d hour(s); giving up!";

// What tests put in place of the network.
struct SmtpClientHooks {
    // Opens a connection to port 25 of the address: a socket in text mode,
    // or -1 (with the reason in reason when it can say).
    int (*connect)(ip::IpAddress address, const char** reason) = nullptr;
};
extern SmtpClientHooks smtp_client_hooks;

// Back to the start: no clients, no run, the timer stopped (tests).
void smtp_client_reset();

// The "smtp" subcommands of the queue.
int smtp_gateway_command(int argc, char** argv, void* context);
int smtp_kick_command(int argc, char** argv, void* context);
int smtp_kill_command(int argc, char** argv, void* context);
int smtp_list_command(int argc, char** argv, void* context);
int smtp_timer_command(int argc, char** argv, void* context);

} // namespace quoll::mail
