// Path settings, the configuration file and the guarded open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/platform.h"

struct stat;

namespace quoll::console {

// The 24 path settings; the last ("/spool/areas") has no key.
enum PathSetting {
    STARTUP, USERFILE, HOSTFILE, SPOOLQDIR, MAILLOG, MAILSPOOL, MAILQDIR, LOGSDIR,
    MAILQUEUE, ROUTEQDIR, ALIAS, DFILE, FDIR, FDBASE, PDBASE, REWRITEFILE, ONEXIT,
    FTPMOTD, CMDSHELPDIR, HTTPDIR, HTTPSTATSDIR, HLOGSDIR, ACCESSWWW, AREAS,
    PATH_SETTING_COUNT
};

const char* path_setting(PathSetting which);
extern std::string root_directory;
extern bool config_file_used;

void config_reset_defaults();
void config_read_file(const char* name);
void config_set(const char* key, const char* value);
// Option -d.
void config_set_root(const char* directory);
// Opens a file by name, refusing DOS device names and empty base names.
// status, when given, gets the opened file's status.
std::FILE* file_open_guarded(const char* path, const char* mode, struct stat* status = nullptr);
// True for a DOS device name ("CON", "c:\\dir\\nul.txt") or an empty base name.
bool is_device_name(const char* path);

// A host file kept open while its name still leads to the same file, so
// that logs and counters cost a check and a write instead of an open, two
// status reads and a close.
struct KeptFile {
    std::string name;
    int fd = -1;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t checked = 0; // calendar second of the last look-up of the name
    platform::FileMark mark;  // that look-up, while the host tells of changes to it and its name
    unsigned watch_what = 0;  // what else of the file is watched (platform::WATCH_*); kept on close
};
// The file's descriptor: the kept one while name leads to it, else the file
// opened anew with mode, or with create_mode (when given) if that fails; -1
// when neither opens. With now >= 0 the name is looked up once in that
// second and otherwise only a removal of the open file is looked for (a file
// renamed away or replaced is left from the next second on); with now < 0
// the name is looked up every time. While the host watches the file and
// its name and tells of no change, neither is looked up.
int kept_file_descriptor(KeptFile& file, const char* name, const char* mode, const char* create_mode,
                         std::int64_t now);
void kept_file_close(KeptFile& file);
// Appends the text in one piece to a file kept open (made when missing); now
// is the calendar second. The text is written with the other appends (see
// platform::file_append_later). False when the file cannot be opened.
bool append_file_write(KeptFile& file, const char* name, std::string_view text, std::int64_t now);
// Reads one text line with its line end cut; false at the end of the file.
// A line longer than the buffer is read to its end (never taken as a second
// line); too_long, when given, says so.
bool file_read_line(std::FILE* f, char* line, int size, bool* too_long = nullptr);
// Creates the start-up directories (an existing one is no error).
void config_create_directories();

} // namespace quoll::console
