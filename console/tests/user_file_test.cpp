// The user file: lookups, defaults, the challenge answer, the operator from
// the environment and the -p encoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "console/config.h"
#include "console/user_file.h"
#include "platform/platform.h"

namespace quoll::console {
namespace {

namespace fs = std::filesystem;

// Checks the login lookup, the challenge answer and the password encoding against small user files
// on disk. The fixture makes a temporary directory for each of its tests, points the Userfile and
// LogsDir settings into it and clears the operator variables. A test writes its file with users()
// and calls login(), which packs this challenge into the buffer before user_lookup runs. The
// buffer works both ways: its first four bytes carry the challenge in, and a successful lookup
// leaves the path list in it.
constexpr std::uint32_t CHALLENGE = 0x5f3e2a17;

class UserFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_reset_defaults();
        // mkdtemp writes the real name over the X characters, so the pattern must be a writable
        // array and not a literal.
        char pattern[] = "/tmp/quoll_users_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "logs");
        config_set("Userfile", (dir / "ftpusers").c_str());
        config_set("LogsDir", (dir / "logs").c_str());
        // Variables inherited from the shell could otherwise make an operator login succeed in a
        // test that expects the user file to decide.
        for (const char* v : {"VEXSYSOP", "VEXPASSWD", "VEXPATH", "VEXPRIVS"}) unsetenv(v);
    }
    void TearDown() override {
        for (const char* v : {"VEXSYSOP", "VEXPASSWD", "VEXPATH", "VEXPRIVS"}) unsetenv(v);
        // With an error code argument remove_all reports failure instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
        config_reset_defaults();
    }
    // Binary mode keeps "\r\n" as written, and the temporary stream closes at the end of the
    // statement, so the file is complete before a lookup opens it.
    void users(const std::string& text) { std::ofstream(dir / "ftpusers", std::ios::binary) << text; }
    std::string file_text() {
        std::ifstream in(dir / "ftpusers", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string logs() {
        // Log lines are written together when the server next waits.
        platform::file_appends_flush();
        std::string all;
        for (const auto& e : fs::directory_iterator(dir / "logs")) {
            std::ifstream in(e.path(), std::ios::binary);
            all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    // The login check as the FTP server makes it.
    std::int32_t login(const char* name, const char* password, int* anonymous_out = nullptr,
                       const char* keyword = "ftpperm") {
        // Clearing first keeps a path list from an earlier call out of later comparisons. The
        // challenge then goes in low byte first, so 0x5f3e2a17 becomes 17 2a 3e 5f.
        std::memset(buffer, 0, sizeof buffer);
        buffer[0] = static_cast<char>(CHALLENGE);
        buffer[1] = static_cast<char>(CHALLENGE >> 8);
        buffer[2] = static_cast<char>(CHALLENGE >> 16);
        buffer[3] = static_cast<char>(CHALLENGE >> 24);
        // Zero on entry asks for the password to be checked; a nonzero value would make this a
        // lookup only.
        int anonymous = 0;
        std::int32_t r = user_lookup(name, password, buffer, sizeof buffer, &anonymous, keyword);
        if (anonymous_out) *anonymous_out = anonymous;
        return r;
    }

    fs::path dir;
    char buffer[128] = {};
};

TEST(ReadHex, PairsBlanksAndStops) {
    std::uint8_t out[4] = {};
    // Blanks may stand between pairs or inside one, so "3 c" still gives 0x3c, and the text ends
    // before a fourth byte.
    EXPECT_EQ(read_hex(out, "1a B2\t3 c", 4), 3);
    EXPECT_EQ(out[0], 0x1a);
    EXPECT_EQ(out[1], 0xb2);
    EXPECT_EQ(out[2], 0x3c);
    // The pair 12 is stored, then g ends the scan and the 4 is not reached.
    EXPECT_EQ(read_hex(out, "12g4", 4), 1);
    EXPECT_EQ(read_hex(out, "123", 4), 1); // a lone half is no byte
    // The limit counts bytes, not digits: five pairs are given and two are taken.
    EXPECT_EQ(read_hex(out, "ffffffffff", 2), 2);
    EXPECT_EQ(read_hex(out, nullptr, 4), 0);
}

TEST(DigestAnswer, FirstEightBytesOfMd5OfChallengeAndPassword) {
    // MD5("\x00\x00\x00\x00") with an empty password, and MD5 of the bytes
    // 01 00 00 00 'a' 'b' 'c' (the challenge low byte first).
    EXPECT_STREQ(digest_answer(0, ""), "f1d3ff8443297732");
    // The answer lives in a static buffer, so it is copied before the next call overwrites it.
    std::string a = digest_answer(1, "abc");
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, digest_answer(0x01000000, "abc")) << "the byte order counts";
    for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST_F(UserFileTest, FirstLineOfAUserDecides) {
    // Leading blanks do not hide an entry. The second bob line is not consulted, even when its
    // password is the one given.
    users("# comment\n  bob secret /pub;/home/bob 7\nbob other /x 1\n");
    EXPECT_EQ(login("bob", "secret"), 7);
    EXPECT_STREQ(buffer, "/pub;/home/bob 7");
    EXPECT_EQ(login("BOB", "secret"), 7) << "names compare without case";
    EXPECT_EQ(login("bob", "other"), -1);
    EXPECT_EQ(login("bob", "Secret"), -1) << "passwords compare with case";
}

TEST_F(UserFileTest, DefaultsForUnlistedUsers) {
    // With both default rows present, the row named by the keyword wins over univperm. No webperm
    // row exists, so that keyword falls back to univperm, and "singleword" has no blank after it
    // and is no entry.
    users("univperm * /pub 1\nftpperm * /ftp 3\nsingleword\n");
    EXPECT_EQ(login("stranger", "x"), 3);
    EXPECT_STREQ(buffer, "/ftp 3");
    EXPECT_EQ(login("stranger", "x", nullptr, "webperm"), 1);
    EXPECT_STREQ(buffer, "/pub 1");
    EXPECT_EQ(login("averylongname", "x", nullptr, "webperm"), -1) << "names beyond 8 only for ftpperm";
    EXPECT_EQ(login("averylongname", "x"), 3);
    users("bob pw /pub 1\n");
    EXPECT_EQ(login("stranger", "x"), -1);
}

TEST_F(UserFileTest, StarAcceptsAnyPasswordAndSaysAnonymous) {
    users("anonymous * /pub 1\nbob pw /home 7\n");
    int anonymous = 0;
    EXPECT_EQ(login("anonymous", "me@example", &anonymous), 1);
    EXPECT_EQ(anonymous, 1);
    EXPECT_EQ(login("bob", "pw", &anonymous), 7);
    EXPECT_EQ(anonymous, 0);
    // Looking up only: the flag says what the account is, nothing is checked.
    int look = 1;
    EXPECT_EQ(user_lookup("bob", "", buffer, sizeof buffer, &look, "ftpperm"), 7);
    EXPECT_EQ(look, 0);
    // The previous lookup cleared the flag, so it must be set again to ask for another lookup
    // without a password.
    look = 1;
    EXPECT_EQ(user_lookup("nobody", "", buffer, sizeof buffer, &look, "ftpperm"), -1);
    EXPECT_EQ(look, 0) << "an unknown user is not an anonymous one";
}

TEST_F(UserFileTest, ChallengeAnswerLogsIn) {
    users("bob secret /pub 7\n");
    std::string answer = digest_answer(CHALLENGE, "secret");
    EXPECT_EQ(login("bob", answer.c_str()), 7);
    std::string upper = answer;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(login("bob", upper.c_str()), 7);
    // Spoils one digit at a time, which shows that all 16 digits take part in the comparison.
    for (std::size_t i = 0; i < answer.size(); ++i) {
        std::string wrong = answer;
        wrong[i] = wrong[i] == '0' ? '1' : '0';
        EXPECT_EQ(login("bob", wrong.c_str()), -1) << "digit " << i;
    }
    // Fifteen digits hold only seven whole bytes, one short of the eight compared.
    EXPECT_EQ(login("bob", answer.substr(0, 15).c_str()), -1);
    EXPECT_EQ(login("bob", digest_answer(CHALLENGE + 1, "secret")), -1);
}

TEST_F(UserFileTest, PathListIsRewrittenForTheServer) {
    // Backslashes and the dot turn into slashes and the equals sign into a tab, while 0x5 is read
    // as hexadecimal.
    users("bob pw \\pub\\a.b=/home 0x5\n");
    EXPECT_EQ(login("bob", "pw"), 5);
    EXPECT_STREQ(buffer, "/pub/a/b\t/home 0x5");
}

TEST_F(UserFileTest, RefusalsWithoutAMessage) {
    std::string long_list = "bob pw " + std::string(200, 'a') + " 1\n";
    // "nolist" ends after the password and "novalue" after the path list, so both lack a field.
    // Bob's list needs 203 bytes with its value and end byte, and the buffer has 128.
    users("nolist pw\nnovalue pw /pub\n" + long_list);
    EXPECT_EQ(login("nolist", "pw"), -1);
    EXPECT_EQ(login("novalue", "pw"), -1);
    EXPECT_EQ(login("bob", "pw"), -1) << "a path list too long for the buffer";
    fs::remove(dir / "ftpusers");
    EXPECT_EQ(login("bob", "pw"), -1);
}

TEST_F(UserFileTest, TailOfAnOverlongLineIsNoEntry) {
    // The first line is over 512 bytes and is skipped as a whole; reading then carries on with
    // bob's line.
    users("x " + std::string(600, 'y') + " eve pw / 7\nbob pw /pub 1\n");
    EXPECT_EQ(login("eve", "pw"), -1);
    EXPECT_EQ(login("bob", "pw"), 1);
}

TEST_F(UserFileTest, UndecodableEncodedPasswordIsLoggedWithoutIt) {
    // The field has 32 characters, which marks it as encoded, but the closing "zz" leaves only 15
    // decoded bytes.
    users("bob 0123456789abcdef0123456789abcdzz /pub 1\n");
    EXPECT_EQ(login("bob", "anything"), -1);
    std::string log = logs();
    EXPECT_NE(log.find("Readhex: Password failure: bob"), std::string::npos) << log;
    EXPECT_EQ(log.find("0123456789abcdef"), std::string::npos);
}

TEST_F(UserFileTest, OperatorFromTheEnvironment) {
    users("bob pw /pub 1\n");
    setenv("VEXSYSOP", "sysop", 1);
    setenv("VEXPASSWD", "Top", 1);
    setenv("VEXPATH", "/ 7", 1);
    int anonymous = 1;
    // Without VEXPRIVS the operator gets the built-in permission value.
    EXPECT_EQ(login("sysop", "Top", &anonymous), 0x407F);
    EXPECT_EQ(anonymous, 0);
    EXPECT_STREQ(buffer, "/ 7");
    // A failed operator check goes on to the user file, which has neither a sysop line nor a
    // default row here, so the result is still -1.
    EXPECT_EQ(login("sysop", "top"), -1);
    EXPECT_EQ(login("SYSOP", "Top"), -1) << "the operator's name has case";
    EXPECT_EQ(login("sysop", digest_answer(CHALLENGE, "Top")), 0x407F);
    setenv("VEXPRIVS", "0x3", 1);
    EXPECT_EQ(login("sysop", "Top"), 3);
    setenv("VEXPRIVS", "5", 1);
    EXPECT_EQ(login("sysop", "Top"), 5);
    unsetenv("VEXPASSWD");
    EXPECT_EQ(login("sysop", "Top"), -1) << "no operator without a password";
}

TEST(PasswordEncode, SixteenBytesWithZeroFiller) {
    EXPECT_EQ(password_encode("ab"), "61620000000000000000000000000000");
    // Fifteen characters are the most that fit, because the sixteenth byte has to stay zero to end
    // the password.
    EXPECT_EQ(password_encode(std::string(15, 'x')).size(), 32u);
    EXPECT_EQ(password_encode(std::string(16, 'x')), "") << "too long to encode";
}

TEST_F(UserFileTest, EncodingKeepsEveryLogin) {
    // Only bob's line should change: the others are a comment, a star, a password of 16
    // characters, an entry without a path list and a field already encoded.
    users("# users\nbob secret /pub 7\r\nanonymous * /pub 1\nlong " + std::string(16, 'p') +
          " /x 1\nalone pw\nenc 61620000000000000000000000000000 /y 1\n");
    user_file_encode();
    std::string text = file_text();
    // "secret" gives the six bytes 73 65 63 72 65 74 and ten zero bytes, and the carriage return
    // after bob's line is gone.
    EXPECT_EQ(text, "# users\nbob 73656372657400000000000000000000 /pub 7\nanonymous * /pub 1\nlong " +
                        std::string(16, 'p') + " /x 1\nalone pw\nenc 61620000000000000000000000000000 /y 1\n");
    EXPECT_EQ(login("bob", "secret"), 7);
    EXPECT_EQ(login("bob", digest_answer(CHALLENGE, "secret")), 7);
    EXPECT_EQ(login("bob", "secreT"), -1);
    EXPECT_EQ(login("enc", "ab"), 1);
    EXPECT_EQ(login("long", std::string(16, 'p').c_str()), 1);
    // Nothing left to encode: the file is not rewritten.
    fs::file_time_type before = fs::last_write_time(dir / "ftpusers");
    // Moving the time back an hour makes a rewrite visible even where file times are coarse.
    fs::last_write_time(dir / "ftpusers", before - std::chrono::hours(1));
    user_file_encode();
    EXPECT_EQ(file_text(), text);
    EXPECT_EQ(fs::last_write_time(dir / "ftpusers"), before - std::chrono::hours(1));
}

} // namespace
} // namespace quoll::console
