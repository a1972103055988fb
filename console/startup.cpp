// Start-up, the console loop and shutdown: options, the daemons, the start-up
// script, "exit", "lock" and "prompt".
#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "clients/rdate.h"
#include "console/at.h"
#include "console/config.h"
#include "console/console.h"
#include "console/drive_directories.h"
#include "console/general_commands.h"
#include "console/event_log.h"
#include "console/keyboard.h"
#include "console/server_commands.h"
#include "console/session.h"
#include "console/shell.h"
#include "console/user_file.h"
#include "domain/domain_file.h"
#include "domain/resolver.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_server.h"
#include "http/http_include.h"
#include "http/http_server.h"
#include "kernel/expanded_memory.h"
#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "ip/hop.h"
#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ping.h"
#include "ip/route.h"
#include "kernel/timer.h"
#include "link/arp.h"
#include "link/interface.h"
#include "link/network.h"
#include "link/packet_interface.h"
#include "link/trace.h"
#include "mail/mail_delivery.h"
#include "mail/mail_index.h"
#include "mail/smtp_settings.h"
#include "platform/ems.h"
#include "platform/packet_driver.h"
#include "platform/platform.h"
#include "platform/video.h"
#include "platform/xms.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "transport/tcp.h"
#include "transport/udp.h"

namespace quoll::console {

char* host_name = nullptr;
std::uint32_t start_time = 0;
std::int32_t utc_offset = 0;
int system_started = 0;
int system_stopping = 0;
int stdout_socket = -1;
Session* command_session = nullptr;
Session* current_session = nullptr;
Session* displayed_session = nullptr;
Session* trace_session = nullptr;
char* keyboard_password = nullptr;
int keyboard_locked = 0;
std::uint16_t prompt_flag = 0;
int screen_rows = 25;
int screen_columns = 80;
int status_lines = 2;
std::uint8_t status_colour = 0x5F;
std::uint8_t session_colour = 0x1F;
std::uint8_t text_colour = 0x07;
std::uint8_t input_colour = 0x2F;
std::uint16_t screen_save_kind = SCREEN_HEAP;

namespace {

struct StartupOptions {
    bool step = false;         // -t
    bool verbose = false;      // -v
    bool wait_on_error = false; // -e
    bool no_trace = false;     // -n
    bool rebuild_indexes = false; // -i
    bool skip_index_check = false; // -I
    bool keep_locks = false;   // -l
    bool encode_users = false; // -p
    int trace_colour = 0;      // -g
    const char* script = nullptr;
} options;

bool shutdown_started = false;

// The screen is fixed at start-up: the terminal's size unless -r or -c say
// otherwise. A terminal too large for a screen of 65,535 bytes is used in
// part; options asking for more, or for a screen with no text row below
// the status lines, stop start-up.
void geometry_from_terminal() {
    screen_rows = platform::console_rows();
    screen_columns = platform::console_columns();
    if (screen_rows < 1) screen_rows = 25;
    if (screen_columns < 1) screen_columns = 80;
    const int most_columns = static_cast<int>(platform::SCREEN_BYTES_MAX / 2 / 3);
    if (screen_columns > most_columns) screen_columns = most_columns;
    const int most_rows = static_cast<int>(platform::SCREEN_BYTES_MAX / 2 / static_cast<unsigned>(screen_columns));
    if (screen_rows > most_rows) screen_rows = most_rows;
}

bool geometry_valid(std::string& error) {
    char text[160];
    if (screen_rows < 1 || screen_columns < 1 || screen_rows - status_lines < 1) {
        std::snprintf(text, sizeof text, "a screen of %d rows by %d columns leaves no text row below %d status lines",
                      screen_rows, screen_columns, status_lines);
        error = text;
        return false;
    }
    const unsigned long bytes = static_cast<unsigned long>(screen_rows) * 2ul * static_cast<unsigned long>(screen_columns);
    if (bytes > platform::SCREEN_BYTES_MAX) {
        std::snprintf(text, sizeof text, "a screen of %d rows by %d columns needs %lu bytes, more than %zu",
                      screen_rows, screen_columns, bytes, platform::SCREEN_BYTES_MAX);
        error = text;
        return false;
    }
    return true;
}

// Packs "fg+bg" into one byte: "15+1" gives 15 + 1 * 16 = 31, which is 0x1F. Without a plus sign
// the old colour stays. The masks cut larger numbers down, so a foreground of 17 becomes 1.
int colour_option(const char* arg, int old) {
    const char* plus = std::strchr(arg, '+');
    if (!plus) return old;
    int fg = std::atoi(arg);
    int bg = std::atoi(plus + 1);
    return (fg & 15) + ((bg & 7) * 16);
}

// Writes straight to the platform console without a socket, so it still works when the stdout
// socket could not be opened.
void print_console(const char* text) {
    platform::console_write(text, std::strlen(text));
    platform::console_flush();
}

bool parse_options(int argc, char** argv) {
    int c;
    option_index = 1;
    while ((c = option_scan(argc, argv, "g:d:r:c:f:m:u:w:x:y:z:nbveltiIp")) != -1) {
        switch (c) {
        case 'b': break;
        case 'c': screen_columns = std::atoi(option_argument); break;
        case 'd': config_set_root(option_argument); break;
        case 'e': options.wait_on_error = true; break;
        case 'f': config_read_file(option_argument); break;
        case 'g': options.trace_colour = std::atoi(option_argument); break;
        case 'i': options.rebuild_indexes = true; break;
        case 'I': options.skip_index_check = true; break;
        case 'l': options.keep_locks = true; break;
        case 'm': {
            // Extended memory only where there is some; other values change nothing.
            int m = std::atoi(option_argument);
            if (m == 1 && extended_screens.allocate) screen_save_kind = SCREEN_EXTENDED;
            else if (m == 2) screen_save_kind = SCREEN_HEAP;
            else if (m == 3) screen_save_kind = SCREEN_FILE;
            break;
        }
        case 'n': options.no_trace = true; break;
        case 'p': options.encode_users = true; break;
        case 'r': screen_rows = std::atoi(option_argument); break;
        case 't': options.step = options.verbose = true; break;
        case 'u': {
            int u = std::atoi(option_argument);
            status_lines = u < 0 ? 0 : (u > 2 ? 2 : u);
            break;
        }
        case 'v': options.verbose = true; break;
        case 'w': status_colour = static_cast<std::uint8_t>(colour_option(option_argument, status_colour) | 8); break;
        case 'x': session_colour = static_cast<std::uint8_t>(colour_option(option_argument, session_colour) | 8); break;
        case 'y': text_colour = static_cast<std::uint8_t>(colour_option(option_argument, text_colour) & ~8); break;
        case 'z': input_colour = static_cast<std::uint8_t>(colour_option(option_argument, input_colour) | 8); break;
        default: break;
        }
    }
    if (option_index < argc) options.script = argv[option_index];
    return true;
}

void shutdown_process(int, void*, void*) { system_shutdown(0, 0); }

void check_shutdown_request() {
    // The flag latches the first request; without it, later ticks would start another shutdown
    // process while the first one sleeps.
    if (shutdown_started || !platform::shutdown_requested()) return;
    shutdown_started = true;
    // system_shutdown runs a script and sleeps for seconds, so it gets a process of its own and
    // the tick hook can return at once.
    kernel::process_create("shutdown", 1024, shutdown_process, 0, nullptr, nullptr, 0);
}

// Compares only as many letters as were typed and takes the first match, so the table's order
// settles short words: "l" and "lo" both give "lock", which stands ahead of "log". The row with
// the null name ends the search.
const CommandEntry* row_for(const CommandEntry* table, const char* word) {
    std::size_t n = std::strlen(word);
    for (const CommandEntry* row = table; row->name; ++row)
        if (strncasecmp(row->name, word, n) == 0 && std::strlen(row->name) >= n) return row;
    return nullptr;
}

// Declared early because line_holds_password recognises the command by its handler's address,
// which holds for abbreviations as well.
int lock_command(int argc, char** argv, void* context);

// The lock password, and a typed attempt to unlock, never enter the history.
bool line_holds_password(const char* line) {
    // While the keyboard is locked, a typed line counts as an attempt at the password, whatever it
    // looks like.
    if (keyboard_locked) return true;
    char word[32];
    char second[32];
    second[0] = 0;
    // The width of 31 leaves room for the terminator in the 32-byte arrays. A blank line yields no
    // word and holds no password; with a single word, second keeps the empty string set above.
    if (std::sscanf(line, " %31s %31s", word, second) < 1) return false;
    const CommandEntry* row = row_for(main_command_table, word[0] == '"' ? word + 1 : word);
    // lock_command looks only at the first letter of its second word, so "lock p secret" sets a
    // password as well and has to be caught here. A quote may open that same word.
    return row && row->handler == lock_command && (second[0] == 'p' || second[0] == '"');
}

// Empties the displayed session's output socket by hand at shutdown, so text such as the exit
// script's output reaches the screen without waiting for the display process. Each chain received
// belongs to this function, which writes its buffers in order and then frees the whole chain.
void drain_console_output() {
    if (!displayed_session || displayed_session->output_socket == -1) return;
    int out = displayed_session->output_socket;
    sock::sock_flush(out);
    while (sock::sock_queued(out, 0) > 0) {
        kernel::PacketBuffer* b = nullptr;
        if (sock::sock_recv_chain(out, &b, 0, nullptr, nullptr) <= 0) break;
        for (kernel::PacketBuffer* p = b; p; p = p->next) platform::console_write(p->data, p->count);
        kernel::chain_free(b);
    }
    platform::console_flush();
}

// ---- Commands owned here -------------------------------------------------------

int exit_command(int argc, char** argv, void*) {
    int code = argc == 2 ? static_cast<int>(decimal_value(argv[1])) : 0;
    kernel::Process* self = kernel::current_process;
    // A process whose name starts with "at " exits without a question, since nobody may be there
    // to answer. system_shutdown ends in _Exit, so the lines below are not reached from here.
    if (self && self->name && strncasecmp(self->name, "at ", 3) == 0) system_shutdown(0, code);
    if (!caller_is_console()) return -2;
    // With echo and line mode off, one key answers the question without Enter. A negative result
    // or a key other than Y falls through to the line that restores both modes.
    session_set_input_mode(command_session, 0, 0);
    int answer = sock::wait_for_key("Are you sure? ", 1);
    if (answer >= 0 && std::toupper(answer) == 'Y') {
        sock::con_printf("QUOLL Exiting - Uptime => %s\n", kernel::format_uptime(static_cast<long>(kernel::clock_seconds())));
        system_shutdown(0, code);
    }
    session_set_input_mode(command_session, 1, 1);
    return 0;
}

int lock_command(int argc, char** argv, void*) {
    if (!caller_is_console()) {
        sock::con_puts("Permission denied.\n");
        return 0;
    }
    if (argc == 1) {
        // Locking is refused while no password is set, because there would be nothing to compare
        // an unlocking line with.
        if (!keyboard_password) {
            sock::con_puts("Set password first\n");
        } else {
            keyboard_locked = 1;
            sock::con_puts("Keyboard locked\n");
            // Echo goes off so that the password typed to unlock does not show on the screen.
            if (command_session) command_session->echo = 0;
        }
    } else if (argc == 3 && argv[1][0] == 'p') {
        kernel::heap_free(keyboard_password);
        // The setting owns its own copy, since argv belongs to the command line. An empty quoted
        // word clears the password, after which "lock" alone is refused again.
        keyboard_password = argv[2][0] ? kernel::string_copy(argv[2]) : nullptr;
    } else {
        sock::con_puts("Usage: lock password \"<unlock password>\"\nor    'lock' to lock the keyboard\n");
    }
    return 0;
}

int prompt_command(int argc, char** argv, void*) { return setting_bool(&prompt_flag, "prompt", argc, argv); }

} // namespace

// Rows in the main table's order; each subsystem adds its commands in place.
const CommandEntry main_command_table[] = {
    {"", empty_line_command, 0, 0, nullptr},
    {"!", shell_command, 0, 0, nullptr},
    {"abort", ftp::abort_command, 0, 0, nullptr},
    {"arp", link::arp_command, 0, 0, nullptr},
    {"at", at_command, 0, 0, nullptr},
    {"attach", link::attach_command, 0, 2, "attach <hardware> <hw specific options>"},
    {"cd", cd_command, 0, 0, nullptr},
    {"close", close_command, 0, 0, nullptr},
    {"cls", cls_command, 0, 0, nullptr},
    {"copy", copy_command, 0, 3, "copy <file> <newfile>"},
    {"dir", dir_command, 0, 0, nullptr},
    {"delete", delete_command, 0, 2, "delete <file>"},
    {"detach", link::detach_command, 0, 2, "detach <interface>"},
    {"domain", domain::domain_command, 0, 0, nullptr},
    {"dump", dump_command, 0, 0, nullptr},
    {"echo", echo_command, 0, 0, nullptr},
    {"eol", eol_command, 0, 0, nullptr},
    {"escape", escape_command, 0, 0, nullptr},
    {"exit", exit_command, 0, 0, nullptr},
    {"fkey", fkey_command, 0, 0, nullptr},
    {"ftp", ftp::ftp_client_command, ftp::FTP_CLIENT_STACK_WORDS, 2, "ftp <address>"},
    {"ftype", ftp::ftype_command, 0, 0, nullptr},
    {"ftpmaxservers", ftp::ftpmaxservers_command, 0, 0, nullptr},
    {"ftptdisc", ftp::ftptdisc_command, 0, 0, nullptr},
    {"help", help_command, 0, 0, nullptr},
    {"history", history_command, 0, 0, nullptr},
    {"hop", ip::hop_command, 0, 0, nullptr},
    {"hostname", hostname_command, 0, 0, nullptr},
    {"http", http::http_command, 0, 0, nullptr},
    {"icmp", ip::icmp_command, 0, 0, nullptr},
    {"ifconfig", link::ifconfig_command, 0, 0, nullptr},
    {"info", info_command, 0, 0, nullptr},
    {"index", mail::index_command, 2048, 2, "index <mailbox>"},
    {"ip", ip::ip_command, 0, 0, nullptr},
    {"isat", kernel::isat_command, 0, 0, nullptr},
    {"kick", kick_command, 0, 0, nullptr},
    {"lock", lock_command, 0, 0, nullptr},
    {"log", log_command, 0, 0, nullptr},
    {"mail", mail_command, 0, 0, nullptr},
    {"mailmsg", mail::mailmsg_command, 0, 3, "mailmsg <to> [<subj>] <msg|/pathname>"},
    {"memory", kernel::memory_command, 0, 0, nullptr},
    {"mkdir", mkdir_command, 0, 2, "mkdir <directory>"},
    {"more", more_command, 0, 2, "more <file> [searchstring]"},
    {"motd", motd_command, 0, 0, nullptr},
    {"multitask", multitask_command, 0, 0, nullptr},
    {"param", link::param_command, 0, 2, "param <interface>"},
    {"pause", pause_command, 0, 0, nullptr},
    {"ping", ip::ping_command, 512, 2, "ping <hostid> [<length> [<interval> [incflag]]]"},
    {"pkstat", link::pkstat_command, 0, 0, nullptr},
    {"prompt", prompt_command, 0, 0, nullptr},
    {"ps", kernel::ps_command, 0, 0, nullptr},
    {"pwd", cd_command, 0, 0, nullptr},
    {"rdate", clients::rdate_command, 0, 0, nullptr},
    {"record", record_command, 0, 0, nullptr},
    {"remark", remark_command, 0, 0, nullptr},
    {"rename", rename_command, 0, 3, "rename <oldfile> <newfile>"},
    {"reset", reset_command, 0, 0, nullptr},
    {"rewrite", mail::rewrite_command, 0, 2, "rewrite <address>"},
    {"rmdir", rmdir_command, 0, 2, "rmdir <directory>"},
    {"route", ip::route_command, 0, 0, nullptr},
    {"shell", shell_command, 0, 0, nullptr},
    {"skick", sock::skick_command, 0, 2, "skick <socket#>"},
    {"smtp", mail::smtp_command, 0, 0, nullptr},
    {"socket", sock::socket_command, 0, 0, nullptr},
    {"source", source_command, 0, 2, "source <filename>"},
    {"start", start_command, 0, 2, "start <servername>"},
    {"stop", stop_command, 0, 2, "stop <servername>"},
    {"status", status_command, 0, 0, nullptr},
    {"tcp", transport::tcp_command, 0, 0, nullptr},
    {"tail", tail_command, 0, 2, "tail <filename>"},
    {"taillog", taillog_command, 0, 0, nullptr},
    {"trace", link::trace_command, 0, 0, nullptr},
    {"strace", link::strace_command, 0, 0, nullptr},
    {"udp", transport::udp_command, 0, 0, nullptr},
    {"upload", upload_command, 0, 0, nullptr},
    {"watchdog", kernel::watchdog_command, 0, 0, nullptr},
    {"write", write_command, 0, 3, "write <user|sock#> <msg>"},
    {"?", help_command, 0, 0, nullptr},
    {nullptr, nullptr, 0, 0, "Unknown command; type \"?\" for list"},
};

void (*startup_extension)() = nullptr;

void credits_print() {
    sock::con_puts("A self-contained TCP/IP network server for one PC\n");
    sock::con_puts("with its own kernel, protocol stack, servers and console.\n");
    sock::con_printf("Made by %s.\n", QUOLL_MAKER);
}

bool startup_echo() { return options.verbose; }

bool caller_is_console() {
    // The test for -1 matters: a process without an input would otherwise match a command session
    // whose input socket is not open.
    return kernel::current_process && command_session && command_session->input_socket != -1 &&
           kernel::current_process->input == command_session->input_socket;
}

void session_set_input_mode(Session* s, int echo_on, int line_mode) {
    if (!s) return;
    s->echo = static_cast<std::uint16_t>(echo_on);
    s->line_mode = static_cast<std::uint16_t>(line_mode);
}

int run_script(const char* name, bool startup) {
    std::FILE* f = file_open_guarded(name, "rt");
    if (!f) {
        if (startup) sock::con_printf("Can't read %s: %s\n", name, sock::error_text(errno));
        return -1;
    }
    constexpr int LINE = 512;
    // A start-up script waits for memory. Another script gives up with -1 if either buffer is
    // missing, after releasing both pointers and the file.
    char* line = static_cast<char*>(startup ? kernel::heap_alloc_wait(LINE) : kernel::heap_alloc(LINE));
    char* copy = static_cast<char*>(startup ? kernel::heap_alloc_wait(LINE) : kernel::heap_alloc(LINE));
    if (!line || !copy) {
        kernel::heap_free(line);
        kernel::heap_free(copy);
        std::fclose(f);
        return -1;
    }
    while (std::fgets(line, LINE, f)) {
        std::size_t n = std::strlen(line);
        if (n == LINE - 1 && line[n - 1] != '\n') {
            // Too long for the buffer: the whole line is refused, never run in pieces.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {}
            std::strcat(line, "\n");
            sock::con_printf("input line: %s", line);
            sock::con_flush();
            continue;
        }
        // command_parse gets line as a writable buffer, so copy keeps the text as it was read for
        // the echo and for the error report.
        std::memcpy(copy, line, n + 1);
        if (options.verbose) {
            sock::con_puts(copy);
            sock::con_flush();
        }
        if (startup && options.step) {
            // The answer is a single key, so line mode and echo are off just for the question. A
            // failed read counts as a refusal, and the script goes on with its next line.
            session_set_input_mode(command_session, 0, 0);
            int answer = sock::wait_for_key("Execute cmd ?", 1);
            session_set_input_mode(command_session, 1, 1);
            if (answer < 0 || std::toupper(answer) != 'Y') continue;
        }
        // A command that fails is reported but does not end the script.
        int r = command_parse(main_command_table, line, nullptr);
        if (r != 0) {
            sock::con_printf("input line: %s", copy);
            if (copy[0] && copy[std::strlen(copy) - 1] != '\n') sock::con_putc('\n');
            if (startup && options.wait_on_error) sock::wait_for_key(nullptr, 0);
        }
        sock::con_flush();
    }
    std::fclose(f);
    kernel::heap_free(line);
    kernel::heap_free(copy);
    return 0;
}

void system_shutdown(int reboot, int code) {
    options.step = false;
    options.wait_on_error = false;
    run_script(path_setting(ONEXIT), false);
    system_stopping = 1;
    transport::tcp_reset_all();
    // The domain file is written while we pause.
    domain::dfile_shutdown();
    kernel::process_sleep(3000);
    link::trace_close_all();
    log_event(-1, "VEX %s (%.24s) was stopped (%d)", QUOLL_VERSION, QUOLL_MAKER, code);
    drain_console_output();
    link::detach_all_interfaces();
    platform::console_restore();
    platform::file_appends_flush();
    if (reboot) platform::restart_program();
    kernel::ems_store_release();
    screen_saves_release();
    std::fflush(nullptr);
#if defined(QUOLL_ASAN)
    // _Exit skips the leak checker's run at exit: it runs here, beside a look
    // at what the EMS and XMS drivers still hold after the release.
    const bool released = kernel::memory_drivers_released();
    if (kernel::process_leak_check() || !released) code = 23; // the leak checker's status
#endif
    std::_Exit(code);
}

int main_program(int argc, char** argv) {
    platform::Environment env;
    std::string error;
    if (!platform::environment_read(env, error)) {
        std::fprintf(stderr, "quoll: %s\n", error.c_str());
        return 2;
    }
    // The packet drivers are "loaded" before the program starts.
    if (!platform::packet_drivers_load(env.packet_drivers, error)) {
        std::fprintf(stderr, "quoll: %s\n", error.c_str());
        return 2;
    }
    if (!platform::heap_region_init(env.heap_kib * 1024)) {
        std::fprintf(stderr, "quoll: cannot reserve %zu KiB for the heap (VEXHEAP)\n", env.heap_kib);
        return 2;
    }
    // So are the expanded and extended memory managers.
    if (!platform::ems_install(env.ems_kib)) {
        std::fprintf(stderr, "quoll: cannot reserve %zu KiB of expanded memory (VEXEMS)\n", env.ems_kib);
        return 2;
    }
    if (!platform::xms_install(env.xms_kib)) {
        std::fprintf(stderr, "quoll: cannot reserve %zu KiB of extended memory (VEXXMS)\n", env.xms_kib);
        return 2;
    }

    // 1. Time and the random generator.
    start_time = static_cast<std::uint32_t>(platform::calendar_time());
    {
        time_t now = static_cast<time_t>(start_time);
        tm local;
        localtime_r(&now, &local);
        utc_offset = static_cast<std::int32_t>(-local.tm_gmtoff);
    }
    std::srand(static_cast<unsigned>(start_time));
    // 2. Screen geometry, and where saved screens go: expanded memory, else
    // extended memory, else the heap.
    geometry_from_terminal();
    screen_memory_detect();
    screen_save_kind = expanded_screens.allocate ? SCREEN_EXPANDED
                       : extended_screens.allocate ? SCREEN_EXTENDED : SCREEN_HEAP;
    // 3.
    host_name = kernel::string_copy("unknown");
    // 4. Options.
    config_reset_defaults();
    parse_options(argc, argv);
    // 5. The screen.
    if (std::string geometry_error; !geometry_valid(geometry_error)) {
        std::fprintf(stderr, "quoll: %s\n", geometry_error.c_str());
        return 2;
    }
    link::trace_colour_level = options.trace_colour;
    if (options.no_trace) link::trace_to_session = 0;
    // The routing tables and the protocol layers; their memory-pressure hooks
    // run in the order TCP, IP, UDP, sockets.
    transport::tcp_init();
    ip::ip_init();
    // 7. Host set-up.
    platform::signals_install(argc, argv);
    shell_init();
    platform::console_setup();
    platform::console_screen_open(screen_rows, screen_columns, text_colour);
    kernel::clock_init();
    kernel::multitasker_kind = 0;
    keyboard_init();
    config_create_directories();
    sock::socket_layer_init();
    domain::resolver_init();
    http::http_include_install();
    domain::resolver_hooks.started = [] { return system_started != 0; };
    link::link_hooks.resolve_name = [](const char* name) { return domain::resolve_name(name); };
    kernel::tick_hook_add(keyboard_poll);
    kernel::tick_hook_add(kernel::interrupt_pool_refill);
    kernel::tick_hook_add(check_shutdown_request);
    link::interfaces_init();
    platform::packet_drivers_register_poll();
    kernel::process_hooks.idle_poll = keyboard_idle_poll;
    kernel::timer_flush_hook = [] {
        if (displayed_session && displayed_session->output_socket != -1) sock::sock_flush(displayed_session->output_socket);
    };
    kernel::timer_console_flush_hook = platform::console_flush;
    // 8.
    kernel::process_adopt_main("cmdintrp");
    // 9. The session table.
    session_table = static_cast<Session*>(kernel::heap_alloc_zeroed_wait(SESSION_COUNT, sizeof(Session)));
    for (int i = 0; i < SESSION_COUNT; ++i) new (&session_table[i]) Session();
    // 10.
    stdout_socket = sock::sock_open_stdout();
    if (stdout_socket < 0) print_console("Error: stdout socket can not be opened!");
    // 11-12. Sessions.
    if (!options.no_trace) trace_session = session_create(nullptr, SESSION_TRACE, 2);
    command_session = session_create(nullptr, SESSION_COMMAND, 2);
    current_session = displayed_session = command_session;
    if (command_session) command_session->directories = command_directories();
    display_start();
    kernel::heap_hooks.status_refresh = status_refresh;
    // 13.
    kernel::process_create("display", 250, display_process, 0, nullptr, nullptr, 0);
    // 14. The banner.
    sock::con_printf("VEX version %s\n", QUOLL_VERSION);
    credits_print();
    if (kernel::ems_present) sock::con_puts("EMS detected.\n");
    if (kernel::xms_present) sock::con_puts("XMS detected.\n");
    sock::con_flush();
    // 15. The daemons.
    struct Daemon {
        const char* name;
        unsigned stack;
        kernel::ProcessEntry entry;
    };
    static const Daemon daemon_table[] = {
        {"killer", 1024, kernel::killer_process}, {"timer", 1024, kernel::timer_process},
        {"network", 2048, link::network_process}, {"keyboard", 512, keyboard_process},
        {"gcollect", 256, kernel::gcollect_process}, {nullptr, 0, nullptr},
    };
    for (const Daemon* d = daemon_table; d->name; ++d) kernel::process_create(d->name, d->stack, d->entry, 0, nullptr, nullptr, 0);
    // 16. The start-up script.
    run_script(options.script ? options.script : path_setting(STARTUP), true);
    if (startup_extension) startup_extension();
    // 17.
    log_event(-1, "VEX %s (%.24s) was started (availmem=%lu)", QUOLL_VERSION, QUOLL_MAKER,
              static_cast<unsigned long>(kernel::heap_available()));
    // 18-19. Locks left by a program that was killed go first (undoing
    // what their holders left half done), so that the index check sees
    // every mailbox.
    mail::mail_store_startup(!options.keep_locks, !options.skip_index_check, options.rebuild_indexes);
    system_started = 1;
    // 21.
    if (options.encode_users) user_file_encode();

    // The console loop.
    constexpr int LINE = 512;
    for (;;) {
        if (prompt_flag) {
            sock::con_puts(command_directories()->current);
            sock::con_puts(" ");
        }
        if (status_lines == 0) sock::con_printf("%lu ", static_cast<unsigned long>(kernel::heap_free_bytes()));
        sock::con_puts("quoll> ");
        sock::con_flush();
        char* line = static_cast<char*>(kernel::heap_alloc_wait(LINE));
        int n = sock::sock_get_line(command_session->input_socket, line, LINE);
        if (n < 0) {
            kernel::heap_free(line);
            kernel::event_wait(nullptr);
            continue;
        }
        if (!line_holds_password(line)) {
            char* h = kernel::string_copy(line);
            history_add(h);
            kernel::heap_free(h);
        }
        command_parse(main_command_table, line, current_session);
        kernel::heap_free(line);
    }
}

} // namespace quoll::console
