// Per-drive current directories and the joining of local names with them.
#include "console/drive_directories.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "ftp/ftp_protocol.h"
#include "kernel/heap.h"
#include "platform/platform.h"

namespace quoll::console {

namespace {

char join_area[LOCAL_PATH_MAX + 1];

std::string slashes(const char* text) {
    std::string s = text ? text : "";
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

void store(DriveDirectories* d, int drive, const std::string& full) {
    kernel::heap_free(d->directory[drive]);
    d->directory[drive] = kernel::string_copy(full.c_str());
}

void make_current(DriveDirectories* d, int drive) {
    d->drive = static_cast<std::uint16_t>(drive);
    d->current = d->directory[drive];
}

// "%c:/%s" with the host's current directory of the drive.
bool host_directory(int drive, std::string& full) {
    std::string path;
    if (!platform::drive_directory(drive, path)) return false;
    full = std::string(1, static_cast<char>('A' + drive - 1)) + ":/" + path;
    return full.size() <= static_cast<std::size_t>(LOCAL_PATH_MAX);
}

} // namespace

void directories_init(DriveDirectories* d) {
    for (char*& s : d->directory) {
        kernel::heap_free(s);
        s = nullptr;
    }
    int drive = platform::current_drive();
    std::string full;
    if (!host_directory(drive, full)) full = std::string(1, static_cast<char>('A' + drive - 1)) + ":/";
    store(d, drive, full);
    make_current(d, drive);
}

int directories_change(const char* text, DriveDirectories* d) {
    std::string t = slashes(text);
    int drive;
    std::string rest;
    if (t.size() >= 2 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':') {
        drive = std::toupper(static_cast<unsigned char>(t[0])) - 'A' + 1;
        rest = t.substr(2);
        std::string full;
        if (!d->directory[drive] && host_directory(drive, full)) {
            store(d, drive, full);
            make_current(d, drive);
        }
    } else {
        drive = d->drive;
        rest = t;
    }
    if (drive < 1 || drive > 26 || rest.find(':') != std::string::npos) return 0;
    // The drive's path after its "X:" prefix, walked from its root.
    std::string base = "/";
    if (const char* known = d->directory[drive]) {
        const char* p = known[0] && known[1] == ':' ? known + 2 : known;
        if (*p == '/') ++p;
        base += p;
    }
    std::string path = rest.empty() ? ftp::resolve_path(base, ".") : ftp::resolve_path(base, rest);
    std::string full = std::string(1, static_cast<char>('A' + drive - 1)) + ":" + path;
    if (full.size() > static_cast<std::size_t>(LOCAL_PATH_MAX) || !platform::path_exists(full)) return 0;
    store(d, drive, full);
    make_current(d, drive);
    return 1;
}

const char* path_join_local(const char* current, const char* name) {
    std::string n = slashes(name);
    std::string joined;
    if ((!n.empty() && n[0] == '/') || n.find(':') != std::string::npos) joined = n;
    else joined = ftp::resolve_path(current ? current : "/", n.empty() ? std::string_view(".") : std::string_view(n));
    if (joined.size() > static_cast<std::size_t>(LOCAL_PATH_MAX)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(join_area, joined.c_str(), joined.size() + 1);
    return join_area;
}

namespace {
DriveDirectories command_record;
} // namespace

DriveDirectories* command_directories() {
    if (!command_record.current) directories_init(&command_record);
    return &command_record;
}

void command_directories_free() { directories_free(&command_record); }

const char* local_path(const char* name) {
    // Until the command session has its record, the host's own current
    // directory stands for it (nothing is kept).
    std::string host_current;
    const char* current = command_record.current;
    if (!current) {
        const int drive = platform::current_drive();
        if (!host_directory(drive, host_current)) host_current = std::string(1, static_cast<char>('A' + drive - 1)) + ":/";
        current = host_current.c_str();
    }
    if (!name) name = "";
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (std::isalpha(c) && name[1] == ':' && name[2] != '/' && name[2] != '\\' && !std::strchr(name + 2, ':')) {
        // "X:name" is below drive X's own current directory.
        const int drive = std::toupper(c) - 'A' + 1;
        std::string base = std::string(1, static_cast<char>('A' + drive - 1)) + ":/";
        if (command_record.directory[drive]) base = command_record.directory[drive];
        else if (current[0] && (current[0] | 0x20) == (c | 0x20) && current[1] == ':') base = current;
        return path_join_local(base.c_str(), name + 2);
    }
    return path_join_local(current, name);
}

void directories_free(DriveDirectories* d) {
    for (char*& s : d->directory) {
        kernel::heap_free(s);
        s = nullptr;
    }
    d->current = nullptr;
    d->drive = 0;
}

} // namespace quoll::console
