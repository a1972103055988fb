// Emulated DOS packet drivers: class 1 (Ethernet) drivers with the extended
// functions, each "loaded" at a software interrupt vector from VEXPKTDRV and
// backed by a Linux TAP device or a SOCK_SEQPACKET Unix socket (unix: one
// Ethernet frame a message; vnet: each led by a virtio-net header, as a tap
// that offloads).
//
// Every driver call returns the driver's error code: 0 for success, otherwise
// one of the codes below (what a real driver leaves in DH with carry set).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quoll::platform {

// Error codes of the Packet Driver Specification.
constexpr std::uint16_t PD_NO_ERROR = 0;
constexpr std::uint16_t PD_BAD_HANDLE = 1;
constexpr std::uint16_t PD_NO_CLASS = 2;
constexpr std::uint16_t PD_NO_TYPE = 3;
constexpr std::uint16_t PD_NO_NUMBER = 4;
constexpr std::uint16_t PD_BAD_TYPE = 5;
constexpr std::uint16_t PD_NO_MULTICAST = 6;
constexpr std::uint16_t PD_CANT_TERMINATE = 7;
constexpr std::uint16_t PD_BAD_MODE = 8;
constexpr std::uint16_t PD_NO_SPACE = 9;
constexpr std::uint16_t PD_TYPE_INUSE = 10;
constexpr std::uint16_t PD_BAD_COMMAND = 11;
constexpr std::uint16_t PD_CANT_SEND = 12;
constexpr std::uint16_t PD_CANT_SET = 13;
constexpr std::uint16_t PD_BAD_ADDRESS = 14;
constexpr std::uint16_t PD_CANT_RESET = 15;

// What the emulated drivers report.
constexpr std::uint16_t PD_CLASS_ETHERNET = 1;
constexpr std::uint16_t PD_TYPE_ANY = 0xFFFF;   // wildcard for access_type
constexpr std::uint16_t PD_TYPE_EMULATED = 0;   // the type driver_info reports
constexpr std::uint16_t PD_NUMBER_ANY = 0;
constexpr std::uint16_t PD_NO_HANDLE = 0xFFFF;  // driver_info before any handle is open
constexpr std::uint16_t PD_VERSION = 1;
constexpr std::uint8_t PD_FUNCTIONALITY = 2;    // basic and extended functions

// Receive modes.
constexpr std::uint16_t PD_MODE_OFF = 1;
constexpr std::uint16_t PD_MODE_OWN = 2;
constexpr std::uint16_t PD_MODE_BROADCAST = 3;  // own address and broadcast; the default
constexpr std::uint16_t PD_MODE_MULTICAST_LIST = 4;
constexpr std::uint16_t PD_MODE_MULTICAST_ALL = 5;
constexpr std::uint16_t PD_MODE_PROMISCUOUS = 6;

constexpr int PD_MAX_DRIVERS = 8;
constexpr int PD_MAX_HANDLES = 10;              // open handles per driver
constexpr std::size_t PD_MAX_TYPE_LENGTH = 8;   // link type bytes matched from offset 12
constexpr std::size_t PD_MAX_MULTICAST = 16;    // addresses in the multicast list
constexpr std::size_t PD_ADDRESS_LENGTH = 6;
constexpr std::size_t PD_HEADER_LENGTH = 14;    // shortest frame a driver takes or sends
constexpr std::size_t PD_MAX_FRAME = 65535;     // longest frame (CX is 16 bits)
constexpr int PD_POLL_BATCH = 256;              // frames drained per driver per poll point

// Upcall phases (AX of the receiver call).
constexpr std::uint16_t PD_RECEIVE_GET_BUFFER = 0;
constexpr std::uint16_t PD_RECEIVE_COPIED = 1;

// The receiver a handle is opened with. It is called twice per frame, at a
// poll point:
//  phase PD_RECEIVE_GET_BUFFER: a frame of length bytes is waiting (buffer is
//    null); return a buffer of at least length bytes, or null to refuse it,
//    which makes the driver drop the frame;
//  phase PD_RECEIVE_COPIED: the frame has been copied into buffer (the one
//    the first phase returned); the return value is ignored.
using PacketReceiver = std::uint8_t* (*)(void* arg, std::uint16_t handle, std::uint16_t phase,
                                         std::uint8_t* buffer, std::uint16_t length);

// Answers whether the receivers can take another frame now (in QUOLL: whether
// the interrupt pool has a buffer). While it says no, the drivers read nothing
// and frames wait in the backend's queue.
using ReceiveGate = bool (*)(void* arg);

struct DriverInfo {
    std::uint16_t version = 0;
    std::uint16_t if_class = 0;
    std::uint16_t if_type = 0;
    std::uint16_t if_number = 0;
    std::uint8_t functionality = 0;
    std::string name;
};

// The seven counters of get_statistics, in their order.
struct PacketStatistics {
    std::uint32_t packets_in = 0;  // frames taken by the receive filter
    std::uint32_t packets_out = 0; // frames sent
    std::uint32_t bytes_in = 0;
    std::uint32_t bytes_out = 0;
    std::uint32_t errors_in = 0;   // runts, oversized frames, read failures
    std::uint32_t errors_out = 0;  // sends that failed
    std::uint32_t packets_lost = 0; // taken frames not delivered: no handle, or refused
};

// ---- Loading -------------------------------------------------------------------
// Loads one driver at spec.vector. On failure writes one line to error (for
// start-up to print) and loads nothing.
bool packet_driver_load(const PacketDriverSpec& spec, std::string& error);
// Loads every driver of the list, or none of them.
bool packet_drivers_load(const std::vector<PacketDriverSpec>& specs, std::string& error);
// Closes every driver (and takes its descriptor out of the platform poll).
void packet_drivers_unload();

// The emulated interrupt vector: the entry point's first bytes. For a loaded
// driver the 8 bytes from offset 3 are "PKT DRVR"; any other vector points at
// a bare return. Always at least 12 readable bytes.
const std::uint8_t* interrupt_vector_entry(int vector);
bool packet_driver_loaded(int vector);

// ---- Driver calls --------------------------------------------------------------
std::uint16_t driver_info(int vector, std::uint16_t handle, DriverInfo& info);
// Opens a handle for frames whose bytes from offset 12 start with link_type
// (an empty link_type takes every frame no other handle takes).
std::uint16_t access_type(int vector, std::uint16_t if_class, std::uint16_t if_type,
                          std::uint16_t if_number, std::span<const std::uint8_t> link_type,
                          PacketReceiver receiver, void* receiver_arg, std::uint16_t& handle);
// Closing the last handle puts the receive mode back to the default.
std::uint16_t release_type(int vector, std::uint16_t handle);
// The driver has copied the frame when this returns.
std::uint16_t send_pkt(int vector, std::span<const std::uint8_t> frame);
// The same for a frame given in parts (at most PD_MAX_PARTS). With a
// segment size, the frame is one large TCP segment over IPv4 whose checksum
// field holds the pseudo-header sum over its whole TCP length: the host cuts
// it into segments of that many payload bytes and sums them (only on a driver
// whose offload was granted). Counted by the segments it becomes.
constexpr std::size_t PD_MAX_PARTS = 64;
std::uint16_t send_pkt_parts(int vector, std::span<const std::span<const std::uint8_t>> parts,
                             std::uint16_t segment_size);
// Fills buffer with the card's address; length = bytes written.
std::uint16_t get_address(int vector, std::uint16_t handle, std::span<std::uint8_t> buffer,
                          std::uint16_t& length);
// Accepted only while handle is the driver's only open handle.
std::uint16_t set_rcv_mode(int vector, std::uint16_t handle, std::uint16_t mode);
std::uint16_t get_rcv_mode(int vector, std::uint16_t handle, std::uint16_t& mode);
// Replaces the multicast list (mode 4); addresses is a multiple of 6 bytes,
// each with the group bit set.
std::uint16_t set_multicast_list(int vector, std::span<const std::uint8_t> addresses);
std::uint16_t get_statistics(int vector, std::uint16_t handle, PacketStatistics& stats);

// ---- Offload --------------------------------------------------------------------
// A tap driver loaded with offload asks the host for the virtio-net header
// with checksum and TCPv4 segmentation offload; a vnet: driver has them by
// its nature. Where the host refuses any of it the driver works as without.
struct OffloadState {
    bool asked = false;   // offload was asked for
    bool granted = false; // frames carry the header; large segments go both ways
    std::string refusal;  // the host's answer when asked and not granted
    std::uint32_t large_in = 0;  // large frames taken (each counted by its segments in packets in)
    std::uint32_t large_out = 0; // large frames sent (each counted by its segments in packets out)
};
std::uint16_t get_offload(int vector, OffloadState& state);
// During the upcalls of a frame: what the host said of its transport
// checksum (FRAME_CHECKSUM_* of platform/net_offload.h).
std::uint8_t received_frame_checksum();
// Tests: the host refuses TUNSETOFFLOAD at the next loads.
void packet_driver_refuse_offload_for_test(bool refuse);

// ---- Receiving -----------------------------------------------------------------
void packet_driver_set_receive_gate(ReceiveGate gate, void* arg);
// To be called when the gate opens again (the pool was refilled): descriptors
// the drivers took out of the poll while it was closed are put back.
void packet_driver_gate_opened();
// True while a driver holds segments of a large frame that the receivers can
// take at the next poll point: the input of that frame is not over yet.
bool packet_driver_input_pending();
// Drains one driver (a poll point's handler); returns the frames delivered.
int packet_driver_poll(int vector);
// Drains every driver; returns the frames delivered.
int packet_driver_poll_all();
// The host descriptor of a driver, or -1.
int packet_driver_fd(int vector);
// Registers every loaded driver's descriptor with the platform poll.
bool packet_drivers_register_poll();

} // namespace quoll::platform
