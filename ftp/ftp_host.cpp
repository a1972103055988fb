// The FTP server and the host's files: what a path names, whether its host
// resolution stays in the tree that granted it, and directory listings.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ftp/detail/ftp_host.h"
#include "ftp/ftp_protocol.h"
#include "kernel/process.h"
#include "platform/platform.h"

namespace quoll::ftp::detail {

namespace {

// Answers the server's questions about host files by translating each DOS path with
// platform::host_path and asking the operating system. Confinement resolves both the granted tree
// and the path to real host names, then compares them by whole components. Listings read a
// directory, filter and stat its names, and leave ordering and text to the protocol functions.
bool inside(const std::string& real, const std::string& root) {
    // The root already ends in its slash, so the component test below would look at real[1] and
    // refuse "/a".
    if (root == "/") return !real.empty() && real[0] == '/';
    // The character after the prefix must be a slash: "/srv/pub" takes "/srv/pub/a" but not
    // "/srv/public".
    return real.compare(0, root.size(), root) == 0 && (real.size() == root.size() || real[root.size()] == '/');
}

// On failure out is untouched and errno is still realpath's, which host_confined reads.
bool real_path(const std::string& host, std::string& out) {
    char buffer[PATH_MAX];
    if (!::realpath(host.c_str(), buffer)) return false;
    out = buffer;
    return true;
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// A listing of thousands of entries is long work: the other processes get
// their turn every few hundred of them. The host's sources are looked at
// first, as a turn alone would not when nothing else is ready: a frame that
// came in meanwhile (a ping) is then answered now, not at the next tick.
constexpr std::size_t ENTRIES_PER_TURN = 256;

void turn() {
    if (kernel::interrupts_enabled()) kernel::interrupt_poll(false);
    kernel::event_wait(nullptr);
}

void turn_after(std::size_t done) {
    if (done % ENTRIES_PER_TURN == ENTRIES_PER_TURN - 1) turn();
}

// Names in listing order: sorted a few hundred at a time, the runs then
// merged pairwise, with a turn after each step.
void sort_for_listing(std::vector<std::string>& names) {
    const std::size_t n = names.size();
    auto at = [&](std::size_t i) { return names.begin() + static_cast<std::ptrdiff_t>(std::min(i, n)); };
    for (std::size_t from = 0; from < n; from += ENTRIES_PER_TURN) {
        std::sort(at(from), at(from + ENTRIES_PER_TURN), list_name_before);
        turn();
    }
    for (std::size_t run = ENTRIES_PER_TURN; run < n; run *= 2) {
        for (std::size_t from = 0; from + run < n; from += 2 * run) {
            std::inplace_merge(at(from), at(from + run), at(from + 2 * run), list_name_before);
            turn();
        }
    }
}

} // namespace

Kind host_kind(const std::string& dos_path) {
    struct stat st {};
    if (::stat(platform::host_path(dos_path).c_str(), &st) != 0) return Kind::missing;
    if (S_ISREG(st.st_mode)) return Kind::file;
    if (S_ISDIR(st.st_mode)) return Kind::directory;
    return Kind::other;
}

bool host_exists(const std::string& dos_path) {
    struct stat st {};
    // lstat does not follow a final link, so a dangling one counts here although host_kind calls
    // it missing.
    return ::lstat(platform::host_path(dos_path).c_str(), &st) == 0;
}

bool host_confined(const std::string& dos_path, std::string_view tree) {
    std::string root;
    if (!real_path(platform::host_path(std::string(tree)), root)) return false;
    std::string host = platform::host_path(dos_path);
    while (!host.empty() && host != "/" && host.back() == '/') host.pop_back();
    for (;;) {
        std::string real;
        if (real_path(host, real)) return inside(real, root);
        // A name that is there but does not resolve (a dangling link, a loop)
        // could lead anywhere once something is created through it.
        struct stat st {};
        // errno must be tested first, since lstat may overwrite it. Only a name that is truly
        // absent lets the walk go on to its parent.
        if (errno != ENOENT || ::lstat(host.c_str(), &st) == 0) return false;
        std::size_t slash = host.rfind('/');
        if (slash == std::string::npos || host == "/") return false;
        // Cutting "/x" leaves "/" rather than an empty name, so the walk can still resolve the
        // root.
        host.resize(slash == 0 ? 1 : slash);
    }
}


std::FILE* build_listing(const std::string& path, bool long_form, int current_year) {
    std::string pattern = search_pattern(path, host_kind(path) == Kind::directory);
    std::size_t slash = pattern.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : pattern.substr(0, slash);
    std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (directory.empty()) directory = "/";
    std::string host_directory = platform::host_path(directory);
    DIR* d = ::opendir(host_directory.c_str());
    if (!d) return nullptr;
    std::vector<std::string> names;
    bool wildcard = has_wildcard(mask);
    for (std::size_t seen = 0; dirent* e = ::readdir(d); turn_after(seen++)) {
        if (e->d_name[0] == '.') continue;
        if (wildcard ? pattern_matches(mask, e->d_name) : mask == e->d_name) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // The host's directory order is no order at all; discovery goes by name,
    // and the listing's order follows from it.
    sort_for_listing(names);
    std::vector<ListEntry> entries;
    for (std::size_t i = 0; i < names.size(); turn_after(i++)) {
        const std::string& name = names[i];
        std::string host = host_directory;
        if (host.empty() || host.back() != '/') host += '/';
        host += name;
        struct stat st {};
        if (::stat(host.c_str(), &st) != 0 && ::lstat(host.c_str(), &st) != 0) continue;
        ListEntry e;
        e.name = name;
        e.directory = S_ISDIR(st.st_mode);
        e.read_only = (st.st_mode & S_IWUSR) == 0;
        e.size = e.directory ? 0 : static_cast<long>(st.st_size);
        std::time_t when = st.st_mtime;
        localtime_r(&when, &e.time);
        entries.push_back(std::move(e));
    }

    // Made in $TMP (else /tmp) and without a name from the start.
    std::FILE* f = platform::temp_file_create();
    if (!f) return nullptr;
    std::string text;
    if (long_form) text = list_total(entries);
    for (std::size_t i = 0; i < entries.size(); turn_after(i++))
        text += long_form ? list_line(entries[i], current_year) : entries[i].name + "\n";
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
        int saved = errno;
        std::fclose(f);
        errno = saved;
        return nullptr;
    }
    std::rewind(f);
    return f;
}

} // namespace quoll::ftp::detail
