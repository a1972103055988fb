// The resolver: names, the memory cache, the exchange with the name servers
// (only the genuine reply is taken), retries and round-trip figures.
#include "domain/resolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/domain_file.h"
#include "domain/domain_file_format.h"
#include "domain/tests/domain_test_env.h"
#include "platform/platform.h"
#include "socket/socket.h"

namespace quoll::domain::test {
namespace {

struct QualifyCase {
    const char* name;
    const char* suffix;
    const char* expected;
};

TEST(QualifyName, Table) {
    // A bare label takes the suffix. For a dotted name the last label decides: com and info stand
    // complete and gain just the final dot, while lan1, intranet, intra and local still take the
    // suffix. A name that already ends in a dot is left as it is, and a dotted address comes back
    // without brackets or a final dot.
    const QualifyCase cases[] = {
        {"host", "example.", "host.example."},
        {"mail.site.com", "example.", "mail.site.com."},
        {"box.lan1", "example.", "box.lan1.example."},
        {"box.intranet", "example.", "box.intranet.example."},
        {"box.intra", "example.", "box.intra.example."},
        {"box.info", "example.", "box.info."},
        {"box.local", "example.", "box.local.example."},
        {"host", "", "host."},
        {"box.intranet", "", "box.intranet."},
        {"done.example.", "other.", "done.example."},
        {"10.1.2.3", "example.", "10.1.2.3"},
        {"[10.1.2.3]", "example.", "10.1.2.3"},
    };
    for (const auto& c : cases) {
        // qualify_name() takes no suffix argument; it reads this global, so it has to be set
        // before each call.
        resolver.suffix = c.suffix;
        EXPECT_EQ(qualify_name(c.name), c.expected) << c.name << " with suffix " << c.suffix;
    }
    // A plain TEST has no fixture to clean up behind it, and the last row's suffix would otherwise
    // stay set for tests that run later in the process.
    resolver_reset();
}

// DomainTest alone has no name server. This fixture adds one, with a first timeout of 1000 ms, and
// the tests then script how it answers through fake.responder.
class ResolverTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        name_server_add(dotted("192.0.2.53"), 1000);
    }
    // Answers every A question with the address given.
    void answer_a(std::uint32_t address, std::int32_t ttl = 3600, std::uint32_t delay = 20) {
        // Captures by value: the responder runs during later lookups, when the parameters of this
        // call are gone.
        fake.responder = [=](const SentQuery& q) {
            Datagram d = reply_to(q, [&](DnsMessage& m) {
                m.answers.push_back(record(q.message.questions[0].name, ttl, TYPE_A, AddressData{address}));
            });
            // A responder returns the datagrams to deliver, each with its delay in ms. An empty
            // list means that the server stays silent.
            return std::vector<Scripted>{{delay, d}};
        };
    }
};

TEST_F(ResolverTest, AnswerIsCachedAndServedWithoutAnotherQuery) {
    answer_a(dotted("198.51.100.7"));
    EXPECT_EQ(resolve_name("www.example.com"), dotted("198.51.100.7"));
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0].port, DNS_PORT);
    EXPECT_EQ(fake.sent[0].message.questions[0].name, "www.example.com.");
    EXPECT_TRUE(fake.sent[0].message.rd);
    EXPECT_EQ(resolve_name("WWW.Example.COM."), dotted("198.51.100.7"));
    EXPECT_EQ(fake.sent.size(), 1u) << "the second lookup must come from the cache";
    // The server's figures count exchanges, not lookups, so the cache hit leaves them at 1.
    EXPECT_EQ(name_servers[0].queries, 1u);
    EXPECT_EQ(name_servers[0].responses, 1u);
    EXPECT_EQ(fake.open_handles, 0) << "every query's endpoint is closed";
    EXPECT_NE(dfile_update_time, 0) << "an answer schedules a merge into the domain file";
}

TEST_F(ResolverTest, ExpiredCacheEntryIsAskedAgain) {
    answer_a(dotted("198.51.100.7"), 60);
    EXPECT_EQ(resolve_name("old.example."), dotted("198.51.100.7"));
    // Moving the stamp of the last pass back makes 61 seconds seem to have gone by, one more than
    // the TTL of 60, without any waiting.
    cache_pass_time -= 61; // the next pass finds the record's TTL run out
    EXPECT_EQ(resolve_name("old.example."), dotted("198.51.100.7"));
    EXPECT_EQ(fake.sent.size(), 2u);
}

// One row of the retry table. The waits hold one entry for each send, so their number must be
// servers * (retries + 1); with 2 servers and 1 retry that is 4.
struct RetryCase {
    int servers;
    std::int16_t retries;
    std::int32_t maxwait;
    std::vector<std::uint32_t> waits; // ms between the sends, and after the last
};

// Built on DomainTest and not on ResolverTest, whose own server would upset the number of servers
// each row asks for.
class RetryTest : public DomainTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, DeadServersAreAskedRetriesPlusOneTimesWithDoublingTimeout) {
    const RetryCase& c = GetParam();
    resolver.retries = c.retries;
    resolver.maxwait = c.maxwait;
    // A new server goes to the head of the list, so the loop counts down: with two servers .52 is
    // added first, then .51, and .51 is asked first.
    for (int i = c.servers; i > 0; --i) name_server_add(dotted("192.0.2.50") + static_cast<std::uint32_t>(i), 1000);
    const std::uint32_t start = fake.clock;
    EXPECT_EQ(resolve_name("nobody.example."), 0u);
    // Must stop the test on a mismatch, because the loop below uses the index of a send to read
    // the waits.
    ASSERT_EQ(fake.sent.size(), c.waits.size());
    std::uint32_t at = start;
    for (std::size_t i = 0; i < fake.sent.size(); ++i) {
        EXPECT_EQ(fake.sent[i].at, at) << "send " << i;
        // The servers take turns in list order: with two of them the sends go to .51, .52, .51,
        // .52.
        EXPECT_EQ(fake.sent[i].address, dotted("192.0.2.51") + static_cast<std::uint32_t>(i % static_cast<std::size_t>(c.servers)));
        at += c.waits[i];
    }
    // The wait after the last send is served in full before the lookup gives up, so the first row
    // ends 1000 + 2000 + 4000 = 7000 ms after its start.
    EXPECT_EQ(fake.clock, at);
    for (const auto& s : name_servers) {
        EXPECT_EQ(s.queries, static_cast<std::uint32_t>(c.retries + 1));
        EXPECT_EQ(s.timeouts, static_cast<std::uint32_t>(c.retries + 1));
        EXPECT_EQ(s.responses, 0u);
    }
}

// maxwait is in seconds and the waits in ms: in the second row the third wait would be 4000 but
// stops at 3000. The third row shows that each server has its own timeout, which doubles after its
// own failure: both wait 1000 in the first round and 2000 in the second.
INSTANTIATE_TEST_SUITE_P(
    Table, RetryTest,
    ::testing::Values(RetryCase{1, 2, 60, {1000, 2000, 4000}},
                      RetryCase{1, 2, 3, {1000, 2000, 3000}},  // capped at maxwait
                      RetryCase{2, 1, 60, {1000, 1000, 2000, 2000}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// With retries 0 the query never gives up by itself; a session abort ends it.
TEST_F(DomainTest, RetriesZeroWaitsUntilAnswered) {
    name_server_add(dotted("192.0.2.53"), 1000);
    resolver.retries = 0;
    // Keeps the doubling short: the seven timeouts last 1 s once and then 2 s each, 13 s in all on
    // the fake clock.
    resolver.maxwait = 2;
    int tries = 0;
    fake.responder = [&](const SentQuery& q) {
        // Seven sends stay unanswered and the eighth gets a reply, which gives the 7 timeouts
        // checked below.
        if (++tries < 8) return std::vector<Scripted>{};
        return std::vector<Scripted>{{5, reply_to(q, [&](DnsMessage& m) {
                                          m.answers.push_back(record(q.message.questions[0].name, 60, TYPE_A, AddressData{dotted("198.51.100.9")}));
                                      })}};
    };
    EXPECT_EQ(resolve_name("late.example."), dotted("198.51.100.9"));
    EXPECT_EQ(tries, 8);
    EXPECT_EQ(name_servers[0].timeouts, 7u);
}

TEST_F(ResolverTest, RoundTripFiguresFollowTheReplyTime) {
    answer_a(dotted("198.51.100.7"), 3600, 200);
    resolve_name("rtt.example.");
    const NameServerEntry& s = name_servers[0];
    // srtt 1000: rtt 200, err 800, srtt (7000 + 200 + 4) / 8, mdev (0 + 800 + 2) / 4.
    EXPECT_EQ(s.srtt, 900u);
    // The 4 and the 2 added in the sums are half of the divisors 8 and 4, so the integer division
    // rounds to the nearest value instead of down.
    EXPECT_EQ(s.mdev, 200u);
    // The timeout follows from the two figures above as srtt + 4 * mdev: 900 + 4 * 200 = 1700.
    EXPECT_EQ(s.timeout, 1700u);
    quoll::testing::OutputCapture capture;
    // The arguments are writable arrays because argv holds char*, and the list ends in a null
    // pointer that the count of 2 leaves out.
    char w0[] = "domain", w1[] = "list";
    char* argv[] = {w0, w1, nullptr};
    domain_command(2, argv, nullptr);
    EXPECT_EQ(capture.take(),
              "Server address          srtt    mdev    timeout  queries responses timeouts\n"
              "192.0.2.53               900     200      1700         1         1         0\n");
}

// A mail exchanger look-up tells a failure for now (no reply, SERVFAIL,
// REFUSED) and a null MX from a name without MX records.
TEST_F(ResolverTest, MailLookupsTellWhyTheyFoundNothing) {
    struct Case {
        const char* what;
        int mx_rcode;            // -1: no reply at all
        bool mx_answer;          // MX records in the reply
        std::string exchange;    // of the MX record
        int a_rcode;             // for the exchange's A question; -1: no reply
        MailLookup how;
        std::uint32_t address;
    };
    // An rcode of 3 and an empty answer both count as none, while rcodes 2 and 5 and silence are
    // temporary. The same split applies one step further on: when the MX record is there but its
    // exchange has no address, the outcome of the A question decides between temporary and none.
    const Case cases[] = {
        {"found", 0, true, "mx.dom.example.", 0, MailLookup::found, dotted("198.51.100.25")},
        {"no such name", 3, false, "", 0, MailLookup::none, 0},
        {"no MX records", 0, false, "", 0, MailLookup::none, 0},
        {"server failure", 2, false, "", 0, MailLookup::temporary, 0},
        {"refused", 5, false, "", 0, MailLookup::temporary, 0},
        {"no reply", -1, false, "", 0, MailLookup::temporary, 0},
        {"null MX", 0, true, ".", 0, MailLookup::null_mx, 0},
        {"exchange not answered", 0, true, "mx.dom.example.", 2, MailLookup::temporary, 0},
        {"exchange unknown", 0, true, "mx.dom.example.", 3, MailLookup::none, 0},
    };
    // The "no reply" row needs a limit: with 1 retry the silent server is asked twice and given
    // up, while with 0 the lookup would go on asking.
    resolver.retries = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows all ask about the same names, so what an earlier row left in the cache would
        // answer in place of the responder.
        cache_dump();
        fake.responder = [&c](const SentQuery& q) {
            const ResourceRecord& asked = q.message.questions[0];
            // One lookup can ask two questions, first for the MX records and then for the
            // exchange's address, and each has its own scripted outcome.
            const int rcode = asked.type == TYPE_MX ? c.mx_rcode : c.a_rcode;
            if (rcode < 0) return std::vector<Scripted>{};
            return std::vector<Scripted>{{5, reply_to(q, [&](DnsMessage& m) {
                                              m.rcode = static_cast<std::uint8_t>(rcode);
                                              // A null MX is an MX record whose exchange is just
                                              // "."; it is sent with preference 0, and an ordinary
                                              // exchange with 10.
                                              if (asked.type == TYPE_MX && c.mx_answer)
                                                  m.answers.push_back(record(asked.name, 60, TYPE_MX, MxData{static_cast<std::uint16_t>(c.exchange == "." ? 0 : 10), c.exchange}));
                                              if (asked.type == TYPE_A && rcode == 0)
                                                  m.answers.push_back(record(asked.name, 60, TYPE_A, AddressData{dotted("198.51.100.25")}));
                                          })}};
        };
        // Starts as found, so a lookup that forgot to set it would fail every row but the first.
        MailLookup how = MailLookup::found;
        EXPECT_EQ(resolve_mail_host("dom.example.", &how), c.address);
        EXPECT_EQ(how, c.how);
        // The table form below must go through the same exchange with the server and not reuse the
        // answer just cached.
        cache_dump();
        std::uint32_t table[MAIL_HOSTS];
        how = MailLookup::found;
        EXPECT_EQ(resolve_mail_hosts("dom.example.", 0, table, &how), c.address ? 1 : 0);
        EXPECT_EQ(how, c.how);
        // The table is not initialised here, so the call itself must have put 0 in the first slot
        // when it found no host.
        EXPECT_EQ(table[0], c.address);
    }
}

TEST_F(ResolverTest, AnsweringServerMovesToTheHead) {
    name_server_add(dotted("192.0.2.54"), 1000); // dead, now at the head
    fake.responder = [](const SentQuery& q) {
        if (q.address != dotted("192.0.2.53")) return std::vector<Scripted>{};
        return std::vector<Scripted>{{10, reply_to(q, [&](DnsMessage& m) {
                                          m.answers.push_back(record(q.message.questions[0].name, 60, TYPE_A, AddressData{1}));
                                      })}};
    };
    // The dead .54 is asked first and times out, which doubles its timeout from 1000 to 2000. Then
    // .53 answers and changes places with it.
    EXPECT_EQ(resolve_name("a.example."), 1u);
    ASSERT_EQ(name_servers.size(), 2u);
    EXPECT_EQ(name_servers[0].address, dotted("192.0.2.53"));
    EXPECT_EQ(name_servers[1].timeouts, 1u);
    EXPECT_EQ(name_servers[1].timeout, 2000u);
}

// Replies that are not the genuine one: each is ignored, and the genuine
// reply behind them is still taken.
struct ForgeryCase {
    // The forge function may alter the datagram's addresses and ports, or the message before it is
    // encoded.
    const char* what;
    std::function<void(Datagram&, DnsMessage&)> forge;
};

TEST_F(ResolverTest, OnlyTheGenuineReplyIsTaken) {
    const std::uint32_t bad = dotted("203.0.113.66");
    // Each row spoils one property and leaves the others right, so a row fails if the check for
    // that property is missing.
    const ForgeryCase forgeries[] = {
        {"wrong ID", [](Datagram&, DnsMessage& m) { m.id ^= 1; }},
        {"wrong source address", [](Datagram& d, DnsMessage&) { d.from_address ^= 1; }},
        {"wrong source port", [](Datagram& d, DnsMessage&) { d.from_port = 5353; }},
        {"to another port", [](Datagram& d, DnsMessage&) { d.to_port ^= 1; }},
        {"other question name", [](Datagram&, DnsMessage& m) { m.questions[0].name = "evil.example."; }},
        {"other question type", [](Datagram&, DnsMessage& m) { m.questions[0].type = TYPE_MX; }},
        {"no question", [](Datagram&, DnsMessage& m) { m.questions.clear(); }},
        {"not a response", [](Datagram&, DnsMessage& m) { m.qr = false; }},
    };
    fake.responder = [&](const SentQuery& q) {
        std::vector<Scripted> out;
        for (const auto& f : forgeries) {
            DnsMessage m;
            m.id = q.message.id;
            m.qr = true;
            m.questions = q.message.questions;
            m.answers.push_back(record(q.message.questions[0].name, 3600, TYPE_A, AddressData{bad}));
            Datagram d;
            d.from_address = q.address;
            d.from_port = DNS_PORT;
            d.to_port = q.local_port;
            f.forge(d, m);
            // Counted after the forging, because the "no question" row empties the list and the
            // header has to agree with it.
            m.qdcount = static_cast<std::uint16_t>(m.questions.size());
            m.ancount = 1;
            // 512 octets is the classic limit for DNS over UDP. The buffer is then cut to the
            // length really encoded, so that no zero octets trail the message.
            std::vector<std::uint8_t> bytes(512);
            bytes.resize(emit_dns_message(m, bytes).length);
            d.bytes = bytes;
            out.push_back({1, d});
        }
        // Comes last with the same delay as the forgeries, so the resolver has to pass over all of
        // them within one wait to reach it.
        out.push_back({1, reply_to(q, [&](DnsMessage& m) {
                           m.answers.push_back(record(q.message.questions[0].name, 3600, TYPE_A, AddressData{dotted("198.51.100.1")}));
                       })});
        return out;
    };
    EXPECT_EQ(resolve_name("bank.example."), dotted("198.51.100.1"));
    EXPECT_EQ(resolver_counters.replies_ignored, std::size(forgeries));
    // An ignored reply must neither end the wait nor cause another send.
    EXPECT_EQ(fake.sent.size(), 1u);
    for (const auto& r : memory_cache)
        if (auto* a = std::get_if<AddressData>(&r.data)) {
            EXPECT_NE(a->address, bad) << "a forged record was cached";
        }
}

// A truncated reply is asked again over TCP of the same server, and the TCP
// reply is taken on the same terms as a datagram.
TEST_F(ResolverTest, TruncatedReplyIsAskedAgainOverTcp) {
    // Every datagram is marked truncated and carries one address, while the TCP reply below
    // carries five. A result of five records can therefore only have come over TCP.
    fake.responder = [](const SentQuery& q) {
        return std::vector<Scripted>{{2, reply_to(q, [&](DnsMessage& m) {
                                          m.tc = true;
                                          m.answers.push_back(record(q.message.questions[0].name, 60, TYPE_A, AddressData{1}));
                                      })}};
    };
    const struct {
        const char* what;
        std::function<void(DnsMessage&)> forge;
        std::size_t addresses; // 0: the server counts as silent
    } cases[] = {
        {"whole", [](DnsMessage&) {}, 5},
        {"wrong ID", [](DnsMessage& m) { m.id ^= 1; }, 0},
        {"other question", [](DnsMessage& m) { m.questions[0].name = "evil.example."; }, 0},
        {"not a response", [](DnsMessage& m) { m.qr = false; }, 0},
        {"truncated again", [](DnsMessage& m) { m.tc = true; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cache_dump();
        // Emptied for each row, because the checks below compare the first datagram query with the
        // first TCP query of the same row.
        fake.sent.clear();
        fake.stream_sent.clear();
        // Allows two rounds, so a row with a bad TCP reply asks twice over UDP and twice over TCP
        // before it gives up.
        resolver.retries = 1;
        fake.stream_responder = [&](const SentQuery& q) {
            DnsMessage m;
            m.id = q.message.id;
            m.qr = true;
            m.questions = q.message.questions;
            for (std::uint32_t a = 1; a <= 5; ++a)
                m.answers.push_back(record(q.message.questions[0].name, 60, TYPE_A, AddressData{a}));
            c.forge(m);
            m.qdcount = static_cast<std::uint16_t>(m.questions.size());
            m.ancount = static_cast<std::uint16_t>(m.answers.size());
            std::vector<std::uint8_t> bytes(1024);
            bytes.resize(emit_dns_message(m, bytes).length);
            return bytes;
        };
        RecordList r = resolve_records("big.example.", TYPE_A, true);
        EXPECT_EQ(r.size(), c.addresses);
        ASSERT_FALSE(fake.stream_sent.empty());
        EXPECT_EQ(fake.stream_sent[0].address, fake.sent[0].address) << "the same server";
        EXPECT_EQ(fake.stream_sent[0].message.questions, fake.sent[0].message.questions);
        // The single address of the truncated datagram must not be kept when the TCP exchange
        // fails, or later lookups would take it for the full set.
        for (const auto& x : memory_cache) EXPECT_FALSE(x.type == TYPE_A && c.addresses == 0) << "a partial set cached";
    }
    // The good row needs one exchange and each of the four bad rows two, so 1 + 8 = 9 truncated
    // datagrams and 8 failed streams. A TCP reply that is itself truncated counts as a failed
    // stream and not as another truncated reply.
    EXPECT_EQ(resolver_counters.truncated, 1u + 4 * 2);
    EXPECT_EQ(resolver_counters.stream_failed, 4u * 2);
}

TEST_F(ResolverTest, ReplyWithQuestionInOtherCaseIsTaken) {
    fake.responder = [](const SentQuery& q) {
        return std::vector<Scripted>{{1, reply_to(q, [&](DnsMessage& m) {
                                          // DNS names compare without regard to letter case, so a
                                          // question echoed like this still matches the one sent.
                                          m.questions[0].name = "MiXeD.ExAmPlE.";
                                          m.answers.push_back(record("mixed.example.", 60, TYPE_A, AddressData{5}));
                                      })}};
    };
    EXPECT_EQ(resolve_name("mixed.example."), 5u);
}

TEST_F(ResolverTest, EachQueryTakesARandomIdAndAFreshRandomPort) {
    answer_a(1, 0); // TTL 0: every lookup asks again
    // Port draws: 1024 + r % 64512; the first port is in use and is skipped.
    fake.randoms = {100, 200, 0xBEEF, 300, 0x1234};
    fake.ports_in_use = {1124};
    resolve_name("one.example.");
    resolve_name("two.example.");
    ASSERT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[0].local_port, 1224);
    EXPECT_EQ(fake.sent[0].message.id, 0xBEEF);
    EXPECT_EQ(fake.sent[1].local_port, 1324);
    EXPECT_EQ(fake.sent[1].message.id, 0x1234);
}

// Uses the real random source of the host. Two random draws of 16 bytes are equal with a chance of
// 1 in 2^128, so the test does not fail by accident.
TEST(HostRandom, DrawsDiffer) {
    std::uint8_t a[16] = {}, b[16] = {};
    ASSERT_TRUE(platform::random_fill(a, sizeof a));
    ASSERT_TRUE(platform::random_fill(b, sizeof b));
    EXPECT_NE(std::vector<std::uint8_t>(a, a + 16), std::vector<std::uint8_t>(b, b + 16));
}

TEST_F(ResolverTest, NamesOverTheWireLimitAreNeverAsked) {
    answer_a(1);
    std::string label(63, 'a');
    std::string name = label + "." + label + "." + label + "." + label + "."; // 256 octets on the wire
    EXPECT_EQ(resolve_name(name), 0u);
    // A single label may have at most 63 octets, and this one has 64.
    EXPECT_EQ(resolve_name(std::string(64, 'b') + ".example."), 0u);
    // Two dots in a row make an empty label, which only the root at the end of a name may be.
    EXPECT_EQ(resolve_name("a..example."), 0u);
    EXPECT_TRUE(fake.sent.empty());
    // Each label costs one length octet more than its letters, and the root adds one: 3 * 64 + 62
    // + 1 = 255, the most a name may take. It must still be asked.
    std::string longest = label + "." + label + "." + label + "." + std::string(61, 'c') + "."; // 255 octets
    EXPECT_EQ(resolve_name(longest), 1u);
}

TEST_F(ResolverTest, AuthoritativeNoSuchNameIsCachedWithTheSoaTtl) {
    fake.responder = [](const SentQuery& q) {
        return std::vector<Scripted>{{5, reply_to(q, [&](DnsMessage& m) {
                                          m.aa = true;
                                          m.rcode = 3;
                                          m.authority.push_back(record("example.", 120, TYPE_SOA,
                                                                       SoaData{"ns.example.", "host.example.", 7, 1, 2, 3, 4}));
                                      })}};
    };
    EXPECT_EQ(resolve_name("missing.example."), 0u);
    EXPECT_EQ(resolve_name("missing.example."), 0u);
    EXPECT_EQ(fake.sent.size(), 1u) << "the negative answer must come from the cache";
    bool found = false;
    // A negative answer is stored as a record that has the name but no data.
    for (const auto& r : memory_cache)
        if (r.name == "missing.example." && !r.has_data()) {
            found = true;
            EXPECT_EQ(r.ttl, 120);
        }
    EXPECT_TRUE(found);
    // One second more than the entry's TTL of 120.
    cache_pass_time -= 121;
    EXPECT_EQ(resolve_name("missing.example."), 0u);
    EXPECT_EQ(fake.sent.size(), 2u) << "an expired negative entry is asked again";
}

TEST_F(ResolverTest, NegativeAnswerWithoutSoaLastsTenMinutes) {
    fake.responder = [](const SentQuery& q) {
        return std::vector<Scripted>{{5, reply_to(q, [&](DnsMessage& m) {
                                          m.aa = true;
                                          m.rcode = 3;
                                      })}};
    };
    resolve_name("gone.example.");
    // Stops the test here if nothing was cached, since front() on an empty list is undefined.
    ASSERT_FALSE(memory_cache.empty());
    EXPECT_EQ(memory_cache.front().ttl, 600);
}

TEST_F(ResolverTest, NonAuthoritativeNoSuchNameIsNotCached) {
    fake.responder = [](const SentQuery& q) {
        // The aa flag is left unset. The lookup still ends without an address, but the answer is
        // not kept, so the second lookup asks again.
        return std::vector<Scripted>{{5, reply_to(q, [&](DnsMessage& m) { m.rcode = 3; })}};
    };
    resolve_name("gone.example.");
    resolve_name("gone.example.");
    EXPECT_EQ(fake.sent.size(), 2u);
}

TEST_F(ResolverTest, AliasesAreFollowed) {
    fake.responder = [](const SentQuery& q) {
        return std::vector<Scripted>{{5, reply_to(q, [&](DnsMessage& m) {
                                          // The reply holds the alias and the address of its
                                          // target together, so following the alias needs no
                                          // second query.
                                          m.answers.push_back(record("www.example.", 60, TYPE_CNAME, TextData{"web.example."}));
                                          m.answers.push_back(record("web.example.", 60, TYPE_A, AddressData{dotted("198.51.100.80")}));
                                      })}};
    };
    EXPECT_EQ(resolve_name("www.example."), dotted("198.51.100.80"));
    EXPECT_EQ(fake.sent.size(), 1u);
}

TEST_F(ResolverTest, AliasLoopEndsEmpty) {
    fake.responder = [](const SentQuery& q) {
        return std::vector<Scripted>{{5, reply_to(q, [&](DnsMessage& m) {
                                          // The two aliases point at each other. The lookup must
                                          // end by itself with no address; the exact number of
                                          // queries is left open, with 10 as the upper bound.
                                          m.answers.push_back(record("a.example.", 60, TYPE_CNAME, TextData{"b.example."}));
                                          m.answers.push_back(record("b.example.", 60, TYPE_CNAME, TextData{"a.example."}));
                                      })}};
    };
    EXPECT_EQ(resolve_name("a.example."), 0u);
    EXPECT_LE(fake.sent.size(), 10u);
}

TEST_F(ResolverTest, TraceShowsLongNamesWhole) {
    resolver.trace = 1;
    answer_a(1);
    std::string name;
    // Four labels of 60 letters, p to s, make 244 characters with their dots and 245 octets on the
    // wire: long, yet within the limit, so the name is really asked.
    for (int i = 0; i < 4; ++i) name += std::string(60, static_cast<char>('p' + i)) + ".";
    quoll::testing::OutputCapture capture;
    resolve_name(name);
    std::string out = capture.take();
    EXPECT_NE(out.find("dns_query: querying server 192.0.2.53 for " + name + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 questions:\n" + name + " type A class 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 answers:\n" + name + "\t3600\tIN\tA\t0.0.0.1\n"), std::string::npos) << out;
}

TEST_F(DomainTest, NoServersAnswersFromTheFileOnly) {
    write_domain_file("host.example.\t3600\tIN\tA\t10.0.0.1\n");
    EXPECT_EQ(resolve_name("host.example."), dotted("10.0.0.1"));
    // Without a server a name missing from the file fails at once with 0.
    EXPECT_EQ(resolve_name("other.example."), 0u);
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(DomainTest, CacheKeepsAtMostItsSizeAfterAPass) {
    resolver.cache_size = 3;
    for (int i = 0; i < 6; ++i) cache_add({record("n" + std::to_string(i) + ".example.", 60, TYPE_A, AddressData{static_cast<std::uint32_t>(i)})});
    // Brings in no new records and is called for the pass that cuts the cache to its size. Of n0
    // to n5 three stay, with n5 in front.
    cache_take({});
    ASSERT_EQ(memory_cache.size(), 3u);
    EXPECT_EQ(memory_cache.front().name, "n5.example.") << "newest first";
}

TEST_F(DomainTest, CacheAddReplacesOldCopies) {
    cache_add({record("x.example.", 60, TYPE_A, AddressData{1})});
    // Same name, type and address with another TTL: this counts as the same record, so the newer
    // copy takes the place of the older one.
    cache_add({record("x.example.", 90, TYPE_A, AddressData{1})});
    ASSERT_EQ(memory_cache.size(), 1u);
    EXPECT_EQ(memory_cache.front().ttl, 90);
}

struct MailCase {
    std::vector<int> preferences;
    std::vector<int> table; // preferences of the filled table
    int count;
};

TEST_F(DomainTest, MailHostsTableKeepsTheFiveBest) {
    // The count can be larger than the number of filled slots: in the first row 10 to 50 fill the
    // table, 5 pushes out 50, and 60 finds no place, which makes 6. A host with preference 65535
    // is left out altogether, and hosts of equal preference are both kept.
    const MailCase cases[] = {
        {{10, 20, 30, 40, 50, 5, 60}, {5, 10, 20, 30, 40}, 6},
        {{65535, 30}, {30}, 1},
        {{20, 10, 20}, {10, 20, 20}, 3},
    };
    for (const auto& c : cases) {
        std::string file_text;
        // The index keeps hosts of equal preference apart, as mx20-0 and mx20-2. Each host's
        // address ends in its preference modulo 256, so the table can be checked by reading the
        // preferences back from it.
        for (std::size_t i = 0; i < c.preferences.size(); ++i)
            file_text += "dom.example.\tIN\tMX\t" + std::to_string(c.preferences[i]) + "\tmx" + std::to_string(c.preferences[i]) + "-" + std::to_string(i) + ".example.\n";
        for (std::size_t i = 0; i < c.preferences.size(); ++i)
            file_text += "mx" + std::to_string(c.preferences[i]) + "-" + std::to_string(i) + ".example.\tIN\tA\t10.0.0." + std::to_string(c.preferences[i] % 256) + "\n";
        write_domain_file(file_text);
        // Each row writes new records for the same domain, so those cached from the row before
        // must go first.
        cache_dump();
        std::uint32_t table[MAIL_HOSTS];
        EXPECT_EQ(resolve_mail_hosts("dom.example.", 0, table), c.count);
        for (std::size_t i = 0; i < c.table.size(); ++i)
            EXPECT_EQ(table[i], dotted("10.0.0.0") + static_cast<std::uint32_t>(c.table[i] % 256)) << i;
    }
}

TEST_F(DomainTest, MailHostFallsBackToWildcards) {
    write_domain_file("*.b.example.\tIN\tMX\t10\trelay.example.\n"
                      "relay.example.\tIN\tA\t10.0.0.25\n");
    // The name has no MX record of its own, so the one for *.b.example. is used and its exchange
    // is then looked up in the file.
    EXPECT_EQ(resolve_mail_host("a.b.example."), dotted("10.0.0.25"));
    EXPECT_EQ(resolve_mail_host("a.c.other."), 0u);
}

TEST_F(DomainTest, ResolveAddressShortensAndSkipsSubnetAddresses) {
    write_domain_file("7.2.0.192.IN-ADDR.ARPA.\tIN\tPTR\tbox.example.\n"
                      "0.2.0.192.IN-ADDR.ARPA.\tIN\tPTR\tnet.example.\n");
    // The final dot of the PTR name is dropped in both forms; the short form, asked for with true,
    // also drops the domain, whether or not a suffix is set.
    EXPECT_EQ(resolve_address(dotted("192.0.2.7"), false).value_or(""), "box.example");
    EXPECT_EQ(resolve_address(dotted("192.0.2.7"), true).value_or(""), "box");
    resolver.suffix = "example.";
    EXPECT_EQ(resolve_address(dotted("192.0.2.7"), true).value_or(""), "box");
    EXPECT_EQ(resolve_address(dotted("192.0.2.0"), true).value_or(""), "net");
    resolver.subnet = 0;
    // With subnet at 0 an address ending in .0 gets no name, although the file has a PTR record
    // for it that was used just above.
    EXPECT_FALSE(resolve_address(dotted("192.0.2.0"), true));
    EXPECT_FALSE(resolve_address(dotted("192.0.2.99"), true));
}

TEST_F(DomainTest, AddressFoundThroughAnARecordOfTheFile) {
    // The file has no PTR record here, so the name has to be found from the A record that holds
    // the address.
    write_domain_file("web.example.\tIN\tA\t192.0.2.8\n");
    EXPECT_EQ(resolve_address(dotted("192.0.2.8"), false).value_or(""), "web.example");
}

} // namespace
} // namespace quoll::domain::test
