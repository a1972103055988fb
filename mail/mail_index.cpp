/*
 * Appends records to a mailbox's index and rebuilds indexes by reading the mailbox from one
 * separator line to the next. A rebuild feeds lines through a small state machine into a record,
 * writes finished records to a temporary file, and puts that file in place of the index only when
 * everything was written. The folder walk and the command take the mailbox lock first; the store,
 * rebuild and consistency functions take none themselves and leave that to their callers.
 */
#include "mail/mail_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "console/config.h"
#include "kernel/process.h"
#include "mail/mail_files.h"
#include "mail/mail_header.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::mail {

namespace {

// Mailbox lines are read this far; the rest of a longer line is passed over.
constexpr std::size_t REBUILD_LINE = 127;

std::string host(const std::string& dos) { return platform::host_path(dos); }

// One write may take fewer bytes than it was given, so the rest is offered again. On false a part
// of the data can already be in the file, which is why callers truncate or remove it.
bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A mailbox read line by line with the position of every line's start;
// lines longer than the room are passed over to their end.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // False at the end (or on a read error: see failed()).
    bool next(std::string& line, std::int64_t& start) {
        line.clear();
        start = position_;
        bool any = false;
        for (;;) {
            if (at_ == filled_) {
                ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
                if (n < 0) {
                    failed_ = true;
                    return false;
                }
                // A last line without its line feed is still returned, since any was set by its
                // first byte; the call after it finds nothing and gives false.
                if (n == 0) return any;
                at_ = 0;
                filled_ = static_cast<std::size_t>(n);
            }
            any = true;
            const char* from = buffer_ + at_;
            const void* lf = std::memchr(from, '\n', filled_ - at_);
            std::size_t run = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) : filled_ - at_;
            if (line.size() < REBUILD_LINE + 1) line.append(from, std::min(run, REBUILD_LINE + 1 - line.size()));
            at_ += run;
            // The position counts bytes dropped from a long line too, so message sizes stay true:
            // a 300-byte line and its line feed give 127 characters but move the position by 301.
            position_ += static_cast<std::int64_t>(run);
            if (lf) {
                ++at_;
                ++position_;
                if (line.size() > REBUILD_LINE) line.resize(REBUILD_LINE);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
        }
    }
    std::int64_t position() const { return position_; }
    bool failed() const { return failed_; }

private:
    int fd_;
    char buffer_[2048];
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    std::int64_t position_ = 0;
    bool failed_ = false;
};

// Reads a line such as "id AA01234; Tue, 5 Jan 2027 14:03:07 +0100": strtoul stops at the ';' and
// gives 1234, and the date starts two characters after the ';'. A part that is absent leaves its
// field as it was. The bound on semi keeps substr from throwing when the ';' ends the line.
void received_continuation(std::string_view line, IndexRecord& r) {
    if (std::size_t aa = line.find("AA"); aa != std::string_view::npos)
        r.number = static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(aa + 2, 12)).c_str(), nullptr, 10));
    if (std::size_t semi = line.find(';'); semi != std::string_view::npos && semi + 2 <= line.size())
        r.arrival = static_cast<std::uint32_t>(parse_mail_date(line.substr(semi + 2)));
}

// Strict: an index stamped the same as its mailbox is not older and counts as current.
bool older(const struct stat& a, const struct stat& b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

} // namespace

// ---- Index files ---------------------------------------------------------------------------

int index_store(const std::string& mailbox, const IndexRecord& record) {
    std::string path = host(mailbox + ".ind");
    std::uint8_t head[INDEX_HEADER_SIZE];
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes this fail if another process created the index since the first open,
        // instead of putting a fresh header over its records.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            platform::critical_error_check(path, true);
            return -1;
        }
        emit_index_header(IndexHeader{}, std::span<std::uint8_t, INDEX_HEADER_SIZE>(head));
        if (!write_all(fd, head, sizeof head)) {
            ::close(fd);
            ::unlink(path.c_str());
            return -1;
        }
    }
    if (fd < 0) return -1;
    IndexHeader header;
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        !parse_index_header(head, header) || header.version != INDEX_VERSION) {
        ::close(fd);
        return -1;
    }
    off_t end = ::lseek(fd, 0, SEEK_END);
    std::vector<std::uint8_t> bytes(INDEX_RECORD_MAX + 2);
    std::size_t n = emit_index_record(record, bytes);
    if (end < 0 || n == 0 || !write_all(fd, bytes.data(), n)) {
        // Never a part of a record: the file goes back to where it was.
        if (end >= 0) (void)::ftruncate(fd, end);
        ::close(fd);
        return -1;
    }
    // The record goes in before the count, so a failure between the two never leaves a header that
    // counts a record the file lacks.
    index_header_count(header, record);
    emit_index_header(header, std::span<std::uint8_t, INDEX_HEADER_SIZE>(head));
    bool ok = ::pwrite(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    ::close(fd);
    return ok ? 0 : -1;
}

int index_rebuild(const std::string& mailbox) {
    int in = ::open(host(mailbox + ".txt").c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -2;
    // Written beside the index and put in its place whole.
    std::string temp = mailbox + ".inw";
    int out = ::open(host(temp).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return -3;
    }
    IndexHeader header;
    std::uint8_t head[INDEX_HEADER_SIZE];
    // Zero counts hold the place of the first six bytes; the real totals replace them at the end.
    emit_index_header(header, std::span<std::uint8_t, INDEX_HEADER_SIZE>(head));
    bool ok = write_all(out, head, sizeof head);
    std::vector<std::uint8_t> bytes(INDEX_RECORD_MAX + 2);
    auto write_record = [&](const IndexRecord& r) {
        std::size_t n = emit_index_record(r, bytes);
        ok = ok && n > 0 && write_all(out, bytes.data(), n);
        index_header_count(header, r);
    };
    LineReader reader(in);
    std::string line;
    std::int64_t start = 0;
    IndexRecord record;
    bool have_record = false;
    std::int64_t record_start = 0;
    // The line after a separator is taken as the message's own Received line and not looked at;
    // the next one, if it starts with a tab, gives number and arrival. From there to the first
    // empty line are headers, and BODY ignores everything up to the next separator.
    enum { BODY, RECEIVED, AFTER_RECEIVED, HEADERS } phase = BODY;
    int remembered = HEADER_NONE;
    while (ok && reader.next(line, start)) {
        if (line.compare(0, 5, "From ") == 0) {
            if (have_record) {
                // A message runs to the start of the next separator: separators at 0 and 850 give
                // the first a size of 850.
                record.size = static_cast<std::uint32_t>(start - record_start);
                write_record(record);
            }
            index_begin(record);
            have_record = true;
            record_start = start;
            phase = RECEIVED;
            remembered = HEADER_NONE;
        } else if (phase == RECEIVED) {
            phase = AFTER_RECEIVED;
        } else if (phase != BODY) {
            if (phase == AFTER_RECEIVED && !line.empty() && line[0] == '\t') received_continuation(line, record);
            phase = HEADERS;
            if (line.empty()) {
                phase = BODY;
            } else {
                int kind = classify_header(line, remembered);
                index_take_line(line, record, kind);
            }
        }
        kernel::event_wait(nullptr);
    }
    // next() gives false for an error as well as for the end; without this test a half-read
    // mailbox would replace a good index.
    if (reader.failed()) ok = false;
    if (ok && have_record) {
        record.size = static_cast<std::uint32_t>(reader.position() - record_start);
        write_record(record);
    }
    emit_index_header(header, std::span<std::uint8_t, INDEX_HEADER_SIZE>(head));
    ok = ok && ::pwrite(out, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    ::close(in);
    // Close stands first in the expression so that it runs even after a failure; its own error
    // counts, as a failed write may show up only here.
    ok = ::close(out) == 0 && ok;
    if (!ok || platform::file_replace(temp, mailbox + ".ind") != 0) {
        ::unlink(host(temp).c_str());
        return -10;
    }
    return 0;
}

void index_make_consistent(const std::string& mailbox) {
    struct stat text {}, index {};
    bool have_text = ::stat(host(mailbox + ".txt").c_str(), &text) == 0;
    bool have_index = ::stat(host(mailbox + ".ind").c_str(), &index) == 0;
    if (!have_text) {
        if (have_index) ::unlink(host(mailbox + ".ind").c_str());
        return;
    }
    if (!have_index || older(index, text)) index_rebuild(mailbox);
}

void index_update_all(const char* folder, bool force) {
    const std::string top = folder ? folder : console::path_setting(console::MAILSPOOL);
    const std::string spool = console::path_setting(console::MAILSPOOL);
    // Folders still to walk, as DOS paths; the spool's own mailboxes first.
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
        std::string dir = std::move(folders.back());
        folders.pop_back();
        std::string dir_host = host(dir);
        DIR* d = ::opendir(dir_host.c_str());
        if (!d) continue;
        // Names are gathered and the folder closed before any rebuild, because rebuilds create and
        // replace files in this same folder.
        std::vector<std::string> boxes;
        std::vector<std::string> below;
        while (dirent* e = ::readdir(d)) {
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            struct stat st {};
            // lstat reports a link as a link, so a linked folder cannot lead the walk in a circle.
            // A linked mailbox still gets in and is judged by the stat below.
            if (::lstat((dir_host + "/" + e->d_name).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                below.push_back(dir + "/" + e->d_name);
            } else if (ends_with(name, ".txt") && name.size() > 4) {
                boxes.emplace_back(name.substr(0, name.size() - 4));
            }
        }
        ::closedir(d);
        std::sort(boxes.begin(), boxes.end());
        for (const std::string& b : boxes) {
            std::string base = dir + "/" + b;
            struct stat text {}, index {};
            if (::stat(host(base + ".txt").c_str(), &text) != 0 || !S_ISREG(text.st_mode)) continue;
            if (!force && ::stat(host(base + ".ind").c_str(), &index) == 0 && !older(index, text)) continue;
            // The lock is named from the spool; mailboxes outside it are
            // locked in their own folder.
            std::string folder_of_lock = dir;
            std::string name = b;
            // The character after the prefix must be '/', or /mail2 would pass as part of /mail.
            // With the spool /mail, box x in /mail/a is locked as "a/x" from /mail, the same name
            // index_command uses.
            if (dir.compare(0, spool.size(), spool) == 0 && (dir.size() == spool.size() || dir[spool.size()] == '/')) {
                folder_of_lock = spool;
                name = dir.size() > spool.size() ? dir.substr(spool.size() + 1) + "/" + b : b;
            }
            if (mail_lock(folder_of_lock.c_str(), name.c_str()) != 0) continue;
            // Noted once the lock is held and before the rebuild creates the file.
            mail_lock_note_temporary(folder_of_lock.c_str(), name.c_str(), base + ".inw");
            index_rebuild(base);
            mail_unlock(folder_of_lock.c_str(), name.c_str());
        }
        // Sorted in descending order because the stack is popped from its back: a, b, c go on as
        // c, b, a, and a is walked first, with its own folders before b.
        std::sort(below.rbegin(), below.rend());
        for (std::string& b : below) folders.push_back(std::move(b));
    }
}

void index_startup(bool force) { index_update_all(nullptr, force); }

void mail_store_startup(bool clear_locks, bool check, bool rebuild) {
    make_parent_folders(std::string(console::path_setting(console::ROUTEQDIR)) + "/sequence");
    if (clear_locks) mail_clear_stale_locks();
    if (check) index_startup(rebuild);
}

int index_command(int argc, char** argv, void*) {
    const char* spool = console::path_setting(console::MAILSPOOL);
    for (int i = 1; i < argc; ++i) {
        // An argument starting with '*' rebuilds everything and ends the command; arguments after
        // it are not looked at.
        if (argv[i][0] == '*') {
            index_update_all(nullptr, true);
            return 0;
        }
        std::string name = argv[i];
        // Dots and backslashes both separate folders here: "sales.bob" means sales/bob, so a name
        // is given without ".txt".
        for (char& c : name)
            if (c == '.' || c == '\\') c = '/';
        if (mail_lock(spool, name.c_str()) != 0) {
            sock::con_printf("Can not lock '%s/%s.txt'!\n", spool, name.c_str());
            continue;
        }
        std::string base = std::string(spool) + "/" + name;
        mail_lock_note_temporary(spool, name.c_str(), base + ".inw");
        if (index_rebuild(base) != 0) sock::con_printf("Error writing index file for %s\n", name.c_str());
        mail_unlock(spool, name.c_str());
    }
    return 0;
}

} // namespace quoll::mail
