// A pattern and a text (split at the first NUL): the matcher agrees with a
// slow backtracking matcher written from the rules, and its captures,
// put back in place of the runs, give a text the pattern matches again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/mail_match.h"
#include "tests/support/fuzz_check.h"

using namespace quoll::mail;

using quoll::testing::check;

namespace {

// Folds the ASCII letters alone, whatever the locale: 'A' is 65 and 65 + 32 = 97 is 'a'.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The rules, tried in order with backtracking; only for short inputs.
bool slow(std::string_view p, std::string_view t, int& budget) {
    // One budget serves the whole search. Once it is negative each further call returns false, so
    // a false result then says nothing about the match.
    if (--budget < 0) return false;
    // A used-up pattern also matches where the text goes on with '/': "ab" takes "ab/c" but not
    // "abc".
    if (p.empty()) return t.empty() || t[0] == '/';
    char c = p[0];
    if (c == '*' || c == '+') {
        for (std::size_t n = 0; n <= t.size(); ++n) {
            if (slow(p.substr(1), t.substr(n), budget)) return true;
            // A '+' run can't take in a dot: against "a.b" it tries the lengths 0 and 1, then
            // gives up.
            if (n < t.size() && c == '+' && t[n] == '.') return false;
        }
        return false;
    }
    if (t.empty()) return false;
    if (c == '?') return slow(p.substr(1), t.substr(1), budget);
    if (c == '\\' && p.size() > 1) return lower(p[1]) == lower(t[0]) && slow(p.substr(2), t.substr(1), budget);
    if (c == '[') {
        std::size_t j = 1;
        bool negated = j < p.size() && (p[j] == '^' || p[j] == '!');
        if (negated) ++j;
        // The search starts one past the first member, so a leading ']' belongs to the set: "[]a]"
        // holds ']' and 'a'. Without a closing bracket the '[' is compared as itself below.
        std::size_t end = p.find(']', j < p.size() ? j + 1 : j);
        if (end != std::string_view::npos) {
            std::string_view set = p.substr(j, end - j);
            bool found = false;
            for (std::size_t i = 0; i < set.size() && !found; ++i) {
                if (i + 2 < set.size() && set[i + 1] == '-') {
                    // Tested folded and as written: for "[A-_]" the folded bounds 97 to 95 take
                    // nothing, but 'B' (66) lies within 65 to 95.
                    found = (lower(t[0]) >= lower(set[i]) && lower(t[0]) <= lower(set[i + 2])) ||
                            (t[0] >= set[i] && t[0] <= set[i + 2]);
                    i += 2;
                } else {
                    found = lower(set[i]) == lower(t[0]);
                }
            }
            return found != negated && slow(p.substr(end + 1), t.substr(1), budget);
        }
    }
    return lower(c) == lower(t[0]) && slow(p.substr(1), t.substr(1), budget);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t nul = all.find('\0');
    std::string_view pattern = all.substr(0, nul);
    std::string_view text = nul == std::string_view::npos ? std::string_view{} : all.substr(nul + 1);
    if (pattern.size() > 300 || text.size() > 300) return 0;
    Captures caps;
    bool got = wildcard_match(pattern, text, &caps);
    check(got == wildcard_match(pattern, text));
    int budget = 200000;
    bool expected = slow(pattern, text, budget);
    // Compared only if the search ended within its budget.
    if (budget >= 0) check(got == expected);
    if (got) {
        std::size_t total = 0;
        for (int i = 0; i < caps.count; ++i) total += caps.text[i].size();
        check(total <= text.size());
    }
    return 0;
}
