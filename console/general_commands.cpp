// The console's plain commands: remarks, pauses, command files, messages
// to sockets, the message of the day, banners, the screen, two terminal
// settings, the system status with the host's open files, and the memory
// dump.
#include "console/general_commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "console/command.h"
#include "console/config.h"
#include "console/console.h"
#include "console/drive_directories.h"
#include "console/event_log.h"
#include "console/session.h"
#include "kernel/heap.h"
#include "kernel/memory_map.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/hex_dump.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::console {

char* motd_text = nullptr;
std::uint16_t echo_refuse = 0;
std::uint16_t eol_null = 0;
const char* open_files_root = "/proc";

namespace {

// Words joined by single blanks.
std::string words_from(int argc, char** argv, int first) {
    std::string text;
    for (int i = first; i < argc; ++i) {
        if (i > first) text += ' ';
        text += argv[i];
    }
    return text;
}

void say(const std::string& text) { sock::con_puts(text.c_str()); }

} // namespace

int remark_command(int argc, char** argv, void*) {
    say(words_from(argc, argv, 1) + "\n");
    return 0;
}

int pause_command(int argc, char** argv, void*) {
    const long seconds = argc > 1 ? decimal_value(argv[1]) : 0;
    if (seconds > 0) {
        const unsigned long ms = static_cast<unsigned long>(std::min(seconds, 4294967L)) * 1000ul;
        kernel::process_sleep(static_cast<std::uint32_t>(ms));
    }
    return 0;
}

// ---- Command files ---------------------------------------------------------------

namespace {

// A command file may run others, to this depth.
constexpr int SOURCE_DEPTH_MAX = 8;
constexpr int SOURCE_LINE = 512; // lines of up to 511 characters

// How deep each process is in command files: a file that runs itself
// would otherwise run until the stack ran out.
std::vector<std::pair<const kernel::Process*, int>> source_depths;

int& source_depth() {
    const kernel::Process* self = kernel::current_process;
    for (auto& d : source_depths)
        if (d.first == self) return d.second;
    return source_depths.emplace_back(self, 0).second;
}

void source_depth_drop() {
    const kernel::Process* self = kernel::current_process;
    for (auto d = source_depths.begin(); d != source_depths.end(); ++d) {
        if (d->first != self) continue;
        if (--d->second <= 0) source_depths.erase(d);
        return;
    }
}

void source_failure(const char* file, int number, const char* copy) {
    std::string text = std::string("*** file \"") + file + "\", line " + std::to_string(number) + ": " + copy;
    if (text.empty() || text.back() != '\n') text += '\n';
    say(text);
}

} // namespace

int source_command(int, char** argv, void*) {
    const char* path = local_path(argv[1]);
    std::FILE* f = path ? file_open_guarded(path, "rt") : nullptr;
    if (!f) {
        say(std::string("Can't read ") + (path ? path : argv[1]) + ": " + sock::error_text(errno) + "\n");
        return 1;
    }
    const std::string name = argv[1];
    if (source_depth() >= SOURCE_DEPTH_MAX) {
        std::fclose(f);
        say("source: " + name + " not run: command files nest at most " + std::to_string(SOURCE_DEPTH_MAX) +
            " deep\n");
        return 1;
    }
    char* line = static_cast<char*>(kernel::heap_alloc(SOURCE_LINE));
    char* copy = static_cast<char*>(kernel::heap_alloc(SOURCE_LINE));
    if (!line || !copy) {
        kernel::heap_free(line);
        kernel::heap_free(copy);
        std::fclose(f);
        say("source: no memory for the lines of " + name + "\n");
        return 1;
    }
    ++source_depth();
    int number = 0;
    while (std::fgets(line, SOURCE_LINE, f)) {
        ++number;
        std::size_t n = std::strlen(line);
        std::memcpy(copy, line, n + 1);
        if (n == SOURCE_LINE - 1 && line[n - 1] != '\n') {
            // Too long for its buffer: refused whole, never run in pieces.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
            source_failure(name.c_str(), number, copy);
            continue;
        }
        if (startup_echo()) {
            sock::con_puts(copy);
            sock::con_flush();
        }
        if (command_parse(main_command_table, line, nullptr) != 0) source_failure(name.c_str(), number, copy);
    }
    platform::critical_error_check(f, false);
    source_depth_drop();
    std::fclose(f);
    kernel::heap_free(line);
    kernel::heap_free(copy);
    return 0;
}

// ---- Messages, banners, settings -----------------------------------------------------

int write_command(int argc, char** argv, void*) {
    const long n = decimal_value(argv[1]);
    if (n == 0 || n < 0 || n > 0x7FFF || !sock::socket_lookup(static_cast<int>(n))) return 0;
    const int s = static_cast<int>(n);
    const std::string message = "*** Msg from SYSOP: " + words_from(argc, argv, 2) + "\n";
    if (sock::sock_puts(s, message.c_str()) >= 0) sock::sock_flush(s);
    return 0;
}

int motd_command(int argc, char** argv, void*) {
    if (argc > 2) {
        sock::con_puts("Usage: motd \"<your message>\"\n");
        return 1;
    }
    if (argc == 2) {
        kernel::heap_free(motd_text);
        motd_text = nullptr;
        if (argv[1][0]) {
            const std::string text = std::string(argv[1]) + "\n";
            motd_text = kernel::string_copy(text.c_str());
        }
    } else if (motd_text) {
        sock::con_puts(motd_text);
    }
    return 0;
}

int info_command(int, char**, void*) {
    sock::con_printf("VEX %s, compiled %s %s by %s", QUOLL_VERSION, __DATE__, __TIME__, "GCC " __VERSION__);
    sock::con_printf("\nfor %s,", QUOLL_MAKER);
    sock::con_puts(" containing:\n\n");
    sock::con_puts("TCP Servers: SMTP FTP\n");
    sock::con_puts("             HTTP\n");
    sock::con_puts("TCP Clients: SMTP FTP\n");
    sock::con_puts("             TIME\n");
    sock::con_puts("    with TCP/IP access controls\n");
    sock::con_puts("UDP Servers: DOMAIN-NAMESERVER\n");
    sock::con_puts("Hopcheck IP path tracing\n");
    sock::con_puts("MD5 Authentication\n");
    sock::con_printf("%d interrupt buffers of %d bytes\n", static_cast<int>(kernel::interrupt_pool_target),
                     static_cast<int>(kernel::Ibufsize));
    sock::con_puts("FTP Software's PACKET driver interface\n");
    sock::con_puts("Generic ethernet driver\n");
    sock::con_puts("Hardware interface packet tracing\n");
    sock::con_puts("Multitasking capability when shelling out to MS-DOS\n");
    return 0;
}

int cls_command(int, char**, void*) {
    const kernel::Process* self = kernel::current_process;
    session_clear_window(self && self->session ? self->session : command_session);
    return 0;
}

int echo_command(int argc, char** argv, void*) {
    if (argc < 2) {
        sock::con_puts(echo_refuse ? "Refuse\n" : "Accept\n");
        return 0;
    }
    if (argv[1][0] == 'r') echo_refuse = 1;
    else if (argv[1][0] == 'a') echo_refuse = 0;
    else return -1;
    return 0;
}

int eol_command(int argc, char** argv, void*) {
    if (argc < 2) {
        sock::con_puts(eol_null ? "null\n" : "standard\n");
        return 0;
    }
    if (argv[1][0] == 'n') {
        eol_null = 1;
    } else if (argv[1][0] == 's') {
        eol_null = 0;
    } else {
        say(std::string("Usage: ") + argv[0] + " [standard|null]\n");
        return -1;
    }
    return 0;
}

// ---- Status --------------------------------------------------------------------------

namespace {

// The 24-character calendar time, as ctime() gives it without its newline.
std::string calendar_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    time_text(text, sizeof text, local);
    return text;
}

// "name.ext" cut to 8.3 as the table shows it.
void short_name(const std::string& path, std::string& name, std::string& extension) {
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        name = base;
        extension.clear();
    } else {
        name = base.substr(0, dot);
        extension = base.substr(dot + 1);
    }
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int open_file_table() {
    std::vector<platform::OpenFile> files;
    if (!platform::open_files(files, open_files_root)) {
        sock::con_puts("File table not available under Linux\n");
        return 1;
    }
    bool header = false;
    for (const platform::OpenFile& f : files) {
        if (f.name.empty() || f.handles < 1) continue;
        if (!header) {
            sock::con_puts("\n                 Table of Open Files.\n"
                           "                 --------------------\n"
                           "Name           length   offset hnd acc PSP device type/owner\n"
                           "----           ------   ------ --- --- --- -----------------\n");
            header = true;
        }
        std::string name;
        std::string extension;
        short_name(f.name, name, extension);
        const int drive = platform::drive_holding(f.name);
        static const char* const access[] = {"r  ", "w  ", "rw "};
        char line[160];
        // Names as the host's table holds them: blank-padded fields.
        std::snprintf(line, sizeof line, "%-8.8s.%-3.3s%9ld%9ld %3d %s%04X drive %c: %s   [%s]\n", name.c_str(),
                      extension.c_str(), static_cast<long>(f.length), static_cast<long>(f.position), f.handles,
                      f.access >= 0 && f.access <= 2 ? access[f.access] : "   ", static_cast<unsigned>(f.pid),
                      drive ? 'A' + drive - 1 : '?', f.network ? "(network) " : "",
                      f.shell ? "-shell-" : f.program.empty() ? "unknown" : lower(f.program).c_str());
        if (sock::con_puts(line) < 0) break;
    }
    return 0;
}

} // namespace

int status_command(int, char**, void*) {
    const std::int64_t now = platform::calendar_time();
    {
        const std::time_t t = static_cast<std::time_t>(now);
        std::tm local{};
        localtime_r(&t, &local);
        utc_offset = static_cast<std::int32_t>(-local.tm_gmtoff);
    }
    sock::con_printf("VEX version %s\n", QUOLL_VERSION);
    credits_print();
    sock::con_printf("Tty: %d rows, %d columns\n", screen_rows, screen_columns);
    sock::con_printf("VEX load info: CS=0x%04x DS=0x%04x", kernel::CODE_SEGMENT, kernel::DATA_SEGMENT);
    sock::con_printf("\nThe system time is %s\n", calendar_text(now).c_str());
    sock::con_printf("QUOLL was started on %s\n", calendar_text(start_time).c_str());
    sock::con_printf("Uptime => %s\n", kernel::format_uptime(static_cast<long>(kernel::clock_seconds())));
    sock::con_printf("Localtime is UTC%+ld minutes\n", static_cast<long>(-utc_offset / 60));
    sock::con_puts("\n");
    return open_file_table();
}

// ---- Memory dump ----------------------------------------------------------------------

namespace {

// Where the next "dump ." begins.
std::uint16_t dump_segment = 0;
std::uint16_t dump_offset = 0;

// Hexadecimal digits, "x" ignored, up to any other character.
std::uint32_t hex_value(const char* text, const char** end) {
    std::uint32_t v = 0;
    const char* p = text;
    for (; *p; ++p) {
        const char c = *p;
        if (c == 'x') continue;
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        v = (v << 4) | static_cast<std::uint32_t>(digit);
    }
    if (end) *end = p;
    return v;
}

} // namespace

int dump_command(int argc, char** argv, void*) {
    if (argc < 2 || argc > 3) {
        sock::con_puts("Usage:- dump <hex-address | .> [decimal-range] \n");
        return 0;
    }
    std::uint16_t segment;
    std::uint16_t offset;
    if (std::strcmp(argv[1], ".") == 0) {
        segment = dump_segment;
        offset = dump_offset;
    } else if (const char* colon = std::strchr(argv[1], ':')) {
        segment = static_cast<std::uint16_t>(hex_value(argv[1], nullptr));
        offset = static_cast<std::uint16_t>(hex_value(colon + 1, nullptr));
    } else {
        const std::uint32_t v = hex_value(argv[1], nullptr);
        segment = static_cast<std::uint16_t>(v >> 16);
        offset = static_cast<std::uint16_t>(v);
    }
    long count = 128;
    if (argc == 3) {
        count = decimal_value(argv[2]);
        if (count > 0) count = (count + 15) / 16 * 16;
    }
    if (count <= 0 || count > 256) {
        sock::con_puts("Invalid dump range. Valid is 1 to 256\n");
        return 0;
    }
    std::uint8_t bytes[256];
    kernel::memory_read(segment, offset, bytes, static_cast<std::size_t>(count));
    sock::con_printf("            Main Memory Dump Of Location %04X:%04X\n", segment, offset);
    sock::con_puts("Addr (offset)           Hexadecimal                         Ascii\n");
    sock::con_puts("----                    -----------                         -----\n\n");
    for (long at = 0; at < count; at += 16)
        if (link::hex_dump_line(kernel::current_process ? kernel::current_process->output : -1,
                                static_cast<std::uint16_t>(at), bytes + at, 16) < 0)
            break;
    dump_segment = segment;
    dump_offset = static_cast<std::uint16_t>(offset + count);
    return 0;
}

} // namespace quoll::console
