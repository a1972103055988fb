// The console's general commands: help and the pager, command files, the
// local file commands, status and banners, the memory dump, messages to
// sockets and a few plain settings.
#pragma once

#include <cstdint>

namespace quoll::console {

struct Session;

// The message of the day (with its "\n"), or null.
extern char* motd_text;
// "echo": 0 accept, 1 refuse; "eol": 0 standard, 1 null. Kept for
// terminal-style sessions.
extern std::uint16_t echo_refuse;
extern std::uint16_t eol_null;

// Where "status" reads the host's table of open files (tests set their own).
extern const char* open_files_root;

// The pager: argv[1] the file, argv[2] an optional search text.
int more_file(int argc, char** argv, void* context);

// Clears the text window a session shows in, once what it printed before
// is on the screen; nothing while it is in the background or in plain mode.
void session_clear_window(Session* s);

// Pager and help.
int help_command(int argc, char** argv, void* context); // "help" and "?"
int more_command(int argc, char** argv, void* context);

// Command files and plain commands.
int remark_command(int argc, char** argv, void* context);
int pause_command(int argc, char** argv, void* context);
int source_command(int argc, char** argv, void* context);
int write_command(int argc, char** argv, void* context);
int motd_command(int argc, char** argv, void* context);
int info_command(int argc, char** argv, void* context);
int cls_command(int argc, char** argv, void* context);
int echo_command(int argc, char** argv, void* context);
int eol_command(int argc, char** argv, void* context);
int status_command(int argc, char** argv, void* context);
int dump_command(int argc, char** argv, void* context);

// Local files, joined with the command session's directories.
int cd_command(int argc, char** argv, void* context); // "cd" and "pwd"
int dir_command(int argc, char** argv, void* context);
int delete_command(int argc, char** argv, void* context);
int rename_command(int argc, char** argv, void* context);
int copy_command(int argc, char** argv, void* context);
int mkdir_command(int argc, char** argv, void* context);
int rmdir_command(int argc, char** argv, void* context);

} // namespace quoll::console
