// Interfaces served by packet drivers: attach, the receive upcall into the
// interrupt pool, the device operations and the driver statistics.
#pragma once

#include <cstdint>

#include "kernel/packet_buffer.h"

namespace quoll::link {

struct Interface;

constexpr int PACKET_DRIVER_SLOTS = 3;
constexpr std::uint16_t NO_HANDLE = 0xFFFF;
constexpr std::uint16_t RCV_MODE_PARAMETER = 253;

struct PacketDriverSlot {
    std::uint16_t if_class = 0;
    std::uint16_t if_type = 0;
    std::uint16_t if_number = 0;
    std::uint16_t interrupt = 0;
    std::uint16_t ip_handle = NO_HANDLE;
    std::uint16_t arp_handle = NO_HANDLE;
    std::uint16_t functionality = 0;
    std::uint32_t failed_receive_upcalls = 0;
    std::uint32_t failed_transmit_requests = 0;
    kernel::PacketBuffer* filling = nullptr;
    Interface* iface = nullptr;
};

extern PacketDriverSlot packet_slots[PACKET_DRIVER_SLOTS];
// The error code of the last driver call that failed.
extern std::uint16_t last_driver_error;

// Ties the drivers' receive gate to the interrupt pool.
void packet_driver_interface_init();

int attach_packet_command(int argc, char** argv, void* context);
int pkstat_command(int argc, char** argv, void* context);

} // namespace quoll::link
