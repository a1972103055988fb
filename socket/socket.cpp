// The socket table: numbered sockets over local pipes and files (the
// transport types plug in through the same calls).
#include "socket/socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "console/config.h"
#include "kernel/heap.h"
#include "platform/platform.h"
#include "socket/stream.h"

namespace quoll::sock {

using kernel::PacketBuffer;

namespace {

Socket* table = nullptr;
constexpr int FIRST_SOCKET = 128;
constexpr int LAST_SOCKET = 32767;
constexpr std::uint16_t STREAM_LIMIT = 2048;
constexpr std::uint16_t DATAGRAM_LIMIT = 5;

// Marks the File socket that writes to the console's own output stream.
std::FILE* const STDOUT_MARK = reinterpret_cast<std::FILE*>(1);

int fail(int code) {
    errno = code;
    return -1;
}

int next_number() {
    if (!table) return FIRST_SOCKET;
    Socket* last = table;
    while (last->next) last = last->next;
    if (last->number < LAST_SOCKET) return last->number + 1;
    // Before passing the top, take the lowest free number from the start.
    int n = FIRST_SOCKET;
    for (Socket* s = table; s; s = s->next) {
        if (s->number != n) break;
        ++n;
    }
    return n <= LAST_SOCKET ? n : -1;
}

void table_insert(Socket* sock) {
    Socket** link = &table;
    while (*link && (*link)->number < sock->number) link = &(*link)->next;
    sock->next = *link;
    *link = sock;
}

void table_remove(Socket* sock) {
    for (Socket** link = &table; *link; link = &(*link)->next) {
        if (*link == sock) {
            *link = sock->next;
            return;
        }
    }
}

LocalPipe* pipe_of(Socket* s) { return static_cast<LocalPipe*>(s->control); }

long local_queued_bytes(Socket* s) {
    LocalPipe* p = pipe_of(s);
    if (!p) return 0;
    if (s->type == TYPE_LOCAL_STREAM) return kernel::chain_length(p->queue);
    return kernel::queue_count(p->queue);
}

void wake_all(Socket* s) { kernel::event_signal(s, 0); }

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
    case ERR_BAD_ADDRESS: return "Bad address";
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

Socket* socket_lookup(int s) {
    for (Socket* sock = table; sock && sock->number <= s; sock = sock->next)
        if (sock->number == s) return sock;
    return nullptr;
}

int sock_create(int family, int type, int) {
    int t;
    if (family == AF_INTERNET) {
        // The transport types arrive with the transport layer.
        return fail(ERR_UNKNOWN_TYPE);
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
        p->peer = number;
        p->limit = t == TYPE_LOCAL_STREAM ? STREAM_LIMIT : DATAGRAM_LIMIT;
        sock->control = p;
    }
    table_insert(sock);
    return number;
}

int sock_recv_chain(int s, PacketBuffer** chain, int, SocketAddressRecord*, int*) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    PacketBuffer* got = nullptr;
    if (sock->input) {
        got = sock->input;
        sock->input = nullptr;
    } else {
        switch (sock->type) {
        case TYPE_LOCAL_STREAM:
        case TYPE_LOCAL_DATAGRAM: {
            for (;;) {
                sock = socket_lookup(s);
                if (!sock) return fail(ERR_BAD_SOCKET);
                LocalPipe* p = pipe_of(sock);
                if (!p) return fail(ERR_BAD_SOCKET);
                if (p->queue) break;
                if (p->peer == -1 || p->end) return fail(ERR_NOT_CONNECTED);
                int r = kernel::event_wait(sock);
                if (r != 0) return fail(r);
            }
            LocalPipe* p = pipe_of(sock);
            if (sock->type == TYPE_LOCAL_STREAM) {
                got = p->queue;
                p->queue = nullptr;
            } else {
                got = kernel::queue_take(&p->queue);
            }
            wake_all(sock);
            if (!p->queue && p->end) sock_close(s);
            break;
        }
        case TYPE_FILE: return fail(ERR_INVALID_OPERATION);
        default: return fail(ERR_NOT_CONNECTED);
        }
    }
    int n = kernel::chain_length(got);
    if (chain) *chain = got;
    else kernel::chain_free(got);
    return n;
}

int sock_send_chain(int s, PacketBuffer* chain, int, const SocketAddressRecord*, int) {
    Socket* sock = socket_lookup(s);
    if (!sock) {
        kernel::chain_free(chain);
        return fail(ERR_BAD_SOCKET);
    }
    if (sock->output) {
        if (sock_flush(s) < 0) {
            kernel::chain_free(chain);
            return -1;
        }
        sock = socket_lookup(s);
        if (!sock) {
            kernel::chain_free(chain);
            return fail(ERR_BAD_SOCKET);
        }
    }
    int length = kernel::chain_length(chain);
    switch (sock->type) {
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DATAGRAM: {
        LocalPipe* mine = pipe_of(sock);
        Socket* peer = mine ? socket_lookup(mine->peer) : nullptr;
        LocalPipe* target = peer ? pipe_of(peer) : nullptr;
        if (!target) {
            kernel::chain_free(chain);
            return fail(ERR_NOT_CONNECTED);
        }
        if (sock->type == TYPE_LOCAL_STREAM) kernel::chain_append(&target->queue, chain);
        else kernel::queue_append(&target->queue, chain);
        wake_all(peer);
        int peer_number = peer->number;
        for (;;) {
            peer = socket_lookup(peer_number);
            target = peer ? pipe_of(peer) : nullptr;
            if (!target) break;
            if (local_queued_bytes(peer) < target->limit) break;
            int r = kernel::event_wait(peer);
            if (r != 0) return fail(r);
        }
        return length;
    }
    case TYPE_FILE: {
        auto* f = static_cast<std::FILE*>(sock->control);
        int r = 0;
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

int sock_send(int s, const void* buffer, int length, int flags) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (!sock->peer && sock->type != TYPE_LOCAL_STREAM && sock->type != TYPE_LOCAL_DATAGRAM &&
        sock->type != TYPE_FILE)
        return fail(ERR_NOT_CONNECTED);
    PacketBuffer* b = kernel::buffer_from_data(buffer, static_cast<std::uint16_t>(length));
    return sock_send_chain(s, b, flags, sock->peer, sock->peer_length);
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
        p->end = true;
        wake_all(sock);
        if (Socket* peer = socket_lookup(p->peer)) wake_all(peer);
        return 0;
    }
    case TYPE_FILE: return fail(ERR_NOT_TCP);
    default: return fail(ERR_NOT_CONNECTED);
    }
}

int sock_close(int s) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (sock->refcnt > 1) {
        --sock->refcnt;
        return 0;
    }
    if (sock->output) sock_flush(s);
    sock = socket_lookup(s);
    if (!sock) return 0;
    if (sock->refcnt > 1) {
        --sock->refcnt;
        return 0;
    }
    kernel::chain_free(sock->input);
    sock->input = nullptr;
    switch (sock->type) {
    case TYPE_LOCAL_STREAM:
    case TYPE_LOCAL_DATAGRAM: {
        LocalPipe* p = pipe_of(sock);
        // Other pipes that write into this one lose their peer.
        for (Socket* o = table; o; o = o->next) {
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
    case TYPE_FILE: {
        auto* f = static_cast<std::FILE*>(sock->control);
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
    wake_all(sock);
    table_remove(sock);
    kernel::heap_free(sock);
    return 0;
}

int sock_use(int s) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    ++sock->refcnt;
    return 0;
}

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

long sock_queued(int s, int direction) {
    Socket* sock = socket_lookup(s);
    if (!sock) return fail(ERR_BAD_SOCKET);
    if (direction != 0 && direction != 1) return fail(ERR_INVALID_OPERATION);
    switch (sock->type) {
    case TYPE_LOCAL_STREAM: {
        if (!sock->control) return fail(ERR_NOT_CONNECTED);
        if (direction == 0) return local_queued_bytes(sock) + kernel::chain_length(sock->input);
        Socket* peer = socket_lookup(pipe_of(sock)->peer);
        return (peer ? local_queued_bytes(peer) : 0) + kernel::chain_length(sock->output);
    }
    case TYPE_LOCAL_DATAGRAM: {
        if (!sock->control) return fail(ERR_NOT_CONNECTED);
        if (direction == 0) return local_queued_bytes(sock);
        Socket* peer = socket_lookup(pipe_of(sock)->peer);
        return peer ? local_queued_bytes(peer) : 0;
    }
    case TYPE_FILE: return direction == 0 ? 0 : kernel::chain_length(sock->output);
    default: return fail(ERR_NOT_CONNECTED);
    }
}

const char* sock_address_text(const SocketAddressRecord* record, int length) {
    static char text[40];
    text[0] = 0;
    if (!record || length <= 0) return text;
    if (record->family == AF_FILE) {
        std::snprintf(text, sizeof text, "%.29s", reinterpret_cast<const char*>(record) + 2);
    } else if (record->family == AF_INTERNET) {
        std::uint32_t a = record->address;
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                      record->port);
    }
    return text;
}

int sock_next(int n) {
    for (Socket* s = table; s; s = s->next)
        if (s->number > n) return s->number;
    return -1;
}

void sock_close_owned(kernel::Process* p) {
    for (int s = sock_next(0); s != -1;) {
        int following = sock_next(s);
        Socket* sock = socket_lookup(s);
        if (sock && sock->owner == p) {
            sock_shutdown(s, 2);
            sock = socket_lookup(s);
            // A killed process's own sockets are closed as well as shut down.
            if (sock && sock->owner == p) {
                sock->owner = nullptr;
                if (sock->type == TYPE_FILE) sock_close(s);
            }
        }
        s = following;
    }
}

int sock_open_file(const char* file_name, const char* mode) {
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
    sock->file_name = kernel::string_copy(file_name);
    return s;
}

int sock_open_stdout() {
    int s = sock_create(AF_FILE, 0, 0);
    if (s < 0) return -1;
    Socket* sock = socket_lookup(s);
    sock->control = STDOUT_MARK;
    sock->own_file = false;
    sock->file_name = kernel::string_copy("stdout");
    return s;
}

void sock_compact_buffers() {
    for (Socket* s = table; s; s = s->next)
        if (s->type == TYPE_LOCAL_STREAM && s->control) kernel::chain_compact(&pipe_of(s)->queue);
}

bool sock_peer_text(int s, char* out, int size) {
    Socket* sock = socket_lookup(s);
    if (!sock || !sock->peer || sock->peer_length == 0 || size <= 0) return false;
    if (sock->peer->family != AF_INTERNET) return false;
    std::snprintf(out, static_cast<std::size_t>(size), "%s", sock_address_text(sock->peer, sock->peer_length));
    return true;
}

int sockets_open() {
    int n = 0;
    for (Socket* s = table; s; s = s->next) ++n;
    return n;
}

int socket_command(int argc, char** argv, void*) {
    if (argc < 2) {
        if (con_puts("S#  Type    PCB  Remote socket         Owner\n") < 0) return 0;
        for (Socket* s = table; s; s = s->next) {
            const char* peer = s->peer ? sock_address_text(s->peer, s->peer_length) : "";
            if (con_printf("%3d %-8s%4.4x %-22s%4.4x %-10s\n", s->number, type_name(s->type),
                           s->control ? kernel::handle_of(s->control) : 0, peer,
                           s->owner ? kernel::handle_of(s->owner) : 0,
                           s->owner && s->owner->name ? s->owner->name : "") < 0)
                return 0;
        }
        return 0;
    }
    Socket* s = socket_lookup(static_cast<int>(std::strtol(argv[1], nullptr, 10)));
    if (!s) {
        con_puts("Socket not in use\n");
        return 0;
    }
    con_printf("%s %4.4x %s", s->mode == 1 ? "ascii" : "binary", s->control ? kernel::handle_of(s->control) : 0,
               type_name(s->type));
    if (s->eol[0]) {
        con_puts(" eol seq:");
        for (int i = 0; i < 3 && s->eol[i]; ++i) con_printf(" %02x", static_cast<unsigned char>(s->eol[i]));
    }
    time_t created = static_cast<time_t>(s->created);
    char when[32];
    ctime_r(&created, when);
    when[24] = 0;
    con_printf("  Refcnt: %d  Since: %s\n", s->refcnt, when);
    if (!s->control) return 0;
    switch (s->type) {
    case TYPE_LOCAL_DATAGRAM:
        con_printf("Inqlen: %d packets\n", static_cast<int>(sock_queued(s->number, 0)));
        con_printf("Outqlen: %d packets\n", static_cast<int>(sock_queued(s->number, 1)));
        break;
    case TYPE_LOCAL_STREAM:
        con_printf("Inqlen: %d bytes\n", static_cast<int>(sock_queued(s->number, 0)));
        con_printf("Outqlen: %d bytes\n", static_cast<int>(sock_queued(s->number, 1)));
        break;
    case TYPE_FILE: con_printf("File: %s\n", s->file_name ? s->file_name : ""); break;
    default: break;
    }
    return 0;
}

int skick_command(int, char** argv, void*) {
    Socket* s = socket_lookup(static_cast<int>(std::strtol(argv[1], nullptr, 10)));
    if (!s) con_puts("Socket not in use\n");
    return 0;
}

void socket_layer_init() {
    kernel::process_hooks.socket_use = [](int s) { sock_use(s); };
    kernel::process_hooks.socket_close = [](int s) { sock_close(s); };
    kernel::process_hooks.sockets_close_owned = sock_close_owned;
    kernel::memory_pressure_hook_add([](int) { sock_compact_buffers(); });
}

} // namespace quoll::sock
