// Chained, reference-counted packet buffers, FIFO queues and the interrupt pool.
//
// A buffer is one heap block: the PacketBuffer header followed by its data
// area. Interrupt-level code (interrupt-level code disabled) never touches the
// heap: it allocates from interrupt_pool and frees into it or onto
// deferred_free_list, which interrupt_pool_refill empties from a process.
#include "kernel/packet_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "kernel/heap.h"
#include "kernel/process.h"
#include "socket/stream.h"

namespace quoll::kernel {

// The list and its length Intqlen are changed together with interrupts off, because
// interrupt-level code takes from and adds to the same list.
PacketBuffer* interrupt_pool = nullptr;
std::uint16_t Intqlen = 0;
std::uint16_t Ibufsize = 2048;
std::int16_t interrupt_pool_target = 5;
// -1 means not measured yet. Intqlen is never below -1, so note_pool_low leaves the mark alone
// until interrupt_pool_refill sets a starting value.
std::int16_t Iminfree = -1;
std::uint32_t Ibuffail = 0;
// Largest size asked of the pool, refused requests included. interrupt_pool_stats_reset does not
// clear it.
std::uint16_t Imaxrq = 0;
PacketBuffer* deferred_free_list = nullptr;

namespace {

// Counts heap blocks, not buffers in use: moving one into or out of the pool or the deferred list
// leaves the figure unchanged.
std::uint32_t live_buffers = 0;

// The interrupt flag is the sole test, so a process that has disabled interrupts is treated like
// an interrupt handler and also gets the pool path.
bool at_interrupt_level() { return interrupts_enabled() == 0; }

void note_pool_low() {
    if (static_cast<int>(Intqlen) < Iminfree) Iminfree = static_cast<std::int16_t>(Intqlen);
}

// A fresh header over a heap block of header plus size bytes.
PacketBuffer* buffer_init(void* block, std::uint16_t size) {
    auto* b = new (block) PacketBuffer{};
    b->size = size;
    // A buffer without a data area starts with a null pointer; chain_dup then points such headers
    // at another buffer's bytes.
    b->data = size != 0 ? b->area() : nullptr;
    b->ref_count = 1;
    ++live_buffers;
    return b;
}

// Takes a pool buffer of at least size bytes. Buffers left from before
// Ibufsize was raised are too small for some requests; those go to the
// deferred list (a process frees them) instead of being handed out.
PacketBuffer* pool_take(std::uint16_t size) {
    int state = interrupts_disable();
    if (size > Imaxrq) Imaxrq = size;
    PacketBuffer* b = nullptr;
    // Without this test, a request for 3000 bytes against a pool of 2048-byte buffers would move
    // every one of them to the deferred list and still fail.
    if (size <= Ibufsize) {
        while (interrupt_pool != nullptr) {
            PacketBuffer* p = interrupt_pool;
            interrupt_pool = p->next;
            --Intqlen;
            if (p->size >= size) {
                p->next = nullptr;
                b = p;
                break;
            }
            p->next = deferred_free_list;
            deferred_free_list = p;
        }
    }
    if (b == nullptr) ++Ibuffail;
    note_pool_low();
    interrupts_restore(state);
    return b;
}

// Interrupt level: back into the pool while it is short, else deferred.
void pool_give_back(PacketBuffer* b) {
    int state = interrupts_disable();
    b->ref_count = 1;
    b->segment_size = 0;
    b->checksum_state = 0;
    if (b->size == Ibufsize && static_cast<int>(Intqlen) < interrupt_pool_target) {
        b->queue_next = nullptr;
        b->data = b->area();
        b->count = 0;
        b->next = interrupt_pool;
        interrupt_pool = b;
        ++Intqlen;
    } else {
        b->next = deferred_free_list;
        deferred_free_list = b;
    }
    interrupts_restore(state);
}

// Detaches the whole list in one short step, so the caller can free it with interrupts on. With
// them off, buffer_free would put the buffers straight back into the pool or the deferred list.
PacketBuffer* take_deferred() {
    int state = interrupts_disable();
    PacketBuffer* list = deferred_free_list;
    deferred_free_list = nullptr;
    interrupts_restore(state);
    return list;
}

// Relies on buffer_free returning the link it read before the buffer went away. Follows one packet
// only; queue_next is ignored.
void free_list_through_next(PacketBuffer* list) {
    while (list != nullptr) list = buffer_free(list);
}

// Copies up to n bytes from the front of the chain without consuming them.
std::uint16_t copy_out(const PacketBuffer* b, std::uint8_t* dest, std::uint16_t n) {
    std::uint16_t copied = 0;
    for (; b != nullptr && copied < n; b = b->next) {
        std::uint16_t part = std::min<std::uint16_t>(b->count, n - copied);
        // An empty buffer may have a null data pointer, so memcpy is skipped for it.
        if (part != 0) std::memcpy(dest + copied, b->data, part);
        copied = static_cast<std::uint16_t>(copied + part);
    }
    return copied;
}

// Adds in 32 bits so that chain_compact can recognise a chain whose length does not fit in 16.
std::uint32_t chain_length_wide(const PacketBuffer* b) {
    std::uint32_t n = 0;
    for (; b != nullptr; b = b->next) n += b->count;
    return n;
}

} // namespace

// A pool buffer may be larger than asked for, so size can exceed the request. Returns null when
// the pool has nothing suitable or the heap allocation fails.
PacketBuffer* buffer_alloc(std::uint16_t size) {
    if (at_interrupt_level()) return pool_take(size);
    PacketBuffer* b = nullptr;
    if (void* block = heap_alloc(sizeof(PacketBuffer) + size)) b = buffer_init(block, size);
    note_pool_low();
    return b;
}

// Goes to the heap without looking at the interrupt level and uses the block without a null test,
// so it belongs in process-level code.
PacketBuffer* buffer_alloc_wait(std::uint16_t size) {
    PacketBuffer* b = buffer_init(heap_alloc_wait(sizeof(PacketBuffer) + size), size);
    note_pool_low();
    return b;
}

// Gives up one reference and returns the next buffer even if this one survives. An owner with
// count 1 that is duplicated goes to 2; freeing the owner first leaves 1 and keeps the bytes, and
// freeing the duplicate then releases them. The recursion is one level deep, since chain_dup
// refers to owners and not to other duplicates.
PacketBuffer* buffer_free(PacketBuffer* b) {
    if (b == nullptr) return nullptr;
    PacketBuffer* next = b->next;
    if (b->dup != nullptr) {
        PacketBuffer* shared = b->dup;
        b->dup = nullptr;
        buffer_free(shared);
    }
    if (--b->ref_count > 0) return next;
    if (at_interrupt_level()) {
        pool_give_back(b);
    } else {
        --live_buffers;
        b->~PacketBuffer();
        heap_free(b);
    }
    return next;
}

// Frees one packet and returns the packet queued behind it, whose link must be read before the
// head is gone.
PacketBuffer* chain_free(PacketBuffer* b) {
    if (b == nullptr) return nullptr;
    PacketBuffer* queued = b->queue_next;
    free_list_through_next(b);
    return queued;
}

void queue_free(PacketQueue* queue) {
    while (PacketBuffer* b = queue_take(queue)) chain_free(b);
}

PacketBuffer* chain_push_header(PacketBuffer* b, std::uint16_t n) {
    if (b != nullptr && b->ref_count == 1 && b->dup == nullptr && b->data != nullptr &&
        b->data - b->area() >= n) {
        b->data -= n;
        b->count = static_cast<std::uint16_t>(b->count + n);
        return b;
    }
    PacketBuffer* h = buffer_alloc_wait(n);
    h->count = n;
    h->next = b;
    if (b != nullptr) buffer_marks_copy(h, b);
    return h;
}

std::uint16_t chain_pull(PacketBuffer** head, void* dest, std::uint16_t n) {
    if (head == nullptr) return 0;
    auto* out = static_cast<std::uint8_t*>(dest);
    std::uint16_t taken = 0;
    while (n != 0 && *head != nullptr) {
        PacketBuffer* b = *head;
        std::uint16_t part = std::min(n, b->count);
        if (out != nullptr && part != 0) {
            if (part == 1)
                *out = *b->data;
            else
                std::memcpy(out, b->data, part);
            out += part;
        }
        b->data += part;
        b->count = static_cast<std::uint16_t>(b->count - part);
        n = static_cast<std::uint16_t>(n - part);
        taken = static_cast<std::uint16_t>(taken + part);
        if (b->count == 0) {
            if (b->next != nullptr) {
                // The rest of the packet stays where the packet was queued,
                // with its marks.
                b->next->queue_next = b->queue_next;
                buffer_marks_copy(b->next, b);
                *head = b->next;
            } else {
                // End of this packet: go on with the next one on the queue.
                *head = b->queue_next;
            }
            b->queue_next = nullptr;
            b->next = nullptr;
            buffer_free(b);
        }
    }
    return taken;
}

int chain_pull8(PacketBuffer** head) {
    std::uint8_t c = 0;
    if (chain_pull(head, &c, 1) != 1) return -1;
    return c;
}

// When fewer than two bytes are left they are consumed all the same. The long result keeps -1
// apart from the values 0 to 65535.
long chain_pull16(PacketBuffer** head) {
    std::uint8_t bytes[2];
    if (chain_pull(head, bytes, 2) != 2) return -1;
    return read_be16(bytes);
}

// A short chain gives 0, the same as a stored zero, so callers that must tell them apart check the
// length beforehand.
std::uint32_t chain_pull32(PacketBuffer** head) {
    std::uint8_t bytes[4];
    if (chain_pull(head, bytes, 4) != 4) return 0;
    return read_be32(bytes);
}

void chain_trim(PacketBuffer** head, std::uint16_t n) {
    if (head == nullptr || *head == nullptr) return;
    if (n == 0) {
        chain_free(*head);
        *head = nullptr;
        return;
    }
    std::uint32_t total = 0;
    // The buffer in which the running total reaches n is shortened and the rest freed. With counts
    // 100, 50, 80 and n 120, the total reaches 150, the second count drops to 20 and the third
    // buffer goes. A chain shorter than n is left unchanged.
    for (PacketBuffer* b = *head; b != nullptr; b = b->next) {
        total += b->count;
        if (total >= n) {
            b->count = static_cast<std::uint16_t>(b->count - (total - n));
            free_list_through_next(b->next);
            b->next = nullptr;
            return;
        }
    }
}

// Builds a chain of headers that share the source bytes instead of copying them. The result is the
// length really covered, which may be below n when the source ends or a header cannot be had. With
// counts 100, 50, 80, offset 120 and n 60, it takes 30 bytes from the second buffer and 30 from
// the third.
std::uint16_t chain_dup(PacketBuffer** result, PacketBuffer* b, std::uint16_t offset,
                        std::uint16_t n) {
    if (result == nullptr) return 0;
    *result = nullptr;
    if (n == 0 || b == nullptr) return 0;
    PacketBuffer* h = buffer_alloc(0);
    if (h == nullptr) return 0;
    while (b != nullptr && offset >= b->count) {
        offset = static_cast<std::uint16_t>(offset - b->count);
        b = b->next;
    }
    if (b == nullptr) {
        buffer_free(h);
        return 0;
    }
    // A reference count at its limit would wrap and release shared data
    // early; such a buffer ends the duplicate as a failed allocation would.
    auto referred = [](PacketBuffer* p) { return p->dup != nullptr ? p->dup : p; };
    if (referred(b)->ref_count == std::numeric_limits<std::int16_t>::max()) {
        buffer_free(h);
        return 0;
    }
    *result = h;
    std::uint16_t total = 0;
    for (;;) {
        // The reference goes to the owner of the bytes, even when b is itself a duplicate, while
        // the start comes from b, whose view may begin further in.
        PacketBuffer* source = referred(b);
        ++source->ref_count;
        h->dup = source;
        h->data = b->data + offset;
        h->count = std::min<std::uint16_t>(static_cast<std::uint16_t>(b->count - offset), n);
        total = static_cast<std::uint16_t>(total + h->count);
        if (n == h->count || b->next == nullptr) return total;
        n = static_cast<std::uint16_t>(n - h->count);
        offset = 0;
        b = b->next;
        // The pieces linked so far are complete, so the caller keeps them and learns from the
        // total how far they reach.
        if (referred(b)->ref_count == std::numeric_limits<std::int16_t>::max()) return total;
        PacketBuffer* next = buffer_alloc(0);
        if (next == nullptr) return total;
        h->next = next;
        h = next;
    }
}

// Gathers up to n bytes into one buffer and leaves the source alone. The count is what was really
// copied, which is less than n for a short chain.
PacketBuffer* chain_copy(PacketBuffer* b, std::uint16_t n) {
    if (n == 0 || b == nullptr) return nullptr;
    PacketBuffer* copy = buffer_alloc(n);
    if (copy == nullptr) return nullptr;
    copy->count = copy_out(b, copy->data, n);
    return copy;
}

void chain_append(PacketBuffer** head, PacketBuffer* b) {
    if (head == nullptr || b == nullptr) return;
    int state = interrupts_disable();
    if (*head == nullptr) {
        *head = b;
    } else {
        PacketBuffer* last = *head;
        while (last->next != nullptr) last = last->next;
        last->next = b;
    }
    interrupts_restore(state);
    // Signalled after the data is linked in, so a process woken on the head's address finds it
    // there.
    event_signal(head, 1);
}

// Replaces a chain by one buffer of exactly its length. The old chain stays in place until the
// copy exists, so an empty chain or a failed allocation changes nothing.
void chain_compact(PacketBuffer** head) {
    if (head == nullptr || *head == nullptr) return;
    PacketBuffer* old = *head;
    if (old->ref_count > 1 || old->dup != nullptr) return;
    if (old->next == nullptr && old->count == old->size) return;
    // A chain longer than one buffer can hold stays as it is.
    std::uint32_t length = chain_length_wide(old);
    if (length > std::numeric_limits<std::uint16_t>::max()) return;
    PacketBuffer* copy = chain_copy(old, static_cast<std::uint16_t>(length));
    if (copy == nullptr) return;
    int state = interrupts_disable();
    // The copy takes over the old head's place on its queue, with interrupts off so that nobody
    // sees the queue half changed.
    copy->queue_next = old->queue_next;
    old->queue_next = nullptr;
    *head = copy;
    interrupts_restore(state);
    chain_free(old);
}

// With null bytes the result is an empty buffer with room for n, for the caller to fill and count.
PacketBuffer* buffer_from_data(const void* bytes, std::uint16_t n) {
    PacketBuffer* b = buffer_alloc_wait(n);
    if (bytes != nullptr && n != 0) {
        std::memcpy(b->data, bytes, n);
        b->count = n;
    }
    return b;
}

// Consumes the chain: with 100 bytes and n 60, 60 are copied and the other 40 are freed with it. A
// null dest returns before that, and the chain still belongs to the caller.
std::uint16_t chain_to_data(PacketBuffer* b, void* dest, std::uint16_t n) {
    if (dest == nullptr) return 0;
    std::uint16_t copied = copy_out(b, static_cast<std::uint8_t*>(dest), n);
    chain_free(b);
    return copied;
}

// The chain is not freed. A failure part way leaves the earlier buffers already written to the
// stream.
int chain_write_file(std::FILE* file, PacketBuffer* b) {
    if (b == nullptr) return 0;
    if (file == nullptr) return -1;
    for (; b != nullptr; b = b->next) {
        if (b->count != 0 && std::fwrite(b->data, 1, b->count, file) != b->count) return -1;
    }
    return 0;
}

// Keeps the low 16 bits, so 70000 bytes would be reported as 4464.
std::uint16_t chain_length(const PacketBuffer* b) {
    return static_cast<std::uint16_t>(chain_length_wide(b));
}

std::uint16_t queue_count(const PacketBuffer* first) {
    std::uint16_t n = 0;
    for (; first != nullptr; first = first->queue_next) ++n;
    return n;
}

// The packet's own queue_next is kept, so packets already linked behind it join the queue too,
// with a single signal for one waiter.
void queue_append(PacketQueue* queue, PacketBuffer* b) {
    if (queue == nullptr || b == nullptr) return;
    int state = interrupts_disable();
    if (*queue == nullptr) {
        *queue = b;
    } else {
        PacketBuffer* last = *queue;
        while (last->queue_next != nullptr) last = last->queue_next;
        last->queue_next = b;
    }
    interrupts_restore(state);
    event_signal(queue, 1);
}

// Does not wait; an empty queue gives null. The link is cleared so that the packet no longer leads
// to those still queued.
PacketBuffer* queue_take(PacketQueue* queue) {
    if (queue == nullptr) return nullptr;
    int state = interrupts_disable();
    PacketBuffer* b = *queue;
    if (b != nullptr) {
        *queue = b->queue_next;
        b->queue_next = nullptr;
    }
    interrupts_restore(state);
    return b;
}

void interrupt_pool_refill() {
    // Refilling touches the heap, which interrupt-level code must not.
    if (at_interrupt_level()) return;
    free_list_through_next(take_deferred());

    // Buffers from before "ibufsize" was raised are too small for the pool.
    PacketBuffer* stale = nullptr;
    int state = interrupts_disable();
    // Walking by the address of each link lets the head and inner buffers be unlinked the same
    // way. They are collected and freed later, since buffer_free with interrupts off would not
    // reach the heap.
    for (PacketBuffer** link = &interrupt_pool; *link != nullptr;) {
        PacketBuffer* p = *link;
        if (p->size >= Ibufsize) {
            link = &p->next;
            continue;
        }
        *link = p->next;
        --Intqlen;
        p->next = stale;
        stale = p;
    }
    interrupts_restore(state);
    free_list_through_next(stale);

    // Free memory is read again for each buffer, so filling stops at the threshold even when the
    // target is not reached. Interrupts are off only for the linking, as buffer_alloc must see
    // them on to use the heap.
    while (static_cast<int>(Intqlen) < interrupt_pool_target && heap_available() > memory_threshold) {
        PacketBuffer* b = buffer_alloc(Ibufsize);
        if (b == nullptr) break;
        state = interrupts_disable();
        b->next = interrupt_pool;
        interrupt_pool = b;
        ++Intqlen;
        interrupts_restore(state);
    }
    // The first refill after a reset starts the low-water mark at the current stock.
    if (Iminfree == -1) Iminfree = static_cast<std::int16_t>(Intqlen);
}

void interrupt_pool_release() {
    if (at_interrupt_level()) return;
    free_list_through_next(take_deferred());
    int state = interrupts_disable();
    PacketBuffer* pool = interrupt_pool;
    interrupt_pool = nullptr;
    Intqlen = 0;
    interrupts_restore(state);
    free_list_through_next(pool);
}

void interrupt_pool_stats_reset() {
    Ibuffail = 0;
    Iminfree = -1;
}

int interrupt_pool_print(int socket) {
    // Iminfree is a 16-bit figure: -1 after a reset shows as 65535.
    return sock::sock_printf(socket, "Intqlen %u Ibufsize %u Iminfree %u Ibuffail %lu Imaxrq %u\n",
                             static_cast<unsigned>(Intqlen), static_cast<unsigned>(Ibufsize),
                             static_cast<unsigned>(static_cast<std::uint16_t>(Iminfree)),
                             static_cast<unsigned long>(Ibuffail), static_cast<unsigned>(Imaxrq));
}

std::uint32_t buffers_live() { return live_buffers; }

std::uint16_t read_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened before shifting, since a top byte of 0x80 or more shifted by 24 would
// overflow an int. Reading bytewise needs no alignment and does not depend on the host's byte
// order.
std::uint32_t read_be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Returns the position after the value, so successive fields can be written by passing the result
// on.
std::uint8_t* write_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    return p + 2;
}

std::uint8_t* write_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
    return p + 4;
}

} // namespace quoll::kernel
