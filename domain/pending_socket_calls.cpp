// Weak stand-ins for the datagram socket calls until the socket layer
// defines them; its definitions replace these at link time. Delete this file
// once they are on the branch.
#include <cerrno>

#include "socket/socket.h"

namespace quoll::sock {

__attribute__((weak)) int sock_bind(int, const SocketAddressRecord*, int) {
    errno = ERR_INVALID_OPERATION;
    return -1;
}

__attribute__((weak)) int sock_send_to(int, const void*, int, int, const SocketAddressRecord*, int) {
    errno = ERR_INVALID_OPERATION;
    return -1;
}

__attribute__((weak)) int sock_local_name(int, SocketAddressRecord*, int*) {
    errno = ERR_INVALID_OPERATION;
    return -1;
}

} // namespace quoll::sock
