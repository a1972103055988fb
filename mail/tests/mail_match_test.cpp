// The wildcard matcher and the rewrite rules built on it.
#include "mail/mail_match.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quoll::mail {
namespace {

// '*' and '+' fill captures, while '?', sets and escaped characters match without recording
// anything. Case is ignored in literals and sets, yet a capture keeps the text's own case:
// "*@OLDHOST" against "Joe@oldHost" gives "Joe".
TEST(WildcardMatch, PatternsAndCaptures) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
        std::vector<std::string> captures;
    };
    const Case cases[] = {
        {"*@oldhost", "joe@oldhost", true, {"joe"}},
        {"*@OLDHOST", "Joe@oldHost", true, {"Joe"}},
        {"*@*", "a@b@c", true, {"a", "b@c"}},                // shortest first run
        {"*.*", "a.b.c", true, {"a", "b.c"}},
        {"+@*", "a.b@c", false, {}},                         // '+' takes no '.'
        {"+@*", "ab@c.d", true, {"ab", "c.d"}},
        {"?b", "ab", true, {}},
        {"?b", "b", false, {}},
        {"[a-c]x", "Bx", true, {}},
        {"[!a-c]x", "dx", true, {}},
        {"[^a-c]x", "ax", false, {}},
        {"[]]x", "]x", true, {}},
        {"\\*x", "*x", true, {}},
        {"\\*x", "ax", false, {}},
        {"[abc", "[abc", true, {}},                          // an unclosed set is a '['
        {"user", "user/sub", true, {}},                      // the text may go on with '/'
        {"user", "users", false, {}},
        {"*", "", true, {""}},
        {"a*b*c", "axxbyyc", true, {"xx", "yy"}},
    };
    for (const Case& c : cases) {
        Captures got;
        EXPECT_EQ(wildcard_match(c.pattern, c.text, &got), c.match) << c.pattern << " " << c.text;
        // What a failed match leaves in got is not checked, so the empty lists in the false rows
        // assert nothing.
        if (!c.match) continue;
        // The loop below indexes c.captures by got.count, so a wrong count must end the test
        // before it reads past the vector.
        ASSERT_EQ(got.count, static_cast<int>(c.captures.size())) << c.pattern;
        for (int i = 0; i < got.count; ++i) EXPECT_EQ(got.text[i], c.captures[i]) << c.pattern;
    }
}

TEST(WildcardMatch, StarsAgainstALongTextStayQuadratic) {
    // Backtracking would try every split of the runs; the table decides
    // each state once.
    std::string pattern;
    // Makes 241 pattern characters against 255 of text. The text has no 'b', so the match must
    // fail, but only after each way of sharing out the 'a's is ruled out. A table of pattern and
    // text positions needs about 61,000 entries for that.
    for (int i = 0; i < 120; ++i) pattern += "*a";
    pattern += "b";
    std::string text(255, 'a');
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wildcard_match(pattern, text));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(RewriteRules, LinesAndReplacements) {
    // Has at least two words, as the accepted "a b" below does, so a lack of fields is not why it
    // is refused.
    EXPECT_FALSE(parse_rewrite_rule("# comment x"));
    EXPECT_FALSE(parse_rewrite_rule("nowhitespace"));
    EXPECT_FALSE(parse_rewrite_rule(""));
    // A tab or a run of spaces parts the fields, and the third field, R, sets again.
    auto rule = parse_rewrite_rule("*@oldhost\t$1@newhost  R");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->pattern, "*@oldhost");
    EXPECT_EQ(rule->replacement, "$1@newhost");
    EXPECT_TRUE(rule->again);
    EXPECT_FALSE(parse_rewrite_rule("a b")->again);

    struct Case {
        const char* replacement;
        const char* result; // null: refused
    };
    // Captures are numbered from 1 in a replacement, so $1 is text[0] and $2 is text[1]: "$2!$1"
    // gives "x.example!joe".
    Captures caps;
    caps.count = 2;
    caps.text[0] = "joe";
    caps.text[1] = "x.example";
    // "$9$q$1" gives just "joe": a number above the capture count and an unknown letter both
    // vanish without failing the rule.
    const Case cases[] = {
        {"$1@newhost", "joe@newhost"}, {"$2!$1", "x.example!joe"}, {"$1@$h", "joe@quoll.example"},
        {"$1@$H", "joe@quoll.example"}, {"cost$$", "cost$"}, {"$9$q$1", "joe"}, {"refuse", "refuse"},
    };
    for (const Case& c : cases) {
        RewriteRule r{"*", c.replacement, false};
        auto got = rewrite_replacement(r, caps, "quoll.example");
        ASSERT_TRUE(got) << c.replacement;
        EXPECT_EQ(*got, c.result) << c.replacement;
    }
    // Past the limit: refused, never cut.
    Captures big;
    // The limit applies to the expanded result, not to the rule's text: "$1$1" is four characters
    // but grows to 400. The last two checks place the edge, with 256 refused and 255 accepted.
    big.count = 1;
    big.text[0] = std::string(200, 'x');
    EXPECT_FALSE(rewrite_replacement(RewriteRule{"*", "$1$1", false}, big, "h"));
    big.text[0] = std::string(256, 'x');
    EXPECT_FALSE(rewrite_replacement(RewriteRule{"*", "$1", false}, big, "h"));
    EXPECT_TRUE(rewrite_replacement(RewriteRule{"*", "$1", false}, Captures{{std::string(255, 'y')}, 1}, "h"));
}

} // namespace
} // namespace quoll::mail
