// A duplex pair of local stream sockets: what one end writes, the other
// reads, as over a connection. Closing one end ends the other's input.
#pragma once

#include <string>

namespace quoll::testing {

struct LocalPair {
    int a = -1;
    int b = -1;
};

// Both ends get the end-of-line sequence eol (a TCP socket's is "\r\n").
LocalPair local_pair_open(const char* eol = "\r\n");
// Writes text (binary, as it is) to s and sends it.
void local_pair_send(int s, const std::string& text);
// Reads from s until its other end has closed and all is read.
std::string local_pair_read_all(int s);

} // namespace quoll::testing
