/*
 * Fills buffers with kernel random bytes, reads file times and identities, and renames files. Both
 * ways of taking a stamp end in one helper, which keeps raw host-clock nanoseconds; the age check
 * compares these with the same clock. Only times handed out in seconds get the calendar offset.
 */
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace quoll::platform {

// getrandom may deliver fewer bytes than asked, so pointer and count advance by what came. On
// false the buffer may be partly filled.
bool random_fill(void* buffer, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::int64_t file_modified_time(std::FILE* file) {
    struct stat st;
    if (!file || ::fstat(::fileno(file), &st) != 0) return -1;
    // The calendar clock may run with QUOLL's own offset; keep file times on it.
    return static_cast<std::int64_t>(st.st_mtime) + (calendar_time() - static_cast<std::int64_t>(::time(nullptr)));
}

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool stamp_of(const struct stat& st, FileStamp& out) {
    if (!S_ISREG(st.st_mode)) return false;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::int64_t>(st.st_size);
    out.modified_ns = nanoseconds(st.st_mtim);
    out.changed_ns = nanoseconds(st.st_ctim);
    return true;
}

} // namespace

bool file_stamp(std::FILE* file, FileStamp& out) {
    struct stat st;
    if (!file || ::fstat(::fileno(file), &st) != 0) return false;
    return stamp_of(st, out);
}

bool file_stamp(const std::string& dos_path, FileStamp& out) {
    struct stat st;
    if (::stat(host_path(dos_path).c_str(), &st) != 0) return false;
    return stamp_of(st, out);
}

bool file_stamp_settled(const FileStamp& stamp, std::uint32_t ms) {
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const std::int64_t latest = std::max(stamp.modified_ns, stamp.changed_ns);
    // Whole seconds: a file system that keeps its times in seconds or in
    // two-second steps (FAT).
    std::int64_t wait = static_cast<std::int64_t>(ms) * 1000000;
    if (stamp.modified_ns % 1000000000 == 0 && stamp.changed_ns % 1000000000 == 0)
        wait = std::max<std::int64_t>(wait, 2000000000);
    // With ms 100 and whole-second times the wait is 2 s, so a latest time of 10 s settles at 12
    // s. A time ahead of the clock is never settled.
    return latest <= nanoseconds(now) - wait;
}

std::int64_t file_stamp_time(const FileStamp& stamp) {
    std::int64_t seconds = stamp.modified_ns / 1000000000;
    // Division truncates toward zero, so times before 1970 must step down: -1 ns gives 0 with
    // remainder -1, hence second -1.
    if (stamp.modified_ns % 1000000000 < 0) --seconds;
    return seconds + (calendar_time() - static_cast<std::int64_t>(::time(nullptr)));
}

int file_replace(const std::string& from_dos, const std::string& to_dos) {
    const int rc = std::rename(host_path(from_dos).c_str(), host_path(to_dos).c_str());
    // Announced only after success, since a failed rename leaves the target as it was.
    if (rc == 0) file_change_made();
    return rc;
}

} // namespace quoll::platform
