/*
 * Matches text against wildcard patterns without regard to letter case and builds rewritten text
 * from the matches. parse_rewrite_rule splits a rule line into pattern, replacement and flags;
 * wildcard_match tests a pattern and records what its '*' and '+' runs took; rewrite_replacement
 * puts those captures where the replacement says $1 to $9. The functions share no state, so a
 * caller carries rule and captures from one to the next.
 */
#include "mail/mail_match.h"

#include <cstdint>
#include <vector>

namespace quoll::mail {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

enum class Kind { literal, any, set, star, plus };

struct Token {
    Kind kind = Kind::literal;
    char c = 0;                // literal
    std::string_view set;      // set body without the brackets and the negation
    bool negated = false;
};

// A token's set is a view into pattern, so the tokens must not outlive that text.
std::vector<Token> tokens_of(std::string_view pattern) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        Token t;
        if (c == '?') {
            t.kind = Kind::any;
        } else if (c == '*') {
            t.kind = Kind::star;
        } else if (c == '+') {
            t.kind = Kind::plus;
        } else if (c == '\\' && i + 1 < pattern.size()) {
            t.c = pattern[++i];
        } else if (c == '[') {
            std::size_t j = i + 1;
            bool negated = j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!');
            if (negated) ++j;
            // A ']' right after the opening is a member; a set without its
            // end is a plain '['.
            std::size_t end = pattern.find(']', j < pattern.size() ? j + 1 : j);
            if (end == std::string_view::npos) {
                t.c = '[';
            } else {
                t.kind = Kind::set;
                t.negated = negated;
                t.set = pattern.substr(j, end - j);
                i = end;
            }
        } else {
            t.c = c;
        }
        out.push_back(t);
    }
    return out;
}

bool in_set(const Token& t, char c) {
    char x = lower(c);
    bool found = false;
    for (std::size_t i = 0; i < t.set.size() && !found; ++i) {
        // A '-' needs a character on both sides to make a range, so "[a-]" matches 'a' or '-'.
        if (i + 2 < t.set.size() && t.set[i + 1] == '-') {
            char from = lower(t.set[i]);
            char to = lower(t.set[i + 2]);
            // Compared in lower case and as written: in "[A-z]", '_' lies outside a to z but
            // between 'A' and 'z', and the second test finds it.
            found = (x >= from && x <= to) || (c >= t.set[i] && c <= t.set[i + 2]);
            i += 2;
        } else {
            found = lower(t.set[i]) == x;
        }
    }
    return found != t.negated;
}

bool one(const Token& t, char c) {
    switch (t.kind) {
    case Kind::any: return true;
    case Kind::set: return in_set(t, c);
    case Kind::literal: return lower(t.c) == lower(c);
    default: return false;
    }
}

// '+' stops at a dot and '*' does not: "+.com" matches a.com but not a.b.com, "*.com" matches
// both. Either run may be empty.
bool run_allows(const Token& t, char c) { return t.kind == Kind::star || c != '.'; }

} // namespace

bool wildcard_match(std::string_view pattern, std::string_view text, Captures* captures) {
    const std::vector<Token> tokens = tokens_of(pattern);
    const std::size_t P = tokens.size();
    const std::size_t T = text.size();
    // ok[p][t]: tokens from p match the text from t. Filled from the end, so
    // every state is decided once.
    const std::size_t width = T + 1;
    // Work and memory grow with pattern length times text length, whatever the number of runs.
    std::vector<std::uint8_t> ok((P + 1) * width, 0);
    auto at = [&](std::size_t p, std::size_t t) -> std::uint8_t& { return ok[p * width + t]; };
    // The pattern may end at a '/' as well as at the end of the text, so "bob" matches "bob/x".
    for (std::size_t t = 0; t <= T; ++t) at(P, t) = t == T || text[t] == '/';
    for (std::size_t p = P; p-- > 0;) {
        const Token& k = tokens[p];
        // Downwards, because a run at t needs the answer for t + 1 in its own row.
        for (std::size_t t = T + 1; t-- > 0;) {
            if (k.kind == Kind::star || k.kind == Kind::plus) {
                at(p, t) = at(p + 1, t) || (t < T && run_allows(k, text[t]) && at(p, t + 1));
            } else {
                at(p, t) = t < T && one(k, text[t]) && at(p + 1, t + 1);
            }
        }
    }
    if (!at(0, 0)) return false;
    if (!captures) return true;
    *captures = Captures{};
    // The runs, shortest first from the left, as trying them in order would.
    std::size_t t = 0;
    for (std::size_t p = 0; p < P; ++p) {
        const Token& k = tokens[p];
        if (k.kind != Kind::star && k.kind != Kind::plus) {
            ++t;
            continue;
        }
        // at(p, t) holds here, so some end up to T satisfies the rest and the loop below stops.
        // "*.*" on "a.b.c" captures "a" and "b.c".
        std::size_t end = t;
        while (!at(p + 1, end)) ++end;
        if (captures->count < MAX_CAPTURES) captures->text[captures->count++] = std::string(text.substr(t, end - t));
        t = end;
    }
    return true;
}

std::optional<RewriteRule> parse_rewrite_rule(std::string_view line) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (line.empty() || line[0] == '#') return std::nullopt;
    std::size_t i = 0;
    while (i < line.size() && !blank(line[i])) ++i;
    // A line that starts with a blank, or has one word and nothing after it, is no rule.
    if (i == 0 || i >= line.size()) return std::nullopt;
    RewriteRule rule;
    rule.pattern = std::string(line.substr(0, i));
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i == start) return std::nullopt;
    rule.replacement = std::string(line.substr(start, i - start));
    while (i < line.size() && blank(line[i])) ++i;
    // The third word may be missing; letters in it other than r are ignored.
    for (; i < line.size() && !blank(line[i]); ++i)
        if (line[i] == 'r' || line[i] == 'R') rule.again = true;
    return rule;
}

std::optional<std::string> rewrite_replacement(const RewriteRule& rule, const Captures& captures,
                                               std::string_view host) {
    std::string out;
    const std::string& r = rule.replacement;
    for (std::size_t i = 0; i < r.size(); ++i) {
        char c = r[i];
        if (c == ' ' || c == '\t') break;
        if (c != '$') {
            out.push_back(c);
        } else if (i + 1 < r.size()) {
            char n = r[++i];
            if (n >= '1' && n <= '9') {
                int k = n - '1';
                // A number above the captures taken adds nothing: $3 after two captures
                // disappears, as does a '$' together with an unknown letter.
                if (k < captures.count) {
                    if (captures.text[k].size() > REWRITE_LIMIT) return std::nullopt;
                    out += captures.text[k];
                }
            } else if (n == 'h' || n == 'H') {
                out += host;
            } else if (n == '$') {
                out.push_back('$');
            }
        }
        if (out.size() > REWRITE_LIMIT) return std::nullopt;
    }
    return out;
}

} // namespace quoll::mail
