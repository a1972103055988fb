// DOS paths onto host paths, and the host side of opening a file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"

namespace quoll::platform {

std::FILE* temp_file_create() {
    const char* dir = std::getenv("TMP");
    std::string pattern = dir && *dir ? dir : "/tmp";
    while (pattern.size() > 1 && (pattern.back() == '/' || pattern.back() == '\\')) pattern.pop_back();
    pattern += "/quollXXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Nobody else can open it by its name from here on.
    ::unlink(pattern.c_str());
    std::FILE* f = ::fdopen(fd, "w+b");
    if (f == nullptr) ::close(fd);
    return f;
}

namespace {

// The host folder of a drive letter (0 = A); VEXDRIVES names them, every
// other drive is the host root.
std::string drive_folder(int drive) {
    const std::string& folder = environment().drives[drive];
    return folder.empty() ? "/" : folder;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool acceptable(const struct stat& st) {
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

struct OpenMode {
    int flags = 0;
    bool truncate = false;
    char stdio[3] = {};
};

// "r", "rt", "wb", "at+", "rb+" and so on; text and binary are the same on
// the host.
bool parse_mode(const char* mode, OpenMode& out) {
    bool plus = false;
    bool exclusive = false;
    char kind = mode[0];
    if (kind != 'r' && kind != 'w' && kind != 'a') return false;
    for (const char* p = mode + 1; *p; ++p) {
        switch (*p) {
        case '+': plus = true; break;
        case 'x': exclusive = true; break;
        case 'b': case 't': case 'e': break;
        default: return false;
        }
    }
    out.flags = O_CLOEXEC | O_NOCTTY;
    if (kind == 'r') {
        out.flags |= plus ? O_RDWR : O_RDONLY;
    } else {
        out.flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT;
        if (kind == 'a') out.flags |= O_APPEND;
        if (kind == 'w') out.truncate = true;
        if (exclusive) out.flags |= O_EXCL;
    }
    out.stdio[0] = kind;
    out.stdio[1] = plus ? '+' : '\0';
    return true;
}

} // namespace

std::string host_path(const std::string& dos_path) {
    // "." and ".." are walked here, on the names alone: ".." never leads
    // above the root it starts from (a drive's folder, or the host root for
    // a path from "/"), so no name reaches a file outside its drive.
    std::string out;
    std::size_t i = 0;
    bool relative = false;
    if (dos_path.size() >= 2 && dos_path[1] == ':' &&
        ((dos_path[0] >= 'A' && dos_path[0] <= 'Z') || (dos_path[0] >= 'a' && dos_path[0] <= 'z'))) {
        int drive = (dos_path[0] | 0x20) - 'a';
        out = drive_folder(drive);
        if (out.empty() || out.back() != '/') out.push_back('/');
        i = 2;
    } else if (!dos_path.empty() && is_separator(dos_path[0])) {
        out = "/";
    } else {
        relative = true;
    }
    std::vector<std::string_view> parts;
    // A relative name starts from the working directory, and leads up from
    // it only as far as the root of the drive that holds it.
    std::size_t ups = 0;
    std::size_t ups_allowed = 0;
    bool allowed_known = false;
    while (i < dos_path.size()) {
        if (is_separator(dos_path[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < dos_path.size() && !is_separator(dos_path[end])) ++end;
        std::string_view part(dos_path.data() + i, end - i);
        i = end;
        if (part == ".") continue;
        if (part != "..") {
            parts.push_back(part);
        } else if (!parts.empty()) {
            parts.pop_back();
        } else if (relative) {
            if (!allowed_known) {
                ups_allowed = working_directory_depth();
                allowed_known = true;
            }
            if (ups < ups_allowed) ++ups;
        }
    }
    for (std::size_t k = 0; k < ups; ++k) out += k ? "/.." : "..";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0 || ups > 0) out.push_back('/');
        out.append(parts[k]);
    }
    if (!parts.empty() && is_separator(dos_path.back())) out.push_back('/');
    if (out.empty() && !dos_path.empty()) out = ".";
    return out;
}

int file_open_descriptor(const std::string& host, const char* mode, struct stat* status) {
    // What is read through it holds every line taken before.
    file_appends_flush();
    OpenMode m;
    if (mode == nullptr || !parse_mode(mode, m)) {
        errno = EINVAL;
        return -1;
    }
    // A FIFO or a device is refused before it is opened (opening one can
    // block or have effects), and again after, in case the name changed.
    struct stat st;
    if (::stat(host.c_str(), &st) == 0 && !acceptable(st)) {
        errno = EINVAL;
        return -1;
    }
    int fd = host_open(host, m.flags | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !acceptable(st)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK changes nothing for a regular file, so it is cleared only
    // for the others (two system calls less for every file opened).
    if (!S_ISREG(st.st_mode)) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (m.truncate && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (status) *status = st;
    return fd;
}

std::FILE* file_stream(int fd, const char* mode) {
    OpenMode m;
    if (fd < 0 || mode == nullptr || !parse_mode(mode, m)) {
        if (fd >= 0) ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, m.stdio);
    if (f == nullptr) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    return f;
}

namespace {

// The stream of bytes in memory.
struct Held {
    std::shared_ptr<const std::string> bytes;
    std::size_t at = 0;
};

ssize_t held_read(void* cookie, char* out, std::size_t n) {
    Held& h = *static_cast<Held*>(cookie);
    n = std::min(n, h.bytes->size() - h.at);
    std::memcpy(out, h.bytes->data() + h.at, n);
    h.at += n;
    return static_cast<ssize_t>(n);
}

int held_seek(void* cookie, off64_t* offset, int whence) {
    Held& h = *static_cast<Held*>(cookie);
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(h.at)
                                                               : static_cast<off64_t>(h.bytes->size());
    off64_t to = base + *offset;
    if (to < 0 || to > static_cast<off64_t>(h.bytes->size())) {
        errno = EINVAL;
        return -1;
    }
    h.at = static_cast<std::size_t>(to);
    *offset = to;
    return 0;
}

int held_close(void* cookie) {
    delete static_cast<Held*>(cookie);
    return 0;
}

// Appends waiting to be written, a piece per file in the order taken.
struct LaterAppend {
    int fd;
    std::uint64_t device;
    std::uint64_t inode;
    std::string bytes;
};
std::vector<LaterAppend> later_appends;
std::size_t later_bytes = 0;
std::uint64_t later_since = 0;   // when the oldest waiting append was taken
std::uint64_t later_written = 0; // when the waiting appends were last written

// Written in any case once this much waits, or once the oldest waited this long.
constexpr std::size_t LATER_MOST_BYTES = 32768;
constexpr std::uint64_t LATER_MOST_NS = 10'000'000;
// A program about to wait writes them, but not more often than this: a busy
// server waits for a moment between every few requests.
constexpr std::uint64_t LATER_GAP_NS = 1'000'000;

// The bytes written: all of them unless the host refused the rest.
std::size_t write_whole(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) critical_error_check(fd, true);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

void file_append_later(int fd, std::uint64_t device, std::uint64_t inode, std::string_view text) {
    if (later_appends.empty()) later_since = monotonic_ns();
    LaterAppend* piece = nullptr;
    // Two descriptors of one file share its piece, so their lines keep
    // their order.
    for (LaterAppend& a : later_appends)
        if (a.fd == fd || (a.device == device && a.inode == inode)) piece = &a;
    if (!piece) piece = &later_appends.emplace_back(LaterAppend{fd, device, inode, {}});
    piece->bytes.append(text);
    later_bytes += text.size();
    if (later_bytes >= LATER_MOST_BYTES) file_appends_flush();
}

void file_appends_flush() {
    if (later_appends.empty()) return;
    // Taken out first: a write never finds a half-written list.
    std::vector<LaterAppend> pieces;
    pieces.swap(later_appends);
    later_bytes = 0;
    later_written = monotonic_ns();
    for (const LaterAppend& a : pieces) write_whole(a.fd, a.bytes);
    pieces.clear();
    if (later_appends.empty()) later_appends.swap(pieces);
}

std::size_t file_append_records(std::FILE* file, const std::uint8_t* data, std::size_t n,
                                std::span<const std::size_t> ends) {
    if (!file || n == 0) return 0;
    std::fflush(file);
    const int fd = fileno(file);
    const off_t before = ::lseek(fd, 0, SEEK_END);
    const std::size_t done = write_whole(fd, std::string_view(reinterpret_cast<const char*>(data), n));
    if (done == n) return n;
    std::size_t keep = 0;
    for (std::size_t end : ends)
        if (end <= done) keep = end;
    if (before >= 0 && ::ftruncate(fd, before + static_cast<off_t>(keep)) != 0) return done;
    return keep;
}

std::uint64_t file_appends_due(bool waiting) {
    if (later_appends.empty()) return 0;
    const std::uint64_t now = monotonic_ns();
    if (now - later_since >= LATER_MOST_NS || (waiting && now - later_written >= LATER_GAP_NS)) {
        file_appends_flush();
        return 0;
    }
    return waiting ? later_written + LATER_GAP_NS - now : 0;
}

std::shared_ptr<const std::string> file_read_small(int fd, std::size_t size) {
    auto bytes = std::make_shared<std::string>(size + 1, '\0');
    // A byte more than the size: a shorter read is the end, found without
    // a second read.
    ssize_t n;
    do n = ::read(fd, bytes->data(), size + 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) critical_error_check(fd, false);
    if (n < 0 || static_cast<std::size_t>(n) > size) return nullptr;
    bytes->resize(static_cast<std::size_t>(n));
    return bytes;
}

std::FILE* memory_stream(std::shared_ptr<const std::string> bytes) {
    if (!bytes) return nullptr;
    auto* held = new Held{std::move(bytes), 0};
    std::FILE* f = ::fopencookie(held, "rb", cookie_io_functions_t{held_read, nullptr, held_seek, held_close});
    if (!f) delete held;
    return f;
}

std::FILE* file_open(const std::string& host, const char* mode, struct stat* status) {
    int fd = file_open_descriptor(host, mode, status);
    return fd < 0 ? nullptr : file_stream(fd, mode);
}

} // namespace quoll::platform
