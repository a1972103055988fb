// The queue runner's entry, called when a server connection ends well.
#pragma once

#include <cstdint>

namespace quoll::mail {

// Starts a queue run for every destination (target 0) or one address.
void smtp_fwd(std::uint32_t target);

} // namespace quoll::mail
