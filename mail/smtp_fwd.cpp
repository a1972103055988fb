#include "mail/smtp_client.h"

namespace quoll::mail {

// The queue runner and its delivery processes are yet to come: until then
// queued jobs wait in the queue folder, whole and locked by nobody.
void smtp_fwd(std::uint32_t) {}

} // namespace quoll::mail
