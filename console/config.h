// Path settings, the configuration file and the guarded open.
#pragma once

#include <cstdio>
#include <string>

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
std::FILE* file_open_guarded(const char* path, const char* mode);
// Reads one text line with its line end cut; false at the end of the file.
// A line longer than the buffer is read to its end (never taken as a second
// line); too_long, when given, says so.
bool file_read_line(std::FILE* f, char* line, int size, bool* too_long = nullptr);
// Creates the start-up directories (an existing one is no error).
void config_create_directories();

} // namespace quoll::console
