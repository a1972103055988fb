// The FTP server's pure pieces: command lines, paths, rights, PORT and PASV,
// HELP and the listing lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ftp/ftp_protocol.h"

namespace quoll::ftp {
namespace {

// Names match without regard to case and as prefixes, so "USERX" is USER with the argument "X".
// "MKD" alone is unknown because its table name ends in a blank. LIST and NLST drop an argument
// holding a dash while RETR keeps it, a line feed ends the command, and leading Telnet bytes are
// not skipped.
TEST(CommandLine, TableOrderCaseAndArguments) {
    struct Case {
        const char* line;
        int command;
        const char* argument;
    } cases[] = {
        {"USER bob\r\n", OP_USER, "bob"},
        {"stor  \tfile.txt", OP_STOR, "file.txt"},
        {"USERX", OP_USER, "X"},
        {"MKD", -1, ""},
        {"MKD new", OP_MKD, "new"},
        {"XMKD new", OP_XMKD, "new"},
        {"RMD old", OP_RMD, "old"},
        {"LIST -la", OP_LIST, ""},
        {"NLST /pub/a-b", OP_NLST, ""},
        {"RETR my-file", OP_RETR, "my-file"},
        {"CWD", OP_CWD, ""},
        {"CDUP", OP_CDUP, ""},
        {"PWD\nRETR x", OP_PWD, ""},
        {"", -1, ""},
        {"FOO bar", -1, ""},
        {"\xff\xf4\xff\xf2" "ABOR", -1, ""},
    };
    for (const Case& c : cases) {
        CommandLine cl = parse_command_line(c.line);
        EXPECT_EQ(cl.command, c.command) << c.line;
        // A line that matches no command has -1 here, and its argument is left unchecked.
        if (cl.command >= 0) {
            EXPECT_EQ(cl.argument, c.argument) << c.line;
        }
    }
}

// The CHECK_ values are indexes into ftp_commands. Moving a table row without them would make the
// permission check judge one command by the rule of another.
TEST(CommandLine, TableHasThePositionsOfThePermissionCheck) {
    EXPECT_STREQ(ftp_commands[CHECK_DELETE].name, "DELE");
    EXPECT_STREQ(ftp_commands[CHECK_READ].name, "RETR");
    EXPECT_STREQ(ftp_commands[CHECK_STORE].name, "STOR");
    EXPECT_STREQ(ftp_commands[CHECK_MKDIR].name, "MKD ");
    EXPECT_STREQ(ftp_commands[CHECK_RMDIR].name, "RMD ");
    EXPECT_STREQ(ftp_commands[CHECK_WRITE].name, "RPUT");
    // Adding the flags counts the commands open to a client that has not logged in, so a further
    // one cannot slip in unnoticed.
    int before = 0;
    for (const FtpCommand& c : ftp_commands) before += c.before_login;
    EXPECT_EQ(before, 4);
}

// The argument is walked component by component from cwd, and ".." stops at the top. From
// "/pub/a", "b/../../c" goes to /pub/a/b, /pub/a, /pub and then /pub/c. Percent signs are plain
// characters: "%2e%2e" is a name, not a step up.
TEST(ResolvePath, ComponentWalk) {
    struct Case {
        // A drive in cwd is kept: from "C:/ftp" both "../.." and "/" paths stay on C:. An argument
        // with its own drive replaces cwd altogether.
        const char* cwd;
        const char* argument;
        const char* path;
    } cases[] = {
        {"/pub", "", "/pub"},
        {"/pub", "a", "/pub/a"},
        {"/pub", "  a//b/./c/", "/pub/a/b/c"},
        {"/pub", "..", "/"},
        {"/pub", "../../../..", "/"},
        {"/pub", "..\\..\\etc", "/etc"},
        {"/pub", "/", "/"},
        {"/pub", "/etc/passwd", "/etc/passwd"},
        {"/pub", "c:/x", "c:/x"},
        {"/pub", "C:", "C:/"},
        {"C:/ftp", "..", "C:/"},
        {"C:/ftp", "../..", "C:/"},
        {"C:/ftp", "/x", "C:/x"},
        {"/pub", "%2e%2e/%2E%2E", "/pub/%2e%2e/%2E%2E"},
        {"/pub", "...", "/pub/..."},
        {"/pub/a", "b/../../c", "/pub/c"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_path(c.cwd, c.argument), c.path) << c.cwd << " + " << c.argument;
}

TEST(HomeDirectory, FirstPathOrAfterTheTab) {
    // Trees are separated by semicolons and followed by their rights. The first tree is home
    // unless a tab marks a later one, and an empty list falls back to "/".
    EXPECT_EQ(home_directory("/pub;/x 1 /y 7"), "/pub");
    EXPECT_EQ(home_directory("/pub 1 \t/home/bob 7"), "/home/bob");
    EXPECT_EQ(home_directory("\t /home/bob;/pub 7"), "/home/bob");
    EXPECT_EQ(home_directory(""), "/");
}

// The first entry whose tree holds the path settles the matter, even by refusing: "/pub 0 /pub/x
// 7" denies /pub/x, while the reverse order allows it. A tree matches whole components, so /pub
// does not cover /public.
TEST(PermissionCheck, FirstMatchingEntryDecides) {
    struct Case {
        int op;
        // The rows show the rights as bits: 1 reads, 2 creates what is not there yet, 4 changes
        // what is. The number may be decimal or 0x hexadecimal, and a tree without a number grants
        // nothing.
        const char* perms;
        const char* path;
        // Whether the target is already there decides between creating and overwriting: with right
        // 2, STOR to a new name passes and STOR to an existing one is refused.
        bool exists;
        bool allowed;
    } cases[] = {
        {CHECK_READ, "/pub 1", "/pub", true, true},
        {CHECK_READ, "/pub 1", "/pub/a/b", true, true},
        {CHECK_READ, "/pub 1", "/public", true, false},
        {CHECK_READ, "/pub 1", "/pu", true, false},
        {CHECK_READ, "/ 1", "/anything", true, true},
        {CHECK_READ, "/pub/ 1", "/pub/x", true, true},
        {CHECK_READ, "/a;/pub 1", "/pub/x", true, true},
        {CHECK_READ, "/pub 0 /pub/x 7", "/pub/x", true, false},
        {CHECK_READ, "/pub/x 7 /pub 0", "/pub/x", true, true},
        {CHECK_READ, "/Pub 1", "/pub", true, false},
        {CHECK_STORE, "/pub 1", "/pub/new", false, false},
        {CHECK_STORE, "/in 2", "/in/new", false, true},
        {CHECK_STORE, "/in 2", "/in/old", true, false},
        {CHECK_STORE, "/in 4", "/in/old", true, true},
        {CHECK_MKDIR, "/in 2", "/in/d", false, true},
        {CHECK_MKDIR, "/in 0x2", "/in/d", true, false},
        {CHECK_WRITE, "/in 2", "/in/old", true, false},
        {CHECK_WRITE, "/in 0X4", "/in/old", true, true},
        {CHECK_DELETE, "/pub 3", "/pub/x", true, false},
        {CHECK_DELETE, "/pub 7", "/pub/x", true, true},
        {CHECK_RMDIR, "/pub 1", "/pub/x", true, false},
        {OP_TYPE, "/pub 7", "/pub/x", true, false},
        {CHECK_READ, "/pub 7", "/pub/a+b", true, false},
        {CHECK_READ, "/pub 7", "/pub/a;b", true, false},
        {CHECK_READ, "/pub 7", "/pub/a=b", true, false},
        {CHECK_READ, "/pub 7", "/pub/\"x\"", true, false},
        {CHECK_READ, "/pub", "/pub", true, false},
        {CHECK_READ, "", "/pub", true, false},
        {CHECK_READ, ";; 7", "/pub", true, false},
        {CHECK_READ, "/pub 1 \t/home 7", "/home/x", true, true},
    };
    // Two kinds of row are refused despite full rights: OP_TYPE, which is not a file operation of
    // the check, and paths holding a plus, semicolon, equals sign or quote.
    for (const Case& c : cases)
        EXPECT_EQ(permission_check(c.op, c.perms, c.path, c.exists).allowed, c.allowed)
            << c.op << " [" << c.perms << "] " << c.path;
    // The result also names the tree that matched, here the first of the two that share the rights
    // 1, since "/a 0" does not cover the path.
    EXPECT_EQ(permission_check(CHECK_READ, "/a 0 /pub;/b 1", "/pub/x", true).tree, "/pub");
}

TEST(PortArgument, SyntaxAndRanges) {
    auto p = parse_port_argument("192,0,2,1,4,1");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->address, 0xC0000201u);
    // Port 1025 comes from the last two numbers, 4 * 256 + 1.
    EXPECT_EQ(p->port, 1025);
    EXPECT_TRUE(parse_port_argument(" 10, 0,0,1,255,255"));
    // Each of the six numbers must be present and within 0 to 255. The eleven-digit one checks
    // that a number too large for an int is refused rather than wrapped into range.
    for (const char* bad : {"", "1,2,3,4,5", "1,2,3,4,5,", "1.2.3.4,5,6", "256,0,0,1,4,1", "1,2,3,4,5,256",
                            "-1,0,0,1,4,1", "a,b,c,d,e,f", "1,2,3,4,,6", "99999999999,0,0,1,0,0"})
        EXPECT_FALSE(parse_port_argument(bad)) << bad;
}

TEST(PassiveReply, AddressAndPortBytes) {
    // 0x1234 splits into 0x12 and 0x34, which print as 18 and 52. The text ends in a bare LF here,
    // while clients of the running server receive CR LF.
    EXPECT_EQ(format_passive_reply(0xC0000202, 0x1234), "227 Entering Passive Mode. 192,0,2,2,18,52\n");
    EXPECT_EQ(format_passive_reply(0, 21), "227 Entering Passive Mode. 0,0,0,0,0,21\n");
}

TEST(Help, FourRowsOfNames) {
    std::vector<std::string> lines = help_lines("quoll.example");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "214-The following commands are recognized.\n");
    EXPECT_EQ(lines[1], "   USER   ACCT   PASS   TYPE   LIST   CWD   DELE   HELP\n");
    // The blank before the line end belongs to the table name "MKD ", which is printed as it is.
    // The same blank widens the gap after RMD in the next row.
    EXPECT_EQ(lines[2], "   QUIT   RETR   STOR   PORT   NLST   PWD   XPWD   MKD \n");
    EXPECT_EQ(lines[3], "   XMKD   XRMD   RMD    STRU   MODE   RSME   RPUT   NOOP\n");
    EXPECT_EQ(lines[4], "   SYST   PASV   SIZE   APPE   XLZW   CDUP   REST\n");
    EXPECT_EQ(lines[5], "214 Report problems to sysop@quoll.example\n");
}

// Takes the year and month as people write them and converts them to what std::tm holds: years
// since 1900 and months from 0, so March 2026 becomes 126 and 2.
ListEntry entry(const char* name, bool directory, bool read_only, long size, int year, int month, int day, int hour,
                int minute) {
    ListEntry e;
    e.name = name;
    e.directory = directory;
    e.read_only = read_only;
    e.size = size;
    e.time.tm_year = year - 1900;
    e.time.tm_mon = month - 1;
    e.time.tm_mday = day;
    e.time.tm_hour = hour;
    e.time.tm_min = minute;
    return e;
}

TEST(Listing, LinesByteForByte) {
    // The second argument is the current year. An entry from that year shows its time, one from
    // another year shows the year instead, in the same width, so the names stay aligned.
    EXPECT_EQ(list_line(entry("Readme.TXT", false, false, 1234, 2026, 3, 5, 9, 7), 2026),
              "-rwxrwxrwx  1  owner group      1234 Mar  5  9:07 Readme.TXT\n");
    EXPECT_EQ(list_line(entry("old", false, true, 0, 1995, 12, 25, 23, 59), 2026),
              "-r-xr-xr-x  1  owner group         0 Dec 25  1995 old\n");
    EXPECT_EQ(list_line(entry("sub", true, false, 0, 2026, 11, 30, 14, 0), 2026),
              "drwxrwxrwx  1  owner group         0 Nov 30 14:00 sub\n");
    // Wide sizes keep a blank before them, whatever their width.
    struct Wide {
        long size;
        const char* field;
    } wide[] = {
        {999999999L, " 999999999"},
        {1000000000L, " 1000000000"},
        {1500000000L, " 1500000000"},
        {5368709120L, " 5368709120"},
        {12345678901L, " 12345678901"},
    };
    for (const Wide& w : wide)
        EXPECT_EQ(list_line(entry("big", false, false, w.size, 2025, 1, 1, 0, 0), 2026),
                  std::string("-rwxrwxrwx  1  owner group") + w.field + " Jan  1  2025 big\n")
            << w.size;
    std::vector<ListEntry> all = {entry("a", false, false, 1, 2026, 1, 1, 0, 0),
                                  entry("b", false, false, 1024, 2026, 1, 1, 0, 0),
                                  entry("c", false, false, 1025, 2026, 1, 1, 0, 0),
                                  entry("d", true, false, 0, 2026, 1, 1, 0, 0)};
    // Each size is rounded up to whole kilobytes before adding: 1 and 1024 give 1 each, 1025 gives
    // 2 and the directory 0, which makes 4.
    EXPECT_EQ(list_total(all), "total 4\n");
}

TEST(Listing, OrderByTheNameBeforeItsDot) {
    std::vector<ListEntry> entries;
    for (const char* n : {"b.txt", "a.txt", "ab", "a.c", "B", "a"}) entries.push_back(entry(n, false, false, 0, 2026, 1, 1, 0, 0));
    list_sort(entries);
    std::vector<std::string> names;
    for (const ListEntry& e : entries) names.push_back(e.name);
    // "a", "a.c" and "a.txt" share the part "a": reverse order of discovery.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.c", "a.txt", "ab", "b.txt"}));
}

// Listings find names in name order; one comparison then gives their order.
TEST(Listing, OneComparisonForNamesFoundInNameOrder) {
    std::vector<std::string> names = {"b.txt", "a.txt", "ab", "a.c", "B", "a",   "a.", "a.b.c",
                                      "ab.x",  "Z",     "z",  "a-b", "a b", "ab.", "a..", "b"};
    std::vector<std::string> found = names;
    // list_sort orders names with an equal part before the dot by the reverse of how they were
    // found. Sorting the input first makes that order depend on the names alone, so
    // list_name_before can reproduce it.
    std::sort(found.begin(), found.end());
    std::vector<ListEntry> entries;
    for (const std::string& n : found) entries.push_back(entry(n.c_str(), false, false, 0, 2026, 1, 1, 0, 0));
    list_sort(entries);
    std::vector<std::string> expected;
    for (const ListEntry& e : entries) expected.push_back(e.name);
    // This sorts the untouched list with the comparison alone. The names include bare, trailing
    // and double dots, where the two routes would be most likely to part.
    std::sort(names.begin(), names.end(), list_name_before);
    EXPECT_EQ(names, expected);
}

TEST(Listing, SearchPatterns) {
    EXPECT_EQ(search_pattern("", false), "/*.*");
    EXPECT_EQ(search_pattern("/", true), "/*.*");
    EXPECT_EQ(search_pattern("\\", true), "/*.*");
    EXPECT_EQ(search_pattern("C:/", true), "C:/*.*");
    EXPECT_EQ(search_pattern("/pub", true), "/pub/*.*");
    std::string deep = "/pub/" + std::string(200, 'd');
    EXPECT_EQ(search_pattern(deep, true), deep + "/*.*") << "a long directory is still a directory";
    EXPECT_EQ(search_pattern("/pub/*.txt", false), "/pub/*.txt");
    // "*.*" must match a name without a dot too, or listings built from the default pattern would
    // leave out files such as Makefile.
    EXPECT_TRUE(pattern_matches("*.*", "Makefile"));
    EXPECT_TRUE(pattern_matches("*.*", "a.b.c"));
    EXPECT_TRUE(pattern_matches("*.txt", "notes.txt"));
    EXPECT_FALSE(pattern_matches("*.txt", "notes.txt.gz"));
    EXPECT_TRUE(pattern_matches("a?c", "abc"));
    EXPECT_FALSE(pattern_matches("a?c", "ac"));
}

TEST(TimeText, TwentyFourCharacters) {
    std::tm t{};
    // tm_year counts from 1900, so 96 is 1996. The one-digit day is padded with a blank, which
    // keeps the text at 24 characters, and no line feed follows.
    t.tm_year = 96;
    t.tm_mon = 5;
    t.tm_mday = 5;
    t.tm_wday = 3;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ(time_text(t), "Wed Jun  5 14:03:07 1996");
}

} // namespace
} // namespace quoll::ftp
