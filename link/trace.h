// The packet tracer: every frame or datagram crossing an interface, per
// interface and direction, as a stamped header line, a decoded line per
// protocol layer and optionally a dump, on the console, a file (text, or
// pcap records for a name ending in ".pcap") or the output of the remote
// session that asked for it.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/packet_buffer.h"

namespace quoll::link {

struct Interface;

// Trace flag bits of an interface.
constexpr std::uint16_t TRACE_OUTPUT = 0x0001;
constexpr std::uint16_t TRACE_INPUT = 0x0010;
constexpr std::uint16_t TRACE_ASCII = 0x0100;
constexpr std::uint16_t TRACE_HEX = 0x0200;
constexpr std::uint16_t TRACE_NO_BROADCAST = 0x1000;
constexpr std::uint16_t TRACE_RAW = 0x2000;

// trace_packet's directions.
constexpr int TRACE_SENT = 0x01;
constexpr int TRACE_RECEIVED = 0x10;

struct TraceKeyword {
    const char* name;
    std::uint16_t set;
    std::uint16_t clear;
};
constexpr int TRACE_KEYWORDS = 13;
extern const TraceKeyword trace_keywords[TRACE_KEYWORDS];
// The flags after the trace command's word: the first keyword whose name
// begins with it (case counts), else the word read as hexadecimal.
std::uint16_t trace_flags_for(std::uint16_t flags, const char* word);

// "Trace to session", on at start (off with -n); the -g colour level.
extern std::uint16_t trace_to_session;
extern int trace_colour_level;
// Traces (a packet's lines, or a pcap record) that their socket or file
// could not take at once and that were dropped whole; `trace` shows it.
extern std::uint32_t trace_dropped;

// The colour mode for a trace to socket s: the level's low two bits when s is
// the standard output or the level is 3 or more, else 0.
int trace_colour_mode(int s);

// Whether a received packet of the link class is a link-level broadcast.
bool trace_is_broadcast(std::uint16_t link_class, const kernel::PacketBuffer* chain);

// The lines that follow the header line of a traced packet of a link class:
// the decoded headers, then the dump the flags ask for. The chain is read
// through shared copies and not changed; out is appended to.
void trace_decode(std::string& out, std::uint16_t link_class, kernel::PacketBuffer* chain, std::uint16_t flags,
                  int colour_mode);

// direction TRACE_SENT or TRACE_RECEIVED; the chain is not consumed.
void trace_packet(Interface* iface, int direction, std::uint16_t link_class, kernel::PacketBuffer* chain);
void trace_show(Interface* iface);
// Ends an interface's trace output: its socket unless the standard output,
// its file name, a pcap file's waiting records (written first).
void trace_release(Interface* iface);
// Shutdown: trace_release for every interface.
void trace_close_all();
// Plugs trace_packet into the link layer's hooks.
void trace_init();

int trace_command(int argc, char** argv, void* context);
int strace_command(int argc, char** argv, void* context);

} // namespace quoll::link
