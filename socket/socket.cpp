// The socket table: numbered sockets over local pipes and files (the
// transport types plug in through the same calls).
#include "socket/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "console/config.h"
#include "ip/ip.h"
#include "link/ethernet_format.h"
#include "link/interface.h"
#include "transport/transport_error.h"
#include "transport/tcp.h"
#include "transport/udp.h"
#include "kernel/timer.h"
#include "kernel/heap.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::sock {

using kernel::PacketBuffer;

namespace {

// Gives TCP, UDP, raw IP, local pipes and output files one set of calls on numbered sockets. A
// socket sits in a list sorted by number and in an index by number, and its control pointer leads
// to the TCB, UCB, raw endpoint, pipe or FILE its type needs. Transport upcalls find the socket
// through the user number in their control block and signal it; calls that must wait sleep on the
// socket. Another process may close it meanwhile, so the waiting loops keep number and serial and
// ask socket_same again. Failures set errno and mostly return -1.
constexpr int FIRST_SOCKET = 128;
constexpr int LAST_SOCKET = 32767;
// The limits of a pipe's queue, in the unit local_queued_bytes counts in: bytes for a stream,
// packets for a datagram pipe. They are tested after queueing, so one send may go past the limit
// and then waits for the reader.
constexpr std::uint16_t STREAM_LIMIT = 2048;
constexpr std::uint16_t DATAGRAM_LIMIT = 5;
// Bytes handed to sock_send go into buffers of at most this size: a single
// buffer beyond what the heap grows by at once (32767 bytes) only comes from
// merged free memory, and waiting for that may never end.
constexpr std::uint16_t SEND_PIECE = 16384;

// The table in number order, its last socket, and an index by number (every
// byte of stream I/O looks its socket up).
Socket* table = nullptr;
Socket* table_last = nullptr;
Socket* by_number[LAST_SOCKET + 1] = {};
// Raised for each socket made. Numbers come back quickly: with 128 to 130 open, closing 130 makes
// the next socket 130 again, and only the serial tells a waiting caller that it is a different
// one.
std::uint32_t last_serial = 0;

// Marks the File socket that writes to the console's own output stream.
std::FILE* const STDOUT_MARK = reinterpret_cast<std::FILE*>(1);

int fail(int code) {
    errno = code;
    return -1;
}

// Counts on from the highest number in use, not the highest ever used. Once 32767 is taken, the
// walk over the sorted list finds the first hole: with 128, 129 and 131 in use it stops at 131
// with n at 130. A result of -1 means that no number is free.
int next_number() {
    if (!table_last) return FIRST_SOCKET;
    if (table_last->number < LAST_SOCKET) return table_last->number + 1;
    // Before passing the top, take the lowest free number from the start.
    int n = FIRST_SOCKET;
    for (Socket* s = table; s; s = s->next) {
        if (s->number != n) break;
        ++n;
    }
    return n <= LAST_SOCKET ? n : -1;
}

// Keeps the list sorted and table_last on its highest number, which next_number and sock_next rely
// on. A number above the last one is appended without a walk; only a reused lower number has to
// search for its place.
void table_insert(Socket* sock) {
    by_number[sock->number] = sock;
    if (!table_last || table_last->number < sock->number) {
        if (table_last) table_last->next = sock;
        else table = sock;
        sock->next = nullptr;
        table_last = sock;
        return;
    }
    Socket** link = &table;
    while (*link && (*link)->number < sock->number) link = &(*link)->next;
    sock->next = *link;
    *link = sock;
}

void table_remove(Socket* sock) {
    by_number[sock->number] = nullptr;
    Socket* before = nullptr;
    // before trails one socket behind link, so table_last can step back when the last socket goes,
    // and becomes null when the list runs empty.
    for (Socket** link = &table; *link; before = *link, link = &(*link)->next) {
        if (*link == sock) {
            *link = sock->next;
            if (table_last == sock) table_last = before;
            return;
        }
    }
}

LocalPipe* pipe_of(Socket* s) { return static_cast<LocalPipe*>(s->control); }

// The unit depends on the type, bytes for a stream and packets for a datagram pipe, so the result
// can be compared with the pipe's own limit. A socket without a pipe counts as empty.
long local_queued_bytes(Socket* s) {
    LocalPipe* p = pipe_of(s);
    if (!p) return 0;
    if (s->type == TYPE_LOCAL_STREAM) return chain_bytes(p->queue);
    return kernel::queue_count(p->queue);
}

void wake_all(Socket* s) { kernel::event_signal(s, 0); }

std::uint16_t next_ephemeral = 1024;

// Taken by a socket's name, a UCB or any TCB (servers and the TCP user
// calls hold ports without a socket).
bool port_in_use(std::uint16_t port) {
    for (Socket* o = table; o; o = o->next)
        if (o->name && o->name->family == AF_INTERNET && o->name->port == port) return true;
    for (transport::UCB* u = transport::ucb_list; u; u = u->next)
        if (u->local.port == port) return true;
    for (transport::TCB* t = transport::tcb_list; t; t = t->next)
        if (t->connection.local.port == port) return true;
    return false;
}

// The next ephemeral port that no socket holds; the counter wraps to 1024.
std::uint16_t ephemeral_port() {
    // One full turn of the range 1024 to 65535, which is 64512 ports. The counter moves on past
    // ports in use too, so the next call doesn't test them again at once. With no port free the
    // result is 0, which bind_ephemeral turns into ERR_NO_MEMORY.
    for (int tries = 0; tries < 64512; ++tries) {
        std::uint16_t port = next_ephemeral;
        next_ephemeral = next_ephemeral == 65535 ? 1024 : static_cast<std::uint16_t>(next_ephemeral + 1);
        if (!port_in_use(port)) return port;
    }
    return 0;
}

SocketAddressRecord* record_copy(const SocketAddressRecord& r) {
    auto* copy = static_cast<SocketAddressRecord*>(kernel::heap_alloc_wait(sizeof(SocketAddressRecord)));
    *copy = r;
    return copy;
}

// A null record gives a default SocketAddress, so callers need not test for an unnamed socket
// first.
ip::SocketAddress address_of(const SocketAddressRecord* r) {
    ip::SocketAddress a;
    if (r) {
        a.address = r->address;
        a.port = r->port;
    }
    return a;
}

SocketAddressRecord record_of(ip::IpAddress address, std::uint16_t port) {
    SocketAddressRecord r;
    r.family = AF_INTERNET;
    r.address = address;
    r.port = port;
    return r;
}

bool internet_type(int type) { return type == TYPE_TCP || type == TYPE_UDP || type == TYPE_RAW_IP; }

// user holds a socket number and not a pointer, so an upcall for a socket that is already gone
// finds nothing to signal.
void udp_upcall(link::Interface*, transport::UCB* ucb, std::uint16_t) {
    if (Socket* s = socket_lookup(ucb->user)) kernel::event_signal(s, 1);
}

void raw_upcall(ip::RawIpEndpoint* endpoint) {
    if (Socket* s = socket_lookup(endpoint->user)) kernel::event_signal(s, 1);
}

// The name has to be set before, as it supplies the local address to open. The number stored in
// user is what udp_upcall later looks up.
int open_udp(Socket* sock) {
    transport::UCB* ucb = transport::udp_open(address_of(sock->name), udp_upcall);
    if (!ucb) return fail(ERR_ALREADY_CONNECTED);
    ucb->user = sock->number;
    sock->control = ucb;
    return 0;
}

// Binds an unnamed socket to address 0 and the next free ephemeral port.
int bind_ephemeral(Socket* sock) {
    if (sock->name) return 0;
    std::uint16_t port = ephemeral_port();
    if (!port) return fail(ERR_NO_MEMORY);
    sock->name = record_copy(record_of(0, port));
    sock->name_length = sizeof(SocketAddressRecord);
    // UDP gets its UCB together with its port, since datagrams arrive through it. TCP gets its
    // control block only in sock_listen or sock_connect, and raw IP has had its endpoint since
    // sock_create.
    if (sock->type == TYPE_UDP && !sock->control) return open_udp(sock);
    return 0;
}

// Copies no more than the caller's buffer holds and reports the copied size in *length. Without a
// record nothing is copied and *length becomes 0, still with a result of 0.
int copy_out(const SocketAddressRecord* record, int record_length, SocketAddressRecord* out, int* length) {
    int n = record ? record_length : 0;
    if (*length < n) n = *length;
    if (n > 0) std::memcpy(out, record, static_cast<std::size_t>(n));
    *length = n;
    return 0;
}

// ---- TCP --------------------------------------------------------------------

using transport::TCB;

// Accepts a null socket, so the result of socket_same can be passed straight in and one test
// covers both a vanished socket and a missing connection.
TCB* tcb_of(Socket* sock) { return sock && sock->type == TYPE_TCP ? static_cast<TCB*>(sock->control) : nullptr; }

// Translates the transport's last error into this layer's codes; a value without a case of its own
// becomes ERR_NOT_CONNECTED.
int transport_failure() {
    switch (transport::TransportError) {
    case 1: return fail(ERR_ALREADY_CONNECTED);
    case 4: return fail(ERR_NO_MEMORY);
    case 8: return fail(ERR_NO_ROUTE);
    default: return fail(ERR_NOT_CONNECTED);
    }
}

void tcp_wake_one(TCB* tcb) {
    if (Socket* s = socket_lookup(tcb->user)) {
        kernel::event_signal(s, 1);
        kernel::event_wait(nullptr);
    }
}

void socket_receive_upcall(TCB* tcb, std::uint32_t) { tcp_wake_one(tcb); }
void socket_transmit_upcall(TCB* tcb, std::int32_t) { tcp_wake_one(tcb); }

// After a shutdown for reading or a close: whatever arrives is taken and dropped.
void discard_receive_upcall(TCB* tcb, std::uint32_t) {
    PacketBuffer* junk = nullptr;
    // Takes chains until tcp_receive has no more bytes to give. junk is cleared after each free so
    // that a freed chain is not passed back in.
    while (transport::tcp_receive(tcb, &junk, 0) > 0) {
        kernel::chain_free(junk);
        junk = nullptr;
    }
}

// Connections whose socket is gone and whose peer never closes: aborted after
// a minute in FIN wait 2, as kernels do.
constexpr std::uint32_t ORPHAN_FIN_WAIT_MS = 60000;
struct Orphan {
    TCB* tcb;
    kernel::Timer timer;
};
// Found by control block: under web load thousands of closed connections
// pass through FIN wait 2 each second.
std::unordered_map<TCB*, Orphan*> orphans;

// A block that is not watched is fine here, so the state upcall can call this for connections that
// never were orphans. The timer lies inside the Orphan and must be stopped before that memory is
// freed.
void orphan_forget(TCB* tcb) {
    auto it = orphans.find(tcb);
    if (it == orphans.end()) return;
    Orphan* o = it->second;
    orphans.erase(it);
    kernel::timer_stop(&o->timer);
    kernel::heap_free(o);
}

// The entry goes first, so the CLOSED upcall that an abort brings finds nothing left to forget.
// The state is then tested afresh: only a live block that is still in FIN wait 2 and still has no
// socket is aborted.
void orphan_expired(void* arg) {
    auto* tcb = static_cast<TCB*>(arg);
    orphan_forget(tcb);
    if (transport::tcp_is_live(tcb) && tcb->state == transport::TCP_FIN_WAIT2 && tcb->user == -1)
        transport::tcp_abort(tcb);
}

void orphan_watch(TCB* tcb) {
    // A block already watched keeps its first timer and the time left on it.
    if (orphans.count(tcb)) return;
    auto* o = static_cast<Orphan*>(kernel::heap_alloc_wait(sizeof(Orphan)));
    // Heap memory is raw, so the object is constructed in place. orphan_forget returns it with
    // heap_free and runs no destructor, so Orphan must not get members that need one.
    new (o) Orphan{tcb, {}};
    orphans[tcb] = o;
    o->timer.callback = orphan_expired;
    o->timer.argument = tcb;
    kernel::timer_set(&o->timer, ORPHAN_FIN_WAIT_MS);
    kernel::timer_start(&o->timer);
}

// Fails when the listener has no queue or the backlog is reached, and the caller then resets the
// connection. On success ready names the oldest waiting connection, and conn->listener points back
// so that an early close can find the queue.
bool pending_push(Socket* listener, Socket* conn) {
    if (!listener->pending || listener->pending_count >= listener->backlog) return false;
    listener->pending[listener->pending_count++] = conn->number;
    listener->ready = listener->pending[0];
    conn->listener = listener->number;
    return true;
}

// Shifts the later entries down, so the order of arrival stays. Taking index 0 from 130, 131, 132
// leaves 131, 132 with ready at 131; an emptied queue sets ready to -1. The index must be below
// pending_count.
void pending_take(Socket* listener, int index) {
    if (Socket* conn = socket_lookup(listener->pending[index])) conn->listener = -1;
    std::memmove(listener->pending + index, listener->pending + index + 1,
                 (listener->pending_count - index - 1) * sizeof(std::int16_t));
    --listener->pending_count;
    listener->ready = listener->pending_count ? listener->pending[0] : -1;
}

int pending_pop(Socket* listener) {
    if (listener->pending_count == 0) return -1;
    int s = listener->pending[0];
    pending_take(listener, 0);
    return s;
}

// A waiting connection closed before it was accepted leaves the queue.
void pending_forget(Socket* conn) {
    Socket* listener = socket_lookup(conn->listener);
    // Cleared even when the listener is gone, so the connection no longer refers to a number that
    // another socket may get.
    conn->listener = -1;
    if (!listener) return;
    for (int i = 0; i < listener->pending_count; ++i) {
        if (listener->pending[i] == conn->number) {
            pending_take(listener, i);
            return;
        }
    }
}

// Replaces records that may be there already: a socket that listened without a queue has the name
// it was bound to, and now gets the addresses of the actual connection.
void give_addresses(Socket* sock, const TCB* tcb) {
    kernel::heap_free(sock->name);
    kernel::heap_free(sock->peer);
    sock->name = record_copy(record_of(tcb->connection.local.address, tcb->connection.local.port));
    sock->name_length = sizeof(SocketAddressRecord);
    sock->peer = record_copy(record_of(tcb->connection.remote.address, tcb->connection.remote.port));
    sock->peer_length = sizeof(SocketAddressRecord);
}

// Deals in turn with the end of a connection, the watch over connections without a socket, and a
// new incoming connection. At the end the socket is looked up once more, because tcb->user may by
// then name the new connection's socket instead of the listener.
void socket_state_upcall(TCB* tcb, int, int new_state) {
    Socket* sock = socket_lookup(tcb->user);
    if (new_state == transport::TCP_CLOSED) {
        orphan_forget(tcb);
        // A new connection that never got a socket of its own still carries the listener's number.
        // Comparing control keeps its end from clearing the listener's control block.
        if (sock && sock->control == tcb) {
            sock->control = nullptr;
            sock->close_reason = tcb->reason;
        }
        transport::tcp_discard(tcb);
        if (sock) wake_all(sock);
        return;
    }
    // FIN wait 2 without a socket starts the one-minute watch, and a change to another state ends
    // it. The empty test saves the map lookup while nothing is watched.
    if (new_state == transport::TCP_FIN_WAIT2 && tcb->user == -1) orphan_watch(tcb);
    else if (!orphans.empty()) orphan_forget(tcb);
    if (new_state == transport::TCP_SYN_RECEIVED && sock) {
        Socket* conn = sock;
        // A block other than the socket's own is a new connection beside a listener that stays
        // open. When they are the same, the listening block itself has become the connection, as
        // with a backlog of 0.
        if (sock->control != tcb) {
            // A clone of a listener: a socket of its own, like the listener's.
            int n = sock_create(AF_INTERNET, 0, 0);
            conn = n < 0 ? nullptr : socket_lookup(n);
            if (!conn) {
                transport::tcp_abort(tcb);
                return;
            }
            conn->mode = sock->mode;
            conn->flush_char = sock->flush_char;
            std::memcpy(conn->eol, sock->eol, sizeof conn->eol);
            conn->owner = sock->owner;
            conn->control = tcb;
            tcb->user = conn->number;
            give_addresses(conn, tcb);
            if (!pending_push(sock, conn)) {
                // Beyond the backlog: the connection is reset.
                conn->control = nullptr;
                // Socket and control block let go of each other before the abort, so its CLOSED
                // upcall finds no socket and the sock_close below finds no connection to close a
                // second time.
                tcb->user = -1;
                transport::tcp_abort(tcb);
                sock_close(conn->number);
                return;
            }
        } else {
            give_addresses(conn, tcb);
            // The listener is its own connection here, so sock_accept will hand back the
            // listener's number.
            sock->ready = sock->number;
        }
        kernel::event_signal(sock, 1);
        kernel::event_wait(nullptr);
    }
    if ((sock = socket_lookup(tcb->user))) wake_all(sock);
}

// One port opened by tcp_server_start, with the name, stack size and task of the process that each
// connection gets. The list owns the node and its copy of the name; tcp_server_stop frees both.
struct Server {
    Server* next;
    TCB* listener;
    char* name;
    unsigned stack;
    ServerTask task;
};
Server* servers = nullptr;

void server_state_upcall(TCB* tcb, int old_state, int new_state) {
    // Only the step out of LISTEN matters here: either a listener was closed, and its block is
    // discarded, or a connection has come in. Once the connection has its socket, later changes go
    // to socket_state_upcall instead.
    if (old_state != transport::TCP_LISTEN) return;
    if (new_state == transport::TCP_CLOSED) {
        transport::tcp_discard(tcb);
        return;
    }
    Server* server = nullptr;
    // The arriving block is not the one kept in the Server, so the two are matched by local port.
    for (Server* v = servers; v; v = v->next)
        if (v->listener && v->listener->connection.local.port == tcb->connection.local.port) server = v;
    if (!server) return;
    int n = sock_create(AF_INTERNET, 0, 0);
    Socket* conn = n < 0 ? nullptr : socket_lookup(n);
    if (!conn) {
        transport::tcp_abort(tcb);
        return;
    }
    give_addresses(conn, tcb);
    conn->control = tcb;
    // From here on the connection works like one made through sock_listen: its upcalls find the
    // socket by number. All of this is in place before the process is created, so the task starts
    // with a complete socket, whose number it gets as n.
    tcb->user = conn->number;
    tcb->receive_upcall = socket_receive_upcall;
    tcb->transmit_upcall = socket_transmit_upcall;
    tcb->state_upcall = socket_state_upcall;
    if (!kernel::process_create(server->name, server->stack, server->task, n, nullptr, nullptr, 0)) {
        // No process to serve it: the connection is aborted and its socket closed.
        conn->control = nullptr;
        tcb->user = -1;
        transport::tcp_abort(tcb);
        sock_close(n);
    }
}

} // namespace

const char* type_name(int type) {
    switch (type) {
    case TYPE_NOT_USED: return "Not Used";
    case TYPE_TCP: return "TCP";
    case TYPE_UDP: return "UDP";
    case TYPE_RAW_IP: return "Raw IP";
    case TYPE_LOCAL_STREAM: return "Loc St";
    case TYPE_LOCAL_DATAGRAM: return "Loc Dg";
    case TYPE_FILE: return "File";
    default: return "Unknown";
    }
}

const char* error_text(int code) {
    switch (code) {
    case ERR_NO_MEMORY: return "No memory for a new socket";
    case ERR_BAD_SOCKET: return "Bad socket";
    case ERR_INVALID_OPERATION: return "Operation not valid for this socket";
    case ERR_UNKNOWN_TYPE: return "Unknown socket type";
    case ERR_BAD_ADDRESS: return "Bad address or family";
    case ERR_NOT_TCP: return "Not a TCP socket";
    case ERR_NO_ADDRESS: return "Address missing";
    case ERR_NOT_CONNECTED: return "Not connected";
    case ERR_CONNECTION_FAILED: return "Connection failed";
    case ERR_ALREADY_CONNECTED: return "Already connected or bound";
    case ERR_LOW_MEMORY: return "Not enough memory to open a connection";
    case ERR_ALARM: return "Timed out";
    case ERR_SESSION_ABORT: return "Session aborted";
    case ERR_NO_ROUTE: return "No route to host";
    default: return std::strerror(code);
    }
}

// Numbers outside the range give null, -1 among them, so user, peer and listener fields can hold
// -1 for no socket and still be passed in without a test.
Socket* socket_lookup(int s) {
    if (s < FIRST_SOCKET || s > LAST_SOCKET) return nullptr;
    return by_number[s];
}

// The lookup to use after a wait: null when the number is free or now belongs to a newer socket,
// so the caller never works on a stranger that got the same number.
Socket* socket_same(int s, std::uint32_t serial) {
    Socket* sock = socket_lookup(s);
    return sock && sock->serial == serial ? sock : nullptr;
}

std::uint32_t chain_bytes(const PacketBuffer* b) {
    std::uint32_t n = 0;
    for (; b; b = b->next) n += b->count;
    return n;
}

// Removes the second byte of a line end whose first byte came with an earlier read. With CR LF as
// line end, a chain starting with LF or NUL loses that byte and gives 1; another first byte stays
// and gives 0. A chain without bytes gives -1, since the second byte may still come.
int eol_rest_drop(Socket* sock, PacketBuffer** chain) {
    PacketBuffer* b = chain ? *chain : nullptr;
    while (b && b->count == 0) b = b->next;
    if (!b) return -1;
    std::uint8_t c = b->data[0];
    if (c != static_cast<std::uint8_t>(sock->eol[1]) && c != 0) return 0;
    ++b->data;
    --b->count;
    return 1;
}

// Uses heap_alloc, which can fail, rather than the waiting kind, and frees the socket again when
// its pipe or raw endpoint cannot be had. The socket enters the table as the last step, so a
// half-made one cannot be looked up.
int sock_create(int family, int type, int protocol) {
    int t;
    if (family == AF_INTERNET) {
        if (type == 0) t = TYPE_TCP;
        else if (type == 1) t = TYPE_UDP;
        else if (type == 2) t = TYPE_RAW_IP;
        else return fail(ERR_UNKNOWN_TYPE);
    } else if (family == AF_LOCAL) {
        if (type == 0) t = TYPE_LOCAL_STREAM;
        else if (type == 1) t = TYPE_LOCAL_DATAGRAM;
        else return fail(ERR_UNKNOWN_TYPE);
    } else if (family == AF_FILE) {
        t = TYPE_FILE;
    } else {
        return fail(ERR_BAD_ADDRESS);
    }
    int number = next_number();
    if (number < 0) return fail(ERR_NO_MEMORY);
    auto* sock = static_cast<Socket*>(kernel::heap_alloc(sizeof(Socket)));
    if (!sock) return fail(ERR_NO_MEMORY);
    new (sock) Socket();
    sock->number = static_cast<std::int16_t>(number);
    sock->serial = ++last_serial;
    sock->owner = kernel::current_process;
    sock->type = static_cast<std::uint8_t>(t);
    sock->created = static_cast<std::uint32_t>(platform::calendar_time());
    if (t == TYPE_LOCAL_STREAM || t == TYPE_LOCAL_DATAGRAM) {
        auto* p = static_cast<LocalPipe*>(kernel::heap_alloc(sizeof(LocalPipe)));
        if (!p) {
            kernel::heap_free(sock);
            return fail(ERR_NO_MEMORY);
        }
        new (p) LocalPipe();
        // A new pipe is its own peer: what is sent on the socket is read back from it until peer
        // is set to another number.
        p->peer = number;
        p->limit = t == TYPE_LOCAL_STREAM ? STREAM_LIMIT : DATAGRAM_LIMIT;
        sock->control = p;
    }
    // Copies CR, LF and the closing zero, where the walk over eol in socket_command stops.
    if (t == TYPE_TCP) std::memcpy(sock->eol, "\r\n", 3);
    if (t == TYPE_RAW_IP) {
        ip::RawIpEndpoint* endpoint = ip::raw_ip_create(static_cast<std::int16_t>(protocol), raw_upcall);
        if (!endpoint) {
            kernel::heap_free(sock);
            return fail(ERR_NO_MEMORY);
        }
        endpoint->user = static_cast<std::int16_t>(number);
        sock->control = endpoint;
    }
    table_insert(sock);
    return number;
}

namespace {

// One receive as the socket's type does it; waits re-check that the number
// still names the same socket.
int receive_once(int s, std::uint32_t serial, PacketBuffer** out, SocketAddressRecord* from, int* from_length) {
    Socket* sock = socket_same(s, serial);
    if (!sock) return fail(ERR_BAD_SOCKET);
    PacketBuffer* got = nullptr;
    switch (sock->type) {
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DATAGRAM: {
        for (;;) {
            sock = socket_same(s, serial);
            if (!sock) return fail(ERR_BAD_SOCKET);
            LocalPipe* p = pipe_of(sock);
            if (!p) return fail(ERR_BAD_SOCKET);
            // Queued data is tested before end and peer, so what was written before a shutdown or
            // before the peer closed can still be read.
            if (p->queue) break;
            // Drained after a shutdown: end of data. The pipe is not closed
            // here; its holders close their references themselves.
            if (p->end) {
                *out = nullptr;
                return 0;
            }
            if (p->peer == -1) return fail(ERR_NOT_CONNECTED);
            int r = kernel::event_wait(sock);
            if (r != 0) return fail(r);
        }
        LocalPipe* p = pipe_of(sock);
        // A stream read takes the whole queue at once and leaves the pipe empty; a datagram read
        // takes a single packet.
        if (sock->type == TYPE_LOCAL_STREAM) {
            got = p->queue;
            p->queue = nullptr;
        } else {
            got = kernel::queue_take(&p->queue);
        }
        // A sender held in local_send_wait sleeps on this socket, the one whose pipe it filled,
        // and has to learn that there is room again.
        wake_all(sock);
        break;
    }
    case TYPE_TCP: {
        for (;;) {
            sock = socket_same(s, serial);
            if (!sock) return fail(ERR_BAD_SOCKET);
            TCB* tcb = tcb_of(sock);
            if (!tcb || sock->read_shut) return fail(ERR_NOT_CONNECTED);
            long r = transport::tcp_receive(tcb, &got, 0);
            // A result of 0 ends the loop too and reaches the caller as 0 bytes. Of the failures
            // only TE_WOULD_BLOCK leads to a wait.
            if (r >= 0) break;
            if (transport::TransportError != transport::TE_WOULD_BLOCK) return fail(ERR_NOT_CONNECTED);
            int w = kernel::event_wait(sock);
            if (w != 0) return fail(w);
        }
        break;
    }
    case TYPE_UDP: {
        ip::SocketAddress sender;
        for (;;) {
            sock = socket_same(s, serial);
            if (!sock) return fail(ERR_BAD_SOCKET);
            auto* ucb = static_cast<transport::UCB*>(sock->control);
            if (!ucb) return fail(ERR_NOT_CONNECTED);
            if (transport::udp_receive(ucb, &sender, &got) >= 0) break;
            int r = kernel::event_wait(sock);
            if (r != 0) return fail(r);
        }
        // The sender is stored only when the caller's buffer holds a whole record. A smaller one
        // is no error: the datagram is still returned, and from and from_length stay as they were.
        if (from && from_length && *from_length >= static_cast<int>(sizeof(SocketAddressRecord))) {
            *from = record_of(sender.address, sender.port);
            *from_length = sizeof(SocketAddressRecord);
        }
        break;
    }
    case TYPE_RAW_IP: {
        for (;;) {
            sock = socket_same(s, serial);
            if (!sock) return fail(ERR_BAD_SOCKET);
            auto* endpoint = static_cast<ip::RawIpEndpoint*>(sock->control);
            if (!endpoint) return fail(ERR_NOT_CONNECTED);
            if (endpoint->receive_queue) {
                got = kernel::queue_take(&endpoint->receive_queue);
                break;
            }
            int r = kernel::event_wait(sock);
            if (r != 0) return fail(r);
        }
        ip::IpHeader header;
        // Decoding takes the header off the chain, so the caller gets what follows it. A packet
        // whose header does not decode is dropped and reads as 0 bytes, not as a failure.
        if (ip::decode_ip_header(&header, &got) < 0) {
            kernel::chain_free(got);
            got = nullptr;
        } else if (from && from_length && *from_length >= static_cast<int>(sizeof(SocketAddressRecord))) {
            *from = record_of(header.source, 0);
            *from_length = sizeof(SocketAddressRecord);
        }
        break;
    }
    case TYPE_FILE: return fail(ERR_INVALID_OPERATION);
    default: return fail(ERR_NOT_CONNECTED);
    }
    *out = got;
    return static_cast<int>(chain_bytes(got));
}

// Waits while the pipe that a local send filled holds its limit or more.
int local_send_wait(int s, std::uint32_t serial, Socket* peer) {
    // The peer can be closed during the wait as well as the sender, so it too is remembered by
    // number and serial.
    const int peer_number = peer->number;
    const std::uint32_t peer_serial = peer->serial;
    for (;;) {
        peer = socket_same(peer_number, peer_serial);
        LocalPipe* target = peer ? pipe_of(peer) : nullptr;
        // The reader went away; what was queued went with it.
        if (!target) return socket_same(s, serial) ? 0 : fail(ERR_BAD_SOCKET);
        // A stream pipe with 2047 bytes lets the sender go on, one with 2048 holds it. The sleep
        // is on the peer because receive_once signals the socket it read from.
        if (local_queued_bytes(peer) < target->limit) return 0;
        int r = kernel::event_wait(peer);
        if (r != 0) return fail(r);
    }
}

} // namespace

int sock_recv_chain(int s, PacketBuffer** chain, int, SocketAddressRecord* from, int* from_length) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    const std::uint32_t serial = sock->serial;
    PacketBuffer* got = nullptr;
    int n;
    for (;;) {
        sock = socket_same(s, serial);
        if (!sock) return fail(ERR_BAD_SOCKET);
        // Bytes already taken from the transport but not yet consumed come first, or the caller
        // would get them out of order.
        if (sock->input) {
            got = sock->input;
            sock->input = nullptr;
            n = static_cast<int>(chain_bytes(got));
        } else {
            n = receive_once(s, serial, &got, from, from_length);
            if (n < 0) return -1;
        }
        // A line that text input ended at a CR: its second byte was still to come.
        sock = socket_same(s, serial);
        if (sock && sock->after_cr && n > 0) {
            sock->after_cr = false;
            // When the dropped byte was all that came, the loop reads again: returning 0 would
            // look like the end of the data.
            if (eol_rest_drop(sock, &got) == 1 && --n == 0) {
                kernel::chain_free(got);
                got = nullptr;
                continue;
            }
        }
        break;
    }
    // A null chain pointer means read and throw away; the length is returned all the same.
    if (chain) *chain = got;
    else kernel::chain_free(got);
    return n;
}

namespace {

// The most bytes one UDP or raw datagram carries: what does not fit IP's
// 16-bit total length is refused, never cut short.
int datagram_room(const Socket* sock) {
    // Counted for an IP header without options, plus the UDP header for UDP, both of which share
    // the 16-bit total with the data.
    return 65535 - ip::IP_HEADER_MIN - (sock->type == TYPE_UDP ? transport::UDP_HEADER_LENGTH : 0);
}

// Whether a send now would find room without waiting: a connection within
// its window, a pipe below its limit; the others never wait for room.
bool room_now(Socket* sock) {
    switch (sock->type) {
    case TYPE_TCP: {
        TCB* tcb = tcb_of(sock);
        // The same test that ends the TCP wait in send_chain. It looks at what is queued before
        // the send, so the chain sent next may take sndcnt past the window.
        return tcb && tcb->sndcnt <= tcb->window;
    }
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DATAGRAM: {
        LocalPipe* mine = pipe_of(sock);
        // A pipe's room is in the queue of its peer, because a send puts the data there and not
        // into the sender's own pipe.
        Socket* peer = mine ? socket_lookup(mine->peer) : nullptr;
        LocalPipe* target = peer ? pipe_of(peer) : nullptr;
        return target && local_queued_bytes(peer) < target->limit;
    }
    default: return true;
    }
}

// sock_send_chain, and sock_send_nowait when may_wait is false: then the
// chain goes only if the socket has room now, and nothing waits.
int send_chain(int s, PacketBuffer* chain, const SocketAddressRecord* to, int to_length, bool may_wait) {
    Socket* sock = socket_lookup(s);
    if (!sock) {
        // The chain belongs to this call from the start, so the checks that refuse it free it
        // before returning; callers must not touch it afterwards, whatever the result.
        kernel::chain_free(chain);
        return fail(ERR_BAD_SOCKET);
    }
    const std::uint32_t serial = sock->serial;
    if (!may_wait) {
        if (!room_now(sock)) {
            kernel::chain_free(chain);
            return fail(EWOULDBLOCK);
        }
        // Output the stream already holds goes first, in the same send.
        if (sock->output) {
            PacketBuffer* held = sock->output;
            sock->output = nullptr;
            if (held->count) {
                kernel::chain_append(&held, chain);
                chain = held;
            } else {
                kernel::chain_free(held);
            }
        }
    } else if (sock->output) {
        // Output buffered earlier must leave before this chain to keep the order. The flush may
        // wait, so the socket is looked up again by serial.
        if (sock_flush(s) < 0) {
            kernel::chain_free(chain);
            return -1;
        }
        sock = socket_same(s, serial);
        if (!sock) {
            kernel::chain_free(chain);
            return fail(ERR_BAD_SOCKET);
        }
    }
    int length = static_cast<int>(chain_bytes(chain));
    // A datagram needs a source address and port. For UDP this also opens the UCB through which
    // answers come in, so a socket that sends first can receive afterwards without a bind.
    if ((sock->type == TYPE_UDP || sock->type == TYPE_RAW_IP) && !sock->name) {
        if (bind_ephemeral(sock) < 0) {
            kernel::chain_free(chain);
            return -1;
        }
    }
    switch (sock->type) {
    case TYPE_TCP: {
        TCB* tcb = tcb_of(sock);
        if (!tcb) {
            kernel::chain_free(chain);
            return fail(ERR_NOT_CONNECTED);
        }
        // sock_close sets hold_next so that the last data can leave together with the FIN. The
        // mark counts for one send and is cleared as it is read.
        bool hold = sock->hold_next;
        sock->hold_next = false;
        if (transport::tcp_send(tcb, chain, !hold) < 0) return fail(ERR_NOT_CONNECTED);
        if (!may_wait) return length;
        // TCP already has the chain; the loop only slows the sender until sndcnt is back within
        // the window. A -1 from here therefore does not mean that the data was left unsent.
        for (;;) {
            tcb = tcb_of(socket_same(s, serial));
            if (!tcb) return fail(ERR_NOT_CONNECTED);
            if (tcb->sndcnt <= tcb->window) break;
            // Only what is sent can make room.
            if (hold) {
                hold = false;
                transport::tcp_transmit(tcb);
            }
            int w = kernel::event_wait(socket_lookup(s));
            if (w != 0) return fail(w);
        }
        return length;
    }
    case TYPE_UDP:
    case TYPE_RAW_IP: {
        if (length > datagram_room(sock)) {
            kernel::chain_free(chain);
            return fail(ERR_INVALID_OPERATION);
        }
        // An address passed in wins over the connected peer, and one too short for a whole record
        // counts as none. With neither, the send fails as not connected.
        const SocketAddressRecord* destination = to && to_length >= static_cast<int>(sizeof(SocketAddressRecord)) ? to : sock->peer;
        if (!destination) {
            kernel::chain_free(chain);
            return fail(ERR_NOT_CONNECTED);
        }
        if (destination->family != AF_INTERNET) {
            kernel::chain_free(chain);
            return fail(ERR_BAD_ADDRESS);
        }
        if (sock->type == TYPE_UDP) {
            transport::udp_send(address_of(sock->name), address_of(destination), 0, 0, chain,
                                static_cast<std::uint16_t>(length), 0, 0);
        } else {
            auto* endpoint = static_cast<ip::RawIpEndpoint*>(sock->control);
            if (!endpoint) {
                kernel::chain_free(chain);
                return fail(ERR_NOT_CONNECTED);
            }
            ip::ip_transmit(sock->name ? sock->name->address : 0, destination->address,
                            static_cast<std::uint8_t>(endpoint->protocol), 0, 0, chain,
                            static_cast<std::uint16_t>(length), 0, 0);
        }
        return length;
    }
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DATAGRAM: {
        LocalPipe* mine = pipe_of(sock);
        Socket* peer = mine ? socket_lookup(mine->peer) : nullptr;
        LocalPipe* target = peer ? pipe_of(peer) : nullptr;
        if (!target) {
            kernel::chain_free(chain);
            return fail(ERR_NOT_CONNECTED);
        }
        // A stream appends the bytes to one chain and forgets where a send ended; a datagram pipe
        // keeps the chain as a packet of its own.
        if (sock->type == TYPE_LOCAL_STREAM) kernel::chain_append(&target->queue, chain);
        else kernel::queue_append(&target->queue, chain);
        wake_all(peer);
        // The wait comes after the data is queued and the peer is signalled, so the reader can
        // already work on what makes the queue too long.
        if (may_wait && local_send_wait(s, serial, peer) < 0) return -1;
        return length;
    }
    case TYPE_FILE: {
        auto* f = static_cast<std::FILE*>(sock->control);
        int r = 0;
        // STDOUT_MARK is not a real FILE, so it must be tested before f is used as one.
        if (f == STDOUT_MARK) {
            for (PacketBuffer* b = chain; b; b = b->next) platform::console_write(b->data, b->count);
        } else if (!f || kernel::chain_write_file(f, chain) != 0) {
            r = -1;
        }
        kernel::chain_free(chain);
        if (r < 0) return fail(ERR_BAD_SOCKET);
        return length;
    }
    default:
        kernel::chain_free(chain);
        return fail(ERR_NOT_CONNECTED);
    }
}

} // namespace

int sock_send_chain(int s, PacketBuffer* chain, int, const SocketAddressRecord* to, int to_length) {
    return send_chain(s, chain, to, to_length, true);
}

int sock_send_nowait(int s, PacketBuffer* chain) { return send_chain(s, chain, nullptr, 0, false); }

namespace {

// Room in front of a datagram for the headers it gets on its way out (UDP,
// IP, the input queue's header, Ethernet), so that each is written in place
// instead of in a buffer of its own.
constexpr std::uint16_t DATAGRAM_HEADER_ROOM = transport::UDP_HEADER_LENGTH + ip::IP_HEADER_MIN +
                                               link::INPUT_HEADER_SPACE + link::ETHER_HEADER_LENGTH;

// The bytes as a chain of buffers of at most SEND_PIECE bytes each; the
// first with room bytes free in front.
PacketBuffer* chain_from_bytes(const std::uint8_t* p, std::size_t n, std::uint16_t room) {
    // The piece from done on, with front bytes free before its data.
    auto piece = [&](std::size_t done, std::uint16_t front) {
        const auto size = static_cast<std::uint16_t>(std::min<std::size_t>(n - done, SEND_PIECE));
        PacketBuffer* b = kernel::buffer_alloc_wait(static_cast<std::uint16_t>(front + size));
        b->data += front;
        if (size != 0) std::memcpy(b->data, p + done, size);
        b->count = size;
        return b;
    };
    // Made even when n is 0, so an empty datagram still has a buffer to travel in.
    PacketBuffer* head = piece(0, room);
    PacketBuffer* tail = head;
    // Only the first piece gets the free room, because headers go in front of the whole chain.
    // With n = 40000 the pieces are 16384, 16384 and 7232 bytes.
    for (std::size_t done = head->count; done < n; done += tail->count) {
        tail->next = piece(done, 0);
        tail = tail->next;
    }
    return head;
}

// sock_send and sock_send_to: to the socket's stored peer when to_peer.
int send_bytes(int s, const void* buffer, int length, int flags, const SocketAddressRecord* to, int to_length,
               bool to_peer) {
    // A null buffer is accepted with length 0 only.
    if (length < 0 || (length > 0 && !buffer)) return fail(ERR_INVALID_OPERATION);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    Socket* sock = socket_lookup(s);
    // Both callers have just looked the socket up, and nothing waits in between, so it is there. A
    // new caller must make the same check first.
    const std::uint32_t serial = sock->serial;
    const bool stream = sock->type == TYPE_TCP || sock->type == TYPE_LOCAL_STREAM || sock->type == TYPE_FILE;
    if (!stream) {
        // Tested before the bytes are copied into buffers. send_chain makes the same test for
        // chains that come in by another way.
        if ((sock->type == TYPE_UDP || sock->type == TYPE_RAW_IP) && length > datagram_room(sock))
            return fail(ERR_INVALID_OPERATION);
        if (to_peer) {
            to = sock->peer;
            to_length = sock->peer_length;
        }
        const bool headers = sock->type == TYPE_UDP || sock->type == TYPE_RAW_IP;
        return sock_send_chain(s, chain_from_bytes(p, static_cast<std::size_t>(length), headers ? DATAGRAM_HEADER_ROOM : 0),
                               flags, to, to_length);
    }
    // A stream takes a long write piece by piece, each as the connection has
    // room for it (sock_send_chain waits after every piece).
    int sent = 0;
    // Runs once even for length 0. A piece may wait, so each round checks the socket and reads the
    // peer afresh, as its record may have been replaced or freed. A failure gives -1 even when
    // earlier pieces have gone out.
    do {
        if (!(sock = socket_same(s, serial))) return fail(ERR_BAD_SOCKET);
        if (to_peer) {
            to = sock->peer;
            to_length = sock->peer_length;
        }
        const auto piece = static_cast<std::uint16_t>(std::min<int>(length - sent, SEND_PIECE));
        if (sock_send_chain(s, kernel::buffer_from_data(p + sent, piece), flags, to, to_length) < 0) return -1;
        sent += piece;
    } while (sent < length);
    return sent;
}

} // namespace

int sock_send(int s, const void* buffer, int length, int flags) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    // Pipes keep their peer in the LocalPipe and files need none, so only the internet types must
    // have been connected.
    if (!sock->peer && sock->type != TYPE_LOCAL_STREAM && sock->type != TYPE_LOCAL_DATAGRAM &&
        sock->type != TYPE_FILE)
        return fail(ERR_NOT_CONNECTED);
    return send_bytes(s, buffer, length, flags, nullptr, 0, true);
}

int sock_shutdown(int s, int how) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    switch (sock->type) {
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DATAGRAM: {
        LocalPipe* p = pipe_of(sock);
        if (!p) return fail(ERR_NOT_CONNECTED);
        (void)how;
        // For a pipe the value of how makes no difference. Setting end lets the reader empty the
        // queue and then get 0 bytes instead of waiting; both sides are signalled so that a
        // sleeper looks again.
        p->end = true;
        wake_all(sock);
        if (Socket* peer = socket_lookup(p->peer)) wake_all(peer);
        return 0;
    }
    case TYPE_TCP: {
        TCB* tcb = tcb_of(sock);
        if (!tcb) return fail(ERR_NOT_CONNECTED);
        // 0 stops reading, 1 closes the connection through tcp_close, and other values reset it.
        // After a reset the socket stays in the table without a control block until sock_close.
        if (how == 0) {
            tcb->receive_upcall = discard_receive_upcall;
            sock->read_shut = true;
            discard_receive_upcall(tcb, 0);
        } else if (how == 1) {
            transport::tcp_close(tcb);
        } else {
            // Unlinked on both sides first, so the abort's CLOSED upcall finds no socket and no
            // close_reason is recorded.
            sock->control = nullptr;
            tcb->user = -1;
            transport::tcp_abort(tcb);
        }
        if ((sock = socket_lookup(s))) wake_all(sock);
        return 0;
    }
    case TYPE_UDP:
    case TYPE_RAW_IP:
        if (!sock->control) return fail(ERR_NOT_CONNECTED);
        (void)how;
        // These types have no half-closed state, so a shutdown counts as a close and drops one
        // reference; the socket may be gone when this returns.
        sock_close(s);
        return 0;
    case TYPE_FILE: return fail(ERR_NOT_TCP);
    default: return fail(ERR_NOT_CONNECTED);
    }
}

namespace {

// Sends what a TCP socket may have held back for a close that is not
// coming now (with nothing held, nothing goes).
void release_held(Socket* sock) {
    if (TCB* tcb = tcb_of(sock)) transport::tcp_transmit(tcb);
}

} // namespace

// Drops one reference, and only the last one takes the socket down. Output is flushed first; as
// that may wait, the socket and its count are checked again before anything is freed. After that
// the buffers, the listener's queue entry, the control block and the names go, and finally the
// table entry and the socket itself.
int sock_close(int s) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (sock->refcnt > 1) {
        --sock->refcnt;
        release_held(sock);
        return 0;
    }
    const std::uint32_t serial = sock->serial;
    // The close's FIN follows at once: the last output goes with it.
    if (sock->output) {
        if (sock->type == TYPE_TCP) sock->hold_next = true;
        sock_flush(s);
    }
    sock = socket_same(s, serial);
    if (!sock) return 0;
    // Left set, the mark would hold back the next send of a socket that another reference keeps
    // open.
    sock->hold_next = false;
    if (sock->refcnt > 1) {
        --sock->refcnt;
        release_held(sock);
        return 0;
    }
    kernel::chain_free(sock->input);
    sock->input = nullptr;
    kernel::chain_free(sock->output);
    sock->output = nullptr;
    if (sock->listener != -1) pending_forget(sock);
    switch (sock->type) {
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DATAGRAM: {
        LocalPipe* p = pipe_of(sock);
        // Other pipes that write into this one lose their peer.
        for (Socket* o = table; o; o = o->next) {
            // A pipe knows only whom it writes to, so its writers are found by walking the table.
            // Left alone, their peer number could later lead to an unrelated socket that was given
            // the same number.
            if (o == sock || (o->type != TYPE_LOCAL_STREAM && o->type != TYPE_LOCAL_DATAGRAM)) continue;
            LocalPipe* op = pipe_of(o);
            if (op && op->peer == s) {
                op->peer = -1;
                wake_all(o);
            }
        }
        if (p) {
            if (sock->type == TYPE_LOCAL_STREAM) kernel::chain_free(p->queue);
            else kernel::queue_free(&p->queue);
            kernel::heap_free(p);
        }
        break;
    }
    case TYPE_TCP:
        if (TCB* tcb = tcb_of(sock)) {
            // With control null and user -1 the connection no longer knows this socket, so later
            // state changes cannot touch it and the FIN wait 2 watch can take over.
            sock->control = nullptr;
            tcb->receive_upcall = discard_receive_upcall;
            tcb->user = -1;
            // Unread data goes now rather than with the connection.
            discard_receive_upcall(tcb, 0);
            // Already half closed by a shutdown: only the peer's FIN is awaited.
            if (tcb->state == transport::TCP_FIN_WAIT2) orphan_watch(tcb);
            else transport::tcp_close(tcb);
        }
        // Connections accepted but never taken by sock_accept go with it.
        while (sock->pending_count) {
            // pending_pop clears the connection's listener field, so the nested sock_close does
            // not search the queue that is being emptied here.
            int p = pending_pop(sock);
            sock_close(p);
        }
        kernel::heap_free(sock->pending);
        sock->pending = nullptr;
        break;
    case TYPE_UDP:
        if (sock->control) transport::udp_close(static_cast<transport::UCB*>(sock->control));
        break;
    case TYPE_RAW_IP:
        if (sock->control) ip::raw_ip_delete(static_cast<ip::RawIpEndpoint*>(sock->control));
        break;
    case TYPE_FILE: {
        auto* f = static_cast<std::FILE*>(sock->control);
        // The console's stream is only flushed, since others go on writing to it. A real FILE is
        // closed only when the socket owns it.
        if (f == STDOUT_MARK) platform::console_flush();
        else if (f && sock->own_file) std::fclose(f);
        break;
    }
    default: break;
    }
    sock->control = nullptr;
    kernel::heap_free(sock->name);
    kernel::heap_free(sock->peer);
    kernel::heap_free(sock->file_name);
    // Sleepers wait on the socket's address, so they are signalled while it still exists. Their
    // loops then ask socket_same, which no longer finds it, and fail with ERR_BAD_SOCKET.
    wake_all(sock);
    // Copied out because the callback runs after the socket's memory is freed. By then the number
    // has left the table, so the callback can open sockets without meeting this one.
    void (*on_close)() = sock->on_close;
    table_remove(sock);
    kernel::heap_free(sock);
    if (on_close) on_close();
    return 0;
}

int sock_use(int s) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    // Each added reference needs a sock_close of its own before the socket really goes.
    ++sock->refcnt;
    return 0;
}

// With a null new_owner this only asks. A null result means either a bad number, with errno set,
// or a socket without an owner, such as one that outlived its process.
kernel::Process* sock_owner(int s, kernel::Process* new_owner) {
    Socket* sock = socket_lookup(s);
    if (!sock) {
        errno = ERR_BAD_SOCKET;
        return nullptr;
    }
    kernel::Process* old = sock->owner;
    if (new_owner) sock->owner = new_owner;
    return old;
}

// Direction 0 is what waits to be read, 1 what is on its way out. Stream pipes and TCP count bytes
// and include the socket's own input and output buffers; datagram pipes and raw IP count packets.
// A pipe's outgoing data is looked for in the peer's queue, where a send puts it.
long sock_queued(int s, int direction) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (direction != 0 && direction != 1) return fail(ERR_INVALID_OPERATION);
    switch (sock->type) {
    case TYPE_LOCAL_STREAM: {
        if (!sock->control) return fail(ERR_NOT_CONNECTED);
        if (direction == 0) return local_queued_bytes(sock) + static_cast<long>(chain_bytes(sock->input));
        Socket* peer = socket_lookup(pipe_of(sock)->peer);
        return (peer ? local_queued_bytes(peer) : 0) + static_cast<long>(chain_bytes(sock->output));
    }
    case TYPE_LOCAL_DATAGRAM: {
        if (!sock->control) return fail(ERR_NOT_CONNECTED);
        if (direction == 0) return local_queued_bytes(sock);
        Socket* peer = socket_lookup(pipe_of(sock)->peer);
        return peer ? local_queued_bytes(peer) : 0;
    }
    case TYPE_TCP: {
        TCB* tcb = tcb_of(sock);
        if (!tcb) return fail(ERR_NOT_CONNECTED);
        if (direction == 0) return static_cast<long>(chain_bytes(sock->input)) + static_cast<long>(tcb->rcvcnt);
        return static_cast<long>(chain_bytes(sock->output)) + static_cast<long>(tcb->sndcnt);
    }
    case TYPE_UDP: {
        auto* ucb = static_cast<transport::UCB*>(sock->control);
        if (!ucb) return fail(ERR_NOT_CONNECTED);
        return direction == 0 ? ucb->rcvcnt : 0;
    }
    case TYPE_RAW_IP: {
        auto* endpoint = static_cast<ip::RawIpEndpoint*>(sock->control);
        if (!endpoint) return fail(ERR_NOT_CONNECTED);
        return direction == 0 ? kernel::queue_count(endpoint->receive_queue) : 0;
    }
    case TYPE_FILE: return direction == 0 ? 0 : static_cast<long>(chain_bytes(sock->output));
    default: return fail(ERR_NOT_CONNECTED);
    }
}

int sock_bind(int s, const SocketAddressRecord* address, int length) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (!internet_type(sock->type) || sock->name) return fail(ERR_INVALID_OPERATION);
    if (!address) return fail(ERR_NO_ADDRESS);
    if (address->family != AF_INTERNET || length != static_cast<int>(sizeof(SocketAddressRecord)))
        return fail(ERR_BAD_ADDRESS);
    sock->name = record_copy(*address);
    sock->name_length = sizeof(SocketAddressRecord);
    // A UDP bind also opens the UCB. When that fails the name is taken back, since a socket with a
    // name is refused by the test above and could not be bound again.
    if (sock->type == TYPE_UDP && open_udp(sock) < 0) {
        kernel::heap_free(sock->name);
        sock->name = nullptr;
        sock->name_length = 0;
        return -1;
    }
    return 0;
}

int sock_local_name(int s, SocketAddressRecord* address, int* length) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (!address || !length) return fail(ERR_NO_ADDRESS);
    return copy_out(sock->name, sock->name_length, address, length);
}

int sock_peer_name(int s, SocketAddressRecord* address, int* length) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (!address || !length) return fail(ERR_NO_ADDRESS);
    if (!sock->peer) return fail(ERR_NOT_CONNECTED);
    return copy_out(sock->peer, sock->peer_length, address, length);
}

int sock_listen(int s, int backlog) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (sock->type == TYPE_LOCAL_STREAM || sock->type == TYPE_LOCAL_DATAGRAM) return fail(ERR_INVALID_OPERATION);
    if (sock->control) return fail(ERR_ALREADY_CONNECTED);
    if (sock->type != TYPE_TCP) return fail(ERR_NOT_TCP);
    if (bind_ephemeral(sock) < 0) return -1;
    ip::SocketAddress local = address_of(sock->name);
    // With a backlog of 0 the listening block itself becomes the one connection that sock_accept
    // returns. With a positive backlog the listener stays open, and connections wait in pending
    // until they are accepted.
    TCB* tcb = transport::tcp_open(&local, nullptr, backlog ? transport::TCP_SERVER : transport::TCP_PASSIVE, 0,
                                   socket_receive_upcall, socket_transmit_upcall, socket_state_upcall, 0,
                                   static_cast<std::int16_t>(s));
    if (!tcb) return transport_failure();
    if ((sock = socket_lookup(s))) {
        sock->control = tcb;
        if (backlog > 0) {
            sock->backlog = static_cast<std::uint16_t>(backlog);
            sock->pending = static_cast<std::int16_t*>(kernel::heap_alloc_wait(sizeof(std::int16_t) * static_cast<std::size_t>(backlog)));
        }
    }
    return 0;
}

int sock_connect(int s, const SocketAddressRecord* address, int length) {
    // Refuses new connections while memory is short, before the socket is even looked at or
    // changed.
    if (kernel::heap_available() < kernel::memory_threshold) return fail(ERR_LOW_MEMORY);
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (sock->type == TYPE_LOCAL_STREAM || sock->type == TYPE_LOCAL_DATAGRAM) return fail(ERR_INVALID_OPERATION);
    if (!address) return fail(ERR_NO_ADDRESS);
    if (address->family != AF_INTERNET || length != static_cast<int>(sizeof(SocketAddressRecord)))
        return fail(ERR_BAD_ADDRESS);
    // Raw IP has its endpoint from sock_create on, so there a control block does not mean
    // connected and the peer may be replaced. For TCP and UDP it does count: a UDP socket gets its
    // UCB when it is bound, so it can be connected only before that.
    if (sock->type == TYPE_RAW_IP || !sock->control) {
        kernel::heap_free(sock->peer);
        sock->peer = record_copy(*address);
        sock->peer_length = sizeof(SocketAddressRecord);
    } else if (sock->type != TYPE_RAW_IP) {
        return fail(ERR_ALREADY_CONNECTED);
    }
    if (bind_ephemeral(sock) < 0) return -1;
    if (sock->type != TYPE_TCP) return 0;
    // An automatic bind leaves address 0. The connection needs a definite local address, so the
    // one that suits the destination is filled in before the control block is opened.
    if (sock->name->address == 0) sock->name->address = ip::source_address_for(address->address);
    ip::SocketAddress local = address_of(sock->name);
    ip::SocketAddress remote = address_of(address);
    TCB* tcb = transport::tcp_open(&local, &remote, transport::TCP_ACTIVE, 0, socket_receive_upcall,
                                   socket_transmit_upcall, socket_state_upcall, 0, static_cast<std::int16_t>(s));
    int error = ERR_CONNECTION_FAILED;
    const std::uint32_t serial = sock->serial;
    if (tcb) {
        sock->control = tcb;
        // socket_state_upcall wakes this loop. A control block that has become null means that the
        // connection closed before it was established; the result is then ERR_CONNECTION_FAILED,
        // and sock_error_text gives the reason.
        for (;;) {
            sock = socket_same(s, serial);
            if (!sock) return fail(ERR_BAD_SOCKET);
            TCB* t = tcb_of(sock);
            if (t && t->state == transport::TCP_ESTABLISHED) return 0;
            if (!t) break;
            int w = kernel::event_wait(sock);
            if (w != 0) {
                error = w;
                break;
            }
        }
    } else if (transport::TransportError == transport::TE_NO_ROUTE) {
        error = ERR_NO_ROUTE;
    }
    // Without this, sock_peer_name would go on naming a peer that was never reached.
    if ((sock = socket_same(s, serial))) {
        kernel::heap_free(sock->peer);
        sock->peer = nullptr;
        sock->peer_length = 0;
    }
    return fail(error);
}

int sock_accept(int s, SocketAddressRecord* address, int* length) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (sock->type == TYPE_LOCAL_STREAM || sock->type == TYPE_LOCAL_DATAGRAM) return fail(ERR_INVALID_OPERATION);
    TCB* tcb = tcb_of(sock);
    if (sock->type != TYPE_TCP || !tcb) return fail(ERR_NOT_TCP);
    const std::uint32_t serial = sock->serial;
    for (;;) {
        sock = socket_same(s, serial);
        // control becomes null when the listening block closes, so a process waiting here is let
        // go instead of sleeping for a connection that cannot come.
        if (!sock || !sock->control) return fail(ERR_BAD_SOCKET);
        if (sock->ready != -1) break;
        int w = kernel::event_wait(sock);
        if (w != 0) return fail(w);
    }
    // With a queue the oldest connection is taken, and pending_take moves ready on to the next.
    // Without one, ready holds the listener's own number, which is handed out once and then
    // cleared.
    int n = sock->pending ? pending_pop(sock) : sock->ready;
    if (!sock->pending) sock->ready = -1;
    Socket* conn = socket_lookup(n);
    if (!conn) return fail(ERR_BAD_SOCKET);
    if (address && length) copy_out(conn->peer, conn->peer_length, address, length);
    conn->created = static_cast<std::uint32_t>(platform::calendar_time());
    return n;
}

int sock_kick(int s) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (sock->type == TYPE_LOCAL_STREAM || sock->type == TYPE_LOCAL_DATAGRAM) return fail(ERR_INVALID_OPERATION);
    if (sock->type != TYPE_TCP) return fail(ERR_NOT_TCP);
    TCB* tcb = tcb_of(sock);
    if (!tcb) return fail(ERR_NOT_CONNECTED);
    return transport::tcp_kick(tcb);
}

int sock_set_nodelay(int s, int on) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    TCB* tcb = tcb_of(sock);
    // tcb_of gives null both for another type and for a TCP socket without a connection; the type
    // decides which error that is.
    if (!tcb) return fail(sock->type == TYPE_TCP ? ERR_NOT_CONNECTED : ERR_NOT_TCP);
    tcb->nodelay = on ? 1 : 0;
    return 0;
}

const char* sock_error_text(int s) {
    Socket* sock = socket_lookup(s);
    if (!sock) {
        errno = ERR_BAD_SOCKET;
        return "Bad socket";
    }
    if (sock->type != TYPE_TCP) {
        errno = ERR_NOT_TCP;
        return nullptr;
    }
    if (sock->control) return nullptr;
    // A reason outside 0 to 3 falls back to entry 0, so the index stays within the names. While a
    // control block exists the connection has not ended, and the result is null with errno
    // untouched.
    return transport::tcp_reason_names[sock->close_reason < 4 ? sock->close_reason : 0];
}

const char* sock_state_text(int s) {
    Socket* sock = socket_lookup(s);
    if (!sock) {
        errno = ERR_BAD_SOCKET;
        return nullptr;
    }
    if (sock->type != TYPE_TCP) {
        errno = ERR_NOT_TCP;
        return nullptr;
    }
    TCB* tcb = tcb_of(sock);
    if (!tcb) {
        errno = ERR_NOT_CONNECTED;
        return nullptr;
    }
    return transport::tcp_state_names[tcb->state < 12 ? tcb->state : 0];
}

int tcp_server_start(std::uint16_t port, const char* process_name, ServerTask task, unsigned stack_size) {
    ip::SocketAddress local;
    local.port = port;
    // The listener has no socket, hence user -1, and no data upcalls. server_state_upcall gives
    // each arriving connection a socket and sets the upcalls there.
    TCB* tcb = transport::tcp_open(&local, nullptr, transport::TCP_SERVER, 0, nullptr, nullptr, server_state_upcall,
                                   0, -1);
    if (!tcb) return -1;
    auto* server = static_cast<Server*>(kernel::heap_alloc_wait(sizeof(Server)));
    new (server) Server{servers, tcb, kernel::string_copy(process_name), stack_size, task};
    servers = server;
    return 0;
}

// Takes the server off the list before closing its listener, so a state upcall from the close
// cannot match a Server that is about to be freed. Connections already handed to processes have
// their own sockets and upcalls and go on.
int tcp_server_stop(std::uint16_t port) {
    for (Server** link = &servers; *link; link = &(*link)->next) {
        Server* server = *link;
        if (server->listener && server->listener->connection.local.port == port) {
            *link = server->next;
            transport::tcp_close(server->listener);
            kernel::heap_free(server->name);
            kernel::heap_free(server);
            return 0;
        }
    }
    return -1;
}

int sock_send_to(int s, const void* buffer, int length, int flags, const SocketAddressRecord* to, int to_length) {
    if (!socket_lookup(s)) return fail(ERR_BAD_SOCKET);
    return send_bytes(s, buffer, length, flags, to, to_length, false);
}

// The text lies in one static buffer that the next call overwrites, so a caller that needs it
// longer must copy it, as sock_peer_text does. A missing or too short record gives an empty text,
// never null.
const char* sock_address_text(const SocketAddressRecord* record, int length) {
    static char text[40];
    text[0] = 0;
    if (!record || length <= 0) return text;
    if (record->family == AF_FILE) {
        // A File record holds the family in its first two bytes and the name straight after, as
        // give_file_name lays it out. At most 29 characters of the name are shown.
        std::snprintf(text, sizeof text, "%.29s", reinterpret_cast<const char*>(record) + 2);
    } else if (record->family == AF_INTERNET && length >= static_cast<int>(sizeof(SocketAddressRecord))) {
        // Own buffers only: a caller may be holding ip's static address text
        // (a log line's argument) while the peer is formatted.
        char quad[ip::DOTTED_QUAD_TEXT];
        ip::format_dotted_quad(record->address, std::span<char, ip::DOTTED_QUAD_TEXT>(quad, ip::DOTTED_QUAD_TEXT));
        ip::join_address_port(text, quad, record->port);
    }
    return text;
}

// Goes by number and not by pointer, so a loop may close the socket it is at, or wait, and still
// find the next one. sock_next(0) starts at the first socket, and -1 ends the walk.
int sock_next(int n) {
    for (Socket* s = table; s; s = s->next)
        if (s->number > n) return s->number;
    return -1;
}

// A killed process's own sockets are shut down and its reference to each is
// closed, so none stays in the table for ever. Nothing here waits: pending
// output has nowhere to go once the connection is reset or the pipe ended.
void sock_close_owned(kernel::Process* p) {
    format_areas_free(p);
    for (int s = sock_next(0); s != -1; s = sock_next(s)) {
        Socket* sock = socket_lookup(s);
        if (!sock || sock->owner != p) continue;
        const std::uint32_t serial = sock->serial;
        // The socket may live on through another reference and must not keep a pointer to the
        // process that is going away.
        sock->owner = nullptr;
        // Dropped before the close, because sock_close would otherwise flush it and might wait for
        // room.
        kernel::chain_free(sock->output);
        sock->output = nullptr;
        // Its input and output sockets are closed by the kernel itself.
        const bool kernel_closes = s == p->input || s == p->output;
        if (sock->type == TYPE_TCP || sock->type == TYPE_LOCAL_STREAM || sock->type == TYPE_LOCAL_DATAGRAM) {
            sock_shutdown(s, 2);
            // The shutdown drops no reference for these three types, so the close is still needed.
            // It is skipped when the number no longer names this socket.
            if (!kernel_closes && socket_same(s, serial)) sock_close(s);
        } else if (!kernel_closes) {
            // For UDP, raw IP and files a shutdown is a close.
            sock_close(s);
        }
    }
}

namespace {

// A File socket's name and peer: family 4 and the file name.
void give_file_name(Socket* sock, const char* file_name) {
    sock->file_name = kernel::string_copy(file_name);
    const std::size_t n = std::strlen(file_name);
    // Never smaller than a full record, since peer is read through that type. "stdout" needs 2 + 6
    // + 1 = 9 bytes; the last is the closing zero from the zeroed memory, which peer_length, here
    // 8, does not count.
    const std::size_t size = std::max(sizeof(SocketAddressRecord), 2 + n + 1);
    auto* record = static_cast<std::uint8_t*>(kernel::heap_alloc_zeroed_wait(1, static_cast<std::uint32_t>(size)));
    const std::uint16_t family = AF_FILE;
    std::memcpy(record, &family, sizeof family);
    std::memcpy(record + 2, file_name, n);
    sock->peer = reinterpret_cast<SocketAddressRecord*>(record);
    sock->peer_length = static_cast<std::uint16_t>(2 + n);
}

} // namespace

int sock_open_file(const char* file_name, const char* mode) {
    // File sockets are for output: a mode without w or a, such as "rb", is refused before the file
    // is opened. receive_once likewise refuses to read from one.
    if (!std::strpbrk(mode, "wWaA")) return fail(ERR_INVALID_OPERATION);
    std::FILE* f = console::file_open_guarded(file_name, mode);
    if (!f) return -1;
    int s = sock_create(AF_FILE, 0, 0);
    if (s < 0) {
        std::fclose(f);
        return -1;
    }
    Socket* sock = socket_lookup(s);
    sock->control = f;
    give_file_name(sock, file_name);
    return s;
}

int sock_open_stdout() {
    int s = sock_create(AF_FILE, 0, 0);
    if (s < 0) return -1;
    Socket* sock = socket_lookup(s);
    sock->control = STDOUT_MARK;
    sock->own_file = false;
    give_file_name(sock, "stdout");
    return s;
}

// Joins up the queues of stream pipes when memory is short. Datagram pipes are left out, and a
// stream has no packet borders that joining could lose.
void sock_compact_buffers() {
    for (Socket* s = table; s; s = s->next)
        if (s->type == TYPE_LOCAL_STREAM && s->control) kernel::chain_compact(&pipe_of(s)->queue);
}

bool sock_peer_text(int s, char* out, int size) {
    Socket* sock = socket_lookup(s);
    if (!sock || !sock->peer || sock->peer_length == 0 || size <= 0) return false;
    if (sock->peer->family != AF_INTERNET) return false;
    const char* text = sock_address_text(sock->peer, sock->peer_length);
    // Cuts the text to size - 1 characters, which leaves a place for the closing zero. The copy
    // also frees the caller from the static buffer of sock_address_text.
    const std::size_t n = std::min(std::strlen(text), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
    return true;
}

int sockets_open() {
    int n = 0;
    for (Socket* s = table; s; s = s->next) ++n;
    return n;
}

namespace {

// The handle a listing shows for a control block: TCP's and UDP's own
// handles, so that "tcp status" and "udp status" show the same numbers.
unsigned control_handle(const Socket* s) {
    if (!s->control) return 0;
    if (s->type == TYPE_TCP) return static_cast<const TCB*>(s->control)->handle;
    if (s->type == TYPE_UDP) return transport::ucb_handle(static_cast<const transport::UCB*>(s->control));
    return kernel::handle_of(s->control);
}

Socket* socket_argument(const char* text) {
    char* end = nullptr;
    long n = std::strtol(text ? text : "", &end, 10);
    // The argument must be a decimal number to its end: "130x", an empty string and a missing
    // argument all give null. The range is tested on the long, before it is narrowed to int.
    if (!text || end == text || *end || n < FIRST_SOCKET || n > LAST_SOCKET) return nullptr;
    return socket_lookup(static_cast<int>(n));
}

} // namespace

int socket_command(int argc, char** argv, void*) {
    if (argc < 2) {
        if (con_puts("S#  Type    PCB  Remote socket         Owner\n") < 0) return 0;
        // Printing may wait while sockets come and go, so the loop carries only the number and
        // looks each socket up anew. A negative result from con_printf ends the listing.
        for (int n = sock_next(0); n != -1; n = sock_next(n)) {
            Socket* s = socket_lookup(n);
            const char* peer = s->peer ? sock_address_text(s->peer, s->peer_length) : "";
            if (con_printf("%3d %-8s%4.4x %-22s%4.4x %-10s\n", s->number, type_name(s->type), control_handle(s), peer,
                           s->owner ? kernel::handle_of(s->owner) : 0,
                           s->owner && s->owner->name ? s->owner->name : "") < 0)
                return 0;
        }
        return 0;
    }
    Socket* s = socket_argument(argv[1]);
    if (!s) {
        con_puts("Socket not in use\n");
        return 0;
    }
    const int number = s->number;
    const std::uint32_t serial = s->serial;
    char line[80];
    int at = std::snprintf(line, sizeof line, "%s %4.4x %s", s->mode == 1 ? "ascii" : "binary", control_handle(s),
                           type_name(s->type));
    if (s->eol[0]) {
        at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), " eol seq:");
        for (int i = 0; i < 3 && s->eol[i]; ++i)
            at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), " %02x",
                                static_cast<unsigned char>(s->eol[i]));
    }
    time_t created = static_cast<time_t>(s->created);
    char when[32];
    ctime_r(&created, when);
    // The text from ctime_r is 24 characters followed by a newline; the cut removes the newline.
    when[24] = 0;
    if (con_printf("%s  Refcnt: %d  Since: %s\n", line, s->refcnt, when) < 0) return 0;
    // The output may have waited: the socket is looked up again.
    if (!(s = socket_same(number, serial)) || !s->control) return 0;
    switch (s->type) {
    case TYPE_TCP: transport::tcp_status_detail(static_cast<TCB*>(s->control)); break;
    case TYPE_UDP:
        if (con_puts("&UCB Rcv-Q  Local socket\n") < 0) return 0;
        transport::udp_status_line(static_cast<transport::UCB*>(s->control));
        break;
    case TYPE_RAW_IP:
    case TYPE_LOCAL_DATAGRAM:
        // sock_queued goes by number, so the second count does not depend on s still being there
        // after the first line was printed.
        con_printf("Inqlen: %d packets\n", static_cast<int>(sock_queued(number, 0)));
        con_printf("Outqlen: %d packets\n", static_cast<int>(sock_queued(number, 1)));
        break;
    case TYPE_LOCAL_STREAM:
        con_printf("Inqlen: %d bytes\n", static_cast<int>(sock_queued(number, 0)));
        con_printf("Outqlen: %d bytes\n", static_cast<int>(sock_queued(number, 1)));
        break;
    case TYPE_FILE: con_printf("File: %s\n", s->file_name ? s->file_name : ""); break;
    default: break;
    }
    return 0;
}

int skick_command(int, char** argv, void*) {
    Socket* s = socket_argument(argv[1]);
    if (!s) {
        // Only a bad number or a failed kick is reported. A success prints nothing, and a socket
        // of another type than TCP is passed over without a word.
        con_puts("Socket not in use\n");
    } else if (s->type == TYPE_TCP && sock_kick(s->number) < 0) {
        con_puts("Kick not successfull\n");
    }
    return 0;
}

// Lets the kernel count and close sockets through hooks, so that it needs no direct call into this
// layer. It has to run before a process that holds sockets ends, or sock_close_owned is not called
// for it. The last hook lets the heap ask for compaction when memory runs short.
void socket_layer_init() {
    kernel::process_hooks.socket_use = [](int s) { sock_use(s); };
    kernel::process_hooks.socket_close = [](int s) { sock_close(s); };
    kernel::process_hooks.sockets_close_owned = sock_close_owned;
    kernel::memory_pressure_hook_add([](int) { sock_compact_buffers(); });
}

} // namespace quoll::sock
