// Reassembly of fragmented datagrams addressed to this host.
//
// Memory is bounded: at most IP_REASM_MAX_DATAGRAMS in progress and
// IP_REASM_MAX_BYTES charged for all held fragments (their data plus the
// heap their records and buffers take, per arrival, trimmed bytes included). A datagram that would pass
// the byte bound is given up at once; time-outs and the red memory level free
// the rest.
#include <new>

#include "ip/detail/ip_internal.h"
#include "kernel/heap.h"
#include "kernel/timer.h"
#include "socket/stream.h"

namespace quoll::ip {

using kernel::PacketBuffer;

namespace {

// Collects the fragments of a datagram until they form one unbroken run, then hands the joined
// data back with a rewritten header. Each datagram in progress is an IpReassembly on
// reassembly_list, holding its fragments in offset order without overlap. reassemble finds or
// creates that entry, charges the arrival, trims it against its neighbours and merges it with
// those it touches. An entry leaves through free_reassembly, whether it completes, expires, is
// flushed or passes the byte bound, and that call also gives its charge and count back.
struct IpFragment {
    IpFragment* previous = nullptr;
    IpFragment* next = nullptr;
    PacketBuffer* data = nullptr;
    std::uint16_t offset = 0;
    // First byte past this fragment, so offset 100 with 50 bytes gives 150. It is wider than
    // offset so that sums are compared before they can wrap.
    std::uint32_t end = 0;
};

struct IpReassembly {
    IpReassembly* next = nullptr;
    kernel::Timer timer;
    IpFragment* fragments = nullptr;
    std::uint32_t length = 0; // total data length, 0 until the last fragment came
    IpAddress source = 0;
    IpAddress destination = 0;
    std::uint16_t identification = 0;
    std::uint8_t protocol = 0;
    // Sum of the costs added for this datagram. Exactly this amount must come off
    // reassembly_charge when the entry is freed.
    std::uint32_t charge = 0;
};

// What one held fragment costs beyond its data: its record and buffer
// header, each in a heap block with its own header and rounding.
constexpr std::uint32_t FRAGMENT_OVERHEAD = sizeof(IpFragment) + sizeof(PacketBuffer) + 2 * 16;

IpReassembly* reassembly_list = nullptr;
std::uint16_t reassembly_count = 0;
std::uint32_t reassembly_charge = 0;

void free_fragment(IpFragment* f) {
    kernel::chain_free(f->data);
    kernel::heap_free(f);
}

// Takes the fragment out of the list but neither frees it nor clears its own links.
void unlink_fragment(IpReassembly* rp, IpFragment* f) {
    if (f->previous != nullptr)
        f->previous->next = f->next;
    else
        rp->fragments = f->next;
    if (f->next != nullptr) f->next->previous = f->previous;
}

// Unlinks the entry, stops its timer and frees it with the fragments it still holds. The timer
// must stop before the block is freed, since its argument points at that block. Data to be kept
// has to be detached from its fragment first.
void free_reassembly(IpReassembly* rp) {
    IpReassembly** link = &reassembly_list;
    while (*link != nullptr && *link != rp) link = &(*link)->next;
    if (*link != nullptr) *link = rp->next;
    kernel::timer_stop(&rp->timer);
    for (IpFragment* f = rp->fragments; f != nullptr;) {
        // Read before the fragment is freed, because the link lives in the freed block.
        IpFragment* next = f->next;
        free_fragment(f);
        f = next;
    }
    reassembly_charge -= rp->charge;
    --reassembly_count;
    kernel::heap_free(rp);
}

void reassembly_expired(void* argument) {
    ++ip_mib[IP_REASM_FAILS];
    free_reassembly(static_cast<IpReassembly*>(argument));
}

// A match needs source, destination, identification and protocol to agree. The entry found moves
// to the front of the list, so the next fragments of the same datagram find it at once.
IpReassembly* lookup(const IpHeader& h) {
    IpReassembly** link = &reassembly_list;
    for (; *link != nullptr; link = &(*link)->next) {
        IpReassembly* rp = *link;
        if (rp->source == h.source && rp->destination == h.destination && rp->identification == h.identification &&
            rp->protocol == h.protocol) {
            *link = rp->next;
            rp->next = reassembly_list;
            reassembly_list = rp;
            return rp;
        }
    }
    return nullptr;
}

// Fits 16 bits because reassemble refuses any piece that ends past 65535.
std::uint16_t data_length(const IpFragment* f) { return static_cast<std::uint16_t>(f->end - f->offset); }

} // namespace

std::uint16_t ip_reassembly_count() { return reassembly_count; }
std::uint32_t ip_reassembly_bytes() { return reassembly_charge; }

void ip_reassembly_flush() {
    while (reassembly_list != nullptr) free_reassembly(reassembly_list);
}

namespace detail {

// Takes over data: it is returned, held or freed. Null means that nothing is complete yet or that
// the piece was dropped; otherwise the result is the whole datagram's data and header describes
// it.
PacketBuffer* reassemble(IpHeader* header, PacketBuffer* data) {
    std::uint16_t length = static_cast<std::uint16_t>(header->length - header->header_length());
    std::uint32_t offset = header->offset;
    // The sum is kept in 32 bits so the size test below sees the true value: 65528 + 1480 is
    // 67008, which would wrap to 1472 in 16 bits.
    std::uint32_t end = offset + length;
    IpReassembly* rp = lookup(*header);
    // An unfragmented datagram passes straight through. If pieces with the same key were waiting,
    // they are discarded, as the whole has now come.
    if (header->offset == 0 && !header->more_fragments) {
        if (rp != nullptr) {
            free_reassembly(rp);
            ++ip_mib[IP_REASM_OKS];
        }
        return data;
    }
    ++ip_mib[IP_REASM_REQDS];
    // A piece that would make the whole datagram, header included, longer
    // than 65535 is dropped: its total length would wrap.
    if (end + header->header_length() > 65535 || length == 0) {
        // An empty piece is refused as well, since it would add a record that covers no bytes. An
        // entry already in progress is left as it was.
        ++ip_mib[IP_REASM_FAILS];
        kernel::chain_free(data);
        return nullptr;
    }
    std::uint32_t cost = length + FRAGMENT_OVERHEAD;
    if (rp == nullptr) {
        // Both bounds are tested before anything is allocated, so a refused datagram leaves no
        // entry behind.
        if (reassembly_count >= IP_REASM_MAX_DATAGRAMS || reassembly_charge + cost > IP_REASM_MAX_BYTES) {
            ++ip_mib[IP_REASM_FAILS];
            kernel::chain_free(data);
            return nullptr;
        }
        void* block = kernel::heap_alloc_zeroed(1, sizeof(IpReassembly));
        if (block == nullptr) {
            ++ip_mib[IP_REASM_FAILS];
            kernel::chain_free(data);
            return nullptr;
        }
        rp = new (block) IpReassembly();
        rp->source = header->source;
        rp->destination = header->destination;
        rp->identification = header->identification;
        rp->protocol = header->protocol;
        rp->timer.callback = reassembly_expired;
        rp->timer.argument = rp;
        rp->next = reassembly_list;
        reassembly_list = rp;
        ++reassembly_count;
    } else if (reassembly_charge + cost > IP_REASM_MAX_BYTES) {
        // Over the bound: this datagram can't be held, so give it up now.
        ++ip_mib[IP_REASM_FAILS];
        // Freeing the entry also returns all that its earlier fragments were charged.
        free_reassembly(rp);
        kernel::chain_free(data);
        return nullptr;
    }
    // Both totals grow together, which keeps reassembly_charge equal to the sum over the list. A
    // duplicate is charged too, although its data is freed further down.
    rp->charge += cost;
    reassembly_charge += cost;
    std::int32_t timeout = static_cast<std::int32_t>(ip_mib[IP_REASM_TIMEOUT]);
    // The setting is in seconds and the timer in milliseconds; zero or a negative setting counts
    // as one second. The timer is set again for each fragment that gets this far.
    kernel::timer_set(&rp->timer, static_cast<std::uint32_t>(timeout > 0 ? timeout : 1) * 1000);
    kernel::timer_start(&rp->timer);
    // Only the last piece tells the total length. It can't be 0 here because empty pieces were
    // refused, so 0 can mean that the length is unknown.
    if (!header->more_fragments) rp->length = end;
    // A fragment held in a large receive buffer is copied into one its size.
    kernel::chain_compact(&data);

    // Finds the place in the list: previous is the last fragment starting at or before the new
    // one, next the first starting after it. With 0-100 and 200-300 held, a piece at 150 falls
    // between them.
    IpFragment* previous = nullptr;
    IpFragment* next = rp->fragments;
    while (next != nullptr && next->offset <= offset) {
        previous = next;
        next = next->next;
    }
    if (previous != nullptr && previous->end > offset) {
        // At the front the data already held wins. With 0-100 held and 80-180 arriving, the first
        // 20 bytes are cut and the piece becomes 100-180; a piece wholly covered is dropped.
        std::uint32_t overlap = previous->end - offset;
        if (overlap >= end - offset) {
            kernel::chain_free(data);
            return nullptr;
        }
        kernel::chain_pull(&data, nullptr, static_cast<std::uint16_t>(overlap));
        offset += overlap;
    }
    while (next != nullptr && next->offset < end) {
        // Towards the tail the new data wins. A held fragment it covers completely is removed, and
        // one it covers in part loses its front: 100-260 against 200-300 leaves 260-300. Later
        // fragments start further on, so the loop can then stop.
        std::uint32_t overlap = end - next->offset;
        if (overlap >= data_length(next)) {
            IpFragment* gone = next;
            next = next->next;
            unlink_fragment(rp, gone);
            free_fragment(gone);
            continue;
        }
        kernel::chain_pull(&next->data, nullptr, static_cast<std::uint16_t>(overlap));
        next->offset = static_cast<std::uint16_t>(end);
        break;
    }
    bool touches_previous = previous != nullptr && previous->end == offset;
    bool touches_next = next != nullptr && next->offset == end;
    if (touches_previous && touches_next) {
        kernel::chain_append(&previous->data, data);
        kernel::chain_append(&previous->data, next->data);
        // The buffers now belong to previous. Without this, free_fragment would free data still in
        // use.
        next->data = nullptr;
        previous->end = next->end;
        unlink_fragment(rp, next);
        free_fragment(next);
    } else if (touches_previous) {
        kernel::chain_append(&previous->data, data);
        previous->end = end;
    } else if (touches_next) {
        // The new data comes first in the chain, so the existing record takes over the new chain
        // and the lower offset.
        kernel::chain_append(&data, next->data);
        next->data = data;
        next->offset = static_cast<std::uint16_t>(offset);
    } else {
        void* block = kernel::heap_alloc_zeroed(1, sizeof(IpFragment));
        if (block == nullptr) {
            kernel::chain_free(data);
            return nullptr;
        }
        auto* f = new (block) IpFragment();
        f->data = data;
        f->offset = static_cast<std::uint16_t>(offset);
        f->end = end;
        f->previous = previous;
        f->next = next;
        if (previous != nullptr)
            previous->next = f;
        else
            rp->fragments = f;
        if (next != nullptr) next->previous = f;
    }

    IpFragment* first = rp->fragments;
    // Complete means a single fragment that starts at 0 and ends at the known total length.
    // Touching fragments are merged above, so a second record means there is still a gap.
    if (first == nullptr || first->offset != 0 || first->next != nullptr || rp->length == 0 ||
        first->end != rp->length)
        return nullptr;
    PacketBuffer* whole = first->data;
    // Detached so that free_reassembly leaves the result alone.
    first->data = nullptr;
    // Must be worked out before the entry is freed. 3000 bytes of data behind a 20-byte header
    // give 3020.
    header->length = static_cast<std::uint16_t>(rp->length + header->header_length());
    header->offset = 0;
    header->more_fragments = 0;
    free_reassembly(rp);
    ++ip_mib[IP_REASM_OKS];
    return whole;
}

// Compacts the chains of all held fragments. The address of each pointer is passed so that the
// chain can be replaced; offsets and charges stay as they are.
void reassembly_compact() {
    for (IpReassembly* rp = reassembly_list; rp != nullptr; rp = rp->next)
        for (IpFragment* f = rp->fragments; f != nullptr; f = f->next) kernel::chain_compact(&f->data);
}

// Gives -1 as soon as a write fails, which stops the listing, and 0 otherwise. A printed len of 0
// means the last fragment has not come.
int reassembly_print() {
    if (reassembly_list == nullptr) return 0;
    if (sock::con_printf("Reassembly fragments:\n") < 0) return -1;
    for (IpReassembly* rp = reassembly_list; rp != nullptr; rp = rp->next) {
        if (sock::con_printf("src %s", format_ip_address(rp->source)) < 0) return -1;
        if (sock::con_printf(" dest %s", format_ip_address(rp->destination)) < 0) return -1;
        if (sock::con_printf(" id %u pctl %u time %lu len %u\n", rp->identification, rp->protocol,
                             static_cast<unsigned long>(kernel::timer_remaining(&rp->timer)),
                             static_cast<unsigned>(rp->length)) < 0)
            return -1;
        for (IpFragment* f = rp->fragments; f != nullptr; f = f->next)
            if (sock::con_printf(" offset %u last %u\n", f->offset, static_cast<unsigned>(f->end)) < 0) return -1;
    }
    return 0;
}

} // namespace detail
} // namespace quoll::ip
