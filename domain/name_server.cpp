#include "domain/name_server.h"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "domain/domain_file.h"
#include "domain/resolver.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::domain {

int dns_server_socket = -1;
std::int16_t dns_server_count = 0;
std::int16_t dns_stream_count = 0;
NameServerCounters name_server_counters;
// Until resolver_init sets own_address, questions from this host itself are not filtered out.
NameServerHooks name_server_hooks;

namespace {

kernel::Process* listener = nullptr;
bool stream_listening = false;

constexpr const char* STREAM_PROCESS_NAME = "Domain TCP server";
constexpr unsigned SERVER_STACK_WORDS = 1024;

void send_on_server_socket(const DnsClient& client, std::span<const std::uint8_t> bytes) {
    // The server may have been switched off while the query was being resolved; its reply is then
    // dropped.
    if (dns_server_socket < 0) return;
    sock::SocketAddressRecord to;
    to.family = sock::AF_INTERNET;
    to.port = client.port;
    to.address = client.address;
    // A reply that cannot be sent is dropped.
    sock::sock_send_to(dns_server_socket, bytes.data(), static_cast<int>(bytes.size()), 0, &to, sizeof to);
}

bool is_mailbox_type(std::uint16_t t) { return t == TYPE_MB || t == TYPE_MG || t == TYPE_MR; }

// The OPT records of a query (RFC 6891).
struct Edns {
    int count = 0;          // OPT records in the additional section
    bool misplaced = false; // one in another section, or not owned by the root
    std::uint16_t size = 0; // the UDP payload the sender can take
    std::uint8_t version = 0;
};

Edns edns_of(const DnsMessage& m) {
    Edns e;
    for (const auto* section : {&m.answers, &m.authority})
        for (const auto& r : *section)
            if (r.type == TYPE_OPT) e.misplaced = true;
    for (const auto& r : m.additional) {
        if (r.type != TYPE_OPT) continue;
        if (++e.count == 1) {
            e.size = r.rclass;
            e.version = static_cast<std::uint8_t>(static_cast<std::uint32_t>(r.ttl) >> 16);
            if (r.name != ".") e.misplaced = true;
        }
    }
    return e;
}

// The room a reply has: 512 bytes over UDP without EDNS; with it what the
// query offers (below 512 counts as 512), at most 1,232; 65,535 over TCP.
std::size_t reply_room(const Edns& e, bool stream) {
    if (stream) return STREAM_MESSAGE_MAX;
    if (e.count == 0) return UDP_REPLY_MAX;
    return std::clamp<std::size_t>(e.size, UDP_REPLY_MAX, EDNS_REPLY_MAX);
}

// The reply to a query before its records, into r, whose lists keep their
// room (the answers' records stay as spare room).
void reply_header_into(const DnsMessage& query, DnsMessage& r) {
    std::vector<ResourceRecord> questions;
    std::vector<ResourceRecord> answers;
    questions.swap(r.questions);
    answers.swap(r.answers);
    r = DnsMessage{};
    r.answers.swap(answers);
    r.id = query.id;
    r.qr = true;
    r.opcode = query.opcode;
    r.rd = query.rd;
    // The question is echoed when there is exactly one that could be read.
    if (query.qdcount == 1 && query.questions.size() == 1) {
        questions.assign(query.questions.begin(), query.questions.end());
        r.questions.swap(questions);
        r.qdcount = 1;
    }
}

DnsMessage reply_header(const DnsMessage& query) {
    DnsMessage r;
    reply_header_into(query, r);
    return r;
}

// Encoding never waits, so one buffer serves every reply.
std::span<std::uint8_t> reply_scratch() {
    static std::vector<std::uint8_t> scratch(STREAM_MESSAGE_MAX);
    return scratch;
}

// Encodes a reply into its room, cut at a whole RRset, with an OPT record
// when the query had one (an extended code in its upper bits): its bytes in
// the reply buffer, none when it could not be encoded.
std::span<const std::uint8_t> encode_reply_bytes(DnsMessage& reply, const Edns& e, bool stream,
                                                 std::uint8_t extended_rcode = 0) {
    const bool opt = e.count == 1 && !e.misplaced;
    const std::size_t room = reply_room(e, stream);
    reply.ancount = static_cast<std::uint16_t>(std::min<std::size_t>(reply.answers.size(), 0xFFFF));
    reply.nscount = static_cast<std::uint16_t>(std::min<std::size_t>(reply.authority.size(), 0xFFFF));
    reply.arcount = static_cast<std::uint16_t>(std::min<std::size_t>(reply.additional.size(), 0xFFFF));
    if (resolver.trace) {
        sock::con_puts("DNS: replying\n");
        dns_trace(reply, 0);
    }
    std::span<std::uint8_t> out = reply_scratch().first(room);
    DnsEmitResult emitted = emit_dns_message(reply, out.first(room - (opt ? OPT_RECORD_SIZE : 0)), EmitMode::cut_sets);
    if (!emitted.ok()) return {};
    std::size_t n = emitted.length;
    if (opt) {
        const std::uint16_t size = static_cast<std::uint16_t>(stream ? EDNS_REPLY_MAX : room);
        const std::uint8_t record[OPT_RECORD_SIZE] = {
            0, TYPE_OPT >> 8, TYPE_OPT & 0xFF, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
            extended_rcode, 0, 0, 0, 0, 0};
        std::copy(std::begin(record), std::end(record), out.begin() + static_cast<long>(n));
        n += OPT_RECORD_SIZE;
        const std::uint16_t arcount = static_cast<std::uint16_t>((out[10] << 8 | out[11]) + 1);
        out[10] = static_cast<std::uint8_t>(arcount >> 8);
        out[11] = static_cast<std::uint8_t>(arcount);
    }
    if (out[2] & 0x02) ++name_server_counters.truncated;
    return out.first(n);
}

std::vector<std::uint8_t> encode_reply(DnsMessage& reply, const Edns& e, bool stream,
                                       std::uint8_t extended_rcode = 0) {
    const std::span<const std::uint8_t> bytes = encode_reply_bytes(reply, e, stream, extended_rcode);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// A TXT record of which only a part could be kept is never answered, nor
// the rest of its set.
void drop_partial_sets(RecordList& answers) {
    for (std::size_t i = 0; i < answers.size();) {
        std::size_t end = i + 1;
        while (end < answers.size() && same_rrset(answers[i], answers[end])) ++end;
        const bool partial = std::any_of(answers.begin() + static_cast<long>(i), answers.begin() + static_cast<long>(end),
                                         [](const ResourceRecord& r) {
                                             const auto* t = std::get_if<TextData>(&r.data);
                                             return r.type == TYPE_TXT && t && t->partial;
                                         });
        if (partial)
            answers.erase(answers.begin() + static_cast<long>(i), answers.begin() + static_cast<long>(end));
        else
            i = end;
    }
}

// Records without a TTL of their own (the domain file's permanent ones) go
// out with the TTL their zone gives them; never 0.
void give_permanent_ttls(RecordList& records) {
    std::string name;
    std::int32_t ttl = 0;
    for (auto& r : records) {
        if (r.ttl != TTL_NONE) continue;
        if (ttl == 0 || name != r.name) {
            name = r.name;
            ttl = permanent_ttl(name);
        }
        r.ttl = ttl;
    }
}

// The authority of an answer without records: the zone's SOA, with the
// lesser of its TTL and its minimum (RFC 2308 3 and 5).
void add_zone_soa(DnsMessage& reply, const std::string& name) {
    std::optional<ResourceRecord> soa = zone_soa(name);
    if (!soa) return;
    if (soa->ttl == TTL_NONE) soa->ttl = permanent_ttl(soa->name);
    const std::uint32_t minimum = std::get<SoaData>(soa->data).minimum;
    if (minimum < static_cast<std::uint32_t>(soa->ttl)) soa->ttl = static_cast<std::int32_t>(minimum);
    reply.authority.push_back(std::move(*soa));
}

// The code of an answer without records: no data where the name holds
// anything, else what the name servers said (a failure, or no reply, is a
// server failure), else no such name.
std::uint8_t empty_answer_rcode(const std::string& name, const LookupOutcome& outcome) {
    if (name_exists(name)) return RCODE_NOERROR;
    if (outcome.answered)
        return outcome.rcode == RCODE_NOERROR || outcome.rcode == RCODE_NXDOMAIN ? outcome.rcode : RCODE_SERVFAIL;
    if (outcome.negative) return outcome.rcode;
    if (outcome.asked) return RCODE_SERVFAIL;
    return RCODE_NXDOMAIN;
}

} // namespace

namespace {

// The code a query is refused with for its form alone; none (-1) when it is
// to be looked up. BADVERS is told by extended set.
int refusal_code(const DnsMessage& m, const Edns& e, bool& extended) {
    extended = false;
    // RFC 6891 6.1.1: more than one OPT record is a format error.
    if (e.count > 1 || e.misplaced) return RCODE_FORMERR;
    if (m.opcode != 0) return RCODE_NOTIMP;
    if (e.count == 1 && e.version > 0) {
        extended = true;
        return 0;
    }
    // RFC 9619: a query holds exactly one question.
    if (m.qdcount != 1) return RCODE_FORMERR;
    if (!m.questions.empty()) {
        const std::uint16_t qclass = m.questions.front().rclass;
        if (qclass != CLASS_IN && qclass != CLASS_ANY) return RCODE_REFUSED;
    }
    return -1;
}

} // namespace

std::vector<std::uint8_t> dns_refusal(const DnsMessage& m, bool stream) {
    const Edns e = edns_of(m);
    bool extended = false;
    const int code = refusal_code(m, e, extended);
    if (code < 0) return {};
    DnsMessage reply = reply_header(m);
    reply.rcode = static_cast<std::uint8_t>(code);
    if (e.count > 1 || e.misplaced) {
        // Answered without an OPT record.
        Edns none;
        return encode_reply(reply, none, stream);
    }
    if (extended) return encode_reply(reply, e, stream, EXTENDED_RCODE_BADVERS); // BADVERS (16)
    if (m.qdcount != 1 && m.opcode == 0) {
        reply.questions.clear();
        reply.qdcount = 0;
    }
    return encode_reply(reply, e, stream);
}

namespace {

// dns_answer_at_once for a query not refused for its form (e its OPT
// records), its bytes in the reply buffer.
std::span<const std::uint8_t> answer_at_once_bytes(const DnsMessage& m, const Edns& e, bool stream) {
    if (m.qr || m.opcode != 0 || m.qdcount != 1 || m.questions.size() != 1) return {};
    const ResourceRecord& q = m.questions.front();
    // ANY empties the cache first; mailbox records are taken out of it.
    if (q.type == TYPE_ANY || is_mailbox_type(q.type)) return {};
    // Nothing here waits, so one reply serves every query, keeping its room.
    static DnsMessage reply;
    reply_header_into(m, reply);
    RecordList& answers = reply.answers;
    if (!resolve_answer_at_once(q.name, q.type, answers)) return {};
    drop_partial_sets(answers);
    // No records, or records whose TTL comes from their zone: looked up in full.
    if (answers.empty() ||
        std::any_of(answers.begin(), answers.end(), [](const ResourceRecord& r) { return r.ttl == TTL_NONE; }))
        return {};
    return encode_reply_bytes(reply, e, stream);
}

} // namespace

std::vector<std::uint8_t> dns_answer_at_once(const DnsMessage& m, bool stream) {
    const Edns e = edns_of(m);
    bool extended = false;
    if (refusal_code(m, e, extended) >= 0) return {};
    const std::span<const std::uint8_t> bytes = answer_at_once_bytes(m, e, stream);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> dns_answer(DnsMessage m, bool stream) {
    // A response, a notify, or a message without a readable question, is
    // never answered.
    if (m.qr || m.opcode == 14) return {};
    const Edns e = edns_of(m);
    bool extended = false;
    if (refusal_code(m, e, extended) >= 0) return dns_refusal(m, stream);
    if (m.questions.empty() || m.qdcount == 0) return {};
    DnsMessage reply = reply_header(m);
    const ResourceRecord& q = reply.questions.front();
    RecordList answers;
    LookupOutcome outcome;
    if (is_mailbox_type(q.type)) {
        // Mailbox records come from the cache (taken, not put back) or the
        // file, never from the network.
        ResourceRecord local = q;
        local.source = RecordSource::local_question;
        local.rclass = CLASS_IN;
        local.data = std::monostate{};
        std::vector<ResourceRecord> questions{local};
        answers = cache_take(questions);
        if (answers.empty()) answers = dfile_search(questions);
        std::erase_if(answers, [&](const ResourceRecord& r) {
            return r.type != q.type || record_expired(r) || !names_equal(r.name, q.name);
        });
    } else {
        // ANY is looked up afresh.
        if (q.type == TYPE_ANY) cache_dump();
        answers = resolve_answer(q.name, q.type, outcome);
    }
    drop_partial_sets(answers);
    reply.rcode = answers.empty() ? empty_answer_rcode(q.name, outcome) : RCODE_NOERROR;
    if (answers.empty() && (reply.rcode == RCODE_NOERROR || reply.rcode == RCODE_NXDOMAIN)) add_zone_soa(reply, q.name);
    reply.answers = std::move(answers);
    give_permanent_ttls(reply.answers);
    return encode_reply(reply, e, stream);
}

int dns_accept_datagram(std::span<const std::uint8_t> bytes, const DnsClient& from) {
    ++name_server_counters.received;
    if (bytes.empty()) return 0;
    // Taking a datagram never waits, so one result serves them all, keeping
    // its room (a query that gets a process of its own takes its message).
    static DnsParseResult parsed;
    parse_dns_message(bytes, parsed);
    if (resolver.trace) {
        sock::SocketAddressRecord a;
        a.port = from.port;
        a.address = from.address;
        std::string line = "DNS: " + std::to_string(bytes.size()) + " bytes from " + sock::sock_address_text(&a, sizeof a) + "\n";
        sock::con_puts(line.c_str());
        dns_trace(parsed.message, 0);
    }
    const DnsMessage& m = parsed.message;
    if (m.qr) {
        ++name_server_counters.responses;
        return 0;
    }
    if (name_server_hooks.own_address && name_server_hooks.own_address(from.address)) {
        if (resolver.trace) sock::con_puts("DNS: question from myself ignored\n");
        ++name_server_counters.own;
        return 0;
    }
    if (m.opcode == 14) {
        ++name_server_counters.notify;
        return 0;
    }
    if (bytes.size() < DNS_HEADER_SIZE) {
        ++name_server_counters.malformed;
        return 0;
    }
    // Refused for its form: answered at once, without a process.
    const Edns e = edns_of(m);
    bool extended = false;
    const bool refused_for_form = refusal_code(m, e, extended) >= 0;
    if (std::vector<std::uint8_t> refused = refused_for_form ? dns_refusal(m, false) : std::vector<std::uint8_t>{};
        !refused.empty()) {
        ++name_server_counters.refused;
        ++name_server_counters.replies;
        if (name_server_hooks.send_reply)
            name_server_hooks.send_reply(from, refused);
        else
            send_on_server_socket(from, refused);
        return 1;
    }
    if (m.questions.empty()) {
        ++name_server_counters.malformed;
        return 0;
    }
    if (dns_server_count >= resolver.maxclients) {
        if (resolver.trace) sock::con_puts("DNS: ignored - too many processes\n");
        ++name_server_counters.busy;
        return 0;
    }
    // What the cache answers without waiting needs no process of its own.
    if (const std::span<const std::uint8_t> reply = refused_for_form ? std::span<const std::uint8_t>{} : answer_at_once_bytes(m, e, false);
        !reply.empty()) {
        ++name_server_counters.replies;
        if (name_server_hooks.send_reply)
            name_server_hooks.send_reply(from, reply);
        else
            send_on_server_socket(from, reply);
        return 1;
    }
    auto client = std::make_unique<DnsClient>(from);
    auto message = std::make_unique<DnsMessage>(std::move(parsed.message));
    ++dns_server_count;
    kernel::Process* p =
        kernel::process_create("Domain server", SERVER_STACK_WORDS, dns_serve_query, 0, client.get(), message.get(), 0);
    if (!p) {
        --dns_server_count;
        return 0;
    }
    client.release();
    message.release();
    return 1;
}

namespace {

// Reads what the connection brings into the buffer; false when it ended, failed
// or stayed idle past the time-out.
bool stream_read(int s, std::vector<std::uint8_t>& in, bool& idle) {
    kernel::alarm_set(DNS_STREAM_IDLE_MS);
    kernel::PacketBuffer* chain = nullptr;
    const int n = sock::sock_recv_chain(s, &chain, 0, nullptr, nullptr);
    const int error = errno;
    kernel::alarm_set(0);
    if (n <= 0) {
        kernel::chain_free(chain);
        idle = n < 0 && error == sock::ERR_ALARM;
        return false;
    }
    for (kernel::PacketBuffer* p = chain; p; p = p->next) in.insert(in.end(), p->data, p->data + p->count);
    kernel::chain_free(chain);
    return true;
}

bool stream_write(int s, const std::vector<std::uint8_t>& out) {
    return out.empty() || sock::sock_send(s, out.data(), static_cast<int>(out.size()), 0) == static_cast<int>(out.size());
}

} // namespace

void dns_stream_serve(int s, void*, void*) {
    sock::sock_owner(s, kernel::current_process);
    sock::Socket* sock = sock::socket_lookup(s);
    if (!sock) return;
    sock::SocketAddressRecord peer;
    int peer_length = sizeof peer;
    const bool known = sock::sock_peer_name(s, &peer, &peer_length) == 0;
    if (dns_stream_count >= resolver.maxclients ||
        (known && name_server_hooks.own_address && name_server_hooks.own_address(peer.address))) {
        ++name_server_counters.streams_busy;
        sock::sock_close(s);
        return;
    }
    // The count goes down when the socket goes, also for a process killed
    // from the console, whose stack never gets back here.
    ++dns_stream_count;
    ++name_server_counters.streams;
    sock->on_close = [] { --dns_stream_count; };
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    bool open = true;
    while (open) {
        bool idle = false;
        if (!stream_read(s, in, idle)) {
            if (idle) ++name_server_counters.streams_idle;
            break;
        }
        std::size_t at = 0;
        // RFC 7766 6.2.1: the queries that came are answered in order.
        while (in.size() - at >= 2) {
            const std::size_t length = std::size_t{in[at]} << 8 | in[at + 1];
            if (length < DNS_HEADER_SIZE || length > DNS_STREAM_QUERY_MAX) {
                ++name_server_counters.streams_broken;
                open = false;
                break;
            }
            if (in.size() - at - 2 < length) break;
            ++name_server_counters.received;
            DnsParseResult parsed = parse_dns_message(std::span<const std::uint8_t>(in.data() + at + 2, length));
            at += 2 + length;
            std::vector<std::uint8_t> reply;
            if (!parsed.message.qr) reply = dns_answer(std::move(parsed.message), true);
            if (reply.empty()) {
                // Nothing can be said to it: the client is told by the close.
                ++name_server_counters.streams_broken;
                open = false;
                break;
            }
            ++name_server_counters.replies;
            out.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
            out.push_back(static_cast<std::uint8_t>(reply.size()));
            out.insert(out.end(), reply.begin(), reply.end());
            if (out.size() >= 32768) {
                if (!stream_write(s, out)) open = false;
                out.clear();
                if (!open) break;
            }
        }
        in.erase(in.begin(), in.begin() + static_cast<long>(at));
        if (!stream_write(s, out)) open = false;
        out.clear();
    }
    sock::sock_close(s);
}

void dns_serve_query(int, void* client_arg, void* message_arg) {
    std::unique_ptr<DnsClient> client(static_cast<DnsClient*>(client_arg));
    std::unique_ptr<DnsMessage> message(static_cast<DnsMessage*>(message_arg));
    std::vector<std::uint8_t> reply = dns_answer(std::move(*message));
    message.reset();
    if (!reply.empty()) {
        ++name_server_counters.replies;
        if (name_server_hooks.send_reply)
            name_server_hooks.send_reply(*client, reply);
        else
            send_on_server_socket(*client, reply);
    }
    // Each path must reach this line: a return added above would keep the slot taken, and after
    // maxclients of those every query is dropped as busy.
    --dns_server_count;
}

void dns_listener(int, void*, void*) {
    int s = sock::sock_create(sock::AF_INTERNET, 1, 0);
    sock::SocketAddressRecord local;
    local.family = sock::AF_INTERNET;
    local.port = DNS_PORT;
    if (s < 0 || sock::sock_bind(s, &local, sizeof local) < 0) {
        sock::con_puts("DNS: can't bind\n");
        if (s >= 0) sock::sock_close(s);
        dns_server_socket = -1;
        listener = nullptr;
        return;
    }
    dns_server_socket = s;
    // TCP on the same port (RFC 7766), for as long as the listener runs.
    stream_listening = sock::tcp_server_start(DNS_PORT, STREAM_PROCESS_NAME, dns_stream_serve, SERVER_STACK_WORDS) == 0;
    if (!stream_listening) sock::con_puts("DNS: can't listen on TCP\n");
    std::vector<std::uint8_t> bytes;
    for (;;) {
        kernel::PacketBuffer* chain = nullptr;
        sock::SocketAddressRecord from;
        int length = sizeof from;
        int n = sock::sock_recv_chain(s, &chain, 0, &from, &length);
        if (n < 0) break;
        bytes.clear();
        for (kernel::PacketBuffer* p = chain; p; p = p->next) bytes.insert(bytes.end(), p->data, p->data + p->count);
        if (chain) kernel::chain_free(chain);
        if (bytes.empty()) continue;
        dns_accept_datagram(bytes, DnsClient{from.address, from.port});
    }
    if (dns_server_socket == s) {
        sock::sock_close(s);
        dns_server_socket = -1;
    }
    if (stream_listening) sock::tcp_server_stop(DNS_PORT);
    stream_listening = false;
    listener = nullptr;
}

// Any word other than "on" switches the server off.
int dns_switch(int argc, char** argv) {
    if (argc < 2) {
        sock::con_puts(dns_server_socket >= 0 ? "on\n" : "off\n");
        return 0;
    }
    if (std::string(argv[1]) == "on") {
        if (dns_server_socket < 0 && !listener)
            listener = kernel::process_create("Domain listener", 1024, dns_listener, 0, nullptr, nullptr, 0);
        return 0;
    }
    if (dns_server_socket >= 0) {
        int s = dns_server_socket;
        dns_server_socket = -1;
        sock::sock_close(s);
    }
    return 0;
}

} // namespace quoll::domain
