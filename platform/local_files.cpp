// The console's local file operations on DOS paths, and the host's table
// of open files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quoll::platform {

int file_delete(const std::string& dos_path) {
    const std::string host = host_path(dos_path);
    if (::unlink(host.c_str()) != 0) {
        critical_error_check(host, true);
        return -1;
    }
    file_change_made();
    return 0;
}

int directory_make(const std::string& dos_path) {
    const std::string host = host_path(dos_path);
    if (::mkdir(host.c_str(), 0777) != 0) {
        critical_error_check(host, true);
        return -1;
    }
    file_change_made();
    return 0;
}

int directory_remove(const std::string& dos_path) {
    const std::string host = host_path(dos_path);
    if (::rmdir(host.c_str()) != 0) {
        critical_error_check(host, true);
        return -1;
    }
    file_change_made();
    return 0;
}

int file_rename_new(const std::string& from_dos, const std::string& to_dos) {
    const std::string from = host_path(from_dos);
    const std::string to = host_path(to_dos);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        file_change_made();
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        critical_error_check(errno == ENOENT ? from : to, true);
        return -1;
    }
    // A file system that cannot refuse by itself: a file gets its second
    // name first (which fails when the name is taken) and loses the old.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) return -1;
        if (::unlink(from.c_str()) != 0) {
            const int saved = errno;
            ::unlink(to.c_str());
            errno = saved;
            return -1;
        }
        file_change_made();
        return 0;
    }
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return -1;
    file_change_made();
    return 0;
}

namespace {

bool read_text(const std::string& path, std::string& out, std::size_t most = 4096) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.assign(most, '\0');
    ssize_t n;
    do n = ::read(fd, out.data(), most);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
}

// A field of /proc/PID/fdinfo/N ("pos:", "flags:"); -1 when it is missing.
long long fdinfo_field(const std::string& text, const char* key, int base) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + std::strlen(key), nullptr, base);
}

bool on_network(const char* host) {
    struct statfs fs {};
    if (::statfs(host, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969ul:     // NFS
    case 0xFF534D42ul: // CIFS
    case 0xFE534D42ul: // SMB2
    case 0x517Bul:     // SMB
    case 0x65735546ul: // FUSE
        return true;
    default: return false;
    }
}

} // namespace

bool open_files(std::vector<OpenFile>& out, const std::string& proc) {
    out.clear();
    DIR* top = ::opendir(proc.c_str());
    if (!top) return false;
    std::vector<int> pids;
    while (dirent* e = ::readdir(top)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
    }
    ::closedir(top);
    if (pids.empty()) return false;
    std::sort(pids.begin(), pids.end());
    const int shell = static_cast<int>(::getsid(0));
    const int self = static_cast<int>(::getpid());
    for (int pid : pids) {
        const std::string base = proc + "/" + std::to_string(pid);
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (!fds) continue;
        std::vector<int> numbers;
        while (dirent* e = ::readdir(fds)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && fd >= 0) numbers.push_back(static_cast<int>(fd));
        }
        ::closedir(fds);
        std::sort(numbers.begin(), numbers.end());
        std::string program;
        bool known = read_text(base + "/comm", program, 64);
        if (known) {
            program.erase(std::find(program.begin(), program.end(), '\n'), program.end());
            known = !program.empty();
        }
        const std::size_t first = out.size();
        for (int fd : numbers) {
            const std::string link = base + "/fd/" + std::to_string(fd);
            char target[4096];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0 || target[0] != '/') continue;
            target[n] = '\0';
            struct stat st {};
            if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            std::string info;
            long long pos = -1;
            long long flags = 0;
            if (read_text(base + "/fdinfo/" + std::to_string(fd), info)) {
                pos = fdinfo_field(info, "pos:", 10);
                flags = fdinfo_field(info, "flags:", 8);
            }
            OpenFile f;
            f.pid = pid;
            f.name = target;
            f.device = static_cast<std::uint64_t>(st.st_dev);
            f.inode = static_cast<std::uint64_t>(st.st_ino);
            f.length = static_cast<long long>(st.st_size);
            f.position = pos < 0 ? 0 : pos;
            f.access = flags < 0 ? 0 : static_cast<int>(flags & O_ACCMODE);
            f.handles = 1;
            // The handles of one process on one file at one place are one
            // entry of the table, as dup'ed handles were.
            bool merged = false;
            for (std::size_t k = first; k < out.size(); ++k) {
                OpenFile& o = out[k];
                if (o.device == f.device && o.inode == f.inode && o.position == f.position && o.access == f.access) {
                    ++o.handles;
                    merged = true;
                    break;
                }
            }
            if (merged) continue;
            f.network = on_network(link.c_str());
            f.program = known ? program : std::string();
            f.shell = pid == shell && pid != self;
            out.push_back(std::move(f));
        }
    }
    return true;
}

} // namespace quoll::platform
