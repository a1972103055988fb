// What the include processor and the built-in functions share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/http_request.h"

namespace quoll::kernel { struct PacketBuffer; }

namespace quoll::http::detail {

// A document's expanded text, gathered into buffers and sent in large
// pieces: a small page goes out in one segment with its headers (and its
// FIN), not one segment for every 512 bytes of the socket's own buffer.
// Bytes go out as they are (the socket is in binary mode meanwhile).
class IncludeOutput {
public:
    // Takes over the text the socket holds (the reply's headers), which
    // then goes out first.
    explicit IncludeOutput(int s);
    ~IncludeOutput();
    IncludeOutput(const IncludeOutput&) = delete;
    IncludeOutput& operator=(const IncludeOutput&) = delete;

    void put(std::string_view text);
    void put_escaped(std::string_view text);
    // Sends what is gathered; last: the connection closes next, so it may
    // wait to go with the FIN. Before anything else writes to the socket.
    void send(bool last);
    // The peer is gone: nothing more need be made.
    bool failed() const { return failed_; }

private:
    int s_;
    kernel::PacketBuffer* head_ = nullptr;
    kernel::PacketBuffer* tail_ = nullptr;
    std::uint32_t bytes_ = 0;
    bool failed_ = false;
};

// The built-in function dispatch; in a document (method 3) its messages go
// to out.
void cgi_run(int s, HttpRequest& request, IncludeOutput* out);

// The count of a counter file in HttpStatsDir, read and (with increment)
// rewritten; none when it is missing and not to be made, or cannot be.
std::optional<unsigned long> hit_count(const char* name, bool increment, bool create);

} // namespace quoll::http::detail
