// The packet tracer's outputs and commands: trace_packet, the trace files
// (text, or pcap records for a name ending in ".pcap"), trace and strace.
//
// trace_packet runs in the network process nearly always, so it never waits:
// a packet's lines (or its pcap record) that the trace socket cannot take at
// once are dropped whole and counted in trace_dropped.
#include "link/trace.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "console/command.h"
#include "console/console.h"
#include "console/session.h"
#include "ip/address.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/arp_format.h"
#include "link/interface.h"
#include "link/pcap.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::link {

using kernel::PacketBuffer;

std::uint16_t trace_to_session = 1;
int trace_colour_level = 0;
std::uint32_t trace_dropped = 0;

const TraceKeyword trace_keywords[TRACE_KEYWORDS] = {
    {"input", TRACE_INPUT, TRACE_INPUT},
    {"-input", 0, TRACE_INPUT},
    {"output", TRACE_OUTPUT, TRACE_OUTPUT},
    {"-output", 0, TRACE_OUTPUT},
    {"broadcast", 0, TRACE_NO_BROADCAST},
    {"-broadcast", TRACE_NO_BROADCAST, TRACE_NO_BROADCAST},
    {"raw", TRACE_RAW, TRACE_RAW},
    {"-raw", 0, TRACE_RAW},
    {"ascii", TRACE_ASCII, TRACE_ASCII | TRACE_HEX},
    {"-ascii", 0, TRACE_ASCII | TRACE_HEX},
    {"hex", TRACE_HEX, TRACE_ASCII | TRACE_HEX},
    {"-hex", TRACE_ASCII, TRACE_ASCII | TRACE_HEX},
    {"off", 0, 0xFFFF},
};

// A trace file's state: the timer that writes out what waits, and for a
// pcap file the records gathered since.
struct TraceFile {
    kernel::Timer timer;
    int socket = -1;
    std::uint32_t serial = 0;
    bool pcap = false;
    std::uint32_t link_type = 0;
    std::vector<std::uint8_t> records;
    std::vector<std::size_t> ends; // offset after each record
};

namespace {

// What waits in a trace file is written within this time.
constexpr std::uint32_t FILE_FLUSH_MS = 200;
// Pcap records gathered before they are written.
constexpr std::size_t PCAP_GATHER = 64 * 1024;

std::FILE* file_of(const TraceFile* tf) {
    sock::Socket* sock = sock::socket_same(tf->socket, tf->serial);
    return sock && sock->type == sock::TYPE_FILE ? static_cast<std::FILE*>(sock->control) : nullptr;
}

void trace_file_flush(TraceFile* tf) {
    kernel::timer_stop(&tf->timer);
    std::FILE* f = file_of(tf);
    if (!tf->pcap) {
        if (f) std::fflush(f);
        return;
    }
    if (tf->records.empty()) return;
    const std::size_t kept = f ? platform::file_append_records(f, tf->records.data(), tf->records.size(), tf->ends) : 0;
    for (std::size_t end : tf->ends)
        if (end > kept) ++trace_dropped;
    tf->records.clear();
    tf->ends.clear();
}

void flush_expired(void* argument) { trace_file_flush(static_cast<TraceFile*>(argument)); }

// Written out soon, not at every packet: a file takes many traces a second.
void flush_soon(TraceFile* tf) {
    if (tf->timer.state == kernel::TIMER_RUNNING) return;
    kernel::timer_set(&tf->timer, FILE_FLUSH_MS);
    tf->timer.callback = flush_expired;
    tf->timer.argument = tf;
    kernel::timer_start(&tf->timer);
}

void pcap_record(TraceFile* tf, std::uint16_t link_class, const PacketBuffer* chain) {
    if (pcap_link_type(link_class) != tf->link_type) return;
    const std::uint32_t length = sock::chain_bytes(chain);
    if (tf->records.size() + PCAP_RECORD_HEADER_LENGTH + length > PCAP_GATHER) trace_file_flush(tf);
    const std::size_t at = tf->records.size();
    tf->records.resize(at + PCAP_RECORD_HEADER_LENGTH + length);
    std::uint8_t* p = tf->records.data() + at;
    p += emit_pcap_record_header(platform::calendar_time_us(), length,
                                 std::span<std::uint8_t>(p, PCAP_RECORD_HEADER_LENGTH));
    for (const PacketBuffer* b = chain; b; b = b->next) {
        if (b->count) std::memcpy(p, b->data, b->count);
        p += b->count;
    }
    tf->ends.push_back(tf->records.size());
    if (tf->records.size() >= PCAP_GATHER) trace_file_flush(tf);
    else flush_soon(tf);
}

bool named_pcap(const char* name) {
    const std::size_t n = std::strlen(name);
    return n >= 5 && strcasecmp(name + n - 5, ".pcap") == 0;
}

// A pcap trace file: its header goes into an empty file; a file that holds
// anything else than records of the interface's link type is refused.
bool pcap_file_ready(std::FILE* f, std::uint32_t link_type) {
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    const long size = std::ftell(f);
    if (size < 0) return false;
    std::uint8_t header[PCAP_FILE_HEADER_LENGTH];
    if (size == 0) {
        emit_pcap_file_header(link_type, header);
        const std::size_t end = sizeof header;
        return platform::file_append_records(f, header, sizeof header, std::span<const std::size_t>(&end, 1)) ==
               sizeof header;
    }
    std::rewind(f);
    return std::fread(header, 1, sizeof header, f) == sizeof header && pcap_file_accepts(header, link_type);
}

// The link class of what an interface carries: Ethernet frames or bare datagrams.
std::uint16_t link_class_of(const Interface* iface) {
    return iface->arp_hardware_type == ARP_HARDWARE_ETHERNET ? CLASS_ETHERNET : CLASS_IP;
}

// Opens the interface's trace file; the socket, or -1.
int trace_file_open(Interface* iface, const char* name) {
    const bool pcap = named_pcap(name);
    const int s = sock::sock_open_file(name, pcap ? "ab+" : "at+");
    if (s < 0) return -1;
    sock::Socket* sock = sock::socket_lookup(s);
    const std::uint32_t link_type = pcap_link_type(link_class_of(iface));
    if (pcap && !pcap_file_ready(static_cast<std::FILE*>(sock->control), link_type)) {
        sock::sock_close(s);
        return -1;
    }
    // The file belongs to the interface, not to the process that asked.
    sock->owner = nullptr;
    auto* tf = new TraceFile;
    tf->socket = s;
    tf->serial = sock->serial;
    tf->pcap = pcap;
    tf->link_type = link_type;
    iface->trace_state = tf;
    return s;
}

void print_header_line(std::string& out, int direction, const char* name, int mode) {
    char when[32];
    const auto now = static_cast<std::time_t>(platform::calendar_time());
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    const bool sent = direction == TRACE_SENT;
    if (mode == 1) out += sent ? "\033[1;37m" : "\033[37m";
    else if (mode == 2) out += sent ? "\033[31m" : "\033[32m";
    out += '\n';
    out.append(when, std::min<std::size_t>(std::strlen(when), 24));
    out += " - ";
    out += name ? name : "";
    out += sent ? " sent:\n" : " recv:\n";
    if (mode) out += sent ? "\033[0;37m" : "\033[37m";
}

// Whether a trace on the console would be seen now: the session it belongs
// to is displayed and no program started from the console has the screen.
bool screen_shows_trace() {
    const console::Session* wanted = trace_to_session ? console::trace_session : console::command_session;
    const bool shell = kernel::heap_hooks.shell_state && kernel::heap_hooks.shell_state() != 0;
    return console::displayed_session == wanted && !shell;
}

} // namespace

std::uint16_t trace_flags_for(std::uint16_t flags, const char* word) {
    const std::size_t n = std::strlen(word);
    for (const TraceKeyword& k : trace_keywords)
        if (std::strncmp(k.name, word, n) == 0)
            return static_cast<std::uint16_t>((flags & ~k.clear) | k.set);
    return static_cast<std::uint16_t>(ip::parse_hex(word));
}

int trace_colour_mode(int s) {
    return s == console::stdout_socket || trace_colour_level >= 3 ? trace_colour_level & 3 : 0;
}

void trace_packet(Interface* iface, int direction, std::uint16_t link_class, PacketBuffer* chain) {
    if (!iface || !(iface->trace_flags & direction)) return;
    const int s = iface->trace_socket;
    if (s == -1) return;
    if (s == console::stdout_socket) {
        if (!screen_shows_trace()) return;
    } else if (!sock::socket_same(s, iface->trace_serial)) {
        // The output went away (the session that asked for it ended).
        trace_release(iface);
        return;
    }
    if (direction == TRACE_RECEIVED && (iface->trace_flags & TRACE_NO_BROADCAST) && chain &&
        trace_is_broadcast(link_class, chain))
        return;
    if (iface->trace_state && iface->trace_state->pcap) {
        if (chain) pcap_record(iface->trace_state, link_class, chain);
        return;
    }
    // One buffer for every trace: its room stays from packet to packet.
    static std::string text;
    text.clear();
    const int mode = trace_colour_mode(s);
    print_header_line(text, direction, iface->name, mode);
    trace_decode(text, link_class, chain, iface->trace_flags, mode);
    if (sock::sock_write_nowait(s, text.data(), text.size()) < 0) ++trace_dropped;
    else if (iface->trace_state) flush_soon(iface->trace_state);
}

void trace_show(Interface* iface) {
    const std::uint16_t f = iface->trace_flags;
    sock::con_printf("%s:", iface->name ? iface->name : "");
    if (!(f & (TRACE_OUTPUT | TRACE_INPUT | TRACE_RAW))) {
        sock::con_puts(" tracing off\n");
        return;
    }
    if (f & TRACE_INPUT) sock::con_puts(" input");
    if (f & TRACE_OUTPUT) sock::con_puts(" output");
    if (f & TRACE_NO_BROADCAST) sock::con_puts(" - no broadcasts");
    sock::con_puts(f & TRACE_HEX ? " (Hex/ASCII dump)" : f & TRACE_ASCII ? " (ASCII dump)" : " (headers only)");
    if (f & TRACE_RAW) sock::con_puts(" Raw output");
    if (iface->trace_file) sock::con_printf(" trace file: %s", iface->trace_file);
    sock::con_puts("\n");
}

void trace_release(Interface* iface) {
    if (TraceFile* tf = iface->trace_state) {
        trace_file_flush(tf);
        iface->trace_state = nullptr;
        delete tf;
    }
    const int s = iface->trace_socket;
    if (s != -1 && s != console::stdout_socket && sock::socket_same(s, iface->trace_serial)) sock::sock_close(s);
    kernel::heap_free(iface->trace_file);
    iface->trace_file = nullptr;
    iface->trace_socket = -1;
    iface->trace_serial = 0;
}

void trace_close_all() {
    for (Interface* i = interface_list; i; i = i->next) trace_release(i);
}

void trace_init() {
    link_hooks.trace_input = [](Interface* iface, std::uint16_t link_class, PacketBuffer* packet) {
        trace_packet(iface, TRACE_RECEIVED, link_class, packet);
    };
    link_hooks.trace_output = [](Interface* iface, std::uint16_t link_class, PacketBuffer* packet) {
        trace_packet(iface, TRACE_SENT, link_class, packet);
    };
}

int trace_command(int argc, char** argv, void*) {
    if (argc < 2) {
        for (Interface* i = interface_list; i; i = i->next) trace_show(i);
        if (trace_dropped)
            sock::con_printf("Traces dropped for want of room: %lu\n", static_cast<unsigned long>(trace_dropped));
        return 0;
    }
    Interface* iface = find_interface(argv[1]);
    if (!iface) {
        sock::con_printf("Interface \"%s\" unknown\n", argv[1]);
        return 1;
    }
    if (argc < 3) {
        trace_show(iface);
        return 0;
    }
    iface->trace_flags = trace_flags_for(iface->trace_flags, argv[2]);
    trace_release(iface);
    iface->trace_socket = static_cast<std::int16_t>(console::stdout_socket);
    if (argc > 3) {
        const int s = trace_file_open(iface, argv[3]);
        if (s < 0) {
            sock::con_printf("Can't open socket for %s\n", argv[3]);
        } else {
            iface->trace_socket = static_cast<std::int16_t>(s);
            iface->trace_serial = sock::socket_lookup(s)->serial;
            iface->trace_file = kernel::string_copy(argv[3]);
        }
    } else if (!console::caller_is_console()) {
        // A remote user sees the trace in their own session.
        const int out = kernel::current_process ? kernel::current_process->output : -1;
        if (out != -1 && sock::sock_use(out) == 0) {
            iface->trace_socket = static_cast<std::int16_t>(out);
            iface->trace_serial = sock::socket_lookup(out)->serial;
        }
    }
    trace_show(iface);
    return 0;
}

int strace_command(int argc, char** argv, void*) {
    // Without a trace session the setting can only be shown.
    if (!console::trace_session) argc = 1;
    return console::setting_bool(&trace_to_session, "Trace to session", argc, argv);
}

} // namespace quoll::link
