// The header classifier, address extraction and the date parser.
#include "mail/mail_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace quoll::mail {
namespace {

// Checks the kind of each line together with the kind carried over to the next one, which is what
// a continuation line takes as its own.
TEST(HeaderClassifier, KindsAndContinuations) {
    struct Case {
        const char* line;
        int kind;
        int remembered_after;
    };
    // Each line follows the one before it.
    const Case cases[] = {
        {"From: a@b", HEADER_FROM, HEADER_FROM},
        {"  (continued)", HEADER_FROM, HEADER_FROM},
        {"\tmore", HEADER_FROM, HEADER_FROM},
        {"SUBJECT: x", HEADER_SUBJECT, HEADER_SUBJECT},
        {"message-id: <1@h>", HEADER_MESSAGE_ID, HEADER_MESSAGE_ID},
        {"X-Other: y", HEADER_OTHER, HEADER_OTHER},
        {"From-Like: y", HEADER_OTHER, HEADER_OTHER},
        {"Cc:", HEADER_CC, HEADER_CC},
        {"no colon here", HEADER_NONE, HEADER_NONE},
        {"  after a non-header", HEADER_NONE, HEADER_NONE},
        {"To: x", HEADER_TO, HEADER_TO},
        {"", HEADER_NONE, HEADER_NONE},
        {":leading colon", HEADER_NONE, HEADER_NONE},
        {"Bad Name: blank in the name", HEADER_NONE, HEADER_NONE},
        {"X-BBS-Hold: yes", HEADER_HOLD, HEADER_HOLD},
        {"Apparently-To: u", HEADER_APPARENTLY_TO, HEADER_APPARENTLY_TO},
    };
    // Kept across the whole loop, so the order of the cases matters: "\tmore" is a From line only
    // because of the lines before it, and after "no colon here" a blank-led line has nothing to
    // continue.
    int remembered = HEADER_NONE;
    for (const Case& c : cases) {
        EXPECT_EQ(classify_header(c.line, remembered), c.kind) << c.line;
        EXPECT_EQ(remembered, c.remembered_after) << c.line;
    }
}

TEST(HeaderAddress, Extraction) {
    struct Case {
        const char* text;
        bool continuation;
        const char* address; // null: none
    };
    // An address in angle brackets wins over the words around it. Otherwise comments are skipped,
    // nested ones too, and the first word counts, ended by a blank, a comma or '('. An unclosed
    // '<' is kept as part of the word. The continuation flag drops the need for a field name and
    // colon.
    const Case cases[] = {
        {"From: Joe <joe@x.example>", false, "joe@x.example"},
        {"From: <  spaced@x>", false, "spaced@x"},
        {"From: joe@x.example (Joe Bloggs)", false, "joe@x.example"},
        {"From: (Joe (the (nested)) Bloggs) joe@x, other", false, "joe@x"},
        {"To:   first second", false, "first"},
        {"no colon", false, nullptr},
        {"   cont@x.example", true, "cont@x.example"},
        {"Reply-To: <unclosed@x", false, "<unclosed@x"},
        {"From: a@b(comment)c", false, "a@b"},
    };
    for (const Case& c : cases) {
        auto got = extract_address(c.text, c.continuation);
        if (!c.address) {
            EXPECT_FALSE(got) << c.text;
        } else {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, c.address) << c.text;
        }
    }
}

// Pins the local zone to UTC, because the parser reads a date as local time whatever zone it
// names: "+0100" and "GMT" give the same result below.
class MailDateParse : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had = false;
    std::string saved;
};

TEST_F(MailDateParse, Forms) {
    struct Case {
        const char* text;
        std::int64_t when;
    };
    // 0 stands for a date that cannot be read. The weekday is not checked against the date, as the
    // "Mon" and "Tue" forms of 5 January 2027 give the same time. Two-digit years turn at 70: 27
    // is 2027 and 98 is 1998.
    const Case cases[] = {
        {"Tue, 05 Jan 2027 14:03:07 +0100", 1799157787},
        {"  Tue, 5 Jan 2027 14:03:07 GMT", 1799157787},
        {"05 jan 2027 14:03:07 UTC", 1799157787},
        {"Mon, 05 Jan 27 14:03:07 UTC", 1799157787},    // two-digit year below 70
        {"Thu, 01 Jan 98 00:00:00 UTC", 883612800},     // 70 to 99
        {"Thu, 01 Jan 0150 00:00:00 UTC", 0},           // 100 to 1899
        {"Tue, 05 Xyz 2027 14:03:07 +0100", 0},         // no month
        {"Tue, 05 Jan 2027", 0},                        // too short
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_mail_date(c.text), c.when) << c.text;
}

} // namespace
} // namespace quoll::mail
