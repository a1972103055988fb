#include "domain/resolver.h"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <random>
#include <unordered_map>

#include "domain/domain_file.h"
#include "domain/domain_file_format.h"
#include "domain/name_server.h"
#include "ip/address.h"
#include "ip/route.h"
#include "link/interface.h"
#include "kernel/packet_buffer.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::domain {

std::vector<NameServerEntry> name_servers;
ResolverSettings resolver;
std::list<ResourceRecord> memory_cache;
// Calendar time of the last cache_take, from which the next one works out how far to age the
// records; 0 means no pass yet.
std::int64_t cache_pass_time = 0;
ResolverCounters resolver_counters;
ResolverHooks resolver_hooks;

namespace {

// Entries are told apart by a serial of their own, so that a query still
// finds its server after a wait in which the list may have changed.
std::vector<std::uint32_t> server_serials;
// Serials are not reused on a drop, so a server dropped and added again is a new entry to a query
// still waiting.
std::uint32_t next_serial = 1;

bool iequals(std::string_view a, std::string_view b) { return names_equal(a, b); }

bool istarts_with(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && iequals(text.substr(0, start.size()), start);
}

// The pointer leads into the record: it is good only until the record is changed, moved or
// destroyed.
const std::string* text_of(const ResourceRecord& r) {
    if (auto* t = std::get_if<TextData>(&r.data)) return &t->text;
    return nullptr;
}

// Decides when a new record replaces a stored one. An MX record compares by exchange only, so one
// with a changed preference takes the old one's place; an SOA record compares by serial alone.
bool data_equal(const ResourceRecord& q, const ResourceRecord& r) {
    switch (q.type) {
    case TYPE_A: {
        auto* a = std::get_if<AddressData>(&q.data);
        auto* b = std::get_if<AddressData>(&r.data);
        return a && b && a->address == b->address;
    }
    case TYPE_NS: case TYPE_CNAME: case TYPE_MB: case TYPE_MG: case TYPE_MR: case TYPE_PTR: case TYPE_TXT: {
        auto* a = text_of(q);
        auto* b = text_of(r);
        return a && b && iequals(*a, *b);
    }
    case TYPE_SOA: {
        auto* a = std::get_if<SoaData>(&q.data);
        auto* b = std::get_if<SoaData>(&r.data);
        return a && b && a->serial == b->serial;
    }
    case TYPE_HINFO: {
        auto* a = std::get_if<HinfoData>(&q.data);
        auto* b = std::get_if<HinfoData>(&r.data);
        return a && b && a->cpu == b->cpu && a->os == b->os;
    }
    case TYPE_MX: {
        auto* a = std::get_if<MxData>(&q.data);
        auto* b = std::get_if<MxData>(&r.data);
        return a && b && iequals(a->exchange, b->exchange);
    }
    default:
        return false;
    }
}

// The question plays one of three parts. A local question asks by name and type and takes whatever
// data there is; inverse data asks by data and ignores the name; an ordinary record, as passed by
// cache_add, looks for its own older copies.
bool question_matches(const ResourceRecord& q, const ResourceRecord& r) {
    if (q.rclass != r.rclass) return false;
    const bool local = q.source == RecordSource::local_question;
    const bool inverse = q.source == RecordSource::inverse_data;
    // A local question also accepts aliases, so that a lookup for an address finds the CNAME it
    // has to follow.
    if (!(q.type == TYPE_ANY || q.type == r.type || (local && (r.type == TYPE_CNAME || r.type == TYPE_PTR))))
        return false;
    if (!inverse) {
        if (q.name.size() == r.name.size()) {
            if (!iequals(q.name, r.name)) return false;
        } else {
            const std::string& suffix = resolver.suffix;
            if (suffix.empty() || q.name.size() != r.name.size() + 1 + suffix.size() ||
                q.name[r.name.size()] != '.' || !istarts_with(q.name, r.name))
                return false;
            if (!r.has_data()) return true;
        }
    }
    if (local) return true;
    if (!q.has_data()) return false;
    // An expired record gives way to a new one whatever its data, so an old address does not
    // linger beside the new one.
    if (!inverse && r.ttl == 0) return true;
    return data_equal(q, r);
}

// A name the resolver may ask for: labels of 1 to 63 octets, 255 octets on
// the wire at most.
bool askable_name(const std::string& name) {
    if (name == ".") return true;
    // With its final dot, a name takes one octet more on the wire than in text: "host.lan." has 9
    // characters and encodes as 5 + 4 + 1 = 10 octets.
    if (name.empty() || name.size() + 1 > NAME_WIRE_MAX) return false;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        std::size_t n = dot - start;
        // An empty label comes from a leading or doubled dot. The final dot makes none, as the
        // loop ends when start reaches the end of the name.
        if (n == 0 || n > LABEL_MAX) return false;
        start = dot + 1;
    }
    return true;
}

using CacheEntry = std::list<ResourceRecord>::iterator;

// The records of each name in the memory cache (lower case), so that a
// question finds its sets without a walk of the cache.
// Names hash and compare with ASCII case ignored, so a lookup needs no
// lower-case copy of the name.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
        // Eight bytes a step, each with bit 5 set, so that a letter and its
        // capital give the same word (a few other bytes meet too, which costs
        // no more than a compare).
        constexpr std::uint64_t FOLD = 0x2020202020202020u;
        std::uint64_t h = name.size() * 0x9E3779B97F4A7C15u;
        auto mix = [&](std::uint64_t w) {
            h = (h ^ (w | FOLD)) * 0xFF51AFD7ED558CCDu;
            h ^= h >> 32;
        };
        const char* p = name.data();
        const std::size_t n = name.size();
        std::uint64_t w = 0;
        if (n < 8) {
            std::memcpy(&w, p, n);
            mix(w);
        } else {
            // The last word overlaps the one before it where the length is
            // no multiple of eight.
            for (std::size_t i = 0; i + 8 <= n; i += 8) {
                std::memcpy(&w, p + i, 8);
                mix(w);
            }
            if (n % 8 != 0) {
                std::memcpy(&w, p + n - 8, 8);
                mix(w);
            }
        }
        return static_cast<std::size_t>(h ^ h >> 29);
    }
};
struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return iequals(a, b); }
};
using NameIndex = std::unordered_map<std::string, std::vector<CacheEntry>, NameHash, NameEqual>;
NameIndex cache_names;

// Records leave and enter the cache all the time: the list nodes and index
// entries of those that left are kept (a few of them) and given to the next
// ones, with the room of their texts and lists.
constexpr std::size_t SPARES_MAX = 16;
std::list<ResourceRecord> spare_records;
std::vector<NameIndex::node_type> spare_names;

void names_remove(CacheEntry e) {
    auto it = cache_names.find(e->name);
    if (it == cache_names.end()) return;
    auto& entries = it->second;
    auto at = std::find(entries.begin(), entries.end(), e);
    if (at != entries.end()) {
        *at = entries.back();
        entries.pop_back();
    }
    if (!entries.empty()) return;
    if (spare_names.size() < SPARES_MAX)
        spare_names.push_back(cache_names.extract(it));
    else
        cache_names.erase(it);
}

void names_add(CacheEntry e) {
    if (spare_names.empty()) {
        cache_names.try_emplace(e->name).first->second.push_back(e);
        return;
    }
    NameIndex::node_type node = std::move(spare_names.back());
    spare_names.pop_back();
    node.key() = e->name;
    node.mapped().clear();
    auto put = cache_names.insert(std::move(node));
    // A name already there keeps its entry; the node stays spare.
    if (!put.inserted) spare_names.push_back(std::move(put.node));
    put.position->second.push_back(e);
}

// Unlinks a record from the cache (into taken, if given); the one after it.
CacheEntry cache_erase(CacheEntry e, std::vector<ResourceRecord>* taken = nullptr) {
    names_remove(e);
    if (taken) taken->push_back(std::move(*e));
    if (spare_records.size() >= SPARES_MAX) return memory_cache.erase(e);
    const CacheEntry next = std::next(e);
    spare_records.splice(spare_records.end(), memory_cache, e);
    return next;
}

// Puts records at the head of the cache, in their order (moved out of front).
void prepend(RecordList& front) {
    const CacheEntry head = memory_cache.begin();
    for (auto& r : front) {
        CacheEntry e;
        if (spare_records.empty()) {
            e = memory_cache.insert(head, std::move(r));
        } else {
            memory_cache.splice(head, spare_records, std::prev(spare_records.end()));
            e = std::prev(head);
            *e = std::move(r);
        }
        names_add(e);
    }
}

void out_text(const std::string& text) { sock::con_puts(text.c_str()); }

// The format must take exactly one unsigned long; longer results are cut to the buffer.
std::string format_number_line(const char* format, unsigned long a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a);
    return buf;
}

// ---- The socket layer's transport ----------------------------------------------

class SocketTransport final : public DnsTransport {
public:
    int open(std::uint16_t port) override {
        int s = sock::sock_create(sock::AF_INTERNET, 1, 0);
        if (s < 0) return -1;
        sock::SocketAddressRecord local;
        local.family = sock::AF_INTERNET;
        local.port = port;
        // A port already in use shows up here; exchange then tries another one.
        if (sock::sock_bind(s, &local, sizeof local) < 0) {
            sock::sock_close(s);
            return -1;
        }
        return s;
    }

    int send(int handle, std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> bytes) override {
        sock::SocketAddressRecord to;
        to.family = sock::AF_INTERNET;
        to.port = port;
        to.address = address;
        return sock::sock_send_to(handle, bytes.data(), static_cast<int>(bytes.size()), 0, &to, sizeof to) < 0 ? -1 : 0;
    }

    // The alarm bounds the wait, so a timeout arrives as a failed receive. On success the packet
    // chain is copied into one run of bytes, as the parser needs, and freed.
    int receive(int handle, std::uint32_t timeout_ms, Datagram& out) override {
        kernel::alarm_set(timeout_ms);
        kernel::PacketBuffer* chain = nullptr;
        sock::SocketAddressRecord from;
        int length = sizeof from;
        int n = sock::sock_recv_chain(handle, &chain, 0, &from, &length);
        // Saved before the alarm is cleared, since that call may change errno.
        int error = errno;
        kernel::alarm_set(0);
        if (n < 0) {
            errno = error;
            return -1;
        }
        out.bytes.clear();
        for (kernel::PacketBuffer* p = chain; p; p = p->next) out.bytes.insert(out.bytes.end(), p->data, p->data + p->count);
        if (chain) kernel::chain_free(chain);
        out.from_address = from.address;
        out.from_port = from.port;
        sock::SocketAddressRecord local;
        int local_length = sizeof local;
        // When the local port can't be found, 0 is reported. No query leaves from a port below
        // 1024, so reply_acceptable turns such a datagram away.
        out.to_port = sock::sock_local_name(handle, &local, &local_length) == 0 ? local.port : 0;
        return 0;
    }

    void close(int handle) override { sock::sock_close(handle); }

    int ask_stream(std::uint32_t address, std::span<const std::uint8_t> query, std::uint32_t timeout_ms,
                   std::vector<std::uint8_t>& reply) override {
        reply.clear();
        if (query.size() > STREAM_MESSAGE_MAX) return -1;
        int s = sock::sock_create(sock::AF_INTERNET, 0, 0);
        if (s < 0) return -1;
        const std::uint32_t start = kernel::clock_ms();
        auto left = [&]() -> std::uint32_t {
            const std::uint32_t spent = kernel::clock_ms() - start;
            return spent >= timeout_ms ? 0 : timeout_ms - spent;
        };
        sock::SocketAddressRecord to;
        to.family = sock::AF_INTERNET;
        to.port = DNS_PORT;
        to.address = address;
        int rc = -1;
        int error = sock::ERR_ALARM;
        kernel::alarm_set(std::max<std::uint32_t>(left(), 1));
        if (sock::sock_connect(s, &to, sizeof to) == 0) {
            std::vector<std::uint8_t> framed(query.size() + 2);
            framed[0] = static_cast<std::uint8_t>(query.size() >> 8);
            framed[1] = static_cast<std::uint8_t>(query.size());
            std::copy(query.begin(), query.end(), framed.begin() + 2);
            if (sock::sock_send(s, framed.data(), static_cast<int>(framed.size()), 0) == static_cast<int>(framed.size())) {
                std::vector<std::uint8_t> in;
                for (;;) {
                    if (in.size() >= 2) {
                        const std::size_t length = std::size_t{in[0]} << 8 | in[1];
                        if (in.size() >= 2 + length) {
                            reply.assign(in.begin() + 2, in.begin() + 2 + static_cast<long>(length));
                            rc = 0;
                            break;
                        }
                    }
                    const std::uint32_t wait = left();
                    if (wait == 0) break;
                    kernel::alarm_set(wait);
                    kernel::PacketBuffer* chain = nullptr;
                    int n = sock::sock_recv_chain(s, &chain, 0, nullptr, nullptr);
                    error = errno;
                    if (n <= 0) {
                        kernel::chain_free(chain);
                        if (n == 0) error = sock::ERR_NOT_CONNECTED;
                        break;
                    }
                    for (kernel::PacketBuffer* p = chain; p; p = p->next) in.insert(in.end(), p->data, p->data + p->count);
                    kernel::chain_free(chain);
                }
            } else {
                error = errno;
            }
        } else {
            error = errno;
        }
        kernel::alarm_set(0);
        sock::sock_close(s);
        if (rc < 0) errno = error;
        return rc;
    }

    std::uint32_t now_ms() override { return kernel::clock_ms(); }

    std::uint16_t random16() override {
        // One fill of 256 bytes serves 128 values. pool_used_ starts at the end of the pool, so
        // the first call fills it.
        if (pool_used_ + 2 > sizeof pool_) refill();
        std::uint16_t v = static_cast<std::uint16_t>(pool_[pool_used_] << 8 | pool_[pool_used_ + 1]);
        pool_used_ += 2;
        return v;
    }

private:
    void refill() {
        if (!platform::random_fill(pool_, sizeof pool_)) {
            std::random_device device;
            for (auto& b : pool_) b = static_cast<std::uint8_t>(device());
        }
        pool_used_ = 0;
    }

    std::uint8_t pool_[256] = {};
    std::size_t pool_used_ = sizeof pool_;
};

SocketTransport socket_transport;
// Never null, as set_dns_transport turns null back into the socket transport.
DnsTransport* transport = &socket_transport;

// ---- One exchange with one server ----------------------------------------------

enum class Exchange { accepted, timed_out, aborted, not_sent, no_endpoint };

// rtt and reply mean something only when the status is accepted.
struct ExchangeResult {
    Exchange status = Exchange::timed_out;
    std::uint32_t rtt = 0;
    DnsParseResult reply;
};

// The question a server is really asked, and the one its reply is checked against. Inverse data
// serves the local search only; null when the list holds nothing else.
const ResourceRecord* asked_question(std::span<const ResourceRecord> questions) {
    for (const auto& q : questions)
        if (q.source != RecordSource::inverse_data) return &q;
    return nullptr;
}

// A reply to the query: its ID, QR set, and the question asked.
bool reply_matches(std::span<const std::uint8_t> bytes, std::uint16_t id, const ResourceRecord& asked,
                   DnsParseResult& parsed) {
    if (bytes.size() < DNS_HEADER_SIZE) return false;
    if ((bytes[0] << 8 | bytes[1]) != id || !(bytes[2] & 0x80)) return false;
    parsed = parse_dns_message(bytes);
    if (parsed.message.qdcount != 1 || parsed.message.questions.empty()) return false;
    const ResourceRecord& q = parsed.message.questions.front();
    return q.type == asked.type && q.rclass == asked.rclass && iequals(q.name, asked.name);
}

// Only the server asked, from its port 53, to the port the query left from,
// with the query's ID and question, is taken as the reply (RFC 5452).
bool reply_acceptable(const Datagram& d, std::uint32_t server, std::uint16_t port, std::uint16_t id,
                      const ResourceRecord& asked, DnsParseResult& parsed) {
    if (d.from_address != server || d.from_port != DNS_PORT || d.to_port != port) return false;
    return reply_matches(d.bytes, id, asked, parsed);
}

// A truncated reply is asked again over TCP of the same server (RFC 7766 5),
// taken on the same terms; false when no such reply came.
bool ask_again_over_stream(std::uint32_t server, std::uint32_t timeout, std::span<const ResourceRecord> questions,
                           const ResourceRecord& asked, DnsParseResult& parsed) {
    DnsTransport& t = *transport;
    ++resolver_counters.truncated;
    const std::uint16_t id = t.random16();
    std::uint8_t buffer[QUERY_BUFFER_SIZE];
    const std::size_t length = emit_dns_query(id, 0, questions, buffer);
    std::vector<std::uint8_t> reply;
    if (resolver.trace)
        out_text("dns_query: asking server " + std::string(ip::format_ip_address(server)) + " over TCP for " +
                 asked.name + "\n");
    if (length > 0 && t.ask_stream(server, std::span<const std::uint8_t>(buffer, length), std::max<std::uint32_t>(timeout, 1000), reply) == 0 &&
        reply_matches(reply, id, asked, parsed) && !parsed.message.tc)
        return true;
    ++resolver_counters.stream_failed;
    return false;
}

ExchangeResult exchange(std::uint32_t server, std::uint32_t timeout, std::span<const ResourceRecord> questions) {
    ExchangeResult result;
    DnsTransport& t = *transport;
    const ResourceRecord* asked = asked_question(questions);
    if (!asked) {
        result.status = Exchange::not_sent;
        return result;
    }
    // A random free port for each query.
    int handle = -1;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 16 && handle < 0; ++attempt) {
        port = static_cast<std::uint16_t>(1024 + t.random16() % (65536 - 1024));
        handle = t.open(port);
    }
    if (handle < 0) {
        result.status = Exchange::no_endpoint;
        return result;
    }
    const std::uint16_t id = t.random16();
    std::uint8_t buffer[QUERY_BUFFER_SIZE];
    std::size_t length = emit_dns_query(id, 0, questions, buffer);
    if (resolver.trace)
        out_text("dns_query: querying server " + std::string(ip::format_ip_address(server)) + " for " + asked->name + "\n");
    const std::uint32_t sent = t.now_ms();
    if (length == 0 || t.send(handle, server, DNS_PORT, std::span<const std::uint8_t>(buffer, length)) < 0) {
        t.close(handle);
        result.status = Exchange::not_sent;
        return result;
    }
    const std::uint32_t wait = std::max<std::uint32_t>(timeout, 100);
    for (;;) {
        std::uint32_t elapsed = t.now_ms() - sent;
        if (elapsed >= wait) {
            result.status = Exchange::timed_out;
            break;
        }
        Datagram d;
        int rc = t.receive(handle, wait - elapsed, d);
        int error = rc < 0 ? errno : 0;
        if (resolver.trace) {
            char line[80];
            std::snprintf(line, sizeof line, "dns_query: received message length %d, errno %d\n",
                          rc < 0 ? -1 : static_cast<int>(d.bytes.size()), error);
            sock::con_puts(line);
        }
        if (rc < 0) {
            result.status = error == sock::ERR_SESSION_ABORT ? Exchange::aborted : Exchange::timed_out;
            break;
        }
        DnsParseResult parsed;
        if (!reply_acceptable(d, server, port, id, *asked, parsed)) {
            ++resolver_counters.replies_ignored;
            continue;
        }
        result.rtt = t.now_ms() - sent;
        if (parsed.message.tc) {
            // The whole answer is had over TCP, or the server counts as silent.
            t.close(handle);
            handle = -1;
            DnsParseResult whole;
            if (!ask_again_over_stream(server, wait, questions, *asked, whole)) {
                result.status = Exchange::timed_out;
                return result;
            }
            parsed = std::move(whole);
        }
        result.reply = std::move(parsed);
        result.status = Exchange::accepted;
        break;
    }
    if (handle >= 0) t.close(handle);
    return result;
}

int server_index(std::uint32_t serial) {
    for (std::size_t i = 0; i < server_serials.size(); ++i)
        if (server_serials[i] == serial) return static_cast<int>(i);
    return -1;
}

// Shifts the servers in front back by one and keeps their order: moving index 2 of A B C D gives C
// A B D. Both lists turn alike, so that the serials still fit.
void move_server_to_head(int index) {
    if (index <= 0) return;
    std::rotate(name_servers.begin(), name_servers.begin() + index, name_servers.begin() + index + 1);
    std::rotate(server_serials.begin(), server_serials.begin() + index, server_serials.begin() + index + 1);
}

void learn(DnsMessage& m, LookupOutcome* outcome) {
    if (outcome) {
        outcome->answered = true;
        outcome->rcode = m.rcode;
    }
    // A negative answer (no such name, or no data): the questions stay, with
    // the SOA's TTL, and answer later lookups with no data. A failure
    // (SERVFAIL, REFUSED, ...) says nothing of the name and is not kept.
    bool keep_questions = false;
    if (m.aa && (m.rcode == RCODE_NXDOMAIN || (m.rcode == RCODE_NOERROR && m.answers.empty()))) {
        std::int32_t ttl = 600;
        for (const auto& r : m.authority)
            if (r.type == TYPE_SOA) {
                ttl = r.ttl;
                break;
            }
        for (auto& q : m.questions) {
            q.ttl = ttl;
            q.rcode = m.rcode;
            if (q.type == TYPE_ANY) break;
        }
        keep_questions = true;
    }
    // Records whose data is not kept (AAAA, SRV, OPT, ...) would answer as
    // empty records: they are not taken.
    for (auto* section : {&m.answers, &m.authority, &m.additional})
        std::erase_if(*section, [](const ResourceRecord& r) { return !r.has_data(); });
    if (!m.additional.empty()) cache_add(std::move(m.additional));
    if (!m.authority.empty()) cache_add(std::move(m.authority));
    if (!m.answers.empty()) cache_add(std::move(m.answers));
    if (keep_questions && !m.questions.empty()) cache_add(std::move(m.questions));
    domain_file_schedule();
}

void query_servers(std::span<const ResourceRecord> questions, LookupOutcome* outcome) {
    if (outcome) outcome->asked = true;
    std::size_t index = 0;
    int passes = 0;
    bool sent_this_pass = false;
    while (!name_servers.empty()) {
        if (index >= name_servers.size()) index = 0;
        const std::uint32_t serial = server_serials[index];
        NameServerEntry& s = name_servers[index];
        ++s.queries;
        ExchangeResult x = exchange(s.address, s.timeout, questions);
        int at = server_index(serial); // the list may have changed while we waited
        if (x.status == Exchange::no_endpoint || x.status == Exchange::aborted) return;
        if (x.status == Exchange::accepted) {
            if (at >= 0) {
                NameServerEntry& e = name_servers[at];
                ++e.responses;
                std::uint32_t rtt = x.rtt;
                std::uint32_t err = rtt > e.srtt ? rtt - e.srtt : e.srtt - rtt;
                e.srtt = (7 * e.srtt + rtt + 4) / 8;
                e.mdev = (3 * e.mdev + err + 2) / 4;
                e.timeout = e.srtt + 4 * e.mdev;
                move_server_to_head(at);
            }
            if (!x.reply.ok()) ++resolver_counters.replies_damaged;
            if (resolver.trace) dns_trace(x.reply.message, x.rtt);
            learn(x.reply.message, outcome);
            return;
        }
        if (x.status == Exchange::not_sent) {
            if (!asked_question(questions)) return;
        } else {
            sent_this_pass = true;
        }
        if (at >= 0) {
            NameServerEntry& e = name_servers[at];
            ++e.timeouts;
            std::uint64_t doubled = std::uint64_t{e.timeout} * 2;
            std::uint64_t cap = std::uint64_t(std::max<std::int32_t>(resolver.maxwait, 0)) * 1000;
            e.timeout = static_cast<std::uint32_t>(std::min(doubled, cap));
            index = static_cast<std::size_t>(at) + 1;
        }
        // Otherwise the entry went while we waited and the next one took its place.
        if (index >= name_servers.size()) {
            index = 0;
            ++passes;
            // A pass in which nothing could be sent ends the query, so that it
            // never spins without waiting.
            if (!sent_this_pass) return;
            sent_this_pass = false;
            if (resolver.retries >= 1 && passes > resolver.retries) return;
        }
    }
}

// The result lies in a static string and lasts until the next successful call. While a lookup
// runs, further calls get null; without that, a trace line that formats an address could start a
// lookup inside the lookup.
const char* translate_address(ip::IpAddress address) {
    static bool busy = false;
    static std::string name;
    if (!resolver.translate || busy) return nullptr;
    busy = true;
    auto found = resolve_address(address, !resolver.verbose);
    busy = false;
    if (!found) return nullptr;
    name = *found;
    return name.c_str();
}

} // namespace

int DnsTransport::ask_stream(std::uint32_t, std::span<const std::uint8_t>, std::uint32_t, std::vector<std::uint8_t>& reply) {
    reply.clear();
    errno = sock::ERR_CONNECTION_FAILED;
    return -1;
}

void set_dns_transport(DnsTransport* t) { transport = t ? t : &socket_transport; }
DnsTransport& dns_transport() { return *transport; }

bool record_matches(std::span<const ResourceRecord> questions, const ResourceRecord& record) {
    for (const auto& q : questions)
        if (question_matches(q, record)) return true;
    return false;
}

bool record_expired(const ResourceRecord& r) { return r.ttl != TTL_NONE && r.ttl <= 0; }

// The cache holds whole RRsets, the records of each standing together: a set
// is taken, kept, aged and evicted as one.
namespace {

// The first record of each cached set that matches one of the questions, by
// the records of their names (into firsts, which is emptied first).
void sets_asked(std::span<const ResourceRecord> questions, std::vector<CacheEntry>& firsts) {
    firsts.clear();
    for (std::size_t k = 0; k < questions.size(); ++k) {
        bool again = false;
        for (std::size_t j = 0; j < k && !again; ++j) again = iequals(questions[j].name, questions[k].name);
        auto named = again ? cache_names.end() : cache_names.find(questions[k].name);
        if (named == cache_names.end()) continue;
        for (CacheEntry e : named->second) {
            if (!record_matches(questions, *e)) continue;
            CacheEntry first = e;
            while (first != memory_cache.begin() && same_rrset(*std::prev(first), *e)) --first;
            if (std::find(firsts.begin(), firsts.end(), first) == firsts.end()) firsts.push_back(first);
        }
    }
}

// Lookups never wait, so lists that keep their room serve every one.
std::vector<CacheEntry>& firsts_scratch() {
    static std::vector<CacheEntry> firsts;
    return firsts;
}

bool asked_by_name(std::span<const ResourceRecord> questions) {
    return !questions.empty() && resolver.suffix.empty() &&
           std::none_of(questions.begin(), questions.end(),
                        [](const ResourceRecord& q) { return q.source == RecordSource::inverse_data; });
}

std::size_t cache_limit() { return resolver.cache_size > 0 ? static_cast<std::size_t>(resolver.cache_size) : 0; }

// Questions that the cache answers whole and live, with no pass due: their
// sets move to the head of the cache as they are, and the number of their
// records is given. 0 when the cache must be walked or holds nothing live
// for them.
std::size_t cache_hit_head(std::span<const ResourceRecord> questions) {
    if (cache_pass_time == 0 || platform::calendar_time() != cache_pass_time) return 0;
    if (memory_cache.size() > cache_limit() || !asked_by_name(questions)) return 0;
    std::vector<CacheEntry>& firsts = firsts_scratch();
    sets_asked(questions, firsts);
    if (firsts.empty()) return 0;
    std::size_t count = 0;
    static std::vector<std::size_t> sizes;
    sizes.clear();
    for (CacheEntry first : firsts) {
        CacheEntry end = first;
        std::size_t n = 0;
        do {
            if (record_expired(*end)) return 0;
            ++end;
            ++n;
        } while (end != memory_cache.end() && same_rrset(*first, *end));
        sizes.push_back(n);
        count += n;
    }
    // The first set found ends at the head. Sets may stand next to each
    // other, so each one's end is found when it moves.
    for (std::size_t i = firsts.size(); i-- > 0;)
        if (firsts[i] != memory_cache.begin())
            memory_cache.splice(memory_cache.begin(), memory_cache, firsts[i],
                                std::next(firsts[i], static_cast<long>(sizes[i])));
    return count;
}

// The same with copies of those records.
bool cache_hit(std::span<const ResourceRecord> questions, RecordList& out) {
    const std::size_t count = cache_hit_head(questions);
    if (count == 0) return false;
    out.assign(memory_cache.begin(), std::next(memory_cache.begin(), static_cast<long>(count)));
    return true;
}

} // namespace

RecordList cache_take(std::span<const ResourceRecord> questions) {
    const std::int64_t now = platform::calendar_time();
    const std::uint32_t elapsed =
        cache_pass_time == 0 || now <= cache_pass_time ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(now - cache_pass_time, INT32_MAX));
    cache_pass_time = now;
    RecordList taken;
    const std::size_t limit = cache_limit();
    // Nothing to age and nothing to trim: only the sets of the names asked
    // for are looked at.
    if (elapsed == 0 && memory_cache.size() <= limit && asked_by_name(questions)) {
        std::vector<CacheEntry>& firsts = firsts_scratch();
        sets_asked(questions, firsts);
        for (CacheEntry e : firsts)
            for (;;) {
                const CacheEntry next = std::next(e);
                const bool more = next != memory_cache.end() && same_rrset(*e, *next);
                cache_erase(e, &taken);
                if (!more) break;
                e = next;
            }
        return taken;
    }
    // The first set that does not fit is evicted with every older one.
    std::size_t kept = 0;
    bool full = false;
    for (CacheEntry e = memory_cache.begin(); e != memory_cache.end();) {
        CacheEntry end = std::next(e);
        std::size_t count = 1;
        while (end != memory_cache.end() && same_rrset(*e, *end)) {
            ++end;
            ++count;
        }
        bool take = false;
        for (CacheEntry k = e; k != end; ++k) {
            if (elapsed) age_record(*k, elapsed);
            if (!take && !questions.empty() && record_matches(questions, *k)) take = true;
        }
        if (take) {
            for (CacheEntry k = e; k != end;) k = cache_erase(k, &taken);
        } else if (!full && count <= limit - kept) {
            kept += count;
        } else {
            full = true;
            for (CacheEntry k = e; k != end;) k = cache_erase(k);
        }
        e = end;
    }
    return taken;
}

namespace {

// The records of a list grouped into RRsets, in the order each set first
// appears, every set with the lowest TTL of its records (RFC 2181 5.2; a
// record without a TTL counts as longer than any).
void group_rrsets(RecordList& list) {
    // Most lists are grouped already, their sets each of one TTL.
    bool grouped_already = true;
    for (std::size_t i = 1; i < list.size() && grouped_already; ++i) {
        if (same_rrset(list[i - 1], list[i])) {
            grouped_already = list[i - 1].ttl == list[i].ttl;
            continue;
        }
        for (std::size_t k = 0; k + 1 < i && grouped_already; ++k) grouped_already = !same_rrset(list[k], list[i]);
    }
    if (grouped_already) return;
    RecordList grouped;
    grouped.reserve(list.size());
    std::vector<bool> used(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (used[i]) continue;
        const std::size_t first = grouped.size();
        std::int32_t lowest = TTL_NONE;
        for (std::size_t k = i; k < list.size(); ++k) {
            if (used[k] || (k != i && !same_rrset(list[i], list[k]))) continue;
            used[k] = true;
            if (list[k].ttl != TTL_NONE && (lowest == TTL_NONE || list[k].ttl < lowest)) lowest = list[k].ttl;
            grouped.push_back(std::move(list[k]));
        }
        if (lowest != TTL_NONE)
            for (std::size_t k = first; k < grouped.size(); ++k) grouped[k].ttl = lowest;
    }
    list = std::move(grouped);
}

// Puts whole sets at the head of the cache (moved out of the list); a set
// larger than the whole cache is not kept.
void cache_put(RecordList& list) {
    const std::size_t limit = resolver.cache_size > 0 ? static_cast<std::size_t>(resolver.cache_size) : 0;
    // The sets are together, so only a list longer than the cache can hold
    // one that does not fit.
    bool all_fit = list.size() <= limit;
    for (std::size_t i = 0; i < list.size() && !all_fit;) {
        std::size_t end = i + 1;
        while (end < list.size() && same_rrset(list[i], list[end])) ++end;
        if (end - i > limit) break;
        i = end;
        all_fit = i == list.size();
    }
    if (all_fit) {
        prepend(list);
        return;
    }
    RecordList fitting;
    fitting.reserve(list.size());
    for (std::size_t i = 0; i < list.size();) {
        std::size_t end = i + 1;
        while (end < list.size() && same_rrset(list[i], list[end])) ++end;
        if (end - i <= limit)
            for (std::size_t k = i; k < end; ++k) fitting.push_back(std::move(list[k]));
        i = end;
    }
    prepend(fitting);
}

// cache_add on a list of the caller's, whose records are moved into the cache.
void cache_add_from(RecordList& list) {
    group_rrsets(list);
    cache_take(list);
    // A new set replaces the old one of its name, type and class whole
    // (RFC 2181 5.4.1), whatever records it held.
    for (const auto& x : list) {
        auto named = cache_names.find(x.name);
        if (named == cache_names.end()) continue;
        std::vector<CacheEntry> replaced;
        for (CacheEntry e : named->second)
            if (same_rrset(*e, x)) replaced.push_back(e);
        for (CacheEntry e : replaced) cache_erase(e);
    }
    cache_put(list);
}

} // namespace

void cache_add(RecordList list) { cache_add_from(list); }

void cache_dump() {
    memory_cache.clear();
    cache_names.clear();
    spare_records.clear();
    spare_names.clear();
}

std::string qualify_name(const std::string& name) {
    std::string out;
    qualify_name_into(name, out);
    return out;
}

void qualify_name_into(const std::string& name, std::string& out) {
    if (!name.empty() && ip::is_dotted_address(name)) {
        out = format_dotted(ip::parse_ip_address(name));
        return;
    }
    out.assign(name);
    if (!out.empty() && out.back() == '.') return;
    const std::string& suffix = resolver.suffix;
    std::size_t dot = out.rfind('.');
    if (dot == std::string::npos) {
        if (!suffix.empty()) out += "." + suffix;
    } else if (!suffix.empty()) {
        std::string_view last = std::string_view(out).substr(dot);
        bool digit = std::any_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (last.size() > 5 || digit) out += "." + suffix;
    }
    if (out.empty() || out.back() != '.') out += ".";
}

namespace {

bool asks_inverse(std::span<const ResourceRecord> questions) {
    return std::any_of(questions.begin(), questions.end(),
                       [](const ResourceRecord& q) { return q.source == RecordSource::inverse_data; });
}

// The records without data leave the answer; a negative entry among them
// tells the outcome its code.
void drop_empty(RecordList& r, LookupOutcome* outcome) {
    for (const auto& x : r)
        if (!x.has_data() && outcome && !outcome->answered) {
            outcome->negative = true;
            outcome->rcode = x.rcode;
        }
    std::erase_if(r, [](const ResourceRecord& x) { return !x.has_data(); });
}

} // namespace

RecordList dns_query(RecordList questions) { return dns_query(std::move(questions), nullptr); }

RecordList dns_query(RecordList questions, LookupOutcome* outcome) {
    RecordList r;
    if (cache_hit(questions, r)) {
        drop_empty(r, outcome);
        return r;
    }
    // A record whose time has run out is never answered: it is dropped, the
    // domain file looked at, and the name servers asked again.
    r = cache_take(questions);
    bool ran_out = std::erase_if(r, record_expired) > 0;
    const bool from_cache = !r.empty();
    if (r.empty()) {
        r = dfile_search(questions);
        ran_out = std::erase_if(r, record_expired) > 0 || ran_out;
    }
    // An address asked for in reverse matches single records of the file's
    // sets: those are answered, never cached as if they were whole.
    const bool inverse = asks_inverse(questions);
    const bool fresh = !r.empty() && !ran_out;
    if (fresh && from_cache) {
        // Taken out just now with nothing run in between: no other copy is left.
        RecordList back = r;
        prepend(back);
        drop_empty(r, outcome);
        return r;
    }
    RecordList file_live;
    bool whole_sets = !inverse || from_cache;
    if (!fresh) {
        if (from_cache)
            prepend(r);
        else if (inverse)
            file_live = std::move(r);
        else if (!r.empty())
            cache_add(std::move(r));
        r.clear();
        bool started = !resolver_hooks.started || resolver_hooks.started();
        if (!name_servers.empty() && started) query_servers(questions, outcome);
        r = cache_take(questions);
        std::erase_if(r, record_expired);
        whole_sets = true;
        if (r.empty() && !file_live.empty()) {
            r = std::move(file_live);
            whole_sets = false;
        }
    }
    group_rrsets(r);
    // Copies go back in place of any equal ones, so that queries that ran at
    // the same time do not leave the same record twice.
    if (whole_sets) cache_add(r);
    drop_empty(r, outcome);
    return r;
}

// With follow on, only the records at the end of the alias chain are returned. With it off, the
// aliases come back too, each followed by what it led to.
RecordList resolve_records(const std::string& name, std::uint16_t type, bool follow) {
    ResourceRecord q;
    q.source = RecordSource::local_question;
    q.rclass = CLASS_IN;
    q.type = type;
    q.ttl = 0;
    q.name = qualify_name(name);
    if (!askable_name(q.name)) return {};
    if (follow) {
        // The bound ends alias loops; a chain that is not resolved after ten lookups gives an
        // empty list.
        for (int i = 0; i < 10; ++i) {
            RecordList r = dns_query({q});
            if (r.empty() || r.front().type == type || type == TYPE_ANY) return r;
            const std::string* alias = text_of(r.front());
            if (!alias || !askable_name(*alias)) return {};
            q.name = *alias;
        }
        return {};
    }
    RecordList r = dns_query({q});
    std::string last;
    for (int i = 0; i < 10 && type != TYPE_ANY; ++i) {
        const std::string* next = nullptr;
        // The last record of another type is the newest alias. For "www" the list holds the CNAME
        // to "host", then its address; the next round finds the same CNAME again, sees that it
        // equals last, and stops.
        for (auto it = r.rbegin(); it != r.rend(); ++it)
            if (it->type != type) {
                next = text_of(*it);
                break;
            }
        if (!next || iequals(*next, last) || !askable_name(*next)) break;
        // Copied because next points into r, which the insert below may reallocate.
        last = *next;
        q.name = last;
        RecordList more = dns_query({q});
        r.insert(r.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return r;
}

namespace {

ResourceRecord local_question(const std::string& name, std::uint16_t type) {
    ResourceRecord q;
    q.source = RecordSource::local_question;
    q.rclass = CLASS_IN;
    q.type = type;
    q.ttl = 0;
    q.name = name;
    return q;
}

// Whether name lies below zone ("a.b." below "b."; everything below ".").
bool is_below(std::string_view name, std::string_view zone) {
    if (zone == ".") return name != ".";
    return name.size() > zone.size() && name[name.size() - zone.size() - 1] == '.' &&
           iequals(name.substr(name.size() - zone.size()), zone);
}

std::string_view parent_name(std::string_view name) {
    if (name == ".") return {};
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return ".";
    return name.substr(dot + 1);
}

} // namespace

namespace {

// The answer section for a name and type, into answer (the room of its
// records is used again). At once: from live cache hits and the domain
// file's kept records alone, never waiting; false when one was not to be had.
bool answer_chain(const std::string& name, std::uint16_t type, LookupOutcome& outcome, bool at_once,
                  RecordList& answer) {
    // Lookups at once never wait, so their question and lists serve one
    // lookup after another, keeping their room.
    static ResourceRecord quick_question;
    static RecordList quick_found;
    ResourceRecord own_question;
    RecordList own_found;
    ResourceRecord& q = at_once ? quick_question : own_question;
    RecordList& r = at_once ? quick_found : own_found;
    q.source = RecordSource::local_question;
    q.text.reset();
    q.origin.reset();
    q.rclass = CLASS_IN;
    q.type = type;
    q.ttl = 0;
    q.data = std::monostate{};
    q.rcode = 0;
    qualify_name_into(name, q.name);
    outcome = LookupOutcome{};
    std::size_t n = 0; // the records of the answer; those past them are spare
    auto put = [&](ResourceRecord& x, bool movable) {
        if (n == answer.size())
            movable ? answer.push_back(std::move(x)) : answer.push_back(x);
        else if (movable)
            answer[n] = std::move(x);
        else
            answer[n] = x;
        ++n;
    };
    std::vector<std::string> seen;
    // At most ten aliases, none twice.
    for (int i = 0; i <= 10 && (i > 0 || askable_name(q.name)); ++i) {
        outcome = LookupOutcome{};
        // The records found: the first head ones of the cache, or r (from
        // the domain file, to be cached, when kept).
        std::size_t head = 0;
        bool kept = false;
        if (!at_once) {
            r = dns_query({q}, &outcome);
        } else if ((head = cache_hit_head(std::span<const ResourceRecord>(&q, 1))) == 0) {
            // The domain file's kept records, as dns_query takes them: cached
            // when all are live; anything else is looked up in full.
            std::span<const ResourceRecord> asked(&q, 1);
            const bool cache_silent = cache_pass_time == platform::calendar_time() && asked_by_name(asked) &&
                                      cache_names.find(q.name) == cache_names.end();
            if (!cache_silent || !dfile_search_at_once(asked, r) || r.empty() ||
                std::any_of(r.begin(), r.end(), record_expired))
                return false;
            group_rrsets(r);
            // The answer takes copies; the records themselves go into the cache.
            kept = true;
        }
        bool found = false;
        std::size_t alias_at = n;
        std::optional<std::string> alias;
        auto look = [&](ResourceRecord& x, bool movable) {
            if (!iequals(x.name, q.name)) return;
            if (type == TYPE_ANY || x.type == type) {
                put(x, movable);
                found = true;
            } else if (x.type == TYPE_CNAME && !alias && text_of(x)) {
                alias_at = n;
                alias = *text_of(x);
                put(x, movable);
            }
        };
        if (kept) {
            for (auto& x : r) look(x, false);
            cache_add_from(r);
        } else if (head == 0) {
            for (auto& x : r) look(x, true);
        } else {
            CacheEntry e = memory_cache.begin();
            for (std::size_t k = 0; k < head; ++k, ++e) look(*e, false);
        }
        if (found || !alias) {
            // An alias beside the records asked for is not part of the answer.
            if (found && alias) {
                answer.erase(answer.begin() + static_cast<long>(alias_at));
                --n;
            }
            break;
        }
        seen.push_back(q.name);
        const std::string next = *alias;
        if (!askable_name(next) ||
            std::any_of(seen.begin(), seen.end(), [&](const std::string& x) { return iequals(x, next); }))
            break;
        q.name = next;
    }
    answer.erase(answer.begin() + static_cast<long>(n), answer.end());
    return true;
}

} // namespace

RecordList resolve_answer(const std::string& name, std::uint16_t type, LookupOutcome& outcome) {
    RecordList answer;
    answer_chain(name, type, outcome, false, answer);
    return answer;
}

bool resolve_answer_at_once(const std::string& name, std::uint16_t type, RecordList& answer) {
    LookupOutcome outcome;
    return answer_chain(name, type, outcome, true, answer);
}

std::optional<RecordList> resolve_answer_at_once(const std::string& name, std::uint16_t type) {
    RecordList r;
    if (!resolve_answer_at_once(name, type, r)) return std::nullopt;
    return r;
}

bool name_exists(const std::string& name) {
    for (const auto& r : memory_cache)
        if (r.has_data() && !record_expired(r) && (iequals(r.name, name) || is_below(r.name, name))) return true;
    return dfile_name_exists(name);
}

std::optional<ResourceRecord> zone_soa(const std::string& name, bool file_only) {
    for (std::string_view zone = name; !zone.empty(); zone = parent_name(zone)) {
        if (!file_only)
            for (const auto& r : memory_cache)
                if (r.type == TYPE_SOA && r.has_data() && !record_expired(r) && iequals(r.name, zone)) return r;
        ResourceRecord q = local_question(std::string(zone), TYPE_SOA);
        for (auto& r : dfile_search(std::span<const ResourceRecord>(&q, 1)))
            if (r.type == TYPE_SOA && r.has_data() && (file_only || !record_expired(r))) return std::move(r);
    }
    return std::nullopt;
}

std::int32_t permanent_ttl(const std::string& name) {
    if (resolver.ttl > 0) return resolver.ttl;
    if (auto soa = zone_soa(name, true)) {
        const std::uint32_t minimum = std::get<SoaData>(soa->data).minimum;
        if (minimum > 0) return static_cast<std::int32_t>(std::min<std::uint32_t>(minimum, INT32_MAX));
    }
    return 3600;
}

// Returns 0 when nothing is found. Among several addresses the one with the lowest route metric
// wins, and on a tie the later one; if none has a usable metric, the first is returned.
std::uint32_t resolve_name(const std::string& text) {
    if (!text.empty() && ip::is_dotted_address(text)) return ip::parse_ip_address(text);
    RecordList r = resolve_records(text, TYPE_A, true);
    std::uint32_t first = 0;
    std::uint32_t best = 0;
    long best_metric = -1;
    int addresses = 0;
    for (const auto& x : r) {
        auto* a = std::get_if<AddressData>(&x.data);
        if (!a) continue;
        if (addresses++ == 0) first = a->address;
        if (!resolver_hooks.route_metric) continue;
        long m = resolver_hooks.route_metric(a->address);
        if (m < 0 || m > 65535) continue;
        if (best_metric < 0 || m <= best_metric) {
            best_metric = m;
            best = a->address;
        }
    }
    return addresses > 1 && best_metric >= 0 ? best : first;
}

RecordList reverse_questions(std::uint32_t address) {
    char name[40];
    std::snprintf(name, sizeof name, "%u.%u.%u.%u.IN-ADDR.ARPA.", address & 0xFF, (address >> 8) & 0xFF,
                  (address >> 16) & 0xFF, address >> 24);
    ResourceRecord q;
    q.source = RecordSource::local_question;
    q.name = name;
    q.ttl = 0;
    q.rclass = CLASS_IN;
    q.type = TYPE_PTR;
    ResourceRecord inverse;
    inverse.source = RecordSource::inverse_data;
    inverse.ttl = 0;
    inverse.rclass = CLASS_IN;
    inverse.type = TYPE_A;
    inverse.data = AddressData{address};
    return {q, inverse};
}

std::optional<std::string> resolve_address(std::uint32_t address, bool shorten) {
    const std::uint8_t last = address & 0xFF;
    // Such addresses usually stand for a network or a broadcast, so they are looked up only when
    // the subnet setting is on.
    if ((last == 0 || last == 255) && !resolver.subnet) return std::nullopt;
    RecordList r = dns_query(reverse_questions(address));
    std::optional<std::string> name;
    for (const auto& x : r) {
        if (!x.has_data()) continue;
        if (x.type == TYPE_A) name = x.name;
        else if (x.type == TYPE_PTR && text_of(x)) name = *text_of(x);
        else continue;
        break;
    }
    if (!name) return name;
    if (shorten) {
        if (!resolver.suffix.empty()) {
            auto it = std::search(name->begin(), name->end(), resolver.suffix.begin(), resolver.suffix.end(),
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
            if (it != name->end()) name->erase(it, name->end());
        } else {
            std::size_t dot = name->find('.');
            // The dot is kept here and removed below with any other final dot: "host.lan." becomes
            // "host.", then "host".
            if (dot != std::string::npos) name->erase(dot + 1);
        }
    }
    if (!name->empty() && name->back() == '.') name->pop_back();
    return name;
}

namespace {
// Replaces the first label by "*", one level higher each time: "mail.example.org." gives
// "*.example.org.", then "*.org.", then "*.", and at last an empty string, which ends the search
// in resolve_mail_host.
std::string wildcard_next(const std::string& name) {
    std::string_view rest = name;
    if (rest.starts_with("*.")) rest.remove_prefix(2);
    std::size_t dot = rest.find('.');
    if (rest.empty() || rest == "." || dot == std::string_view::npos) return {};
    std::string next = "*";
    next.append(rest.substr(dot));
    return next;
}
} // namespace

// Returns the address of the most preferred mail exchanger, or 0. When a name yields none, its
// wildcard parents are tried in turn. A numeric address must first resolve to a name.
std::uint32_t resolve_mail_host(const std::string& name) {
    std::string n = name;
    if (!n.empty() && ip::is_dotted_address(n)) {
        auto host = resolve_address(ip::parse_ip_address(n), false);
        if (!host) return 0;
        n = *host;
    }
    n = qualify_name(n);
    for (int guard = 0; guard < 128 && !n.empty(); ++guard) {
        std::uint32_t found = 0;
        unsigned best = 65536;
        for (const auto& r : resolve_records(n, TYPE_MX, true)) {
            auto* mx = std::get_if<MxData>(&r.data);
            if (!mx || r.type != TYPE_MX) continue;
            std::uint32_t a = resolve_name(mx->exchange);
            // An exchanger without an address is passed over, so a less preferred one can still be
            // chosen. best starts above the largest 16-bit preference.
            if (a && mx->preference <= best) {
                best = mx->preference;
                found = a;
            }
        }
        if (found) return found;
        n = wildcard_next(n);
    }
    return 0;
}

// Fills the table with mail host addresses, lowest preference first. Unused entries stay 0; hosts
// without an address and the excluded address are left out.
int resolve_mail_hosts(const std::string& name, std::uint32_t excluded, std::uint32_t (&table)[MAIL_HOSTS]) {
    std::uint32_t preference[MAIL_HOSTS];
    for (int i = 0; i < MAIL_HOSTS; ++i) {
        preference[i] = 65535;
        table[i] = 0;
    }
    int count = 0;
    for (const auto& r : resolve_records(name, TYPE_MX, true)) {
        auto* mx = std::get_if<MxData>(&r.data);
        if (!mx || r.type != TYPE_MX) continue;
        std::uint32_t a = resolve_name(mx->exchange);
        if (!a || a == excluded) continue;
        int at = 0;
        while (at < MAIL_HOSTS && preference[at] <= mx->preference) ++at;
        if (at >= MAIL_HOSTS) continue;
        // Makes room by moving later entries down: with preferences 10 and 20 in place, 15 goes to
        // slot 1 and 20 moves to slot 2. Equal preferences keep the order in which they arrived.
        for (int i = MAIL_HOSTS - 1; i > at; --i) {
            preference[i] = preference[i - 1];
            table[i] = table[i - 1];
        }
        preference[at] = mx->preference;
        table[at] = a;
        ++count;
    }
    return count;
}

// Searches the cache and the domain file only; the name servers are never asked.
RecordList resolve_mailbox(const std::string& name) {
    RecordList questions;
    for (std::uint16_t type : {TYPE_MB, TYPE_MG, TYPE_MR}) {
        ResourceRecord q;
        q.source = RecordSource::local_question;
        q.name = qualify_name(name);
        q.ttl = 0;
        q.rclass = CLASS_IN;
        q.type = type;
        questions.push_back(std::move(q));
    }
    RecordList r = cache_take(questions);
    if (r.empty()) r = dfile_search(questions);
    std::erase_if(r, [](const ResourceRecord& x) { return x.type != TYPE_MB && x.type != TYPE_MG && x.type != TYPE_MR; });
    if (!resolver.suffix.empty())
        for (auto& x : r)
            if (auto* t = std::get_if<TextData>(&x.data); t && !t->text.empty() && t->text.back() != '.')
                t->text += "." + resolver.suffix;
    // Puts back what cache_take removed, now with the suffix added to the names.
    cache_add(r);
    return r;
}

void dns_trace(const DnsMessage& m, std::uint32_t rtt) {
    char line[160];
    std::snprintf(line, sizeof line, "response id %u (rtt %lu ms) qr %u opcode %u aa %u tc %u rd %u ra %u rcode %u\n",
                  m.id, static_cast<unsigned long>(rtt), m.qr, m.opcode, m.aa, m.tc, m.rd, m.ra, m.rcode);
    std::string out = line;
    // The counts come from the message header, while the lists show the records really read, so
    // the two can differ for a damaged message.
    out += format_number_line("%lu questions:\n", m.qdcount);
    for (const auto& q : m.questions)
        out += q.name + " type " + type_name(q.type) + " class " + std::to_string(q.rclass) + "\n";
    const std::pair<const char*, const RecordList*> sections[] = {
        {"%lu answers:\n", &m.answers}, {"%lu authority:\n", &m.authority}, {"%lu additional:\n", &m.additional}};
    const std::uint16_t counts[] = {m.ancount, m.nscount, m.arcount};
    for (int i = 0; i < 3; ++i) {
        out += format_number_line(sections[i].first, counts[i]);
        for (const auto& r : *sections[i].second) out += format_record(r);
    }
    out_text(out);
    sock::con_flush();
}

// Until this has run, resolve_name has no metrics to go by and returns the first address.
void resolver_init() {
    ip::set_address_translator(translate_address);
    resolver_hooks.route_metric = [](std::uint32_t address) -> long {
        const ip::Route* r = ip::route_lookup(address);
        // resolve_name ignores a negative metric, so an address without a route never wins over
        // one that has a route.
        return r ? static_cast<long>(r->metric) : -1;
    };
    name_server_hooks.own_address = [](std::uint32_t address) {
        return link::find_interface_by_address(address) != nullptr;
    };
}

void resolver_reset() {
    name_servers.clear();
    server_serials.clear();
    cache_dump();
    cache_pass_time = 0;
    resolver = ResolverSettings{};
    resolver_counters = ResolverCounters{};
}

// Used by the domain command.
void name_server_add(std::uint32_t address, std::uint32_t timeout_ms) {
    NameServerEntry e;
    e.address = address;
    // The given time serves as the first estimate of the round trip; replies then adjust both
    // values.
    e.srtt = e.timeout = timeout_ms;
    name_servers.insert(name_servers.begin(), e);
    // Inserted at the same place as the server, so that the indexes of both lists agree.
    server_serials.insert(server_serials.begin(), next_serial++);
}

// Drops only the first entry with this address; false when there is none.
bool name_server_drop(std::uint32_t address) {
    for (std::size_t i = 0; i < name_servers.size(); ++i)
        if (name_servers[i].address == address) {
            name_servers.erase(name_servers.begin() + static_cast<long>(i));
            server_serials.erase(server_serials.begin() + static_cast<long>(i));
            return true;
        }
    return false;
}

} // namespace quoll::domain
