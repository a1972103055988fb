// The file pager ("more"), help files and the list of commands.
#include "console/pager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "console/config.h"
#include "console/console.h"
#include "console/drive_directories.h"
#include "console/general_commands.h"
#include "console/session.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::console {

namespace {

constexpr int PAGER_LINE = 128; // lines of up to 127 characters
constexpr int KEY_TAB = 9;

// Shows the file in the session (paged) or, without one, whole. False when
// a key could not be read (the session was closed or reset).
bool page_through(Session* s, std::FILE* f, const char* search) {
    const int page = std::max(1, screen_rows - status_lines - 1);
    int left = page;
    char line[PAGER_LINE];
    while (std::fgets(line, sizeof line, f)) {
        if (search && !std::strstr(line, search)) continue;
        if (sock::con_puts(line) < 0) return true;
        if (!s) continue;
        if (left > 1) {
            --left;
            continue;
        }
        const int key = sock::wait_for_key("--more--", 0);
        if (key < 0) return false;
        if (key == 'q' || key == 'Q') return true;
        if (key == '\n' || key == '\r') {
            left = 1;
        } else {
            if (key == KEY_TAB) session_clear_window(s);
            left = page;
        }
    }
    platform::critical_error_check(f, false);
    return true;
}

// The pager's session when typed at the console; null (and false) when
// none can be had.
bool pager_session(const char* name, Session*& s) {
    s = nullptr;
    if (!caller_is_console()) return true;
    s = session_create(name, SESSION_MORE, 0);
    if (!s) return false;
    session_set_input_mode(s, 0, 0);
    return true;
}

void pager_end(Session* s, bool key_wait) {
    sock::con_flush();
    if (!s) return;
    if (key_wait) sock::wait_for_key(nullptr, 1);
    session_free(s);
}

} // namespace

int more_stream(std::FILE* f, const char* name, const char* search) {
    Session* s = nullptr;
    if (!pager_session(name, s)) return 1;
    const bool read = page_through(s, f, search);
    pager_end(s, read);
    return 0;
}

int more_file(int argc, char** argv, void*) {
    if (argc < 2) return 1;
    Session* s = nullptr;
    if (!pager_session(argv[1], s)) return 1;
    const char* path = local_path(argv[1]);
    std::FILE* f = path ? file_open_guarded(path, "rt") : nullptr;
    if (!f) {
        const std::string message =
            std::string("Can't read ") + (path ? path : argv[1]) + ": " + sock::error_text(errno) + "\n";
        sock::con_puts(message.c_str());
        pager_end(s, true);
        return 1;
    }
    const bool read = page_through(s, f, argc > 2 ? argv[2] : nullptr);
    std::fclose(f);
    pager_end(s, read);
    return 0;
}

int more_command(int argc, char** argv, void* context) {
    // From the console the pager is a process of its own, so the console
    // stays usable.
    if (caller_is_console()) {
        command_spawn_as("more", 512, more_file, argc, argv, context);
        return 0;
    }
    more_file(argc, argv, context);
    return 0;
}

int help_command(int argc, char** argv, void* context) {
    if (argv[0][0] == '?') {
        sock::con_puts("Main commands:\n");
        print_command_names(main_command_table);
        return 0;
    }
    const char* topic = "help";
    if (argc > 1 && argv[1][0] != '?') {
        const std::size_t n = std::strlen(argv[1]);
        const CommandEntry* row = main_command_table;
        while (row->name && std::strncmp(row->name, argv[1], n) != 0) ++row;
        if (!row->name) {
            sock::con_puts("Unknown command; type \"?\" for list\n");
            return 0;
        }
        topic = row->name;
    }
    const std::string file = std::string(path_setting(CMDSHELPDIR)) + "/" + topic;
    char* words[3] = {argv[0], const_cast<char*>(file.c_str()), nullptr};
    if (caller_is_console()) return command_spawn_as("more", 512, more_file, 2, words, context);
    return more_file(2, words, context);
}

} // namespace quoll::console
