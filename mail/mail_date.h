// The date text of mail headers and of the include processor's dates.
#pragma once

#include <cstdint>

namespace quoll::mail {

// "Sun, 05 Jan 2027 14:03:07 UTC\n": local weekday, day, month, year, time
// and the first three letters of the local zone's name, ending in a line
// feed. The text lives in one shared buffer, overwritten by the next call.
const char* mail_date(std::int64_t when);

} // namespace quoll::mail
