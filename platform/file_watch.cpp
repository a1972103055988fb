// Change notices from the host (inotify). Every notice moves one count; a
// reader that saw the count unchanged since it last looked at a file may
// take what it kept of it as still true.
#include "platform/platform.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_set>

namespace quoll::platform {

namespace {

// A watched file: its own removal (its link count), rename and end.
constexpr std::uint32_t SELF_NOTICES = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// A folder on the way: names that come, go or move in it, and its own rename and end.
constexpr std::uint32_t FOLDER_NOTICES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF |
                                         IN_DELETE_SELF | IN_ONLYDIR;

// Each watch keeps its file's record in the host's memory: at most this many.
constexpr std::size_t MOST_WATCHES = 4096;

int notices_fd = -1;
bool notices_failed = false;
std::uint64_t changes = 0;
// Paths (with what was asked) already watched; a notice that a name came,
// went or moved forgets them all, as a file or folder made anew under an
// old name needs a watch of its own.
std::unordered_set<std::string> watched;
std::unordered_set<int> watches;

void take_notices(void*) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(notices_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        ++changes;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->mask & IN_IGNORED) watches.erase(e->wd);
            if (e->mask & ~(IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_ISDIR)) watched.clear();
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

bool notices_open() {
    if (notices_fd >= 0) return true;
    if (notices_failed) return false;
    notices_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notices_fd < 0 || !poll_add_fd(notices_fd, take_notices, nullptr)) {
        if (notices_fd >= 0) ::close(notices_fd);
        notices_fd = -1;
        notices_failed = true;
        return false;
    }
    poll_after_input(take_notices, nullptr);
    return true;
}

bool add(const std::string& path, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(notices_fd, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) return false;
    if (watches.insert(wd).second && watches.size() > MOST_WATCHES) {
        ::inotify_rm_watch(notices_fd, wd);
        watches.erase(wd);
        return false;
    }
    return true;
}

} // namespace

bool file_watch(const std::string& host, unsigned what) {
    if (host.empty() || !notices_open()) return false;
    std::string path = host;
    if (path[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return false;
        path = std::string(cwd) + "/" + path;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string key = path + (what & WATCH_CONTENT ? "\\c" : what & WATCH_CLOSE ? "\\w" : "\\");
    if (watched.count(key)) return true;
    std::uint32_t own = SELF_NOTICES | (what & WATCH_CONTENT ? IN_MODIFY | IN_CLOSE_WRITE : 0u) |
                        (what & WATCH_CLOSE ? IN_CLOSE_WRITE : 0u);
    if (!add(path, own)) return false;
    for (std::size_t cut = path.rfind('/'); cut != std::string::npos; cut = path.rfind('/', cut - 1)) {
        if (!add(cut == 0 ? std::string("/") : path.substr(0, cut), FOLDER_NOTICES)) return false;
        if (cut == 0) break;
    }
    watched.insert(key);
    return true;
}

std::uint64_t file_changes() {
    // Some changes are never told (writes through a mapping, another host on
    // a network file system): the count also moves once a second, so what
    // was kept is looked at again at least that often.
    static std::uint64_t second = 0;
    if (const std::uint64_t now = monotonic_ns() / 1'000'000'000; now != second) {
        second = now;
        ++changes;
    }
    return changes;
}

FileMark file_mark(const std::string& host, unsigned what) {
    const bool watched = file_watch(host, what);
    return FileMark{watched, file_changes()};
}

void file_change_made() {
    ++changes;
    watched.clear();
}

} // namespace quoll::platform
