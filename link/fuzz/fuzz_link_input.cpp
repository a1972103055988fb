// Frames through the link layer's input: ether_input and ARP on an Ethernet
// interface, with the cache carried from frame to frame within one input.
// Input: frames, each a 2-byte big-endian length and that many bytes; a
// length with the top bit set first turns eavesdropping on. After each
// input: nothing leaked, the cache's count is right and within its bound,
// and every frame sent is a whole ARP frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "link/arp.h"
#include "link/ethernet.h"
#include "link/interface.h"
#include "platform/platform.h"

namespace quoll::sock {
void socket_layer_init();
}

namespace {

using namespace quoll;

link::Interface* eth = nullptr;

int check_frame(link::Interface*, kernel::PacketBuffer* packet) {
    std::uint8_t f[128];
    std::uint16_t n = kernel::chain_length(packet);
    if (n < link::ETHER_HEADER_LENGTH + link::ARP_LENGTH || n > sizeof f) std::abort();
    kernel::chain_to_data(packet, f, n);
    auto h = link::parse_ether_header(std::span<const std::uint8_t>(f, n));
    if (!h || (h->type != link::ETHER_TYPE_ARP && h->type != link::ETHER_TYPE_RARP)) std::abort();
    if (!link::parse_arp(std::span<const std::uint8_t>(f + link::ETHER_HEADER_LENGTH, n - link::ETHER_HEADER_LENGTH)))
        std::abort();
    return 0;
}

void set_up() {
    platform::heap_region_init(16384 * 1024);
    sock::socket_layer_init();
    kernel::process_adopt_main("fuzz");
    link::interfaces_init();
    eth = new (kernel::heap_alloc_zeroed(1, sizeof(link::Interface))) link::Interface{};
    eth->name = kernel::string_copy("eth0");
    eth->address = 0xC0000202;
    eth->hardware_address = static_cast<std::uint8_t*>(kernel::heap_alloc(6));
    const std::uint8_t card[6] = {0x02, 0, 0, 0, 0, 0x02};
    std::memcpy(eth->hardware_address, card, 6);
    link::set_encapsulation(eth, "Ethernet");
    eth->transmit_frame = check_frame;
    eth->next = link::interface_list;
    link::interface_list = eth;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!eth) set_up();
    // Buffers in the interrupt pool count as live; frames the link layer
    // drops may go back there.
    const std::uint32_t buffers = kernel::buffers_live() - kernel::Intqlen;
    eth->flags = 0;
    while (size >= 2) {
        std::uint16_t n = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        data += 2;
        size -= 2;
        if (n & 0x8000) eth->flags |= link::IF_ARP_EAVESDROP;
        n &= 0x7FFF;
        if (n > size) n = static_cast<std::uint16_t>(size);
        link::ether_input(eth, kernel::buffer_from_data(data, n));
        data += n;
        size -= n;
    }
    std::uint32_t count = 0;
    for (auto* bucket : link::arp_table)
        for (link::ArpEntry* e = bucket; e; e = e->next) {
            if (e->iface != eth || link::arp_lookup(e->hardware_type, e->address, eth) != e) std::abort();
            ++count;
        }
    if (count != eth->arp_entries || count > link::ARP_MAX_ENTRIES) std::abort();
    link::arp_reset();
    if (eth->arp_entries != 0 || kernel::buffers_live() - kernel::Intqlen != buffers) std::abort();
    return 0;
}
