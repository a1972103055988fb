// The web server's pure pieces: URL decoding, request and header lines,
// dates, content types, file paths, access rules and HTML escaping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/http_request.h"

namespace quoll::http {
namespace {

// Feeds fixed inputs to the parsing, formatting and table functions of http_request.h and compares
// the results with literal values, with no socket, process or file involved. Rows of case tables
// are run through one loop, and a failing row prints its input. This helper decodes into a local
// buffer with room for URL_MAX characters and the terminator, and hands the raw result out through
// the optional pointer. It returns the text, or the marker <refused> for a result other than ok,
// so one comparison checks both success and text.
std::string decode(std::string_view in, DecodeMode mode, DecodeResult* result = nullptr) {
    char out[URL_MAX + 1];
    DecodeResult r = url_decode(in, mode, out);
    if (result) *result = r;
    // The buffer is read on ok alone, so the tests assume nothing about what a refusal leaves in
    // it.
    return r == DecodeResult::ok ? std::string(out) : std::string("<refused>");
}

// An empty expected text means the url was accepted and emptied. That differs from a refusal,
// which decode turns into its marker.
struct DecodeCase {
    const char* in;
    const char* out;
};

// Runs of dots and slashes are collapsed, not resolved: "a/%2e%2e/%2e%2e/etc" decodes to
// "a/../../etc", the run "/../../" shrinks to its last "/", and "a/etc" is left. No step leads
// upwards, so the folder "a" stays in the result.
TEST(UrlDecode, PathModeNormalises) {
    const DecodeCase cases[] = {
        {"index.html", "index.html"},
        {"a/../b", "a/b"},          // a run of dots and slashes keeps its last character
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"../etc/passwd", ""},      // a leading dot empties the url
        {"/etc/passwd", ""},
        {"%2e%2e/etc/passwd", ""},
        {"a/%2e%2e/%2e%2e/etc", "a/etc"},
        {"a/..%2f..%2fetc", "a/etc"},
        {"a\\..\\..\\etc", "a/etc"}, // backslashes are separators
        {"a%5c..%5cetc", "a/etc"},
        {"%252e%252e/x", "%2e%2e/x"}, // decoded once only: a name with percent signs
        {"My%20File.TXT", "My File.TXT"},
        {"100%", "100%"},           // a percent sign without two hex digits stays
        {"%zz", "%zz"},
        {"a+b", "a+b"},
        {"c:/x", "c:/x"},
    };
    for (const DecodeCase& c : cases) EXPECT_EQ(decode(c.in, DecodeMode::path), c.out) << c.in;
}

TEST(UrlDecode, RefusesWhatWouldCutOrInject) {
    // A zero byte would end the C string early, so "secret.txt%00.gif" would look like a gif and
    // open "secret.txt". A decoded CR LF could start a header line of its own wherever the url is
    // copied into a reply.
    for (const char* bad : {"secret.txt%00.gif", "a%0d%0aSet-Cookie:x", "a%09b", "a%7f"}) {
        DecodeResult r;
        decode(bad, DecodeMode::path, &r);
        EXPECT_EQ(r, DecodeResult::bad) << bad;
    }
    // Form mode lets line ends through but still refuses the zero byte.
    DecodeResult r;
    decode("a%00b", DecodeMode::form, &r);
    EXPECT_EQ(r, DecodeResult::bad);
    EXPECT_EQ(decode("line%0aend", DecodeMode::form), "line\nend"); // form data may hold line ends
}

// A cut url could name a different file, so one character over the limit has to give too_long in
// both modes, while exactly URL_MAX characters still pass.
TEST(UrlDecode, LongerThanTheLimitIsRefusedNeverCut) {
    std::string at_limit(URL_MAX, 'a');
    EXPECT_EQ(decode(at_limit, DecodeMode::path), at_limit);
    DecodeResult r;
    decode(at_limit + "b", DecodeMode::path, &r);
    EXPECT_EQ(r, DecodeResult::too_long);
    decode(at_limit + "b", DecodeMode::form, &r);
    EXPECT_EQ(r, DecodeResult::too_long);
}

// Form mode turns "+" into a blank and a bare "&" into the byte 0xff. An escaped "%26" becomes a
// real "&", so a value may contain that character without being split there.
TEST(UrlDecode, FormMode) {
    int length = 0;
    char out[URL_MAX + 1];
    ASSERT_EQ(url_decode("a=1+2&b=%26%2B", DecodeMode::form, out, &length), DecodeResult::ok);
    // The literal is in two parts because "\xffb" would be read as one longer hex escape. The
    // length is 5 + 1 + 4 = 10 bytes.
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), "a=1 2\xff" "b=&+");
    EXPECT_EQ(decode("/x/../y", DecodeMode::form), "/x/../y"); // no path rules
}

// Method and full are compared for refused lines too, while url and query count for accepted lines
// alone. Full is 1 when the line named an HTTP version, which decides whether a reply carries a
// status line and headers.
struct LineCase {
    const char* line;
    RequestResult result;
    int method;
    int full;
    const char* url;
    const char* query; // null: none
};

// The leading slash is dropped from the url, and method names match with their case, so "get" is
// unknown. Without a version only a GET with no query is accepted.
TEST(RequestLine, Table) {
    const LineCase cases[] = {
        {"GET / HTTP/1.0", RequestResult::ok, METHOD_GET, 1, "", nullptr},
        {"GET /a/b.html HTTP/1.1", RequestResult::ok, METHOD_GET, 1, "a/b.html", nullptr},
        {"GET /a/b.html", RequestResult::ok, METHOD_GET, 0, "a/b.html", nullptr},
        {"GET", RequestResult::ok, METHOD_GET, 0, "", nullptr},
        {"HEAD /x HTTP/1.0", RequestResult::ok, METHOD_HEAD, 1, "x", nullptr},
        {"POST /postlog HTTP/1.0", RequestResult::ok, METHOD_POST, 1, "postlog", nullptr},
        {"GET /counter.xbm?page.cnt+inv HTTP/1.0", RequestResult::ok, METHOD_GET, 1, "counter.xbm", "page.cnt inv"},
        {"GET /x? HTTP/1.0", RequestResult::ok, METHOD_GET, 1, "x", nullptr}, // an empty query is none
        {"get / HTTP/1.0", RequestResult::unknown_method, METHOD_OTHER, 1, "", nullptr},
        {"DELETE /x HTTP/1.0", RequestResult::unknown_method, METHOD_OTHER, 1, "", nullptr},
        {"HEAD /x", RequestResult::bad_http09, METHOD_HEAD, 0, "", nullptr},
        {"GET /x?y", RequestResult::bad_http09, METHOD_GET, 0, "", nullptr},
        {"HEAD /x?y HTTP/1.0", RequestResult::query_on_head_post, METHOD_HEAD, 1, "", nullptr},
        {"POST /x?y HTTP/1.0", RequestResult::query_on_head_post, METHOD_POST, 1, "", nullptr},
        {"GET /a%00b HTTP/1.0", RequestResult::bad_url, METHOD_GET, 1, "", nullptr},
    };
    for (const LineCase& c : cases) {
        // A fresh request for each row keeps fields set by one line from hiding a field the next
        // line fails to set.
        HttpRequest r;
        EXPECT_EQ(parse_request_line(c.line, r), c.result) << c.line;
        EXPECT_EQ(r.method, c.method) << c.line;
        EXPECT_EQ(r.full_reply, c.full) << c.line;
        // The url and query of a refused line are left unchecked; the empty texts in those rows
        // are fillers.
        if (c.result != RequestResult::ok) continue;
        EXPECT_STREQ(r.url, c.url) << c.line;
        EXPECT_EQ(r.has_query, c.query != nullptr) << c.line;
        if (c.query) {
            EXPECT_STREQ(r.query, c.query) << c.line;
        }
    }
}

// The slash in front is not counted: "/" and URL_MAX characters pass, and one more is refused. The
// query has a limit and a result of its own, so the reply can name the part that was too long.
TEST(RequestLine, LongUrlAndQueryAreRefused) {
    HttpRequest r;
    std::string url(URL_MAX, 'a');
    EXPECT_EQ(parse_request_line("GET /" + url + " HTTP/1.0", r), RequestResult::ok);
    EXPECT_EQ(parse_request_line("GET /" + url + "a HTTP/1.0", r), RequestResult::url_too_long);
    EXPECT_EQ(parse_request_line("GET /x?" + url + "a HTTP/1.0", r), RequestResult::query_too_long);
    EXPECT_STREQ(request_reason(RequestResult::url_too_long), "URL too long");
}

// The line is a temporary that is gone when method_text is read, so the request has to hold its
// own copy. The text is kept although the method is refused, because the 501 page quotes it.
TEST(RequestLine, MethodTextKeptForTheReply) {
    HttpRequest r;
    std::string method(250, 'M');
    EXPECT_EQ(parse_request_line(method + " / HTTP/1.0", r), RequestResult::unknown_method);
    EXPECT_EQ(std::string(r.method_text), method);
}

// The scan gets one character at a time and keeps its place between calls, so a version is found
// behind 300 other characters without the line being stored.
TEST(VersionScan, FindsTheVersionAnywhereInAStreamedLine) {
    VersionScan scan;
    for (char c : std::string(300, 'a') + "  HTTP/1.0") scan.feed(c);
    EXPECT_TRUE(scan.found);
    VersionScan other;
    // Another major version does not count, nor do the pieces of a version with a blank between
    // them.
    for (char c : std::string("GET / HTTP/2.0 HTTP/ 1.")) other.feed(c);
    EXPECT_FALSE(other.found);
}

// Field names match without case. The one request collects the values of successive lines, as it
// does for a real header.
TEST(HeaderLine, Fields) {
    HttpRequest r;
    parse_header_line("content-length: 42", r);
    EXPECT_EQ(r.content_length, 42);
    parse_header_line("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", r);
    // The blank after the colon stays in this field, unlike in From or Referer; parse_http_date
    // accepts a leading blank.
    EXPECT_STREQ(r.if_modified_since.text, " Sun, 06 Nov 1994 08:49:37 GMT");
    parse_header_line("FROM: me@example.org", r);
    EXPECT_STREQ(r.from.text, "me@example.org");
    parse_header_line("Referer: http://x/", r);
    EXPECT_STREQ(r.referer.text, "http://x/");
    parse_header_line("User-Agent: curl/7", r);
    EXPECT_STREQ(r.user_agent.text, "curl/7");
    parse_header_line("Authorization: Basic dXNlcjpwYXNz", r);
    // The scheme word is dropped and the encoded credentials are kept as sent.
    EXPECT_STREQ(r.credentials.text, "dXNlcjpwYXNz");
    parse_header_line("Accept: */*", r); // ignored
}

// "Bas" is shorter than the scheme word that is skipped, so skipping a fixed count would run past
// the line. The present flag still tells an empty field from one that was not sent.
TEST(HeaderLine, ShortValuesStayWithinTheLine) {
    HttpRequest r;
    parse_header_line("Authorization: Bas", r);
    EXPECT_TRUE(r.credentials.present);
    EXPECT_STREQ(r.credentials.text, "");
    parse_header_line("From:", r);
    EXPECT_TRUE(r.from.present);
    EXPECT_STREQ(r.from.text, "");
    parse_header_line("Content-Length: -5", r);
    EXPECT_EQ(r.content_length, 0);
    parse_header_line("Content-Length: 99999999999999999999", r);
    // Twenty digits do not fit a 64-bit integer, so the value has to be capped while it is read,
    // not afterwards.
    EXPECT_EQ(r.content_length, 1000000000L);
}

// The room is taken from the array's type, as the calls pass no size.
TEST(HttpDate, Formats) {
    char text[40];
    format_http_date(784111777, text);
    EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
    format_http_date(0, text);
    EXPECT_STREQ(text, "Thu, 01 Jan 1970 00:00:00 GMT");
    format_http_date(951782400, text); // a leap day
    EXPECT_STREQ(text, "Tue, 29 Feb 2000 00:00:00 GMT");
    // Division in C++ rounds towards zero, so -1 second must be carried to the day before 1970 and
    // second 86399 of it.
    format_http_date(-1, text);
    EXPECT_STREQ(text, "Wed, 31 Dec 1969 23:59:59 GMT");
    format_http_date(253402300800, text); // past the four-digit years
    EXPECT_STREQ(text, "Sat, 01 Jan 10000 00:00:00 GMT");
    char small[8];
    format_http_date(0, small);
    // Seven characters and the terminator fill the eight bytes.
    EXPECT_STREQ(small, "Thu, 01") << "cut to the room";
}

// Because -1 marks a refusal, this table cannot hold a date before 1970; 0 is a real date.
struct DateCase {
    const char* text;
    std::int64_t seconds; // -1: none
};

// Impossible days are refused, not rolled over: 29 Feb 1995 does not become 1 March.
TEST(HttpDate, ReadsTheThreeFormsAndRefusesTheRest) {
    const DateCase cases[] = {
        {" Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"sun, 06 nov 1994 08:49:37 gmt", 784111777},           // month names without case
        {"Sun, 06 Nov 1994 08:49:37 GMT; length=1234", 784111777}, // what follows is ignored
        {"Thu, 01-Jan-05 00:00:00 GMT", 1104537600},              // two-digit years below 70: 2000 on
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", -1},                    // an unknown month is not January
        {"Sun, 06 Nov 1994 08:49", -1},
        {"Sun, 06 Nov 1994", -1},
        {"Sun, 06", -1},
        {"Sun,", -1},
        {"", -1},
        {"Sun Nov  6 08:49:37", -1},
        {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
        {"Sun, 29 Feb 1995 00:00:00 GMT", -1},
        {"Sun, 06 Nov 0500 08:49:37 GMT", -1},
        {"garbage", -1},
    };
    for (const DateCase& c : cases) {
        std::optional<std::int64_t> t = parse_http_date(c.text);
        if (c.seconds < 0) {
            EXPECT_FALSE(t.has_value()) << c.text;
        } else {
            // Reading an empty optional is undefined, so the test has to stop here if there is no
            // date.
            ASSERT_TRUE(t.has_value()) << c.text;
            EXPECT_EQ(*t, c.seconds) << c.text;
        }
    }
}

TEST(HttpDate, EveryPrefixOfADateIsReadWithinItsText) {
    for (std::string full : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"})
    for (std::size_t n = 0; n < full.size(); ++n) {
        // A copy without a terminator after it: a read past the end is caught by the sanitizer.
        std::string cut = full.substr(0, n);
        std::optional<std::int64_t> t = parse_http_date(std::string_view(cut.data(), cut.size()));
        // A cut date is no date, or (once only the zone is missing) the same one.
        if (t) {
            // A cut such as "08:49:3" must not be read as three seconds, which would give
            // 784111743, nor a year cut to "19" as 2019.
            EXPECT_EQ(*t, 784111777) << cut;
        }
    }
}

// The last dot after the last slash starts the extension. As a row matches by prefix, "zip" also
// begins with "z", so the zip row has to win over the shorter one.
TEST(ContentType, ByExtension) {
    struct Case {
        const char* path;
        const char* type; // null: by the content
    } cases[] = {
        {"c:/www/index.html", "text/html"},
        {"c:/www/page.HTM", "text/html"},
        {"c:/www/page.htmlx", "text/html"}, // the extension need only begin with the row's
        {"c:/www/pic.JPG", "image/jpeg"},
        {"c:/www/a.tar.gz", "application/x-gzip"},
        {"c:/www/a.zip", "application/x-zip"},
        {"c:/www/a.z", "application/x-compress"},
        {"c:/www/clip.mov", "video/quicktime"},
        {"c:/www/readme", nullptr},
        {"c:/www.zip/readme", nullptr}, // a dot in a folder's name is no extension
        {"c:/www/file.", nullptr},
        {"c:/www/file.unknown", nullptr},
    };
    for (const Case& c : cases) {
        int row = content_type_row(c.path);
        if (!c.type) {
            EXPECT_EQ(row, -1) << c.path;
            continue;
        }
        // Stops the test before a negative row is used as an index. Rows below FIRST_EXTENSION_ROW
        // are not chosen by extension.
        ASSERT_GE(row, FIRST_EXTENSION_ROW) << c.path;
        EXPECT_EQ(std::string(major_type(content_types[row].major)) + content_types[row].subtype, c.type) << c.path;
    }
    EXPECT_TRUE(is_html_row(content_type_row("x.html")));
    EXPECT_TRUE(is_html_row(content_type_row("x.htm")));
}

// Drive and root are the port's own settings; a drive letter in the url replaces the first but not
// the second.
struct PathCase {
    const char* url;
    char drive;
    const char* root;
    PathResult result;
    const char* path;
};

// An empty root serves the port's own drive whole, which is why a different drive is then
// forbidden. A bare "c:" names the root folder itself and is built without the index name.
TEST(RequestPath, Table) {
    const PathCase cases[] = {
        {"", 'c', "/www", PathResult::index, "c:/www/index.html"},
        {"c:/", 'c', "/www", PathResult::index, "c:/www/index.html"},
        {"d:/", 'c', "/www", PathResult::index, "d:/www/index.html"},
        {"a/b.txt", 'c', "/www", PathResult::built, "c:/www/a/b.txt"},
        {"c:/a/b.txt", 'c', "/www", PathResult::built, "c:/www/a/b.txt"},
        {"c:x", 'c', "/www", PathResult::built, "c:/www/x"},       // never the sibling "/wwwx"
        {"c:.secret", 'c', "/www", PathResult::built, "c:/www/.secret"},
        {"c:", 'c', "/www", PathResult::built, "c:/www"},
        {"d:/x", 'c', "", PathResult::forbidden, ""},              // never another drive whole
        {"d:/", 'c', "", PathResult::forbidden, ""},
        {"c:/x", 'c', "", PathResult::built, "c:/x"},
        {"x", 'c', "", PathResult::built, "c:/x"},
    };
    for (const PathCase& c : cases) {
        char path[PATH_MAX_TEXT + 1];
        char letter = 0;
        EXPECT_EQ(build_request_path(c.url, c.drive, c.root, path, &letter), c.result) << c.url;
        if (c.result != PathResult::forbidden) {
            EXPECT_STREQ(path, c.path) << c.url;
        }
    }
}

TEST(RequestPath, LongerThanTheLimitIsRefusedNeverCut) {
    char path[PATH_MAX_TEXT + 1];
    // The root has 127 - 3 - 1 = 123 characters, so "x" fills the limit exactly and "xy" would
    // need 128.
    std::string root(PATH_MAX_TEXT - 3 - 1, 'r'); // "c:" + root + "/" + "x" = 127
    EXPECT_EQ(build_request_path("x", 'c', root, path, nullptr), PathResult::built);
    EXPECT_EQ(std::strlen(path), static_cast<std::size_t>(PATH_MAX_TEXT));
    EXPECT_EQ(build_request_path("xy", 'c', root, path, nullptr), PathResult::too_long);
    // The buffer held a full path from the call before; it is emptied so that a refused path
    // cannot be opened by mistake.
    EXPECT_STREQ(path, "");
    EXPECT_EQ(build_request_path("", 'c', root, path, nullptr), PathResult::too_long);
    char small[PATH_MAX_TEXT + 1] = "c:/www/";
    EXPECT_TRUE(path_append(small, "index.nhd"));
    std::string full(PATH_MAX_TEXT, 'p');
    // Copies the terminator as well, which fills the array to its last byte.
    std::memcpy(small, full.c_str(), full.size() + 1);
    // An append that does not fit changes nothing.
    EXPECT_FALSE(path_append(small, "x"));
    EXPECT_EQ(std::string(small), full);
}

// Blanks and tabs separate path, realm and credentials, and further words are ignored. Matching
// compares characters, not folder names, so "/private" also covers "privateer".
TEST(AccessRules, ParseAndMatch) {
    EXPECT_FALSE(parse_access_rule("").has_value());
    EXPECT_FALSE(parse_access_rule("# comment").has_value());
    EXPECT_FALSE(parse_access_rule(" \t ").has_value());
    std::optional<AccessRule> rule = parse_access_rule("/private\tStaff  dXNlcjpwYXNz extra\r\n");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->path, "/private");
    EXPECT_EQ(rule->realm, "Staff");
    EXPECT_EQ(rule->credentials, "dXNlcjpwYXNz");
    EXPECT_TRUE(access_rule_matches(*rule, "private/a.html"));
    EXPECT_TRUE(access_rule_matches(*rule, "PRIVATE/a.html")); // prefixes match without case
    EXPECT_TRUE(access_rule_matches(*rule, "privateer"));
    EXPECT_TRUE(access_rule_matches(*rule, "c:/Private/a"));   // the drive form is the same url
    EXPECT_TRUE(access_rule_matches(*rule, "c:private/a"));
    EXPECT_FALSE(access_rule_matches(*rule, "pub/private"));
    EXPECT_FALSE(access_rule_matches(*rule, "priv"));
    // A rule may have a path alone; the empty realm is what tells it from one that asks for
    // credentials.
    std::optional<AccessRule> all = parse_access_rule("/");
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->realm.empty());
    EXPECT_TRUE(access_rule_matches(*all, ""));
    EXPECT_TRUE(access_rule_matches(*all, "anything"));
}

// Both functions hand their output to the callback in pieces, so the sink appends, and out must be
// cleared between calls. Slash and colon stay plain in percent_encode because it is given whole
// paths.
TEST(GeneratedHtml, EscapesAndEncodes) {
    std::string out;
    html_escape("<script>\"a&b\"</script>", [&](std::string_view p) { out += p; });
    EXPECT_EQ(out, "&lt;script&gt;&quot;a&amp;b&quot;&lt;/script&gt;");
    out.clear();
    percent_encode("My File\"<#?%.txt", [&](std::string_view p) { out += p; });
    EXPECT_EQ(out, "My%20File%22%3C%23%3F%25.txt");
    out.clear();
    percent_encode("/c:/Sub/Read_Me-1.TXT~", [&](std::string_view p) { out += p; });
    EXPECT_EQ(out, "/c:/Sub/Read_Me-1.TXT~");
}

// 601 is the server's own code, written to its log for requests that broke off. The not-found
// format supplies the slash itself, so it takes the url without one.
TEST(Tables, Texts) {
    EXPECT_STREQ(status_text(STATUS_BAD_REQUEST), "400 Bad Req.");
    EXPECT_STREQ(status_text(STATUS_TIMED_OUT), "601 Timed Out");
    EXPECT_STREQ(header_name(H_AUTHORIZATION), "Authorization:");
    EXPECT_STREQ(body_format(BODY_NOT_FOUND), "<TITLE>ERROR</TITLE><H1>Not Found</H1>Requested document '/%s' not found.");
}

} // namespace
} // namespace quoll::http
