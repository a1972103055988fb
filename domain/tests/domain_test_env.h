// What the resolver, domain file and name server tests share: a fake way to
// the name servers with its own clock, a domain file in a temporary
// directory, and message builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "domain/dns_message.h"
#include "domain/resolver.h"
#include "tests/support/kernel_fixture.h"

namespace quoll::domain::test {

struct SentQuery {
    int handle = 0;
    std::uint16_t local_port = 0;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint32_t at = 0; // fake clock at the send
    DnsMessage message;
};

// A scripted datagram: arrives delay ms after the receive starts waiting.
struct Scripted {
    std::uint32_t delay = 0;
    Datagram datagram;
};

class FakeTransport final : public DnsTransport {
public:
    int open(std::uint16_t port) override;
    int send(int handle, std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) override;
    int receive(int handle, std::uint32_t timeout_ms, Datagram& out) override;
    void close(int handle) override;
    int ask_stream(std::uint32_t address, std::span<const std::uint8_t> query, std::uint32_t timeout_ms,
                   std::vector<std::uint8_t>& reply) override;
    std::uint32_t now_ms() override { return clock; }
    std::uint16_t random16() override;

    // The replies to a query, scripted by the test; none: the server is dead.
    std::function<std::vector<Scripted>(const SentQuery&)> responder;
    std::vector<SentQuery> sent;
    // The reply over TCP to a query, as bytes; empty: no reply (the
    // connection fails). Each query asked is kept in stream_sent.
    std::function<std::vector<std::uint8_t>(const SentQuery&)> stream_responder;
    std::vector<SentQuery> stream_sent;
    std::set<std::uint16_t> ports_in_use;
    std::deque<std::uint16_t> randoms; // taken first; then a counter
    std::uint32_t clock = 100000;
    int open_handles = 0;
    // While set, every receive waits until released is cleared (another
    // process signals &hold).
    bool hold = false;

private:
    // A query as sent now, read back (it must parse).
    SentQuery recorded(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) const;

    std::map<int, std::uint16_t> ports_;
    std::map<int, std::deque<Scripted>> queued_;
    int next_handle_ = 1;
    std::uint16_t counter_ = 7;
};

// A reply to a sent query from its server's port 53 to the query's port.
Datagram reply_to(const SentQuery& q, const std::function<void(DnsMessage&)>& fill);
// A query with an OPT record: the UDP size offered and the EDNS version.
std::vector<std::uint8_t> with_opt(std::vector<std::uint8_t> query, std::uint16_t size, std::uint8_t version = 0);

ResourceRecord record(std::string name, std::int32_t ttl, std::uint16_t type, RecordData data,
                      RecordSource source = RecordSource::answer);
ResourceRecord question(std::string name, std::uint16_t type, RecordSource source = RecordSource::question);
std::vector<std::uint8_t> query_bytes(std::uint16_t id, const std::string& name, std::uint16_t type);

class DomainTest : public quoll::testing::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;
    void write_domain_file(const std::string& text);
    std::string read_domain_file();
    // Sets the domain file's time back by the seconds given.
    void age_domain_file(int seconds);
    std::string dir;
    std::string file;
    FakeTransport fake;
};

std::uint32_t dotted(const char* text);
// Takes the host's notices of file changes, as QUOLL does whenever it polls
// for input (and so before it serves what came).
void take_file_notices();

} // namespace quoll::domain::test
