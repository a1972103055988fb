/*
 * Carries a message from one address to mailboxes and queue files. mail_file rewrites and
 * classifies the address, expands it into a recipient list and either queues the message for this
 * host's own server or passes the list to deliver_message, which writes one job per remote host
 * and then appends to the local mailboxes. Jobs and mailboxes are written under a lock by name,
 * and a failed write is cut back or unlinked. One open message stream serves several readings, so
 * it has to be rewound before each new one. Notices come back in through mail_file with an empty
 * sender.
 */
#include "mail/mail_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "domain/resolver.h"
#include "ip/access.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "link/interface.h"
#include "mail/detail/mail_text.h"
#include "mail/mail_date.h"
#include "mail/mail_files.h"
#include "mail/mail_header.h"
#include "mail/mail_index.h"
#include "mail/mail_match.h"
#include "mail/smtp_settings.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::mail {

namespace {

constexpr int FILE_LINE = 256;
constexpr std::size_t BLOCK = 4096;
constexpr int MAX_REWRITE_PASSES = 10;
constexpr int FREE_NUMBER_TRIES = 1000;

// A null pointer counts as the empty text, so null and "" are equal.
bool same_text_ignoring_case(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }

std::string time_text_now() {
    std::time_t now = static_cast<std::time_t>(platform::calendar_time());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    console::time_text(text, sizeof text, local);
    // Takes exactly 24 characters without looking for a terminator, so console::time_text has to
    // fill at least that many.
    return std::string(text, 24);
}

// The local name rule: letters, digits, '.', '\', '/' and a few marks; no
// blank, no byte above 127, no leading '!'. A name with no mailbox in it
// (empty, or ending in a folder separator) is refused too.
bool local_name_ok(const std::string& name) {
    static const char* const MARKS = "!#$%&'()-@^_`{}~./\\";
    if (name.empty() || name[0] == '!') return false;
    char last = name.back();
    if (last == '.' || last == '/' || last == '\\') return false;
    for (unsigned char c : name) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr also finds the NUL that ends MARKS, so a zero byte needs its own test or it would
        // pass as a mark.
        if (!letter && (c == 0 || !std::strchr(MARKS, c))) return false;
    }
    return true;
}

// Cuts at the first '@', while classify_address and deliver_message split at the last: "a@b@c"
// gives "a" here.
std::string cut_at_at(const char* address) {
    std::string name = address;
    if (std::size_t at = name.find('@'); at != std::string::npos) name.resize(at);
    return name;
}

// Rewinds and copies the rest of from into to, yielding after each block.
bool copy_rest(std::FILE* from, std::FILE* to) {
    char block[BLOCK];
    for (;;) {
        std::size_t n = std::fread(block, 1, sizeof block, from);
        if (n > 0 && std::fwrite(block, 1, n, to) != n) return false;
        // A short read is the end of the file or an error, and ferror tells which. A file of
        // exactly 4096 bytes takes a second, empty read to end.
        if (n < sizeof block) return !std::ferror(from);
        kernel::event_wait(nullptr);
    }
}

// ---- Queue and route jobs ---------------------------------------------------------------

struct JobFiles {
    std::string folder;
    std::string number;
    // Folder "q" and number "17" give "q/17.txt" for ".txt"; an empty ext gives the bare stem
    // "q/17".
    std::string path(const char* ext) const { return folder + "/" + number + ext; }
};

// A number no file of the folder uses yet, with its lock taken.
bool take_job_number(const char* folder, JobFiles& job) {
    job.folder = folder;
    for (int i = 0; i < FREE_NUMBER_TRIES; ++i) {
        job.number = std::to_string(mail_sequence());
        bool used = false;
        // A single leftover of any of these kinds rules the number out, so a new job can't
        // overwrite files of an older one.
        for (const char* ext : {".txt", ".wrk", ".lck", ".ttmp", ".wtmp", ".ret", ".rtmp"}) used = used || path_exists(job.path(ext));
        // A lock that can't be had counts like a used number: the loop moves on to the next one.
        if (used || mail_lock(folder, job.number.c_str()) != 0) continue;
        mail_lock_note_temporary(folder, job.number.c_str(), job.path(".ttmp"));
        mail_lock_note_temporary(folder, job.number.c_str(), job.path(".wtmp"));
        mail_lock_note_job(folder, job.number.c_str(), job.path(""));
        // The lock stays with the caller, who has to give it back with mail_unlock whether or not
        // the job gets written.
        return true;
    }
    return false;
}

std::FILE* open_new(const std::string& dos_path) {
    int fd = platform::host_open(platform::host_path(dos_path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    // Once fdopen succeeds the stream owns fd and fclose closes it; only on failure does it have
    // to be closed here.
    if (!f) ::close(fd);
    return f;
}

// Writes a job's two files under temporary names and puts them in place,
// the control file last, so that a job is seen whole or not at all.
template <typename Text, typename Control>
bool write_job(const JobFiles& job, Text write_text, Control write_control) {
    const std::string text_temp = job.path(".ttmp");
    const std::string control_temp = job.path(".wtmp");
    bool ok = false;
    if (std::FILE* t = open_new(text_temp)) {
        ok = write_text(t) && sync_stream(t);
        // fclose stands first so that the stream is closed after a failed write too. Its own
        // result counts, since closing can still report a write error.
        ok = std::fclose(t) == 0 && ok;
    }
    if (ok) {
        ok = false;
        if (std::FILE* c = open_new(control_temp)) {
            ok = write_control(c) && sync_stream(c);
            ok = std::fclose(c) == 0 && ok;
        }
    }
    ok = ok && platform::file_replace(text_temp, job.path(".txt")) == 0;
    ok = ok && platform::file_replace(control_temp, job.path(".wrk")) == 0;
    // The renames change the folder, so it is synced as well before success is reported; the
    // files' contents were synced before they got their names.
    ok = ok && sync_folder_of(job.path(".wrk"));
    if (!ok) {
        // The control file goes before the text, so no .wrk is left pointing at a missing .txt.
        // take_job_number found these names unused, so only this job's files are removed.
        for (const std::string& p : {text_temp, control_temp, job.path(".wrk"), job.path(".txt")})
            ::unlink(platform::host_path(p).c_str());
    }
    return ok;
}

// ---- Local delivery ------------------------------------------------------------------------

enum class Local { stored, busy, failed };

void new_mail_notice(const std::string& name, const char* sender) {
    // Without the null test, two null sessions would compare equal and the notice would be printed
    // with no command session there.
    if (!smtp_settings.trace || !console::command_session || console::displayed_session != console::command_session)
        return;
    detail::console_text("New mail for %s from <%s>%c\n", name.c_str(), sender, smtp_settings.quiet ? ' ' : 7);
}

// The recipient an index shows: this host's domain left off, its last '%'
// made the '@'.
std::string shortened(std::string r) {
    // On a host named h, "bob%x@h" becomes "bob@x" and "bob@h" becomes "bob"; an address at
    // another host stays as it is.
    std::size_t at = r.rfind('@');
    if (at != std::string::npos && same_text_ignoring_case(r.c_str() + at + 1, detail::this_host())) {
        r.resize(at);
        if (std::size_t pc = r.rfind('%'); pc != std::string::npos) r[pc] = '@';
    }
    return r;
}

// Appends the message to one mailbox and adds its index record, all under the mailbox lock. The
// result busy means the lock wasn't had and no message text was written; failed covers every other
// way of not storing it. position is the entry's place in the recipient list and decides whether
// this copy may get a new Message-ID.
Local deliver_local(std::FILE* message, const char* sender, const RecipientEntry* entry, int position) {
    std::rewind(message);
    const std::string name = cut_at_at(entry->address);
    const char* spool = console::path_setting(console::MAILSPOOL);
    const std::string base = mailbox_base(name.c_str());
    const std::string text = base + ".txt";
    if (!make_parent_folders(text)) return Local::failed;
    if (mail_lock(spool, name.c_str()) != 0) return Local::busy;
    index_make_consistent(base);
    const std::string host_text = platform::host_path(text);
    struct stat before {};
    // Kept for later: only a newly created mailbox changes its folder, and only then is the folder
    // synced after the write.
    const bool existed = ::stat(host_text.c_str(), &before) == 0;
    int fd = platform::host_open(host_text, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
    std::FILE* box = fd < 0 ? nullptr : ::fdopen(fd, "ab");
    if (!box) {
        if (fd >= 0) ::close(fd);
        mail_unlock(spool, name.c_str());
        return Local::failed;
    }
    struct stat st {};
    // The message begins at this offset. It is noted with the lock before the first byte goes out,
    // is the length the file is cut back to on failure, and is taken from the end offset to get
    // the record's size.
    const long start = ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    mail_lock_note_append(spool, name.c_str(), text, start);

    IndexRecord record;
    index_begin(record);
    const std::string host = detail::this_host();
    // Opens the message in the mailbox file. An empty sender leaves two blanks between "From" and
    // the time.
    std::fprintf(box, "From %s %s\n", sender, time_text_now().c_str());
    // The header part, line by line up to and including its empty line.
    char piece[FILE_LINE];
    bool line_start = true;
    int line_number = 0;
    int remembered = HEADER_NONE;
    int to_lines = 0;
    bool receipt = false;
    bool skip_rest = false; // the rest of a line written anew
    for (;;) {
        std::size_t n = detail::read_piece(message, piece, sizeof piece);
        if (n == 0) break;
        const bool ends = piece[n - 1] == '\n';
        std::string_view line(piece, ends ? n - 1 : n);
        // A piece holds at most 255 bytes, so a longer header line arrives in several. Only its
        // first piece is classified and indexed; the others are copied through, or dropped when
        // the line was replaced.
        if (!line_start) {
            if (!skip_rest) std::fwrite(piece, 1, n, box);
            line_start = ends;
            continue;
        }
        skip_rest = false;
        ++line_number;
        if (ends && line.empty()) {
            // With no To or Cc line seen, the mailbox name is written as a header of its own, just
            // before the empty line, and becomes the recipient in the index.
            if (to_lines == 0) {
                std::fprintf(box, "%s%s\n", mail_headers[HEADER_APPARENTLY_TO], name.c_str());
                record.recipient = name;
            }
            std::fputc('\n', box);
            break;
        }
        // Reads the form mailmsg_command writes as its second line: "\tid AA17 ; " and a date give
        // the number 17 and the arrival time. line[0] exists, because an empty line has already
        // left the loop.
        if (line_number == 2 && line[0] == '\t') {
            if (std::size_t aa = line.find("AA"); aa != std::string_view::npos)
                record.number = static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(aa + 2, 12)).c_str(), nullptr, 10));
            if (std::size_t semi = line.find("; "); semi != std::string_view::npos)
                record.arrival = static_cast<std::uint32_t>(parse_mail_date(line.substr(semi + 2)));
        }
        int kind = classify_header(line, remembered);
        std::string replaced;
        // From the second list position on, an id made by this host is replaced, so that copies in
        // several mailboxes don't share it. Ids of other hosts stay.
        if (kind == HEADER_MESSAGE_ID && position > 0 && !is_continuation(line) &&
            line.find("@" + host) != std::string_view::npos) {
            char id[FILE_LINE];
            std::snprintf(id, sizeof id, "%s<%ld@%s>", mail_headers[HEADER_MESSAGE_ID],
                          static_cast<long>(mail_sequence()), host.c_str());
            replaced = id;
            // The index has to take the new id, so line now views replaced, which is declared
            // outside this branch to live until index_take_line has run.
            line = replaced;
            std::fprintf(box, "%s\n", id);
            // If the old id line goes on past this piece, its rest must not follow the new line
            // into the mailbox.
            skip_rest = !ends;
        } else {
            std::fwrite(piece, 1, n, box);
        }
        index_take_line(line, record, kind);
        if (kind == HEADER_TO && !is_continuation(line)) {
            // given is set when the address was rewritten: the index then shows the address first
            // asked for, not the text of the To line.
            if (entry->given) record.recipient = entry->given;
            record.recipient = shortened(record.recipient);
        }
        if ((kind == HEADER_TO || kind == HEADER_CC) && !is_continuation(line)) ++to_lines;
        // Only noted here; the receipt goes out after the message is stored. An empty sender gets
        // none, so a notice can't set off another notice.
        if (kind == HEADER_RECEIPT_TO) receipt = true;
        line_start = ends;
    }
    // The body as it is.
    bool ok = copy_rest(message, box);
    // Keeps the next message's "From " line off the last line of this one, even when the body ends
    // without a line feed.
    if (ok && !std::ferror(box)) std::fputc('\n', box);
    ok = ok && sync_stream(box);
    if (ok && !existed) ok = sync_folder_of(text);
    const long end = ok ? std::ftell(box) : -1;
    // The box is closed whatever ok holds. After a failure end is -1, so the size below is
    // computed only from a valid end.
    ok = std::fclose(box) == 0 && ok && end >= start;
    if (!ok) {
        // Nothing of a message that failed stays in the mailbox.
        (void)::truncate(host_text.c_str(), start);
        mail_unlock(spool, name.c_str());
        return Local::failed;
    }
    // Offsets 1000 and 1500 give 500, which takes in the "From " line and the line feed added at
    // the end.
    record.size = static_cast<std::uint32_t>(end - start);
    // Only logged, since the message is already in the mailbox: reported as a failure it would be
    // delivered a second time.
    if (index_store(base, record) != 0) console::log_event(-1, "smtpserv: can't update index for %s", name.c_str());
    mail_unlock(spool, name.c_str());
    mail_log("deliver: To: %s From: %s", name.c_str(), sender);
    new_mail_notice(name, sender);
    // A receipt goes to the envelope sender only, and only once the lock is
    // given back (it may be for this very mailbox).
    if (receipt && sender[0]) send_notice(message, sender, nullptr, 0, false);
    return Local::stored;
}

// One job for this host with the recipients from first on that are still
// to be delivered (local ones by their mailbox names).
int job_for_this_host(std::FILE* message, const char* sender, RecipientEntry* first, bool only_first) {
    // A list of its own, because the caller keeps and frees the original. If nothing is left to
    // deliver, no job is written and the result is 0, as for success.
    RecipientEntry* rest = nullptr;
    for (RecipientEntry* e = first; e; e = only_first ? nullptr : e->next) {
        if (e->type == RECIPIENT_HANDLED) continue;
        std::string address = e->type == RECIPIENT_LOCAL ? cut_at_at(e->address) : std::string(e->address);
        if (add_recipient(&rest, address.c_str(), e->type, e->given) != 0) {
            free_recipients(&rest);
            return 1;
        }
    }
    std::rewind(message);
    int r = rest ? queue_job(message, detail::this_host(), rest, sender) : 0;
    free_recipients(&rest);
    return r;
}

bool character_rule(const std::string& name) { return local_name_ok(name); }

} // namespace

// ---- Recipient lists -----------------------------------------------------------------------

int add_recipient(RecipientEntry** list, const char* address, int type, const char* given) {
    // Copies both texts, so the caller's may go away afterwards. Without memory the result is -1
    // and the list is as it was.
    auto* e = static_cast<RecipientEntry*>(kernel::heap_alloc_zeroed(1, sizeof(RecipientEntry)));
    if (!e) return -1;
    e->address = kernel::string_copy(address ? address : "");
    e->given = given ? kernel::string_copy(given) : nullptr;
    if (!e->address || (given && !e->given)) {
        kernel::heap_free(e->address);
        kernel::heap_free(e->given);
        kernel::heap_free(e);
        return -1;
    }
    e->type = static_cast<std::uint8_t>(type);
    // New entries go to the head, so the order is reversed: adding a, b, c gives c, b, a.
    e->next = *list;
    *list = e;
    return 0;
}

// Moves the head on before freeing each entry, so *list ends up null and a second call does
// nothing.
void free_recipients(RecipientEntry** list) {
    while (RecipientEntry* e = *list) {
        *list = e->next;
        kernel::heap_free(e->address);
        kernel::heap_free(e->given);
        kernel::heap_free(e);
    }
}

int recipient_count(const RecipientEntry* list) {
    int n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

// ---- Addresses --------------------------------------------------------------------------------

ip::IpAddress primary_address() {
    // A configured default address wins. Otherwise the loop runs on after a hit, so the last
    // interface with an address decides, and the loopback address serves if there is none.
    if (ip::ip_default_address) return ip::ip_default_address;
    ip::IpAddress first = 0;
    for (link::Interface* i = link::interface_list; i; i = i->next)
        if (i != &link::loopback_interface && i->address) first = i->address;
    return first ? first : link::loopback_interface.address;
}

bool own_address(ip::IpAddress address) {
    return address != 0 && ((address >> 24) == 127 || link::find_interface_by_address(address) != nullptr ||
                            address == primary_address());
}

// Tries in turn this host itself, the MX look-up if switched on, the host's own address and the
// gateway. An address of 0 means no route, and temporary and null_mx tell why.
MailRoute mail_route_lookup(const char* host_name) {
    const char* host = host_name ? host_name : "";
    MailRoute route;
    detail::trace(6, "Route lookup for = %s\n", host);
    // This host's own name is this host, whether or not it resolves.
    const bool own_name = *host && same_text_ignoring_case(host, detail::this_host());
    const ip::IpAddress address = *host && !own_name ? domain::resolve_name(host) : 0;
    if (!*host || own_name || own_address(address)) {
        detail::trace(6, "Local mail\n");
        route.address = primary_address();
        return route;
    }
    ip::IpAddress result = 0;
    if (smtp_settings.usemx) {
        domain::MailLookup how = domain::MailLookup::none;
        result = domain::resolve_mail_host(host, &how);
        detail::trace(6, "MX lookup returned = %s\n", ip::format_ip_address(result));
        // An MX look-up that got no answer says nothing of the name: the
        // host's own address could be the wrong way to it (RFC 5321 5.1),
        // so the mail waits, or takes the gateway. A null MX takes no mail.
        if (how == domain::MailLookup::temporary) {
            // With a gateway set, the route has both an address and this flag; classify_address
            // looks at the flag only when the address is 0.
            route.temporary = true;
            result = smtp_settings.gateway;
        } else if (how == domain::MailLookup::null_mx) {
            route.null_mx = true;
        }
    }
    if (result == 0 && !route.temporary && !route.null_mx) {
        result = address;
        if (result == 0) result = smtp_settings.gateway;
    }
    detail::trace(6, "Address resolver returned = %s\n", ip::format_ip_address(result));
    detail::trace(6, "Mailroute returned = %s\n", ip::format_ip_address(result));
    route.address = result;
    return route;
}

ip::IpAddress mail_route(const char* host_name) { return mail_route_lookup(host_name).address; }

// Reads the rules anew on each call, so a changed file counts from the next address on. No value
// means that the file didn't open or no rule matched; the text "refuse" means the address is not
// to be used, and callers have to test for it.
std::optional<std::string> rewrite_address(const char* address) {
    std::FILE* f = console::file_open_guarded(console::path_setting(console::REWRITEFILE), "rt");
    if (!f) return std::nullopt;
    std::vector<RewriteRule> rules;
    char line[FILE_LINE];
    while (console::file_read_line(f, line, sizeof line))
        if (auto rule = parse_rewrite_rule(line)) rules.push_back(std::move(*rule));
    std::fclose(f);
    std::string current = address;
    bool changed = false;
    for (int pass = 0;; ++pass) {
        const RewriteRule* hit = nullptr;
        Captures captures;
        // The first match in file order wins, so a narrow rule has to stand above a wider one.
        for (const RewriteRule& r : rules) {
            if (wildcard_match(r.pattern, current, &captures)) {
                hit = &r;
                break;
            }
        }
        if (!hit) break;
        auto result = rewrite_replacement(*hit, captures, detail::this_host());
        if (!result) return std::string("refuse");
        current = std::move(*result);
        changed = true;
        if (same_text_ignoring_case(current.c_str(), "refuse")) return std::string("refuse");
        // A rule with again set sends its result through all the rules from the top. The tenth
        // such pass, where pass is 9 and 9 + 1 reaches the limit, refuses.
        if (!hit->again) break;
        // Rules that send an address round for ever refuse it.
        if (pass + 1 >= MAX_REWRITE_PASSES) return std::string("refuse");
    }
    if (!changed) return std::nullopt;
    return current;
}

// Changes address as it decides. On a host named h, "bob@h" becomes "bob" and is local, while
// "bob%x@h" becomes "bob@x" and is remote if x has a route. In queue mode the '%' is left alone.
int classify_address(std::string& address, bool* for_now) {
    const bool queue = smtp_settings.mode == MailMode::queue;
    if (for_now) *for_now = false;
    if (std::size_t at = address.rfind('@'); at != std::string::npos) {
        std::string domain = address.substr(at + 1);
        if (!same_text_ignoring_case(domain.c_str(), detail::this_host())) {
            MailRoute found = mail_route_lookup(domain.c_str());
            ip::IpAddress route = found.address;
            // Lets the caller tell a look-up that got no answer, worth another try, from a host
            // that has no route.
            if (route == 0 && for_now) *for_now = found.temporary;
            // In queue mode an address without a route is kept whole and accepted, because
            // deliver_message then hands the list to the route queue.
            if (route == 0) return queue ? ADDRESS_LOCAL : ADDRESS_UNKNOWN;
            if (!own_address(route)) return ADDRESS_REMOTE;
        }
        address.resize(at);
    }
    if (queue) return ADDRESS_LOCAL;
    if (std::size_t pc = address.rfind('%'); pc != std::string::npos) {
        // The last '%' names the next host: "bob%x%y" becomes "bob%x@y", and only y is looked up
        // here.
        address[pc] = '@';
        return mail_route(address.c_str() + pc + 1) ? ADDRESS_REMOTE : ADDRESS_UNKNOWN;
    }
    return character_rule(address) ? ADDRESS_LOCAL : ADDRESS_UNKNOWN;
}

// Asks the alias file first, and DNS only when that file can't be opened; a name without an entry
// stands for itself. Members are added as they are and not expanded in turn.
AliasSource expand_aliases(RecipientEntry** list, const char* name, const char* given) {
    bool found = false;
    if (std::FILE* f = console::file_open_guarded(console::path_setting(console::ALIAS), "rt")) {
        char line[FILE_LINE];
        bool inside = false;
        auto members = [&](const char* text) {
            std::string word;
            for (const char* c = text;; ++c) {
                // The end of the text and a '#' both close the last word, so it is added before
                // the return.
                bool end = *c == 0 || *c == '#';
                if (end || *c == ' ' || *c == '\t' || *c == '\n' || *c == ',') {
                    if (!word.empty())
                        add_recipient(list, word.c_str(), word.find('@') != std::string::npos ? RECIPIENT_REMOTE : RECIPIENT_LOCAL, given);
                    word.clear();
                    if (end) return;
                } else {
                    word.push_back(*c);
                }
            }
        };
        while (console::file_read_line(f, line, sizeof line)) {
            // Comments and empty lines are passed over without closing the entry, so they may
            // stand between its continuation lines.
            if (line[0] == '#' || line[0] == 0) continue;
            if (line[0] == ' ' || line[0] == '\t') {
                if (inside) members(line);
                continue;
            }
            // The first line that isn't indented ends the entry, so a second entry for the same
            // name is not read.
            if (inside) break;
            std::size_t n = std::strcspn(line, " \t\n,");
            if (std::string_view(line, n) == name) {
                found = inside = true;
                members(line + n);
            }
        }
        std::fclose(f);
        // An entry without members counts as found too; the list then gains nobody, not even the
        // name itself.
        if (found) return AliasSource::file;
    } else {
        bool any = false;
        for (const domain::ResourceRecord& r : domain::resolve_mailbox(name)) {
            const auto* t = std::get_if<domain::TextData>(&r.data);
            if (!t || t->text.empty()) continue;
            std::string member = t->text.substr(0, t->text.size() - 1);
            if (member.find('@') == std::string::npos) {
                if (std::size_t dot = member.find('.'); dot != std::string::npos) member[dot] = '@';
            }
            bool remote = member.find('@') != std::string::npos;
            // Names from outside obey the rule of local names.
            if (!remote && !character_rule(member)) continue;
            if (add_recipient(list, member.c_str(), remote ? RECIPIENT_REMOTE : RECIPIENT_LOCAL, given) == 0) any = true;
        }
        if (any) return AliasSource::dns;
    }
    add_recipient(list, name, RECIPIENT_LOCAL, given);
    return AliasSource::name;
}

// ---- Delivery -----------------------------------------------------------------------------------

int deliver_message(std::FILE* message, const char* sender, RecipientEntry* list, int quiet) {
    if (!sender) sender = "";
    if (smtp_settings.mode == MailMode::queue) {
        std::rewind(message);
        return route_queue_job(message, sender, list);
    }
    // Turns true with the first accepted job or mailbox copy. Before that a failure may be
    // returned, as nobody has the message yet. Afterwards a returned failure could bring a second
    // copy to those served, so the remaining recipients go into a job for this host instead.
    bool stored = false;
    // Remote recipients: one job per destination host.
    for (;;) {
        RecipientEntry* first = list;
        while (first && first->type != RECIPIENT_REMOTE) first = first->next;
        if (!first) break;
        const char* at = std::strrchr(first->address, '@');
        std::string host = at ? at + 1 : detail::this_host();
        RecipientEntry* collected = nullptr;
        bool short_of_memory = false;
        for (RecipientEntry* e = first; e; e = e->next) {
            if (e->type != RECIPIENT_REMOTE) continue;
            const char* a = std::strrchr(e->address, '@');
            if (!same_text_ignoring_case(a ? a + 1 : detail::this_host(), host.c_str())) continue;
            if (add_recipient(&collected, e->address, RECIPIENT_REMOTE, e->given) != 0) short_of_memory = true;
            // Marks at least first in each round, since its own host always matches, and so the
            // outer loop comes to an end.
            e->type = RECIPIENT_HANDLED;
        }
        std::rewind(message);
        // After a failed allocation the collected list is incomplete, and queueing it would drop
        // recipients unnoticed; it counts as a failed job instead.
        int r = short_of_memory ? 1 : queue_job(message, host.c_str(), collected, sender);
        if (r != 0 && stored) {
            // Put back what this job held, and let this host try again.
            for (RecipientEntry* e = list; e; e = e->next)
                for (RecipientEntry* c = collected; c; c = c->next)
                    if (e->type == RECIPIENT_HANDLED && std::strcmp(e->address, c->address) == 0) e->type = RECIPIENT_REMOTE;
            free_recipients(&collected);
            // Takes the whole list, so this one job also covers the local recipients that have not
            // been reached yet.
            return job_for_this_host(message, sender, list, false);
        }
        free_recipients(&collected);
        if (r != 0) return 1;
        stored = true;
    }
    // Local recipients, in list order.
    int position = 0;
    // position counts every entry, remote ones included: a local recipient behind one remote entry
    // has position 1.
    for (RecipientEntry* e = list; e; e = e->next, ++position) {
        if (e->type != RECIPIENT_LOCAL) continue;
        Local r = deliver_local(message, sender, e, position);
        // With quiet set, a locked mailbox puts just this recipient into a job, and the loop goes
        // on with the next one.
        if (r == Local::busy && quiet && job_for_this_host(message, sender, e, true) == 0) r = Local::stored;
        if (r != Local::stored) {
            if (!stored) return 1;
            return job_for_this_host(message, sender, e, false);
        }
        stored = true;
        e->type = RECIPIENT_HANDLED;
    }
    return 0;
}

// Copies from the current position of message, so the callers rewind it first. Returns 0 once both
// files are in place, else 1.
int queue_job(std::FILE* message, const char* host, const RecipientEntry* list, const char* sender) {
    const char* folder = console::path_setting(console::MAILQDIR);
    JobFiles job;
    if (!take_job_number(folder, job)) return 1;
    bool ok = write_job(
        job, [&](std::FILE* t) { return copy_rest(message, t); },
        [&](std::FILE* c) {
            // The control file is read by position: the host, the sender, which may be an empty
            // line, then one recipient per line.
            std::fprintf(c, "%s\n%s\n", host, sender);
            for (const RecipientEntry* e = list; e; e = e->next) std::fprintf(c, "%s\n", e->address);
            return !std::ferror(c);
        });
    if (ok)
        for (const RecipientEntry* e = list; e; e = e->next)
            mail_log("queue job %s To: %s From: %s", job.number.c_str(), e->address, sender);
    mail_unlock(folder, job.number.c_str());
    return ok ? 0 : 1;
}

int route_queue_job(std::FILE* message, const char* sender, const RecipientEntry* list) {
    const char* folder = console::path_setting(console::ROUTEQDIR);
    JobFiles job;
    // The name after the slash only gives make_parent_folders a path whose parent is the queue
    // folder itself.
    if (!make_parent_folders(std::string(folder) + "/sequence") || !take_job_number(folder, job)) return 1;
    bool ok = write_job(
        job,
        [&](std::FILE* t) {
            std::rewind(message);
            return copy_rest(message, t);
        },
        [&](std::FILE* c) {
            // Here the lines carry labels, unlike the bare lines of queue_job, so the two control
            // files are not interchangeable.
            std::fprintf(c, "From: %s\n", sender);
            for (const RecipientEntry* e = list; e; e = e->next) std::fprintf(c, "To: %s\n", e->address);
            return !std::ferror(c);
        });
    if (ok) mail_log("rqueue job %s From: %s", job.number.c_str(), sender);
    mail_unlock(folder, job.number.c_str());
    return ok ? 0 : 1;
}

// Builds the notice in a temporary file and mails it. With failed set it holds the transcript and
// the whole message, otherwise only the message's header part. The result is 0 once mail_file
// accepts it, else -1, and for_now then tells whether a later try may work.
int send_notice(std::FILE* message, const char* to, const char* const* transcript, int lines, bool failed,
                bool* for_now) {
    if (for_now) *for_now = false;
    // Notices go to the address given (the envelope sender), never to an
    // Errors-To header a stranger wrote.
    if (!to || !*to) return -1;
    std::FILE* notice = spool_temporary();
    if (!notice) {
        if (for_now) *for_now = true;
        return -1;
    }
    const std::string host = detail::this_host();
    const std::int64_t now = platform::calendar_time();
    // The text of mail_date ends in its own line feed, so the format has none.
    std::fprintf(notice, "%s%s", mail_headers[HEADER_DATE], mail_date(now));
    std::fprintf(notice, "%s<%ld@%s>\n", mail_headers[HEADER_MESSAGE_ID], static_cast<long>(mail_sequence()), host.c_str());
    std::fprintf(notice, "%sMAILER-DAEMON@%s (Mail Delivery Subsystem)\n", mail_headers[HEADER_FROM], host.c_str());
    std::fprintf(notice, "%s%s\n", mail_headers[HEADER_TO], to);
    std::fprintf(notice, "%s%s\n\n", mail_headers[HEADER_SUBJECT], failed ? "Failed mail" : "Return receipt");
    if (failed) {
        std::fputs("  ===== transcript follows =====\n\n", notice);
        for (int i = 0; i < lines; ++i) std::fprintf(notice, "%s\n", transcript[i]);
        std::fputc('\n', notice);
    }
    std::fprintf(notice, "  ===== %s follows ====\n", failed ? "Unsent message" : "Message header");
    std::rewind(message);
    char piece[FILE_LINE];
    bool line_start = true;
    for (;;) {
        std::size_t n = detail::read_piece(message, piece, sizeof piece);
        if (n == 0) break;
        // Only a line feed at a line's start is the empty line. A header line of 255 characters
        // comes as a full piece and then a lone line feed, which must not end the header part.
        if (line_start && n == 1 && piece[0] == '\n') break;
        std::fwrite(piece, 1, n, notice);
        line_start = piece[n - 1] == '\n';
    }
    if (failed) {
        // The loop has read the empty line without copying it. This puts it back, and copy_rest
        // goes on from there with the body.
        std::fputc('\n', notice);
        copy_rest(message, notice);
    }
    int r = -1;
    if (std::fflush(notice) == 0 && !std::ferror(notice)) {
        std::rewind(notice);
        // The empty sender makes mail_file deliver directly instead of queueing for this host's
        // own server.
        r = mail_file(notice, "", to, for_now) == 0 ? 0 : -1;
    } else if (for_now) {
        *for_now = true;
    }
    std::fclose(notice);
    return r;
}

// Returns 0 once the message is stored or queued and 1 otherwise. for_now, if given, is true only
// for a failure that may pass.
int mail_file(std::FILE* message, const char* sender, const char* address, bool* for_now) {
    if (for_now) *for_now = false;
    std::string a = address ? address : "";
    const char* given = nullptr;
    if (auto r = rewrite_address(a.c_str())) {
        if (same_text_ignoring_case(r->c_str(), "refuse")) return 1;
        // Points at the caller's text, which is enough because add_recipient makes its own copy.
        given = address;
        a = std::move(*r);
    }
    bool lookup_for_now = false;
    int kind = classify_address(a, &lookup_for_now);
    if (kind == ADDRESS_UNKNOWN) {
        if (for_now) *for_now = lookup_for_now;
        return 1;
    }
    // From here on a failure is one of memory or storage: only for now.
    if (for_now) *for_now = true;
    RecipientEntry* list = nullptr;
    if (kind == ADDRESS_LOCAL) {
        expand_aliases(&list, a.c_str(), given);
    } else if (add_recipient(&list, a.c_str(), RECIPIENT_REMOTE, given) != 0) {
        return 1;
    }
    int r;
    if (sender && *sender) {
        // Mail from a local user passes through this host's own server.
        std::rewind(message);
        r = queue_job(message, detail::this_host(), list, sender);
    } else {
        // quiet is 0, so a busy mailbox is a failure here if nothing was stored before, and
        // for_now stays true for another try.
        r = deliver_message(message, "", list, 0);
    }
    free_recipients(&list);
    if (r == 0 && for_now) *for_now = false;
    return r == 0 ? 0 : 1;
}

// ---- Commands ----------------------------------------------------------------------------------

int mailmsg_command(int argc, char** argv, void*) {
    // argc counts the command's name: three mean a recipient and a text, four or more put the
    // subject between them.
    if (argc < 3) return 1;
    const char* to = argv[1];
    const char* subject = argc >= 4 ? argv[2] : nullptr;
    const char* text = argc >= 4 ? argv[3] : argv[2];
    std::FILE* f = spool_temporary();
    if (!f) return 1;
    const std::string host = detail::this_host();
    const char* user = std::getenv("MSGUSER");
    // An unset and an empty variable both fall back to the fixed name.
    const std::string from = std::string(user && *user ? user : "sysop") + "@" + host;
    const std::int64_t now = platform::calendar_time();
    // deliver_local takes the number after "AA" and the date after "; " from this second line, so
    // the two places have to change together.
    std::fprintf(f, "%sby %s with SMTP\n\tid AA%ld ; %s", mail_headers[HEADER_RECEIVED], host.c_str(),
                 static_cast<long>(mail_sequence()), mail_date(now));
    std::fprintf(f, "%s%s", mail_headers[HEADER_DATE], mail_date(now));
    std::fprintf(f, "%s<%ld@%s>\n", mail_headers[HEADER_MESSAGE_ID], static_cast<long>(mail_sequence()), host.c_str());
    std::fprintf(f, "%s%s\n", mail_headers[HEADER_FROM], from.c_str());
    std::fprintf(f, "%s%s\n", mail_headers[HEADER_TO], to);
    if (subject) {
        std::fprintf(f, "%s%s\n\n", mail_headers[HEADER_SUBJECT], subject);
    } else {
        std::fputc('\n', f);
    }
    // A leading slash or backslash, or a colon as second character, makes the text a file name, so
    // "a: hello" is taken for one too. Testing text[0] first keeps text[1] within an empty text.
    if (text[0] == '/' || text[0] == '\\' || (text[0] && text[1] == ':')) {
        std::FILE* in = console::file_open_guarded(text, "rb");
        if (!in) {
            sock::con_printf("Can't open %s\n", text);
            std::fclose(f);
            return 1;
        }
        copy_rest(in, f);
        std::fclose(in);
    } else {
        std::fprintf(f, "%s\n", text);
    }
    int r = 1;
    // Catches a failed write from any of the lines above, so that a message cut short isn't
    // mailed.
    if (std::fflush(f) == 0 && !std::ferror(f)) {
        std::rewind(f);
        r = mail_file(f, from.c_str(), to);
    }
    std::fclose(f);
    return r;
}

// Shows the result of the rewrite rules without sending mail: an address no rule changes is
// printed as given, a refused one as "refuse".
int rewrite_command(int argc, char** argv, void*) {
    if (argc < 2) return 1;
    auto r = rewrite_address(argv[1]);
    sock::con_printf("to: %s\n", r ? r->c_str() : argv[1]);
    return 0;
}

} // namespace quoll::mail
