// The HTTP request record and the pure pieces of the web server: request and
// header lines, URL decoding, dates, content types, paths and access rules.
// Nothing here allocates, opens a file or reads a global.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quoll::http {

constexpr int LINE_SIZE = 256;   // request and header lines: at most 255 characters
constexpr int URL_MAX = 99;      // the URL decoder's input limit
constexpr int PATH_MAX_TEXT = 127; // the built file path
constexpr int HTTP_PORTS = 5;

enum Method : std::int8_t { METHOD_OTHER = -1, METHOD_HEAD = 0, METHOD_GET = 1, METHOD_POST = 2, METHOD_INCLUDE = 3 };

// Status table indexes.
enum Status : std::uint8_t {
    STATUS_OK = 0, STATUS_ACCEPTED = 1, STATUS_NO_CONTENT = 2, STATUS_MOVED = 3, STATUS_FOUND = 4,
    STATUS_NOT_MODIFIED = 5, STATUS_BAD_REQUEST = 6, STATUS_UNAUTHORIZED = 7, STATUS_FORBIDDEN = 8,
    STATUS_NOT_FOUND = 9, STATUS_INTERNAL_ERROR = 10, STATUS_NOT_IMPLEMENTED = 11, STATUS_BUSY = 12,
    STATUS_TIMED_OUT = 13, STATUS_COUNT = 14,
};
const char* status_text(int status);

// Error body indexes.
enum Body : std::uint8_t {
    BODY_MOVED = 0, BODY_BAD = 1, BODY_AUTH = 2, BODY_FORBIDDEN = 3, BODY_NOT_FOUND = 4,
    BODY_INTERNAL = 5, BODY_NOT_IMPLEMENTED = 6, BODY_COUNT = 7,
};
// The body's format; its one "%s", if any, is where the argument goes.
const char* body_format(int body);

// Header names, in table order.
enum HeaderName : std::uint8_t {
    H_CONTENT_TYPE, H_CONTENT_LENGTH, H_MIME_VERSION, H_SERVER, H_LOCATION, H_DATE, H_LAST_MODIFIED,
    H_IF_MODIFIED_SINCE, H_REFERER, H_USER_AGENT, H_FROM, H_WWW_AUTHENTICATE, H_AUTHORIZATION,
    HEADER_NAME_COUNT,
};
const char* header_name(int which);

// A header's text as received; absent until the header is seen.
struct HeaderText {
    bool present = false;
    char text[LINE_SIZE] = {};
};

struct HttpRequest {
    int port_index = -1;
    int method = METHOD_OTHER;
    int full_reply = 0;
    int query_length = 0;
    int status = 0;
    char host_name[LINE_SIZE] = {};
    char method_text[LINE_SIZE] = {};
    char url[URL_MAX + 1] = {};
    bool has_query = false;
    char query[URL_MAX + 1] = {};
    long content_length = 0;
    HeaderText if_modified_since;
    HeaderText from;
    HeaderText referer;
    HeaderText user_agent;
    HeaderText credentials;
    char path[PATH_MAX_TEXT + 1] = {};
    // The modification time of the document being sent, as found when it
    // was opened (a document kept in memory has no file to ask); -1 unknown.
    std::int64_t document_modified = -1;
};

// ---- URL decoding -----------------------------------------------------------------

enum class DecodeMode { path, form };
constexpr unsigned char FIELD_SEPARATOR = 0xFF; // an "&" of a form body

enum class DecodeResult { ok, too_long, bad };
// Decodes in to out (at least URL_MAX + 1 bytes, NUL-terminated). An input of
// more than URL_MAX characters is refused rather than cut. In path mode a
// decoded NUL or other control byte is refused (it would cut the name or
// reach a header line); in form mode it stays data, except that NUL is refused.
DecodeResult url_decode(std::string_view in, DecodeMode mode, std::span<char> out, int* length = nullptr);

// ---- Request and header lines -------------------------------------------------------

enum class RequestResult {
    ok,
    unknown_method,    // 501, body 6 with the method
    bad_http09,        // 400 "Invalid HTTP/0.9 request"
    query_on_head_post, // 400 "Invalid URI for 'HEAD' or 'POST'"
    url_too_long,      // 400 "URL too long"
    query_too_long,    // 400 "Query too long"
    bad_url,           // 400 "Invalid URL"
};
// The reason text that a 400 result gives, or null.
const char* request_reason(RequestResult result);

// The request line, already cut at its first CR or LF, into method, full
// reply, url and query of the request.
RequestResult parse_request_line(std::string_view line, HttpRequest& request);

// True when the whole request line (as streamed, of any length) contains
// " HTTP/1."; used for lines too long for the line buffer.
struct VersionScan {
    int matched = 0;
    bool found = false;
    void feed(char c);
};

// One header line (cut at its line end), into the request's header fields.
void parse_header_line(std::string_view line, HttpRequest& request);
// Whether text begins with prefix, letters of either case alike.
bool starts_without_case(std::string_view text, std::string_view prefix);

// ---- Dates ----------------------------------------------------------------------------

// "%s, %.2d %s %04d %02d:%02d:%02d GMT" of a calendar time, in GMT.
void format_http_date(std::int64_t time, std::span<char> out);
// The three forms an If-Modified-Since may take (RFC 1123, RFC 850 and the
// C library's asctime); none for text that is truncated or not a date.
std::optional<std::int64_t> parse_http_date(std::string_view text);
// Seconds since 1970 of a GMT date; none for fields out of range.
std::optional<std::int64_t> gmt_seconds(int year, int month, int day, int hour, int minute, int second);

// ---- Content types -----------------------------------------------------------------------

struct ContentType {
    const char* extension; // null for the fall-back rows 0 to 2
    std::uint8_t major;
    const char* subtype;
};
constexpr int CONTENT_TYPE_ROWS = 40;
constexpr int FIRST_EXTENSION_ROW = 3;
extern const ContentType content_types[CONTENT_TYPE_ROWS];
const char* major_type(int major);
// The row for a path by its extension (the text after the last '.' of its
// last name), or -1 when it has none or no row matches.
int content_type_row(std::string_view path);
inline bool is_html_row(int row) { return row == 3 || row == 4; }

// ---- File paths ----------------------------------------------------------------------------

enum class PathResult { built, index, forbidden, too_long };
// Builds the file path of a decoded url under drive and root ("%c:%s..."):
// index means the root's index.html was built (url empty or "X:/"). The
// drive letter of a url "X:..." is kept in *drive_used.
PathResult build_request_path(std::string_view url, char drive, std::string_view root, std::span<char> path,
                              char* drive_used);
// Appends text to the NUL-terminated path in place; false (path unchanged)
// when the result would pass PATH_MAX_TEXT.
bool path_append(std::span<char> path, std::string_view text);

// ---- Access rules --------------------------------------------------------------------------

struct AccessRule {
    std::string_view path;        // as written, with its leading '/'
    std::string_view realm;       // empty: nobody
    std::string_view credentials; // empty: nobody with a realm either
};
// One line of the access file; none for an empty or comment line.
std::optional<AccessRule> parse_access_rule(std::string_view line);
// The url as rules see it: without a leading "X:" and then '/'.
std::string_view rule_subject(std::string_view url);
// The rule's path without its leading '/' is a prefix of the subject,
// compared without case.
bool access_rule_matches(const AccessRule& rule, std::string_view url);

// ---- Generated HTML ------------------------------------------------------------------------

// Calls put(piece) for successive pieces of text with &, <, > and " escaped.
template <typename Put> void html_escape(std::string_view text, Put&& put);
// Calls put(piece) with every byte that is not safe in a link as %XX.
template <typename Put> void percent_encode(std::string_view text, Put&& put);

template <typename Put> void html_escape(std::string_view text, Put&& put) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        default: break;
        }
        if (!entity) continue;
        if (i > start) put(text.substr(start, i - start));
        put(std::string_view(entity));
        start = i + 1;
    }
    if (start < text.size()) put(text.substr(start));
}

template <typename Put> void percent_encode(std::string_view text, Put&& put) {
    constexpr char HEX[] = "0123456789ABCDEF";
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '-' || c == '_' || c == '~' || c == ':';
        if (safe) continue;
        if (i > start) put(text.substr(start, i - start));
        char code[3] = {'%', HEX[c >> 4], HEX[c & 15]};
        put(std::string_view(code, 3));
        start = i + 1;
    }
    if (start < text.size()) put(text.substr(start));
}

} // namespace quoll::http
