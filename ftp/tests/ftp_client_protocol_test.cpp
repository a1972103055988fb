// The FTP client's pure pieces: replies, login texts, host-file lines, mget
// names, PORT and resume lines, rates and the help layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/ftp_client_protocol.h"

namespace quoll::ftp {
namespace {

// A reply goes on while its code lies below minimum or a dash follows the code. So "150 opening"
// goes on against 200 and ends against 100, and a line without a code counts as 0 and goes on.
TEST(ClientReplies, CodesAndWhenReadingGoesOn) {
    struct Case {
        const char* line;
        int minimum;
        int code;
        bool goes_on;
    };
    // The eleven digits in the last row expect 999999: the code is capped instead of overflowing,
    // and the capped value still ends the reply.
    const Case cases[] = {
        {"220 ready", 200, 220, false},
        {"220-first of many", 200, 220, true},
        {"   a continuation without a code", 200, 0, true},
        {"150 opening", 200, 150, true},
        {"150 opening", 100, 150, false},
        {"123-", 200, 123, true},
        {"550 no", 350, 550, false},
        {"", 200, 0, true},
        {"99999999999 digits", 200, 999999, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reply_code(c.line), c.code) << c.line;
        EXPECT_EQ(reply_continues(c.line, c.minimum), c.goes_on) << c.line;
    }
}

TEST(ClientReplies, ChallengeAndSystem) {
    // The challenge is hexadecimal between brackets, in either case and with fewer than eight
    // digits if need be. Missing, reversed or empty brackets give none.
    EXPECT_EQ(reply_challenge("331 Enter PASS command [5f3a09c1]"), 0x5f3a09c1u);
    EXPECT_EQ(reply_challenge("331 Enter PASS command [ABC]"), 0xabcu);
    EXPECT_FALSE(reply_challenge("331 Please specify the password."));
    EXPECT_FALSE(reply_challenge("331 ] before ["));
    EXPECT_FALSE(reply_challenge("331 [] empty"));
    EXPECT_TRUE(syst_names_msdos("215 MSDOS Type: L8"));
    EXPECT_TRUE(syst_names_msdos("215 msdos"));
    EXPECT_FALSE(syst_names_msdos("215 UNIX Type: L8"));
    EXPECT_FALSE(syst_names_msdos("215MSDOS"));
}

TEST(ClientHostFile, FirstMatchingLineGivesUserAndPassword) {
    auto e = host_file_entry("ftp.example.org\tbob  s3cret\r\n", "ftp.example.org");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->user, "bob");
    EXPECT_TRUE(e->has_password);
    EXPECT_EQ(e->password, "s3cret");
    // A star stands for the anonymous user, and a line without a third word leaves has_password
    // false, so a caller can tell "no password" from an empty one.
    e = host_file_entry("10.1.2.3 *", "10.1.2.3");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->user, "anonymous");
    EXPECT_FALSE(e->has_password);
    EXPECT_FALSE(host_file_entry("# ftp.example.org bob", "ftp.example.org"));
    // The host is compared as a whole word and by case. A line naming a host without a user gives
    // no entry.
    EXPECT_FALSE(host_file_entry("FTP.example.org bob", "ftp.example.org"));
    EXPECT_FALSE(host_file_entry("ftp.example.org", "ftp.example.org"));
    EXPECT_FALSE(host_file_entry("ftp.example.orgx bob", "ftp.example.org"));
}

TEST(ClientMget, ServerNamesStayBelowTheLocalDirectory) {
    // A ".." component refuses the name wherever it stands, even in "a/..", which would not climb
    // out. Dots that are just part of a component, as in "..x" or "...", pass below.
    for (const char* bad : {"/x", "\\x", "C:x", "../x", "a/../../x", "a\\..\\x", "..", "a/..", ""})
        EXPECT_FALSE(nlst_name_safe(bad)) << bad;
    for (const char* good : {"x", "a/b.txt", "..x", "x..", "a/.../b", "sub/./c"})
        EXPECT_TRUE(nlst_name_safe(good)) << good;
}

TEST(ClientMget, LocalNames) {
    EXPECT_EQ(cut_second_dot("archive.tar.gz"), "archive.tar");
    EXPECT_EQ(cut_second_dot("pub/dir/file.tar.gz"), "pub/dir/file.tar");
    EXPECT_EQ(cut_second_dot("plain"), "plain");
    EXPECT_EQ(list_file_local_name("pub/dir/archive.tar.gz"), "archive.tar");
    EXPECT_EQ(list_file_local_name("c:\\dos\\name.txt"), "name.txt");
    // What precedes the percent sign is dropped, giving "z.a.b", and the cut at the second dot
    // leaves "z.a".
    EXPECT_EQ(list_file_local_name("x(1)&y%z.a.b"), "z.a");
    EXPECT_EQ(list_file_local_name("dir/"), "");
}

TEST(ClientTransfer, PortLine) {
    // The last two numbers are the port's high and low byte: 1025 is 4 * 256 + 1.
    EXPECT_EQ(port_command(0xC0000202u, 1025), "PORT 192,0,2,2,4,1\n");
    EXPECT_EQ(port_command(0x0A000001u, 65535), "PORT 10,0,0,1,255,255\n");
}

TEST(ClientTransfer, ResumeLineIsTwoNumbers) {
    auto p = parse_resume_line("700000 12345\r\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->offset, 700000);
    EXPECT_EQ(p->sum, 12345u);
    p = parse_resume_line("-1 0");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->offset, -1);
    // The twenty digits do not fit 64 bits and must be refused, not wrapped to another offset.
    for (const char* bad : {"", "x y", "12", "12 x", "1 2 3", "- 2", "12-3 4", "99999999999999999999 1"})
        EXPECT_FALSE(parse_resume_line(bad)) << bad;
}

TEST(ClientTransfer, Rate) {
    struct Case {
        std::uint64_t bytes;
        std::uint32_t ms;
        std::uint64_t rate;
    };
    // 10000000 bytes in 2500 ms expect 5000000, not 4000000, because 2500 / 1000 drops to 2 whole
    // seconds. The ull suffix keeps the expected products in 64 bits.
    const Case cases[] = {
        {1000, 0, 0},
        {1000, 500, 2000},
        {4294966, 2000, 2147483},
        {10000000, 2500, 5000000},                        // bytes / (ms / 1000)
        {67108864, 280, 67108864ull * 1000 / 280},        // under a second: no division by zero
        {67108864, 999, 67108864ull * 1000 / 999},
    };
    for (const Case& c : cases) EXPECT_EQ(transfer_rate(c.bytes, c.ms), c.rate) << c.bytes << " " << c.ms;
}

TEST(ClientHelp, SevenNamesALineInColumnsOfTen) {
    std::vector<const char*> names = {"", "?", "help", "ascii", "batch", "binary", "bye", "quit", "cd"};
    std::vector<std::string> lines = client_help_lines(names);
    // Nine names, the empty one included, fill one line of seven and one of two. Each line is
    // padded to 75 characters: the first has 63 before its padding, the second 12.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(10, ' ') + "?         help      ascii     batch     binary    bye" +
                            std::string(75 - 63, ' ') + "\n");
    EXPECT_EQ(lines[1], "quit      cd" + std::string(75 - 12, ' ') + "\n");
}

} // namespace
} // namespace quoll::ftp
