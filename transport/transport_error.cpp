/*
 * Defines the shared error code, starting at 0, which no TE_ constant uses.
 */
#include "transport/transport_error.h"

namespace quoll::transport {

std::int16_t TransportError = 0;

} // namespace quoll::transport
