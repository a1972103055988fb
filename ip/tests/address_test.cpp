/*
 * Checks the text forms of IP addresses, hex numbers and port names through plain calls, with no
 * network set up. Formatting returns a pointer into storage that the next call overwrites, so a
 * result must be compared or parsed before formatting again. The address translator is global
 * state: a test that installs one clears it with nullptr before it ends, or later tests would get
 * names where they expect digits. Parsing is lenient, and the tables pin down what odd input
 * yields.
 */
#include "ip/address.h"

#include <gtest/gtest.h>

#include <string>

namespace quoll::ip {
namespace {

TEST(FormatIpAddress, DottedMostSignificantByteFirst) {
    EXPECT_STREQ(format_ip_address(0xC0A80001), "192.168.0.1");
    EXPECT_STREQ(format_ip_address(0), "0.0.0.0");
    EXPECT_STREQ(format_ip_address(0xFFFFFFFF), "255.255.255.255");
}

TEST(FormatIpAddress, ConsecutiveCallsShareOneBuffer) {
    const char* a = format_ip_address(0x0A000001);
    const char* b = format_ip_address(0x0A000002);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "10.0.0.2");
}

const char* translate(IpAddress a) {
    if (a == 0x0A000001) return "mailhost.example.org";
    if (a == 0x0A000002) return "a-very-long-host-name.subdomain.example.org";
    return nullptr;
}

TEST(FormatIpAddress, TranslatedNamesAreCutTo24Characters) {
    set_address_translator(translate);
    EXPECT_STREQ(format_ip_address(0x0A000001), "mailhost.example.org");
    EXPECT_STREQ(format_ip_address(0x0A000002), "a-very-long-host-name.su");
    EXPECT_STREQ(format_ip_address(0x0A000003), "10.0.0.3");
    EXPECT_STREQ(format_socket_address({0x0A000001, 25}), "mailhost.example.org:smtp");
    set_address_translator(nullptr);
    EXPECT_STREQ(format_ip_address(0x0A000001), "10.0.0.1");
}

TEST(ParseIpAddress, Table) {
    // Parts fill the address from the top byte down and missing ones stay zero, so 10.1 gives
    // 0x0A010000. They combine as by OR: in 1.-1 the second part is 0xFFFF0000 after its shift,
    // which swallows the 0x01000000 of the first.
    const std::pair<const char*, IpAddress> cases[] = {
        {"192.168.0.1", 0xC0A80001},
        {"10.1", 0x0A010000},
        {"abc192.168.0.1", 0xC0A80001},
        {"[10.0.0.1]", 0x0A000001},
        {"", 0},
        {"no digits", 0},
        {"1.2.3.4.5", 0x01020304},
        {"1x.2", 0x01020000},        // the rest of a part is skipped up to the next dot
        {"10.300", 0x0B2C0000},      // no range limit: 300 lands across two bytes
        {"1.-1", 0xFFFF0000 | 0x01000000}, // a negative part is sign-extended
        {"-1.2.3.4", 0x01020304},    // a leading sign is not a digit and is skipped
        {"65537.0.0.0", 0x01000000}, // the low 16 bits of a part
        {"0.0.0.65535", 0xFFFFFFFF},
        {"1. 2", 0x01020000},        // each part is read like atoi
        {"99999999999999999999.1", 0xFF010000}, // wraps at 16 bits (0xffff, so -1), never overflows
    };
    for (auto [text, want] : cases) EXPECT_EQ(parse_ip_address(text), want) << '"' << text << '"';
}

TEST(ParseIpAddress, RoundTripsEveryFormattedAddress) {
    for (IpAddress a : {0u, 1u, 0x7F000001u, 0xC0000201u, 0xC6336464u, 0xFFFFFFFFu, 0x80808080u})
        EXPECT_EQ(parse_ip_address(format_ip_address(a)), a);
}

TEST(IsDottedAddress, DigitsDotsAndBracketsOnly) {
    EXPECT_TRUE(is_dotted_address("10.0.0.1"));
    EXPECT_TRUE(is_dotted_address("[10.0.0.1]"));
    EXPECT_TRUE(is_dotted_address("10"));
    EXPECT_FALSE(is_dotted_address("10.0.0.1a"));
    EXPECT_FALSE(is_dotted_address("host.example"));
    EXPECT_FALSE(is_dotted_address(" 10.0.0.1"));
    EXPECT_FALSE(is_dotted_address(""));
}

TEST(ParseHex, Table) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"ffffff00", 0xFFFFFF00}, {"0xffffff00", 0xFFFFFF00}, {"FFFFFF00", 0xFFFFFF00},
        {"255.255.255.0", 0x255}, {"", 0}, {"g12", 0}, {"60", 0x60}, {"0x60", 0x60},
        {"x6x0", 0x60}, {"0X60", 0}, {"123456789", 0x23456789}, // the top digits shift out
    };
    for (auto [text, want] : cases) EXPECT_EQ(parse_hex(text), want) << text;
}

TEST(ParseHex, SevenBitsForTheWideFormEightForTheNarrow) {
    const std::string high = "\xB6\xB0"; // '6' and '0' with the top bit set
    EXPECT_EQ(parse_hex(high), 0x60u);
    // The narrow form keeps the eighth bit, so 0xB6 is no digit and conversion ends at once with
    // 0; the wide form masks it to 0x36, which is '6'.
    EXPECT_EQ(parse_hex16(high), 0u);
    EXPECT_EQ(parse_hex16("0x60"), 0x60);
    EXPECT_EQ(parse_hex16("12345"), 0x2345);
}

TEST(FormatSocketAddress, WellKnownPortsByName) {
    EXPECT_STREQ(format_socket_address({0x0A000005, 21}), "10.0.0.5:ftp");
    EXPECT_STREQ(format_socket_address({0x0A000005, 99}), "10.0.0.5:99");
    EXPECT_STREQ(format_socket_address({0xFFFFFFFF, 65535}), "255.255.255.255:65535");
    const std::pair<std::uint16_t, const char*> names[] = {
        {7, "echo"},    {9, "discard"}, {20, "ftpd"},  {21, "ftp"},     {23, "telnet"}, {25, "smtp"},
        {37, "time"},   {53, "domain"}, {69, "tftpd"}, {79, "finger"},  {80, "http"},   {87, "ttylink"},
        {109, "pop2"},  {110, "pop3"},  {113, "ident"}, {119, "nntp"},  {520, "rip"},   {1234, "remote"},
        {3600, "convers"},
    };
    for (auto [port, name] : names) EXPECT_STREQ(port_name(port), name) << port;
    EXPECT_EQ(port_name(0), nullptr);
    EXPECT_EQ(port_name(443), nullptr);
}

TEST(FormatSocketAddress, LongestTranslatedNameFits) {
    // The name has 36 characters; 24 are kept, and with the colon and five port digits the text is
    // 30 characters plus its terminator.
    set_address_translator([](IpAddress) -> const char* { return "abcdefghijklmnopqrstuvwxyz0123456789"; });
    EXPECT_STREQ(format_socket_address({1, 65535}), "abcdefghijklmnopqrstuvwx:65535");
    set_address_translator(nullptr);
}

} // namespace
} // namespace quoll::ip
