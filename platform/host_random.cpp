#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace quoll::platform {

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

int file_replace(const std::string& from_dos, const std::string& to_dos) {
    return std::rename(host_path(from_dos).c_str(), host_path(to_dos).c_str());
}

} // namespace quoll::platform
