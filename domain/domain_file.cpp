#include "domain/domain_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "domain/domain_file_format.h"
#include "domain/resolver.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::domain {

std::int64_t dfile_update_time = 0;
kernel::Process* dfile_updater = nullptr;
std::uint16_t dfile_readers = 0;
std::uint16_t dfile_writer = 0;
std::uint32_t dfile_settle_ms = 100;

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

// The file as last read, with its records by name, so that a search need
// not read and parse the text again while the file stays as it was.
struct FileIndex {
    std::string name;   // the domain file name it was read under
    std::string suffix; // the suffix it was read with (the default origin)
    platform::FileStamp stamp;
    std::vector<ResourceRecord> records; // in file order, up to a broken record
    // Positions of the records of each name, lower case, in file order. Names
    // with bytes outside ASCII are folded by the locale, so they are always
    // looked at.
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_name;
    std::vector<std::uint32_t> unfolded;
    // Every name above a record's name, lower case ("b.c." of "a.b.c."):
    // those names exist though they own no record (RFC 8020).
    std::unordered_set<std::string> ancestors;
    // While the host watches the file and tells of no change, the records
    // stand without a look at its stamp.
    mutable platform::FileMark mark;
};

platform::FileMark mark_file(const std::string& name) {
    return platform::file_mark(platform::host_path(name), platform::WATCH_CONTENT | platform::WATCH_CLOSE);
}

// Whether the kept records are still those of the file as it is.
bool index_current(const FileIndex& index, const std::string& name) {
    if (index.mark.holds()) return true;
    const platform::FileMark mark = mark_file(name);
    platform::FileStamp now;
    if (!platform::file_stamp(name, now) || !(now == index.stamp)) return false;
    index.mark = mark;
    return true;
}

std::shared_ptr<const FileIndex> file_index;

// Records between yields while a read file is indexed.
constexpr std::size_t INDEX_YIELD_RECORDS = 64;

bool ascii_key(std::string_view name, std::string& key) {
    key.assign(name);
    // Eight bytes a step: none with its top bit, and 'A' to 'Z' given bit 5
    // (the sums stay inside their bytes while the top bits are clear).
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t TOPS = 0x8080808080808080u;
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, key.data() + i, 8);
        if (w & TOPS) return false;
        const std::uint64_t upper = (w + (0x80 - 'A') * ONES) & ~(w + (0x7F - 'Z') * ONES) & TOPS;
        w |= upper >> 2;
        std::memcpy(key.data() + i, &w, 8);
    }
    for (char& c : std::span<char>(key.data() + i, key.size() - i)) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) return false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
}

std::shared_ptr<FileIndex> build_index(std::string_view text, const std::string& name, const platform::FileStamp& stamp,
                                       const DomainFileOptions& options) {
    auto index = std::make_shared<FileIndex>();
    index->name = name;
    index->suffix = options.suffix;
    index->stamp = stamp;
    std::size_t position = 0;
    std::string key;
    for (;;) {
        FileRead read =
            read_domain_record(text, position, index->records.empty() ? nullptr : &index->records.back(), options);
        if (read.status != FileReadStatus::record) break;
        position = read.next;
        const auto at = static_cast<std::uint32_t>(index->records.size());
        if (ascii_key(read.record.name, key)) {
            index->by_name[key].push_back(at);
            for (std::size_t dot = key.find('.'); dot != std::string::npos && dot + 1 < key.size();
                 dot = key.find('.', dot + 1))
                if (!index->ancestors.insert(key.substr(dot + 1)).second) break;
        } else {
            index->unfolded.push_back(at);
        }
        index->records.push_back(std::move(read.record));
        if (index->records.size() % INDEX_YIELD_RECORDS == 0) yield();
    }
    index->records.shrink_to_fit();
    return index;
}

// Positions of every record that can match one of the questions, in file
// order; false when the questions need every record looked at.
bool candidates(const FileIndex& index, std::span<const ResourceRecord> questions, std::vector<std::uint32_t>& out) {
    // Searches never wait, so one key serves them all, keeping its room.
    static std::string key;
    int lists = 0;
    auto add = [&](std::string_view name) {
        if (!ascii_key(name, key)) return false;
        auto it = index.by_name.find(key);
        if (it != index.by_name.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            ++lists;
        }
        return true;
    };
    const std::string& suffix = resolver.suffix;
    for (const auto& q : questions) {
        if (q.source == RecordSource::inverse_data) return false;
        if (!add(q.name)) return false;
        // The name given with the domain suffix appended matches the
        // record of the name without it.
        if (!suffix.empty() && q.name.size() >= suffix.size() + 1) {
            const std::size_t n = q.name.size() - 1 - suffix.size();
            if (q.name[n] == '.' && !add(std::string_view(q.name).substr(0, n))) return false;
        }
    }
    // One name's positions are in file order already.
    if (lists + !index.unfolded.empty() <= 1) {
        out.insert(out.end(), index.unfolded.begin(), index.unfolded.end());
        return true;
    }
    out.insert(out.end(), index.unfolded.begin(), index.unfolded.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

bool answers(const ResourceRecord& r, std::span<const ResourceRecord> questions) {
    return r.type != TYPE_NONE && r.has_data() && record_matches(questions, r);
}

// The same records, in the same order, as reading the file would give: for a
// single question of one type only the first group of matching records.
// Into result, whose records' room is used again.
void search_index(const FileIndex& index, std::span<const ResourceRecord> questions, std::uint32_t age,
                  std::vector<ResourceRecord>& result) {
    std::size_t n = 0;
    auto put = [&](const ResourceRecord& r) {
        if (n == result.size())
            result.push_back(r);
        else
            result[n] = r;
        age_record(result[n++], age);
    };
    const bool single = questions.size() == 1 && questions.front().type != TYPE_ANY;
    static std::vector<std::uint32_t> positions;
    positions.clear();
    const bool indexed = candidates(index, questions, positions);
    const std::size_t count = indexed ? positions.size() : index.records.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t at = indexed ? positions[i] : static_cast<std::uint32_t>(i);
        if (!answers(index.records[at], questions)) continue;
        put(index.records[at]);
        if (!single) continue;
        for (std::size_t next = at + 1; next < index.records.size() && answers(index.records[next], questions);
             ++next)
            put(index.records[next]);
        break;
    }
    result.erase(result.begin() + static_cast<std::ptrdiff_t>(n), result.end());
}

std::vector<ResourceRecord> search_index(const FileIndex& index, std::span<const ResourceRecord> questions,
                                         std::uint32_t age) {
    std::vector<ResourceRecord> result;
    search_index(index, questions, age, result);
    return result;
}

// The one place the file is replaced: only while no search reads it, in one
// rename, so that a search sees the old file or the new one, never a part.
int replace_file(const std::string& temp, const std::string& name) {
    dfile_writer = 1;
    while (dfile_readers > 0) kernel::event_wait(&dfile_readers);
    int rc = platform::file_replace(temp, name);
    file_index.reset();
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

bool dfile_records_kept() { return file_index != nullptr; }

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
    const std::string name = dfile_name();
    const DomainFileOptions options = file_options();
    if (auto index = file_index; index && index->name == name && index->suffix == options.suffix) {
        if (index_current(*index, name)) {
            const std::int64_t pass = cache_pass_time ? cache_pass_time : platform::calendar_time();
            result = search_index(*index, questions, seconds_between(pass, platform::file_stamp_time(index->stamp)));
            reader_leave();
            return result;
        }
    }
    const platform::FileMark mark = mark_file(name);
    std::FILE* f = console::file_open_guarded(name.c_str(), "r");
    if (!f) {
        file_index.reset();
        reader_leave();
        return result;
    }
    std::int64_t modified = platform::file_modified_time(f);
    platform::FileStamp stamp;
    const bool stamped = platform::file_stamp(f, stamp);
    std::string text;
    if (modified < 0 || !read_all(f, text)) {
        sock::con_puts("dfile_search: can't get file status\n");
        std::fclose(f);
        reader_leave();
        return result;
    }
    std::fclose(f);
    if (stamped && text.size() <= DFILE_INDEX_MAX && std::int64_t(text.size()) == stamp.size) {
        auto index = build_index(text, name, stamp, options);
        index->mark = mark;
        // A file changed too recently may change again under the same stamp:
        // it is read afresh until it has settled.
        if (platform::file_stamp_settled(stamp, dfile_settle_ms))
            file_index = index;
        else
            file_index.reset();
        const std::int64_t pass = cache_pass_time ? cache_pass_time : platform::calendar_time();
        result = search_index(*index, questions, seconds_between(pass, modified));
        reader_leave();
        return result;
    }
    file_index.reset();
    const std::int64_t pass = cache_pass_time ? cache_pass_time : platform::calendar_time();
    const std::uint32_t age = seconds_between(pass, modified);
    const bool single = questions.size() == 1 && questions.front().type != TYPE_ANY;
    std::size_t position = 0;
    ResourceRecord previous;
    bool have_previous = false;
    for (;;) {
        FileRead read = read_domain_record(text, position, have_previous ? &previous : nullptr, options);
        if (read.status != FileReadStatus::record) break;
        position = read.next;
        const ResourceRecord& r = read.record;
        if (r.type != TYPE_NONE && r.has_data() && record_matches(questions, r)) {
            result.push_back(r);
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

bool dfile_search_at_once(std::span<const ResourceRecord> questions, std::vector<ResourceRecord>& out) {
    if (dfile_writer) return false;
    // Nothing here waits, so the kept records stay as they are without a
    // reference of this search's own.
    const std::shared_ptr<const FileIndex>& index = file_index;
    const std::string name = dfile_name();
    if (!index || index->name != name || index->suffix != resolver.suffix || !index_current(*index, name)) return false;
    const std::int64_t pass = cache_pass_time ? cache_pass_time : platform::calendar_time();
    // Nothing here waits: no search can see the file replaced halfway.
    search_index(*index, questions, seconds_between(pass, platform::file_stamp_time(index->stamp)), out);
    return true;
}

bool dfile_name_exists(const std::string& name) {
    reader_enter();
    const std::string file = dfile_name();
    const DomainFileOptions options = file_options();
    std::shared_ptr<const FileIndex> index = file_index;
    if (!index || index->name != file || index->suffix != options.suffix || !index_current(*index, file)) {
        index.reset();
        // Read afresh: the file as it is now (kept too once it has settled).
        const platform::FileMark mark = mark_file(file);
        std::FILE* f = console::file_open_guarded(file.c_str(), "r");
        platform::FileStamp stamp;
        std::string text;
        if (f && platform::file_stamp(f, stamp) && read_all(f, text) && text.size() <= DFILE_INDEX_MAX &&
            std::int64_t(text.size()) == stamp.size) {
            auto built = build_index(text, file, stamp, options);
            built->mark = mark;
            if (platform::file_stamp_settled(stamp, dfile_settle_ms)) file_index = built;
            index = built;
        }
        if (f) std::fclose(f);
    }
    bool exists = false;
    std::string key;
    if (index && ascii_key(name, key)) {
        const std::int64_t pass = cache_pass_time ? cache_pass_time : platform::calendar_time();
        const std::uint32_t age = seconds_between(pass, platform::file_stamp_time(index->stamp));
        if (key == ".") {
            exists = !index->records.empty();
        } else if (index->ancestors.count(key)) {
            exists = true;
        } else if (auto it = index->by_name.find(key); it != index->by_name.end()) {
            for (std::uint32_t at : it->second) {
                ResourceRecord r = index->records[at];
                age_record(r, age);
                if (r.type != TYPE_NONE && r.has_data() && !record_expired(r)) {
                    exists = true;
                    break;
                }
            }
        }
    }
    reader_leave();
    if (index) return exists;
    // A file too large to index: its records of the name itself.
    ResourceRecord q;
    q.source = RecordSource::local_question;
    q.name = name;
    q.ttl = 0;
    q.rclass = CLASS_IN;
    q.type = TYPE_ANY;
    for (const auto& r : dfile_search(std::span<const ResourceRecord>(&q, 1)))
        if (r.has_data() && !record_expired(r)) return true;
    return false;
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
