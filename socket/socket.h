// The numbered socket table through which processes talk to the network,
// to each other (local pipes) and to files.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/packet_buffer.h"
#include "kernel/process.h"

namespace quoll::sock {

enum SocketType : std::uint8_t {
    TYPE_NOT_USED = 0, TYPE_TCP = 1, TYPE_UDP = 2, TYPE_RAW_IP = 5,
    TYPE_LOCAL_STREAM = 8, TYPE_LOCAL_DATAGRAM = 9, TYPE_FILE = 10,
};
const char* type_name(int type);

enum Family : std::uint16_t { AF_INTERNET = 0, AF_LOCAL = 3, AF_FILE = 4 };

struct SocketAddressRecord {
    std::uint16_t family = 0;
    std::uint16_t port = 0;
    std::uint32_t address = 0;
    std::uint8_t zero[8] = {};
};

// Error numbers, kept in errno beside the host's own codes.
enum : int {
    ERR_NO_MEMORY = 201, ERR_BAD_SOCKET = 202, ERR_INVALID_OPERATION = 203,
    ERR_UNKNOWN_TYPE = 204, ERR_BAD_ADDRESS = 205, ERR_NOT_TCP = 206,
    ERR_NO_ADDRESS = 207, ERR_NOT_CONNECTED = 208, ERR_CONNECTION_FAILED = 209,
    ERR_ALREADY_CONNECTED = 211, ERR_LOW_MEMORY = 215, ERR_ALARM = 217,
    ERR_SESSION_ABORT = 218, ERR_NO_ROUTE = 219,
};
// The text of an error number: the system's own for 201 to 219, else the host's.
const char* error_text(int code);

struct LocalPipe {
    int peer = -1;                         // socket whose queue receives writes
    kernel::PacketBuffer* queue = nullptr; // stream: one growing chain; datagram: a queue
    std::uint16_t limit = 0;
    bool end = false;
};

struct Socket {
    Socket* next = nullptr;
    std::int16_t number = 0;
    kernel::Process* owner = nullptr;
    std::uint16_t refcnt = 1;
    std::uint8_t type = 0;
    std::int16_t ready = -1;
    void* control = nullptr; // TCB, UCB, raw endpoint, LocalPipe or FILE
    SocketAddressRecord* name = nullptr;
    char* file_name = nullptr;
    std::uint16_t name_length = 0;
    SocketAddressRecord* peer = nullptr;
    std::uint16_t peer_length = 0;
    std::uint8_t close_reason = 0;
    kernel::PacketBuffer* output = nullptr;
    kernel::PacketBuffer* input = nullptr;
    char eol[3] = {};
    std::uint16_t mode = 0;
    std::int16_t flush_char = 10;
    std::uint32_t created = 0;
    bool own_file = true; // false for the program's standard output
    // Text input ended a line at a CR before its second byte had arrived:
    // that byte (or a NUL) is dropped when it comes.
    bool after_cr = false;
    // Creation order: a process that waited on number n checks it still
    // has the same socket, not a new one that took the freed number.
    std::uint32_t serial = 0;
    // An accepted connection not yet taken: the listening socket's number.
    std::int16_t listener = -1;
    // Listening TCP sockets: accepted connections waiting for sock_accept,
    // bounded by the backlog (connections beyond it are reset).
    std::int16_t* pending = nullptr;
    std::uint16_t pending_count = 0;
    std::uint16_t backlog = 0;
    bool read_shut = false;
    // A server that closes as soon as a file is sent: the file's last block
    // waits for the close, to go out with the FIN in one segment.
    bool close_follows = false;
    bool hold_next = false; // the next TCP send is only queued (sent by the next send or the close)
    // Called once when the socket is finally closed, by its owner or for a
    // process that was killed (a server's count of its connections).
    void (*on_close)() = nullptr;
};

Socket* socket_lookup(int s);
// The socket numbered s if it is still the one with this serial.
Socket* socket_same(int s, std::uint32_t serial);
// Bytes in a chain, in 32 bits.
std::uint32_t chain_bytes(const kernel::PacketBuffer* b);
// After a CR of text input: drops the next byte of the chain if it is the
// second byte of the eol sequence or a NUL (1), keeps it (0), or finds none (-1).
int eol_rest_drop(Socket* sock, kernel::PacketBuffer** chain);

int sock_create(int family, int type, int protocol);
int sock_bind(int s, const SocketAddressRecord* address, int length);
int sock_listen(int s, int backlog);
int sock_connect(int s, const SocketAddressRecord* address, int length);
int sock_accept(int s, SocketAddressRecord* address, int* length);
int sock_local_name(int s, SocketAddressRecord* address, int* length);
int sock_peer_name(int s, SocketAddressRecord* address, int* length);
int sock_send_to(int s, const void* buffer, int length, int flags, const SocketAddressRecord* to, int to_length);
int sock_kick(int s);
// A TCP connection whose data goes as soon as the windows allow (no
// waiting for full segments); for dialogues of requests and replies.
int sock_set_nodelay(int s, int on);
const char* sock_error_text(int s);
const char* sock_state_text(int s);

// Server facility: one process per accepted TCP connection, started with the
// connection's socket number as its integer argument.
using ServerTask = kernel::ProcessEntry;
int tcp_server_start(std::uint16_t port, const char* process_name, ServerTask task, unsigned stack_size);
int tcp_server_stop(std::uint16_t port);

int sock_recv_chain(int s, kernel::PacketBuffer** chain, int flags, SocketAddressRecord* from, int* length);
int sock_send_chain(int s, kernel::PacketBuffer* chain, int flags, const SocketAddressRecord* to, int length);
// Sends the chain (after any output the stream holds) only if the socket can
// take it now; never waits. Else the chain is dropped: -1 with EWOULDBLOCK.
// For writers that must not stall, such as the network process.
int sock_send_nowait(int s, kernel::PacketBuffer* chain);
int sock_send(int s, const void* buffer, int length, int flags);
int sock_shutdown(int s, int how);
int sock_close(int s);
int sock_use(int s);
kernel::Process* sock_owner(int s, kernel::Process* new_owner);
long sock_queued(int s, int direction);
const char* sock_address_text(const SocketAddressRecord* record, int length);
int sock_next(int n);
void sock_close_owned(kernel::Process* p);
int sock_open_file(const char* file_name, const char* mode);
int sock_open_stdout();
void sock_compact_buffers();
// Peer text for the event log ("" when none).
bool sock_peer_text(int s, char* out, int size);
// Sockets open now, for leak checks.
int sockets_open();

int socket_command(int argc, char** argv, void* context);
int skick_command(int argc, char** argv, void* context);

// Installs the kernel's process hooks and the memory hook.
void socket_layer_init();

} // namespace quoll::sock
