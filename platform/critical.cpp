// The host's disk errors as the critical errors of the DOS design: a
// read-only file system is a write-protected disk, a missing medium or a
// drive whose folder is not there a drive that is not ready, an I/O error
// a read or write fault. The call still fails with its own errno.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace quoll::platform {

namespace {

CriticalErrorHandler critical_handler = nullptr;

constexpr int WRITE_PROTECT = 0;
constexpr int NOT_READY = 2;
constexpr int WRITE_FAULT = 10;
constexpr int READ_FAULT = 11;

// The drive a file lies on; a relative path is taken from the working
// directory, a path no drive holds is on C.
int drive_of(const std::string& host) {
    std::string path = host;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        path = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "/") + "/" + host;
    }
    const int drive = drive_holding(path);
    return drive ? drive : 3;
}

} // namespace

void critical_error_install(CriticalErrorHandler handler) { critical_handler = handler; }

int critical_error_code(int error, const std::string& host, bool writing) {
    switch (error) {
    case EROFS: return WRITE_PROTECT;
    case ENOMEDIUM: return NOT_READY;
    case EIO: return writing ? WRITE_FAULT : READ_FAULT;
    case ENOENT:
    case ENOTDIR:
        // A name that is not there is the caller's business, unless the
        // whole drive is missing.
        return drive_folder_missing(drive_of(host)) ? NOT_READY : -1;
    default: return -1;
    }
}

void critical_error_check(const std::string& host, bool writing) {
    const int saved = errno;
    const int code = critical_error_code(saved, host, writing);
    if (code >= 0 && critical_handler) critical_handler(code, drive_of(host));
    errno = saved;
}

void critical_error_check(int fd, bool writing) {
    const int saved = errno;
    if (saved != EROFS && saved != ENOMEDIUM && saved != EIO) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    std::string host = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("/");
    errno = saved;
    critical_error_check(host, writing);
}

void critical_error_check(std::FILE* file, bool writing) {
    const int saved = errno;
    if (file == nullptr || !std::ferror(file)) return;
    const int fd = ::fileno(file); // -1 for a stream in memory
    errno = saved;
    if (fd >= 0) critical_error_check(fd, writing);
    errno = saved;
}

int host_open(const std::string& host, int flags, unsigned mode) {
    int fd = ::open(host.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) critical_error_check(host, (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0);
    return fd;
}

} // namespace quoll::platform
