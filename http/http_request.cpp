// The pure pieces of the web server: request and header lines, URL decoding,
// dates, content types, file paths and access rules.
#include "http/http_request.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quoll::http {

namespace {

// Indexed by the reply's status constant, not by the three-digit code, so the rows must stay in
// the order of those constants.
constexpr const char* STATUS_TEXTS[STATUS_COUNT] = {
    "200 Ok", "202 Accepted", "204 No Content", "301 Moved", "302 Found", "304 Not Modified",
    "400 Bad Req.", "401 Unauthorized", "403 Forbidden", "404 Not Found", "500 Internal Error",
    "501 Not Implemented", "503 Busy", "601 Timed Out",
};

// Each body takes at most one %s, and the moved, bad request, not found, internal error and not
// implemented texts do take one. A caller that formats them has to supply a string for it.
constexpr const char* BODIES[BODY_COUNT] = {
    "<TITLE>MOVED</TITLE><H1>Moved</H1>Requested document moved, <A HREF=\"%s\">click here</A>.",
    "<TITLE>BAD</TITLE><H1>Bad Request</H1>Reason: %s.",
    "<TITLE>AUTH</TITLE><H1>Authorization failed.</H1>",
    "<TITLE>AUTH</TITLE><H1>Forbidden</H1>",
    "<TITLE>ERROR</TITLE><H1>Not Found</H1>Requested document '/%s' not found.",
    "<TITLE>ERROR</TITLE><H1>Internal Error</H1>%s.",
    "<TITLE>ERROR</TITLE><H1>Not Implemented</H1>The method \"%s\" is not supported.",
};

// The names carry their colon but no blank after it. parse_header_line spells the names it knows
// itself, so a change here does not alter what is recognized in a request.
constexpr const char* HEADER_NAMES[HEADER_NAME_COUNT] = {
    "Content-Type:", "Content-Length:", "MIME-version:", "Server:", "Location:", "Date:", "Last-Modified:",
    "If-Modified-Since:", "Referer:", "User-Agent:", "From:", "WWW-Authenticate:", "Authorization:",
};

// Each entry ends in its slash, so the subtype of a content_types row can follow directly: row
// "gif" has major 2 and subtype "gif", giving "image/gif".
constexpr const char* MAJOR_TYPES[] = {"video/", "text/", "image/", "audio/", "application/"};

// Sunday is 0, which the weekday arithmetic in format_http_date counts on.
constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Used both to write dates and to read them in DateReader::month. Both treat a name as exactly
// three characters.
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ASCII only and independent of the locale: bytes above 0x7F come back unchanged, and a negative
// char is no problem as it would be for the <cctype> functions.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The -1 for anything but a hex digit is what lets url_decode tell an escape from a plain '%'.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text too long for the field is cut, and the result is terminated either way. An empty value
// still sets present, so a header sent without a value differs from one that was not sent.
void copy_text(std::string_view text, HeaderText& out) {
    std::size_t n = text.size() < sizeof out.text - 1 ? text.size() : sizeof out.text - 1;
    if (n > 0) std::memcpy(out.text, text.data(), n);
    out.text[n] = 0;
    out.present = true;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day is the last day of its year.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The y - 399 makes the division round down for negative
    // years, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March; the 153 stands for the days in five months from March on. For 1 May the
    // month counts as 2, and (153 * 2 + 2) / 5 gives 61, the 31 days of March plus the 30 of
    // April.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count from 1 March of year 0 to 1970-01-01. For that date era is 4 and doe
    // 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, through the same years that begin in March; the month and year
// are turned back to January ones at the end.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The leap days are taken out before dividing by 365. The last term matters on the final day
    // of an era alone: for doe 146096 it makes 145999 / 365 = 399, where 146000 would give a 400th
    // year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the month with March as 0, so 10 and 11 are January and February, which then belong to
    // the next civil year.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// A reader over the date text that never looks past its end.
struct DateReader {
    std::string_view text;
    // Never goes past text.size(): every step forward follows a check that a character is there.
    // The subtraction in month() and the substr calls rely on that.
    std::size_t at = 0;
    bool more() const { return at < text.size(); }
    // The NUL at the end matches neither a digit nor ':', so callers can test the next character
    // without asking more() first.
    char peek() const { return more() ? text[at] : '\0'; }
    void skip_blanks() {
        while (more() && is_blank(text[at])) ++at;
    }
    // Up to max digits; false when there is none.
    bool number(int max, int& value) {
        int n = 0;
        value = 0;
        while (n < max && more() && is_digit(text[at])) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++n;
        }
        return n > 0;
    }
    // Three letters naming a month; false for anything else.
    bool month(int& value) {
        // at is at most the size, so the unsigned subtraction cannot wrap.
        if (text.size() - at < 3) return false;
        for (int m = 0; m < 12; ++m) {
            if (starts_without_case(text.substr(at, 3), MONTHS[m])) {
                value = m + 1;
                at += 3;
                return true;
            }
        }
        return false;
    }
    // Exactly n digits, so that a cut number is not read as a smaller one.
    bool digits(int n, int& value) {
        // number() stops early at the first character that is no digit, so the distance moved
        // shows whether all n were there: "4:" fails for two digits.
        std::size_t start = at;
        return number(n, value) && at - start == static_cast<std::size_t>(n);
    }
    // The hour may have one digit, minutes and seconds need two: "8:49:37" is read, "08:4:37" is
    // not. Ranges are left to gmt_seconds.
    bool time(int& h, int& mi, int& s) {
        if (!number(2, h) || peek() != ':') return false;
        ++at;
        if (!digits(2, mi) || peek() != ':') return false;
        ++at;
        return digits(2, s);
    }
};

} // namespace

// The size check comes first because the loop indexes text by the prefix's length. An empty prefix
// matches everything, which an access rule for "/" makes use of.
bool starts_without_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

const char* status_text(int status) {
    // An index outside the table falls back to the first row.
    return status >= 0 && status < STATUS_COUNT ? STATUS_TEXTS[status] : STATUS_TEXTS[0];
}

const char* body_format(int body) { return body >= 0 && body < BODY_COUNT ? BODIES[body] : ""; }

const char* header_name(int which) {
    return which >= 0 && which < HEADER_NAME_COUNT ? HEADER_NAMES[which] : "";
}

const char* major_type(int major) {
    // Anything out of range counts as "application/", the last row.
    return major >= 0 && major < 5 ? MAJOR_TYPES[major] : MAJOR_TYPES[4];
}

// Null for results without a reason text, such as ok and unknown_method, so the caller must test
// before printing it.
const char* request_reason(RequestResult result) {
    switch (result) {
    case RequestResult::bad_http09: return "Invalid HTTP/0.9 request";
    case RequestResult::query_on_head_post: return "Invalid URI for 'HEAD' or 'POST'";
    case RequestResult::url_too_long: return "URL too long";
    case RequestResult::query_too_long: return "Query too long";
    case RequestResult::bad_url: return "Invalid URL";
    default: return nullptr;
    }
}

// Decodes one URL or query into out, which must hold URL_MAX + 1 characters whatever the input's
// length. Both out and *length are meant to be used only after ok; *length is 0 otherwise.
DecodeResult url_decode(std::string_view in, DecodeMode mode, std::span<char> out, int* length) {
    if (length) *length = 0;
    if (out.size() < static_cast<std::size_t>(URL_MAX) + 1) return DecodeResult::bad;
    out[0] = 0;
    // The limit is on the text as sent. Decoding never lengthens it, so this one check keeps every
    // later write within out.
    if (in.size() > static_cast<std::size_t>(URL_MAX)) return DecodeResult::too_long;
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        bool decoded = false;
        // A '%' without two hex digits after it is kept as an ordinary character, so "100%" stays
        // "100%".
        if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
            decoded = true;
        }
        // Only characters sent bare have a special meaning. In a form "a+b" becomes "a b", while
        // "a%2Bb" keeps its plus, and "%26" is an '&' inside a value rather than a separator
        // between fields.
        if (mode == DecodeMode::form && !decoded) {
            if (c == '+') c = ' ';
            else if (c == '&') c = static_cast<char>(FIELD_SEPARATOR);
        }
        unsigned char u = static_cast<unsigned char>(c);
        // The result is used as a C string, so a decoded NUL would cut it short. Paths also refuse
        // control characters; forms may hold them, as text fields can contain line ends.
        if (u == 0) return DecodeResult::bad;
        if (mode == DecodeMode::path && (u < 0x20 || u == 0x7F)) return DecodeResult::bad;
        out[n++] = c;
    }
    out[n] = 0;
    if (mode == DecodeMode::path) {
        // Done after decoding and before the dots are looked at, so "%5C" and '\' count as slashes
        // below.
        for (std::size_t i = 0; i < n; ++i)
            if (out[i] == '\\') out[i] = '/';
        // A path starting with a dot or slash becomes the empty name, which build_request_path
        // turns into the index page.
        if (n > 0 && (out[0] == '.' || out[0] == '/')) {
            n = 0;
        } else {
            // A run of dots and slashes keeps only its last character, so
            // neither ".." nor an empty name survives.
            std::size_t k = 0;
            // With "a/../b" the run "/../" shrinks to its last slash, giving "a/b"; "a..b" becomes
            // "a.b". A single dot, as in "index.html", is untouched. Writing in place works
            // because k never passes i.
            for (std::size_t i = 0; i < n; ++i) {
                bool dot_or_slash = out[i] == '.' || out[i] == '/';
                bool next_too = i + 1 < n && (out[i + 1] == '.' || out[i + 1] == '/');
                if (dot_or_slash && next_too) continue;
                out[k++] = out[i];
            }
            n = k;
        }
        out[n] = 0;
    }
    if (length) *length = static_cast<int>(n);
    return DecodeResult::ok;
}

// Fed one character at a time, so the version is found even when it is split between two reads.
// matched carries the progress from call to call, and found stays set once reached.
void VersionScan::feed(char c) {
    static constexpr char PATTERN[] = " HTTP/1.";
    constexpr int LENGTH = sizeof PATTERN - 1;
    if (found) return;
    if (c == PATTERN[matched]) {
        if (++matched == LENGTH) found = true;
    } else {
        // The pattern's only repeated character is its first, a blank.
        matched = c == ' ' ? 1 : 0;
    }
}

// Splits "GET /a.html?x=1 HTTP/1.0" into the method "GET", the url "a.html" and the query "x=1".
// The line is cut at the version first, so neither url nor query can take it in.
RequestResult parse_request_line(std::string_view line, HttpRequest& request) {
    std::size_t version = line.find(" HTTP/1.");
    request.full_reply = version != std::string_view::npos ? 1 : 0;
    if (request.full_reply) line = line.substr(0, version);

    std::size_t method_end = 0;
    while (method_end < line.size() && !is_blank(line[method_end])) ++method_end;
    std::string_view method = line.substr(0, method_end);
    // method_text keeps the word as sent, cut to fit, even for an unknown method; the comparisons
    // below use the uncut word.
    std::size_t mn = method.size() < sizeof request.method_text - 1 ? method.size() : sizeof request.method_text - 1;
    if (mn > 0) std::memcpy(request.method_text, method.data(), mn);
    request.method_text[mn] = 0;

    std::string_view rest = line.substr(method_end);
    bool question = false;
    std::string_view query_text;
    // The split is made before decoding, so an escaped "%3F" stays part of the url.
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        question = true;
        query_text = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    if (method == "GET") request.method = METHOD_GET;
    else if (method == "HEAD") request.method = METHOD_HEAD;
    else if (method == "POST") request.method = METHOD_POST;
    else request.method = METHOD_OTHER;

    // The returns from here to the url leave url, query and has_query as they were, so the caller
    // must not read them after such a result.
    if (request.method == METHOD_OTHER) return RequestResult::unknown_method;
    // Without a version the request is HTTP/0.9, which knows only GET, and here no query either.
    if (!request.full_reply && (request.method != METHOD_GET || line.find('?') != std::string_view::npos))
        return RequestResult::bad_http09;
    // question is set by the '?' alone, so "POST /f?" is refused although its query is empty.
    if (request.full_reply && question && (request.method == METHOD_HEAD || request.method == METHOD_POST))
        return RequestResult::query_on_head_post;

    request.url[0] = 0;
    // rest still begins with the blank and the slash, two characters that are dropped. "GET /"
    // leaves nothing more, and url stays empty.
    if (rest.size() > 2) {
        DecodeResult r = url_decode(rest.substr(2), DecodeMode::path, request.url);
        if (r == DecodeResult::too_long) return RequestResult::url_too_long;
        if (r != DecodeResult::ok) return RequestResult::bad_url;
    }
    request.has_query = false;
    request.query_length = 0;
    // "GET /f?" counts as having no query: has_query becomes true only when there is text after
    // the '?'.
    if (!query_text.empty()) {
        DecodeResult r = url_decode(query_text, DecodeMode::form, request.query, &request.query_length);
        if (r == DecodeResult::too_long) return RequestResult::query_too_long;
        if (r != DecodeResult::ok) return RequestResult::bad_url;
        request.has_query = true;
    }
    return RequestResult::ok;
}

// Takes one header line at a time and stores the few headers the server uses; other lines change
// nothing. When a header is repeated the last one wins.
void parse_header_line(std::string_view line, HttpRequest& request) {
    // The text after a header's name and a number of further characters
    // (empty when the line is shorter).
    auto after = [&](std::string_view name, std::size_t more) {
        std::size_t at = name.size() + more;
        // substr throws when the start is past the end, as it would be for a bare "From:" with one
        // more character to skip: 6 against a size of 5.
        return at <= line.size() ? line.substr(at) : std::string_view();
    };
    if (starts_without_case(line, "Content-Length:")) {
        std::string_view v = after("Content-Length:", 0);
        std::size_t i = 0;
        while (i < v.size() && is_blank(v[i])) ++i;
        long value = 0;
        // Reading stops at the first character that is no digit, so "12x" gives 12, and a value
        // without digits gives 0.
        for (; i < v.size() && is_digit(v[i]); ++i) {
            value = value * 10 + (v[i] - '0');
            if (value > 1000000000L) value = 1000000000L; // far beyond any buffer anyway
        }
        request.content_length = value;
    } else if (starts_without_case(line, "If-Modified-Since:")) {
        // The blank after the colon is kept here; parse_http_date skips leading blanks.
        copy_text(after("If-Modified-Since:", 0), request.if_modified_since);
    } else if (starts_without_case(line, "From:")) {
        copy_text(after("From:", 1), request.from);
    } else if (starts_without_case(line, "Referer:")) {
        copy_text(after("Referer:", 1), request.referer);
    } else if (starts_without_case(line, "User-Agent:")) {
        copy_text(after("User-Agent:", 1), request.user_agent);
    } else if (starts_without_case(line, "Authorization:")) {
        // Seven characters are the length of " Basic ", so what is stored is the encoded part
        // alone.
        copy_text(after("Authorization:", 7), request.credentials);
    }
}

// Every field is checked before any arithmetic, the month first because it indexes DAYS.
// 1970-01-02 00:00:01 gives 1 * 86400 + 1 = 86401.
std::optional<std::int64_t> gmt_seconds(int year, int month, int day, int hour, int minute, int second) {
    if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60)
        return std::nullopt;
    // February has 29 here; the leap test below refuses that day in common years.
    static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > DAYS[month - 1]) return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return std::nullopt;
    // A leap second is accepted but folded into the second before it, so the result stays within
    // the same minute.
    if (second == 60) second = 59;
    std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

void format_http_date(std::int64_t time, std::span<char> out) {
    if (out.empty()) return;
    // Rounds down for times before 1970 too: -1 gives day -1 and second 86399, that is 23:59:59 of
    // the day before, instead of a negative time of day.
    std::int64_t days = time >= 0 ? time / 86400 : -((-time + 86399) / 86400);
    std::int64_t secs = time - days * 86400;
    std::int64_t year = 0;
    unsigned month = 1, day = 1;
    civil_from_days(days, year, month, day);
    // days % 7 lies between -6 and 6, and adding 11 (4 for Thursday plus 7) keeps the sum
    // positive. Day 9075 leaves 3, and 14 % 7 is 0, a Sunday.
    int weekday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    if (year < 0 || year > 9999) {
        // Such years do not fit the four digits of the fixed layout below.
        std::snprintf(out.data(), out.size(), "%s, %.2d %s %04d %02d:%02d:%02d GMT", WEEKDAYS[weekday],
                      static_cast<int>(day), MONTHS[month - 1], static_cast<int>(year),
                      static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
        return;
    }
    // Written by hand: each reply takes one or two.
    char text[32];
    // Holds for values from 0 to 99 only, which is why the year is written as two halves.
    auto two = [](char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(text, WEEKDAYS[weekday], 3);
    std::memcpy(text + 3, ", ", 2);
    two(text + 5, static_cast<int>(day));
    text[7] = ' ';
    std::memcpy(text + 8, MONTHS[month - 1], 3);
    text[11] = ' ';
    two(text + 12, static_cast<int>(year / 100));
    two(text + 14, static_cast<int>(year % 100));
    text[16] = ' ';
    two(text + 17, static_cast<int>(secs / 3600));
    text[19] = ':';
    two(text + 20, static_cast<int>(secs / 60 % 60));
    text[22] = ':';
    two(text + 23, static_cast<int>(secs % 60));
    std::memcpy(text + 25, " GMT", 4);
    // The layout is always 29 characters, as in "Sun, 06 Nov 1994 08:49:37 GMT". A smaller buffer
    // gets the beginning of it, still terminated.
    const std::size_t n = std::min<std::size_t>(29, out.size() - 1);
    std::memcpy(out.data(), text, n);
    out[n] = 0;
}

// Reads the three date forms of HTTP, told apart by what follows the weekday: a digit, or a
// month's name. The weekday is not compared with the date, and text after the last field, such as
// "GMT", is not looked at.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    DateReader r{text};
    r.skip_blanks();
    while (r.more() && !is_blank(r.peek())) ++r.at; // the weekday
    r.skip_blanks();
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (is_digit(r.peek())) {
        // "06 Nov 1994 08:49:37" or "06-Nov-94 08:49:37".
        if (!r.number(2, day) || !r.more()) return std::nullopt;
        // Steps over one separator, whatever it is, so blanks and hyphens are read by the same
        // code.
        ++r.at;
        if (!r.month(month) || !r.more()) return std::nullopt;
        ++r.at;
        if (!r.number(4, year)) return std::nullopt;
        r.skip_blanks();
        if (!r.time(hour, minute, second)) return std::nullopt;
    } else {
        // "Nov  6 08:49:37 1994".
        if (!r.month(month)) return std::nullopt;
        r.skip_blanks();
        if (!r.number(2, day)) return std::nullopt;
        r.skip_blanks();
        if (!r.time(hour, minute, second)) return std::nullopt;
        r.skip_blanks();
        if (!r.digits(4, year)) return std::nullopt;
    }
    // Two-digit years turn at 70: 94 is 1994, 70 is 1970 and 69 is 2069. Values from 100 to 1899
    // are refused.
    if (year >= 1900) {
        // a full year
    } else if (year < 70) {
        year += 2000;
    } else if (year < 100) {
        year += 1900;
    } else {
        return std::nullopt;
    }
    return gmt_seconds(year, month, day, hour, minute, second);
}

// The first three rows have no extension and are reached by index only; the search must start
// after them. Order matters because extensions match by their beginning: "zip" has to stand before
// "z", which would otherwise take it.
const ContentType content_types[CONTENT_TYPE_ROWS] = {
    {nullptr, 4, "octet-stream"}, {nullptr, 1, "plain"}, {nullptr, 4, "x-www-form-urlencoded"},
    {"html", 1, "html"}, {"htm", 1, "html"}, {"avi", 0, "x-msvideo"}, {"qt", 0, "quicktime"},
    {"mov", 0, "quicktime"}, {"mpeg", 0, "mpeg"}, {"mpg", 0, "mpeg"}, {"rtx", 1, "richtext"},
    {"xpm", 2, "x-xpixmap"}, {"xbm", 2, "x-xbitmap"}, {"rgb", 2, "x-rgb"}, {"ppm", 2, "x-portable-pixmap"},
    {"pgm", 2, "x-portable-graymap"}, {"pbm", 2, "x-portable-bitmap"}, {"pnm", 2, "x-portable-anymap"},
    {"ras", 2, "x-cmu-raster"}, {"tiff", 2, "tiff"}, {"tif", 2, "tiff"}, {"jpeg", 2, "jpeg"},
    {"jpg", 2, "jpeg"}, {"gif", 2, "gif"}, {"wav", 3, "x-wav"}, {"aiff", 3, "x-aiff"}, {"aif", 3, "x-aiff"},
    {"au", 3, "basic"}, {"snd", 3, "basic"}, {"tar", 4, "x-tar"}, {"man", 4, "x-trof-man"},
    {"rtf", 4, "rtf"}, {"eps", 4, "postscript"}, {"ps", 4, "postscript"}, {"sit", 4, "x-stuffit"},
    {"hqx", 4, "mac-binhex40"}, {"fif", 4, "fractals"}, {"zip", 4, "x-zip"}, {"gz", 4, "x-gzip"},
    {"z", 4, "x-compress"},
};

// The name is cut off at the last slash first, so a dot in a directory, as in "a.b/readme", is not
// taken for an extension. The extension need only begin with a row's text, so "html5" is found as
// "html".
int content_type_row(std::string_view path) {
    std::size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return -1;
    std::string_view extension = name.substr(dot + 1);
    for (int row = FIRST_EXTENSION_ROW; row < CONTENT_TYPE_ROWS; ++row)
        if (starts_without_case(extension, content_types[row].extension)) return row;
    return -1;
}

// path must already hold a terminated string. Nothing is written when the text does not fit, so a
// failed call leaves path as it was.
bool path_append(std::span<char> path, std::string_view text) {
    std::size_t n = std::strlen(path.data());
    if (n + text.size() > static_cast<std::size_t>(PATH_MAX_TEXT) || n + text.size() + 1 > path.size()) return false;
    if (!text.empty()) std::memcpy(path.data() + n, text.data(), text.size());
    path[n + text.size()] = 0;
    return true;
}

// Joins drive, root and url: "img/a.gif" with drive 'c' and root "/www" becomes
// "c:/www/img/a.gif", and "d:/x" becomes "d:/www/x". On too_long or forbidden, path is an empty
// string.
PathResult build_request_path(std::string_view url, char drive, std::string_view root, std::span<char> path,
                              char* drive_used) {
    if (path.empty()) return PathResult::too_long;
    path[0] = 0;
    bool drive_form = url.size() >= 2 && is_letter(url[0]) && url[1] == ':';
    char letter = drive_form ? url[0] : drive;
    if (drive_used) *drive_used = letter;
    // Another drive is served only below the port's root, never whole.
    if (drive_form && letter != drive && root.empty()) return PathResult::forbidden;
    char head[3] = {letter, ':', 0};
    // The bare root of a drive named in the url, "d:/", gets the index page just as an empty url
    // does.
    bool index = url.empty() || (drive_form && url.substr(2) == "/");
    bool ok = path_append(path, head) && path_append(path, root);
    if (index) {
        ok = ok && path_append(path, "/index.html");
    } else if (drive_form) {
        std::string_view rest = url.substr(2);
        // "X:name" is a name below the root, never a sibling of it.
        if (!rest.empty() && rest[0] != '/') ok = ok && path_append(path, "/");
        ok = ok && path_append(path, rest);
    } else {
        ok = ok && path_append(path, "/") && path_append(path, url);
    }
    // Once one append fails, ok keeps the later ones from running, and the partial path is cleared
    // so that it cannot be opened by mistake.
    if (!ok) {
        path[0] = 0;
        return PathResult::too_long;
    }
    return index ? PathResult::index : PathResult::built;
}

// Yields up to three words of a rule line, the ones not given being empty; further words are
// ignored. Comment lines have their '#' as the very first character.
std::optional<AccessRule> parse_access_rule(std::string_view line) {
    // Line ends are not blanks to is_blank and would otherwise stick to the last word.
    if (std::size_t end = line.find_first_of("\r\n"); end != std::string_view::npos) line = line.substr(0, end);
    if (line.empty() || line[0] == '#') return std::nullopt;
    // These are views into line, not copies, so the line's buffer has to stay unchanged while they
    // are in use.
    std::string_view words[3];
    int count = 0;
    std::size_t i = 0;
    while (count < 3) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        words[count++] = line.substr(start, i - start);
    }
    if (count == 0) return std::nullopt;
    return AccessRule{words[0], words[1], words[2]};
}

// Takes off the drive and one slash, so that "c:/private/a" and "private/a" are judged by the same
// rules.
std::string_view rule_subject(std::string_view url) {
    if (url.size() >= 2 && is_letter(url[0]) && url[1] == ':') {
        url.remove_prefix(2);
        if (!url.empty() && url[0] == '/') url.remove_prefix(1);
    }
    return url;
}

// A plain prefix match without regard to case: the rule path "/priv" covers "priv/a", "PRIV/a" and
// also "private/a". A path of "/" or an empty one covers every url.
bool access_rule_matches(const AccessRule& rule, std::string_view url) {
    std::string_view p = rule.path;
    if (!p.empty() && p[0] == '/') p.remove_prefix(1);
    return starts_without_case(rule_subject(url), p);
}

} // namespace quoll::http
