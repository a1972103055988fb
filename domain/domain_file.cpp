/*
 * Answers questions from the domain file and, in a process of its own, rewrites that file with
 * what the resolver has learned. domain_file_schedule sets the due time and starts dfile_update if
 * none is running; the process sleeps until then, and merge writes the learned records and the
 * surviving old ones to a temporary file that replaces the original. Searches and the replacement
 * exclude each other through dfile_readers and dfile_writer. Both sides lower each ttl by the time
 * since the file was last modified, because the file stores no time per record.
 */
#include "domain/domain_file.h"

#include <cerrno>
#include <cstdio>

#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "domain/domain_file_format.h"
#include "domain/resolver.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::domain {

// Set by domain_file_schedule and put back to 0 by dfile_update when it takes the request. A
// nonzero value seen afterwards is therefore a newer request.
std::int64_t dfile_update_time = 0;
// Non-null while an updater exists, which keeps it to one process. The updater clears it itself as
// its last step.
kernel::Process* dfile_updater = nullptr;
std::uint16_t dfile_readers = 0;
std::uint16_t dfile_writer = 0;

namespace {

// Search and merge both read the file with these options, so a relative name means the same to
// each.
DomainFileOptions file_options() {
    DomainFileOptions o;
    o.suffix = resolver.suffix;
    return o;
}

bool read_all(std::FILE* f, std::string& text) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    return !std::ferror(f);
}

// Long files must not stall the system; during shutdown nothing waits.
void yield() {
    if (!console::system_stopping) kernel::event_wait(nullptr);
}

// Messages of the updater go to the program's standard output: its own
// sockets are closed.
void report(const std::string& text) {
    if (console::stdout_socket < 0) return;
    sock::sock_puts(console::stdout_socket, text.c_str());
    sock::sock_flush(console::stdout_socket);
}

// Checks again after each wake-up, because another replacement may have begun before this process
// ran.
void reader_enter() {
    while (dfile_writer) kernel::event_wait(&dfile_writer);
    ++dfile_readers;
}

// Every path out of a search has to come through here once; a missed call would leave replace_file
// waiting forever.
void reader_leave() {
    --dfile_readers;
    if (dfile_readers == 0) kernel::event_signal(&dfile_readers, 0);
}

// The one place the file is replaced: only while no search reads it, in one
// rename, so that a search sees the old file or the new one, never a part.
int replace_file(const std::string& temp, const std::string& name) {
    // Raised before the wait, so that new searches stay out and the reader count can only fall.
    dfile_writer = 1;
    while (dfile_readers > 0) kernel::event_wait(&dfile_readers);
    int rc = platform::file_replace(temp, name);
    // Cleared before the signal, whatever the rename returned, so that woken searches find the way
    // free.
    dfile_writer = 0;
    kernel::event_signal(&dfile_writer, 0);
    return rc;
}

bool is_learned(RecordSource s) {
    return s == RecordSource::question || s == RecordSource::answer || s == RecordSource::authority ||
           s == RecordSource::additional;
}

// One merge of the memory cache into the file; false ends the updater.
bool merge(const std::string& name, const std::string& temp) {
    std::FILE* out = console::file_open_guarded(temp.c_str(), "w");
    if (!out) {
        report("dfile_update: can't create " + temp + "!\n");
        return false;
    }
    // The fresh file's time serves as the present, so the age below compares two times from the
    // same source.
    std::int64_t new_time = platform::file_modified_time(out);
    if (new_time < 0) {
        report("dfile_update: can't get new_file status!\n");
        std::fclose(out);
        std::remove(platform::host_path(temp).c_str());
        return false;
    }
    yield();

    // The records learned from the name servers go first, grouped as learned.
    cache_take({});
    std::vector<ResourceRecord> learned;
    for (auto& r : memory_cache) {
        if (!is_learned(r.source) || r.type == TYPE_NONE || !r.has_data()) continue;
        // A record the reader could not read back is left out, yet it is marked as coming from the
        // file like the others, so later merges pass it by.
        if (record_fits_file(r)) {
            std::fputs(format_record(r).c_str(), out);
            learned.push_back(r);
        }
        r.source = RecordSource::file;
    }

    // Cleared first: an ENOENT left by an earlier call would make an unreadable file look like a
    // missing one, and it would be overwritten.
    errno = 0;
    std::FILE* old = console::file_open_guarded(name.c_str(), "r");
    if (!old) {
        if (errno != ENOENT) {
            // Something is there that cannot be read: never write over it.
            report("dfile_update: can't get old_file status!\n");
            std::fclose(out);
            std::remove(platform::host_path(temp).c_str());
            return false;
        }
        // There is no old file, so the learned records alone make up the new one. fclose is
        // checked because it writes out the last buffered data.
        bool written = std::fclose(out) == 0;
        if (written) replace_file(temp, name);
        return true;
    }
    std::int64_t old_time = platform::file_modified_time(old);
    std::string text;
    if (old_time < 0 || !read_all(old, text)) {
        report("dfile_update: can't get old_file status!\n");
        std::fclose(old);
        std::fclose(out);
        std::remove(platform::host_path(temp).c_str());
        return false;
    }
    std::fclose(old);

    // The rewrite gives the file a new modification time, so the time already spent must come off
    // each ttl. A file last written 3600 seconds ago turns a ttl of 86400 into 82800 and one of
    // 3000 into 0.
    const std::uint32_t age = seconds_between(new_time, old_time);
    const DomainFileOptions options = file_options();
    std::size_t position = 0;
    ResourceRecord previous;
    bool have_previous = false;
    for (;;) {
        FileRead read = read_domain_record(text, position, have_previous ? &previous : nullptr, options);
        if (read.status == FileReadStatus::broken) {
            // Keep what follows a broken record as it stands, so that one bad
            // edit never loses the rest of the operator's file.
            std::string_view rest = std::string_view(text).substr(position);
            // The copy starts at position, the end of the last good record. read.next lies behind
            // the broken record's first line, which would be lost.
            std::fwrite(rest.data(), 1, rest.size(), out);
            if (!rest.empty() && rest.back() != '\n') std::fputc('\n', out);
            break;
        }
        if (read.status != FileReadStatus::record) break;
        position = read.next;
        ResourceRecord r = read.record;
        if (r.text && r.name.empty()) {
            std::fputs(format_record(r).c_str(), out);
        } else if (r.type != TYPE_NONE && r.has_data() && !record_matches(learned, r)) {
            // Reached only by records that no learned one supersedes. Ageing comes before the keep
            // test, so a ttl that has just run out counts as expired.
            age_record(r, age);
            if (file_rewrite_keeps(r, resolver.cache_clean)) std::fputs(format_record(r).c_str(), out);
        }
        // Done for dropped records too, since the next line may inherit its name and origin from
        // this one.
        previous = std::move(read.record);
        have_previous = true;
        yield();
    }
    bool written = !std::ferror(out);
    // fclose stands first so that the stream is closed even after an earlier write error.
    written = std::fclose(out) == 0 && written;
    if (!written) {
        // A short temporary file must never replace the whole one.
        report("dfile_update: can't create " + temp + "!\n");
        std::remove(platform::host_path(temp).c_str());
        return false;
    }
    replace_file(temp, name);
    return true;
}

} // namespace

std::string dfile_name() { return console::path_setting(console::DFILE); }

// Swaps the last three characters, whatever they are: "Domain.txt" gives "Domain.tmp", while the
// two-character "ab" gives "abtmp". The directory stays the same.
std::string dfile_temp_name(const std::string& name) {
    if (name.size() < 3) return name + "tmp";
    return name.substr(0, name.size() - 3) + "tmp";
}

std::vector<ResourceRecord> dfile_search(std::span<const ResourceRecord> questions) {
    std::vector<ResourceRecord> result;
    reader_enter();
    std::FILE* f = console::file_open_guarded(dfile_name().c_str(), "r");
    if (!f) {
        reader_leave();
        return result;
    }
    std::int64_t modified = platform::file_modified_time(f);
    std::string text;
    if (modified < 0 || !read_all(f, text)) {
        sock::con_puts("dfile_search: can't get file status\n");
        std::fclose(f);
        reader_leave();
        return result;
    }
    std::fclose(f);
    const std::int64_t pass = cache_pass_time ? cache_pass_time : platform::calendar_time();
    const std::uint32_t age = seconds_between(pass, modified);
    // With one question of one definite type, the first record that does not match after a hit
    // ends the search, so its answers must stand together in the file. ANY or several questions
    // read to the end.
    const bool single = questions.size() == 1 && questions.front().type != TYPE_ANY;
    const DomainFileOptions options = file_options();
    std::size_t position = 0;
    ResourceRecord previous;
    bool have_previous = false;
    for (;;) {
        FileRead read = read_domain_record(text, position, have_previous ? &previous : nullptr, options);
        // A broken record ends the search like the end of the file; what was found before it is
        // still returned.
        if (read.status != FileReadStatus::record) break;
        position = read.next;
        const ResourceRecord& r = read.record;
        if (r.type != TYPE_NONE && r.has_data() && record_matches(questions, r)) {
            result.push_back(r);
            // Only the copy in the result is aged; the record itself goes on to serve as previous.
            age_record(result.back(), age);
        } else if (single && !result.empty()) {
            break;
        }
        previous = std::move(read.record);
        have_previous = true;
        yield();
    }
    reader_leave();
    return result;
}

void domain_file_schedule() {
    // Set before the process is created, because an updater that finds 0 ends at once. Each call
    // moves the due time, so a burst of answers leads to one merge.
    dfile_update_time = platform::calendar_time() + resolver.cache_wait;
    if (resolver.update && !dfile_updater)
        dfile_updater = kernel::process_create("domain update", 512, dfile_update, 0, nullptr, nullptr, 0);
}

void dfile_update(int, void*, void*) {
    console::log_event(-1, "update Domain.txt initiated");
    kernel::Process* self = kernel::current_process;
    if (self->input != -1) sock::sock_close(self->input);
    if (self->output != -1) sock::sock_close(self->output);
    self->input = self->output = -1;
    const std::string name = dfile_name();
    const std::string temp = dfile_temp_name(name);
    // Goes round again when a request arrived during the merge.
    while (dfile_update_time != 0 && !console::system_stopping) {
        // With a wait of 300, a request at 0 is due at 300. Another at 200 sets 500; the process
        // wakes at 300, sees it and sleeps 200 more.
        for (;;) {
            std::int64_t t = dfile_update_time;
            dfile_update_time = 0;
            std::int64_t now = platform::calendar_time();
            if (t > now && !console::system_stopping) {
                std::int64_t ms = (t - now) * 1000;
                kernel::process_sleep(static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0x7FFFFFFF)));
            }
            if (dfile_update_time != 0 && !console::system_stopping) continue;
            break;
        }
        console::log_event(-1, "update Domain.txt");
        // A failed merge ends the process; the next domain_file_schedule can start a new one.
        if (!merge(name, temp)) break;
    }
    console::log_event(-1, "update Domain.txt finished");
    dfile_updater = nullptr;
}

void dfile_shutdown() {
    // The alert cuts the sleep short. With system_stopping set, the updater does not sleep again,
    // merges once and ends.
    if (dfile_updater) kernel::process_alert(dfile_updater, 1);
}

} // namespace quoll::domain
