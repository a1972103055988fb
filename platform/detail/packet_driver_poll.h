// Ties the emulated packet drivers to the platform poll without making the
// drivers themselves depend on it (tests drain them directly).
#pragma once

#include "platform/platform.h"

namespace quoll::platform::detail {

struct PacketDriverPollHooks {
    bool (*add)(int fd, PollHandler handler, void* arg) = nullptr;
    void (*remove)(int fd) = nullptr;
    void (*wake)(int fd) = nullptr;
};

// Installs the hooks and adds every loaded driver that can take frames; later
// loads add themselves. A driver is out of the poll while the receive gate is
// closed and after its backend has gone.
bool packet_driver_install_poll_hooks(const PacketDriverPollHooks& hooks);

} // namespace quoll::platform::detail
