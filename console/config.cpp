// Path settings, the configuration file (-f), the root directory (-d) and
// the guarded open through which every file is opened by name.
#include "console/config.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>

#include "platform/platform.h"

namespace quoll::console {

namespace {

struct ConfigEntry {
    const char* key; // null for the one setting without a key
    const char* default_value;
};

// In the order of PathSetting.
constexpr ConfigEntry config_table[PATH_SETTING_COUNT] = {
    {"Startup", "/autoexec.vex"},
    {"Userfile", "/ftpusers"},
    {"Hostfile", "/net.rc"},
    {"Spoolqdir", "/spool"},
    {"Maillog", "/spool/mail.log"},
    {"Mailspool", "/spool/mail"},
    {"Mailqdir", "/spool/mqueue"},
    {"LogsDir", "/logs"},
    {"Mailqueue", "/spool/mqueue/*.wrk"},
    {"Routeqdir", "/spool/rqueue"},
    {"Alias", "/alias"},
    {"Dfile", "/domain.txt"},
    {"Fdir", "/finger"},
    {"Fdbase", "/finger/dbase.dat"},
    {"Pdbase", "/spool/names.dat"},
    {"Rewritefile", "/spool/rewrite"},
    {"Onexit", "/onexit.vex"},
    {"Ftpmotd", "/spool/ftpmotd.txt"},
    {"CmdsHelpdir", "/help"},
    {"HttpDir", "/www"},
    {"HttpStatsDir", "/www/stats"},
    {"HLogsDir", "/www/log"},
    {"Accesswww", "/etc/access.www"},
    {nullptr, "/spool/areas"},
};

constexpr const char* device_names[] = {
    "NUL", "CON", "CON:", "AUX", "AUX:", "PRN", "PRN:", "LPT1", "LPT1:", "LPT2", "LPT2:",
    "LPT3", "LPT3:", "COM1", "COM1:", "COM2", "COM2:", "COM3", "COM3:", "COM4", "COM4:",
    "MOUSE$", "CLOCK$",
};

// Longest configuration line, without its line end.
constexpr int CONFIG_LINE_MAX = 127;

std::string settings[PATH_SETTING_COUNT];
bool settings_ready = false;

void ensure_defaults() {
    if (!settings_ready) config_reset_defaults();
}

// The system is not running while options are read, so these messages go
// straight to the program's standard output.
void early_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void early_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void slashes_forward(std::string& s) {
    for (char& c : s)
        if (c == '\\') c = '/';
}

std::string squeeze_slashes(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
    return out;
}

// Reads one line into line; false at the end of the file. A line longer
// than CONFIG_LINE_MAX is read to its end and reported as too long, so its
// tail is never taken for a line of its own.
bool read_config_line(std::FILE* f, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    int c = std::getc(f);
    if (c == EOF) return false;
    std::size_t length = 0;
    while (c != EOF && c != '\n') {
        // One byte more than the limit keeps a CR before the line feed.
        if (line.size() <= static_cast<std::size_t>(CONFIG_LINE_MAX)) line.push_back(static_cast<char>(c));
        ++length;
        c = std::getc(f);
    }
    if (!line.empty() && line.back() == '\r' && length == line.size()) {
        line.pop_back();
        --length;
    }
    too_long = length > static_cast<std::size_t>(CONFIG_LINE_MAX);
    return true;
}

void config_line(const std::string& raw, int number, const char* name) {
    if (raw.empty() || raw[0] == '#') return;
    std::string line = raw;
    for (char& c : line)
        if (c == '\t') c = ' ';
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) return;
    line.erase(0, start);

    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
        early_message("Need '=', line %d of %s.\n", number, name);
        return;
    }
    std::string key = line.substr(0, equals);
    key = key.substr(0, key.find(' '));
    std::string value = line.substr(equals + 1);
    std::size_t value_start = value.find_first_not_of(' ');
    if (value_start == std::string::npos) return;
    value = value.substr(value_start);
    value = value.substr(0, value.find(' '));
    config_set(key.c_str(), value.c_str());
}

} // namespace

bool is_device_name(const char* path) {
    const char* base = path;
    // A bare drive prefix ("C:CON") names the device just as well.
    if (((base[0] >= 'A' && base[0] <= 'Z') || (base[0] >= 'a' && base[0] <= 'z')) && base[1] == ':')
        base += 2;
    for (const char* p = base; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::size_t length = std::strcspn(base, ".");
    if (length > 8) length = 8;
    if (length == 0) return true;
    for (const char* device : device_names)
        if (std::strlen(device) == length && strncasecmp(base, device, length) == 0) return true;
    return false;
}

std::string root_directory;
bool config_file_used = false;

void config_reset_defaults() {
    for (int i = 0; i < PATH_SETTING_COUNT; ++i) settings[i] = config_table[i].default_value;
    root_directory.clear();
    config_file_used = false;
    settings_ready = true;
}

const char* path_setting(PathSetting which) {
    ensure_defaults();
    if (which < 0 || which >= PATH_SETTING_COUNT) return "";
    return settings[which].c_str();
}

void config_set(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return;
    ensure_defaults();
    for (int i = 0; i < PATH_SETTING_COUNT; ++i) {
        if (config_table[i].key != nullptr && std::strcmp(config_table[i].key, key) == 0) {
            settings[i] = value;
            return;
        }
    }
}

void config_read_file(const char* name) {
    ensure_defaults();
    std::string file_name = name ? name : "";
    slashes_forward(file_name);
    std::FILE* f = file_open_guarded(file_name.c_str(), "rt");
    if (f == nullptr) {
        early_message("Cannot open %s\n", file_name.c_str());
        return;
    }
    std::string line;
    bool too_long = false;
    int number = 0;
    while (read_config_line(f, line, too_long)) {
        ++number;
        if (too_long) {
            early_message("Line too long, line %d of %s.\n", number, file_name.c_str());
            continue;
        }
        config_line(line, number, file_name.c_str());
    }
    std::fclose(f);
    config_file_used = true;
}

void config_set_root(const char* directory) {
    ensure_defaults();
    if (config_file_used) {
        early_message("-f option used, -d ignored !\n");
        return;
    }
    root_directory = directory ? directory : "";
    slashes_forward(root_directory);
    // A relative folder is taken from the working directory now: settings
    // are also used behind a drive letter ("c:" and the web root), which
    // would otherwise lead from the drive's root instead.
    const bool drive = root_directory.size() >= 2 && root_directory[1] == ':';
    if (!root_directory.empty() && root_directory[0] != '/' && !drive) {
        std::error_code ec;
        const std::filesystem::path here = std::filesystem::current_path(ec);
        if (!ec) root_directory = here.string() + "/" + root_directory;
    }
    for (std::string& setting : settings) setting = squeeze_slashes(root_directory + "/" + setting);
}

std::FILE* file_open_guarded(const char* path, const char* mode, struct stat* status) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (is_device_name(path)) {
        errno = EINVAL;
        return nullptr;
    }
    return platform::file_open(platform::host_path(path), mode, status);
}

void kept_file_close(KeptFile& file) {
    // Its waiting lines go to the file they were taken for.
    if (file.fd >= 0) platform::file_appends_flush();
    if (file.fd >= 0) ::close(file.fd);
    const unsigned what = file.watch_what;
    file = KeptFile{};
    file.watch_what = what;
}

int kept_file_descriptor(KeptFile& file, const char* name, const char* mode, const char* create_mode,
                         std::int64_t now) {
    if (name == nullptr) return -1;
    struct stat st {};
    if (file.fd >= 0 && file.name == name) {
        if (file.mark.holds()) return file.fd;
        if (now >= 0 && now == file.checked && !file.mark.watched) {
            // Within the second only a removal is looked for, on the open file.
            if (::fstat(file.fd, &st) == 0 && st.st_nlink > 0) return file.fd;
        } else {
            const std::string host = platform::host_path(name);
            const platform::FileMark mark = platform::file_mark(host, file.watch_what);
            if (::stat(host.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == file.device &&
                static_cast<std::uint64_t>(st.st_ino) == file.inode) {
                file.checked = now;
                file.mark = mark;
                return file.fd;
            }
        }
    }
    kept_file_close(file);
    if (is_device_name(name)) return -1;
    const std::string host = platform::host_path(name);
    int fd = platform::file_open_descriptor(host, mode, &st);
    // Made only when it is not there: a file that cannot be opened is not
    // opened twice (nor is its critical error raised twice).
    if (fd < 0 && create_mode && errno == ENOENT) fd = platform::file_open_descriptor(host, create_mode, &st);
    if (fd < 0) return -1;
    file.name = name;
    file.fd = fd;
    file.device = static_cast<std::uint64_t>(st.st_dev);
    file.inode = static_cast<std::uint64_t>(st.st_ino);
    file.checked = now;
    // Watched only now that it exists; a change between the open and the
    // watch is looked for once, by name.
    file.mark = platform::file_mark(host, file.watch_what);
    if (file.mark.watched && (::stat(host.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != file.device ||
                              static_cast<std::uint64_t>(st.st_ino) != file.inode))
        file.mark.changes = ~file.mark.changes;
    return fd;
}

bool append_file_write(KeptFile& file, const char* name, std::string_view text, std::int64_t now) {
    const int fd = kept_file_descriptor(file, name, "a", nullptr, now);
    if (fd < 0) return false;
    platform::file_append_later(fd, file.device, file.inode, text);
    return true;
}

void config_create_directories() {
    ensure_defaults();
    std::string directories[] = {
        settings[LOGSDIR], settings[SPOOLQDIR], settings[MAILSPOOL],
        settings[MAILQDIR], settings[HTTPSTATSDIR], settings[HLOGSDIR],
        "",
    };
    if (const char* tmp = std::getenv("TMP"); tmp != nullptr && *tmp != '\0') {
        std::string t = tmp;
        if (t.back() == '/' || t.back() == '\\') t.pop_back();
        directories[6] = t;
    }
    for (const std::string& d : directories) {
        if (d.empty()) continue;
        std::error_code ec;
        std::filesystem::create_directories(platform::host_path(d), ec);
    }
}

bool file_read_line(std::FILE* f, char* line, int size, bool* too_long) {
    if (too_long) *too_long = false;
    if (!std::fgets(line, size, f)) return false;
    std::size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] != '\n' && !std::feof(f)) {
        if (too_long) *too_long = true;
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {}
    }
    line[std::strcspn(line, "\r\n")] = 0;
    return true;
}

} // namespace quoll::console
