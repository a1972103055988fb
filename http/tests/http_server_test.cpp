// The HTTP server on the real kernel and socket layer: each request is
// served by its own "HTTP Server" process over a local socket pair, from a
// document root in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "http/http_server.h"
#include "http/tests/http_test_env.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/local_pair.h"

namespace quoll::http {
namespace {

namespace fs = std::filesystem;

// Sends requests to the server and checks replies, access rules, logs, counters, limits, time-outs
// and the console commands. Most tests write files, call get or exchange and compare the reply;
// those that need several connections or a stalled client open socket pairs, start server
// processes and let them run by hand. Settings and port entries are globals which the tests change
// directly. The clock and the file times are fixed, so dates can be literal text. The include
// processor is not installed here, so HTML is sent as it is and queries are answered as unknown
// functions. Two further fixtures add running timers and console commands.
constexpr const char* DATE = "Date: Sun, 09 Sep 2001 01:46:40 GMT\r\n";
constexpr const char* HEAD_LINES = "MIME-version: 1.0\r\nServer: VEX/QUOLL\r\n";
// Kept out of status_block because error pages, listings and 304 replies do not carry it; the date
// is that of files made by write_file.
constexpr const char* LAST_MODIFIED = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
// The same encoded text goes into the access file's rule and into the Authorization header.
constexpr const char* CREDENTIALS = "dXNlcjpwYXNz"; // user:pass

using namespace quoll::http::testing;

// Gives the lines that open a full reply and stops before the empty line, so that a caller can add
// further headers. A 304 reply, for example, is this block and one "\r\n".
std::string status_block(const char* status) { return std::string("HTTP/1.0 ") + status + "\r\n" + DATE + HEAD_LINES; }

// The server fixture with a way to read the access log.
class HttpServerTest : public HttpRootTest {
protected:
    std::string access_log() {
        // Log lines are written together when the server next waits.
        platform::file_appends_flush();
        std::string all;
        // Joins the files of the log folder in whatever order the host lists them. With the clock
        // fixed the records fall on one day and so into one file.
        for (const auto& e : fs::directory_iterator(dir / "hlogs")) all += read_file(e.path());
        return all;
    }
};

TEST_F(HttpServerTest, FullReplyForAFile) {
    write_file("hello.txt", "hello\n");
    // The length of 6 counts the line end of "hello\n".
    EXPECT_EQ(get("/hello.txt"), status_block("200 Ok") + LAST_MODIFIED +
                                     "Content-Type: text/plain\r\nContent-Length: 6\r\n\r\nhello\n");
    // An HTTP/1.1 request is answered as HTTP/1.0.
    EXPECT_EQ(exchange("GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 17), "HTTP/1.0 200 Ok\r\n");
}

TEST_F(HttpServerTest, Http09GetsTheFileAlone) {
    write_file("hello.txt", "hello\n");
    // A request line without a version gets the file's bytes with no status line or headers; a
    // bare LF ends the line as well as CR LF does.
    EXPECT_EQ(exchange("GET /hello.txt\r\n"), "hello\n");
    EXPECT_EQ(exchange("GET /hello.txt\n"), "hello\n");
}

TEST_F(HttpServerTest, HeadSendsTheHeadersOnly) {
    write_file("hello.txt", "hello\n");
    // The headers are those of the GET, with a length of 6 although no body follows.
    EXPECT_EQ(exchange("HEAD /hello.txt HTTP/1.0\r\n\r\n"),
              status_block("200 Ok") + LAST_MODIFIED + "Content-Type: text/plain\r\nContent-Length: 6\r\n\r\n");
}

// The name decides where it has a known extension, regardless of case. "readme" and "blob" have
// none, so their type has to come from their contents.
TEST_F(HttpServerTest, ContentTypes) {
    struct Case {
        const char* name;
        std::string content;
        const char* type;
        // Whether a Content-Length is expected.
        bool length;
    } cases[] = {
        {"a.gif", "GIF89a", "image/gif", true},
        {"page.HTMLX", "<p>x</p>", "text/html", false}, // HTML: no Content-Length
        {"readme", "plain text\n", "text/plain", true},
        {"blob", std::string("\x01\x02\x80\xff", 4), "application/octet-stream", true},
        {"song.wav", "RIFF", "audio/x-wav", true},
    };
    for (const Case& c : cases) {
        write_file(c.name, c.content);
        std::string headers = status_block("200 Ok") + LAST_MODIFIED + "Content-Type: " + c.type + "\r\n";
        if (c.length) headers += "Content-Length: " + std::to_string(c.content.size()) + "\r\n";
        EXPECT_EQ(get(std::string("/") + c.name), headers + "\r\n" + c.content) << c.name;
    }
}

TEST_F(HttpServerTest, DirectoryListingByteForByte) {
    write_file("list/Read Me.TXT", "hello");
    write_file("list/.hidden", "x");
    fs::create_directories(www / "list/Sub");
    // Making the folder gave it the present time; it is set back so that its row shows a known
    // date.
    set_time(www / "list/Sub", FILE_TIME);
    std::time_t t = FILE_TIME;
    std::tm local{};
    // The listing shows local dates, so the expected one is converted the same way and the test
    // holds in whatever time zone it runs.
    localtime_r(&t, &local);
    char date[16];
    std::strftime(date, sizeof date, "%d %b %Y", &local);
    // The name is right-aligned in 13 columns, two blanks before the 11 letters of "Read Me.TXT".
    // Its blank is %20 in the link but stays a blank in the shown text. The file ".hidden" has no
    // row.
    std::string expected = status_block("200 Ok") + "Content-Type: text/html\r\n\r\n" +
                           "<TITLE>Dir</TITLE><H2>Directory of \"c:/list/\"</H2>\r\n<PRE>\r\n" +
                           "      <a href=\"..\">Parent Directory</a>\r\n" +
                           "[FILE]<a href=\"/c:/list/Read%20Me.TXT\">  Read Me.TXT</a>              5 bytes   " +
                           date + "\r\n" +
                           "[DIR] <a href=\"/c:/list/Sub/\">          Sub</a>              0 bytes   " + date +
                           "\r\n</PRE>\r\n";
    EXPECT_EQ(get("/list/"), expected);
    // The links lead back to the names in their host case.
    EXPECT_EQ(get("/c:/list/Read%20Me.TXT").substr(0, 17), "HTTP/1.0 200 Ok\r\n");
    EXPECT_EQ(exchange("HEAD /list/ HTTP/1.0\r\n\r\n"), status_block("200 Ok") + "Content-Type: text/html\r\n\r\n");
}

TEST_F(HttpServerTest, ListingEscapesNamesAndGoesOutWhole) {
    // Far longer than the 13 columns for names; it has to appear uncut both in the link and in the
    // text.
    std::string long_name(200, 'n');
    write_file("odd/<b>&\"x\".txt", "1");
    write_file("odd/" + long_name, "2");
    std::string page = get("/odd/");
    // The link is percent-encoded and the shown text is HTML-escaped. The two padding blanks show
    // that the width counts the name's own 11 characters, not the longer escaped form.
    EXPECT_NE(page.find("<a href=\"/c:/odd/%3Cb%3E%26%22x%22.txt\">  &lt;b&gt;&amp;&quot;x&quot;.txt</a>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<a href=\"/c:/odd/" + long_name + "\">" + long_name + "</a>"), std::string::npos);
    // Finding the last eight bytes in place shows that the long row did not cut the page short.
    EXPECT_EQ(page.substr(page.size() - 8), "</PRE>\r\n");
}

TEST_F(HttpServerTest, DirectoryWithoutSlashIsFound) {
    fs::create_directories(www / "docs");
    std::string location = "http://quoll.test:8080/docs/";
    // The browser is sent to the address with the slash, built from the host name and the port;
    // without the slash, relative links in the folder's page would resolve against its parent.
    EXPECT_EQ(get("/docs"), status_block("302 Found") + "Location: " + location + "\r\n" +
                                "Content-Type: text/html\r\n\r\n" +
                                "<TITLE>MOVED</TITLE><H1>Moved</H1>Requested document moved, <A HREF=\"" + location +
                                "\">click here</A>.");
}

TEST_F(HttpServerTest, IndexFilesInOrder) {
    // Four files with different contents, so the reply itself tells which one was chosen.
    write_file("index.html", "root html");
    write_file("index.nhd", "root nhd");
    write_file("sub/index.html", "sub html");
    write_file("sub/index.nhd", "sub nhd");
    // The root tries index.html first; a sub-directory index.nhd, sent bare.
    EXPECT_EQ(get("/"), status_block("200 Ok") + LAST_MODIFIED + "Content-Type: text/html\r\n\r\nroot html");
    // The .nhd file goes out without status line or headers even though the request was HTTP/1.0.
    EXPECT_EQ(get("/sub/"), "sub nhd");
    // The log shows such a reply as HTTP 0.9, in keeping with the missing headers.
    EXPECT_NE(access_log().find("URL: /sub/\nHTTP: 0.9\n"), std::string::npos);
    fs::remove(www / "index.html");
    // With index.html gone the root falls back on index.nhd; further down the sub-directory falls
    // back the other way, with full headers again.
    EXPECT_EQ(get("/"), "root nhd");
    fs::remove(www / "sub/index.nhd");
    std::string sub = get("/sub/");
    EXPECT_EQ(sub.substr(0, 17), "HTTP/1.0 200 Ok\r\n");
    EXPECT_EQ(sub.substr(sub.size() - 8), "sub html");
}

TEST_F(HttpServerTest, NotModified) {
    write_file("a.txt", "abc");
    write_file("p.html", "<p>");
    auto since = [](const char* date) { return std::string("If-Modified-Since: ") + date + "\r\n"; };
    // A 304 reply has neither Last-Modified nor a content type, just the common headers and the
    // empty line.
    std::string not_modified = status_block("304 Not Modified") + "\r\n";
    // Equal time: not newer, in all three forms.
    for (const char* date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(get("/a.txt", since(date)), not_modified) << date;
    // One second before the file's time, so the file is newer and is sent.
    EXPECT_EQ(get("/a.txt", since("Sun, 06 Nov 1994 08:49:36 GMT")).substr(0, 17), "HTTP/1.0 200 Ok\r\n");
    // Unreadable or cut dates are no header; an unknown month is not January.
    for (const char* date : {"Sun, 06 Nov 1994 08:4", "garbage", "Sun, 06 Xyz 2030 08:49:37 GMT"})
        EXPECT_EQ(get("/a.txt", since(date)).substr(0, 17), "HTTP/1.0 200 Ok\r\n") << date;
    // HTML is always sent while "always" is on; HEAD always gets the headers.
    EXPECT_EQ(get("/p.html", since("Sun, 06 Nov 1994 08:49:37 GMT")).substr(0, 17), "HTTP/1.0 200 Ok\r\n");
    EXPECT_EQ(exchange("HEAD /a.txt HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n")
                  .substr(0, 17),
              "HTTP/1.0 200 Ok\r\n");
    // With the setting off, HTML is compared by date like other files.
    http_always = 0;
    EXPECT_EQ(get("/p.html", since("Sun, 06 Nov 1994 08:49:37 GMT")), not_modified);
}

TEST_F(HttpServerTest, BasicAuthorization) {
    write_file("private/a.txt", "secret");
    write_file("public/b.txt", "open");
    // A rule is a path prefix, a realm and the credentials that open it. The last rule is "/"
    // alone, which matches what the first left over.
    access(std::string("# rules\n/PRIVATE Staff ") + CREDENTIALS + "\n/\n");
    std::string refused = status_block("401 Unauthorized") + "WWW-Authenticate: Basic realm=\"Staff\"\r\n" +
                          "Content-Type: text/html\r\n\r\n<TITLE>AUTH</TITLE><H1>Authorization failed.</H1>";
    EXPECT_EQ(get("/private/a.txt"), refused);
    EXPECT_EQ(get("/Private/a.txt"), refused); // prefixes match without case
    // The drive prefix in the URL must not lead round the rule for the same folder.
    EXPECT_EQ(get("/c:/private/a.txt"), refused);
    // Other credentials get the same reply as none at all.
    EXPECT_EQ(get("/private/a.txt", "Authorization: Basic d3Jvbmc6d3Jvbmc=\r\n"), refused);
    std::string ok = get("/private/a.txt", std::string("Authorization: Basic ") + CREDENTIALS + "\r\n");
    EXPECT_EQ(ok.substr(0, 17), "HTTP/1.0 200 Ok\r\n");
    EXPECT_EQ(ok.substr(ok.size() - 6), "secret");
    // The first matching rule decides: "/" with no realm refuses the rest.
    EXPECT_EQ(get("/public/b.txt"), status_block("403 Forbidden") +
                                        "Content-Type: text/html\r\n\r\n<TITLE>AUTH</TITLE><H1>Forbidden</H1>");
}

TEST_F(HttpServerTest, WithoutAnAccessFileEveryRequestIsForbidden) {
    write_file("a.txt", "abc");
    // The fixture provides an access file that lets requests through; with it gone nothing is
    // allowed, and there is no realm to ask a password for, hence 403 and not 401.
    fs::remove(dir / "access.www");
    EXPECT_EQ(get("/a.txt"), status_block("403 Forbidden") +
                                 "Content-Type: text/html\r\n\r\n<TITLE>AUTH</TITLE><H1>Forbidden</H1>");
    // An HTTP/0.9 request gets the error page's body without headers.
    EXPECT_EQ(exchange("GET /a.txt\r\n"), "<TITLE>AUTH</TITLE><H1>Forbidden</H1>");
}

// The access file is read again once it changes, even to the same size and
// modification time, after requests that found it unchanged.
TEST_F(HttpServerTest, ARewrittenAccessFileTakesEffect) {
    write_file("a.txt", "abc");
    access("# all!\n");
    const fs::path file = dir / "access.www";
    // Both versions of the file get this time, and "# all!\n" and "/a.txt\n" are seven bytes each,
    // so neither size nor time tells them apart.
    set_time(file, FILE_TIME);
    // Old enough that the server may keep what it read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The second request finds the file unchanged and may be answered from what was kept.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/a.txt").substr(0, 17), "HTTP/1.0 200 Ok\r\n") << i;
    // A prefix without a realm refuses the file outright.
    access("/a.txt\n");
    set_time(file, FILE_TIME);
    EXPECT_EQ(get("/a.txt").substr(0, 22), "HTTP/1.0 403 Forbidden");
    fs::remove(file);
    // A removed file must not leave its last rules in force, neither the refusing nor the allowing
    // ones.
    EXPECT_EQ(get("/a.txt").substr(0, 22), "HTTP/1.0 403 Forbidden");
    access("# all!\n");
    EXPECT_EQ(get("/a.txt").substr(0, 17), "HTTP/1.0 200 Ok\r\n");
}

// Small documents are kept in memory between requests: every change the
// host tells of is served from the next request on, even a rewrite of the
// same size and time.
TEST_F(HttpServerTest, AKeptDocumentFollowsEveryChange) {
    // Fetches a URL and drops the headers; a reply without an empty line is returned whole.
    auto body = [this](const char* url) {
        std::string reply = get(url);
        std::size_t end = reply.find("\r\n\r\n");
        return end == std::string::npos ? reply : reply.substr(end + 4);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        // Compared with the beginning of the body, because an error page goes on after its title.
        const char* now;
    };
    // The old and new texts are three bytes long, so a change of length cannot give the rewrite
    // away. The last row moves the whole folder aside and puts another in its place.
    const Case cases[] = {
        {"rewritten alike", [&] { write_file("d/k.txt", "new"); }, "new"},
        {"removed", [&] { fs::remove(www / "d/k.txt"); }, "<TITLE>ERROR</TITLE>"},
        {"replaced", [&] { write_file("d/n.txt", "rep"); fs::rename(www / "d/n.txt", www / "d/k.txt"); }, "rep"},
        {"folder moved", [&] { fs::rename(www / "d", www / "e"); }, "<TITLE>ERROR</TITLE>"},
        {"folder replaced", [&] { fs::rename(www / "d", www / "e"); write_file("d/k.txt", "fld"); }, "fld"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Earlier cases leave one or both folders behind. The form with an error_code does not
        // throw.
        fs::remove_all(www / "d", ec);
        fs::remove_all(www / "e", ec);
        write_file("d/k.txt", "old");
        // Fetched twice so that the change below meets a document already kept in memory.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(body("/d/k.txt"), "old") << c.what;
        c.change();
        EXPECT_EQ(body("/d/k.txt").substr(0, std::strlen(c.now)), c.now) << c.what;
    }
    // A write through a mapping (its file still open) is told by no notice:
    // taken within a second.
    write_file("d/k.txt", "old");
    EXPECT_EQ(body("/d/k.txt"), "old");
    // Opened for reading and writing, which a shared writable mapping requires.
    const int fd = ::open((www / "d/k.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 3, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    // Takes in the notices still waiting from write_file, so that they cannot stand in for one
    // about the write that follows.
    platform::poll_run(0);
    std::memcpy(map, "map", 3);
    platform::poll_run(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The pause before this is 1.1 s, just over the second within which a silent change has to be
    // noticed.
    EXPECT_EQ(body("/d/k.txt"), "map");
    ::munmap(map, 3);
    ::close(fd);
    // Larger ones are streamed from the file, whole.
    write_file("big.txt", std::string(40000, 'b'));
    // Too large to be kept in memory; the comparison covers all 40,000 bytes.
    EXPECT_EQ(body("/big.txt"), std::string(40000, 'b'));
}

TEST_F(HttpServerTest, ARuleWithoutCredentialsAllowsNobody) {
    write_file("x/a.txt", "abc");
    // The rule names a realm but no credentials. The request below sends empty ones, and empty
    // against empty must not count as a match.
    access("/x Realm\n");
    EXPECT_EQ(get("/x/a.txt", "Authorization: Basic \r\n").substr(0, 25), "HTTP/1.0 401 Unauthorized");
}

TEST_F(HttpServerTest, LinksAreCheckedAsWhatTheyLeadTo) {
    write_file("private/a.txt", "secret");
    fs::create_directories(www / "public");
    // A link inside the root from an open folder to a protected one.
    fs::create_symlink(www / "private", www / "public/door");
    access(std::string("/private Staff ") + CREDENTIALS + "\n");
    // The rule names "/private" and the URL does not, so it can apply only if the link is resolved
    // before the rules are looked at. Checked by its URL, the file would match no rule and be
    // sent.
    EXPECT_EQ(get("/public/door/a.txt").substr(0, 25), "HTTP/1.0 401 Unauthorized");
}

TEST_F(HttpServerTest, ErrorBodies) {
    EXPECT_EQ(get("/missing.txt"), status_block("404 Not Found") + "Content-Type: text/html\r\n\r\n" +
                                       "<TITLE>ERROR</TITLE><H1>Not Found</H1>Requested document '/missing.txt' "
                                       "not found.");
    // In an HTTP/0.9 reply the status line and headers are left out, but the empty line before the
    // body remains.
    EXPECT_EQ(exchange("GET /missing.txt\r\n"),
              "\r\n<TITLE>ERROR</TITLE><H1>Not Found</H1>Requested document '/missing.txt' not found.");
    // Methods are compared with case, and the reply quotes the method as it was sent.
    EXPECT_EQ(exchange("get / HTTP/1.0\r\n\r\n"),
              status_block("501 Not Implemented") + "Content-Type: text/html\r\n\r\n" +
                  "<TITLE>ERROR</TITLE><H1>Not Implemented</H1>The method \"get\" is not supported.");
    // The part that the refusals of a malformed request have in common; the reason follows.
    std::string bad = status_block("400 Bad Req.") + "Content-Type: text/html\r\n\r\n" +
                      "<TITLE>BAD</TITLE><H1>Bad Request</H1>Reason: ";
    // HTTP/0.9 knows no method but GET.
    EXPECT_EQ(exchange("POST /x\r\n"), "\r\n<TITLE>BAD</TITLE><H1>Bad Request</H1>Reason: Invalid HTTP/0.9 request.");
    EXPECT_EQ(exchange("HEAD /x\r\n"), "\r\n"); // no body for HEAD
    EXPECT_EQ(exchange("HEAD /x?y HTTP/1.0\r\n\r\n"), status_block("400 Bad Req.") + "\r\n");
    EXPECT_EQ(exchange("POST /x?y HTTP/1.0\r\n\r\n"), bad + "Invalid URI for 'HEAD' or 'POST'.");
    // Without a length the server could not tell where the body ends.
    EXPECT_EQ(exchange("POST /x HTTP/1.0\r\n\r\n"), bad + "POST request w/o Content-Length.");
    // A known function in the include tests, but not here, where the hooks were not installed.
    EXPECT_EQ(get("/counter.xbm?page.cnt+inv"), bad + "Cgi function 'counter.xbm' is not available.");
    EXPECT_EQ(exchange("POST /postlog HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1&b=2"),
              bad + "Cgi function 'postlog' is not available.");
}

TEST_F(HttpServerTest, QuotedTextIsEscaped) {
    // The URL is sent encoded and decoded by the server, so the error page has to escape the
    // decoded text before quoting it.
    std::string page = get("/%3Cscript%3Ealert(1)%3C/script%3E");
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("'/&lt;script&gt;alert(1)&lt;/script&gt;' not found."), std::string::npos) << page;
    // A method of 105 characters, which the page has to quote in full as well as escaped.
    std::string method = "<img>" + std::string(100, 'M');
    page = exchange(method + " / HTTP/1.0\r\n\r\n");
    EXPECT_NE(page.find("The method \"&lt;img&gt;" + std::string(100, 'M') + "\" is not supported."),
              std::string::npos);
}

TEST_F(HttpServerTest, OverlongLinesGetAClearReply) {
    std::string bad = status_block("400 Bad Req.") + "Content-Type: text/html\r\n\r\n" +
                      "<TITLE>BAD</TITLE><H1>Bad Request</H1>Reason: ";
    // A 300-character method: the line is read to its end and refused whole.
    EXPECT_EQ(exchange(std::string(300, 'M') + " / HTTP/1.0\r\n\r\n"), bad + "Request line too long.");
    // The line is too long to keep, yet the reply still takes the form of its version: no headers
    // here, a full reply for the long method with HTTP/1.0 above.
    EXPECT_EQ(exchange("GET /" + std::string(400, 'a') + "\r\n"),
              "\r\n<TITLE>BAD</TITLE><H1>Bad Request</H1>Reason: Request line too long.");
    // The request line fits, but its URL of 101 characters does not.
    EXPECT_EQ(get("/" + std::string(100, 'a')), bad + "URL too long.");
    // 255 characters and the line end fit; one more does not.
    write_file("a.txt", "abc");
    // "GET /a.txt?" has 11 characters and " HTTP/1.0" has 9, which leaves 235 for the query to
    // make 255 in all.
    std::string fits = "GET /a.txt?" + std::string(255 - 11 - 9, 'q') + " HTTP/1.0";
    ASSERT_EQ(fits.size(), 255u);
    // Being refused for its query shows that the line itself was accepted.
    EXPECT_NE(exchange(fits + "\r\n\r\n").find("Reason: Query too long."), std::string::npos);
    // Puts a 'q' in front of the rest of the line above, which makes 256 characters, one too many.
    EXPECT_NE(exchange("GET /a.txt?q" + fits.substr(11) + "\r\n\r\n").find("Reason: Request line too long."),
              std::string::npos);
    // An overlong header is dropped whole; the request goes on.
    std::string reply = get("/a.txt", "X-Long: " + std::string(600, 'x') + "\r\nFrom: me\r\n");
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 Ok\r\n");
    // The From header came after the overlong one; its record shows that reading went on at the
    // right place.
    EXPECT_NE(access_log().find("From: me\n"), std::string::npos);
}

TEST_F(HttpServerTest, PostBodyIsReadNoFurtherThanItsBuffer) {
    std::string bad = status_block("400 Bad Req.") + "Content-Type: text/html\r\n\r\n" +
                      "<TITLE>BAD</TITLE><H1>Bad Request</H1>Reason: ";
    // Just 300 of the announced 100,000 bytes are sent, so the reply must not wait for the
    // remainder.
    std::string body(300, 'b');
    EXPECT_EQ(exchange("POST /postlog HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + body), bad + "Query too long.");
}

TEST_F(HttpServerTest, PathConfinement) {
    const std::string secret = "TOP SECRET";
    std::ofstream(dir / "secret.txt") << secret;
    // A neighbour whose name begins with the root's. "/c:.secret/s.txt" would reach it if the text
    // after the drive were joined to the root without a slash.
    fs::create_directories(dir / "www.secret");
    std::ofstream(dir / "www.secret/s.txt") << secret;
    fs::create_symlink(dir, www / "out");
    fs::create_symlink(dir / "secret.txt", www / "leak.txt");
    write_file("a/b.txt", "fine");
    // The same few ways out in different spellings: plain, percent-encoded, encoded twice, with
    // backslashes, cut short by a NUL, behind a drive prefix, and through links. The URL is to be
    // decoded once, so "%252e" must not end up as a dot.
    const char* attacks[] = {
        "/../secret.txt",         "/%2e%2e/secret.txt",   "/..%2fsecret.txt",        "/a/..%2f..%2fsecret.txt",
        "/a/%2e%2e/%2e%2e/secret.txt", "/..\\secret.txt", "/a%5c..%5c..%5csecret.txt", "/secret.txt%00.html",
        "/%252e%252e/secret.txt", "/c:.secret/s.txt",     "/c:/../secret.txt",       "/c:..%2fsecret.txt",
        "/out/secret.txt",        "/leak.txt",            "/out/",                   "//secret.txt",
        "/a/../../secret.txt",    "/./../secret.txt",
    };
    for (const char* url : attacks) {
        std::string reply = get(url);
        // Refused, not found, or (a leading dot or slash empties the url) the root's own page.
        EXPECT_EQ(reply.find(secret), std::string::npos) << url << "\n" << reply;
        // Tried as HTTP/0.9 too, where the file would come without headers.
        std::string bare = exchange(std::string("GET ") + url + "\r\n");
        EXPECT_EQ(bare.find(secret), std::string::npos) << url;
    }
    // A link that stays inside the root is followed.
    fs::create_symlink(www / "a", www / "alias");
    // The link's target lies inside the root, which shows that links as such are not refused.
    EXPECT_EQ(get("/alias/b.txt").substr(get("/alias/b.txt").size() - 4), "fine");
    // The listing does not show what leads out.
    std::string page = get("/");
    // The listing leaves out the two links that lead outside and keeps the one that does not.
    EXPECT_EQ(page.find("leak.txt"), std::string::npos);
    EXPECT_EQ(page.find("\"/c:/out/\""), std::string::npos);
    EXPECT_NE(page.find("alias"), std::string::npos);
}

TEST_F(HttpServerTest, AnotherDriveOnlyBelowARoot) {
    // The entry owns its root as a heap copy, so the old one has to be freed before another is put
    // in.
    kernel::heap_free(http_ports[0].root);
    http_ports[0].root = kernel::string_copy("");
    EXPECT_EQ(get("/d:/etc/passwd"), status_block("403 Forbidden") +
                                         "Content-Type: text/html\r\n\r\n<TITLE>AUTH</TITLE><H1>Forbidden</H1>");
    EXPECT_EQ(get("/d:/").substr(0, 22), "HTTP/1.0 403 Forbidden");
}

TEST_F(HttpServerTest, LongBuiltPathIsRefused) {
    // Lengthens the root by 80 characters, counting the slash, so that the URL needed to overflow
    // the path stays short and is not refused as too long itself.
    std::string deep = "d";
    for (int i = 0; i < 6; ++i) deep += "/" + std::string(12, 'd');
    fs::create_directories(www / deep);
    kernel::heap_free(http_ports[0].root);
    std::string root = www.string() + std::string(1, '/') + deep;
    http_ports[0].root = kernel::string_copy(root.c_str());
    // The drive prefix and the slash take 3 of the 127 characters. A root of 100 gives 127 - 3 -
    // 100 + 1 = 25 letters and a path of 128. The subtraction is unsigned, so the root must not be
    // longer than 125.
    std::string url(127 - 3 - root.size() + 1, 'u'); // one more than fits
    std::string reply = get("/" + url);
    EXPECT_NE(reply.find("Reason: Path too long."), std::string::npos) << reply;
}

TEST_F(HttpServerTest, AccessLogAndHitCounter) {
    write_file("a.gif", "GIF");
    write_file("b.txt", "b");
    get("/b.txt", "From: me@example.org\r\nUser-Agent: test/1\r\n");
    std::time_t t = NOW;
    std::tm local{};
    // Log times are local, so the expected one is derived from the fixed clock in the same way.
    localtime_r(&t, &local);
    char when[16];
    std::strftime(when, sizeof when, "%H:%M:%S ", &local);
    // The time ends with a blank and the next part starts with one, hence two blanks before the
    // dash. An absent Referer is written as "(null)".
    std::string record = std::string(when) + " - Port: 8080\nURL: /b.txt\nHTTP: 1.0\nFILE: c:" + www.string() +
                         "/b.txt\nResponse: 200 Ok\nFrom: me@example.org\nReferer: (null)\nUser-Agent: test/1\n\n";
    EXPECT_EQ(access_log(), record);
    EXPECT_EQ(read_file(dir / "stats/tcount.dat"), "1");
    // Patterns of dontlog leave no record, but the request is still counted.
    http_dontlog = kernel::string_copy("jpg|gif");
    get("/a.gif");
    // The log must be exactly as before the second request, while the total below goes on to 2.
    EXPECT_EQ(access_log(), record);
    EXPECT_EQ(read_file(dir / "stats/tcount.dat"), "2");
    // The day's file name: day (blank-padded), month, two-digit year.
    char name[16];
    std::strftime(name, sizeof name, "%b%y", &local);
    char day[4];
    // Padded with a blank: 9 September 2001 gives " 9Sep01".
    std::snprintf(day, sizeof day, "%2d", local.tm_mday);
    EXPECT_TRUE(fs::exists(dir / "hlogs" / (std::string(day) + name)));
}

TEST_F(HttpServerTest, HitCounterRewritesItsFileWhole) {
    struct Case {
        const char* before;
        // Leading zeros are dropped, and an empty or unreadable file counts as 0, so the first hit
        // gives 1.
        const char* after;
    } cases[] = {{"41\n", "42"}, {"0009", "10"}, {"99", "100"}, {"", "1"}, {"junk", "1"}};
    for (const Case& c : cases) {
        // Rewritten in place by another writer: told at the next poll, which
        // a request from the network comes through.
        std::ofstream(dir / "stats/page.cnt", std::ios::binary) << c.before;
        platform::poll_run(0);
        // The arguments ask for no output, a hit and no new file. The socket of -1 goes with the
        // first: nothing is to be sent.
        EXPECT_EQ(http_hit_counter(-1, "page.cnt", false, true, false), std::strtoul(c.after, nullptr, 10));
        EXPECT_EQ(http_hit_counter(-1, "page.cnt", false, true, false), std::strtoul(c.after, nullptr, 10) + 1)
            << "counted on from the count it wrote";
        // Sets the file back behind the counter's back. For "99" the two hits gave 100 and 101,
        // and this one has to give 100 again, not 102.
        std::ofstream(dir / "stats/page.cnt", std::ios::binary) << c.before;
        platform::poll_run(0);
        EXPECT_EQ(http_hit_counter(-1, "page.cnt", false, true, false), std::strtoul(c.after, nullptr, 10));
        // The file must hold the new digits alone: "0009" becomes "10" with nothing left of the
        // longer old text.
        EXPECT_EQ(read_file(dir / "stats/page.cnt"), c.after) << c.before;
    }
    // The file is kept open between hits: one put in its place, or removed,
    // counts from what is there now (once a poll has told of it).
    std::ofstream(dir / "stats/new.cnt", std::ios::binary) << "500";
    // The rename puts a different file under the name. A counter that went on with the file it has
    // open would miss the 500.
    fs::rename(dir / "stats/new.cnt", dir / "stats/page.cnt");
    platform::poll_run(0);
    EXPECT_EQ(http_hit_counter(-1, "page.cnt", false, true, false), 501u);
    fs::remove(dir / "stats/page.cnt");
    platform::poll_run(0);
    // The count kept from before must not survive the removal: without leave to create the file
    // the answer is 0.
    EXPECT_EQ(http_hit_counter(-1, "page.cnt", false, true, false), 0u);
    EXPECT_FALSE(fs::exists(dir / "stats/page.cnt"));
    // With leave to create it, the count starts afresh at 1.
    EXPECT_EQ(http_hit_counter(-1, "page.cnt", false, true, true), 1u);
    EXPECT_EQ(read_file(dir / "stats/page.cnt"), "1");
    // Missing and not to be created: 0, and still missing.
    EXPECT_EQ(http_hit_counter(-1, "none.cnt", false, true, false), 0u);
    EXPECT_FALSE(fs::exists(dir / "stats/none.cnt"));
    // Shown on the socket, without being counted.
    quoll::testing::OutputCapture out;
    EXPECT_EQ(http_hit_counter(kernel::current_process->output, "page.cnt", true, false, false), 1u);
    EXPECT_EQ(out.take(), "1");
}

TEST_F(HttpServerTest, BeyondMaxcliClosedWithoutReply) {
    write_file("a.txt", "a");
    // Even the first connection is now one too many. It is closed without a word, and the refusal
    // shows only in the log.
    http_maxcli = 0;
    EXPECT_EQ(get("/a.txt"), "");
    EXPECT_NE(access_log().find("Response: 503 Busy\n"), std::string::npos);
    http_maxcli = 20;
    EXPECT_EQ(get("/a.txt").substr(0, 17), "HTTP/1.0 200 Ok\r\n");
}

TEST_F(HttpServerTest, BrokenRequestIsTimedOut) {
    // The client goes away before its line ends.
    quoll::testing::LocalPair pair = quoll::testing::local_pair_open();
    quoll::testing::local_pair_send(pair.b, "GET /a.txt HT");
    sock::sock_close(pair.b);
    // The steps that get takes for other tests are done by hand here, because the client has to be
    // gone before the server starts. The server process takes over pair.a and closes it.
    kernel::process_create(HTTP_PROCESS_NAME, HTTP_STACK_WORDS, serve_entry, pair.a, nullptr, nullptr, 0);
    quoll::testing::run_others();
    // The end of the connection in the middle of the line is logged like a time-out.
    EXPECT_NE(access_log().find("Response: 601 Timed Out\n"), std::string::npos);
}

TEST_F(HttpServerTest, BeyondSimultWaitsForAnotherToFinish) {
    write_file("a.txt", "a");
    write_file("b.txt", "b");
    http_simult = 1;
    quoll::testing::LocalPair first = quoll::testing::local_pair_open();
    quoll::testing::LocalPair second = quoll::testing::local_pair_open();
    quoll::testing::local_pair_send(second.b, "GET /b.txt\r\n");
    // Started first and given no data, so it takes the single place and keeps it while it waits
    // for a request.
    kernel::process_create(HTTP_PROCESS_NAME, HTTP_STACK_WORDS, serve_entry, first.a, nullptr, nullptr, 0);
    kernel::process_create(HTTP_PROCESS_NAME, HTTP_STACK_WORDS, serve_entry, second.a, nullptr, nullptr, 0);
    quoll::testing::run_others();
    // The second has its request but waits while the first reads its own.
    EXPECT_EQ(sock::sock_queued(second.b, 0), 0);
    // Waiting connections are counted too; this number is checked against maxcli, while simult
    // limits how many are served at once.
    EXPECT_EQ(http_connections, 2);
    // Finishing the first request frees the place, which lets the second reply follow without any
    // further input.
    quoll::testing::local_pair_send(first.b, "GET /a.txt\r\n");
    EXPECT_EQ(quoll::testing::local_pair_read_all(first.b), "a");
    EXPECT_EQ(quoll::testing::local_pair_read_all(second.b), "b");
    sock::sock_close(first.b);
    sock::sock_close(second.b);
    // Lets both processes run to their ends, after which the count has to be back at 0.
    quoll::testing::run_others();
    EXPECT_EQ(http_connections, 0);
}

// A connection's process killed from the console (it never returns to
// count itself out): its socket's close gives the place back, and a waiting
// connection goes on.
TEST_F(HttpServerTest, KilledServerProcessGivesItsPlaceBack) {
    write_file("b.txt", "b");
    http_simult = 1;
    quoll::testing::LocalPair first = quoll::testing::local_pair_open();
    quoll::testing::LocalPair second = quoll::testing::local_pair_open();
    quoll::testing::local_pair_send(second.b, "GET /b.txt\r\n");
    // Kept so that it can be killed while it holds the place and waits for its request.
    kernel::Process* p =
        kernel::process_create(HTTP_PROCESS_NAME, HTTP_STACK_WORDS, serve_entry, first.a, nullptr, nullptr, 0);
    kernel::process_create(HTTP_PROCESS_NAME, HTTP_STACK_WORDS, serve_entry, second.a, nullptr, nullptr, 0);
    quoll::testing::run_others();
    EXPECT_EQ(http_connections, 2);
    kernel::process_kill(p);
    quoll::testing::run_others();
    // Stops the test here on failure: with the place still taken, the read below would wait for a
    // reply that may not come.
    ASSERT_LT(http_connections, 2) << "the killed connection's place is given back";
    EXPECT_EQ(quoll::testing::local_pair_read_all(second.b), "b");
    sock::sock_close(first.b);
    sock::sock_close(second.b);
    quoll::testing::run_others();
    EXPECT_EQ(http_connections, 0);
}

TEST_F(HttpServerTest, MultihomedAnswersAsTheLocalAddress) {
    fs::create_directories(www / "docs");
    http_multihomed = 1;
    quoll::testing::LocalPair pair = quoll::testing::local_pair_open();
    sock::Socket* server = sock::socket_lookup(pair.a);
    // A local socket pair has no internet address of its own, so the server's end is given one. It
    // has to be in place before the process starts and looks for it.
    server->name = static_cast<sock::SocketAddressRecord*>(kernel::heap_alloc_zeroed(1, sizeof(sock::SocketAddressRecord)));
    server->name->family = sock::AF_INTERNET;
    server->name->address = 0xC0000202; // 192.0.2.2
    server->name->port = PORT;
    server->name_length = sizeof(sock::SocketAddressRecord);
    quoll::testing::local_pair_send(pair.b, "GET /docs HTTP/1.0\r\n\r\n");
    kernel::process_create(HTTP_PROCESS_NAME, HTTP_STACK_WORDS, serve_entry, pair.a, nullptr, nullptr, 0);
    std::string reply = quoll::testing::local_pair_read_all(pair.b);
    sock::sock_close(pair.b);
    quoll::testing::run_others();
    // The address stands where the same redirect otherwise has the host name quoll.test.
    EXPECT_NE(reply.find("Location: http://192.0.2.2:8080/docs/\r\n"), std::string::npos) << reply;
}

TEST_F(HttpServerTest, StackStaysWellWithinItsSize) {
    write_file("list/a.txt", "a");
    // A long name makes the listing build a long row, one of the paths being measured.
    write_file("list/" + std::string(200, 'n'), "n");
    // Makes "/private/x" take the path of a refused request.
    access(std::string("/private Staff ") + CREDENTIALS + "\n");
    unsigned deepest = 0;
    // One URL for each kind of reply: listing, file, not found, redirect, refusal and the root.
    // The limit below works out to 1170 of 1560 words.
    for (const char* url : {"/list/", "/list/a.txt", "/missing", "/list", "/private/x", "/"}) {
        get(url);
        deepest = std::max(deepest, deepest_stack);
    }
    // Room is left for the include processor, which runs on the same stack.
    EXPECT_LT(deepest, HTTP_STACK_WORDS * 3 / 4) << deepest;
}

TEST_F(HttpServerTest, StoppedPortIsRefused) {
    write_file("a.txt", "a");
    // The connection still comes in on the old port number, for which there is no entry any more.
    http_ports[0].port = 9999;
    EXPECT_EQ(get("/a.txt").substr(0, 22), "HTTP/1.0 403 Forbidden");
}

std::vector<std::pair<int, int>> raised;
// Stands in for the platform's critical error handler and notes what was raised, in order.
void record_critical(int code, int drive) { raised.emplace_back(code, drive); }

// A port whose drive's folder is not there: each request raises "not ready"
// on that drive once and is answered as for a name that is not there; the
// next request, with the folder back, is served.
TEST_F(HttpServerTest, ADriveWithoutItsFolderIsACriticalError) {
    write_file("a.txt", "a");
    const char* old = std::getenv("VEXDRIVES");
    // Copied at once, since the setenv below may invalidate what getenv returned. Afterwards the
    // pointer serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    // The folder "d" does not exist yet, which is the condition being tested.
    const std::string drives = "D=" + (dir / "d").string();
    setenv("VEXDRIVES", drives.c_str(), 1);
    platform::Environment env;
    std::string error;
    // The variable takes effect when the environment is read, so it is read here and once more at
    // the end, after the old value is back.
    ASSERT_TRUE(platform::environment_read(env, error)) << error;
    platform::critical_error_install(record_critical);
    http_ports[0].drive = 'd';
    const std::string reply = get("/a.txt");
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found") << reply;
    // The whole list is compared, so raising the error twice for one request would fail as well.
    EXPECT_EQ(raised, (std::vector<std::pair<int, int>>{{2, 4}}));
    // The drive's folder holds the root's path below it.
    fs::create_directories(dir / "d" / www.relative_path());
    std::ofstream(dir / "d" / www.relative_path() / "a.txt") << "on d";
    // Forgets the first request's error so that the check below speaks for the second alone.
    raised.clear();
    EXPECT_EQ(get("/a.txt").substr(0, 15), "HTTP/1.0 200 Ok");
    EXPECT_TRUE(raised.empty());
    // The handler and the drives are global and would otherwise carry over into later tests.
    platform::critical_error_install(nullptr);
    if (old) setenv("VEXDRIVES", saved.c_str(), 1);
    else unsetenv("VEXDRIVES");
    platform::environment_read(env, error);
}

// With the timer process running, so that the idle time-out fires.
class HttpTimeoutTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        kernel::timers_reset_for_test();
        kernel::clock_init();
        ASSERT_NE(kernel::process_create("killer", 1024, kernel::killer_process, 0, nullptr, nullptr, 0), nullptr);
        // Without this process no timer would run out, and a test that waits for a time-out would
        // not end by itself.
        ASSERT_NE(kernel::process_create("timer", 1024, kernel::timer_process, 0, nullptr, nullptr, 0), nullptr);
    }
    void TearDown() override {
        HttpServerTest::TearDown();
        // Drops timers that are still pending, so that none reaches into the next test.
        kernel::timers_reset_for_test();
    }
    // Real elapsed time, independent of the fixed calendar clock that dates the replies.
    static std::uint64_t real_ms() { return platform::monotonic_ns() / 1000000; }
    // Asks done every 20 ms and gives up once bound_ms has passed. The sleep is essential: it
    // hands the processor to the server and timer processes, without which the condition could not
    // come true.
    template <typename F> bool run_until(F done, unsigned bound_ms) {
        std::uint64_t end = real_ms() + bound_ms;
        while (!done()) {
            if (real_ms() > end) return false;
            kernel::process_sleep(20);
        }
        return true;
    }
};

TEST_F(HttpTimeoutTest, SilentClientsAreClosedAfterTdiscWhileOthersAreServed) {
    write_file("a.txt", "abc");
    constexpr int SILENT = 60;
    // Room for the silent clients and a few more, so that the extra request below is neither
    // turned away nor made to wait for a place.
    http_maxcli = SILENT + 5;
    http_simult = SILENT + 5;
    http_tdisc = 1;
    // Compared at the end to show that no connection left a socket open.
    int before = sock::sockets_open();
    std::vector<quoll::testing::LocalPair> idle;
    for (int i = 0; i < SILENT; ++i) {
        idle.push_back(quoll::testing::local_pair_open());
        // One sends a request line without its line end.
        if (i == 0) quoll::testing::local_pair_send(idle.back().b, "GET /a.txt HTTP/1.0");
        kernel::process_create(HTTP_PROCESS_NAME, HTTP_STACK_WORDS, serve_entry, idle.back().a, nullptr, nullptr, 0);
    }
    quoll::testing::run_others();
    EXPECT_EQ(http_connections, SILENT);
    std::uint64_t t0 = real_ms();
    EXPECT_EQ(get("/a.txt").substr(0, 17), "HTTP/1.0 200 Ok\r\n");
    // Under a second, so the request did not have to wait for the silent clients to be closed.
    EXPECT_LT(real_ms() - t0, 1000u);
    EXPECT_TRUE(run_until([] { return http_connections == 0; }, 5000));
    // Slightly under the full second, because t0 was taken after the clients had begun to wait.
    EXPECT_GE(real_ms() - t0, 900u);
    for (quoll::testing::LocalPair& p : idle) {
        EXPECT_EQ(quoll::testing::local_pair_read_all(p.b), ""); // closed without a reply
        sock::sock_close(p.b);
    }
    EXPECT_EQ(sock::sockets_open(), before);
    std::string log = access_log();
    std::size_t timed_out = 0;
    // Counts the records by stepping one character past each find. The request that was served has
    // a different response line and does not add to the 60.
    for (std::size_t at = 0; (at = log.find("Response: 601 Timed Out\n", at)) != std::string::npos; ++at) ++timed_out;
    EXPECT_EQ(timed_out, static_cast<std::size_t>(SILENT));
    EXPECT_EQ(kernel::process_find(HTTP_PROCESS_NAME), nullptr);
}

TEST_F(HttpTimeoutTest, WaitBeyondSimultIsBoundedByTdisc) {
    write_file("a.txt", "abc");
    // The connection can move on through its own time limit alone.
    http_simult = 0; // every connection waits, and none is left to wake it
    http_tdisc = 1;
    std::uint64_t t0 = real_ms();
    // When the wait runs out the request is served after all, not refused.
    EXPECT_EQ(get("/a.txt").substr(0, 17), "HTTP/1.0 200 Ok\r\n");
    EXPECT_GE(real_ms() - t0, 900u);
    EXPECT_LT(real_ms() - t0, 3000u);
}

// The request line and its headers share one tdisc: a client that trickles
// its headers is answered at the deadline with what it had sent; one still
// in its request line is closed without a reply.
TEST_F(HttpTimeoutTest, RequestLineAndHeadersTogetherWithinTdisc) {
    write_file("a.txt", "abc");
    http_tdisc = 1;
    struct Case {
        const char* start;
        const char* piece; // sent every 300 ms while the connection lasts
        const char* reply;
        const char* logged;
    } cases[] = {
        {"GET /a.txt HTTP/1.0\r\n", "X-Slow: 1\r\n", "HTTP/1.0 200 Ok\r\n", "Response: 200 Ok\n"},
        {"GET /a.txt HTTP/1.0\r\nUser-Agent: slow", "w", "HTTP/1.0 200 Ok\r\n", "Response: 200 Ok\n"},
        {"GET /a.txt HTTP", "/", "", "Response: 601 Timed Out\n"},
    };
    // All at once, each on its own connection.
    std::vector<quoll::testing::LocalPair> pairs;
    // Taken before the connections are opened, so the measured time covers their whole life.
    std::uint64_t t0 = real_ms();
    for (const Case& c : cases) {
        pairs.push_back(quoll::testing::local_pair_open());
        quoll::testing::local_pair_send(pairs.back().b, c.start);
        kernel::process_create(HTTP_PROCESS_NAME, HTTP_STACK_WORDS, serve_entry, pairs.back().a, nullptr, nullptr, 0);
    }
    kernel::process_sleep(300);
    // Ends early once the connections are gone. Should data keep extending the time, the ten
    // rounds would take more than 3 s and break the upper bound below.
    for (int i = 0; i < 10 && http_connections > 0; ++i) {
        for (std::size_t k = 0; k < pairs.size(); ++k) quoll::testing::local_pair_send(pairs[k].b, cases[k].piece);
        kernel::process_sleep(300);
    }
    std::uint64_t took = real_ms() - t0;
    EXPECT_GE(took, 900u);
    // One second of tdisc, and some room for the 300 ms steps in which the loop notices the end.
    EXPECT_LT(took, 1700u) << "a connection outlasted tdisc";
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        std::string reply = quoll::testing::local_pair_read_all(pairs[k].b);
        sock::sock_close(pairs[k].b);
        EXPECT_EQ(reply.substr(0, std::strlen(cases[k].reply)), cases[k].reply) << cases[k].start;
    }
    quoll::testing::run_others();
    EXPECT_EQ(http_connections, 0);
    std::string log = access_log();
    // The three ended at about the same time, so their records are looked for without regard to
    // order.
    for (const Case& c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
}

// Adds a way to run a console command and catch what it prints.
class HttpCommandTest : public HttpServerTest {
protected:
    // Runs words as a command line and returns its output. Without a second argument it goes to
    // the "http" family, otherwise to the given function, such as http_start.
    std::string run(std::initializer_list<const char*> words, int (*command)(int, char**) = nullptr) {
        quoll::testing::OutputCapture out;
        std::vector<std::string> copies(words.begin(), words.end());
        std::vector<char*> argv;
        // Pointers are taken once the copies are complete, because a growing vector could move its
        // strings. The closing null is not counted in argc.
        for (std::string& w : copies) argv.push_back(w.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(copies.size());
        if (command) command(argc, argv.data());
        else http_command(argc, argv.data(), nullptr);
        return out.take();
    }
};

TEST_F(HttpCommandTest, Settings) {
    // A setting named without a value prints its present one; with a value it is changed.
    EXPECT_EQ(run({"http", "maxcli"}), "Max. HTTP connects: 20\n");
    run({"http", "maxcli", "600"});
    EXPECT_EQ(http_maxcli, 600);
    EXPECT_EQ(run({"http", "always"}), "Always send HTMLs: on\n");
    run({"http", "always", "off"});
    EXPECT_EQ(http_always, 0);
    EXPECT_EQ(run({"http", "tdisc"}), "HTTP Server tdisc (sec): 180\n");
    EXPECT_EQ(run({"http", "multihomed"}), "This server is multi-homed: off\n");
    EXPECT_EQ(run({"http", "dontlog"}), "Don't log: \n");
    run({"http", "dontlog", "gif|jpg"});
    EXPECT_EQ(run({"http", "dont"}), "Don't log: gif|jpg\n"); // abbreviated
}

TEST_F(HttpCommandTest, Status) {
    // Entry 1 stays free, and the expected text goes from port 8080 straight to 81: free entries
    // are not shown.
    http_ports[2].port = 81;
    http_ports[2].drive = 'd';
    http_ports[2].root = kernel::string_copy("/pub");
    // Port numbers are padded so that the dashes line up. The list of functions is empty because
    // no hooks are installed.
    std::string expected = "HTTP Server on port #8080 - c:" + www.string() + "\n" +
                           "HTTP Server on port #81   - d:/pub\n" + "\nWith CGI functions:\n\n" +
                           "Abs. include allowed: off\nAlways send HTMLs: on\nMax. HTTP connects: 20\n"
                           "Simult. HTTP conn.'s serviced: 10\nHTTP Server tdisc (sec): 180\nDon't log: \n"
                           "Replies ended, peer took no data: 0\n";
    EXPECT_EQ(run({"http", "status"}), expected);
}

TEST_F(HttpCommandTest, StartAndStop) {
    // Entry 0 already serves port 8080, so a second listener for it is refused.
    EXPECT_EQ(run({"http", "8080"}, http_start), "You already have an HTTP server on port #8080!\n");
    // Occupies the remaining entries directly, without starting listeners, so that the next start
    // finds none free.
    for (int i = 1; i < HTTP_PORTS; ++i) {
        http_ports[i].port = static_cast<std::uint16_t>(9000 + i);
        http_ports[i].root = kernel::string_copy("/x");
    }
    EXPECT_EQ(run({"http", "9100"}, http_start), "All 5 HTTP ports are assigned!\n");
    EXPECT_EQ(run({"http", "81"}, http_stop), "No HTTP server was found on port #81!\n");
    // Without a port number the command means port 80.
    EXPECT_EQ(run({"http"}, http_stop), "No HTTP server was found on port #80!\n");
    EXPECT_EQ(run({"http", "8080"}, http_stop), "");
    // Stopping frees the entry: port 0 marks it as free, and the root is given up with it.
    EXPECT_EQ(http_ports[0].port, 0);
    EXPECT_EQ(http_ports[0].root, nullptr);
}

TEST_F(HttpCommandTest, ThroughTheMainTable) {
    quoll::testing::OutputCapture out;
    // The lines are arrays because the parser takes them as writable text.
    char line[] = "http maxcli 42";
    console::command_parse(console::main_command_table, line, nullptr);
    EXPECT_EQ(http_maxcli, 42);
    char missing[] = "http";
    console::command_parse(console::main_command_table, missing, nullptr);
    char unknown[] = "http bogus";
    console::command_parse(console::main_command_table, unknown, nullptr);
    std::string text = out.take();
    // The command without arguments comes first in the captured text and lists the subcommands.
    EXPECT_EQ(text.rfind("\"http\" - takes at least one argument\nvalid subcommands:\nabsinclude ", 0), 0u) << text;
    EXPECT_NE(text.find("multihomed"), std::string::npos);
}


} // namespace
} // namespace quoll::http
