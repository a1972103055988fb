/*
 * Checks the text mail_date gives for fixed times under several TZ values. The fixture saves TZ
 * before a test and restores it afterwards, while zone() switches it for each case.
 */
#include "mail/mail_date.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace quoll::mail {
namespace {

// The zone is part of the text: pin it for the test and put it back.
class MailDateTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        had_tz = old != nullptr;
        // Copied, because a later setenv may invalidate the pointer from getenv.
        if (had_tz) saved_tz = old;
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    bool had_tz = false;
    std::string saved_tz;
};

TEST_F(MailDateTest, WritesLocalTimeWithZoneAndLineFeed) {
    struct Case {
        const char* tz;
        std::int64_t when;
        const char* text;
    };
    // 1600000000 falls in September, inside the March to November daylight rule, so 12:26 UTC
    // reads 08:26 EDT; 1610000000 falls in January and reads EST.
    const Case cases[] = {
        {"UTC0", 1600000000, "Sun, 13 Sep 2020 12:26:40 UTC\n"},
        {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 UTC\n"},
        {"EST5EDT,M3.2.0,M11.1.0", 1600000000, "Sun, 13 Sep 2020 08:26:40 EDT\n"},
        {"EST5EDT,M3.2.0,M11.1.0", 1610000000, "Thu, 07 Jan 2021 01:13:20 EST\n"},
        {"CEST-2", 1600000000, "Sun, 13 Sep 2020 14:26:40 CES\n"}, // three letters only
    };
    for (const Case& c : cases) {
        zone(c.tz);
        EXPECT_STREQ(mail_date(c.when), c.text) << c.tz << " " << c.when;
    }
}

} // namespace
} // namespace quoll::mail
