// The event log: one text file a day under LogsDir, a line per event, and
// the commands that show the end of a file.
#include "console/event_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/command.h"
#include "console/config.h"
#include "console/console.h"
#include "console/drive_directories.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::console {

std::uint16_t disk_logging = 1;

namespace {

constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The end of a file that "tail" reads.
constexpr long TAIL_BYTES = 2000;

std::int64_t (*test_clock)() = nullptr;

std::tm local_now() {
    std::time_t now = static_cast<std::time_t>(test_clock ? test_clock() : platform::calendar_time());
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// The fields of the stamps below, written by hand: every log line takes
// two stamps and a file name, and the formatter costs more than the line.
char* two_digits(char* out, int v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
    return out + 2;
}

bool in_range(int v, int low, int high) { return v >= low && v <= high; }

// Copies a text made here as snprintf would: cut to the room, ended.
void put_cut(char* out, std::size_t size, const char* text, std::size_t n) {
    if (size == 0) return;
    n = std::min(n, size - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
}

} // namespace

void time_text(char* out, std::size_t size, const std::tm& t) {
    const char* weekday = WEEKDAYS[(t.tm_wday % 7 + 7) % 7];
    const char* month = MONTHS[(t.tm_mon % 12 + 12) % 12];
    const int year = t.tm_year + 1900;
    if (!in_range(t.tm_mday, 0, 99) || !in_range(t.tm_hour, 0, 99) || !in_range(t.tm_min, 0, 99) ||
        !in_range(t.tm_sec, 0, 99) || !in_range(year, 1000, 9999)) {
        std::snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", weekday, month, t.tm_mday, t.tm_hour, t.tm_min,
                      t.tm_sec, year);
        return;
    }
    // "Www Mmm dd hh:mm:ss yyyy", the day right-aligned in three places.
    char text[32];
    char* p = text;
    std::memcpy(p, weekday, 3);
    p[3] = ' ';
    std::memcpy(p + 4, month, 3);
    p += 7;
    *p++ = ' ';
    if (t.tm_mday < 10) {
        *p++ = ' ';
        *p++ = static_cast<char>('0' + t.tm_mday);
    } else {
        p = two_digits(p, t.tm_mday);
    }
    *p++ = ' ';
    p = two_digits(p, t.tm_hour);
    *p++ = ':';
    p = two_digits(p, t.tm_min);
    *p++ = ':';
    p = two_digits(p, t.tm_sec);
    *p++ = ' ';
    p = two_digits(two_digits(p, year / 100), year % 100);
    put_cut(out, size, text, static_cast<std::size_t>(p - text));
}

namespace {

// Writes bytes that may hold NULs: the console forms stop at a NUL.
void con_write_bytes(const char* data, std::size_t n) {
    std::string piece;
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\0') {
            if (!piece.empty()) sock::con_puts(piece.c_str());
            piece.clear();
        } else {
            piece.push_back(data[i]);
        }
    }
    if (!piece.empty()) sock::con_puts(piece.c_str());
}

} // namespace

std::string log_day_file(const char* folder, const std::tm& local) {
    // "dMmmyy": the day as "%2d" cut to two places, the year's last two digits.
    char day[8];
    if (in_range(local.tm_mday, 0, 99)) {
        day[0] = local.tm_mday < 10 ? ' ' : static_cast<char>('0' + local.tm_mday / 10);
        day[1] = static_cast<char>('0' + local.tm_mday % 10);
        day[2] = 0;
    } else {
        std::snprintf(day, sizeof day, "%2d", local.tm_mday);
    }
    const int year = ((local.tm_year + 1900) % 100 + 100) % 100;
    std::string name = folder;
    name += '/';
    name.append(day, std::min<std::size_t>(std::strlen(day), 2));
    name.append(MONTHS[(local.tm_mon % 12 + 12) % 12], 3);
    char digits[2];
    two_digits(digits, year);
    name.append(digits, 2);
    return name;
}

namespace {

std::string day_file_name(const std::tm& local) { return log_day_file(path_setting(LOGSDIR), local); }

// A name without a root or a drive is taken from the command session's
// current directory; null (errno set) when the joined name is too long.
const char* tail_path(const char* name) {
    if (name[0] == '/' || name[0] == '\\' || std::strchr(name, ':')) return name;
    return local_path(name);
}

} // namespace

void log_clock_for_test(std::int64_t (*clock)()) {
    test_clock = clock;
}

void log_file_name(char* out, int size, const std::tm& local) {
    if (out == nullptr || size <= 0) return;
    std::snprintf(out, static_cast<std::size_t>(size), "%s", day_file_name(local).c_str());
}

namespace {
KeptFile event_log_file;
} // namespace

int log_event(int socket, const char* format, ...) {
    if (disk_logging == 0) return 0;
    std::tm local = local_now();
    char now[40];
    time_text(now, sizeof now, local);

    // Made whole first, so that a message of any length goes out in one write.
    // The stamp is the time of day and the blank after it.
    std::string line(now + 11, 9);
    char peer[128];
    if (socket != -1 && sock::sock_peer_text(socket, peer, sizeof peer)) {
        peer[sizeof peer - 1] = '\0';
        line += peer;
    }
    line += " - ";
    const std::size_t head = line.size();
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[256];
    int message = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (message >= 0 && static_cast<std::size_t>(message) < sizeof small) {
        line.append(small, static_cast<std::size_t>(message));
    } else if (message >= 0) {
        line.resize(head + static_cast<std::size_t>(message) + 1);
        std::vsnprintf(line.data() + head, static_cast<std::size_t>(message) + 1, format, again);
        line.resize(head + static_cast<std::size_t>(message));
    }
    va_end(again);
    if (message < 0) return 0;
    line += "\n";
    const std::int64_t seconds = test_clock ? test_clock() : platform::calendar_time();
    if (!append_file_write(event_log_file, day_file_name(local).c_str(), line, seconds)) return 0;
    return static_cast<int>(line.size());
}

int file_tail(const char* name) {
    int wanted = screen_rows - status_lines - 6;
    if (wanted < 1) wanted = 1;
    const char* path = tail_path(name);
    std::FILE* f = path ? file_open_guarded(path, "rb") : nullptr;
    if (f == nullptr) {
        int error = errno;
        sock::con_printf("Can't read %s: %s\n", name, std::strerror(error));
        return -1;
    }
    char data[TAIL_BYTES];
    std::size_t got = 0;
    bool failed = std::fseek(f, 0, SEEK_END) != 0;
    long size = failed ? -1 : std::ftell(f);
    if (size < 0) failed = true;
    if (!failed) failed = std::fseek(f, size > TAIL_BYTES ? size - TAIL_BYTES : 0, SEEK_SET) != 0;
    if (!failed) {
        got = std::fread(data, 1, sizeof data, f);
        failed = std::ferror(f) != 0;
    }
    int error = errno;
    std::fclose(f);
    if (failed) {
        sock::con_printf("Can't read %s: %s\n", name, std::strerror(error));
        return -1;
    }

    std::size_t start = 0;
    int lines = 0;
    for (std::size_t i = got; i-- > 0;) {
        if (data[i] == '\n' && ++lines == wanted) {
            start = i;
            break;
        }
    }
    con_write_bytes(data + start, got - start);
    sock::con_puts("\n");
    return 0;
}

int log_command(int argc, char** argv, void* /*context*/) {
    return setting_bool(&disk_logging, "disk logging", argc, argv);
}

int tail_command(int argc, char** argv, void* /*context*/) {
    if (argc < 2) return -1;
    return file_tail(argv[1]);
}

int taillog_command(int /*argc*/, char** /*argv*/, void* /*context*/) {
    return file_tail(day_file_name(local_now()).c_str());
}

} // namespace quoll::console
