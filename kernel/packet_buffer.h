// Chained, reference-counted packet buffers, FIFO queues and the interrupt pool.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quoll::kernel {

struct PacketBuffer {
    PacketBuffer* next = nullptr;       // next buffer of the same packet
    PacketBuffer* queue_next = nullptr; // next packet on a queue
    std::uint16_t size = 0;             // own data area
    std::int16_t ref_count = 1;
    PacketBuffer* dup = nullptr;        // buffer whose data this one refers to
    std::uint8_t* data = nullptr;       // first valid byte
    std::uint16_t count = 0;            // valid bytes from data
    // Offload marks of the packet, kept on its first buffer (in what would
    // otherwise be padding, so a buffer is no larger for them): the segment
    // size of a large TCP segment for a driver that segments (0: an
    // ordinary datagram), and what the receiving card said of the transport
    // checksum (PACKET_CHECKSUM_*). A new first buffer in front takes them
    // over, and so does the next one when the first is pulled empty.
    std::uint16_t segment_size = 0;
    std::uint8_t checksum_state = 0;
    std::uint8_t* area() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};
static_assert(sizeof(PacketBuffer) == 48, "the offload marks must stay in the header's padding");

// A new first buffer of a packet takes over the old one's marks.
inline void buffer_marks_copy(PacketBuffer* to, const PacketBuffer* from) {
    to->segment_size = from->segment_size;
    to->checksum_state = from->checksum_state;
}

// What a card said of a received frame's transport checksum.
constexpr std::uint8_t PACKET_CHECKSUM_UNCHECKED = 0; // to be verified as usual
constexpr std::uint8_t PACKET_CHECKSUM_VALID = 1;     // the card (host) verified it
// The checksum field holds only the folded pseudo-header sum: the data is
// sound (it never left the host), and the sum must be completed before the
// datagram leaves by another interface.
constexpr std::uint8_t PACKET_CHECKSUM_PARTIAL = 2;

// A queue is its head pointer; the head's address is the queue's event.
using PacketQueue = PacketBuffer*;

// Interrupt pool state.
extern PacketBuffer* interrupt_pool;
extern std::uint16_t Intqlen;
extern std::uint16_t Ibufsize;      // "ibufsize", 2048
extern std::int16_t interrupt_pool_target; // "nibufs", 5
extern std::int16_t Iminfree;       // -1 after a reset
extern std::uint32_t Ibuffail;
extern std::uint16_t Imaxrq;
extern PacketBuffer* deferred_free_list;

PacketBuffer* buffer_alloc(std::uint16_t size);
PacketBuffer* buffer_alloc_wait(std::uint16_t size);
PacketBuffer* buffer_free(PacketBuffer* b);
PacketBuffer* chain_free(PacketBuffer* b);
void queue_free(PacketQueue* queue);

PacketBuffer* chain_push_header(PacketBuffer* b, std::uint16_t n);
std::uint16_t chain_pull(PacketBuffer** head, void* dest, std::uint16_t n);
int chain_pull8(PacketBuffer** head);
long chain_pull16(PacketBuffer** head);
std::uint32_t chain_pull32(PacketBuffer** head);
void chain_trim(PacketBuffer** head, std::uint16_t n);
std::uint16_t chain_dup(PacketBuffer** result, PacketBuffer* b, std::uint16_t offset, std::uint16_t n);
PacketBuffer* chain_copy(PacketBuffer* b, std::uint16_t n);
void chain_append(PacketBuffer** head, PacketBuffer* b);
void chain_compact(PacketBuffer** head);
PacketBuffer* buffer_from_data(const void* bytes, std::uint16_t n);
std::uint16_t chain_to_data(PacketBuffer* b, void* dest, std::uint16_t n);
int chain_write_file(std::FILE* file, PacketBuffer* b);
std::uint16_t chain_length(const PacketBuffer* b);
std::uint16_t queue_count(const PacketBuffer* first);

void queue_append(PacketQueue* queue, PacketBuffer* b);
PacketBuffer* queue_take(PacketQueue* queue);

void interrupt_pool_refill();
// Gives the deferred list and every pool buffer back to the heap (shutdown,
// test teardowns). Process level only.
void interrupt_pool_release();
void interrupt_pool_stats_reset();
// "Intqlen %u Ibufsize %u Iminfree %u Ibuffail %lu Imaxrq %u\n"
int interrupt_pool_print(int socket);

// Buffers allocated and not yet freed (pool buffers included), for leak checks.
std::uint32_t buffers_live();

std::uint16_t read_be16(const std::uint8_t* p);
std::uint32_t read_be32(const std::uint8_t* p);
std::uint8_t* write_be16(std::uint8_t* p, std::uint16_t v);
std::uint8_t* write_be32(std::uint8_t* p, std::uint32_t v);

} // namespace quoll::kernel
