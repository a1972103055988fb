// The built-in functions, named by a request's url and run for a request
// with a query or a form body: "counter.xbm" draws a hit count as an X
// bitmap, "postlog" appends a posted form to the root's postlog.dat.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "console/config.h"
#include "http/detail/http_include.h"
#include "http/http_include.h"
#include "http/http_server.h"
#include "kernel/process.h"
#include "mail/mail_date.h"
#include "socket/stream.h"

namespace quoll::http {

const char* const cgi_function_names[] = {"counter.xbm", "postlog", nullptr};

namespace {

// The failing function's message; read by the dispatch and cleared.
char cgi_error_text[80];

int cgi_fail(const char* text) {
    std::snprintf(cgi_error_text, sizeof cgi_error_text, "%s", text);
    return -1;
}

// The digits of the counter image: 15 rows of 8 pixels each, bit 0 the
// leftmost; the strokes are 0 bits on 1 bits.
constexpr std::uint8_t DIGIT_GLYPHS[10][15] = {
    {0xff, 0xff, 0xff, 0xc3, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0xc3, 0xff, 0xff},
    {0xff, 0xff, 0xff, 0xcf, 0xc7, 0xcf, 0xcf, 0xcf, 0xcf, 0xcf, 0xcf, 0xcf, 0xcf, 0xff, 0xff},
    {0xff, 0xff, 0xff, 0xc3, 0x99, 0x9f, 0x9f, 0xcf, 0xe7, 0xf3, 0xf9, 0xf9, 0x81, 0xff, 0xff},
    {0xff, 0xff, 0xff, 0xc3, 0x99, 0x9f, 0x9f, 0xc7, 0x9f, 0x9f, 0x9f, 0x99, 0xc3, 0xff, 0xff},
    {0xff, 0xff, 0xff, 0xcf, 0xcf, 0xc7, 0xc7, 0xcb, 0xcb, 0xcd, 0x81, 0xcf, 0x87, 0xff, 0xff},
    {0xff, 0xff, 0xff, 0x81, 0xf9, 0xf9, 0xf9, 0xc1, 0x9f, 0x9f, 0x9f, 0x99, 0xc3, 0xff, 0xff},
    {0xff, 0xff, 0xff, 0xc7, 0xf3, 0xf9, 0xf9, 0xc1, 0x99, 0x99, 0x99, 0x99, 0xc3, 0xff, 0xff},
    {0xff, 0xff, 0xff, 0x81, 0x99, 0x9f, 0x9f, 0xcf, 0xcf, 0xe7, 0xe7, 0xf3, 0xf3, 0xff, 0xff},
    {0xff, 0xff, 0xff, 0xc3, 0x99, 0x99, 0x99, 0xc3, 0x99, 0x99, 0x99, 0x99, 0xc3, 0xff, 0xff},
    {0xff, 0xff, 0xff, 0xc3, 0x99, 0x99, 0x99, 0x99, 0x83, 0x9f, 0x9f, 0xcf, 0xe3, 0xff, 0xff},
};

// "counter.xbm?name+options": the count of HttpStatsDir/name, increased
// unless "noinc", drawn inverted (11 rows) with "inv".
int counter_image(int s, HttpRequest& r) {
    if (r.method == METHOD_INCLUDE) return cgi_fail("This function can't be used here");
    std::string_view query(r.query, static_cast<std::size_t>(r.query_length));
    std::size_t blank = query.find_first_of(" \t");
    std::string name(query.substr(0, blank));
    std::string_view options = blank == std::string_view::npos ? std::string_view() : query.substr(blank + 1);
    const bool inverted = options.find("inv") != std::string_view::npos;
    const bool increment = options.find("noinc") == std::string_view::npos;
    // A name that is not a plain one counts as a missing file: 0, nothing made.
    unsigned long count = 0;
    if (plain_counter_name(name)) count = detail::hit_count(name.c_str(), increment, false).value_or(0);

    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%04lu", count);
    http_header_block(s, STATUS_OK, r);
    sock::sock_printf(s, "%s %s%s\n\n", header_name(H_CONTENT_TYPE), "image/", "x-xbitmap");
    sock::sock_set_mode(s, 0);
    const int first = inverted ? 2 : 0;
    const int last = inverted ? 12 : 14;
    sock::sock_printf(s, "#define c_width %d\n#define c_height %d\n", n * 8, last - first + 1);
    sock::sock_puts(s, "static char c_bits[] = {\n");
    for (int row = first; row <= last; ++row) {
        // One row is at most 24 digits of five characters and a comma.
        char line[24 * 5 + 4];
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) {
            std::uint8_t bits = DIGIT_GLYPHS[digits[i] - '0'][row];
            if (inverted) bits = static_cast<std::uint8_t>(~bits);
            at += static_cast<std::size_t>(
                std::snprintf(line + at, sizeof line - at, i + 1 < n ? "0x%02x," : "0x%02x", bits));
        }
        std::snprintf(line + at, sizeof line - at, "%s", row < last ? ",\n" : "};\n");
        sock::sock_puts(s, line);
        kernel::event_wait(nullptr);
    }
    return 0;
}

// A From text or a field value as it is logged: control bytes as %XX, so
// that no form writes a line of its own (or a forged entry's heading).
void append_logged(std::string& out, std::string_view text) {
    constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += ch;
        }
    }
}

// POST /postlog: the form's fields one a line in postlog.dat, after a
// numbered heading with the sender and the date.
int form_log(int s, HttpRequest& r) {
    if (r.method != METHOD_POST) return cgi_fail("Invalid Method");
    if (r.port_index < 0 || r.port_index >= HTTP_PORTS) return cgi_fail("Can't open logfile!");
    const HttpPort& entry = http_ports[r.port_index];
    const char head[3] = {entry.drive, ':', 0};
    r.path[0] = 0;
    if (!path_append(r.path, head) || !path_append(r.path, entry.root ? entry.root : "") ||
        !path_append(r.path, "/postlog.dat")) {
        r.path[0] = 0;
        return cgi_fail("Can't open logfile!");
    }
    std::FILE* f = console::file_open_guarded(r.path, "ab");
    if (!f) return cgi_fail("Can't open logfile!");
    const unsigned long number = detail::hit_count("postlog.cnt", true, true).value_or(0);

    std::string text;
    text.reserve(256);
    char heading[40];
    std::snprintf(heading, sizeof heading, "*** Entry #%lu:\n", number);
    text += heading;
    text += header_name(H_FROM);
    text += ' ';
    if (r.from.present) append_logged(text, r.from.text);
    text += '\n';
    text += header_name(H_DATE);
    text += ' ';
    text += mail::mail_date(http_now());
    text += '\n';
    // Fields one a line: each separator of the form body ends one.
    std::string_view query(r.query, static_cast<std::size_t>(r.query_length));
    for (;;) {
        std::size_t end = query.find(static_cast<char>(FIELD_SEPARATOR));
        append_logged(text, query.substr(0, end));
        if (end == std::string_view::npos) break;
        text += '\n';
        query.remove_prefix(end + 1);
    }
    text += "\n\n\n";
    bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    written = std::fflush(f) == 0 && written;
    written = std::fclose(f) == 0 && written;
    if (!written) return cgi_fail("Can't write logfile!");

    http_header_block(s, STATUS_ACCEPTED, r);
    sock::sock_printf(s, "%s %s%s\n\n", header_name(H_CONTENT_TYPE), "text/", "html");
    sock::sock_puts(s, "<TITLE>Ok</TITLE><H1>POST OK</H1>Your post has been accepted and logged.");
    return 0;
}

struct CgiFunction {
    const char* name;
    int (*run)(int s, HttpRequest& r);
};
constexpr CgiFunction CGI_FUNCTIONS[] = {{"counter.xbm", counter_image}, {"postlog", form_log}};

} // namespace

namespace detail {

void cgi_run(int s, HttpRequest& r, IncludeOutput* out) {
    const bool inside = r.method == METHOD_INCLUDE;
    auto say = [&](const char* message) {
        if (inside && out) {
            out->put("[");
            out->put(message);
            out->put("]");
        } else if (inside) {
            sock::sock_printf(s, "[%s]", message);
        }
    };
    const CgiFunction* found = nullptr;
    for (const CgiFunction& f : CGI_FUNCTIONS)
        if (std::strcmp(f.name, r.url) == 0) found = &f;
    if (!found) {
        char message[160];
        std::snprintf(message, sizeof message, "Cgi function '%s' is not available", r.url);
        if (inside) say(message);
        else http_error_response(s, STATUS_BAD_REQUEST, BODY_BAD, message, r);
        return;
    }
    cgi_error_text[0] = 0;
    if (found->run(s, r) != 0) {
        if (inside) say(cgi_error_text);
        else http_error_response(s, STATUS_INTERNAL_ERROR, BODY_INTERNAL, cgi_error_text, r);
    }
    cgi_error_text[0] = 0;
}

} // namespace detail

void cgi_dispatch(int s, HttpRequest& r) { detail::cgi_run(s, r, nullptr); }

} // namespace quoll::http
