// Decodes arbitrary bytes as a TCP header; whatever decodes must re-encode to
// a header that decodes to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/tcp.h"

// Parses one fuzzer input, encodes the result and parses that again, aborting on a mismatch so
// that the fuzzer records a crash. Input the parser refuses is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quoll::transport;
    TcpHeader h;
    int n = parse_tcp_header(std::span<const std::uint8_t>(data, size), &h);
    if (n < 0) return 0;
    // A TCP header is 5 to 15 words of 4 bytes, so 20 to 60 bytes.
    if (n < 20 || static_cast<std::size_t>(n) > size || n > 60) std::abort();
    // A separate scan of the option bytes must agree with the parser's MSS.
    std::uint16_t mss = tcp_options_mss(std::span<const std::uint8_t>(h.options, static_cast<std::size_t>(h.option_length)));
    if (mss != h.mss) std::abort();
    std::vector<std::uint8_t> out(60);
    std::size_t written = emit_tcp_header(h, out);
    if (written != static_cast<std::size_t>(n)) std::abort();
    TcpHeader back;
    if (parse_tcp_header(std::span<const std::uint8_t>(out.data(), written), &back) != n) std::abort();
    if (back.sequence != h.sequence || back.acknowledgement != h.acknowledgement || back.mss != h.mss ||
        back.window != h.window || back.syn != h.syn || back.fin != h.fin || back.rst != h.rst)
        std::abort();
    return 0;
}
