/*
 * Joins two local sockets by making each one's pipe name the other as its peer, so text sent with
 * local_pair_send at one end can be collected with local_pair_read_all at the other.
 */
#include "tests/support/local_pair.h"

#include "kernel/packet_buffer.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::testing {

LocalPair local_pair_open(const char* eol) {
    LocalPair pair;
    pair.a = sock::sock_create(sock::AF_LOCAL, 0, 0);
    pair.b = sock::sock_create(sock::AF_LOCAL, 0, 0);
    // Each pipe delivers into the other end's queue.
    static_cast<sock::LocalPipe*>(sock::socket_lookup(pair.a)->control)->peer = pair.b;
    static_cast<sock::LocalPipe*>(sock::socket_lookup(pair.b)->control)->peer = pair.a;
    sock::sock_set_eol(pair.a, eol);
    sock::sock_set_eol(pair.b, eol);
    return pair;
}

void local_pair_send(int s, const std::string& text) {
    // Mode 0 keeps line ends in text from being translated; the socket's former mode is put back
    // afterwards.
    int mode = sock::sock_set_mode(s, 0);
    sock::sock_write(s, text.data(), text.size());
    sock::sock_flush(s);
    sock::sock_set_mode(s, mode);
}

// Waits for more data until a receive returns zero or less, so the other end must get closed.
std::string local_pair_read_all(int s) {
    std::string text;
    for (;;) {
        kernel::PacketBuffer* b = nullptr;
        if (sock::sock_recv_chain(s, &b, 0, nullptr, nullptr) <= 0) {
            kernel::chain_free(b);
            break;
        }
        for (kernel::PacketBuffer* p = b; p; p = p->next) text.append(reinterpret_cast<char*>(p->data), p->count);
        kernel::chain_free(b);
    }
    return text;
}

} // namespace quoll::testing
