// Header lines, addresses and dates from any bytes: the classifier, the
// address extraction and the date parser never fail or read past the text;
// an address comes out without separators, and a date is 0 or one mktime
// could have made.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "mail/mail_header.h"
#include "tests/support/fuzz_check.h"

using namespace quoll::mail;

using quoll::testing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool zoned = [] {
        setenv("TZ", "UTC", 1);
        tzset();
        return true;
    }();
    (void)zoned;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    int remembered = HEADER_NONE;
    int kind = classify_header(text, remembered);
    check(kind >= HEADER_NONE && kind <= HEADER_OTHER);
    check(kind == remembered || is_continuation(text));
    for (bool continuation : {false, true}) {
        auto a = extract_address(text, continuation);
        if (a) check(a->find_first_of(" \t\n,") == std::string::npos);
        if (continuation) check(a.has_value());
    }
    std::int64_t when = parse_mail_date(text);
    if (when != 0) {
        std::time_t t = static_cast<std::time_t>(when);
        std::tm parts{};
        check(gmtime_r(&t, &parts) != nullptr);
    }
    return 0;
}
