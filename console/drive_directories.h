// Per-drive current directories for local names: the console's and each
// FTP client session's own.
#pragma once

#include <cstdint>

namespace quoll::console {

// The longest joined path: local paths are built in 128-byte areas.
constexpr int LOCAL_PATH_MAX = 127;

struct DriveDirectories {
    std::uint16_t drive = 0;      // 1 = A ... 26 = Z
    char* directory[27] = {};     // owned; "C:/path" with '/' separators; null: not visited
    char* current = nullptr;      // the string of the current drive
};

// Fills the record from the host's current drive and directory.
void directories_init(DriveDirectories* d);
// Changes drive and directory to text ("D:", "sub", "..", "/top", "D:x");
// 1 when changed, 0 when the target does not exist (or its path would be
// longer than LOCAL_PATH_MAX).
int directories_change(const char* text, DriveDirectories* d);
// A local name joined with a current directory, in one static area that the
// next call overwrites: a name beginning with '/' or holding ':' stands as it
// is, any other is walked below current ("." skipped, ".." up to the drive's
// root). Null, with errno ENAMETOOLONG, when the result would be longer than
// LOCAL_PATH_MAX: a cut path would name another file.
const char* path_join_local(const char* current, const char* name);
// Frees the strings.
void directories_free(DriveDirectories* d);

// The command session's directories, set up at start-up (on first use when
// there was none): every local file command joins its names with them.
DriveDirectories* command_directories();
// Frees its strings (tests).
void command_directories_free();
// A local name joined as the console's file commands join it, in the same
// static area as path_join_local: "X:name" below drive X's own current
// directory (its root when not yet visited), any other as path_join_local
// does with the current directory. Null with ENAMETOOLONG as there. Before
// the command session's record is made, the host's current directory
// stands for it.
const char* local_path(const char* name);

} // namespace quoll::console
