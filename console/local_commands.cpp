// The local file commands: the console's current directories, listings,
// and deleting, renaming, copying and making and removing folders. Every
// name is joined with the command session's directories first.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "console/config.h"
#include "console/console.h"
#include "console/drive_directories.h"
#include "console/general_commands.h"
#include "console/pager.h"
#include "ftp/detail/ftp_host.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::console {

namespace {

// Messages carry names of any length: written in pieces, never through a
// formatted area.
void say(std::initializer_list<const char*> pieces) {
    std::string text;
    for (const char* p : pieces) text += p ? p : "";
    sock::con_puts(text.c_str());
}

const char* error_now() { return sock::error_text(errno); }

// The joined name as an owned string; false (errno set) when it is too long.
bool joined(const char* name, std::string& out) {
    const char* path = local_path(name);
    if (!path) return false;
    out = path;
    return true;
}

// "Can't <verb> <path>: <error>" for a name that could not be joined or used.
int refuse(const char* verb, const std::string& path, const char* typed) {
    say({"Can't ", verb, " ", path.empty() ? typed : path.c_str(), ": ", error_now(), "\n"});
    return 1;
}

} // namespace

int cd_command(int argc, char** argv, void*) {
    DriveDirectories* d = command_directories();
    int result = 0;
    if (argc > 1 && !directories_change(argv[1], d)) {
        say({"Invalid Drive/Directory - ", argv[1], "\n"});
        result = 1;
    }
    if (result == 0) say({"Local Directory - ", d->current, "\n"});
    return result;
}

namespace {

int dir_listing(int argc, char** argv, void*) {
    std::string pattern = argc > 1 ? argv[1] : "*.*";
    if (!pattern.empty() && (pattern.back() == '/' || pattern.back() == '\\' || pattern.back() == ':')) pattern += "*.*";
    std::string path;
    if (!joined(pattern.c_str(), path)) return refuse("read", "", pattern.c_str());
    const std::time_t now = static_cast<std::time_t>(platform::calendar_time());
    std::tm local{};
    localtime_r(&now, &local);
    // The listing goes into a temporary file without a name (made with
    // mkstemp in $TMP and unlinked at once), so nothing is left behind
    // whichever way the pager ends.
    std::FILE* f = ftp::detail::build_listing(path, true, local.tm_year + 1900);
    if (!f) return refuse("read", path, pattern.c_str());
    const int r = more_stream(f, path.c_str(), nullptr);
    std::fclose(f);
    return r;
}

} // namespace

int dir_command(int argc, char** argv, void* context) {
    if (caller_is_console()) return command_spawn_as("dir", 512, dir_listing, argc, argv, context);
    return dir_listing(argc, argv, context);
}

int delete_command(int argc, char** argv, void*) {
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        std::string path;
        if (!joined(argv[i], path) || platform::file_delete(path) != 0) result = refuse("delete", path, argv[i]);
    }
    return result;
}

int rename_command(int, char** argv, void*) {
    std::string from;
    std::string to;
    // The target is never replaced: a file of that name stays as it is.
    if (!joined(argv[1], from) || !joined(argv[2], to) || platform::file_rename_new(from, to) != 0) {
        say({"Can't rename: ", error_now(), "\n"});
        return 1;
    }
    return 0;
}

namespace {

// Copies go in blocks of dd's usual size, straight between the files, and
// the other processes get the processor after every block (a block takes
// this host less time than 256 bytes took a PC). The block is shared:
// nothing waits between its read and its write.
constexpr std::size_t COPY_BLOCK = 65536;
char copy_block[COPY_BLOCK];

} // namespace

int copy_command(int, char** argv, void*) {
    std::string from;
    std::string to;
    if (!joined(argv[1], from)) return refuse("open", "", argv[1]);
    struct stat source_status {};
    std::FILE* in = file_open_guarded(from.c_str(), "rb", &source_status);
    if (!in) return refuse("open", from, argv[1]);
    if (S_ISDIR(source_status.st_mode)) {
        std::fclose(in);
        errno = EISDIR;
        return refuse("open", from, argv[1]);
    }
    if (!joined(argv[2], to)) {
        std::fclose(in);
        return refuse("open", "", argv[2]);
    }
    // Opened without cutting it first: a target that is the source itself,
    // by whatever name (a link, "..", another drive's letter), is refused
    // before a byte of it is lost.
    struct stat target_status {};
    std::FILE* out = file_open_guarded(to.c_str(), "ab", &target_status);
    if (out && target_status.st_dev == source_status.st_dev && target_status.st_ino == source_status.st_ino) {
        std::fclose(out);
        out = nullptr;
        errno = EINVAL;
    }
    if (out && ::ftruncate(::fileno(out), 0) != 0) {
        const int saved = errno;
        std::fclose(out);
        out = nullptr;
        errno = saved;
    }
    if (!out) {
        const int saved = errno;
        std::fclose(in);
        errno = saved;
        return refuse("open", to, argv[2]);
    }
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::setvbuf(out, nullptr, _IONBF, 0);
    bool failed = false;
    for (;;) {
        const std::size_t n = std::fread(copy_block, 1, sizeof copy_block, in);
        if (n > 0 && std::fwrite(copy_block, 1, n, out) != n) {
            platform::critical_error_check(::fileno(out), true);
            failed = true;
            break;
        }
        if (n < sizeof copy_block) {
            failed = std::ferror(in) != 0;
            if (failed) platform::critical_error_check(in, false);
            break;
        }
        // The host's sources are looked at too: a turn alone polls only
        // every so many switches, and a frame that came meanwhile (a ping)
        // is answered now, not a few megabytes later.
        if (kernel::interrupts_enabled()) kernel::interrupt_poll(false);
        kernel::event_wait(nullptr);
    }
    std::fclose(in);
    // A write the host refused when the buffer went out counts as well.
    if (std::fclose(out) != 0) failed = true;
    platform::file_change_made();
    if (failed) {
        sock::con_puts("Copy failed!\n");
        return 1;
    }
    return 0;
}

int mkdir_command(int, char** argv, void*) {
    std::string path;
    if (!joined(argv[1], path) || platform::directory_make(path) != 0) return refuse("make", path, argv[1]);
    return 0;
}

int rmdir_command(int, char** argv, void*) {
    std::string path;
    if (!joined(argv[1], path) || platform::directory_remove(path) != 0) return refuse("remove", path, argv[1]);
    return 0;
}

} // namespace quoll::console
