// The packet tracer's decoders and dumps over any bytes. Input: a link class
// selector, the trace flags (bit 0 characters, bit 1 hexadecimal, bits 2-3
// the colour mode), where to split the packet into two buffers, then the
// packet. After each input: the packet is unchanged and no buffer is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "link/interface.h"
#include "link/trace.h"
#include "platform/platform.h"

namespace quoll::sock {
void socket_layer_init();
}

namespace {

using namespace quoll;

bool ready = false;

void set_up() {
    platform::heap_region_init(16384 * 1024);
    sock::socket_layer_init();
    kernel::process_adopt_main("fuzz");
    ready = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ready) set_up();
    if (size < 3 || size > 3 + 65535) return 0;
    static const std::uint16_t classes[] = {link::CLASS_IP, link::CLASS_ETHERNET, link::CLASS_SLIP, 9};
    const std::uint16_t link_class = classes[data[0] & 3];
    const std::uint16_t flags = (data[1] & 1 ? link::TRACE_ASCII : 0) | (data[1] & 2 ? link::TRACE_HEX : 0);
    const int colour = (data[1] >> 2) & 3;
    const auto n = static_cast<std::uint16_t>(size - 3);
    const std::uint16_t split = n ? static_cast<std::uint16_t>(data[2] % n) : 0;
    const std::uint8_t* packet = data + 3;
    const std::uint32_t buffers = kernel::buffers_live();
    kernel::PacketBuffer* chain = nullptr;
    if (n) {
        chain = kernel::buffer_from_data(packet, split ? split : n);
        if (split) chain->next = kernel::buffer_from_data(packet + split, static_cast<std::uint16_t>(n - split));
    }
    std::string out;
    link::trace_decode(out, link_class, chain, flags, colour);
    std::uint16_t at = 0;
    for (const kernel::PacketBuffer* b = chain; b; b = b->next) {
        if (std::memcmp(b->data, packet + at, b->count) != 0) std::abort();
        at = static_cast<std::uint16_t>(at + b->count);
    }
    if (at != n) std::abort();
    kernel::chain_free(chain);
    if (kernel::buffers_live() != buffers) std::abort();
    return 0;
}
