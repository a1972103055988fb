// A test-only QUOLL program with TCP services on the user calls, for the
// integration tests and benchmarks (not part of the product):
//   7 echo; 9 discard; 10 digest (the SHA-256 of everything received, in hex,
//   sent back after the peer's FIN); 19 source ("N\n" asks for N pattern
//   bytes, then the connection closes); 11 connect ("a.b.c.d port N\n": an
//   active open that sends N pattern bytes to a Linux server, then closes).
// The pattern is byte i = i mod 251.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "console/console.h"
#include "ip/address.h"
#include "kernel/packet_buffer.h"
#include "link/interface.h"
#include "transport/tcp.h"

namespace {

using namespace quoll;
using transport::TCB;

// Drives small TCP services from the callbacks TCP makes on received data, transmit room and state
// changes. All of them lead to pump, which moves as much data as the queues allow and returns, so
// the next callback resumes where it stopped. Progress between callbacks lives in conns, keyed by
// TCB; an entry appears once a connection leaves the listening state or is opened by
// start_connect, and goes when the state becomes closed. A service's port number doubles as its
// kind, which selects the branch in pump.
enum Kind : std::int16_t { ECHO = 7, DISCARD = 9, DIGEST = 10, CONNECT = 11, SOURCE = 19 };

// The destructor frees a raw pointer, so a Conn must not be copied; try_emplace and operator[]
// build it in place in the map. A null sha is fine, because EVP_MD_CTX_free accepts null.
struct Conn {
    std::int16_t kind = 0;
    bool asked = false;  // SOURCE: the count line has been read
    bool closed = false; // tcp_close done
    bool busy = false;
    std::uint64_t remaining = 0;
    std::uint64_t offset = 0;
    std::string line;
    EVP_MD_CTX* sha = nullptr;
    ~Conn() { EVP_MD_CTX_free(sha); }
};

// pump holds a reference to an entry across TCP calls. Inserting other entries leaves such a
// reference valid even when the map rehashes, but erasing the entry ends it, hence the repeated
// conns.count checks.
std::unordered_map<TCB*, Conn> conns;
std::uint16_t next_port = 30000;

void pump(TCB* tcb);

// Starting at offset % 251 keeps pieces continuous: offset 500 starts at table[249], giving 249,
// 250, 0, 1 and so on. The furthest start is 250, which leaves sizeof table - 250 bytes to read.
kernel::PacketBuffer* pattern(std::uint64_t offset, std::uint16_t n) {
    // 251 x 262 bytes: any 16384-byte piece starts within the first period.
    static std::uint8_t table[251 * 262];
    static bool made = false;
    if (!made) {
        for (std::size_t i = 0; i < sizeof table; ++i) table[i] = static_cast<std::uint8_t>(i % 251);
        made = true;
    }
    kernel::PacketBuffer* b = kernel::buffer_alloc(n);
    if (!b) return nullptr;
    std::memcpy(b->data, table + offset % 251, std::min<std::size_t>(n, sizeof table - 250));
    b->count = n;
    return b;
}

// Address of the first interface that has one, leaving out loopback; 0 when there is none.
ip::IpAddress own_address() {
    for (link::Interface* i = link::interface_list; i; i = i->next)
        if (i != &link::loopback_interface && i->address) return i->address;
    return 0;
}

void on_receive(TCB* tcb, std::uint32_t) { pump(tcb); }
void on_transmit(TCB* tcb, std::int32_t) { pump(tcb); }
void on_state(TCB* tcb, int, int new_state) {
    if (new_state == transport::TCP_CLOSED) {
        // This can run while pump is still on the stack for the same TCB, so pump must look the
        // TCB up again before it touches its Conn.
        conns.erase(tcb);
        transport::tcp_discard(tcb);
        return;
    }
    // The listening TCB itself gets no entry; only its connections do.
    if (new_state == transport::TCP_LISTEN) return;
    // try_emplace leaves an existing entry alone, so later state changes keep the progress and the
    // digest is set up once.
    auto [it, fresh] = conns.try_emplace(tcb);
    if (fresh) {
        // The value given as the last argument of tcp_open; tcb_clone copies it from the listener
        // to each accepted connection.
        it->second.kind = tcb->user;
        it->second.sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(it->second.sha, EVP_sha256(), nullptr);
    }
    pump(tcb);
}

void start_connect(const std::string& line) {
    char address[64];
    unsigned port = 0;
    unsigned long long n = 0;
    // All three fields must convert, or no connection is opened. The width 63 leaves room for the
    // terminating zero in address.
    if (std::sscanf(line.c_str(), "%63s %u %llu", address, &port, &n) != 3) return;
    ip::SocketAddress local{own_address(), next_port++};
    ip::SocketAddress remote{ip::parse_ip_address(address), static_cast<std::uint16_t>(port)};
    TCB* t = transport::tcp_open(&local, &remote, transport::TCP_ACTIVE, 0, on_receive, on_transmit, on_state, 0,
                                 SOURCE);
    if (!t) return;
    // Finds the entry if on_state made one during tcp_open, and otherwise adds one without a
    // digest context, which SOURCE doesn't use. Until asked is set below, an early pump sends
    // nothing.
    Conn& c = conns[t];
    c.kind = SOURCE;
    c.asked = true;
    c.remaining = n;
    pump(t);
}

// Takes at most n bytes off the receive queue.
kernel::PacketBuffer* take(TCB* tcb, std::uint32_t n) {
    kernel::PacketBuffer* b = nullptr;
    // Null ends the caller's loop. On success the caller has the chain to deal with: echo hands it
    // to tcp_send, the other services free it.
    if (transport::tcp_receive(tcb, &b, n) <= 0) return nullptr;
    return b;
}

void pump(TCB* tcb) {
    auto it = conns.find(tcb);
    if (it == conns.end()) return;
    Conn& c = it->second;
    // If a TCP call below runs a callback, the nested pump returns here and the outer loop, which
    // rereads the counters, carries on. This keeps data in order.
    if (c.busy) return;
    c.busy = true;
    bool peer_done = tcb->state == transport::TCP_CLOSE_WAIT;
    switch (c.kind) {
    case ECHO:
        // Takes no more than the send side has room for, so a slow reader holds data back in the
        // receive queue. With rcvcnt 5000, window 8192 and sndcnt 6000, it takes 2192 bytes and
        // leaves 2808 for a later callback.
        while (tcb->rcvcnt > 0 && tcb->sndcnt < tcb->window && conns.count(tcb)) {
            kernel::PacketBuffer* b = take(tcb, std::min<std::uint32_t>(tcb->rcvcnt, tcb->window - tcb->sndcnt));
            if (!b) break;
            transport::tcp_send(tcb, b);
        }
        break;
    case DISCARD:
    case DIGEST:
    case CONNECT:
        while (tcb->rcvcnt > 0) {
            kernel::PacketBuffer* b = take(tcb, 0);
            if (!b) break;
            for (kernel::PacketBuffer* p = b; p; p = p->next) {
                if (c.kind == DIGEST) EVP_DigestUpdate(c.sha, p->data, p->count);
                if (c.kind == CONNECT) c.line.append(reinterpret_cast<char*>(p->data), p->count);
            }
            kernel::chain_free(b);
        }
        // The line may arrive in several pieces; they gather in c.line until the newline comes.
        if (c.kind == CONNECT && c.line.find('\n') != std::string::npos && !c.closed) {
            // Copied, and closed set, before tcp_close, because the close may erase c.
            std::string line = c.line;
            c.closed = true;
            transport::tcp_close(tcb);
            start_connect(line);
            return; // c may be gone
        }
        break;
    case SOURCE:
        while (!c.asked && tcb->rcvcnt > 0) {
            kernel::PacketBuffer* b = take(tcb, 0);
            if (!b) break;
            for (kernel::PacketBuffer* p = b; p; p = p->next) c.line.append(reinterpret_cast<char*>(p->data), p->count);
            kernel::chain_free(b);
            if (c.line.find('\n') != std::string::npos) {
                c.asked = true;
                // Parsing stops at the newline. A line without digits gives 0, so the connection
                // closes with nothing sent.
                c.remaining = std::strtoull(c.line.c_str(), nullptr, 10);
            }
        }
        while (c.asked && c.remaining > 0 && tcb->sndcnt < tcb->window && tcb->state != transport::TCP_CLOSED) {
            std::uint32_t room = tcb->window - tcb->sndcnt;
            // The 16384 cap makes the cast to 16 bits lossless and stays within what pattern can
            // copy.
            auto n = static_cast<std::uint16_t>(std::min<std::uint64_t>({c.remaining, room, 16384}));
            kernel::PacketBuffer* b = pattern(c.offset, n);
            // The counters haven't moved yet, so a later callback retries the same piece.
            if (!b) break;
            // Both counters move before the send, as c may not exist after it.
            c.offset += n;
            c.remaining -= n;
            transport::tcp_send(tcb, b);
            if (!conns.count(tcb)) return;
        }
        // A source ends by itself once all is sent, without waiting for the peer's FIN.
        if (c.asked && c.remaining == 0) peer_done = true;
        break;
    default:
        break;
    }
    if (!conns.count(tcb)) return;
    // Unread bytes put off the close, so echo returns all it received first. In other states
    // nothing happens here, and a later callback tries again.
    if (peer_done && !c.closed && tcb->rcvcnt == 0 &&
        (tcb->state == transport::TCP_CLOSE_WAIT || tcb->state == transport::TCP_ESTABLISHED)) {
        if (c.kind == DIGEST) {
            unsigned char digest[32];
            unsigned int length = 0;
            EVP_DigestFinal_ex(c.sha, digest, &length);
            char hex[66];
            // Each call writes two digits and a zero that the next call overwrites. The last zero
            // lands on hex[64], where the newline replaces it, making 65 bytes.
            for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            hex[64] = '\n';
            transport::tcp_send(tcb, kernel::buffer_from_data(hex, 65));
        }
        c.closed = true;
        transport::tcp_close(tcb);
        if (!conns.count(tcb)) return;
    }
    c.busy = false;
}

void start_services() {
    // A port that can't be opened is reported and the rest still start.
    for (std::int16_t port : {ECHO, DISCARD, DIGEST, CONNECT, SOURCE}) {
        ip::SocketAddress local{0, static_cast<std::uint16_t>(port)};
        if (!transport::tcp_open(&local, nullptr, transport::TCP_SERVER, 0, on_receive, on_transmit, on_state, 0,
                                 port))
            std::fprintf(stderr, "tcp_service: cannot listen on %d\n", port);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Only registered here, not called; it must be set before main_program takes over.
    quoll::console::startup_extension = start_services;
    return quoll::console::main_program(argc, argv);
}
