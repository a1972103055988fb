// Puts the emulated packet drivers under the platform poll. Kept apart from
// the drivers so that a program that drains them directly needs no poll.
#include "platform/detail/packet_driver_poll.h"
#include "platform/packet_driver.h"

namespace quoll::platform {

bool packet_drivers_register_poll() {
    detail::PacketDriverPollHooks hooks;
    hooks.add = poll_add_fd;
    hooks.remove = poll_remove_fd;
    hooks.wake = poll_wake_fd;
    return detail::packet_driver_install_poll_hooks(hooks);
}

} // namespace quoll::platform
