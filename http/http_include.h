// Server-side includes in HTML documents and the built-in functions that
// answer requests with a query or a form body.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "http/http_request.h"

namespace quoll::http {

// ---- Directives (pure) ---------------------------------------------------------------

constexpr std::string_view DIRECTIVE_OPEN = "<!--#";
constexpr std::string_view DIRECTIVE_CLOSE = "-->";

// Where the next directive of a piece lies, scanning from an offset: the
// text before it goes out as it is. A directive without its "-->" runs to
// the end of the piece.
struct DirectiveSpan {
    bool found = false;
    std::size_t text_end = 0;   // end of the plain text before "<!--#" (the piece's end when none)
    std::string_view text;      // the directive, between "<!--#" and "-->"
    std::size_t resume = 0;     // where scanning goes on
};
DirectiveSpan next_directive(std::string_view piece, std::size_t from);

// What a directive asks for.
struct Directive {
    enum Kind {
        ERROR,            // "[error in directive]"
        ECHO_VAR,         // name: the variable
        COUNT,            // name: the counter file; mode 'd', 'i' or 's'
        INCLUDE_VIRTUAL,  // name: the path from the document root, as written
        INCLUDE_FILE,     // name: a host path (only with absinclude on)
        EXEC_CGI,         // name: the function; query after a '?'
        SEND_BACK,        // an unknown command, sent back with its arguments
    } kind = ERROR;
    std::string_view name;
    std::string_view query;
    bool has_query = false;
    char mode = 0;
    std::string_view command;   // the command word as written
    std::string_view arguments; // the arguments as written
};
Directive parse_directive(std::string_view text);

// The variables of "echo var=", by name without regard to case.
enum class Variable {
    DATE_LOCAL, DATE_GMT, HOSTNAME, DOCUMENT_URI, DOCUMENT_NAME, LAST_MODIFIED, TOTAL_HITS,
    REQ_FROM, REQ_REFERER, REQ_AGENT, UNKNOWN,
};
Variable variable_named(std::string_view name);

// A counter name is a plain file name in HttpStatsDir: none of "/", "\",
// ":", ".." or a NUL, and not empty.
bool plain_counter_name(std::string_view name);

// ---- Processing -------------------------------------------------------------------------

// Sends the open HTML document to the socket with its directives replaced
// (the request's method becomes METHOD_INCLUDE); buffer holds a piece.
void include_process(std::FILE* file, int s, char* buffer, int size, HttpRequest& request);
// Runs the built-in function named by the request's url.
void cgi_dispatch(int s, HttpRequest& request);
// The built-in functions' names, null-terminated.
extern const char* const cgi_function_names[];
// Plugs the two into the server's hooks (start-up).
void http_include_install();

} // namespace quoll::http
