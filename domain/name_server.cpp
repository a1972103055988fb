/*
 * Serves DNS queries from other hosts. The listener process flattens each datagram and passes it
 * to dns_accept_datagram, which filters it and starts a process for a query worth serving; that
 * process builds the reply with dns_answer and sends it through the hook or the server socket.
 * dns_server_socket doubles as the on/off state, shared by dns_switch, the listener and the
 * sender. dns_server_count goes up before a process is created and down when its work is done, so
 * the limit on clients holds only while the two stay paired.
 */
#include "domain/name_server.h"

#include <cstdio>
#include <memory>
#include <string>

#include "domain/domain_file.h"
#include "domain/resolver.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::domain {

int dns_server_socket = -1;
std::int16_t dns_server_count = 0;
NameServerCounters name_server_counters;
// Until resolver_init sets own_address, questions from this host itself are not filtered out.
NameServerHooks name_server_hooks;

namespace {

// Set from the moment the listener process is created until it ends. It covers the time before the
// socket is open, in which dns_server_socket alone would still say "off".
kernel::Process* listener = nullptr;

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

} // namespace

// The query itself is turned into the reply, so its ID and question section go back as they came.
// Only the first question is answered.
std::vector<std::uint8_t> dns_answer(DnsMessage m) {
    // A response, or a message without a readable question, is never answered.
    if (m.qr || m.questions.empty() || m.qdcount == 0) return {};
    // The answers come from the cache, the domain file or other servers, so the reply claims no
    // authority.
    m.aa = false;
    const ResourceRecord q = m.questions.front();
    std::vector<ResourceRecord> answers;
    switch (q.type) {
    case TYPE_ANY:
        // Looked up afresh.
        cache_dump();
        [[fallthrough]];
    case TYPE_A: case TYPE_NS: case TYPE_CNAME: case TYPE_SOA: case TYPE_PTR: case TYPE_HINFO: case TYPE_MX:
        // With follow off the aliases stay in the list: for a "www" that is a CNAME of "host", the
        // reply holds the CNAME and then the address of "host".
        answers = resolve_records(q.name, q.type, false);
        if (!answers.empty() && answers.front().has_data()) {
            m.rcode = 0;
        } else {
            answers.clear();
            m.rcode = 3;
        }
        m.qr = true;
        break;
    case TYPE_MB: case TYPE_MG: case TYPE_MR: {
        ResourceRecord local = q;
        local.source = RecordSource::local_question;
        local.rclass = CLASS_IN;
        local.data = std::monostate{};
        std::vector<ResourceRecord> questions{local};
        answers = cache_take(questions);
        if (answers.empty()) answers = dfile_search(questions);
        // A local question also matches CNAME and PTR records of its name; they are no answer
        // here.
        std::erase_if(answers, [&](const ResourceRecord& r) { return r.type != q.type || !is_mailbox_type(r.type); });
        m.qr = true;
        break;
    }
    default:
        answers.clear();
        m.rcode = 4;
        m.qr = true;
        break;
    }
    for (auto& r : answers)
        if (r.ttl == TTL_NONE && resolver.ttl > 0) r.ttl = resolver.ttl;
    // Counted before the move empties the list.
    m.ancount = static_cast<std::uint16_t>(answers.size());
    m.answers = std::move(answers);
    m.nscount = m.arcount = 0;
    m.authority.clear();
    m.additional.clear();
    m.ra = false;
    // Traced before encoding, so the trace shows the whole reply even when the encoding below is
    // cut to fit.
    if (resolver.trace) {
        sock::con_puts("DNS: replying\n");
        dns_trace(m, 0);
    }
    std::vector<std::uint8_t> out(REPLY_BUFFER_SIZE);
    DnsEmitResult e = emit_dns_message(m, out, EmitMode::cut);
    if (!e.ok()) return {};
    out.resize(e.length);
    return out;
}

int dns_accept_datagram(std::span<const std::uint8_t> bytes, const DnsClient& from) {
    ++name_server_counters.received;
    if (bytes.empty()) return 0;
    DnsParseResult parsed = parse_dns_message(bytes);
    if (resolver.trace) {
        sock::SocketAddressRecord a;
        a.port = from.port;
        a.address = from.address;
        std::string line = "DNS: " + std::to_string(bytes.size()) + " bytes from " + sock::sock_address_text(&a, sizeof a) + "\n";
        sock::con_puts(line.c_str());
        dns_trace(parsed.message, 0);
    }
    const DnsMessage& m = parsed.message;
    // Answering a response could set two servers replying to each other without end.
    if (m.qr) {
        ++name_server_counters.responses;
        return 0;
    }
    // A host listed as its own name server would otherwise start a new query for each question it
    // could not answer.
    if (name_server_hooks.own_address && name_server_hooks.own_address(from.address)) {
        if (resolver.trace) sock::con_puts("DNS: question from myself ignored\n");
        ++name_server_counters.own;
        return 0;
    }
    if (m.opcode == 14) {
        ++name_server_counters.notify;
        return 0;
    }
    if (m.questions.empty() || m.qdcount == 0) {
        ++name_server_counters.malformed;
        return 0;
    }
    // There is no queue: a query over the limit is dropped.
    if (dns_server_count >= resolver.maxclients) {
        if (resolver.trace) sock::con_puts("DNS: ignored - too many processes\n");
        ++name_server_counters.busy;
        return 0;
    }
    // Both objects must outlive this call, so they are on the heap. They stay owned here until the
    // process exists, and are freed here if it can't be created.
    auto client = std::make_unique<DnsClient>(from);
    auto message = std::make_unique<DnsMessage>(std::move(parsed.message));
    // Counted before the process is created, so that it can lower the count however soon it runs.
    ++dns_server_count;
    kernel::Process* p =
        kernel::process_create("Domain server", 1024, dns_serve_query, 0, client.get(), message.get(), 0);
    if (!p) {
        --dns_server_count;
        return 0;
    }
    // From here the new process owns both; release only forgets the pointers and touches neither
    // object.
    client.release();
    message.release();
    return 1;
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
    // On failure listener is cleared as well, so that a later "on" can try again.
    if (s < 0 || sock::sock_bind(s, &local, sizeof local) < 0) {
        sock::con_puts("DNS: can't bind\n");
        if (s >= 0) sock::sock_close(s);
        dns_server_socket = -1;
        listener = nullptr;
        return;
    }
    dns_server_socket = s;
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
        // Empty datagrams end here and do not show in the received counter.
        if (bytes.empty()) continue;
        dns_accept_datagram(bytes, DnsClient{from.address, from.port});
    }
    // dns_switch sets the global to -1 before it closes the socket, so the comparison keeps the
    // same handle from being closed twice.
    if (dns_server_socket == s) {
        sock::sock_close(s);
        dns_server_socket = -1;
    }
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
