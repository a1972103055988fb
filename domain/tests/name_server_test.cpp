// The name server: answers from the domain file and the cache, the listener's
// choice of what to serve, maxclients, and random input.
#include "domain/name_server.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "domain/domain_file.h"
#include "domain/domain_file_format.h"
#include "domain/resolver.h"
#include "domain/tests/domain_test_env.h"
#include "kernel/process.h"
#include "platform/platform.h"

namespace quoll::domain::test {
namespace {

const char* const ZONE =
    "$origin example.\n"
    "host 3600 IN A 192.0.2.10\n"
    "@ 3600 IN NS ns.example.\n"
    "@ 3600 IN MX 10 mail.example.\n"
    "www 3600 IN CNAME host\n"
    "notime IN A 192.0.2.11\n"
    "@ 3600 IN SOA ns.example. admin.example. 7 3600 600 86400 300\n"
    "host 3600 IN HINFO PC DOS\n"
    "host 3600 IN TXT hello\n"
    "10.2.0.192.IN-ADDR.ARPA. 3600 IN PTR host.example.\n"
    "words 3600 IN TXT two words\n"
    "a.b.deep 3600 IN A 192.0.2.12\n"
    "plain.other. IN A 192.0.2.13\n";

// Gives each test the domain file above and collects what the server sends. The hook copies the
// bytes, because a span does not own them, and it holds this, so it must not outlive the fixture;
// DomainTest::TearDown replaces the hooks.
class NameServerTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        write_domain_file(ZONE);
        name_server_hooks.send_reply = [this](const DnsClient& c, std::span<const std::uint8_t> bytes) {
            replies.push_back({c, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        };
    }
    // Goes straight to dns_answer instead of through dns_accept_datagram, so maxclients and the
    // choice of what to serve play no part. The query and the reply both pass through the wire
    // format, so a reply that cannot be parsed fails here.
    DnsMessage answer(const std::string& name, std::uint16_t type, std::uint16_t id = 0x4242) {
        std::vector<std::uint8_t> bytes = dns_answer(parse_dns_message(query_bytes(id, name, type)).message);
        EXPECT_FALSE(bytes.empty());
        DnsParseResult r = parse_dns_message(bytes);
        EXPECT_TRUE(r.ok()) << to_string(r.error);
        return r.message;
    }
    struct Reply {
        DnsClient client;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Reply> replies;
    const DnsClient client{dotted("198.51.100.20"), 40000};
};

// One query and what must come back. The answer types are compared in order, so an alias has to
// stand before the records it leads to.
struct AnswerCase {
    const char* name;
    std::uint16_t type;
    std::uint8_t rcode;
    std::vector<std::uint16_t> answer_types;
    bool soa = false; // the zone's SOA in the authority section
};

// No record in ZONE has one of these four types, so asking for them at a name that exists tests
// the empty answer.
constexpr std::uint16_t TYPE_AAAA = 28;
constexpr std::uint16_t TYPE_SRV = 33;
constexpr std::uint16_t TYPE_CAA = 257;
constexpr std::uint16_t TYPE_HTTPS = 65;

TEST_F(NameServerTest, AnswersFromTheDomainFile) {
    const AnswerCase cases[] = {
        {"host.example.", TYPE_A, 0, {TYPE_A}},
        {"example.", TYPE_MX, 0, {TYPE_MX}},
        {"example.", TYPE_NS, 0, {TYPE_NS}},
        {"example.", TYPE_SOA, 0, {TYPE_SOA}},
        {"host.example.", TYPE_HINFO, 0, {TYPE_HINFO}},
        {"10.2.0.192.in-addr.arpa.", TYPE_PTR, 0, {TYPE_PTR}},
        {"www.example.", TYPE_CNAME, 0, {TYPE_CNAME}},
        {"www.example.", TYPE_A, 0, {TYPE_CNAME, TYPE_A}}, // the alias and what it names
        {"host.example.", TYPE_TXT, 0, {TYPE_TXT}},
        {"www.example.", TYPE_AAAA, 0, {TYPE_CNAME}}, // the alias, and no data where it leads
        // No data (RFC 2308): the name holds records, none of the type.
        {"host.example.", TYPE_MX, 0, {}, true},
        {"host.example.", TYPE_AAAA, 0, {}, true},
        {"host.example.", TYPE_SRV, 0, {}, true},
        {"host.example.", TYPE_CAA, 0, {}, true},
        {"host.example.", TYPE_HTTPS, 0, {}, true},
        {"host.example.", TYPE_SOA, 0, {}, true},
        {"host.example.", TYPE_CNAME, 0, {}, true},
        {"host.example.", TYPE_PTR, 0, {}, true},
        {"10.2.0.192.in-addr.arpa.", TYPE_A, 0, {}}, // the PTR is not an answer to A; no zone
        {"words.example.", TYPE_TXT, 0, {}, true},         // only part of it was kept
        {"b.deep.example.", TYPE_A, 0, {}, true},          // a name with names below it exists
        {"nobody.example.", TYPE_A, 3, {}, true},
        {"nobody.example.", TYPE_AAAA, 3, {}, true},
        {"nobody.nowhere.", TYPE_A, 3, {}},                // no zone known: no SOA
    };
    for (const auto& c : cases) {
        DnsMessage m = answer(c.name, c.type);
        SCOPED_TRACE(std::string(c.name) + " " + type_name(c.type));
        EXPECT_EQ(m.id, 0x4242);
        EXPECT_TRUE(m.qr);
        EXPECT_FALSE(m.aa);
        EXPECT_FALSE(m.ra);
        EXPECT_TRUE(m.rd);
        EXPECT_EQ(m.rcode, c.rcode);
        ASSERT_EQ(m.questions.size(), 1u);
        EXPECT_EQ(m.questions[0].name, c.name);
        EXPECT_EQ(m.questions[0].type, c.type);
        // An ASSERT, since the loop below indexes the answers by the expected count. It ends the
        // whole test, so later cases are not tried after a mismatch.
        ASSERT_EQ(m.answers.size(), c.answer_types.size());
        for (std::size_t i = 0; i < c.answer_types.size(); ++i) EXPECT_EQ(m.answers[i].type, c.answer_types[i]);
        ASSERT_EQ(m.authority.size(), c.soa ? 1u : 0u);
        if (c.soa) {
            EXPECT_EQ(m.authority[0].type, TYPE_SOA);
            EXPECT_EQ(m.authority[0].name, "example.");
            EXPECT_EQ(m.authority[0].ttl, 300) << "the lesser of its TTL and its minimum";
        }
        EXPECT_EQ(m.arcount, 0);
        for (const auto& r : m.answers) EXPECT_GT(r.ttl, 0);
    }
    EXPECT_TRUE(fake.sent.empty()) << "no name server is asked";
    DnsMessage a = answer("www.example.", TYPE_A);
    // The file says only host; the answer carries the name completed by $origin, which is also the
    // name whose address follows.
    EXPECT_EQ(std::get<TextData>(a.answers[0].data).text, "host.example.");
    EXPECT_EQ(std::get<AddressData>(a.answers[1].data).address, dotted("192.0.2.10"));
}

TEST_F(NameServerTest, RecordsWithoutTtlTakeTheTtlSetting) {
    EXPECT_EQ(answer("notime.example.", TYPE_A).answers.at(0).ttl, 300) << "the zone's SOA minimum";
    EXPECT_EQ(answer("plain.other.", TYPE_A).answers.at(0).ttl, 3600) << "no SOA: an hour";
    // The setting beats both fallbacks, 300 and 3600, even for names answered a moment ago. The
    // TTL of such a record must therefore be worked out for each answer and not be fixed at the
    // first lookup.
    resolver.ttl = 7200;
    EXPECT_EQ(answer("notime.example.", TYPE_A).answers.at(0).ttl, 7200);
    EXPECT_EQ(answer("plain.other.", TYPE_A).answers.at(0).ttl, 7200);
    // This record has its own TTL of 3600, so the setting of 7200 must not touch it.
    EXPECT_NEAR(answer("host.example.", TYPE_A).answers.at(0).ttl, 3600, 1) << "aged from the file's time";
}

TEST_F(NameServerTest, AnyQueryEmptiesTheCacheFirst) {
    // With 60 seconds to live the record cannot have run out by the check below, so its absence is
    // the work of the ANY query.
    cache_add({record("stale.example.", 60, TYPE_A, AddressData{1})});
    DnsMessage m = answer("host.example.", TYPE_ANY);
    EXPECT_EQ(m.rcode, 0);
    EXPECT_EQ(m.answers.size(), 3u); // A, HINFO and TXT of the file
    for (const auto& r : memory_cache) EXPECT_NE(r.name, "stale.example.");
}

TEST_F(NameServerTest, UnknownNameIsResolvedUpstreamAndThenServedFromTheCache) {
    name_server_add(dotted("192.0.2.53"), 1000);
    // One reply after 5 ms on the fake clock, under the name that was asked. The log in fake.sent
    // then tells an upstream lookup from a cached one: two answers, one query sent.
    fake.responder = [](const SentQuery& q) {
        return std::vector<Scripted>{{5, reply_to(q, [&](DnsMessage& m) {
                                          m.answers.push_back(record(q.message.questions[0].name, 600, TYPE_A, AddressData{dotted("203.0.113.5")}));
                                      })}};
    };
    EXPECT_EQ(answer("far.example.net.", TYPE_A).answers.size(), 1u);
    EXPECT_EQ(answer("far.example.net.", TYPE_A).answers.size(), 1u);
    EXPECT_EQ(fake.sent.size(), 1u);
}

TEST_F(NameServerTest, ServedQueryIsRepliedToItsSender) {
    // The call returns 1 for a datagram that is taken on and 0 for one that is dropped. Here it
    // only starts a process, which counts in dns_server_count until run_others lets it finish; the
    // reply exists only after that.
    ASSERT_EQ(dns_accept_datagram(query_bytes(7, "host.example.", TYPE_A), client), 1);
    EXPECT_EQ(dns_server_count, 1);
    quoll::testing::run_others();
    EXPECT_EQ(dns_server_count, 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].client.address, client.address);
    EXPECT_EQ(replies[0].client.port, client.port);
    DnsMessage m = parse_dns_message(replies[0].bytes).message;
    EXPECT_EQ(m.id, 7);
    EXPECT_EQ(m.answers.size(), 1u);
}

// What the cache holds live is answered at once, without a process, with the
// very reply the process would give; the rest still gets a process.
TEST_F(NameServerTest, LiveCacheAnswersNeedNoProcess) {
    const std::vector<std::uint8_t> q = query_bytes(7, "www.example.", TYPE_A);
    ASSERT_EQ(dns_accept_datagram(q, client), 1);
    EXPECT_EQ(dns_server_count, 1) << "the first time, from the file: a process";
    quoll::testing::run_others();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(dns_accept_datagram(q, client), 1);
    EXPECT_EQ(dns_server_count, 0);
    ASSERT_EQ(replies.size(), 2u) << "answered at once";
    // The whole messages are compared, so the id, flags, counts and TTLs must agree and not just
    // the addresses. This works because the same query, with id 7, is sent both times.
    EXPECT_EQ(replies[1].bytes, replies[0].bytes);
    EXPECT_EQ(replies[1].bytes, dns_answer(parse_dns_message(q).message));
    // Two cases the quick path must leave alone. An empty result from dns_answer_at_once means no
    // quick answer, not a failed lookup.
    for (const char* name : {"notime.example.", "nobody.example."}) {
        SCOPED_TRACE(name);
        answer(name, TYPE_A); // cached, or known to be absent
        EXPECT_TRUE(dns_answer_at_once(parse_dns_message(query_bytes(8, name, TYPE_A)).message, false).empty())
            << "a TTL from its zone, or no records: looked up in full";
    }
    // The answer to this query has just come from the cache, so the refusal shows that the limit
    // applies before the quick path is tried.
    resolver.maxclients = 0;
    EXPECT_EQ(dns_accept_datagram(q, client), 0) << "maxclients still holds";
}

TEST_F(NameServerTest, ConcurrentQueriesLeaveOneCopyInTheCache) {
    // All three are accepted before a process runs, so their lookups overlap as far as the
    // scheduler allows. Each must still get one address, and the cache must not gather a copy from
    // each.
    for (std::uint16_t id = 1; id <= 3; ++id) ASSERT_EQ(dns_accept_datagram(query_bytes(id, "host.example.", TYPE_A), client), 1);
    quoll::testing::run_others();
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) EXPECT_EQ(parse_dns_message(r.bytes).message.answers.size(), 1u);
    int copies = 0;
    for (const auto& r : memory_cache) copies += r.name == "host.example." && r.type == TYPE_A;
    EXPECT_EQ(copies, 1);
}

TEST_F(NameServerTest, MessagesThatAreNotServed) {
    std::vector<std::uint8_t> response = query_bytes(1, "host.example.", TYPE_A);
    // The top bit of byte 2 is QR; setting it turns the query into a response.
    response[2] |= 0x80;
    std::vector<std::uint8_t> notify = query_bytes(2, "host.example.", TYPE_A);
    // The mask 0x87 clears the four opcode bits and keeps QR, AA, TC and RD; 14 shifted by 3 is
    // 0x70. Opcode 14 is dropped and counted under notify, whereas opcode 4 gets a reply in
    // RefusedForTheirForm.
    notify[2] = static_cast<std::uint8_t>((notify[2] & 0x87) | 14 << 3);
    std::vector<std::uint8_t> short_header(query_bytes(4, "host.example.", TYPE_A));
    // One byte short of the 12 a DNS header takes.
    short_header.resize(11);
    std::vector<std::uint8_t> broken_question = query_bytes(5, "host.example.", TYPE_A);
    // Byte 12 is the length of the first label. 70 is 0x46, whose top two bits are 01, neither a
    // plain label (00) nor a pointer (11).
    broken_question[12] = 70; // a reserved label type
    std::vector<std::uint8_t> cut_question = query_bytes(3, "host.example.", TYPE_A);
    // The full query has 30 bytes, 12 of header and 18 of question. Cutting it at 20 ends it two
    // letters into the label example.
    cut_question.resize(20);
    for (const auto* m : {&response, &notify, &short_header, &broken_question, &cut_question})
        EXPECT_EQ(dns_accept_datagram(*m, client), 0);
    EXPECT_EQ(dns_accept_datagram({}, client), 0);
    EXPECT_EQ(name_server_counters.responses, 1u);
    EXPECT_EQ(name_server_counters.notify, 1u);
    // The short header, the broken question and the cut one. The empty datagram is dropped too,
    // but adds nothing here.
    EXPECT_EQ(name_server_counters.malformed, 3u);
    EXPECT_EQ(dns_server_count, 0);
    EXPECT_TRUE(dns_answer(parse_dns_message(response).message).empty()) << "a response is never answered";

    // The query itself is well formed; only its source address makes the server drop it, under a
    // counter of its own. Such a datagram would otherwise let the server answer itself.
    name_server_hooks.own_address = [](std::uint32_t a) { return a == dotted("192.0.2.2"); };
    EXPECT_EQ(dns_accept_datagram(query_bytes(6, "host.example.", TYPE_A), DnsClient{dotted("192.0.2.2"), 53}), 0);
    EXPECT_EQ(name_server_counters.own, 1u);
    quoll::testing::run_others();
    EXPECT_TRUE(replies.empty());
}

TEST_F(NameServerTest, MaxclientsDropsFurtherQueriesWhileResponsesTakeNoSlot) {
    resolver.maxclients = 1;
    resolver.retries = 1;
    name_server_add(dotted("192.0.2.53"), 1000); // dead
    // Without this the fake receive would time out at once on its own clock, and the process would
    // be gone before the limit could be tested.
    fake.hold = true;
    ASSERT_EQ(dns_accept_datagram(query_bytes(1, "slow.example.org.", TYPE_A), client), 1);
    quoll::testing::run_others();
    EXPECT_EQ(dns_server_count, 1) << "the first query waits for the name server";
    // The name is in the domain file and could be answered without a name server, yet the query is
    // dropped: the limit is applied before any lookup.
    EXPECT_EQ(dns_accept_datagram(query_bytes(2, "host.example.", TYPE_A), client), 0);
    EXPECT_EQ(name_server_counters.busy, 1u);
    std::vector<std::uint8_t> response = query_bytes(3, "host.example.", TYPE_A);
    response[2] |= 0x80;
    EXPECT_EQ(dns_accept_datagram(response, client), 0);
    EXPECT_EQ(name_server_counters.busy, 1u) << "a response is dropped as such, not for lack of a slot";
    EXPECT_EQ(dns_server_count, 1);

    // Cleared before the signal, because receive tests the flag again on waking and would go back
    // to waiting if it were still set.
    fake.hold = false;
    kernel::event_signal(&fake.hold, 0);
    quoll::testing::run_others();
    EXPECT_EQ(dns_server_count, 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(parse_dns_message(replies[0].bytes).message.rcode, RCODE_SERVFAIL) << "no reply is no answer";
    // The finished process has given its slot back, so the limit of 1 lets the next query in.
    EXPECT_EQ(dns_accept_datagram(query_bytes(4, "host.example.", TYPE_A), client), 1);
    quoll::testing::run_others();
    EXPECT_EQ(replies.size(), 2u);
}

TEST_F(NameServerTest, TraceShowsTheQueryAndTheReply) {
    resolver.trace = 1;
    quoll::testing::OutputCapture capture;
    dns_accept_datagram(query_bytes(9, "host.example.", TYPE_A), client);
    quoll::testing::run_others();
    std::string out = capture.take();
    // 30 bytes: 12 of header, 14 for the name (5 for host, 8 for example, 1 for the root) and 2
    // each for type and class.
    EXPECT_NE(out.find("DNS: 30 bytes from 198.51.100.20:40000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DNS: replying\nresponse id 9 (rtt 0 ms) qr 1 opcode 0 aa 0 tc 0 rd 1 ra 0 rcode 0\n"), std::string::npos) << out;
    // File records age from the file's time, so a second may have gone by.
    EXPECT_TRUE(out.find("1 answers:\nhost.example.\t3600\tIN\tA\t192.0.2.10\n") != std::string::npos ||
                out.find("1 answers:\nhost.example.\t3599\tIN\tA\t192.0.2.10\n") != std::string::npos)
        << out;
}

// Random datagrams and damaged queries: none crashes, each is handled in
// bounded time, and the server answers afterwards. The bound is on the CPU
// time spent, which a loaded machine does not stretch the way it stretches
// the time on the clock.
TEST_F(NameServerTest, TenThousandRandomDatagrams) {
    resolver.maxclients = 100;
    // A fixed seed makes a failure repeatable, as the standard defines the sequence of this
    // generator.
    std::mt19937 random(20261222);
    const std::vector<std::uint8_t> good = query_bytes(11, "host.example.", TYPE_A);
    const std::clock_t start = std::clock();
    std::size_t served = 0;
    for (int i = 0; i < 10000; ++i) {
        std::vector<std::uint8_t> d;
        if (i % 2 == 0) {
            // From 0 to 599 bytes, so empty datagrams and ones shorter than a header come up too.
            d.resize(random() % 600);
            for (auto& b : d) b = static_cast<std::uint8_t>(random());
        } else {
            d = good;
            // Overwrites one to four bytes. A byte may be hit twice or get its old value, so some
            // of these queries stay intact and are served.
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
                d[random() % d.size()] = static_cast<std::uint8_t>(random());
            // About a quarter of the damaged queries are also cut, to between 0 and 29 bytes.
            if (random() % 4 == 0) d.resize(random() % d.size());
        }
        served += static_cast<std::size_t>(dns_accept_datagram(d, client));
        // At most 50 datagrams come in between two runs, fewer than the 100 slots, so maxclients
        // does not hide queries from the lookup code.
        if (i % 50 == 0) quoll::testing::run_others();
    }
    quoll::testing::run_others();
    EXPECT_EQ(dns_server_count, 0);
    EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 60.0);
    // Guards against a run that passes only because every datagram was dropped.
    EXPECT_GT(served, 0u);
    for (const auto& r : replies) EXPECT_GE(r.bytes.size(), DNS_HEADER_SIZE);
    // The random queries left their replies here; the check below needs the reply to the good
    // query at index 0.
    replies.clear();
    ASSERT_EQ(dns_accept_datagram(good, client), 1);
    quoll::testing::run_others();
    ASSERT_EQ(replies.size(), 1u);
    DnsMessage last = parse_dns_message(replies[0].bytes).message;
    EXPECT_EQ(last.answers.size(), 1u);
}

// Queries refused for their form alone are answered at once, without a
// process, with the code their form calls for.
TEST_F(NameServerTest, RefusedForTheirForm) {
    const std::vector<std::uint8_t> good = query_bytes(21, "host.example.", TYPE_A);
    // The opcode is the four bits under QR in byte 2; the mask keeps the others, rd among them.
    auto with_opcode = [&](int opcode) {
        std::vector<std::uint8_t> q = good;
        q[2] = static_cast<std::uint8_t>((q[2] & 0x87) | opcode << 3);
        return q;
    };
    auto with_class = [&](std::uint16_t qclass) {
        std::vector<std::uint8_t> q = good;
        // The class is the last two bytes only while nothing follows the question, so with_opt has
        // to be applied after this, as the EDNS case below does.
        q[q.size() - 2] = static_cast<std::uint8_t>(qclass >> 8);
        q[q.size() - 1] = static_cast<std::uint8_t>(qclass);
        return q;
    };
    std::vector<std::uint8_t> no_question(good.begin(), good.begin() + 12);
    // Byte 5 is the low byte of QDCOUNT. The count must agree with the bytes, or the message would
    // be malformed and dropped instead of answered.
    no_question[5] = 0;
    std::vector<std::uint8_t> two_questions = good;
    two_questions[5] = 2;
    // Appends a second copy of the question, which starts right after the 12 bytes of header.
    two_questions.insert(two_questions.end(), good.begin() + 12, good.end());
    const struct {
        const char* what;
        std::vector<std::uint8_t> query;
        std::uint8_t rcode;
        // The question comes back only when the query held exactly one; with none or two the reply
        // has an empty question section.
        bool question; // echoed
        int opt;       // -1: no OPT in the reply; else its extended code
    } cases[] = {
        {"IQUERY", with_opcode(1), RCODE_NOTIMP, true, -1},
        {"STATUS", with_opcode(2), RCODE_NOTIMP, true, -1},
        {"NOTIFY", with_opcode(4), RCODE_NOTIMP, true, -1},
        {"UPDATE", with_opcode(5), RCODE_NOTIMP, true, -1},
        {"no question", no_question, RCODE_FORMERR, false, -1},
        {"two questions", two_questions, RCODE_FORMERR, false, -1},
        {"class CH", with_class(3), RCODE_REFUSED, true, -1},
        {"class NONE", with_class(254), RCODE_REFUSED, true, -1},
        {"class CH with EDNS", with_opt(with_class(3), 1232), RCODE_REFUSED, true, 0},
        {"two OPT records", with_opt(with_opt(good, 1232), 1232), RCODE_FORMERR, true, -1},
        {"EDNS version 1", with_opt(good, 1232, 1), 0, true, EXTENDED_RCODE_BADVERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        replies.clear();
        ASSERT_EQ(dns_accept_datagram(c.query, client), 1);
        // run_others has not been called, so a reply present at this point can only have been sent
        // from within dns_accept_datagram.
        EXPECT_EQ(dns_server_count, 0) << "answered without a process";
        ASSERT_EQ(replies.size(), 1u);
        DnsParseResult r = parse_dns_message(replies[0].bytes);
        ASSERT_TRUE(r.ok()) << to_string(r.error);
        EXPECT_EQ(r.message.id, 21);
        EXPECT_TRUE(r.message.qr);
        EXPECT_EQ(r.message.rcode, c.rcode);
        EXPECT_EQ(r.message.qdcount, c.question ? 1 : 0);
        EXPECT_EQ(r.message.ancount, 0);
        const ResourceRecord* opt = nullptr;
        for (const auto& a : r.message.additional)
            if (a.type == TYPE_OPT) opt = &a;
        if (c.opt < 0) {
            EXPECT_EQ(opt, nullptr);
        } else {
            ASSERT_NE(opt, nullptr);
            // The top byte of the OPT record's TTL holds the upper bits of the reply code and the
            // header the lower four. BADVERS is 16, so the header shows 0 and this byte 1. The
            // cast keeps the shift free of the sign.
            EXPECT_EQ(static_cast<std::uint32_t>(opt->ttl) >> 24, static_cast<std::uint32_t>(c.opt));
        }
    }
    // Class ANY is looked up as IN.
    DnsMessage any = parse_dns_message(dns_answer(parse_dns_message(with_class(CLASS_ANY)).message)).message;
    EXPECT_EQ(any.rcode, 0);
    EXPECT_EQ(any.answers.size(), 1u);
}

// Replies fit their room and are cut only between RRsets, with tc set; the
// header counts are those of what was sent.
TEST_F(NameServerTest, RepliesAreCutAtAWholeRrset) {
    std::string zone = ZONE;
    // Each A record takes at least 16 bytes even with its name compressed, so 40 take 640 or more
    // and cannot fit in 512. Written out in full they take 27 each, 1080 in all, which with
    // header, question and OPT still fits in 1232.
    for (int i = 0; i < 40; ++i) zone += "big 3600 IN A 10.9.0." + std::to_string(i + 1) + "\n";
    zone += "toobig 3600 IN CNAME big\n";
    write_domain_file(zone);
    const struct {
        const char* what;
        std::vector<std::uint8_t> query;
        bool stream;
        // Without EDNS a UDP reply gets 512 bytes. With it the size offered counts, but held
        // between 512 and 1232: 4096 becomes 1232 and 100 becomes 512. TCP allows 65535, the most
        // its two-byte length can express.
        std::size_t room;
        bool tc;
        // An empty list with tc set means the only set did not fit and was left out whole. The
        // alias over UDP shows the cut between sets: its CNAME stays, the 40 addresses go.
        std::vector<std::size_t> sets; // records answered, set by set
        int opt_size;                  // the OPT record's size, or -1 for none
    } cases[] = {
        {"UDP", query_bytes(1, "big.example.", TYPE_A), false, 512, true, {}, -1},
        {"EDNS 4096", with_opt(query_bytes(2, "big.example.", TYPE_A), 4096), false, 1232, false, {40}, 1232},
        {"EDNS 1232", with_opt(query_bytes(3, "big.example.", TYPE_A), 1232), false, 1232, false, {40}, 1232},
        {"EDNS 100", with_opt(query_bytes(4, "big.example.", TYPE_A), 100), false, 512, true, {}, 512},
        {"TCP", query_bytes(5, "big.example.", TYPE_A), true, 65535, false, {40}, -1},
        {"alias over UDP", query_bytes(6, "toobig.example.", TYPE_A), false, 512, true, {1}, -1},
        {"alias over TCP", query_bytes(7, "toobig.example.", TYPE_A), true, 65535, false, {1, 40}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes = dns_answer(parse_dns_message(c.query).message, c.stream);
        ASSERT_FALSE(bytes.empty());
        EXPECT_LE(bytes.size(), c.room);
        DnsParseResult r = parse_dns_message(bytes);
        ASSERT_TRUE(r.ok()) << to_string(r.error);
        EXPECT_EQ(r.message.tc, c.tc);
        EXPECT_EQ(r.message.rcode, 0);
        // The count must be that of the records sent, not of the 40 found.
        EXPECT_EQ(r.message.ancount, r.message.answers.size());
        std::vector<std::size_t> sets;
        // Starts a new set wherever a record differs from the one before it. A set split up by
        // other records would count as several and fail the comparison.
        for (std::size_t i = 0; i < r.message.answers.size(); ++i)
            if (i == 0 || !same_rrset(r.message.answers[i - 1], r.message.answers[i])) sets.push_back(1);
            else ++sets.back();
        EXPECT_EQ(sets, c.sets);
        const ResourceRecord* opt = nullptr;
        for (const auto& a : r.message.additional)
            if (a.type == TYPE_OPT) opt = &a;
        // In an OPT record the class field carries a UDP size, here the room the server settled
        // on.
        EXPECT_EQ(opt ? opt->rclass : -1, c.opt_size);
    }
}

// Whatever was asked before, and however the cache was filled and trimmed,
// a set comes back whole; one larger than the whole cache is not kept.
TEST_F(NameServerTest, CacheWalkKeepsEverySetWhole) {
    std::string zone = ZONE;
    for (int i = 0; i < 40; ++i) zone += "big 3600 IN A 10.9.0." + std::to_string(i + 1) + "\n";
    for (int i = 0; i < 3; ++i) zone += "mx3 3600 IN MX " + std::to_string(10 * (i + 1)) + " m" + std::to_string(i) + ".example.\n";
    // Names n0 to n29; those divisible by 3 get a second address, so the cache meets sets of one
    // and of two records.
    for (int i = 0; i < 30; ++i) {
        zone += "n" + std::to_string(i) + " 3600 IN A 10.8.0." + std::to_string(i + 1) + "\n";
        if (i % 3 == 0) zone += "n" + std::to_string(i) + " 3600 IN A 10.8.1." + std::to_string(i + 1) + "\n";
    }
    write_domain_file(zone);
    std::mt19937 random(15);
    for (int round = 0; round < 300; ++round) {
        // 0 to 29 ask for that n name. 30 to 33 pick the large set, the MX set, a new cache size
        // and one more query for n3.
        const int pick = static_cast<int>(random() % 34);
        if (pick == 30) {
            EXPECT_EQ(answer("big.example.", TYPE_A, static_cast<std::uint16_t>(round)).answers.size(), 0u)
                << "too large for UDP without EDNS";
            DnsMessage m = parse_dns_message(
                dns_answer(parse_dns_message(with_opt(query_bytes(1, "big.example.", TYPE_A), 1232)).message)).message;
            EXPECT_EQ(m.answers.size(), 40u) << "round " << round;
        } else if (pick == 31) {
            EXPECT_EQ(answer("mx3.example.", TYPE_MX).answers.size(), 3u) << "round " << round;
        } else if (pick == 32) {
            // From 2 to 21 records, always fewer than the 40 of big and at times fewer than the 3
            // of mx3.
            resolver.cache_size = static_cast<std::int16_t>(2 + random() % 20);
        } else if (pick == 33) {
            EXPECT_EQ(answer("n3.example.", TYPE_A).answers.size(), 2u) << "round " << round;
        } else {
            EXPECT_EQ(answer("n" + std::to_string(pick) + ".example.", TYPE_A).answers.size(), pick % 3 == 0 ? 2u : 1u);
        }
        // Passes no records, so that the size is checked with nothing new coming in, also in
        // rounds that have just lowered cache_size.
        cache_take({});
        ASSERT_LE(memory_cache.size(), static_cast<std::size_t>(resolver.cache_size));
        for (const auto& r : memory_cache) {
            std::size_t in_cache = 0;
            for (const auto& x : memory_cache) in_cache += same_rrset(r, x);
            // The size a set must have if a record of it is cached at all. For n12.example. the
            // number after the n is 12, divisible by 3, so 2. Host and notime are kept from
            // std::stoi, which would throw on them, by the test for o as second letter. Whatever
            // has no known size is compared with itself and passes.
            const std::size_t whole = r.name == "big.example." ? 40 : r.name == "mx3.example." ? 3 : r.type == TYPE_A && r.name[1] != 'o' && std::stoi(r.name.substr(1)) % 3 == 0 ? 2 : in_cache;
            ASSERT_EQ(in_cache, whole) << r.name << " " << type_name(r.type) << " in round " << round;
            ASSERT_NE(r.name, "big.example.") << "larger than the cache: never kept";
        }
    }
}

// The clock moves on an hour: records without a TTL of their own keep the
// TTL they go out with; records of the file with one age from the file's
// time and, run out, are never answered.
TEST_F(NameServerTest, PermanentRecordsKeepTheirTtlWhenTheClockMovesAnHour) {
    // Puts the calendar back in its destructor, so also when an ASSERT leaves the test early. The
    // offset would otherwise carry over to the tests run after this one in the same process.
    struct Offset {
        ~Offset() { platform::calendar_offset_adjust(-moved); }
        std::int64_t moved = 0;
    } offset;
    write_domain_file(std::string(ZONE) + "short 4 IN A 192.0.2.14\n");
    // Room for all the names asked here, so that no set is trimmed between the steps.
    resolver.cache_size = 100;
    EXPECT_EQ(answer("notime.example.", TYPE_A).answers.at(0).ttl, 300);
    EXPECT_EQ(answer("plain.other.", TYPE_A).answers.at(0).ttl, 3600);
    EXPECT_NEAR(answer("host.example.", TYPE_A).answers.at(0).ttl, 3600, 1);
    EXPECT_NEAR(answer("short.example.", TYPE_A).answers.at(0).ttl, 4, 1);
    // The copies in the cache age an hour; the file's times move with the
    // calendar, so its records are read again as they were.
    platform::calendar_offset_adjust(3600);
    offset.moved = 3600;
    EXPECT_EQ(answer("notime.example.", TYPE_A).answers.at(0).ttl, 300);
    EXPECT_EQ(answer("plain.other.", TYPE_A).answers.at(0).ttl, 3600);
    EXPECT_NEAR(answer("host.example.", TYPE_A).answers.at(0).ttl, 3600, 1);
    EXPECT_NEAR(answer("short.example.", TYPE_A).answers.at(0).ttl, 4, 1);
    // A file written an hour ago: what has a TTL has aged from the file's time.
    age_domain_file(3600);
    // The copies made above, such as host with close to 3600 seconds left, must not answer from
    // here on; the point is how the aged file is read.
    cache_dump();
    EXPECT_EQ(answer("notime.example.", TYPE_A).answers.at(0).ttl, 300);
    // Both are past their TTL: 4 and 3600 against an age of 3600. All records of host have the
    // same TTL, so the name has nothing left and gets NXDOMAIN rather than an empty answer.
    for (const char* name : {"short.example.", "host.example."}) {
        DnsMessage m = answer(name, TYPE_A);
        EXPECT_TRUE(m.answers.empty()) << name << ": run out, never answered with TTL 0";
        EXPECT_EQ(m.rcode, RCODE_NXDOMAIN) << name << ": nothing live is left of it";
    }
}

class UpstreamTest : public NameServerTest {
protected:
    void SetUp() override {
        NameServerTest::SetUp();
        name_server_add(dotted("192.0.2.53"), 1000);
        fake.responder = [this](const SentQuery& q) {
            const ResourceRecord& asked = q.message.questions.at(0);
            std::vector<Scripted> out;
            // An empty list means nothing arrives, so each attempt runs into its timeout.
            if (asked.name == "dead.test.") return out;
            out.push_back({5, reply_to(q, [&](DnsMessage& m) {
                               m.aa = true;
                               // TTL 900 and minimum 60 differ, so the 60 seen in the answers
                               // shows that the lesser was taken.
                               const ResourceRecord soa = record("test.", 900, TYPE_SOA,
                                                                 SoaData{"ns.test.", "admin.test.", 1, 2, 3, 4, 60},
                                                                 RecordSource::authority);
                               if (asked.name == "fail.test.") {
                                   m.rcode = RCODE_SERVFAIL;
                               } else if (asked.name == "gone.test.") {
                                   m.rcode = RCODE_NXDOMAIN;
                                   m.authority.push_back(soa);
                               } else if (asked.type == TYPE_A) {
                                   m.answers.push_back(record(asked.name, ttl, TYPE_A, AddressData{dotted("198.51.100.9")}));
                               } else if (asked.type == TYPE_AAAA) {
                                   // A record of the right type with nothing in it: the reply is
                                   // not empty, yet it leaves the resolver nothing to keep.
                                   m.answers.push_back(record(asked.name, ttl, TYPE_AAAA, std::monostate{}));
                               } else {
                                   m.authority.push_back(soa);
                               }
                           })});
            return out;
        };
    }
    // Read through this when a reply is built, so a test can change it between queries.
    std::int32_t ttl = 600;
};

TEST_F(UpstreamTest, RepliesOfTheNameServersAreRelayedByTheirCode) {
    // The rows build on one another: the cache carries over and asked is a running total. A
    // repeated row with the same total was answered from the cache, one with a higher total went
    // upstream again. The dead server takes the total from 7 to 10, three tries for one question.
    // Moving or adding a row changes the totals below it.
    const struct {
        const char* name;
        std::uint16_t type;
        std::uint8_t rcode;
        std::size_t answers;
        bool soa;
        std::size_t asked; // upstream queries so far
    } cases[] = {
        {"far.test.", TYPE_A, RCODE_NOERROR, 1, false, 1},
        {"far.test.", TYPE_AAAA, RCODE_NOERROR, 0, false, 2}, // its records hold nothing kept
        {"far.test.", TYPE_AAAA, RCODE_NOERROR, 0, false, 3}, // and none was cached as empty
        {"far.test.", TYPE_MX, RCODE_NOERROR, 0, true, 4},    // no data, with the zone's SOA
        {"far.test.", TYPE_MX, RCODE_NOERROR, 0, true, 4},    // kept as a negative entry
        {"gone.test.", TYPE_A, RCODE_NXDOMAIN, 0, true, 5},
        {"gone.test.", TYPE_A, RCODE_NXDOMAIN, 0, true, 5},   // kept as a negative entry
        {"fail.test.", TYPE_A, RCODE_SERVFAIL, 0, false, 6},
        {"fail.test.", TYPE_A, RCODE_SERVFAIL, 0, false, 7},  // a failure is never kept
        {"dead.test.", TYPE_A, RCODE_SERVFAIL, 0, false, 10}, // asked retries + 1 times, no reply
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + type_name(c.type));
        DnsMessage m = answer(c.name, c.type);
        EXPECT_EQ(m.rcode, c.rcode);
        EXPECT_EQ(m.answers.size(), c.answers);
        ASSERT_EQ(m.authority.size(), c.soa ? 1u : 0u);
        if (c.soa) {
            EXPECT_EQ(m.authority[0].ttl, 60) << "the lesser of its TTL and its minimum";
        }
        EXPECT_EQ(fake.sent.size(), c.asked);
        // Run after each row, so an empty record is caught at the query that cached it. The
        // entries allowed to be without data are those with source question, which stand for a
        // name or type known to be absent.
        for (const auto& r : memory_cache) EXPECT_TRUE(r.has_data() || r.source == RecordSource::question) << type_name(r.type);
    }
}

TEST_F(UpstreamTest, RunOutRecordsAreAskedForAgainAndNeverAnsweredWithTtlZero) {
    // Adds up every step, so the destructor takes back the full 10 seconds however far the test
    // got.
    struct Offset {
        ~Offset() { platform::calendar_offset_adjust(-moved); }
        void move(std::int64_t s) {
            platform::calendar_offset_adjust(s);
            moved += s;
        }
        std::int64_t moved = 0;
    } clock;
    ttl = 4;
    EXPECT_EQ(answer("far.test.", TYPE_A).answers.at(0).ttl, 4);
    clock.move(2);
    EXPECT_EQ(answer("far.test.", TYPE_A).answers.at(0).ttl, 2);
    EXPECT_EQ(fake.sent.size(), 1u) << "from the cache";
    // Now 5 seconds since the first reply with its TTL of 4, so the copy has run out and the next
    // answer starts again at 4.
    clock.move(3);
    EXPECT_EQ(answer("far.test.", TYPE_A).answers.at(0).ttl, 4) << "asked again";
    EXPECT_EQ(fake.sent.size(), 2u);
    clock.move(5);
    // The second copy ran out too, 5 seconds against 4. With no server left, the only thing that
    // could be answered is the dead record, which must not happen.
    name_servers.clear();
    DnsMessage m = answer("far.test.", TYPE_A);
    EXPECT_TRUE(m.answers.empty()) << "run out, and nobody to ask: no answer";
}

TEST_F(NameServerTest, SwitchShowsTheState) {
    quoll::testing::OutputCapture capture;
    char w0[] = "dns";
    // Only the command word, with no option, asks for the state. No test here has started the
    // server, so it is off; answering through dns_answer or dns_accept_datagram does not turn it
    // on.
    char* argv[] = {w0, nullptr};
    dns_switch(1, argv);
    EXPECT_EQ(capture.take(), "off\n");
}

} // namespace
} // namespace quoll::domain::test
