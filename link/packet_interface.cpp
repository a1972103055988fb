// Packet-driver interfaces. The receive upcall runs at interrupt level: it
// takes a buffer from the interrupt pool, lets the driver copy the frame into
// it and appends it to the network input queue; nothing else.
#include "link/packet_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "console/command.h"
#include "console/event_log.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/ethernet.h"
#include "link/interface.h"
#include "platform/net_offload.h"
#include "platform/packet_driver.h"
#include "socket/stream.h"

namespace quoll::link {

namespace pd = platform;

// Binds packet drivers, reached by interrupt number, to the interface list. Attaching claims a
// free entry of packet_slots, opens the driver handles and links the new Interface; the slot index
// then travels to the driver as the upcall argument, while driver_slot leads from the Interface
// back to its slot. Inbound frames pass through receive_upcall to queue_input, outbound ones
// through transmit_frame to the driver. A slot counts as taken while its iface is set, so
// shut_down and abandon end by clearing it. The receive gate, installed at start-up, holds the
// drivers back while the interrupt pool is empty.
PacketDriverSlot packet_slots[PACKET_DRIVER_SLOTS];
// Keeps the code of the latest failure that passed through note. A later success does not clear
// it, so it describes a call only when read right after that call failed.
std::uint16_t last_driver_error = 0;

namespace {

// EtherType values in network byte order, 0x0800 and 0x0806, so the high byte comes first. Each
// type is opened with access_type under a handle of its own.
const std::uint8_t IP_LINK_TYPE[2] = {0x08, 0x00};
const std::uint8_t ARP_LINK_TYPE[2] = {0x08, 0x06};
// Tested in the functionality word the driver reports; without this bit the receive mode and the
// driver statistics are not requested.
constexpr std::uint16_t FUNCTION_EXTENDED = 0x02;

// The frame handed to send_pkt when it spans more buffers than a send takes.
std::uint8_t transmit_buffer[pd::PD_MAX_FRAME];

// receive_upcall stores the driver's checksum state in the buffer without translating it, so the
// two sets of constants must stay equal.
static_assert(pd::FRAME_CHECKSUM_VALID == kernel::PACKET_CHECKSUM_VALID &&
              pd::FRAME_CHECKSUM_PARTIAL == kernel::PACKET_CHECKSUM_PARTIAL);

// Every driver call goes through here so that a failure leaves its code.
std::uint16_t note(std::uint16_t error) {
    // Success leaves the old code in place; callers must test the returned value, not
    // last_driver_error.
    if (error != pd::PD_NO_ERROR) last_driver_error = error;
    return error;
}

// Asked before a driver reads a frame. With no buffer in the pool the answer is no, and the frame
// waits in the driver's queue instead of being lost in the upcall.
bool receive_gate(void*) { return kernel::Intqlen > 0; }

// Runs from the clock tick, so reading resumes even when the network process is asleep and does
// not top up the pool itself.
void gate_tick() { pd::packet_driver_gate_opened(); }

// Called twice per frame: first with the length, to get a place to copy to, then once the copy is
// done. Between the calls the buffer belongs to slot.filling. The argument is an index, not a
// pointer, so a call that arrives after shut_down finds a null iface and is turned away.
std::uint8_t* receive_upcall(void* arg, std::uint16_t, std::uint16_t phase, std::uint8_t*, std::uint16_t length) {
    auto index = reinterpret_cast<std::intptr_t>(arg);
    if (index < 0 || index >= PACKET_DRIVER_SLOTS) return nullptr;
    PacketDriverSlot& slot = packet_slots[index];
    if (!slot.iface) return nullptr;
    // Interrupt level: the pool, never the heap.
    int state = kernel::interrupts_disable();
    std::uint8_t* result = nullptr;
    if (phase == pd::PD_RECEIVE_GET_BUFFER) {
        // A first phase without its second: that frame never came.
        if (slot.filling) kernel::chain_free(slot.filling);
        slot.filling = nullptr;
        kernel::PacketBuffer* b = nullptr;
        // Keeps the 16-bit sum from wrapping. With a 16-byte header the largest length accepted is
        // 65519; 65520 + 16 would become 0 and yield a buffer far too small for the copy.
        if (length <= 0xFFFF - INPUT_HEADER_SPACE)
            b = kernel::buffer_alloc(static_cast<std::uint16_t>(length + INPUT_HEADER_SPACE));
        if (!b) {
            ++slot.failed_receive_upcalls;
        } else {
            // Leaves the room in front that queue_input needs for its InputHeader; at interrupt
            // level it drops a packet without that room.
            b->data = b->area() + INPUT_HEADER_SPACE;
            b->count = length;
            slot.filling = b;
            result = b->data;
        }
    } else if (phase == pd::PD_RECEIVE_COPIED && slot.filling) {
        // The slot gives up the buffer before queue_input takes it; otherwise the next first phase
        // would free a buffer that is already queued.
        kernel::PacketBuffer* b = slot.filling;
        slot.filling = nullptr;
        b->checksum_state = pd::received_frame_checksum();
        queue_input(slot.iface, slot.if_class, b);
    }
    kernel::interrupts_restore(state);
    return result;
}

void* slot_arg(int index) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(index)); }

// The index alone proves nothing, because shut_down leaves driver_slot set and the slot may since
// belong to another interface. The back pointer has to match too.
PacketDriverSlot* slot_of(const Interface* iface) {
    if (!iface || iface->driver_slot < 0 || iface->driver_slot >= PACKET_DRIVER_SLOTS) return nullptr;
    PacketDriverSlot& s = packet_slots[iface->driver_slot];
    return s.iface == iface ? &s : nullptr;
}

// Sums in 32 bits because a chain can exceed 16: a 65535-byte datagram behind a 14-byte Ethernet
// header makes 65549.
std::uint32_t chain_length_wide(const kernel::PacketBuffer* b) {
    std::uint32_t n = 0;
    for (; b; b = b->next) n += b->count;
    return n;
}

// The segments a large TCP segment becomes on the wire (1 for any other frame).
std::uint32_t wire_segments(const kernel::PacketBuffer* packet, std::uint32_t length) {
    if (!packet || packet->segment_size == 0) return 1;
    // Room for an Ethernet header and the longest IPv4 and TCP headers, 134 bytes in all. They are
    // gathered into one piece because the chain may split them at any point.
    std::uint8_t headers[14 + 60 + 60];
    std::size_t have = 0;
    for (const kernel::PacketBuffer* b = packet; b && have < sizeof headers; b = b->next) {
        std::size_t n = std::min<std::size_t>(b->count, sizeof headers - have);
        if (n) std::memcpy(headers + have, b->data, n);
        have += n;
    }
    pd::VnetHeader header;
    std::uint32_t segments = 1, wire_bytes = 0;
    // A frame that cannot be planned as a large send counts as a single one.
    if (!pd::plan_large_send({headers, have}, length, packet->segment_size, header, segments, wire_bytes)) return 1;
    return segments;
}

// Takes the packet on every path, so callers must not touch it afterwards. The result is -1
// without a slot, without memory for padding or for an oversized frame; a refusal by the driver
// only raises failed_transmit_requests and still returns 0.
int transmit_frame(Interface* iface, kernel::PacketBuffer* packet) {
    PacketDriverSlot* slot = slot_of(iface);
    if (!slot) {
        kernel::chain_free(packet);
        return -1;
    }
    std::uint32_t length = chain_length_wide(packet);
    // A large segment counts as the frames it becomes on the wire.
    const std::uint16_t segment_size = packet ? packet->segment_size : 0;
    // Must come before padding and sending, while the chain still has the headers and length it
    // was built with.
    iface->frames_sent += wire_segments(packet, length);
    iface->last_send_time = kernel::clock_seconds();
    // Short Ethernet frames are filled up with zeros. Given a minimum of 60, a 42-byte ARP frame
    // gets 18 bytes.
    if (slot->if_class == CLASS_ETHERNET && length < ETHER_MIN_FRAME) {
        auto pad = static_cast<std::uint16_t>(ETHER_MIN_FRAME - length);
        kernel::PacketBuffer* last = packet;
        while (last && last->next) last = last->next;
        // Padding may be written behind the last data only if nobody else shares the buffer and
        // the tail has room. For size 128, data 16 bytes into the area and count 42, 70 bytes are
        // free, enough for 18.
        bool in_place = last && last->ref_count == 1 && !last->dup && last->data &&
                        last->size - (last->data - last->area()) - last->count >= pad;
        if (in_place) {
            std::memset(last->data + last->count, 0, pad);
            last->count = static_cast<std::uint16_t>(last->count + pad);
        } else {
            kernel::PacketBuffer* zeros = kernel::buffer_alloc(pad);
            if (!zeros) {
                ++slot->failed_transmit_requests;
                kernel::chain_free(packet);
                return -1;
            }
            std::memset(zeros->data, 0, pad);
            zeros->count = pad;
            // With an empty chain there is nothing to append to, so the zeros become the packet.
            if (last)
                last->next = zeros;
            else
                packet = zeros;
        }
        length = ETHER_MIN_FRAME;
    }
    if (link_hooks.trace_output) link_hooks.trace_output(iface, slot->if_class, packet);
    // This limit also protects the gathering copy below: transmit_buffer holds exactly
    // PD_MAX_FRAME bytes.
    if (length > pd::PD_MAX_FRAME) {
        // More than a driver can be given in one call.
        ++slot->failed_transmit_requests;
        kernel::chain_free(packet);
        return -1;
    }
    // The buffers go to the driver as they are, unless there are more of
    // them than one send takes.
    std::span<const std::uint8_t> parts[pd::PD_MAX_PARTS];
    std::size_t count = 0;
    bool fits = true;
    for (const kernel::PacketBuffer* b = packet; b && fits; b = b->next) {
        // Empty buffers are skipped so that they do not use up one of the limited parts.
        if (b->count == 0) continue;
        if (count == pd::PD_MAX_PARTS)
            fits = false;
        else
            parts[count++] = {b->data, b->count};
    }
    // Too many pieces: the whole chain is copied into the static buffer and sent as one part. All
    // interfaces share that buffer, so its contents last only until the next such send.
    if (!fits) {
        std::uint32_t n = 0;
        for (const kernel::PacketBuffer* b = packet; b; b = b->next) {
            if (b->count) std::memcpy(transmit_buffer + n, b->data, b->count);
            n += b->count;
        }
        parts[0] = {transmit_buffer, n};
        count = 1;
    }
    if (note(pd::send_pkt_parts(slot->interrupt, {parts, count}, segment_size)) != pd::PD_NO_ERROR)
        ++slot->failed_transmit_requests;
    // The parts point into this chain, so it can be freed only after the send call has returned.
    kernel::chain_free(packet);
    return 0;
}

// Handles are released first, then a half-received frame is freed, and the slot is given up last.
// A release error is noted but does not stop the cleanup, so the slot becomes available again
// either way.
int shut_down(Interface* iface) {
    PacketDriverSlot* slot = slot_of(iface);
    if (!slot) return -1;
    if (note(pd::release_type(slot->interrupt, slot->ip_handle)) != pd::PD_NO_ERROR)
        sock::con_printf("%s: release_type error code %u\n", iface->name, static_cast<unsigned>(last_driver_error));
    if (slot->if_class == CLASS_ETHERNET && slot->arp_handle != NO_HANDLE)
        note(pd::release_type(slot->interrupt, slot->arp_handle));
    // The driver got a buffer for this frame but never reported the copy done; the slot still owns
    // it.
    if (slot->filling) {
        kernel::chain_free(slot->filling);
        slot->filling = nullptr;
    }
    slot->ip_handle = slot->arp_handle = NO_HANDLE;
    slot->iface = nullptr;
    return 0;
}

// Handles only the receive mode, and only for drivers with the extended functions; anything else
// answers -1. Setting returns the new value, or 0 if the driver refused it; reading returns the
// current mode.
std::int32_t set_parameter(Interface* iface, int code, int set, std::int32_t value) {
    PacketDriverSlot* slot = slot_of(iface);
    if (!slot || code != RCV_MODE_PARAMETER || !(slot->functionality & FUNCTION_EXTENDED)) return -1;
    if (set) {
        // The driver changes modes only while one handle is open.
        bool had_arp = slot->arp_handle != NO_HANDLE;
        if (had_arp) {
            if (note(pd::release_type(slot->interrupt, slot->arp_handle)) != pd::PD_NO_ERROR)
                sock::con_printf("Error %u releasing arp handle\n", static_cast<unsigned>(last_driver_error));
            slot->arp_handle = NO_HANDLE;
        }
        std::int32_t result = value;
        if (note(pd::set_rcv_mode(slot->interrupt, slot->ip_handle, static_cast<std::uint16_t>(value))) !=
            pd::PD_NO_ERROR) {
            sock::con_printf("Cannot set packet driver to mode %d - error %u\n", static_cast<int>(value),
                             static_cast<unsigned>(last_driver_error));
            result = 0;
        }
        // Reopened whether or not the mode change worked, since ARP frames arrive through this
        // handle. If that fails, arp_handle stays NO_HANDLE and shut_down skips it.
        if (had_arp && slot->if_class == CLASS_ETHERNET) {
            std::uint16_t handle = NO_HANDLE;
            if (note(pd::access_type(slot->interrupt, slot->if_class, slot->if_type, slot->if_number, ARP_LINK_TYPE,
                                     receive_upcall, slot_arg(iface->driver_slot), handle)) == pd::PD_NO_ERROR)
                slot->arp_handle = handle;
        }
        return result;
    }
    std::uint16_t mode = 0;
    if (note(pd::get_rcv_mode(slot->interrupt, slot->ip_handle, mode)) != pd::PD_NO_ERROR) {
        sock::con_puts("Can't read mode!\n");
        return -1;
    }
    return mode;
}

// For links without a header of their own: the datagram itself is the frame, so gateway and
// service arguments are ignored. Takes the packet.
int send_datagram_unchanged(kernel::PacketBuffer* packet, Interface* iface, ip::IpAddress, int, int, int, int) {
    if (!iface || !iface->transmit_frame) {
        kernel::chain_free(packet);
        return -1;
    }
    return iface->transmit_frame(iface, packet);
}

// Undoes an attach that failed partway. Pass -1 while no slot has been claimed. The interface must
// not be in interface_list yet, because nothing here unlinks it.
void abandon(Interface* iface, int slot_index) {
    if (slot_index >= 0) {
        PacketDriverSlot& s = packet_slots[slot_index];
        // These releases bypass note, so the error that caused the failure stays in
        // last_driver_error.
        if (s.ip_handle != NO_HANDLE) pd::release_type(s.interrupt, s.ip_handle);
        if (s.arp_handle != NO_HANDLE) pd::release_type(s.interrupt, s.arp_handle);
        s = PacketDriverSlot{};
    }
    kernel::heap_free(iface->name);
    kernel::heap_free(iface->hardware_address);
    if (link_hooks.tcp_params_free) link_hooks.tcp_params_free(iface);
    // The object was built with placement new in a heap block, so its destructor is called by hand
    // before the block is freed.
    iface->~Interface();
    kernel::heap_free(iface);
}

// Whether the driver's host segments and sums for the interface; a tap
// driver that does not says why in the event log, once.
void note_offload(Interface* iface, std::uint16_t vector) {
    pd::OffloadState state;
    if (pd::get_offload(vector, state) != pd::PD_NO_ERROR) return;
    iface->offload = state.granted;
    pd::DriverInfo info;
    // rfind with position 0 matches only at the start, which makes this a prefix test on the
    // driver name.
    bool tap = pd::driver_info(vector, NO_HANDLE, info) == pd::PD_NO_ERROR && info.name.rfind("tap ", 0) == 0;
    if (state.granted || !tap) return;
    if (!state.asked)
        console::log_event(-1, "%s: no segmentation or checksum offload (VEXOFFLOAD=0): frames go one by one",
                           iface->name);
    else
        console::log_event(-1, "%s: the host refused segmentation and checksum offload (%s): frames go one by one",
                           iface->name, state.refusal.c_str());
}

const char* offload_word(const pd::OffloadState& state) {
    if (state.granted) return "on";
    return state.asked ? "refused" : "off";
}

} // namespace

// The gate and the tick hook belong together: the gate stops reading when the pool runs dry, and
// the hook starts it again.
void packet_driver_interface_init() {
    pd::packet_driver_set_receive_gate(receive_gate, nullptr);
    // The clock's refill of the pool lets the drivers read again.
    kernel::tick_hook_add(gate_tick);
}

// Reads the interrupt number from argv[1], the name from argv[2], the MTU from argv[4] and an
// optional address from argv[5], so at least five arguments must be present. A failure after the
// allocation goes through abandon, which leaves neither slot nor interface behind.
int attach_packet_command(int argc, char** argv, void*) {
    int slot_index = -1;
    for (int i = 0; i < PACKET_DRIVER_SLOTS; ++i)
        if (!packet_slots[i].iface) {
            slot_index = i;
            break;
        }
    if (slot_index < 0) {
        sock::con_puts("Too many packet drivers\n");
        return -1;
    }
    if (find_interface(argv[2])) {
        sock::con_printf("Interface %s already exists\n", argv[2]);
        return -1;
    }
    const std::uint16_t vector = ip::parse_hex16(argv[1]);
    const std::uint8_t* entry = pd::interrupt_vector_entry(vector);
    // A packet driver identifies itself by this text three bytes past its entry point, behind the
    // jump instruction. Eight bytes are compared, without the terminator.
    if (std::memcmp(entry + 3, "PKT DRVR", 8) != 0) {
        sock::con_printf("No packet driver loaded at int 0x%x\n", static_cast<unsigned>(vector));
        return -1;
    }
    void* block = kernel::heap_alloc_zeroed(1, sizeof(Interface));
    if (!block) return -1;
    // Zeroed memory is not enough: fields such as driver_slot and trace_socket start at -1, which
    // the constructor sets.
    auto* iface = new (block) Interface{};
    iface->name = kernel::string_copy(argv[2]);
    if (!iface->name) {
        abandon(iface, -1);
        return -1;
    }
    if (argc > 5) {
        iface->address = resolve_host(argv[5]);
        // An address that was given must resolve. Without the argument the host default is used,
        // and there 0 is accepted.
        if (iface->address == 0) {
            sock::con_puts("IP address field missing, and ip address not set\n");
            abandon(iface, -1);
            return -1;
        }
    } else {
        iface->address = link_hooks.default_address ? link_hooks.default_address() : 0;
    }
    iface->mtu = static_cast<std::uint16_t>(console::decimal_value(argv[4]));

    PacketDriverSlot& slot = packet_slots[slot_index];
    // Clears the counters and handles left by an earlier interface. From here on a failure must
    // pass slot_index to abandon.
    slot = PacketDriverSlot{};
    iface->driver_slot = static_cast<std::int16_t>(slot_index);
    iface->transmit_frame = transmit_frame;
    iface->shut_down = shut_down;
    iface->set_parameter = set_parameter;
    slot.interrupt = vector;
    slot.iface = iface;

    pd::DriverInfo info;
    if (note(pd::driver_info(vector, NO_HANDLE, info)) != pd::PD_NO_ERROR) {
        // A bad-handle error means that the driver wants an open handle before it describes
        // itself; any other error is final.
        if (last_driver_error != pd::PD_BAD_HANDLE) {
            sock::con_printf("Problem - driver info call returned error %u\n", static_cast<unsigned>(last_driver_error));
            abandon(iface, slot_index);
            return -1;
        }
        sock::con_puts("This appears to be an old spec driver\n");
        std::uint16_t handle = NO_HANDLE;
        // Probes the link classes in turn until the driver accepts one. A type already in use ends
        // the search too, with handle still NO_HANDLE.
        for (std::uint16_t c = 1; c <= 18; ++c) {
            std::uint16_t h = NO_HANDLE;
            std::uint16_t e = note(pd::access_type(vector, c, pd::PD_TYPE_ANY, 0, IP_LINK_TYPE, receive_upcall,
                                                   slot_arg(slot_index), h));
            if (e == pd::PD_NO_ERROR) {
                handle = h;
                break;
            }
            if (e == pd::PD_TYPE_INUSE) break;
        }
        if (handle != NO_HANDLE) note(pd::release_type(vector, handle));
        if (note(pd::driver_info(vector, handle, info)) != pd::PD_NO_ERROR) {
            sock::con_printf("Can't get driver info - error %u\n", static_cast<unsigned>(last_driver_error));
            abandon(iface, slot_index);
            return -1;
        }
    }
    slot.functionality = info.functionality;
    switch (info.if_class) {
    case CLASS_ETHERNET: {
        std::uint16_t h = NO_HANDLE;
        if (note(pd::access_type(vector, info.if_class, info.if_type, info.if_number, IP_LINK_TYPE, receive_upcall,
                                 slot_arg(slot_index), h)) == pd::PD_NO_ERROR)
            slot.ip_handle = h;
        h = NO_HANDLE;
        if (note(pd::access_type(vector, info.if_class, info.if_type, info.if_number, ARP_LINK_TYPE, receive_upcall,
                                 slot_arg(slot_index), h)) == pd::PD_NO_ERROR)
            slot.arp_handle = h;
        set_encapsulation(iface, "Ethernet");
        iface->hardware_address = static_cast<std::uint8_t*>(kernel::heap_alloc_zeroed(1, ETHER_ADDRESS_LENGTH));
        if (iface->hardware_address) {
            std::uint16_t got = 0;
            note(pd::get_address(vector, slot.ip_handle,
                                 std::span<std::uint8_t>(iface->hardware_address, ETHER_ADDRESS_LENGTH), got));
            // The lowest bit of the first byte marks a group address: 0x01 triggers the warning,
            // 0x02 does not.
            if (iface->hardware_address[0] & 1) {
                char text[ETHER_ADDRESS_TEXT];
                sock::con_printf("Warning! Interface '%s' has a multicast address:", iface->name);
                sock::con_printf(" (%s)\n", format_ether_address(text, iface->hardware_address));
            }
        }
        break;
    }
    case CLASS_SLIP:
    case CLASS_SLFP: {
        std::uint16_t h = NO_HANDLE;
        // The empty type asks for every frame, since these links carry no type field to select by.
        if (note(pd::access_type(vector, info.if_class, info.if_type, info.if_number, {}, receive_upcall,
                                 slot_arg(slot_index), h)) == pd::PD_NO_ERROR)
            slot.ip_handle = h;
        // "SLIP" and "SLFP" are no rows of the table: no encapsulation.
        set_encapsulation(iface, info.if_class == CLASS_SLIP ? "SLIP" : "SLFP");
        // set_encapsulation supplied no send routine, so one is set here. The driver's own
        // address, if it reports one, replaces the one from the command: bytes 1, 2, 3, 4 become
        // 0x01020304.
        if (info.if_class == CLASS_SLFP) {
            iface->send_datagram = send_datagram_unchanged;
            std::uint8_t raw[4] = {};
            std::uint16_t got = 0;
            if (note(pd::get_address(vector, slot.ip_handle, raw, got)) == pd::PD_NO_ERROR)
                iface->address = kernel::read_be32(raw);
        }
        break;
    }
    default:
        sock::con_printf("Packet driver has unsupported class %u\n", static_cast<unsigned>(info.if_class));
        abandon(iface, slot_index);
        return -1;
    }
    // Kept for later: the class labels queued and traced frames and decides on padding, and all
    // three values are needed to reopen the ARP handle.
    slot.if_class = info.if_class;
    slot.if_type = info.if_type;
    slot.if_number = info.if_number;
    note_offload(iface, vector);
    // Linked in last, when nothing can fail any more, so other code never finds a half-built
    // interface in the list.
    iface->next = interface_list;
    interface_list = iface;
    return 0;
}

int pkstat_command(int, char**, void*) {
    for (const PacketDriverSlot& slot : packet_slots) {
        if (!slot.iface) continue;
        sock::con_printf("%s (Int 0x%x):\n", slot.iface->name, static_cast<unsigned>(slot.interrupt));
        if (slot.functionality & FUNCTION_EXTENDED) {
            pd::PacketStatistics st;
            if (note(pd::get_statistics(slot.interrupt, slot.ip_handle, st)) != pd::PD_NO_ERROR) {
                sock::con_printf("  error %u\n", static_cast<unsigned>(last_driver_error));
                // Skips the slot's own counters as well and goes on with the next interface.
                continue;
            }
            sock::con_printf("  Packets in: %10lu", static_cast<unsigned long>(st.packets_in));
            sock::con_printf("  out: %10lu\n", static_cast<unsigned long>(st.packets_out));
            sock::con_printf("  Bytes   in: %10lu", static_cast<unsigned long>(st.bytes_in));
            sock::con_printf("  out: %10lu\n", static_cast<unsigned long>(st.bytes_out));
            sock::con_printf("  Errors  in: %10lu", static_cast<unsigned long>(st.errors_in));
            sock::con_printf("  out: %10lu\n", static_cast<unsigned long>(st.errors_out));
            sock::con_printf("  Packets lost: %lu\n", static_cast<unsigned long>(st.packets_lost));
            pd::OffloadState off;
            // Printed only when the driver answers the offload query; otherwise these two counts
            // are left out.
            if (pd::get_offload(slot.interrupt, off) == pd::PD_NO_ERROR) {
                sock::con_printf("  Large   in: %10lu", static_cast<unsigned long>(off.large_in));
                sock::con_printf("  out: %10lu  offload %s\n", static_cast<unsigned long>(off.large_out),
                                 offload_word(off));
            }
        }
        // Counted in the slot, not by the driver, so they are shown for drivers without the
        // extended functions too. They start from zero with each attach.
        sock::con_printf("  Failed RX upcalls: %lu\n", static_cast<unsigned long>(slot.failed_receive_upcalls));
        sock::con_printf("  Failed TX requests: %lu\n", static_cast<unsigned long>(slot.failed_transmit_requests));
    }
    return 0;
}

} // namespace quoll::link
