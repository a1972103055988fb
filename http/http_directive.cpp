// The directives of HTML documents, found and read: pure, no I/O.
#include <iterator>

#include "http/http_include.h"

namespace quoll::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The size test comes in because the prefix test alone would also accept a longer a.
bool equal_without_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_without_case(a, b);
}

// The text from offset up to the last double quote of text; empty when
// that quote lies before offset.
std::string_view up_to_last_quote(std::string_view text, std::size_t offset) {
    std::size_t last = text.rfind('"');
    if (last == std::string_view::npos || last < offset) return {};
    // For var="DATE_GMT" and offset 5 the last quote is at 13, which leaves the 8 characters of
    // DATE_GMT.
    return text.substr(offset, last - offset);
}

} // namespace

DirectiveSpan next_directive(std::string_view piece, std::size_t from) {
    DirectiveSpan span;
    std::size_t at = from <= piece.size() ? piece.find(DIRECTIVE_OPEN, from) : std::string_view::npos;
    // With no opening left, text_end and resume both reach the end: the rest is plain text and a
    // scan going on from resume stops.
    if (at == std::string_view::npos) {
        span.text_end = piece.size();
        span.resume = piece.size();
        return span;
    }
    span.found = true;
    span.text_end = at;
    std::size_t start = at + DIRECTIVE_OPEN.size();
    std::size_t end = piece.find(DIRECTIVE_CLOSE, start);
    // An unclosed directive takes the rest of the piece as its text.
    if (end == std::string_view::npos) {
        span.text = piece.substr(start);
        span.resume = piece.size();
    } else {
        span.text = piece.substr(start, end - start);
        span.resume = end + DIRECTIVE_CLOSE.size();
    }
    return span;
}

// Commands match by prefix and without case, so "echoes" counts as echo. A known command with
// unusable arguments keeps the default kind; only an unknown command becomes SEND_BACK.
Directive parse_directive(std::string_view text) {
    Directive d;
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t word = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    d.command = text.substr(word, i - word);
    while (i < text.size() && is_blank(text[i])) ++i;
    d.arguments = text.substr(i);
    const std::string_view args = d.arguments;

    if (starts_without_case(d.command, "echo")) {
        if (starts_without_case(args, "var=\"")) {
            d.kind = Directive::ECHO_VAR;
            d.name = up_to_last_quote(args, 5);
        } else if (args.size() > 1 && starts_without_case(args.substr(1), "count=\"")) {
            const char mode = lower(args[0]);
            if (mode == 'd' || mode == 'i' || mode == 's') {
                d.kind = Directive::COUNT;
                d.mode = mode;
                std::size_t first = args.find('"');
                std::size_t last = args.rfind('"');
                // With a single quote first equals last, and the name stays unset though the kind
                // is COUNT.
                if (last > first) d.name = args.substr(first + 1, last - first - 1);
            }
        }
        return d;
    }
    if (starts_without_case(d.command, "config")) return d;
    if (starts_without_case(d.command, "include")) {
        std::string_view cut = args;
        // Cut before the prefix tests, so virtual="/a.htm without a closing quote loses its only
        // quote and matches neither form.
        if (std::size_t last = cut.rfind('"'); last != std::string_view::npos) cut = cut.substr(0, last);
        if (starts_without_case(cut, "virtual=\"")) {
            d.kind = Directive::INCLUDE_VIRTUAL;
            d.name = cut.substr(9);
        } else if (starts_without_case(cut, "file=\"")) {
            d.kind = Directive::INCLUDE_FILE;
            d.name = cut.substr(6);
        }
        return d;
    }
    if (starts_without_case(d.command, "exec")) {
        if (!starts_without_case(args, "cgi=\"")) return d;
        std::string_view rest = args.substr(5);
        while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
        d.kind = Directive::EXEC_CGI;
        // The name ends at the first quote here, not the last; without one it takes the whole
        // rest, and a '?' in it is not split off.
        std::size_t quote = rest.find('"');
        if (quote == std::string_view::npos) {
            d.name = rest;
            return d;
        }
        d.name = rest.substr(0, quote);
        if (std::size_t q = d.name.find('?'); q != std::string_view::npos) {
            // Taken before the name is shortened, since both come from the same text: "a?x=1"
            // gives query "x=1" and name "a". An empty query after '?' still sets has_query.
            d.query = d.name.substr(q + 1);
            d.name = d.name.substr(0, q);
            d.has_query = true;
        }
        return d;
    }
    d.kind = Directive::SEND_BACK;
    return d;
}

Variable variable_named(std::string_view name) {
    // The index found is cast to Variable, so the order here must stay that of its enumerators.
    static constexpr std::string_view NAMES[] = {
        "DATE_LOCAL", "DATE_GMT", "HOSTNAME", "DOCUMENT_URI", "DOCUMENT_NAME", "LAST_MODIFIED", "TOTAL_HITS",
        "REQ_FROM", "REQ_REFERER", "REQ_AGENT",
    };
    for (std::size_t i = 0; i < std::size(NAMES); ++i)
        if (equal_without_case(name, NAMES[i])) return static_cast<Variable>(i);
    return Variable::UNKNOWN;
}

bool plain_counter_name(std::string_view name) {
    // The explicit length 4 keeps the NUL in the set of refused characters; a plain literal would
    // end before it.
    return !name.empty() && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

} // namespace quoll::http
