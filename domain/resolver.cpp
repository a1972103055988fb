#include "domain/resolver.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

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
std::deque<ResourceRecord> memory_cache;
std::int64_t cache_pass_time = 0;
ResolverCounters resolver_counters;
ResolverHooks resolver_hooks;

namespace {

// Entries are told apart by a serial of their own, so that a query still
// finds its server after a wait in which the list may have changed.
std::vector<std::uint32_t> server_serials;
std::uint32_t next_serial = 1;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

bool istarts_with(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && iequals(text.substr(0, start.size()), start);
}

const std::string* text_of(const ResourceRecord& r) {
    if (auto* t = std::get_if<TextData>(&r.data)) return &t->text;
    return nullptr;
}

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

bool question_matches(const ResourceRecord& q, const ResourceRecord& r) {
    if (q.rclass != r.rclass) return false;
    const bool local = q.source == RecordSource::local_question;
    const bool inverse = q.source == RecordSource::inverse_data;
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
    if (!inverse && r.ttl == 0) return true;
    return data_equal(q, r);
}

// A name the resolver may ask for: labels of 1 to 63 octets, 255 octets on
// the wire at most.
bool askable_name(const std::string& name) {
    if (name == ".") return true;
    if (name.empty() || name.size() + 1 > NAME_WIRE_MAX) return false;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        std::size_t n = dot - start;
        if (n == 0 || n > LABEL_MAX) return false;
        start = dot + 1;
    }
    return true;
}

void prepend(std::deque<ResourceRecord>& list, std::vector<ResourceRecord> front) {
    list.insert(list.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
}

void out_text(const std::string& text) { sock::con_puts(text.c_str()); }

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

    int receive(int handle, std::uint32_t timeout_ms, Datagram& out) override {
        kernel::alarm_set(timeout_ms);
        kernel::PacketBuffer* chain = nullptr;
        sock::SocketAddressRecord from;
        int length = sizeof from;
        int n = sock::sock_recv_chain(handle, &chain, 0, &from, &length);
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
        out.to_port = sock::sock_local_name(handle, &local, &local_length) == 0 ? local.port : 0;
        return 0;
    }

    void close(int handle) override { sock::sock_close(handle); }

    std::uint32_t now_ms() override { return kernel::clock_ms(); }

    std::uint16_t random16() override {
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
DnsTransport* transport = &socket_transport;

// ---- One exchange with one server ----------------------------------------------

enum class Exchange { accepted, timed_out, aborted, not_sent, no_endpoint };

struct ExchangeResult {
    Exchange status = Exchange::timed_out;
    std::uint32_t rtt = 0;
    DnsParseResult reply;
};

const ResourceRecord* asked_question(std::span<const ResourceRecord> questions) {
    for (const auto& q : questions)
        if (q.source != RecordSource::inverse_data) return &q;
    return nullptr;
}

// Only the server asked, from its port 53, to the port the query left from,
// with the query's ID and question, is taken as the reply (RFC 5452).
bool reply_acceptable(const Datagram& d, std::uint32_t server, std::uint16_t port, std::uint16_t id,
                      const ResourceRecord& asked, DnsParseResult& parsed) {
    if (d.from_address != server || d.from_port != DNS_PORT || d.to_port != port) return false;
    if (d.bytes.size() < DNS_HEADER_SIZE) return false;
    if ((d.bytes[0] << 8 | d.bytes[1]) != id || !(d.bytes[2] & 0x80)) return false;
    parsed = parse_dns_message(d.bytes);
    if (parsed.message.qdcount != 1 || parsed.message.questions.empty()) return false;
    const ResourceRecord& q = parsed.message.questions.front();
    return q.type == asked.type && q.rclass == asked.rclass && iequals(q.name, asked.name);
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
        result.reply = std::move(parsed);
        result.status = Exchange::accepted;
        break;
    }
    t.close(handle);
    return result;
}

int server_index(std::uint32_t serial) {
    for (std::size_t i = 0; i < server_serials.size(); ++i)
        if (server_serials[i] == serial) return static_cast<int>(i);
    return -1;
}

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
    // A negative answer: the questions stay, with the SOA's TTL, and answer
    // later lookups with no data.
    bool keep_questions = false;
    if (m.aa && (m.rcode == 3 || m.answers.empty())) {
        std::int32_t ttl = 600;
        for (const auto& r : m.authority)
            if (r.type == TYPE_SOA) {
                ttl = r.ttl;
                break;
            }
        for (auto& q : m.questions) {
            q.ttl = ttl;
            if (q.type == TYPE_ANY) break;
        }
        keep_questions = true;
    }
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

void set_dns_transport(DnsTransport* t) { transport = t ? t : &socket_transport; }
DnsTransport& dns_transport() { return *transport; }

bool record_matches(std::span<const ResourceRecord> questions, const ResourceRecord& record) {
    for (const auto& q : questions)
        if (question_matches(q, record)) return true;
    return false;
}

RecordList cache_take(std::span<const ResourceRecord> questions) {
    const std::int64_t now = platform::calendar_time();
    const std::uint32_t elapsed =
        cache_pass_time == 0 || now <= cache_pass_time ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(now - cache_pass_time, INT32_MAX));
    cache_pass_time = now;
    RecordList taken;
    const std::size_t limit = resolver.cache_size > 0 ? static_cast<std::size_t>(resolver.cache_size) : 0;
    // In place: the records kept close up behind the ones taken or dropped.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < memory_cache.size(); ++i) {
        ResourceRecord& r = memory_cache[i];
        if (elapsed) age_record(r, elapsed);
        if (!questions.empty() && record_matches(questions, r)) {
            taken.push_back(std::move(r));
        } else if (kept < limit) {
            if (kept != i) memory_cache[kept] = std::move(r);
            ++kept;
        }
    }
    memory_cache.erase(memory_cache.begin() + static_cast<long>(kept), memory_cache.end());
    return taken;
}

void cache_add(RecordList list) {
    cache_take(list);
    prepend(memory_cache, std::move(list));
}

void cache_dump() { memory_cache.clear(); }

std::string qualify_name(const std::string& name) {
    if (!name.empty() && ip::is_dotted_address(name)) return format_dotted(ip::parse_ip_address(name));
    std::string out = name;
    if (!out.empty() && out.back() == '.') return out;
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
    return out;
}

RecordList dns_query(RecordList questions) { return dns_query(std::move(questions), nullptr); }

RecordList dns_query(RecordList questions, LookupOutcome* outcome) {
    // The records without data leave the answer; one among them is a
    // negative entry of the cache.
    auto drop_empty = [outcome](RecordList& r) {
        if (outcome && !outcome->answered && std::any_of(r.begin(), r.end(), [](const ResourceRecord& x) { return !x.has_data(); }))
            outcome->negative = true;
        std::erase_if(r, [](const ResourceRecord& x) { return !x.has_data(); });
    };
    RecordList r = cache_take(questions);
    const bool from_cache = !r.empty();
    if (r.empty()) r = dfile_search(questions);
    bool fresh = !r.empty() && std::none_of(r.begin(), r.end(), [](const ResourceRecord& x) { return x.ttl == 0; });
    if (fresh && from_cache) {
        // Taken out just now with nothing run in between: no other copy is left.
        prepend(memory_cache, r);
        drop_empty(r);
        return r;
    }
    if (!fresh) {
        prepend(memory_cache, std::move(r));
        r.clear();
        bool started = !resolver_hooks.started || resolver_hooks.started();
        if (!name_servers.empty() && started) query_servers(questions, outcome);
        r = cache_take(questions);
    }
    // Copies go back in place of any equal ones, so that queries that ran at
    // the same time do not leave the same record twice.
    cache_add(r);
    drop_empty(r);
    return r;
}

RecordList resolve_records(const std::string& name, std::uint16_t type, bool follow, LookupOutcome* outcome) {
    ResourceRecord q;
    q.source = RecordSource::local_question;
    q.rclass = CLASS_IN;
    q.type = type;
    q.ttl = 0;
    q.name = qualify_name(name);
    if (!askable_name(q.name)) return {};
    if (follow) {
        for (int i = 0; i < 10; ++i) {
            if (outcome) *outcome = LookupOutcome{};
            RecordList r = dns_query({q}, outcome);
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
        for (auto it = r.rbegin(); it != r.rend(); ++it)
            if (it->type != type) {
                next = text_of(*it);
                break;
            }
        if (!next || iequals(*next, last) || !askable_name(*next)) break;
        last = *next;
        q.name = last;
        RecordList more = dns_query({q});
        r.insert(r.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return r;
}

namespace {

// The address among A records: the first, or of several the one whose route
// has the lowest metric.
std::uint32_t best_address(const RecordList& r) {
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

// A look-up that found nothing because no answer could be had: no reply,
// or a failure that says nothing of the name (SERVFAIL, REFUSED, ...).
bool failed_for_now(const LookupOutcome& o) {
    return o.asked && !o.negative && (!o.answered || (o.rcode != 0 && o.rcode != 3));
}

} // namespace

std::uint32_t resolve_name(const std::string& text) {
    if (!text.empty() && ip::is_dotted_address(text)) return ip::parse_ip_address(text);
    return best_address(resolve_records(text, TYPE_A, true));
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
            if (dot != std::string::npos) name->erase(dot + 1);
        }
    }
    if (!name->empty() && name->back() == '.') name->pop_back();
    return name;
}

namespace {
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

namespace {

// The MX records of a name (after its aliases), and how the look-up ended:
// none of them, none for now, or the domain's null MX.
struct MailExchangers {
    RecordList records;
    MailLookup how = MailLookup::none;
};

MailExchangers mail_exchangers(const std::string& name) {
    MailExchangers m;
    LookupOutcome outcome;
    for (auto& r : resolve_records(name, TYPE_MX, true, &outcome))
        if (r.type == TYPE_MX && std::holds_alternative<MxData>(r.data)) m.records.push_back(std::move(r));
    if (m.records.empty()) {
        m.how = failed_for_now(outcome) ? MailLookup::temporary : MailLookup::none;
    } else if (m.records.size() == 1) {
        const std::string& exchange = std::get<MxData>(m.records.front().data).exchange;
        if (exchange.empty() || exchange == ".") m.how = MailLookup::null_mx;
    }
    return m;
}

// An exchange's address; temporary tells of a look-up that could not be answered.
std::uint32_t exchange_address(const std::string& exchange, bool& temporary) {
    if (exchange.empty() || exchange == ".") return 0;
    if (ip::is_dotted_address(exchange)) return ip::parse_ip_address(exchange);
    LookupOutcome outcome;
    std::uint32_t a = best_address(resolve_records(exchange, TYPE_A, true, &outcome));
    if (!a && failed_for_now(outcome)) temporary = true;
    return a;
}

// After a look-up with records but no usable address: for now, when one
// of the exchanges could not be looked up.
MailLookup none_usable(const MailExchangers& m, bool temporary) {
    if (m.how != MailLookup::none) return m.how;
    return temporary ? MailLookup::temporary : MailLookup::none;
}

} // namespace

std::uint32_t resolve_mail_host(const std::string& name, MailLookup* how) {
    if (how) *how = MailLookup::none;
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
        MailExchangers m = mail_exchangers(n);
        bool temporary = false;
        if (m.how == MailLookup::none) {
            for (const auto& r : m.records) {
                const auto& mx = std::get<MxData>(r.data);
                std::uint32_t a = exchange_address(mx.exchange, temporary);
                if (a && mx.preference <= best) {
                    best = mx.preference;
                    found = a;
                }
            }
        }
        if (found) {
            if (how) *how = MailLookup::found;
            return found;
        }
        // A failure or a null MX ends the walk: no wildcard stands in for them.
        if (MailLookup h = none_usable(m, temporary); h != MailLookup::none) {
            if (how) *how = h;
            return 0;
        }
        n = wildcard_next(n);
    }
    return 0;
}

int resolve_mail_hosts(const std::string& name, std::uint32_t excluded, std::uint32_t (&table)[MAIL_HOSTS],
                       MailLookup* how) {
    std::uint32_t preference[MAIL_HOSTS];
    for (int i = 0; i < MAIL_HOSTS; ++i) {
        preference[i] = 65535;
        table[i] = 0;
    }
    int count = 0;
    MailExchangers m = mail_exchangers(name);
    bool temporary = false;
    if (m.how == MailLookup::none) {
        for (const auto& r : m.records) {
            const auto& mx = std::get<MxData>(r.data);
            std::uint32_t a = exchange_address(mx.exchange, temporary);
            if (!a || a == excluded) continue;
            int at = 0;
            while (at < MAIL_HOSTS && preference[at] <= mx.preference) ++at;
            if (at >= MAIL_HOSTS) continue;
            for (int i = MAIL_HOSTS - 1; i > at; --i) {
                preference[i] = preference[i - 1];
                table[i] = table[i - 1];
            }
            preference[at] = mx.preference;
            table[at] = a;
            ++count;
        }
    }
    if (how) *how = count > 0 ? MailLookup::found : none_usable(m, temporary);
    return count;
}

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
    cache_add(r);
    return r;
}

void dns_trace(const DnsMessage& m, std::uint32_t rtt) {
    char line[160];
    std::snprintf(line, sizeof line, "response id %u (rtt %lu ms) qr %u opcode %u aa %u tc %u rd %u ra %u rcode %u\n",
                  m.id, static_cast<unsigned long>(rtt), m.qr, m.opcode, m.aa, m.tc, m.rd, m.ra, m.rcode);
    std::string out = line;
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

void resolver_init() {
    ip::set_address_translator(translate_address);
    resolver_hooks.route_metric = [](std::uint32_t address) -> long {
        const ip::Route* r = ip::route_lookup(address);
        return r ? static_cast<long>(r->metric) : -1;
    };
    name_server_hooks.own_address = [](std::uint32_t address) {
        return link::find_interface_by_address(address) != nullptr;
    };
}

void resolver_reset() {
    name_servers.clear();
    server_serials.clear();
    memory_cache.clear();
    cache_pass_time = 0;
    resolver = ResolverSettings{};
    resolver_counters = ResolverCounters{};
}

// Used by the domain command.
void name_server_add(std::uint32_t address, std::uint32_t timeout_ms) {
    NameServerEntry e;
    e.address = address;
    e.srtt = e.timeout = timeout_ms;
    name_servers.insert(name_servers.begin(), e);
    server_serials.insert(server_serials.begin(), next_serial++);
}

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
