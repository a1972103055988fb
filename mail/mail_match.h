// The wildcard matcher of the rewrite rules and the rules themselves. Pure.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quoll::mail {

constexpr int MAX_CAPTURES = 9;
// Captures and results longer than this are refused, never cut.
constexpr std::size_t REWRITE_LIMIT = 255;

struct Captures {
    std::array<std::string, MAX_CAPTURES> text;
    int count = 0;
};

// Matches text against a pattern without regard to case: '?' one
// character, [set] one of a set (ranges a-z, negated by a leading '^' or
// '!'), '\' the next character as it is, '*' the shortest run after which
// the rest matches, '+' the same without '.'. Each '*' and '+' stores its
// run as the next capture. The text may go on past the pattern only with
// '/'. At most pattern x text steps.
bool wildcard_match(std::string_view pattern, std::string_view text, Captures* captures = nullptr);

struct RewriteRule {
    std::string pattern;
    std::string replacement;
    bool again = false; // the 'r' flag: rewrite the result again
};

// A line of the rewrite file; none for a comment or a line without white
// space between pattern and replacement.
std::optional<RewriteRule> parse_rewrite_rule(std::string_view line);

// The rule's replacement for an address it matched: "$1" to "$9" the
// captures, "$h" the host name, "$$" a '$'. None when a capture or the
// result would pass REWRITE_LIMIT.
std::optional<std::string> rewrite_replacement(const RewriteRule& rule, const Captures& captures,
                                               std::string_view host);

} // namespace quoll::mail
