// Server-side includes and the built-in functions, through the whole
// server: each request is served by its own "HTTP Server" process over a
// local socket pair, from a document root in a temporary folder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "console/config.h"
#include "console/console.h"
#include "http/http_include.h"
#include "http/http_server.h"
#include "http/tests/http_test_env.h"
#include "kernel/heap.h"
#include "kernel/process.h"
#include "mail/mail_date.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::http {
namespace {

namespace fs = std::filesystem;

// Fetches small HTML pages and built-in function URLs through the server and compares the bodies,
// or the status and first lines, with literal text. A test puts files below the document root
// (www), in the counter folder (stats) or in their parent (dir), then requests a page whose
// directives read, count or include them. Files stay in place between the requests of one test, so
// the order of requests is part of the expected counts and log entries. The parser test is the
// exception: it calls the parsing functions directly, with no fixture and no server.
constexpr const char* ERROR = "[error in directive]";

using namespace quoll::http::testing;

// The text after the reply's headers.
std::string body_of(const std::string& reply) {
    // The empty line ends the headers and is skipped with its four bytes: in "HTTP/1.0 200
    // Ok\r\n\r\nhi" it is found at 15 and the body starts at 19. A reply without one is returned
    // whole, so that a comparison shows what came instead.
    std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply : reply.substr(end + 4);
}

// Adds the include processor and the built-in functions to the common server fixture.
class IncludeTest : public HttpRootTest {
protected:
    void SetUp() override {
        HttpRootTest::SetUp();
        // Has to run before a test's first request: until the hooks are installed, HTML goes out
        // with its directives unexpanded and a query is answered as an unknown function.
        http_include_install();
    }

    // The page's expansion: page.html holds text, and is fetched once.
    std::string expand(const std::string& text, const std::string& headers = "") {
        // Rewrites the same file at each call, so a test can expand many texts in turn; the server
        // has to notice the new contents although the name stays the same. The headers argument
        // holds complete lines, each with its own CR LF.
        write_file("page.html", text);
        return body_of(get("/page.html", headers));
    }
};

// Checks the parser's parts alone: first the fields of one directive, then the search for the next
// directive in a piece of text, then the rule for counter names.
TEST(Directive, Parsing) {
    struct Case {
        const char* text;
        Directive::Kind kind;
        const char* name;
        // Filled for "exec cgi" by splitting at the '?': " counter.xbm?page.cnt+inv" loses its
        // leading blank and gives the name "counter.xbm" and the query "page.cnt+inv". When the
        // closing quote is missing there is no split, and "no?quote" stays in the name.
        const char* query;
        // For a count, the first letter of icount, dcount or scount in lower case, so "Dcount"
        // gives 'd'; 0 for the other kinds.
        char mode;
    } cases[] = {
        {"echo var=\"HOSTNAME\" ", Directive::ECHO_VAR, "HOSTNAME", "", 0},
        {"  ECHOES\tVAR=\"a\"b\" ", Directive::ECHO_VAR, "a\"b", "", 0}, // by its first 4, up to the last quote
        {"echo var=\"open", Directive::ECHO_VAR, "", "", 0},
        {"echo icount=\"page.cnt\"", Directive::COUNT, "page.cnt", "", 'i'},
        {"echo Dcount=\"a\" ", Directive::COUNT, "a", "", 'd'},
        {"echo scount=\"b\"", Directive::COUNT, "b", "", 's'},
        {"echo xcount=\"b\"", Directive::ERROR, "", "", 0},
        {"echo other=\"b\"", Directive::ERROR, "", "", 0},
        {"configure timefmt=\"%c\"", Directive::ERROR, "", "", 0},
        {"include virtual=\"/foot.html\" ", Directive::INCLUDE_VIRTUAL, "/foot.html", "", 0},
        {"INCLUDE FILE=\"/etc/x\"", Directive::INCLUDE_FILE, "/etc/x", "", 0},
        {"include virtual=\"/unclosed", Directive::ERROR, "", "", 0},
        {"include what=\"x\"", Directive::ERROR, "", "", 0},
        {"exec cgi=\" counter.xbm?page.cnt+inv\" ", Directive::EXEC_CGI, "counter.xbm", "page.cnt+inv", 0},
        {"exec cgi=\"nope\"", Directive::EXEC_CGI, "nope", "", 0},
        {"exec cgi=\"no?quote", Directive::EXEC_CGI, "no?quote", "", 0},
        {"exec cmd=\"ls\"", Directive::ERROR, "", "", 0},
        {"fsize file=\"a.html\" ", Directive::SEND_BACK, "", "", 0},
    };
    for (const Case& c : cases) {
        Directive d = parse_directive(c.text);
        EXPECT_EQ(d.kind, c.kind) << c.text;
        EXPECT_EQ(d.name, c.name) << c.text;
        EXPECT_EQ(d.query, c.query) << c.text;
        EXPECT_EQ(d.mode, c.mode) << c.text;
    }
    // A directive the server does not handle keeps its word and its arguments, trailing blank
    // included, because the page gets it back as it was written.
    Directive back = parse_directive("fsize file=\"a.html\" ");
    EXPECT_EQ(back.command, "fsize");
    EXPECT_EQ(back.arguments, "file=\"a.html\" ");

    // The offsets add up as 1 for "a", 5 for "<!--#", 12 for the directive's text and 3 for "-->",
    // so reading resumes at 21, on the "b".
    DirectiveSpan span = next_directive("a<!--#echo var=\"x\"-->b", 0);
    EXPECT_TRUE(span.found);
    EXPECT_EQ(span.text_end, 1u);
    EXPECT_EQ(span.text, "echo var=\"x\"");
    EXPECT_EQ(span.resume, 21u);
    // Without "-->" the directive takes the rest of the text, line end included: 1 + 5 + 12 + 1 =
    // 19, which is the end of the input.
    span = next_directive("a<!--#echo var=\"x\"\n", 0);
    EXPECT_EQ(span.text, "echo var=\"x\"\n");
    EXPECT_EQ(span.resume, 19u);
    // An ordinary comment lacks the '#' straight after "<!--" and is left as text.
    EXPECT_FALSE(next_directive("plain <!-- comment -->", 0).found);

    // Refused are the empty name and names with a slash, a backslash, a colon or "..", since a
    // counter name is joined to the folder of counters and has to stay in it.
    for (const char* bad : {"", "a/b", "a\\b", "c:x", "..", "a..b"}) EXPECT_FALSE(plain_counter_name(bad)) << bad;
    // The length is given explicitly; made from the bare literal, the view would end at the NUL
    // and the test would see just "a".
    EXPECT_FALSE(plain_counter_name(std::string_view("a\0b", 3)));
    EXPECT_TRUE(plain_counter_name("page.cnt"));
}

TEST_F(IncludeTest, Variables) {
    // Included from page.html further down, where the expected text is "inner.html": inside an
    // include, DOCUMENT_NAME is the included document's.
    write_file("sub/inner.html", "<!--#echo var=\"DOCUMENT_NAME\"-->");
    // The values hold angle brackets and quotes so that the table can show them escaped: "<me>@x"
    // has to appear in the page as "&lt;me&gt;@x".
    const std::string headers = "From: <me>@x\r\nReferer: http://a/?q=\"1\"\r\nUser-Agent: agent/1 <b>\r\n";
    std::string date_local = mail::mail_date(NOW);
    std::string modified = mail::mail_date(FILE_TIME);
    struct Case {
        const char* directive;
        std::string expected;
    } cases[] = {
        {"a<!--#echo var=\"HOSTNAME\"-->b", "aquoll.testb"},
        {"<!--#echo var=\"hostname\" -->", "quoll.test"},
        {"<!--#echo var=\"DATE_LOCAL\"-->", date_local},
        {"<!--#echo var=\"DATE_GMT\"-->", "Sun, 09 Sep 2001 01:46:40 GMT"},
        {"<!--#echo var=\"DOCUMENT_URI\"-->", "/page.html"},
        {"<!--#echo var=\"DOCUMENT_NAME\"-->", "page.html"},
        {"<!--#include virtual=\"/sub/inner.html\"-->", "inner.html"},
        {"<!--#echo var=\"LAST_MODIFIED\"-->", modified},
        {"<!--#echo var=\"REQ_FROM\"-->", "&lt;me&gt;@x"},
        {"<!--#echo var=\"REQ_REFERER\"-->", "http://a/?q=&quot;1&quot;"},
        {"<!--#echo var=\"REQ_AGENT\"-->", "agent/1 &lt;b&gt;"},
        {"<!--#echo var=\"NOTHING\"-->", ERROR},
        {"<!--#echo what=\"HOSTNAME\"-->", ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(expand(c.directive, headers), c.expected) << c.directive;
    // Opening the stream cuts the file to nothing, so the hits counted by the requests above do
    // not matter, and the temporary closes at the end of the statement, before the next request
    // reads the file.
    std::ofstream(stats / "tcount.dat") << "41";
    EXPECT_EQ(expand("<!--#echo var=\"TOTAL_HITS\"-->"), "41");
    EXPECT_EQ(read_file(stats / "tcount.dat"), "42"); // counted once the page is sent, as every request
    // Absent headers and a missing total give nothing.
    fs::remove(stats / "tcount.dat");
    // The brackets tell an empty expansion from an empty page: "[]" shows that the page was sent
    // and both directives gave nothing.
    EXPECT_EQ(expand("[<!--#echo var=\"REQ_AGENT\"--><!--#echo var=\"TOTAL_HITS\"-->]"), "[]");
    // The request's own names are escaped too.
    write_file("a&b.html", "<!--#echo var=\"DOCUMENT_URI\"--> <!--#echo var=\"DOCUMENT_NAME\"-->");
    // The URL's %26 is decoded to '&' to find the file, and the '&' is then written as "&amp;" in
    // the page.
    EXPECT_EQ(body_of(get("/a%26b.html")), "/a&amp;b.html a&amp;b.html");
}

TEST_F(IncludeTest, LastModifiedOfAKeptDocument) {
    // The second request is served from the kept bytes (no file behind
    // them): the time is still the document's.
    write_file("kept.html", "<!--#echo var=\"LAST_MODIFIED\"-->");
    // The first round reads the file and later ones can come from memory; the round's number in
    // the failure text tells the two apart.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(body_of(get("/kept.html")), mail::mail_date(FILE_TIME)) << i;
}

// Follows one counter through the three modes: icount adds one and shows the result, dcount shows
// without adding, scount adds without showing. The file goes from missing to 1, stays 1, then
// becomes 2.
TEST_F(IncludeTest, CountersInSequenceAndBadNames) {
    EXPECT_EQ(expand("<!--#echo icount=\"page.cnt\"-->"), "1");
    EXPECT_EQ(read_file(stats / "page.cnt"), "1");
    EXPECT_EQ(expand("<!--#echo dcount=\"page.cnt\"-->"), "1");
    EXPECT_EQ(read_file(stats / "page.cnt"), "1");
    EXPECT_EQ(expand("[<!--#echo scount=\"page.cnt\"-->]"), "[]");
    EXPECT_EQ(read_file(stats / "page.cnt"), "2");
    // Showing a counter that has no file gives 0 and leaves it missing, whereas icount above
    // created its file.
    EXPECT_EQ(expand("<!--#echo dcount=\"fresh.cnt\"-->"), "0");
    EXPECT_FALSE(fs::exists(stats / "fresh.cnt"));
    for (const char* name : {"../../x", "/tmp/x", "a\\b", "c:x", ""}) {
        EXPECT_EQ(expand(std::string("<!--#echo icount=\"") + name + "\"-->"), ERROR) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
}

// Page counters and tcount.dat are written in turn with every request;
// neither loses a count.
TEST_F(IncludeTest, PageCountersAndTheTotalAlternate) {
    // Two page counters and the total make three counter files rewritten by one request, so a
    // count kept for the wrong file would show up here.
    write_file("c.html", "<!--#echo icount=\"a.cnt\"--> <!--#echo icount=\"b.cnt\"-->");
    for (int i = 1; i <= 20; ++i) {
        // Another writer's rewrite is taken as well.
        if (i == 10) std::ofstream(stats / "a.cnt") << "99";
        // In round 10 the file was set to 99 before the request, which makes it 100 = 90 + 10; by
        // round 20 it is 110. The counter b.cnt is left alone and follows i throughout.
        const int a = i < 10 ? i : 90 + i;
        EXPECT_EQ(body_of(get("/c.html")), std::to_string(a) + " " + std::to_string(i));
    }
    EXPECT_EQ(read_file(stats / "a.cnt"), "110");
    EXPECT_EQ(read_file(stats / "b.cnt"), "20");
    EXPECT_EQ(read_file(stats / "tcount.dat"), "20");
}

TEST_F(IncludeTest, IncludesAndListings) {
    write_file("foot.html", "<p>footer <!--#echo var=\"DOCUMENT_NAME\"--></p>");
    write_file("list/one.txt", "1");
    std::ofstream(dir / "outside.txt") << "TOP SECRET";
    // The included page sees its own name, and after it the outer page's name is back in force.
    EXPECT_EQ(expand("[<!--#include virtual=\"/foot.html\"-->] <!--#echo var=\"DOCUMENT_NAME\"-->"),
              "[<p>footer foot.html</p>] page.html");
    // A virtual path that ends in '/' includes the folder's listing, from <PRE> to </PRE>, without
    // the title, heading and parent link of a listing page.
    std::string listing = expand("<!--#include virtual=\"/list/\"-->");
    // rfind from position 0 tests how the text begins. The name is right-aligned in 13 columns:
    // six blanks and the seven letters of "one.txt".
    EXPECT_EQ(listing.rfind("<PRE>\n[FILE]<a href=\"/c:/list/one.txt\">      one.txt</a>", 0), 0u) << listing;
    EXPECT_EQ(listing.substr(listing.size() - 7), "</PRE>\n");
    EXPECT_EQ(listing.find("Parent Directory"), std::string::npos);
    const std::string absolute = "<!--#include file=\"" + (dir / "outside.txt").string() + "\"-->";
    EXPECT_EQ(expand(absolute), ERROR);
    // Lets "include file" name an absolute host path. The same directive was refused just before,
    // so the change of result comes from this setting.
    http_absinclude = 1;
    EXPECT_EQ(expand(absolute), "TOP SECRET");
    // A device is refused even with absolute includes allowed.
    EXPECT_EQ(expand("<!--#include file=\"/dev/null\"-->"), ERROR);
}

TEST_F(IncludeTest, VirtualIncludesStayBelowTheRoot) {
    std::ofstream(dir / "outside.txt") << "TOP SECRET";
    // A sibling folder whose name starts with the root's: "x/s.txt" glued to the root without a
    // slash would lead into it, and a check that compares bare prefixes would let that pass.
    fs::create_directories(dir / "wwwx");
    std::ofstream(dir / "wwwx/s.txt") << "TOP SECRET";
    fs::create_symlink(dir / "outside.txt", www / "leak.txt");
    // A link to the root's parent, through which "/out/" and "/out/outside.txt" would leave the
    // root without a single ".." in the path.
    fs::create_symlink(dir, www / "out");
    write_file("%2e%2e/literal.txt", "literal");
    write_file("sub/ok.txt", "fine");
    const std::string long_name = "/" + std::string(200, 'a');
    const std::string absolute = (dir / "outside.txt").string();
    // Covers climbing with "..", paths without a leading slash, links that lead out, an empty
    // path, a name of 200 letters, and an absolute host path, which has to be looked up below the
    // root.
    const char* attacks[] = {"/../outside.txt", "/sub/../../outside.txt", "x/s.txt", "../outside.txt",
                             "/leak.txt", "/out/outside.txt", "/out/", "/../", "", long_name.c_str(),
                             absolute.c_str()};
    for (const char* path : attacks)
        EXPECT_EQ(expand(std::string("<!--#include virtual=\"") + path + "\"-->"), ERROR) << path;
    // "%2e%2e" is a name like any other; ".." that stays inside is followed.
    EXPECT_EQ(expand("<!--#include virtual=\"/%2e%2e/literal.txt\"-->"), "literal");
    EXPECT_EQ(expand("<!--#include virtual=\"/sub/../sub/ok.txt\"-->"), "fine");
}

TEST_F(IncludeTest, NestingIsBounded) {
    write_file("self.html", "s<!--#include virtual=\"/self.html\"-->");
    write_file("r1.html", "1<!--#include virtual=\"/r2.html\"-->");
    write_file("r2.html", "2<!--#include virtual=\"/r3.html\"-->");
    write_file("r3.html", "3<!--#include virtual=\"/r1.html\"-->");
    // Nine documents are sent, the page itself and eight nested includes; the next include gives
    // the error text in its place.
    EXPECT_EQ(body_of(get("/self.html")), std::string(9, 's') + ERROR);
    unsigned deepest = deepest_stack;
    // Three pages that include one another in a circle stop at the same depth of nine, so the
    // bound is on nesting and does not depend on a page naming itself.
    EXPECT_EQ(body_of(get("/r1.html")), "123123123" + std::string(ERROR));
    deepest = std::max(deepest, deepest_stack);
    // Three quarters of 1560 words is 1170: the deepest nesting has to leave a quarter of the
    // process's stack unused.
    EXPECT_LT(deepest, HTTP_STACK_WORDS * 3 / 4) << deepest;
}

TEST_F(IncludeTest, FunctionsAndUnknownDirectives) {
    struct Case {
        const char* directive;
        const char* expected;
    } cases[] = {
        {"<!--#exec cgi=\"counter.xbm?page.cnt\"-->", "[This function can't be used here]"},
        {"<!--#exec cgi=\"nope\"-->", "[Cgi function 'nope' is not available]"},
        {"<!--#exec cgi=\"postlog?a=1\"-->", "[Invalid Method]"},
        {"<!--#exec cmd=\"cat /etc/passwd\"-->", ERROR},
        {"<!--#config timefmt=\"%c\"-->", ERROR},
        {"<!--#fsize file=\"page.html\" -->", "<!--#fsize file=\"page.html\" -->"},
        {"<!--#flastmod virtual=\"/x\"-->", "<!--#flastmod virtual=\"/x\"-->"},
    };
    // The rows separate a known function that cannot run inside a page, an unknown one, and one
    // refused because the request is not a POST. Unhandled words such as fsize come back
    // literally, while a refused "exec cmd" or "config" gives the error text.
    for (const Case& c : cases) EXPECT_EQ(expand(c.directive), c.expected) << c.directive;
    // The refused counter and form log must have left no file behind.
    EXPECT_FALSE(fs::exists(stats / "page.cnt"));
    EXPECT_FALSE(fs::exists(www / "postlog.dat"));
    // The url and query are put back: the page is still the page.
    EXPECT_EQ(expand("<!--#exec cgi=\"nope?x\"--><!--#echo var=\"DOCUMENT_URI\"-->"),
              "[Cgi function 'nope' is not available]/page.html");
}

TEST_F(IncludeTest, PiecesAndBytes) {
    // Bytes outside directives go out as they are: NUL, CR and bare LF.
    const std::string raw("a\0b\r\nc\nd\r", 9);
    // The text raw has nine bytes, with a NUL inside and a bare CR at its end, directly before the
    // directive; it is repeated after the directive to show that copying goes on unchanged.
    EXPECT_EQ(expand(raw + "<!--#echo var=\"HOSTNAME\"-->" + raw), raw + "quoll.test" + raw);
    // Without "-->" the directive runs to the end of its piece (its line).
    EXPECT_EQ(expand("x<!--#echo var=\"HOSTNAME\"\ny"), "xquoll.testy");
    // The line end belongs to the unclosed directive's arguments, and sending the directive back
    // adds the "-->" it lacked.
    EXPECT_EQ(expand("x<!--#bogus arg\ny"), "x<!--#bogus arg\n-->y");
    // A directive across the 255-character end of a piece: its first part
    // is a directive of its own, its rest plain text.
    const std::string fill(255 - 18, '.');
    // After 237 dots, 18 characters are left in the piece, which ends within the name after "HOS".
    // That part has an unclosed quote, hence the error text, and "TNAME" with the rest follows as
    // text.
    EXPECT_EQ(expand(fill + "<!--#echo var=\"HOSTNAME\"-->z"), fill + ERROR + "TNAME\"-->z");
    // A piece just before a directive does not cut it.
    EXPECT_EQ(expand(std::string(254, '.') + "\n<!--#echo var=\"HOSTNAME\"-->"),
              std::string(254, '.') + "\nquoll.test");
}

TEST_F(IncludeTest, HeadAndNotModifiedRunNoDirective) {
    write_file("p.html", "<!--#echo icount=\"p.cnt\"-->");
    // The same time as the file's own, so by date alone the page counts as not modified.
    const std::string since = "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    std::string head = exchange("HEAD /p.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(body_of(head), "");
    // The empty body shows just that nothing was sent; the missing counter file shows that the
    // directive did not run.
    EXPECT_FALSE(fs::exists(stats / "p.cnt"));
    // "always" on: never 304 for HTML, and the page is made anew.
    EXPECT_EQ(body_of(get("/p.html", since)), "1");
    http_always = 0;
    EXPECT_EQ(get("/p.html", since).substr(0, 27), "HTTP/1.0 304 Not Modified\r\n");
    // Still 1, so the 304 reply did not run the page's directive; the plain request after it makes
    // 2.
    EXPECT_EQ(read_file(stats / "p.cnt"), "1");
    EXPECT_EQ(body_of(get("/p.html")), "2");
}

TEST_F(IncludeTest, ManyDirectivesInOnePage) {
    std::string page;
    for (int i = 0; i < 10000; ++i) page += "<!--#echo var=\"HOSTNAME\"-->\n";
    std::string expected;
    for (int i = 0; i < 10000; ++i) expected += "quoll.test\n";
    // The page is 280,000 bytes long, far more than one piece, and a byte lost or doubled at a
    // piece's edge would shift the rest of the text.
    EXPECT_EQ(expand(page), expected);
}

// The count 7 is drawn with four digits: eight pixels each make the width of 32, and a row takes
// four bytes, one for each digit.
constexpr const char* XBM_SEVEN_INVERTED =
    "#define c_width 32\n#define c_height 11\nstatic char c_bits[] = {\n"
    "0x00,0x00,0x00,0x00,\n0x3c,0x3c,0x3c,0x7e,\n0x66,0x66,0x66,0x66,\n0x66,0x66,0x66,0x60,\n"
    "0x66,0x66,0x66,0x60,\n0x66,0x66,0x66,0x30,\n0x66,0x66,0x66,0x30,\n0x66,0x66,0x66,0x18,\n"
    "0x66,0x66,0x66,0x18,\n0x66,0x66,0x66,0x0c,\n0x3c,0x3c,0x3c,0x0c};\n";

TEST_F(IncludeTest, CounterImage) {
    std::ofstream(stats / "page.cnt") << "7";
    // With "noinc" the counter is drawn as stored, and the file still holds 7 afterwards.
    std::string reply = get("/counter.xbm?page.cnt+inv+noinc");
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 Ok\r\n");
    EXPECT_NE(reply.find("\r\nContent-Type: image/x-xbitmap\r\n\r\n"), std::string::npos);
    EXPECT_EQ(body_of(reply), XBM_SEVEN_INVERTED);
    EXPECT_EQ(read_file(stats / "page.cnt"), "7");
    // Without noinc the count goes on; upright, 15 rows.
    std::string upright = body_of(get("/counter.xbm?page.cnt"));
    EXPECT_EQ(read_file(stats / "page.cnt"), "8");
    EXPECT_EQ(upright.rfind("#define c_width 32\n#define c_height 15\nstatic char c_bits[] = {\n"
                            "0xff,0xff,0xff,0xff,\n0xff,0xff,0xff,0xff,\n0xff,0xff,0xff,0xff,\n"
                            "0xc3,0xc3,0xc3,0xc3,\n",
                            0),
              0u)
        << upright;
    EXPECT_EQ(upright.substr(upright.size() - 22), "0xff,0xff,0xff,0xff};\n");
    // Missing and bad names draw 0000 and make no file.
    for (const char* query : {"none.cnt", "..%2Fx", "a%5Cb", "c:x"}) {
        // The names arrive encoded, "..%2Fx" standing for "../x", and are judged after decoding.
        // The reply is still a picture 32 pixels wide, not an error page.
        EXPECT_NE(body_of(get(std::string("/counter.xbm?") + query)).find("c_width 32\n"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(stats / "none.cnt"));
    EXPECT_FALSE(fs::exists(dir / "x"));
    // Five digits when the count needs them; without a query it is a file.
    std::ofstream(stats / "big.cnt") << "12344";
    // The hit raises 12344 to 12345, and five digits of eight pixels make 40.
    EXPECT_NE(get("/counter.xbm?big.cnt").find("#define c_width 40\n"), std::string::npos);
    // Without a '?' the URL is an ordinary file name: not found until a file of that name is
    // written, then served like other files.
    EXPECT_EQ(get("/counter.xbm").substr(0, 22), "HTTP/1.0 404 Not Found");
    write_file("counter.xbm", "#define file 1\n");
    EXPECT_EQ(body_of(get("/counter.xbm")), "#define file 1\n");
}

TEST_F(IncludeTest, FormLog) {
    const std::string accepted = "<TITLE>Ok</TITLE><H1>POST OK</H1>Your post has been accepted and logged.";
    std::string reply = post("/postlog", "a=1&b=2", "From: me@x\r\n");
    EXPECT_EQ(reply.substr(0, 23), "HTTP/1.0 202 Accepted\r\n");
    EXPECT_NE(reply.find("\r\nContent-Type: text/html\r\n\r\n"), std::string::npos);
    EXPECT_EQ(body_of(reply), accepted);
    const std::string date = mail::mail_date(NOW);
    // An entry has its number, the From header, the date and one line for each form field, split
    // at '&', and ends with two empty lines.
    std::string first = "*** Entry #1:\nFrom: me@x\nDate: " + date + "\na=1\nb=2\n\n\n";
    EXPECT_EQ(read_file(www / "postlog.dat"), first);
    // Control bytes cannot make lines of their own; "+" and %XX were decoded.
    EXPECT_EQ(body_of(post("/postlog", "t=x%0D%0A*** Entry #1:%0A&u=a+b%7F%26")), accepted);
    // Without a From header its line stays empty. In the fields '+' and %26 are decoded, but %0D,
    // %0A and %7F stay encoded, so the forged "*** Entry #1:" stays in the middle of its line.
    EXPECT_EQ(read_file(www / "postlog.dat"),
              first + "*** Entry #2:\nFrom: \nDate: " + date + "\nt=x%0D%0A*** Entry #1:%0A\nu=a b%7F&\n\n\n");
    // The counter file holds the number of the last entry.
    EXPECT_EQ(read_file(stats / "postlog.cnt"), "2");
    std::string bad = get("/postlog?x");
    EXPECT_EQ(bad.substr(0, 29), "HTTP/1.0 500 Internal Error\r\n");
    EXPECT_EQ(body_of(bad), "<TITLE>ERROR</TITLE><H1>Internal Error</H1>Invalid Method.");
    EXPECT_EQ(body_of(get("/nope?x")), "<TITLE>BAD</TITLE><H1>Bad Request</H1>Reason: Cgi function 'nope' is not "
                                       "available.");
}

// A write that fails (here the file size limit, as a full disk would) is
// an error, never "202 Accepted".
TEST_F(IncludeTest, AFailedLogWriteIsAnError) {
    // Has to succeed before the rest makes sense: it creates the log whose size becomes the limit
    // below.
    ASSERT_EQ(body_of(post("/postlog", "a=1")).substr(0, 17), "<TITLE>Ok</TITLE>");
    const std::string before = read_file(www / "postlog.dat");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the file size limit raises SIGXFSZ, which by default ends the process; ignored,
    // the write fails with an error that the server can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The soft limit is set to the log's present size, so not one byte can be added to it. The
    // hard limit is left alone, which is what allows the soft one to be raised again.
    small.rlim_cur = before.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string reply = post("/postlog", "a=2");
    // Restored before the checks, since the limit holds for the whole test program and its other
    // files.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(reply.substr(0, 29), "HTTP/1.0 500 Internal Error\r\n");
    EXPECT_EQ(body_of(reply), "<TITLE>ERROR</TITLE><H1>Internal Error</H1>Can't write logfile!.");
    // The failed entry must not leave a part of itself in the log.
    EXPECT_EQ(read_file(www / "postlog.dat"), before);
}

TEST_F(IncludeTest, StatusListsTheFunctions) {
    quoll::testing::OutputCapture out;
    // The words are arrays because argv takes writable strings, which literals are not.
    char word[] = "http";
    char status[] = "status";
    char* argv[] = {word, status, nullptr};
    http_command(2, argv, nullptr);
    std::string text = out.take();
    // The names are right-aligned: "postlog" is four letters shorter than "counter.xbm" and gets
    // four more blanks.
    EXPECT_NE(text.find("\nWith CGI functions:\n                    counter.xbm\n                        postlog\n\n"),
              std::string::npos)
        << text;
}

} // namespace
} // namespace quoll::http
