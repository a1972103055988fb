/*
 * Breaks a time down with localtime_r and prints it with fixed English names, so the text doesn't
 * follow the locale; a time that can't be broken down gives a bare line feed.
 */
#include "mail/mail_date.h"

#include <cstdio>
#include <ctime>

namespace quoll::mail {

namespace {

constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char date_text[64];

} // namespace

const char* mail_date(std::int64_t when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm local{};
    if (!localtime_r(&t, &local)) {
        date_text[0] = '\n';
        date_text[1] = 0;
        return date_text;
    }
    const char* zone = local.tm_zone ? local.tm_zone : "";
    // tm_year counts from 1900, so 127 prints as 2027; a zone "CEST" is cut to "CES".
    std::snprintf(date_text, sizeof date_text, "%s, %.2d %s %04d %02d:%02d:%02d %.3s\n",
                  DAYS[local.tm_wday % 7], local.tm_mday, MONTHS[local.tm_mon % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, zone);
    return date_text;
}

} // namespace quoll::mail
