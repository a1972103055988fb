/*
 * Keeps the mail store's files whole while several processes work on them. A lock is both a .lck
 * file on disk and an entry in held, which names the owning process and what to undo for it.
 * mail_lock makes the two, the mail_lock_note functions add undo work, and then either mail_unlock
 * drops the lock and keeps the work, or close_owned, run when a process ends, undoes the work
 * first. mail_clear_stale_locks does much the same from the .lck files alone. Callers pass DOS
 * paths, which host() converts before a system call or a look-up in held.
 */
#include "mail/mail_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "console/config.h"
#include "console/event_log.h"
#include "kernel/process.h"
#include "platform/platform.h"

namespace quoll::mail {

namespace {

constexpr std::int32_t SEQUENCE_MAX = 99999999;

std::string host(const std::string& dos) { return platform::host_path(dos); }

// ---- Locks held by processes ------------------------------------------------------

struct HeldLock {
    kernel::Process* owner = nullptr;
    int fd = -1; // kept open only while few locks are held
    std::string cut_file; // host path
    // -1 until an append is noted. 0 is a real length: a file that was empty is cut back to
    // nothing.
    long cut_length = -1;
    std::vector<std::string> temporaries; // host paths
    std::string job; // host path of a queue job without its extension
};
// By the host path of the .lck; a queue run holds a lock for every job it
// takes, so look-ups must not walk the lot. owners counts each owner's locks.
std::unordered_map<std::string, HeldLock> held;
// Lets close_owned skip the walk over held for a process without locks. It must change together
// with held, so taking, releasing and handing over a lock all call owner_count.
std::unordered_map<kernel::Process*, int> owners;
// Beyond this many held locks a lock's file is closed once made.
constexpr std::size_t OPEN_LOCKS = 64;

void (*previous_close_owned)(kernel::Process*) = nullptr;
void close_owned(kernel::Process* p);

// Locks go with their process however it ends: the kernel tells the socket
// layer of every end, and this hook is put in front of it.
void watch_process_ends() {
    // Once: another hook may stand in front of this one by now.
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Kept so that close_owned can pass the call on; without it the hook that was there before
    // would no longer run.
    previous_close_owned = kernel::process_hooks.sockets_close_owned;
    kernel::process_hooks.sockets_close_owned = close_owned;
}

// The file is only ever shortened: noted at 500 bytes and now 740, it goes back to 500. One
// already shorter is left alone, since truncate would pad it with zero bytes.
void undo(const HeldLock& lock) {
    if (!lock.cut_file.empty() && lock.cut_length >= 0) {
        struct stat st {};
        if (::stat(lock.cut_file.c_str(), &st) == 0 && st.st_size > lock.cut_length)
            (void)::truncate(lock.cut_file.c_str(), lock.cut_length);
    }
    for (const std::string& t : lock.temporaries) ::unlink(t.c_str());
    // A job is whole once its control file is in place, and not before.
    struct stat st {};
    if (!lock.job.empty() && ::stat((lock.job + ".wrk").c_str(), &st) != 0) ::unlink((lock.job + ".txt").c_str());
}

// An owner whose count falls to 0 loses its entry, so being present in owners means holding at
// least one lock.
void owner_count(kernel::Process* p, int change) {
    auto it = owners.find(p);
    if (it == owners.end()) {
        if (change > 0) owners.emplace(p, change);
        return;
    }
    it->second += change;
    if (it->second <= 0) owners.erase(it);
}

void release(std::unordered_map<std::string, HeldLock>::iterator it, bool undo_first) {
    // Path and entry are taken out first because erase destroys both.
    const std::string path = it->first;
    HeldLock lock = std::move(it->second);
    held.erase(it);
    owner_count(lock.owner, -1);
    // Undone while the .lck file still exists: others fail in mail_lock until it is unlinked, so
    // none can start on a half-restored file.
    if (undo_first) undo(lock);
    if (lock.fd >= 0) ::close(lock.fd);
    ::unlink(path.c_str());
}

void close_owned(kernel::Process* p) {
    if (owners.count(p)) {
        for (auto it = held.begin(); it != held.end();) {
            // release erases the entry and with it this iterator; the others stay valid, so the
            // next one is fetched beforehand.
            auto next = std::next(it);
            if (it->second.owner == p) release(it, true);
            it = next;
        }
    }
    if (previous_close_owned) previous_close_owned(p);
}

HeldLock* find_held(const std::string& path) {
    auto it = held.find(path);
    return it == held.end() ? nullptr : &it->second;
}

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// ---- Stale locks ---------------------------------------------------------------------

long lock_length(const std::string& lock_host) {
    int fd = ::open(lock_host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[24] = {};
    // One byte less than the zeroed buffer, so strtol always finds an end.
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // An empty lock file gives -1 too: the lock was taken but no append was noted, so the mailbox
    // has nothing to cut.
    if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
    return std::strtol(text, nullptr, 10);
}

// The lock file goes last. If the start-up is broken off earlier, the next one finds the lock and
// repeats the steps, which do no harm when done twice.
void clear_mailbox_lock(const std::string& lock_host) {
    std::string base = lock_host.substr(0, lock_host.size() - 4);
    long length = lock_length(lock_host);
    if (length >= 0) {
        // An append that never finished: the mailbox goes back to where it
        // began, and the index, which may hold a record of it or half of
        // one, is built again.
        std::string box = base + ".txt";
        struct stat st {};
        if (::stat(box.c_str(), &st) == 0 && st.st_size > length) (void)::truncate(box.c_str(), length);
        ::unlink((base + ".ind").c_str());
    }
    ::unlink((base + ".inw").c_str());
    ::unlink(lock_host.c_str());
}

void clear_job_lock(const std::string& lock_host) {
    std::string base = lock_host.substr(0, lock_host.size() - 4);
    ::unlink((base + ".ttmp").c_str());
    ::unlink((base + ".wtmp").c_str());
    // The control file comes last: a job without one was never whole.
    struct stat st {};
    if (::stat((base + ".wrk").c_str(), &st) != 0) ::unlink((base + ".txt").c_str());
    ::unlink(lock_host.c_str());
}

void clear_locks_below(const std::string& top, bool mailboxes) {
    // A list of folders still to read, in place of recursion. Only mailbox trees add to it; a
    // queue is read one level deep.
    std::vector<std::string> folders{top};
    while (!folders.empty()) {
        std::string dir = std::move(folders.back());
        folders.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        std::vector<std::string> locks;
        while (dirent* e = ::readdir(d)) {
            std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            std::string path = dir + "/" + e->d_name;
            struct stat st {};
            // lstat does not follow symbolic links, so a link below the top is neither entered nor
            // cleared and cannot lead the walk in a circle.
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (mailboxes) folders.push_back(path);
            } else if (S_ISREG(st.st_mode) && ends_with(name, ".lck")) {
                locks.push_back(path);
            }
        }
        ::closedir(d);
        // Done after the folder is closed, because clearing removes entries from the very folder
        // being read.
        for (const std::string& l : locks) mailboxes ? clear_mailbox_lock(l) : clear_job_lock(l);
    }
}

console::KeptFile mail_log_file;

} // namespace

std::int32_t mail_sequence() {
    static bool last_write_failed = false;
    static std::int32_t last = 0;
    std::string name = std::string(console::path_setting(console::MAILQDIR)) + "/sequence.seq";
    std::int32_t n = 0;
    if (std::FILE* f = console::file_open_guarded(name.c_str(), "rt")) {
        char line[20] = {};
        long value = std::fgets(line, sizeof line, f) ? std::strtol(line, nullptr, 10) : 0;
        std::fclose(f);
        // With no file n stays 0 and the first number is 1. Text that is no number, or one out of
        // range, counts as 1, so 2 comes next.
        n = value < 1 || value > SEQUENCE_MAX ? 1 : static_cast<std::int32_t>(value);
    }
    // While the file cannot be written the numbers go on from memory, so
    // none is given twice.
    if (last_write_failed && last >= n) n = last;
    // 99999998 gives 99999999, and that gives 1.
    n = n >= SEQUENCE_MAX ? 1 : n + 1;
    last = n;
    std::string temp = name + ".new";
    bool ok = false;
    if (std::FILE* f = console::file_open_guarded(temp.c_str(), "wt")) {
        ok = std::fprintf(f, "%ld", static_cast<long>(n)) > 0;
        // fclose stands first in the test so that the stream is closed even after a failed
        // fprintf. Its own result counts, as buffered text may reach the file only here.
        ok = std::fclose(f) == 0 && ok;
        ok = ok && platform::file_replace(temp, name) == 0;
        if (!ok) ::unlink(host(temp).c_str());
    }
    last_write_failed = !ok;
    return n;
}

void mail_log(const char* format, ...) {
    char text[600];
    std::time_t now = static_cast<std::time_t>(platform::calendar_time());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    console::time_text(stamp, sizeof stamp, local);
    int n = std::snprintf(text, sizeof text, "%.24s ", stamp);
    va_list args;
    va_start(args, format);
    // One byte is held back for the line feed. A message that is too long is cut, and m is then
    // its uncut length, so the end is found with strlen instead.
    int m = std::vsnprintf(text + n, sizeof text - static_cast<std::size_t>(n) - 1, format, args);
    va_end(args);
    if (m < 0) return;
    std::size_t length = std::strlen(text);
    text[length] = '\n';
    console::append_file_write(mail_log_file, console::path_setting(console::MAILLOG),
                               std::string_view(text, length + 1), static_cast<std::int64_t>(now));
}

std::string mail_lock_path(const char* folder, const char* name) {
    std::string path = folder ? folder : "";
    if (name && *name) {
        path += '/';
        // Folder "q" and name "a.b" give "q/a/b.lck"; with an empty name the lock lies beside the
        // folder, as "q.lck".
        for (const char* c = name; *c; ++c) path += (*c == '.' || *c == '\\') ? '/' : *c;
    }
    return path + ".lck";
}

int mail_lock(const char* folder, const char* name) {
    watch_process_ends();
    std::string path = host(mail_lock_path(folder, name));
    // Locks do not nest: a second call fails for the owner too. Names that differ only in
    // separators, such as a.b and a\b, share one lock.
    if (find_held(path)) return -1;
    // O_EXCL makes the call fail when the file exists, so testing and taking are one step even
    // between programs. The folder must already be there.
    int fd = platform::host_open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
    if (fd < 0) return -1;
    // The 65th lock keeps no descriptor; mail_lock_note_append then opens the file again by its
    // path.
    if (held.size() >= OPEN_LOCKS) {
        ::close(fd);
        fd = -1;
    }
    HeldLock lock;
    lock.owner = kernel::current_process;
    lock.fd = fd;
    held.emplace(std::move(path), std::move(lock));
    owner_count(kernel::current_process, 1);
    return 0;
}

void mail_unlock(const char* folder, const char* name) {
    std::string path = host(mail_lock_path(folder, name));
    auto it = held.find(path);
    if (it != held.end()) {
        release(it, false);
        return;
    }
    ::unlink(path.c_str());
}

void mail_lock_hand_over(const char* folder, const char* name, kernel::Process* to) {
    HeldLock* lock = find_held(host(mail_lock_path(folder, name)));
    // The undo notes stay in the entry, so from here on they are carried out when the new owner
    // ends.
    if (!lock || lock->owner == to) return;
    owner_count(lock->owner, -1);
    lock->owner = to;
    owner_count(to, 1);
}

void mail_lock_note_append(const char* folder, const char* name, const std::string& file, long length) {
    const std::string path = host(mail_lock_path(folder, name));
    HeldLock* lock = find_held(path);
    if (!lock) return;
    lock->cut_file = host(file);
    lock->cut_length = length;
    char text[24];
    // The line feed ends the number even when a longer one stood there: "99" written over "1000"
    // leaves "99", a line feed and a stray "0", and lock_length reads 99.
    int n = std::snprintf(text, sizeof text, "%ld\n", length);
    if (n <= 0) return;
    if (lock->fd >= 0) {
        (void)::pwrite(lock->fd, text, static_cast<std::size_t>(n), 0);
    } else if (int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
        (void)::pwrite(fd, text, static_cast<std::size_t>(n), 0);
        ::close(fd);
    }
}

void mail_lock_note_temporary(const char* folder, const char* name, const std::string& file) {
    if (HeldLock* lock = find_held(host(mail_lock_path(folder, name)))) lock->temporaries.push_back(host(file));
}

// A later call replaces the job noted before, while temporaries add up. Without a held lock the
// note is dropped.
void mail_lock_note_job(const char* folder, const char* name, const std::string& job) {
    if (HeldLock* lock = find_held(host(mail_lock_path(folder, name)))) lock->job = host(job);
}

int mail_locks_held() { return static_cast<int>(held.size()); }

// Meant to run before any lock is taken: it goes by the files alone, so it would also remove those
// of locks in held.
void mail_clear_stale_locks() {
    clear_locks_below(host(console::path_setting(console::MAILSPOOL)), true);
    clear_locks_below(host(console::path_setting(console::MAILQDIR)), false);
    clear_locks_below(host(console::path_setting(console::ROUTEQDIR)), false);
}

// Maps the name as mail_lock_path does, so that a mailbox and its lock lie side by side. name must
// not be null.
std::string mailbox_base(const char* name) {
    std::string path = console::path_setting(console::MAILSPOOL);
    path += '/';
    for (const char* c = name; *c; ++c) path += (*c == '.' || *c == '\\') ? '/' : *c;
    return path;
}

bool make_parent_folders(const std::string& dos_file) {
    std::string path = host(dos_file);
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    std::string dir = path.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Made from the top down; each new folder's parent learns of it for good.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        // Stops at each '/' and at the end: for "/a/b/c.txt" it makes "/a", then "/a/b". Starting
        // at 1 passes over the leading '/'.
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0755) == 0) {
            std::string parent = part.substr(0, part.rfind('/'));
            int fd = ::open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                (void)::fsync(fd);
                ::close(fd);
            }
        } else if (errno != EEXIST) {
            platform::critical_error_check(part, true);
            return false;
        }
    }
    // EEXIST may also have come from a plain file of that name, so the result is checked once
    // more.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sync_stream(std::FILE* f) {
    // fsync covers only what the kernel has, so stdio's buffer is flushed first; ferror catches a
    // write that failed earlier.
    if (std::fflush(f) != 0 || std::ferror(f)) return false;
    return ::fsync(::fileno(f)) == 0;
}

bool sync_folder_of(const std::string& dos_file) {
    std::string path = host(dos_file);
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::FILE* spool_temporary() {
    std::string dir = host(console::path_setting(console::SPOOLQDIR));
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string pattern = dir + "/smtpXXXXXX";
        // mkostemp writes the chosen name into its argument, hence the writable copy. The file is
        // unlinked at once and lives on only through fd, just as one made with O_TMPFILE has no
        // name.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            platform::critical_error_check(dir, true);
            return nullptr;
        }
        ::unlink(name.data());
    }
    std::FILE* f = ::fdopen(fd, "w+b");
    // fclose closes fd once a stream has it; without a stream that must be done here.
    if (!f) ::close(fd);
    return f;
}

bool path_exists(const std::string& dos_path) {
    struct stat st {};
    return ::stat(host(dos_path).c_str(), &st) == 0;
}

} // namespace quoll::mail
