/*
 * Exercises a DNS message decoder and encoder, together with the query builder and the helpers for
 * type names, dotted addresses and name comparison. Input is either a captured packet or a message
 * put together byte by byte with a chaining builder, whose counts and lengths may be wrong on
 * purpose. Decoding tests compare fields, records and error codes. Encoding tests fill a message
 * structure and then compare exact bytes or decode the output again, so a change to one direction
 * can break tests of the other. The tests share constant data only and can run in any order.
 */
#include "domain/dns_message.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace quoll::domain {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Captured with dig against a local dnsmasq: "www.example.com A", answered
// with a CNAME and the A record of its target.
const Bytes CAPTURED_CNAME_ANSWER = {
    0x3e, 0x9f, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x77, 0x77, 0x77,
    0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00,
    0x01, 0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x02, 0x58, 0x00, 0x12, 0x04, 0x68, 0x6f,
    0x73, 0x74, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0xc0,
    0x2d, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x58, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x0a,
};

// "example.com MX".
const Bytes CAPTURED_MX_QUERY = {
    0xc6, 0x0c, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x65, 0x78,
    0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x0f, 0x00, 0x01,
};
// The server spelled the exchange out in full here: the data length 0x14 is 20, made of 2 octets
// of preference and 18 of name. The encoding test relies on that, since its own output needs only
// 9.
const Bytes CAPTURED_MX_ANSWER = {
    0xc6, 0x0c, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 0x65, 0x78, 0x61,
    0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x0f, 0x00, 0x01, 0xc0, 0x0c, 0x00,
    0x0f, 0x00, 0x01, 0x00, 0x00, 0x02, 0x58, 0x00, 0x14, 0x00, 0x0a, 0x04, 0x6d, 0x61, 0x69, 0x6c,
    0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00,
};

// "nosuch.example.com A" from an authoritative dnsmasq: NXDOMAIN with the SOA.
const Bytes CAPTURED_NXDOMAIN = {
    0x12, 0xdf, 0x85, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x06, 0x6e, 0x6f, 0x73,
    0x75, 0x63, 0x68, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00,
    0x00, 0x01, 0x00, 0x01, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d,
    0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x02, 0x58, 0x00, 0x3d, 0x03, 0x6e, 0x73, 0x31, 0x07,
    0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x0a, 0x68, 0x6f, 0x73,
    0x74, 0x6d, 0x61, 0x73, 0x74, 0x65, 0x72, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x03,
    0x63, 0x6f, 0x6d, 0x00, 0x78, 0xc4, 0x2b, 0xd9, 0x00, 0x00, 0x04, 0xb0, 0x00, 0x00, 0x00, 0xb4,
    0x00, 0x12, 0x75, 0x00, 0x00, 0x00, 0x02, 0x58,
};

// "-x 192.0.2.10": a PTR answer.
const Bytes CAPTURED_PTR_ANSWER = {
    0xd0, 0xff, 0x85, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x31, 0x30, 0x01,
    0x32, 0x01, 0x30, 0x03, 0x31, 0x39, 0x32, 0x07, 0x69, 0x6e, 0x2d, 0x61, 0x64, 0x64, 0x72, 0x04,
    0x61, 0x72, 0x70, 0x61, 0x00, 0x00, 0x0c, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x0c, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x12, 0x04, 0x68, 0x6f, 0x73, 0x74, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70,
    0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00,
};

// Builds messages byte by byte.
struct Builder {
    // Holds the message so far. Its size is the offset at which the next byte lands, which is how
    // pointer_chain learns where its zero octet is.
    Bytes b;
    // Returns the builder itself so that calls chain. On a temporary the chain ends in a reference
    // to that temporary, so the bytes have to be copied out within the same statement, as the
    // tests do by storing them in a Bytes value.
    Builder& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // High octet first, the network order of DNS; the second cast drops the high half. 0x1234
    // becomes 0x12, 0x34.
    Builder& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
    Builder& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
    Builder& raw(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Writes one length octet and then the text. TXT and HINFO strings have the same form, so the
    // tests build those with it too. The length is cut to 8 bits and not checked against the 63
    // octets a name label may have.
    Builder& label(std::string_view s) { return u8(static_cast<std::uint8_t>(s.size())).raw(s); }
    // "a.b." as labels and the final zero.
    Builder& name(std::string_view text) {
        // Takes one label per turn. "example.com" gives 7 "example", 3 "com" and the zero, 13
        // octets in all. A final dot is optional: after "b." nothing is left and the loop ends,
        // and without a dot the rest of the text is the last label. Two dots in a row would write
        // a zero length in the middle.
        while (!text.empty()) {
            auto dot = text.find('.');
            label(text.substr(0, dot));
            text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
        }
        return u8(0);
    }
    // The two top bits mark a pointer and leave 14 for the offset, so offsets up to 0x3FFF
    // survive. Offset 12, the first octet after the header, becomes 0xC0, 0x0C.
    Builder& pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }
    // Writes the fixed 12 octets, so whatever follows starts at offset 12. The counts are taken as
    // given and need not agree with the records appended later; several failure tests depend on
    // that.
    Builder& header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
        return u16(0x1234).u16(0x8180).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // The 10 octets between a record's owner name and its data. The owner has to be appended
    // before this call and exactly the data after it. The length is not derived from that data,
    // which lets a test declare a wrong one.
    Builder& rr_head(std::uint16_t type, std::uint32_t ttl, std::uint16_t rdlength) {
        return u16(type).u16(CLASS_IN).u32(ttl).u16(rdlength);
    }
};

// Marks the record as coming from the answer section. A test that compares it with a record
// decoded from another section has to change the source first.
ResourceRecord record(std::string name, std::uint16_t type, RecordData data, std::int32_t ttl = 3600) {
    ResourceRecord r;
    r.source = RecordSource::answer;
    r.name = std::move(name);
    r.type = type;
    r.rclass = CLASS_IN;
    r.ttl = ttl;
    r.data = std::move(data);
    return r;
}

// Leaves the data unset and the lifetime at 0, as a question carries neither on the wire. The
// round-trip test compares such a question with a decoded one.
ResourceRecord question(std::string name, std::uint16_t type) {
    ResourceRecord q;
    q.source = RecordSource::question;
    q.name = std::move(name);
    q.type = type;
    q.rclass = CLASS_IN;
    q.ttl = 0;
    return q;
}

// Encodes into a buffer of the given size and trims it to the length written, so that results can
// be compared byte for byte. The check inside is EXPECT and not ASSERT because a fatal googletest
// assertion can be used only in a function returning void; after a failure the caller's test goes
// on.
Bytes emit(const DnsMessage& m, std::size_t size = REPLY_BUFFER_SIZE, EmitMode mode = EmitMode::whole) {
    Bytes out(size);
    DnsEmitResult r = emit_dns_message(m, out, mode);
    EXPECT_TRUE(r.ok()) << to_string(r.error);
    out.resize(r.length);
    return out;
}

DnsMessage reply_with(std::vector<ResourceRecord> answers) {
    DnsMessage m;
    m.id = 7;
    m.qr = true;
    m.qdcount = 0;
    // The count has to be read before the next line moves the list away. It also has to be set at
    // all, because the encoder leaves out a section whose count is zero.
    m.ancount = static_cast<std::uint16_t>(answers.size());
    m.answers = std::move(answers);
    return m;
}

// The second owner shows that a pointer may lead into record data. The question ends at offset 33,
// the first answer's pointer and fixed fields take 12 more octets, so the CNAME's target starts at
// 45, which is the 0x2d in the second owner's pointer.
TEST(DnsDecode, CapturedCnameAnswer) {
    DnsParseResult r = parse_dns_message(CAPTURED_CNAME_ANSWER);
    ASSERT_TRUE(r.ok()) << to_string(r.error);
    const DnsMessage& m = r.message;
    EXPECT_EQ(m.id, 0x3e9f);
    EXPECT_TRUE(m.qr);
    EXPECT_TRUE(m.rd);
    EXPECT_TRUE(m.ra);
    EXPECT_FALSE(m.aa);
    EXPECT_EQ(m.rcode, 0);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name, "www.example.com.");
    EXPECT_EQ(m.questions[0].source, RecordSource::question);
    ASSERT_EQ(m.answers.size(), 2u);
    EXPECT_EQ(m.answers[0], record("www.example.com.", TYPE_CNAME, TextData{"host.example.com."}, 600));
    // Its owner is a pointer into the CNAME's data.
    EXPECT_EQ(m.answers[1], record("host.example.com.", TYPE_A, AddressData{0xC000020A}, 600));
}

TEST(DnsDecode, CapturedNxdomainWithSoa) {
    DnsParseResult r = parse_dns_message(CAPTURED_NXDOMAIN);
    ASSERT_TRUE(r.ok()) << to_string(r.error);
    EXPECT_TRUE(r.message.aa);
    EXPECT_EQ(r.message.rcode, 3);
    EXPECT_TRUE(r.message.answers.empty());
    ASSERT_EQ(r.message.authority.size(), 1u);
    ResourceRecord soa = record("example.com.", TYPE_SOA,
                                SoaData{"ns1.example.com.", "hostmaster.example.com.", 2026122201, 1200, 180,
                                        1209600, 600},
                                600);
    // The helper marks records as answers, while the decoder marks each by the section it was
    // found in. Without this line the comparison fails although the data agree.
    soa.source = RecordSource::authority;
    EXPECT_EQ(r.message.authority[0], soa);
}

TEST(DnsDecode, CapturedPtrAnswer) {
    DnsParseResult r = parse_dns_message(CAPTURED_PTR_ANSWER);
    ASSERT_TRUE(r.ok()) << to_string(r.error);
    ASSERT_EQ(r.message.answers.size(), 1u);
    EXPECT_EQ(r.message.answers[0], record("10.2.0.192.in-addr.arpa.", TYPE_PTR, TextData{"host.example.com."}, 0));
}

// Covers names compressed inside record data as well as in the owner. The data shrinks from 20
// octets to 9: 2 for the preference, 5 for the label "mail" and 2 for the pointer. The length
// field has to follow the compressed size.
TEST(DnsEncode, CapturedMxAnswerEncodesCompressed) {
    DnsParseResult r = parse_dns_message(CAPTURED_MX_ANSWER);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.message.answers.at(0), record("example.com.", TYPE_MX, MxData{10, "mail.example.com."}, 600));
    // The exchange goes out as "mail" and a pointer to the question's name.
    const Bytes expected = Builder{}
                               .u16(0xc60c).u16(0x8180).u16(1).u16(1).u16(0).u16(0)
                               .name("example.com").u16(TYPE_MX).u16(CLASS_IN)
                               .pointer(12).rr_head(TYPE_MX, 600, 9).u16(10).label("mail").pointer(12)
                               .b;
    EXPECT_EQ(emit(r.message), expected);
}

// Compares decoded messages and not bytes, because the encoder may compress names that the server
// wrote in full. For the same reason the new encoding may be shorter than the capture, but not
// longer.
TEST(DnsEncode, CapturedMessagesDecodeAgainToTheSame) {
    for (const Bytes* capture : {&CAPTURED_CNAME_ANSWER, &CAPTURED_MX_QUERY, &CAPTURED_MX_ANSWER, &CAPTURED_NXDOMAIN,
                                 &CAPTURED_PTR_ANSWER}) {
        DnsParseResult first = parse_dns_message(*capture);
        ASSERT_TRUE(first.ok());
        Bytes again = emit(first.message);
        EXPECT_LE(again.size(), capture->size());
        DnsParseResult second = parse_dns_message(again);
        ASSERT_TRUE(second.ok()) << to_string(second.error);
        EXPECT_EQ(second.message, first.message);
    }
}

// A name's used count covers the octets at the place where reading began, not those reached
// through a pointer; a caller adds it to find the next field. The first name fills offsets 12 to
// 24, "www" starts at 29 and its pointer at 33. So the second name uses 4 + 2 = 6 octets, although
// its text is as long as 17 octets written in full.
TEST(DnsDecode, PointerUsesBytesUpToThePointer) {
    const Bytes msg = Builder{}.header(2, 0).name("example.com").u16(1).u16(1).label("www").pointer(12).u16(1).u16(1).b;
    NameRead first = read_dns_name(msg, 12);
    EXPECT_EQ(first.text, "example.com.");
    EXPECT_EQ(first.used, 13u);
    NameRead second = read_dns_name(msg, 29);
    EXPECT_EQ(second.text, "www.example.com.");
    EXPECT_EQ(second.used, 6u);
    NameRead pointer_only = read_dns_name(msg, 33);
    EXPECT_EQ(pointer_only.text, "example.com.");
    EXPECT_EQ(pointer_only.used, 2u);
}

// The root name is a single zero octet with no labels. Its text is "." and not an empty string,
// and encoding that text has to give the one octet back.
TEST(DnsDecode, RootNameIsDot) {
    const Bytes msg = Builder{}.header(1, 0).u8(0).u16(TYPE_NS).u16(CLASS_IN).b;
    DnsParseResult r = parse_dns_message(msg);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.message.questions.at(0).name, ".");
    EXPECT_EQ(emit(r.message), msg);
}

// The two values sit on either side of the limit: 0x7FFFFFFF is the largest that the signed field
// can hold and is kept, while the next one up would turn negative and is read as 0.
TEST(DnsDecode, TtlWithTopBitSetCountsAsZero) {
    const Bytes msg = Builder{}.header(0, 2).name("a").rr_head(TYPE_A, 0x80000000u, 4).u32(1)
                          .name("b").rr_head(TYPE_A, 0x7FFFFFFFu, 4).u32(2).b;
    DnsParseResult r = parse_dns_message(msg);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.message.answers.at(0).ttl, 0);
    EXPECT_EQ(r.message.answers.at(1).ttl, 0x7FFFFFFF);
}

// The record of type 28 stays in the list, just without data. Its 16 octets are passed over by the
// declared length, and the second record decodes only if that step lands exactly on its owner
// name.
TEST(DnsDecode, NextRecordStartsAfterRdlengthForUnknownTypes) {
    const Bytes msg = Builder{}.header(0, 2).name("a").rr_head(28, 60, 16).u32(1).u32(2).u32(3).u32(4)
                          .name("b").rr_head(TYPE_A, 60, 4).u32(0x0A000001).b;
    DnsParseResult r = parse_dns_message(msg);
    ASSERT_TRUE(r.ok()) << to_string(r.error);
    ASSERT_EQ(r.message.answers.size(), 2u);
    EXPECT_EQ(r.message.answers[0].type, 28);
    EXPECT_FALSE(r.message.answers[0].has_data());
    EXPECT_EQ(r.message.answers[1], record("b.", TYPE_A, AddressData{0x0A000001}, 60));
}

// The data is 6 + 8 = 14 octets. Only the first string is stored, and the blank in the second does
// not fail the record. The lengths of the later strings still count: in the second message 4
// octets remain after "first", and a string announcing 9 cannot fit in them.
TEST(DnsDecode, TxtKeepsFirstStringAndChecksTheRest) {
    const Bytes msg = Builder{}.header(0, 1).name("t").rr_head(TYPE_TXT, 60, 14).label("first").label("sec ond").b;
    DnsParseResult r = parse_dns_message(msg);
    ASSERT_TRUE(r.ok()) << to_string(r.error);
    EXPECT_EQ(r.message.answers.at(0).data, (RecordData{TextData{"first", true}})) << "kept, marked as not whole";

    const Bytes bad = Builder{}.header(0, 1).name("t").rr_head(TYPE_TXT, 60, 10).label("first").u8(9).raw("abc").b;
    EXPECT_EQ(parse_dns_message(bad).error, DnsError::data_length_mismatch);
}

// The second answer declares 3 octets for an address and stops the decoding, so the third is not
// reached even though it is well formed. After a failure the count still holds the header's 3
// while the list holds 1, so code that walks a partial result has to go by the list.
TEST(DnsDecode, FailureKeepsWhatWasDecodedBefore) {
    const Bytes msg = Builder{}.header(1, 3).name("q").u16(1).u16(1)
                          .name("a").rr_head(TYPE_A, 60, 4).u32(1)
                          .name("b").rr_head(TYPE_A, 60, 3).u8(1).u8(2).u8(3)
                          .name("c").rr_head(TYPE_A, 60, 4).u32(3).b;
    DnsParseResult r = parse_dns_message(msg);
    EXPECT_EQ(r.error, DnsError::data_length_mismatch);
    EXPECT_EQ(r.message.questions.size(), 1u);
    EXPECT_EQ(r.message.answers.size(), 1u);
    EXPECT_EQ(r.message.ancount, 3);
}

// A large count is no error in itself. Decoding takes the one question that is present and fails
// on the second, where the octets run out.
TEST(DnsDecode, HugeCountsFailAtTheEndOfTheMessage) {
    const Bytes msg = Builder{}.u16(1).u16(0).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF).name("q").u16(1).u16(1).b;
    DnsParseResult r = parse_dns_message(msg);
    EXPECT_EQ(r.error, DnsError::truncated);
    EXPECT_EQ(r.message.questions.size(), 1u);
    EXPECT_EQ(r.message.qdcount, 0xFFFF);
}

// A chain of pointers, each to the one before it, ending at a root name.
Builder pointer_chain(int pointers, std::uint16_t& last) {
    Builder m;
    m.header(0, 2);
    // The chain sits in the data of a root-owned NULL record, which is passed over undecoded, so
    // the pointers are met only when the next record's owner leads there. The data is one zero
    // octet and two octets for each pointer.
    m.u8(0).rr_head(TYPE_NULL, 0, static_cast<std::uint16_t>(1 + 2 * pointers));
    const std::uint16_t zero = static_cast<std::uint16_t>(m.b.size());
    m.u8(0);
    // The zero is at 12 + 1 + 10 = 23. The first pointer, at 24, leads to 23; the second, at 26,
    // leads to 24; the third, at 28, to 26. Each target lies before its pointer, so the chain is
    // not refused for pointing forward.
    for (int i = 0; i < pointers; ++i) m.pointer(static_cast<std::uint16_t>(i == 0 ? zero : zero + 1 + 2 * (i - 1)));
    // Offset of the final pointer, 24 + 2 x 125 = 274 for a chain of 126. The number of pointers
    // has to be at least one, otherwise this would fall on the octet before the zero.
    last = static_cast<std::uint16_t>(zero + 1 + 2 * (pointers - 1));
    return m;
}

// The owner's own pointer adds one jump to the chain. With 126 in the chain the decoder follows
// 127 and succeeds; with 127 it would need 128 and gives up.
TEST(DnsDecode, PointerChainsAreCapped) {
    std::uint16_t last = 0;
    Builder ok = pointer_chain(126, last);
    ok.pointer(last).rr_head(TYPE_A, 0, 4).u32(1);
    EXPECT_TRUE(parse_dns_message(ok.b).ok());

    Builder too_long = pointer_chain(127, last);
    too_long.pointer(last).rr_head(TYPE_A, 0, 4).u32(1);
    EXPECT_EQ(parse_dns_message(too_long.b).error, DnsError::too_many_pointers);
}

// The limit covers length octets and the closing zero, and applies to the name as joined through
// pointers. In the second message 63 octets in place and 193 from the first question are each
// short enough, yet together they fail; the first question stays in the result.
TEST(DnsDecode, NamesOver255OctetsFailAlsoThroughPointers) {
    const std::string l63(63, 'x');
    // 4 x 64 + 1 = 257 octets.
    Bytes direct = Builder{}.header(1, 0).label(l63).label(l63).label(l63).label(l63).u8(0).u16(1).u16(1).b;
    EXPECT_EQ(parse_dns_message(direct).error, DnsError::name_too_long);
    // 3 x 64 + 1 = 193 octets is fine; 62 + 1 more through a pointer makes 256.
    Builder b;
    b.header(2, 0).label(l63).label(l63).label(l63).u8(0).u16(1).u16(1);
    b.label(std::string(62, 'y')).pointer(12).u16(1).u16(1);
    DnsParseResult r = parse_dns_message(b.b);
    EXPECT_EQ(r.error, DnsError::name_too_long);
    EXPECT_EQ(r.message.questions.size(), 1u);
    // 255 exactly decodes.
    Bytes limit = Builder{}.header(1, 0).label(l63).label(l63).label(l63).label(std::string(61, 'z')).u8(0).u16(1).u16(1).b;
    // Three labels of 64 octets, one of 62 and the zero: 192 + 62 + 1 = 255.
    EXPECT_TRUE(parse_dns_message(limit).ok());
}

struct MalformedCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and has to be unique in the table.
    const char* name;
    Bytes bytes;
    DnsError error;
};

// googletest finds this through argument-dependent lookup, so it has to stay in the namespace of
// the struct. Without it, failure messages would show the struct as raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class DnsMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(DnsMalformed, FailsCleanly) {
    const MalformedCase& c = GetParam();
    DnsParseResult r = parse_dns_message(c.bytes);
    EXPECT_EQ(r.error, c.error) << to_string(r.error);
    // Equal is allowed: when octets are missing, the failure may lie just behind the last one.
    EXPECT_LE(r.error_offset, c.bytes.size());
}

// The chain yields an lvalue reference to a temporary that dies at the end of the statement. The
// move builds the returned Builder from it in time and saves a copy of the bytes.
Builder with_question_name() { return std::move(Builder{}.header(1, 0)); }
Builder answer_head() { return std::move(Builder{}.header(0, 1).name("a")); }
// The byte under test comes second, after a plain letter, so it is judged as a byte within a label
// and not as its first. The text goes through label() and not name(), which keeps a dot inside the
// label, and as a std::string, whose stored length carries a zero byte along.
Bytes name_with_label_byte(char c) {
    std::string label = "ab";
    label[1] = c;
    return Builder{}.header(1, 0).label(label).u8(0).u16(1).u16(1).b;
}

// The error tells what broke. Missing fixed fields or name octets are truncated, a data length
// reaching past the message is data_past_end, and contents that do not fill their declared length
// exactly are data_length_mismatch, even when the message holds enough octets. Names in questions
// start at offset 12. In the loop case the pointer at 16 leads back to 14 and still counts as
// forward, because 14 lies inside the name being read. Length octets 64 to 191 are neither a label
// nor a pointer.
const MalformedCase MALFORMED[] = {
    {"short_header", {0x12, 0x34, 0x01, 0x00, 0x00}, DnsError::truncated},
    {"pointer_to_itself", with_question_name().pointer(12).u16(1).u16(1).b, DnsError::pointer_forward},
    {"pointer_loop_back_into_own_name", with_question_name().label("a").label("b").pointer(14).u16(1).u16(1).b,
     DnsError::pointer_forward},
    {"pointer_cycle_of_two", with_question_name().pointer(14).pointer(12).u16(1).u16(1).b, DnsError::pointer_forward},
    {"pointer_past_end", with_question_name().label("a").pointer(0x3FFF).u16(1).u16(1).b, DnsError::pointer_forward},
    {"pointer_cut_in_half", with_question_name().label("a").u8(0xC0).b, DnsError::truncated},
    {"label_64", with_question_name().u8(64).raw(std::string(64, 'a')).u8(0).u16(1).u16(1).b,
     DnsError::label_reserved},
    {"label_128", with_question_name().u8(128).raw("abc").u8(0).u16(1).u16(1).b, DnsError::label_reserved},
    {"label_191", with_question_name().u8(191).raw("abc").u8(0).u16(1).u16(1).b, DnsError::label_reserved},
    {"missing_terminator", with_question_name().label("abc").label("de").b, DnsError::truncated},
    {"label_past_end", with_question_name().u8(10).raw("abc").b, DnsError::truncated},
    {"question_without_class", with_question_name().name("a").u16(1).b, DnsError::truncated},
    {"rdlength_past_end", answer_head().rr_head(TYPE_A, 0, 40).u32(1).b, DnsError::data_past_end},
    {"a_rdlength_3", answer_head().rr_head(TYPE_A, 0, 3).u8(1).u8(2).u8(3).b, DnsError::data_length_mismatch},
    {"a_rdlength_5", answer_head().rr_head(TYPE_A, 0, 5).u32(1).u8(5).b, DnsError::data_length_mismatch},
    {"a_rdlength_0", answer_head().rr_head(TYPE_A, 0, 0).b, DnsError::data_length_mismatch},
    {"ns_name_shorter_than_rdlength", answer_head().rr_head(TYPE_NS, 0, 6).name("ns").u8(0).u8(0).b,
     DnsError::data_length_mismatch},
    {"ns_name_longer_than_rdlength", answer_head().rr_head(TYPE_NS, 0, 2).name("ns").b,
     DnsError::data_length_mismatch},
    {"mx_without_exchange", answer_head().rr_head(TYPE_MX, 0, 2).u16(10).b, DnsError::data_length_mismatch},
    {"soa_short", answer_head().rr_head(TYPE_SOA, 0, 8).u8(0).u8(0).u16(1).u16(2).u16(3).b,
     DnsError::data_length_mismatch},
    {"hinfo_one_string", answer_head().rr_head(TYPE_HINFO, 0, 4).label("cpu").b, DnsError::data_length_mismatch},
    {"txt_empty_rdata", answer_head().rr_head(TYPE_TXT, 0, 0).b, DnsError::data_length_mismatch},
    {"txt_string_past_rdata", answer_head().rr_head(TYPE_TXT, 0, 3).u8(5).raw("ab").b,
     DnsError::data_length_mismatch},
    {"record_without_rdlength", answer_head().u16(TYPE_A).u16(1).u32(0).b, DnsError::truncated},
    {"label_with_blank", name_with_label_byte(' '), DnsError::unsafe_name},
    {"label_with_tab", name_with_label_byte('\t'), DnsError::unsafe_name},
    {"label_with_newline", name_with_label_byte('\n'), DnsError::unsafe_name},
    {"label_with_return", name_with_label_byte('\r'), DnsError::unsafe_name},
    {"label_with_hash", name_with_label_byte('#'), DnsError::unsafe_name},
    {"label_with_semicolon", name_with_label_byte(';'), DnsError::unsafe_name},
    {"label_with_open_paren", name_with_label_byte('('), DnsError::unsafe_name},
    {"label_with_close_paren", name_with_label_byte(')'), DnsError::unsafe_name},
    {"label_with_dot", name_with_label_byte('.'), DnsError::unsafe_name},
    {"label_with_nul", name_with_label_byte('\0'), DnsError::unsafe_name},
    {"label_with_del", name_with_label_byte('\x7f'), DnsError::unsafe_name},
    {"label_with_high_byte", name_with_label_byte('\xe9'), DnsError::unsafe_name},
    {"name_starting_with_dollar", with_question_name().name("$origin.evil").u16(1).u16(1).b, DnsError::unsafe_name},
    {"ptr_data_with_newline", answer_head().rr_head(TYPE_PTR, 0, 5).label("a\nb").u8(0).b, DnsError::unsafe_name},
    {"hinfo_with_blank", answer_head().rr_head(TYPE_HINFO, 0, 7).label("a b").label("os").b,
     DnsError::unsafe_string},
    {"hinfo_empty_os", answer_head().rr_head(TYPE_HINFO, 0, 5).label("cpu").u8(0).b, DnsError::unsafe_string},
    {"txt_with_newline_record", answer_head().rr_head(TYPE_TXT, 0, 16).label("x\nevil. A 1.2.3").b,
     DnsError::unsafe_string},
    {"txt_with_comment", answer_head().rr_head(TYPE_TXT, 0, 4).label("a;b").b, DnsError::unsafe_string},
};

// Each case runs as a test of its own, named after its entry, so a failure points straight to the
// row.
INSTANTIATE_TEST_SUITE_P(Rfc9267AndFileSafety, DnsMalformed, ::testing::ValuesIn(MALFORMED),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every record type: encode, decode, same record.
class DnsRoundTrip : public ::testing::TestWithParam<ResourceRecord> {};

// The record goes in twice so that the second copy meets names already written and can be encoded
// with pointers, in its owner and in its data. Both copies have to decode to the same full text,
// with upper and lower case kept.
TEST_P(DnsRoundTrip, EncodesAndDecodesToTheSameRecord) {
    DnsMessage m = reply_with({GetParam(), GetParam()});
    m.qdcount = 1;
    m.questions.push_back(question("example.com.", GetParam().type));
    Bytes wire = emit(m);
    DnsParseResult r = parse_dns_message(wire);
    ASSERT_TRUE(r.ok()) << to_string(r.error);
    EXPECT_EQ(r.message, m);
}

// Types listed with std::monostate have to encode without data and decode that way too. A new type
// that carries data needs an entry here, or its encoding and decoding are not compared with each
// other.
INSTANTIATE_TEST_SUITE_P(
    EveryType, DnsRoundTrip,
    ::testing::Values(record("example.com.", TYPE_A, AddressData{0xC0000201}),
                      record("example.com.", TYPE_NS, TextData{"ns1.example.com."}),
                      record("www.example.com.", TYPE_CNAME, TextData{"example.com."}),
                      record("example.com.", TYPE_SOA,
                             SoaData{"ns1.example.com.", "hostmaster.example.com.", 1, 7200, 900, 1209600, 0xFFFFFFFF}),
                      record("example.com.", TYPE_MB, TextData{"mbox.example.com."}),
                      record("example.com.", TYPE_MG, TextData{"group.example.com."}),
                      record("example.com.", TYPE_MR, TextData{"rename.example.com."}),
                      record("1.2.0.192.in-addr.arpa.", TYPE_PTR, TextData{"Host.Example.com."}),
                      record("example.com.", TYPE_HINFO, HinfoData{"PC-386", "MS-DOS"}),
                      record("example.com.", TYPE_MX, MxData{65535, "mail.example.com."}),
                      record("example.com.", TYPE_TXT, TextData{"v=spf1,-all"}),
                      record("example.com.", TYPE_MD, std::monostate{}), record("example.com.", TYPE_MF, std::monostate{}),
                      record("example.com.", TYPE_NULL, std::monostate{}),
                      record("example.com.", TYPE_WKS, std::monostate{}),
                      record("example.com.", TYPE_MINFO, std::monostate{}), record("example.com.", 28, std::monostate{}),
                      record(".", TYPE_NS, TextData{"."})),
    [](const auto& param_info) {
        // The index keeps the names unique where a type is listed twice, as NS is; googletest
        // refuses duplicate names.
        return "type_" + std::to_string(param_info.param.type) + "_" + std::to_string(param_info.index);
    });

TEST(DnsEncode, RepeatedNameBecomesAPointer) {
    DnsMessage m = reply_with({record("example.com.", TYPE_A, AddressData{1}),
                               record("example.com.", TYPE_A, AddressData{2}),
                               record("mail.example.com.", TYPE_A, AddressData{3}),
                               record("Example.com.", TYPE_A, AddressData{4})});
    // The first name starts at 12 and its label "example" takes 8 octets, so "com" begins at 12 +
    // 8 = 20. That is where the last owner points after writing its own capitalised label.
    const Bytes expected = Builder{}
                               .u16(7).u16(0x8000).u16(0).u16(4).u16(0).u16(0)
                               .name("example.com").rr_head(TYPE_A, 3600, 4).u32(1)
                               .pointer(12).rr_head(TYPE_A, 3600, 4).u32(2)
                               .label("mail").pointer(12).rr_head(TYPE_A, 3600, 4).u32(3)
                               // Compression compares case: written in full, but ".com" is shared.
                               .label("Example").pointer(20).rr_head(TYPE_A, 3600, 4).u32(4)
                               .b;
    EXPECT_EQ(emit(m), expected);
}

TEST(DnsEncode, NamesBeyondPointerReachAreNotPointedTo) {
    // Pad past 16 KiB with TXT records, then repeat a name first written there.
    std::vector<ResourceRecord> answers;
    // With 250 characters each text fits in one string. Above 255 it would be split and decode as
    // its first piece only, and the comparison at the end would fail.
    for (int i = 0; i < 70; ++i) answers.push_back(record("pad.", TYPE_TXT, TextData{std::string(250, 'p')}));
    answers.push_back(record("far.example.", TYPE_A, AddressData{1}));
    answers.push_back(record("far.example.", TYPE_A, AddressData{2}));
    DnsMessage m = reply_with(answers);
    // The first padding record takes 5 + 10 + 251 octets and the other 69 take 2 + 10 + 251, so
    // "far.example." is first written at 18425. Squeezed into 14 bits that offset would become
    // 2041, in the middle of the padding. The second copy therefore has to be written out again.
    Bytes wire = emit(m, 65535);
    // Guards the test itself: with less padding the message would stay within reach of pointers
    // and the rest would prove nothing.
    ASSERT_GT(wire.size(), 0x4000u);
    DnsParseResult r = parse_dns_message(wire);
    ASSERT_TRUE(r.ok()) << to_string(r.error);
    EXPECT_EQ(r.message, m);
}

// On the way in, a count only switches its section on or off. The header that goes out carries the
// number of records really written, so neither the 1 nor the 3 set here appears in it.
TEST(DnsEncode, HeaderCountsAreTheRecordsWritten) {
    DnsMessage m = reply_with({record("a.", TYPE_A, AddressData{1}), record("b.", TYPE_A, AddressData{2})});
    m.ancount = 1;          // non-zero: the whole list goes out
    m.qdcount = 3;          // more than the list holds
    m.questions.push_back(question("a.", TYPE_A));
    m.nscount = 0;          // zero: the list stays out
    m.authority.push_back(record("c.", TYPE_A, AddressData{3}));
    DnsParseResult r = parse_dns_message(emit(m));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.message.qdcount, 1);
    EXPECT_EQ(r.message.ancount, 2);
    EXPECT_EQ(r.message.nscount, 0);
}

// The lifetime is signed in the record but an unsigned 32-bit field on the wire. Read back, both
// records carry 0.
TEST(DnsEncode, NoTtlAndNegativeTtlsGoOutAsZero) {
    DnsMessage m = reply_with({record("a.", TYPE_A, AddressData{1}, TTL_NONE), record("b.", TYPE_A, AddressData{2}, -5)});
    DnsParseResult r = parse_dns_message(emit(m));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.message.answers.at(0).ttl, 0);
    EXPECT_EQ(r.message.answers.at(1).ttl, 0);
}

// One string holds at most 255 octets, so 300 characters become two strings of 256 and 46 octets
// with their length octets. Before them come 12 of header, 3 of owner and 10 of fixed fields. This
// is a case where a round trip loses data: the 45 characters of the second piece are gone, and the
// flag says so.
TEST(DnsEncode, LongTxtGoesOutInPiecesAndFirstPieceIsKept) {
    const std::string text = std::string(255, 'a') + std::string(45, 'b');
    DnsMessage m = reply_with({record("t.", TYPE_TXT, TextData{text})});
    Bytes wire = emit(m);
    DnsParseResult r = parse_dns_message(wire);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.message.answers.at(0).data, (RecordData{TextData{std::string(255, 'a'), true}}));
    EXPECT_EQ(wire.size(), 12u + 3 + 10 + 256 + 46);
}

// The error depends on where the fault is. A label that is empty or over 63 octets gives bad_name
// in the owner, but an overlong one inside the data gives data_mismatch. So does data of the wrong
// kind, missing data for a type that needs it, or data on a type that is carried without.
TEST(DnsEncode, BadRecordsFail) {
    struct Case {
        ResourceRecord r;
        DnsError error;
    };
    const Case cases[] = {
        {record("a.", TYPE_A, TextData{"x."}), DnsError::data_mismatch},
        {record("a.", TYPE_A, std::monostate{}), DnsError::data_mismatch},
        {record("a.", TYPE_MX, AddressData{1}), DnsError::data_mismatch},
        {record("a.", TYPE_NULL, AddressData{1}), DnsError::data_mismatch},
        {record("a..b.", TYPE_A, AddressData{1}), DnsError::bad_name},
        {record(std::string(64, 'x') + ".", TYPE_A, AddressData{1}), DnsError::bad_name},
        {record("a.", TYPE_NS, TextData{std::string(64, 'x') + "."}), DnsError::data_mismatch},
        {record("a.", TYPE_HINFO, HinfoData{std::string(256, 'c'), "os"}), DnsError::data_mismatch},
    };
    for (const Case& c : cases) {
        Bytes out(512);
        EXPECT_EQ(emit_dns_message(reply_with({c.r}), out).error, c.error) << c.r.name;
    }
    // Sits exactly on the limit: 127 labels of 2 octets and the zero make 255. Each dot in the
    // text stands for a length octet, so the wire form is one octet longer than the text. One more
    // "b." makes 257 and has to fail.
    std::string name254;
    for (int i = 0; i < 127; ++i) name254 += "a.";
    EXPECT_EQ(name254.size(), 254u); // 127 labels: 255 octets on the wire
    Bytes out(1024);
    EXPECT_TRUE(emit_dns_message(reply_with({record(name254, TYPE_A, AddressData{1})}), out).ok());
    EXPECT_EQ(emit_dns_message(reply_with({record("b." + name254, TYPE_A, AddressData{1})}), out).error,
              DnsError::bad_name);
}

// The question ends at offset 25 and each answer takes 22 or 23 octets, so the whole message needs
// 935 and cannot fit in 512. Cutting has to keep complete records from the front of the list, in
// order, and a header count that matches them, or the result would not decode.
TEST(DnsEncode, MessageTooBigFailsWholeOrIsCutWithTc) {
    std::vector<ResourceRecord> answers;
    for (int i = 0; i < 40; ++i) answers.push_back(record("host" + std::to_string(i) + ".example.", TYPE_A, AddressData{1}));
    DnsMessage m = reply_with(answers);
    m.qdcount = 1;
    m.questions.push_back(question("example.", TYPE_ANY));
    Bytes out(512);
    EXPECT_EQ(emit_dns_message(m, out).error, DnsError::no_space);
    DnsEmitResult cut = emit_dns_message(m, out, EmitMode::cut);
    ASSERT_TRUE(cut.ok());
    EXPECT_LE(cut.length, 512u);
    DnsParseResult r = parse_dns_message(std::span(out.data(), cut.length));
    ASSERT_TRUE(r.ok()) << to_string(r.error);
    EXPECT_TRUE(r.message.tc);
    EXPECT_EQ(r.message.questions.size(), 1u);
    EXPECT_GT(r.message.answers.size(), 10u);
    EXPECT_LT(r.message.answers.size(), 40u);
    for (std::size_t i = 0; i < r.message.answers.size(); ++i) EXPECT_EQ(r.message.answers[i], answers[i]);
    // One octet less than the header itself.
    EXPECT_EQ(emit_dns_message(m, std::span(out.data(), 11)).error, DnsError::no_space);
}

// Cut at whole RRsets: an answer or authority set that does not fit sets tc;
// additional sets that do not fit are left out without it.
TEST(DnsEncode, CutSetsLeavesOutWholeSetsAndTcOnlyForAnswersAndAuthority) {
    // Builds four sets, each two records with the same owner and type: one in the answer section,
    // one in the authority section and two in the additional section, for ns1 and for ns2.
    DnsMessage m = reply_with({record("a.example.", TYPE_A, AddressData{1}), record("a.example.", TYPE_A, AddressData{2})});
    m.qdcount = 1;
    m.questions.push_back(question("a.example.", TYPE_A));
    for (const char* ns : {"ns1.example.", "ns2.example."}) m.authority.push_back(record("example.", TYPE_NS, TextData{ns}));
    for (std::uint32_t i = 0; i < 2; ++i) m.additional.push_back(record("ns1.example.", TYPE_A, AddressData{10 + i}));
    for (std::uint32_t i = 0; i < 2; ++i) m.additional.push_back(record("ns2.example.", TYPE_A, AddressData{20 + i}));
    // The length of the message up to each set, each written whole.
    auto length_with = [&](std::size_t answers, std::size_t authority, std::size_t additional) {
        // Works on a copy, since shortening the lists and changing the counts must not touch the
        // message under test. Shortening keeps the records at the front, so 2 additional records
        // are the ns1 set. The counts have to be set along with the lists, as a zero count is what
        // keeps a section out.
        DnsMessage p = m;
        p.answers.resize(answers);
        p.authority.resize(authority);
        p.additional.resize(additional);
        p.ancount = static_cast<std::uint16_t>(answers);
        p.nscount = static_cast<std::uint16_t>(authority);
        p.arcount = static_cast<std::uint16_t>(additional);
        return emit(p).size();
    };
    m.nscount = 2;
    m.arcount = 4;
    // The rooms are measured and not written as numbers, so they follow the encoder's compression.
    // With names compressed the boundaries lie at 159, 127, 95 and 59 octets. One octet below a
    // boundary the whole last set has to go: room for 158 gives a message of 127. At 58 only the
    // header and the question are left.
    const struct {
        std::size_t room;
        bool tc;
        std::uint16_t an, ns, ar;
    } cases[] = {
        {length_with(2, 2, 4), false, 2, 2, 4},
        {length_with(2, 2, 4) - 1, false, 2, 2, 2}, // the last glue set left out, no tc
        {length_with(2, 2, 2) - 1, false, 2, 2, 0},
        {length_with(2, 2, 0) - 1, true, 2, 0, 0},  // authority cut: tc, and no additional
        {length_with(2, 0, 0) - 1, true, 0, 0, 0},  // no part of the answer set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        Bytes out(c.room);
        DnsEmitResult emitted = emit_dns_message(m, out, EmitMode::cut_sets);
        ASSERT_TRUE(emitted.ok()) << to_string(emitted.error);
        EXPECT_LE(emitted.length, c.room);
        DnsParseResult r = parse_dns_message(std::span(out.data(), emitted.length));
        ASSERT_TRUE(r.ok()) << to_string(r.error);
        EXPECT_EQ(r.message.tc, c.tc);
        EXPECT_EQ(r.message.qdcount, 1);
        // Compared as one tuple, so a failure shows the three counts side by side.
        EXPECT_EQ(std::tuple(r.message.ancount, r.message.nscount, r.message.arcount), std::tuple(c.an, c.ns, c.ar));
        EXPECT_EQ(r.message.additional.size(), c.ar);
    }
}

// The first record holds inverse data and is passed over, the second is taken with its letters as
// they are, and the third is ignored because a query carries a single question.
TEST(DnsQuery, BuildsFirstQuestionWithRecursionDesired) {
    ResourceRecord inverse = question("", TYPE_A);
    inverse.source = RecordSource::inverse_data;
    inverse.data = AddressData{0xC000020A};
    ResourceRecord q = question("10.2.0.192.IN-ADDR.ARPA.", TYPE_PTR);
    q.source = RecordSource::local_question;
    const std::vector<ResourceRecord> list = {inverse, q, question("other.", TYPE_A)};
    Bytes out(QUERY_BUFFER_SIZE);
    std::size_t n = emit_dns_query(0xBEEF, 0, list, out);
    out.resize(n);
    const Bytes expected = Builder{}.u16(0xBEEF).u16(0x0100).u16(1).u16(0).u16(0).u16(0)
                               .name("10.2.0.192.IN-ADDR.ARPA").u16(TYPE_PTR).u16(CLASS_IN).b;
    EXPECT_EQ(out, expected);

    // A return of 0 stands for failure: no question among the records, an empty list or too little
    // room. It cannot be mistaken for a length, since even a query for the root name takes 12 + 1
    // + 4 = 17 octets. The full query here needs 41, so 20 are too few.
    Bytes again(QUERY_BUFFER_SIZE);
    EXPECT_EQ(emit_dns_query(1, 0, std::span(list.data(), 1), again), 0u);
    EXPECT_EQ(emit_dns_query(1, 0, {}, again), 0u);
    EXPECT_EQ(emit_dns_query(1, 0, list, std::span(again.data(), 20)), 0u);
}

// Three labels of 2 octets and the zero make 7, between 12 octets of header and 4 of type and
// class.
TEST(DnsQuery, RepeatedLabelsAreNotCompressed) {
    Bytes out(QUERY_BUFFER_SIZE);
    const std::vector<ResourceRecord> list = {question("a.a.a.", TYPE_A)};
    std::size_t n = emit_dns_query(1, 0, list, out);
    EXPECT_EQ(n, 12u + 7 + 4);
}

// Numbers without a name appear in braces, and that includes TYPE_ANY although it has a constant.
// Looking a name up ignores case and gives TYPE_NONE for text it does not know. The loop at the
// end checks that the numbers 1 to 16 survive both directions.
TEST(DnsTypes, NamesAndNumbers) {
    EXPECT_EQ(type_name(TYPE_NONE), "");
    EXPECT_EQ(type_name(TYPE_A), "A");
    EXPECT_EQ(type_name(TYPE_MINFO), "MINFO");
    EXPECT_EQ(type_name(TYPE_TXT), "TXT");
    EXPECT_EQ(type_name(17), "{17}");
    EXPECT_EQ(type_name(TYPE_ANY), "{255}");
    EXPECT_EQ(type_from_name("cname"), TYPE_CNAME);
    EXPECT_EQ(type_from_name("Mx"), TYPE_MX);
    EXPECT_EQ(type_from_name("AAAA"), TYPE_NONE);
    EXPECT_EQ(type_from_name(""), TYPE_NONE);
    for (std::uint16_t t = 1; t <= 16; ++t) EXPECT_EQ(type_from_name(type_name(t)), t);
}

TEST(DnsTypes, DottedAddresses) {
    EXPECT_EQ(format_dotted(0xC000020A), "192.0.2.10");
    EXPECT_EQ(parse_dotted("192.0.2.10"), 0xC000020Au);
    EXPECT_EQ(parse_dotted("0.0.0.0"), 0u);
    EXPECT_EQ(parse_dotted("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4x", "1..2.3", "0001.2.3.4", "-1.2.3.4"})
        EXPECT_FALSE(parse_dotted(bad).has_value()) << bad;
}

// Names compare with ASCII letters folded and every other byte as it is,
// also across the eight-byte steps and their tails.
TEST(DnsNames, EqualWithAsciiCaseIgnored) {
    // The characters @ and ` differ only in bit 0x20, as do [ and {, just like the two cases of a
    // letter. Folding by that bit alone would wrongly match them, and 0xC3 with 0xE3 as well. In
    // the "examplf" pair the difference is at index 26, in the four bytes left over after three
    // steps of eight. A final dot counts as part of the name.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"host.example.", "HOST.Example.", true},
        {"mailhost.sub-domain.example.", "MAILHOST.SUB-DOMAIN.EXAMPLE.", true},
        {"mailhost.sub-domain.example.", "mailhost.sub-domain.examplf.", false},
        {"a.example.", "a.example", false},
        {"q@[`{z.example.", "Q@[`{Z.EXAMPLE.", true},
        {"q@[`{z.example.", "q`{@[z.example.", false},
        {"caf\xc3\xa9s-and-more.", "CAF\xc3\xa9S-AND-MORE.", true},
        {"caf\xc3\xa9s-and-more.", "caf\xe3\xa9s-and-more.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(names_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Against the C library's compare over bytes near the letters and above ASCII.
    const std::string bytes = "aAzZmM@[`{09.-_\x80\xc1\xe1\xff";
    // The fixed seed gives the same strings on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 39, which covers the empty string, up to four steps of eight bytes
        // and tails of different lengths.
        std::string a(random() % 40, ' ');
        for (char& ch : a) ch = bytes[random() % bytes.size()];
        std::string b = a;
        for (int flips = static_cast<int>(random() % 3); flips > 0 && !b.empty(); --flips) {
            char& ch = b[random() % b.size()];
            // Either another byte from the set or the same one with bit 0x20 turned over. The
            // second changes the case of a letter, which must stay equal, but turns @ into `,
            // which must not. With at most two changes, many pairs differ in a single place.
            ch = random() % 2 ? bytes[random() % bytes.size()] : static_cast<char>(ch ^ 0x20);
        }
        // strncasecmp stops at a zero byte, but neither the set nor a flipped bit produces one, so
        // the full length is compared. Both strings have the same length, so one bound serves for
        // both.
        const bool expected = strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
        ASSERT_EQ(names_equal(a, b), expected) << a << " / " << b;
    }
}

} // namespace
} // namespace quoll::domain
