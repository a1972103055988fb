/*
 * Stands in for the network, the clock and the domain file, so that tests need no real name
 * server. A query sent through the fake transport is parsed back, logged and handed to the test's
 * responder; the scripted replies wait in a queue for each handle until a receive takes them and
 * moves the fake clock on. The message builders go through the real emit code, and bytes are
 * patched by hand only to add an OPT record. The fixture resets the resolver, configuration and
 * name server globals before and after a test, since they outlive it.
 */
#include "domain/tests/domain_test_env.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "console/config.h"
#include "console/event_log.h"
#include "domain/domain_file.h"
#include "domain/name_server.h"
#include "ip/address.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/socket.h"

namespace quoll::domain::test {

namespace fs = std::filesystem;

// A port in use fails before a handle is spent. Handles count up from 1 and are not reused, so a
// closed one cannot be taken for a new one.
int FakeTransport::open(std::uint16_t port) {
    if (ports_in_use.count(port)) return -1;
    int h = next_handle_++;
    ports_[h] = port;
    ++open_handles;
    return h;
}

SentQuery FakeTransport::recorded(std::uint32_t address, std::uint16_t port,
                                  std::span<const std::uint8_t> bytes) const {
    SentQuery q;
    q.address = address;
    q.port = port;
    q.at = clock;
    DnsParseResult parsed = parse_dns_message(bytes);
    EXPECT_TRUE(parsed.ok()) << "the resolver sent a message it cannot read back";
    q.message = parsed.message;
    return q;
}

int FakeTransport::send(int handle, std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) {
    SentQuery q = recorded(address, port, bytes);
    q.handle = handle;
    q.local_port = ports_[handle];
    sent.push_back(q);
    // The local port is filled in by now, since reply_to addresses its datagram with it. Without a
    // responder the queue stays empty and receive times out.
    if (responder)
        for (auto& s : responder(sent.back())) queued_[handle].push_back(std::move(s));
    return 0;
}

int FakeTransport::receive(int handle, std::uint32_t timeout_ms, Datagram& out) {
    while (hold) kernel::event_wait(&hold);
    auto& queue = queued_[handle];
    // A delay counts from the start of each receive: a reply with delay 30 outlasts a timeout of
    // 20, which moves the clock by 20, and a later timeout of 40 takes it after 30.
    if (queue.empty() || queue.front().delay > timeout_ms) {
        clock += timeout_ms;
        errno = sock::ERR_ALARM;
        return -1;
    }
    clock += queue.front().delay;
    out = std::move(queue.front().datagram);
    queue.pop_front();
    // The other replies were under way during the same wait, so they now count as arrived: delays
    // 5 and 8 cost 5 ms in all.
    for (auto& s : queue) s.delay = 0;
    return 0;
}

int FakeTransport::ask_stream(std::uint32_t address, std::span<const std::uint8_t> query, std::uint32_t,
                              std::vector<std::uint8_t>& reply) {
    SentQuery q = recorded(address, DNS_PORT, query);
    stream_sent.push_back(q);
    reply = stream_responder ? stream_responder(q) : std::vector<std::uint8_t>{};
    clock += 10;
    if (reply.empty()) {
        errno = sock::ERR_CONNECTION_FAILED;
        return -1;
    }
    return 0;
}

void FakeTransport::close(int handle) {
    ports_.erase(handle);
    queued_.erase(handle);
    --open_handles;
}

std::uint16_t FakeTransport::random16() {
    if (!randoms.empty()) {
        std::uint16_t v = randoms.front();
        randoms.pop_front();
        return v;
    }
    // A fixed sequence, so runs repeat: from 7 come 234, then 7271, wrapping at 16 bits.
    counter_ = static_cast<std::uint16_t>(counter_ * 31 + 17);
    return counter_;
}

Datagram reply_to(const SentQuery& q, const std::function<void(DnsMessage&)>& fill) {
    DnsMessage m;
    m.id = q.message.id;
    m.qr = true;
    m.rd = q.message.rd;
    m.ra = true;
    m.questions = q.message.questions;
    m.qdcount = static_cast<std::uint16_t>(m.questions.size());
    // Runs after the defaults, so it can override flags and rcode, and before the counts below, so
    // the records it adds are counted.
    if (fill) fill(m);
    m.ancount = static_cast<std::uint16_t>(m.answers.size());
    m.nscount = static_cast<std::uint16_t>(m.authority.size());
    m.arcount = static_cast<std::uint16_t>(m.additional.size());
    std::vector<std::uint8_t> bytes(REPLY_BUFFER_SIZE);
    DnsEmitResult e = emit_dns_message(m, bytes);
    EXPECT_TRUE(e.ok());
    bytes.resize(e.length);
    Datagram d;
    d.from_address = q.address;
    d.from_port = DNS_PORT;
    d.to_port = q.local_port;
    d.bytes = std::move(bytes);
    return d;
}

std::vector<std::uint8_t> with_opt(std::vector<std::uint8_t> query, std::uint16_t size, std::uint8_t version) {
    // ARCOUNT lies in bytes 10 and 11, high byte first. The query must hold a whole header; a
    // second call adds a second OPT record.
    const std::uint16_t arcount = static_cast<std::uint16_t>((query[10] << 8 | query[11]) + 1);
    query[10] = static_cast<std::uint8_t>(arcount >> 8);
    query[11] = static_cast<std::uint8_t>(arcount);
    // Root name, type, the size in the class field (1232 is 4, 208), then extended code, version
    // and flags in the TTL field, and no data.
    const std::uint8_t opt[] = {0, 0, TYPE_OPT, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                                0, version, 0, 0, 0, 0};
    query.insert(query.end(), std::begin(opt), std::end(opt));
    return query;
}

ResourceRecord record(std::string name, std::int32_t ttl, std::uint16_t type, RecordData data, RecordSource source) {
    ResourceRecord r;
    r.source = source;
    r.name = std::move(name);
    r.ttl = ttl;
    r.rclass = CLASS_IN;
    r.type = type;
    r.data = std::move(data);
    return r;
}

ResourceRecord question(std::string name, std::uint16_t type, RecordSource source) {
    ResourceRecord r;
    r.source = source;
    r.name = std::move(name);
    r.ttl = 0;
    r.rclass = CLASS_IN;
    r.type = type;
    return r;
}

std::vector<std::uint8_t> query_bytes(std::uint16_t id, const std::string& name, std::uint16_t type) {
    std::vector<ResourceRecord> qs{question(name, type)};
    std::vector<std::uint8_t> out(QUERY_BUFFER_SIZE);
    std::size_t n = emit_dns_query(id, 0, qs, out);
    EXPECT_GT(n, 0u);
    out.resize(n);
    return out;
}

std::uint32_t dotted(const char* text) { return ip::parse_ip_address(text); }

void DomainTest::SetUp() {
    KernelTest::SetUp();
    resolver_reset();
    set_dns_transport(&fake);
    char pattern[] = "/tmp/quoll_dns_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    file = dir + "/domain.txt";
    console::config_reset_defaults();
    console::config_set("Dfile", file.c_str());
    console::disk_logging = 0;
    dfile_update_time = 0;
    dfile_updater = nullptr;
    dfile_readers = dfile_writer = 0;
    dns_server_count = 0;
    name_server_counters = NameServerCounters{};
    name_server_hooks = NameServerHooks{};
}

void DomainTest::TearDown() {
    // Cleared first, so that a process still in receive does not wait again. The transport is
    // taken away only once the other processes are gone.
    fake.hold = false;
    quoll::testing::kill_all_others();
    dfile_updater = nullptr;
    set_dns_transport(nullptr);
    resolver_reset();
    name_server_hooks = NameServerHooks{};
    dns_server_count = 0;
    console::config_reset_defaults();
    console::disk_logging = 1;
    std::error_code ec;
    fs::remove_all(dir, ec);
    KernelTest::TearDown();
}

void DomainTest::write_domain_file(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written before the
    // notices are taken.
    std::ofstream(file, std::ios::binary) << text;
    take_file_notices();
}

void take_file_notices() { platform::poll_run(0); }

std::string DomainTest::read_domain_file() {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void DomainTest::age_domain_file(int seconds) {
    auto t = fs::last_write_time(file);
    fs::last_write_time(file, t - std::chrono::seconds(seconds));
    take_file_notices();
}

} // namespace quoll::domain::test
