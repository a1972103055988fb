#include "domain/domain_file_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quoll::domain {
namespace {

DomainFileOptions suffix(std::string s) {
    DomainFileOptions o;
    o.suffix = std::move(s);
    return o;
}

// Uses EXPECT, not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
// value. The records read before a break are therefore still returned, and the caller's size check
// has to stop the test. Tests that expect a broken file call parse_domain_file themselves.
std::vector<ResourceRecord> read_all(std::string_view text, const DomainFileOptions& options = {}) {
    DomainFileContents c = parse_domain_file(text, options);
    EXPECT_FALSE(c.broken) << "broken at " << c.broken_at;
    return c.records;
}

// Fixes the class to CLASS_IN and leaves text and origin unset. A test that needs another class,
// or an origin line, changes the record afterwards or builds its own.
ResourceRecord rec(std::string name, std::int32_t ttl, std::uint16_t type, RecordData data) {
    ResourceRecord r;
    r.source = RecordSource::file;
    r.name = std::move(name);
    r.ttl = ttl;
    r.rclass = CLASS_IN;
    r.type = type;
    r.data = std::move(data);
    return r;
}

// The fields a line carries: the origin in effect is the reader's context.
void expect_same_record(const ResourceRecord& a, const ResourceRecord& b) {
    // The source is not compared either, so a record decoded from a message can be checked against
    // the copy read back from text.
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.ttl, b.ttl);
    EXPECT_EQ(a.rclass, b.rclass);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.data, b.data);
}

TEST(DomainFileRead, OriginAndContinuedOwner) {
    // The third line starts with a tab, so it takes its owner from the line above. It does not
    // take that line's TTL: the MX record has TTL_NONE, not 3600.
    auto records = read_all("$origin example.\n"
                            "host 3600 IN A 10.0.0.1\n"
                            "\tIN MX 10 mail.example.\n");
    ASSERT_EQ(records.size(), 3u);
    // The origin line is a record too, so that a rewrite can put it back. Its text is normalised
    // to one tab between keyword and name, and it has neither name nor type.
    EXPECT_EQ(records[0].text, "$origin\texample.");
    EXPECT_EQ(records[0].name, "");
    EXPECT_EQ(records[0].type, TYPE_NONE);
    EXPECT_EQ(records[0].origin, "example.");
    expect_same_record(records[1], rec("host.example.", 3600, TYPE_A, AddressData{0x0A000001}));
    EXPECT_EQ(records[1].origin, "example.");
    EXPECT_EQ(records[1].source, RecordSource::file);
    expect_same_record(records[2], rec("host.example.", TTL_NONE, TYPE_MX, MxData{10, "mail.example."}));
}

TEST(DomainFileRead, NoOriginNoSuffix) {
    // The owner gets its closing dot even when there is no origin to append, while the MX exchange
    // stays "relay" exactly as written.
    auto records = read_all("mail IN MX 10 relay\n");
    ASSERT_EQ(records.size(), 1u);
    expect_same_record(records[0], rec("mail.", TTL_NONE, TYPE_MX, MxData{10, "relay"}));
    EXPECT_FALSE(records[0].origin.has_value());
}

TEST(DomainFileRead, SuffixIsTheDefaultOrigin) {
    auto records = read_all("box A 10.0.0.2\n"
                            "www CNAME box\n"
                            "@ NS ns1\n",
                            suffix("lan."));
    ASSERT_EQ(records.size(), 3u);
    // The owner "box" has no closing dot, so the dot and the suffix are added: "box" + "." +
    // "lan." gives "box.lan.".
    EXPECT_EQ(records[0].name, "box.lan.");
    EXPECT_EQ(records[0].origin, "lan.");
    // CNAME data is made absolute, NS data is not.
    EXPECT_EQ(records[1].data, RecordData{TextData{"box.lan."}});
    // A lone "@" stands for the origin itself, with nothing put in front of it.
    EXPECT_EQ(records[2].name, "lan.");
    EXPECT_EQ(records[2].data, RecordData{TextData{"ns1"}});
}

TEST(DomainFileRead, AtWithoutOriginIsTheDefaultDomain) {
    auto records = read_all("@ A 10.0.0.3\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, std::string(DEFAULT_DOMAIN));
}

TEST(DomainFileRead, OriginLines) {
    // The keyword is matched ignoring case. A bare "$origin" cancels the one before it, so y falls
    // back to the suffix and becomes "y.s.", not "y.a.example.".
    auto records = read_all("$ORIGIN a.example\n"
                            "x A 1.1.1.1\n"
                            "$origin\n"
                            "y A 2.2.2.2\n"
                            "$other A 3.3.3.3\n",
                            suffix("s."));
    ASSERT_EQ(records.size(), 5u);
    // The keyword is stored in lower case and the origin gains its closing dot, whatever the line
    // looked like.
    EXPECT_EQ(records[0].text, "$origin\ta.example.");
    EXPECT_EQ(records[1].name, "x.a.example.");
    EXPECT_EQ(records[2].text, "$origin");
    EXPECT_FALSE(records[2].origin.has_value());
    EXPECT_EQ(records[3].name, "y.s.");
    // Only the origin keyword is special: any other word starting with "$" is an ordinary owner,
    // and here it still gets the suffix.
    EXPECT_EQ(records[4].name, "$other.s.");
}

TEST(DomainFileRead, DollarLineDoesNotInheritTheOrigin) {
    // Without a suffix nothing is appended to "$x" but the dot. An ordinary owner on the second
    // line would have become "x.o.".
    auto records = read_all("$origin o.\n"
                            "$x A 3.3.3.3\n");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].name, "$x.");
}

TEST(DomainFileRead, CommentsAndBlankLines) {
    auto records = read_all("# a comment\n"
                            "   ; another\n"
                            "\n"
                            "   \t \n"
                            "\r\n"
                            "host A 10.0.0.1 # trailing comment\n"
                            "other A 10.0.0.2; here too\r\n");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].data, RecordData{AddressData{0x0A000001}});
    EXPECT_EQ(records[1].name, "other.");
    EXPECT_EQ(records[1].data, RecordData{AddressData{0x0A000002}});
}

TEST(DomainFileRead, RecordContinuedOverThreeLines) {
    // Inside the parentheses a comment ends with its own line, not with the record, so the serial
    // and the four times after it are still gathered. The ")" closes the record, and "after"
    // starts a new one.
    auto records = read_all("example. 3600 IN SOA ns1.example. hostmaster.example. (\n"
                            "   2026122201 ; serial\n"
                            "   # a comment line inside\n"
                            "   7200 900 1209600 600 )\n"
                            "after A 1.2.3.4\n");
    ASSERT_EQ(records.size(), 2u);
    expect_same_record(records[0],
                       rec("example.", 3600, TYPE_SOA,
                           SoaData{"ns1.example.", "hostmaster.example.", 2026122201, 7200, 900, 1209600, 600}));
    EXPECT_EQ(records[1].name, "after.");
}

TEST(DomainFileRead, UnclosedParenthesisEndsTheFile) {
    DomainFileContents c = parse_domain_file("a A 1.1.1.1\n"
                                             "b SOA ns. mb. ( 1 2\n"
                                             "3 4 5\n"
                                             "c A 3.3.3.3\n",
                                             {});
    EXPECT_TRUE(c.broken);
    // The open "(" takes in everything up to the end of the text, the line of c included. What was
    // read before it stays usable.
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0].name, "a.");
}

TEST(DomainFileRead, ContinuationBeyond512CharactersEndsTheFile) {
    // Six lines of 90 characters make 540, more than the 512 a continuation may hold. The ")" does
    // follow, so it is the length that breaks the file here and not a missing parenthesis.
    std::string text = "a A 1.1.1.1\nb TXT (\n";
    for (int i = 0; i < 6; ++i) text += std::string(90, 'x') + "\n";
    text += ")\nc A 3.3.3.3\n";
    DomainFileContents c = parse_domain_file(text, {});
    EXPECT_TRUE(c.broken);
    EXPECT_EQ(c.records.size(), 1u);
}

TEST(DomainFileRead, OverlongLineIsSkippedWhole) {
    // Its tail must not read as a record of its own.
    std::string line = "pad TXT " + std::string(500, 'p') + " evil. 1 IN A 6.6.6.6\n";
    ASSERT_GT(line.size(), FILE_LINE_MAX);
    DomainFileContents c = parse_domain_file("a A 1.1.1.1\n" + line + "b A 2.2.2.2\n", {});
    EXPECT_FALSE(c.broken);
    // An overlong line is only counted and passed over. Unlike an overlong continuation it does
    // not end the reading, so b is still found.
    EXPECT_EQ(c.long_lines, 1u);
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].name, "a.");
    EXPECT_EQ(c.records[1].name, "b.");

    std::string longest = "x A 1.1.1.1 " + std::string(FILE_LINE_MAX - 12, 'c');
    ASSERT_EQ(longest.size(), FILE_LINE_MAX);
    EXPECT_EQ(read_all(longest + "\r\n").size(), 1u);
}

TEST(DomainFileRead, FieldsAndDefaults) {
    struct Case {
        const char* line;
        std::int32_t ttl;
        std::uint16_t rclass;
        std::uint16_t type;
        RecordData data;
    };
    const Case cases[] = {
        {"h", TTL_NONE, 0, TYPE_NONE, {}},
        {"h 60", 60, 0, TYPE_NONE, {}},
        {"h -1 IN A 1.2.3.4", -1, CLASS_IN, TYPE_A, AddressData{0x01020304}},
        {"h 99999999999 A 1.2.3.4", INT32_MAX, CLASS_IN, TYPE_A, AddressData{0x01020304}},
        {"h <3> A 1.2.3.4", TTL_NONE, 3, TYPE_A, AddressData{0x01020304}},
        {"h <99999> A 1.2.3.4", TTL_NONE, 0, TYPE_A, AddressData{0x01020304}},
        {"h in a 1.2.3.4", TTL_NONE, CLASS_IN, TYPE_A, AddressData{0x01020304}},
        {"h IN", TTL_NONE, CLASS_IN, TYPE_NONE, {}},
        {"h IN AAAA ::1", TTL_NONE, CLASS_IN, TYPE_NONE, {}},
        {"h IN {28} ::1", TTL_NONE, CLASS_IN, 28, {}},
        {"h IN {70000}", TTL_NONE, CLASS_IN, TYPE_NONE, {}},
        {"h IN A", TTL_NONE, CLASS_IN, TYPE_A, {}},
        {"h IN A 1.2.3", TTL_NONE, CLASS_IN, TYPE_A, {}},
        {"h IN A 300.2.3.4", TTL_NONE, CLASS_IN, TYPE_A, {}},
        {"h IN NS ns1.x.", TTL_NONE, CLASS_IN, TYPE_NS, TextData{"ns1.x."}},
        {"h IN MB mb", TTL_NONE, CLASS_IN, TYPE_MB, TextData{"mb"}},
        {"h IN MG mg", TTL_NONE, CLASS_IN, TYPE_MG, TextData{"mg"}},
        {"h IN MR mr", TTL_NONE, CLASS_IN, TYPE_MR, TextData{"mr"}},
        {"h IN PTR p.x.", TTL_NONE, CLASS_IN, TYPE_PTR, TextData{"p.x."}},
        {"h IN CNAME c.x.", TTL_NONE, CLASS_IN, TYPE_CNAME, TextData{"c.x."}},
        {"h IN CNAME c", TTL_NONE, CLASS_IN, TYPE_CNAME, TextData{"c."}},
        {"h IN TXT first second", TTL_NONE, CLASS_IN, TYPE_TXT, TextData{"first", true}},
        {"h IN TXT first", TTL_NONE, CLASS_IN, TYPE_TXT, TextData{"first"}},
        {"h IN HINFO PC DOS", TTL_NONE, CLASS_IN, TYPE_HINFO, HinfoData{"PC", "DOS"}},
        {"h IN HINFO PC", TTL_NONE, CLASS_IN, TYPE_HINFO, {}},
        {"h IN MX 5 m.x.", TTL_NONE, CLASS_IN, TYPE_MX, MxData{5, "m.x."}},
        {"h IN MX 99999 m.x.", TTL_NONE, CLASS_IN, TYPE_MX, MxData{65535, "m.x."}},
        {"h IN MX 5", TTL_NONE, CLASS_IN, TYPE_MX, {}},
        {"h IN SOA a. b. 1 2 3 4 5", TTL_NONE, CLASS_IN, TYPE_SOA, SoaData{"a.", "b.", 1, 2, 3, 4, 5}},
        {"h IN SOA a. b. 1 2 3 4", TTL_NONE, CLASS_IN, TYPE_SOA, {}},
        {"h IN WKS 1.2.3.4 tcp", TTL_NONE, CLASS_IN, TYPE_WKS, {}},
        {"h IN MINFO a b", TTL_NONE, CLASS_IN, TYPE_MINFO, {}},
        {"h A 1.2.3.4", TTL_NONE, CLASS_IN, TYPE_A, AddressData{0x01020304}},
        {"h (A) 1.2.3.4", TTL_NONE, CLASS_IN, TYPE_A, AddressData{0x01020304}},
        {"h A 1.2.3.4 (a(b) c)", TTL_NONE, CLASS_IN, TYPE_A, AddressData{0x01020304}},
    };
    for (const Case& c : cases) {
        auto records = read_all(std::string(c.line) + "\n");
        ASSERT_EQ(records.size(), 1u) << c.line;
        EXPECT_EQ(records[0].name, "h.") << c.line;
        EXPECT_EQ(records[0].ttl, c.ttl) << c.line;
        EXPECT_EQ(records[0].rclass, c.rclass) << c.line;
        EXPECT_EQ(records[0].type, c.type) << c.line;
        EXPECT_EQ(records[0].data, c.data) << c.line;
    }
}

TEST(DomainFileRead, ParenthesesInsideTokensAreBlanks) {
    // Written back, a token holding "(" would open a continuation and swallow the next line.
    auto records = read_all("h IN NS (a(b )\nnext A 1.1.1.1\n");
    // Two "(" stand against a single ")", yet the record ends on its line: parentheses are not
    // counted as nested. The "(" inside "a(b" also splits the token, which leaves "a" as the NS
    // data.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].data, RecordData{TextData{"a"}});
    auto again = read_all(format_domain_file(records));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].name, "next.");
}

TEST(DomainFileRead, IncrementalReadsGiveTheSameRecords) {
    const std::string text = "$origin e.\na A 1.1.1.1\n\tMX 1 m\n# c\nb TXT t\n";
    std::vector<ResourceRecord> records;
    std::size_t at = 0;
    while (true) {
        // The record before is passed in because an indented line needs its owner and later lines
        // need its origin. The pointer goes into the vector, so it must be used up before
        // push_back, which may move the elements.
        FileRead r = read_domain_record(text, at, records.empty() ? nullptr : &records.back(), {});
        if (r.status != FileReadStatus::record) {
            EXPECT_EQ(r.status, FileReadStatus::end);
            break;
        }
        // Each record must move the position forward, or this loop would read the same line for
        // ever.
        EXPECT_GT(r.next, at);
        at = r.next;
        records.push_back(r.record);
    }
    EXPECT_EQ(records, read_all(text));
    // The comment line yields nothing and the origin line counts as one. The fixed number also
    // catches both ways of reading losing the same record.
    EXPECT_EQ(records.size(), 4u);
}

TEST(DomainFileWrite, Formats) {
    struct Case {
        ResourceRecord r;
        const char* line;
    };
    // A record with text set is written as that text and a newline; its other fields are not
    // looked at.
    ResourceRecord origin;
    origin.text = "$origin\texample.";
    ResourceRecord chaos = rec("c.", 10, TYPE_TXT, TextData{"t"});
    chaos.rclass = 3;
    // TTL_NONE leaves the TTL field out altogether, while 0 and -7 are written as numbers. Empty
    // data ends the line after the type. A type without a name is written as {28} and a class
    // without one as <3>, the same forms the reader accepts. The largest serial checks that SOA
    // numbers are printed unsigned.
    const Case cases[] = {
        {origin, "$origin\texample.\n"},
        {rec("h.e.", 3600, TYPE_A, AddressData{0x0A000001}), "h.e.\t3600\tIN\tA\t10.0.0.1\n"},
        {rec("h.e.", TTL_NONE, TYPE_A, AddressData{0x0A000001}), "h.e.\tIN\tA\t10.0.0.1\n"},
        {rec("h.e.", -7, TYPE_NS, TextData{"ns."}), "h.e.\t-7\tIN\tNS\tns.\n"},
        {rec("h.", 0, TYPE_SOA, SoaData{"p.", "m.", 4294967295u, 2, 3, 4, 5}),
         "h.\t0\tIN\tSOA\tp.\tm.\t4294967295\t2\t3\t4\t5\n"},
        {rec("h.", 1, TYPE_HINFO, HinfoData{"cpu", "os"}), "h.\t1\tIN\tHINFO\tcpu\tos\n"},
        {rec("h.", 1, TYPE_MX, MxData{10, "m."}), "h.\t1\tIN\tMX\t10\tm.\n"},
        {rec("h.", 1, TYPE_MX, {}), "h.\t1\tIN\tMX\n"},
        {rec("h.", 1, 28, {}), "h.\t1\tIN\t{28}\n"},
        {rec("h.", 1, TYPE_NONE, {}), "h.\t1\tIN\t\n"},
        {chaos, "c.\t10\t<3>\tTXT\tt\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_record(c.r), c.line);
}

// Every type: written and read back, the same record.
TEST(DomainFileWrite, RoundTripOfEveryType) {
    ResourceRecord origin;
    origin.text = "$origin\texample.";
    ResourceRecord other_class = rec("cl.example.", 5, TYPE_A, AddressData{5});
    other_class.rclass = 4;
    // This is what a line holding nothing but a name reads as: no TTL, class 0, no type and no
    // data.
    ResourceRecord class_zero = rec("z.example.", TTL_NONE, TYPE_NONE, {});
    class_zero.rclass = 0;
    // The names are all absolute, so the origin line in front must not change them, and "." must
    // stay the root. Types whose data the reader does not take in, such as WKS, MINFO and {28},
    // are given empty data, as they could not come back with any.
    const std::vector<ResourceRecord> records = {
        origin,
        rec("a.example.", 3600, TYPE_A, AddressData{0xC0000201}),
        rec("example.", TTL_NONE, TYPE_NS, TextData{"ns1.example."}),
        rec("md.example.", 1, TYPE_MD, {}),
        rec("mf.example.", 1, TYPE_MF, {}),
        rec("www.example.", 0, TYPE_CNAME, TextData{"a.example."}),
        rec("example.", 86400, TYPE_SOA, SoaData{"ns1.example.", "hostmaster.example.", 1, 2, 3, 4, 5}),
        rec("example.", 60, TYPE_MB, TextData{"mb.example."}),
        rec("example.", 60, TYPE_MG, TextData{"mg.example."}),
        rec("example.", 60, TYPE_MR, TextData{"mr.example."}),
        rec("null.example.", 60, TYPE_NULL, {}),
        rec("wks.example.", 60, TYPE_WKS, {}),
        rec("1.2.0.192.in-addr.arpa.", 60, TYPE_PTR, TextData{"a.example."}),
        rec("a.example.", 60, TYPE_HINFO, HinfoData{"PC-386", "MS-DOS"}),
        rec("minfo.example.", 60, TYPE_MINFO, {}),
        rec("example.", 60, TYPE_MX, MxData{10, "mail.example."}),
        rec("example.", 60, TYPE_TXT, TextData{"v=spf1"}),
        rec("aaaa.example.", 60, 28, {}),
        rec("dataless.example.", 60, TYPE_A, {}),
        other_class,
        class_zero,
        rec(".", 60, TYPE_NS, TextData{"a.root-servers.net."}),
    };
    // Being accepted by record_fits_file is the promise that the record reads back, so it is
    // checked before the round trip is.
    for (const ResourceRecord& r : records) EXPECT_TRUE(record_fits_file(r)) << format_record(r);
    auto again = read_all(format_domain_file(records));
    ASSERT_EQ(again.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) expect_same_record(again[i], records[i]);
}

TEST(DomainFileWrite, TxtOfSeveralWordsKeepsTheFirst) {
    auto again = read_all(format_record(rec("t.", 60, TYPE_TXT, TextData{"two words"})));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].data, (RecordData{TextData{"two", true}})) << "marked as not whole";
}

TEST(DomainFileWrite, RecordsThatWouldNotReadBackDoNotFit) {
    // Each of these would change its meaning when read: a blank splits the name, a newline starts
    // a record of its own, "#" and ";" cut the rest off, and "(" opens a continuation. An empty
    // name would take over the owner of the line above. HINFO with one empty string would come
    // back without data, and the last record is longer than a line may be.
    std::vector<ResourceRecord> bad = {
        rec("a b.", 1, TYPE_A, AddressData{1}),
        rec("a.", 1, TYPE_TXT, TextData{"x\nevil. A 1.2.3.4"}),
        rec("a.", 1, TYPE_TXT, TextData{"x#y"}),
        rec("a.", 1, TYPE_NS, TextData{"("}),
        rec("a.", 1, TYPE_HINFO, HinfoData{"cpu", ""}),
        rec("a.", 1, TYPE_MX, MxData{1, "m;x"}),
        rec("$origin.", 1, TYPE_A, AddressData{1}),
        rec("", 1, TYPE_A, AddressData{1}),
        rec("a.", 1, TYPE_TXT, TextData{std::string(FILE_LINE_MAX, 't')}),
    };
    // Text is written out verbatim, so an origin line needs the newline check as much as the data
    // of a record does.
    ResourceRecord origin_with_newline;
    origin_with_newline.text = "$origin\tx.\nevil. A 1.2.3.4";
    bad.push_back(origin_with_newline);
    for (const ResourceRecord& r : bad) EXPECT_FALSE(record_fits_file(r)) << format_record(r);
}

TEST(DomainFileAgeing, Ttls) {
    struct Case {
        std::int32_t ttl;
        std::uint32_t seconds;
        std::int32_t aged;
    };
    // A TTL counts down and stops at 0, and negative TTLs are left alone. The case with UINT32_MAX
    // guards the arithmetic: taken as a signed number that age is -1, and the TTL would grow
    // instead of running out.
    const Case cases[] = {
        {3600, 100, 3500}, {100, 100, 0},        {100, 3600, 0},  {0, 5, 0},
        {-3, 5, -3},       {TTL_NONE, 999, TTL_NONE}, {INT32_MAX, UINT32_MAX, 0}, {INT32_MAX, 0, INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(age_ttl(c.ttl, c.seconds), c.aged) << c.ttl << " - " << c.seconds;
    ResourceRecord r = rec("a.", 50, TYPE_A, AddressData{1});
    age_record(r, 20);
    EXPECT_EQ(r.ttl, 30);
    // The order of the two times does not matter, so a clock that was set back cannot give a
    // negative age. A gap of 2^40 seconds does not fit the result and stops at UINT32_MAX.
    EXPECT_EQ(seconds_between(1000, 400), 600u);
    EXPECT_EQ(seconds_between(400, 1000), 600u);
    EXPECT_EQ(seconds_between(0, INT64_C(1) << 40), UINT32_MAX);
}

TEST(DomainFileAgeing, RewriteKeeps) {
    // An origin line has no data either, but it is kept for its text.
    ResourceRecord origin;
    origin.text = "$origin\tx.";
    EXPECT_TRUE(file_rewrite_keeps(origin, true));
    EXPECT_TRUE(file_rewrite_keeps(rec("a.", 10, TYPE_A, AddressData{1}), true));
    // A TTL of 0 loses the record only when the second argument is true. TTL_NONE is not taken for
    // expired.
    EXPECT_TRUE(file_rewrite_keeps(rec("a.", 0, TYPE_A, AddressData{1}), false));
    EXPECT_FALSE(file_rewrite_keeps(rec("a.", 0, TYPE_A, AddressData{1}), true));
    EXPECT_TRUE(file_rewrite_keeps(rec("a.", TTL_NONE, TYPE_A, AddressData{1}), true));
    // Records without data are dropped whatever the argument says, even with TTL left.
    EXPECT_FALSE(file_rewrite_keeps(rec("a.", 10, TYPE_A, {}), false));
    EXPECT_FALSE(file_rewrite_keeps(rec("a.", 10, TYPE_NONE, {}), false));
    EXPECT_FALSE(file_rewrite_keeps(rec("a.", 10, 28, {}), false));
}

// Records decoded from a captured answer fit the file and read back the same.
TEST(DomainFileWrite, DecodedRecordsReadBackTheSame) {
    const std::vector<std::uint8_t> mx = {
        0xc6, 0x0c, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 0x65, 0x78, 0x61,
        0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x0f, 0x00, 0x01, 0xc0, 0x0c, 0x00,
        0x0f, 0x00, 0x01, 0x00, 0x00, 0x02, 0x58, 0x00, 0x14, 0x00, 0x0a, 0x04, 0x6d, 0x61, 0x69, 0x6c,
        0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00,
    };
    DnsParseResult m = parse_dns_message(mx);
    ASSERT_TRUE(m.ok());
    // The reference points into m, which therefore has to stay alive to the end of the test. If
    // there were no answer, at() would throw where an index would read past the end.
    const ResourceRecord& r = m.message.answers.at(0);
    EXPECT_EQ(format_record(r), "example.com.\t600\tIN\tMX\t10\tmail.example.com.\n");
    ASSERT_TRUE(record_fits_file(r));
    auto again = read_all(format_record(r));
    ASSERT_EQ(again.size(), 1u);
    expect_same_record(again[0], r);
}

} // namespace
} // namespace quoll::domain
