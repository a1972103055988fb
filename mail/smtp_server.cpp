#include "mail/smtp_server.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <strings.h>
#include <string>
#include <string_view>

#include "console/command.h"
#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "mail/detail/mail_text.h"
#include "mail/mail_date.h"
#include "mail/mail_files.h"
#include "mail/mail_header.h"
#include "mail/smtp_client.h"
#include "mail/smtp_settings.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::mail {

using console::log_event;
using namespace sock;

namespace {

// A command line with its CR LF; one byte more tells a longer line.
constexpr int COMMAND_PIECE = SMTP_LINE_MAX + 2;
// Message text is taken in pieces of up to this many bytes.
constexpr int DATA_PIECE = 2048;
constexpr int REPLY_SIZE = 600;
constexpr char CTRL_Z = 0x1A;

// ---- Input --------------------------------------------------------------------------------

// Raw bytes up to and including the next line feed, at most cap of them:
// the count, or -1 when the connection ended or the alarm went off. Text
// mode is for what is sent; what comes is taken as it is, so that a bare CR
// or a NUL is data and only the line feed ends a line.
int read_piece(int s, char* out, int cap) {
    int n = 0;
    while (n < cap) {
        Socket* sock = socket_lookup(s);
        if (!sock) return -1;
        if (!sock->input) {
            const std::uint32_t serial = sock->serial;
            kernel::PacketBuffer* got = nullptr;
            if (sock_recv_chain(s, &got, 0, nullptr, nullptr) <= 0) {
                kernel::chain_free(got);
                return -1;
            }
            if (!(sock = socket_same(s, serial))) {
                kernel::chain_free(got);
                return -1;
            }
            kernel::chain_free(sock->input);
            sock->input = got;
            continue;
        }
        kernel::PacketBuffer* b = sock->input;
        if (b->count == 0) {
            // Empty buffers are passed over as one byte is taken.
            int c = kernel::chain_pull8(&sock->input);
            if (c < 0) continue;
            out[n++] = static_cast<char>(c);
            if (c == '\n') return n;
            continue;
        }
        const std::size_t want = std::min<std::size_t>(b->count, static_cast<std::size_t>(cap - n));
        const void* lf = std::memchr(b->data, '\n', want);
        const std::size_t run = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - b->data) + 1 : want;
        kernel::chain_pull(&sock->input, out + n, static_cast<std::uint16_t>(run));
        n += static_cast<int>(run);
        if (lf) return n;
    }
    return n;
}

void arm_alarm() {
    kernel::alarm_set(smtp_settings.tdisc > 0 ? static_cast<std::uint32_t>(smtp_settings.tdisc) * 1000u : 0);
}

void alarm_off() {
    int saved = errno;
    kernel::alarm_set(0);
    errno = saved;
}

// ---- Replies ---------------------------------------------------------------------------------

void reply(int s, const char* text) { sock_puts(s, text); }

void replyf(int s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void replyf(int s, const char* format, ...) {
    char text[REPLY_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sock_puts(s, text);
}

// ---- The connection ------------------------------------------------------------------------------

bool control_byte(std::string_view s) {
    for (unsigned char c : s)
        if (c < 32 || c == 127) return true;
    return false;
}

// The text between the first '<' and the '>' after it, leading blanks
// skipped; none without both.
std::optional<std::string> bracketed(std::string_view arg) {
    std::size_t open = arg.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = arg.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view a = arg.substr(open + 1, close - open - 1);
    while (!a.empty() && a[0] == ' ') a.remove_prefix(1);
    return std::string(a);
}

// The mailbox folder's length as configured, without the -d root: the
// limit on local names is the same wherever the root lies.
std::size_t spool_length() {
    std::string spool = console::path_setting(console::MAILSPOOL);
    const std::string& root = console::root_directory;
    if (!root.empty()) {
        std::string r = root;
        while (!r.empty() && r.back() == '/') r.pop_back();
        if (spool.compare(0, r.size(), r) == 0 && spool.size() > r.size() && spool[r.size()] == '/')
            return spool.size() - r.size();
    }
    return spool.size();
}

bool is_local_helo(const SmtpServerConn& c) { return c.helo && std::strcmp(c.helo, detail::this_host()) == 0; }

void free_conn(SmtpServerConn* c) {
    if (c->data) std::fclose(c->data);
    free_recipients(&c->recipients);
    kernel::heap_free(c->helo);
    kernel::heap_free(c->sender);
    kernel::heap_free(c);
}

enum class Received { ok, failed, lost };

// What is known of the message while its lines come.
struct MessageState {
    bool line_start = true;
    bool previous_crlf = true; // the line before ended with CR LF
    bool pending_cr = false;   // a CR at the end of a piece, perhaps half of CR LF
    bool in_header = true;
    int remembered = HEADER_NONE;
    bool has_date = false;
    bool has_id = false;
    int received = 0;
    long size = 0;
    bool too_big = false;
};

class Session {
public:
    Session(int s, SmtpServerConn& c) : s_(s), c_(c) {}
    void serve();

private:
    int s_;
    SmtpServerConn& c_;

    void command(std::string_view line);
    void helo(std::string_view arg);
    void mail_from(std::string_view arg);
    void rcpt_to(std::string_view arg);
    void data();
    void expand(std::string_view arg);
    Received receive_message();
    void write_text(MessageState& m, std::string_view text, bool at_start, bool ends_line);
    bool lost_ = false;
    bool quit_ = false;
};

void Session::serve() {
    char line[COMMAND_PIECE + 1];
    char scratch[DATA_PIECE];
    while (!quit_ && !lost_) {
        arm_alarm();
        int n = read_piece(s_, line, COMMAND_PIECE);
        bool too_long = n > 0 && line[n - 1] != '\n';
        // The rest of a long line is passed over to its end, under the same alarm.
        while (too_long) {
            int m = read_piece(s_, scratch, DATA_PIECE);
            if (m < 0) n = -1;
            if (m < 0 || scratch[m - 1] == '\n') break;
        }
        alarm_off();
        if (n < 0) break;
        std::size_t length = static_cast<std::size_t>(n);
        if (!too_long) {
            --length;
            if (length > 0 && line[length - 1] == '\r') --length;
            too_long = length > SMTP_LINE_MAX;
        }
        if (too_long) {
            reply(s_, "500 Line too long\n");
            continue;
        }
        std::string_view text(line, length);
        text = text.substr(0, text.find_first_of("\r\n"));
        for (std::size_t i = 0; i < text.size(); ++i)
            if (line[i] >= 'A' && line[i] <= 'Z') line[i] = static_cast<char>(line[i] + 32);
        command(text);
    }
}

void Session::command(std::string_view line) {
    static constexpr std::string_view NAMES[] = {"helo", "noop", "mail from:", "quit", "rcpt to:",
                                                 "help", "data", "rset", "expn", "vrfy"};
    int found = -1;
    for (int i = 0; i < 10 && found < 0; ++i)
        if (line.substr(0, NAMES[i].size()) == NAMES[i]) found = i;
    if (found < 0) {
        reply(s_, "500 Command unrecognized\n");
        return;
    }
    std::string_view arg = line.substr(NAMES[found].size());
    while (!arg.empty() && arg[0] == ' ') arg.remove_prefix(1);
    switch (found) {
    case 0: helo(arg); break;
    case 1: reply(s_, "250 Ok\n"); break;
    case 2: mail_from(arg); break;
    case 3:
        reply(s_, "221 Closing\n");
        quit_ = true;
        break;
    case 4: rcpt_to(arg); break;
    case 5: reply(s_, "214-Commands:\n214-HELO NOOP MAIL QUIT RCPT HELP DATA RSET EXPN VRFY\n214 End\n"); break;
    case 6: data(); break;
    case 7:
        free_recipients(&c_.recipients);
        c_.recipient_commands = 0;
        reply(s_, "250 Reset state\n");
        break;
    default: expand(arg); break;
    }
}

void Session::helo(std::string_view arg) {
    std::string name(arg);
    // The name goes into Received lines and logs: nothing but printable text.
    for (char& ch : name)
        if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) > 126) ch = '?';
    char* copy = kernel::string_copy(name.c_str());
    if (copy) {
        kernel::heap_free(c_.helo);
        c_.helo = copy;
    }
    replyf(s_, "250 %s, Share and Enjoy!\n", detail::this_host());
}

void Session::mail_from(std::string_view arg) {
    auto address = bracketed(arg);
    if (!address || control_byte(*address)) {
        reply(s_, "501 Syntax error\n");
        return;
    }
    char* copy = kernel::string_copy(address->c_str());
    if (!copy) {
        reply(s_, "452 Temp file write error\n");
        return;
    }
    kernel::heap_free(c_.sender);
    c_.sender = copy;
    reply(s_, "250 Ok\n");
}

void Session::rcpt_to(std::string_view arg) {
    auto written = bracketed(arg);
    if (!written || written->empty() || control_byte(*written)) {
        reply(s_, "501 Syntax error\n");
        return;
    }
    if (c_.recipient_commands >= SMTP_MAX_RECIPIENTS) {
        reply(s_, "452 Too many recipients\n");
        return;
    }
    std::string address = *written;
    const char* given = nullptr;
    if (auto r = rewrite_address(address.c_str())) {
        if (strcasecmp(r->c_str(), "refuse") == 0) {
            replyf(s_, "550 <%s> address unknown\n", written->c_str());
            return;
        }
        given = written->c_str();
        address = std::move(*r);
    }
    const std::string rewritten = address;
    bool for_now = false;
    int kind = classify_address(address, &for_now);
    if (kind == ADDRESS_UNKNOWN && for_now) {
        // The name service had no answer: the sender's host keeps the mail
        // and tries again (RFC 5321 4.2.5), rather than returning it.
        replyf(s_, "451 <%s> address lookup failed for now\n", rewritten.c_str());
        return;
    }
    if (kind == ADDRESS_UNKNOWN ||
        (kind == ADDRESS_LOCAL && static_cast<long>(address.size()) > 122 - static_cast<long>(spool_length()))) {
        replyf(s_, "550 <%s> address unknown\n", rewritten.c_str());
        return;
    }
    // Mail that leaves this host is taken only from a trusted client, or
    // where the operator's own rule sent it away. In queue mode the route
    // program relays whatever names another host.
    const bool relay = kind == ADDRESS_REMOTE ||
                       (smtp_settings.mode == MailMode::queue && address.find_first_of("@%") != std::string::npos);
    if (relay && !c_.trusted && !given) {
        replyf(s_, "550 <%s> relaying denied\n", written->c_str());
        return;
    }
    if (kind == ADDRESS_LOCAL) {
        RecipientEntry* before = c_.recipients;
        AliasSource source = expand_aliases(&c_.recipients, address.c_str(), given);
        bool remote_from_dns = false;
        for (RecipientEntry* e = c_.recipients; e != before; e = e->next)
            if (e->type == RECIPIENT_REMOTE) remote_from_dns = source == AliasSource::dns;
        if (remote_from_dns && !c_.trusted) {
            // Mailbox records come from the name service, not the operator.
            while (c_.recipients != before) {
                RecipientEntry* e = c_.recipients;
                c_.recipients = e->next;
                e->next = nullptr;
                free_recipients(&e);
            }
            replyf(s_, "550 <%s> relaying denied\n", written->c_str());
            return;
        }
    } else if (add_recipient(&c_.recipients, address.c_str(), RECIPIENT_REMOTE, given) != 0) {
        reply(s_, "452 Temp file write error\n");
        return;
    }
    ++c_.recipient_commands;
    reply(s_, "250 Ok\n");
}

void Session::expand(std::string_view arg) {
    while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
    if (arg.empty()) {
        reply(s_, "501 Syntax error\n");
        return;
    }
    std::string name = bracketed(arg).value_or(std::string(arg));
    if (auto r = rewrite_address(name.c_str())) {
        if (strcasecmp(r->c_str(), "refuse") == 0) {
            replyf(s_, "550 <%s> address unknown\n", name.c_str());
            return;
        }
        name = std::move(*r);
    }
    RecipientEntry* list = nullptr;
    expand_aliases(&list, name.c_str(), nullptr);
    for (RecipientEntry* e = list; e; e = e->next) replyf(s_, e->next ? "250-%s\n" : "250 %s\n", e->address);
    if (!list) reply(s_, "452 Temp file write error\n");
    free_recipients(&list);
}

void Session::data() {
    if (!c_.recipients) {
        reply(s_, "503 Need RCPT (recipient)\n");
        return;
    }
    c_.data = spool_temporary();
    Received r = Received::failed;
    if (!c_.data) {
        reply(s_, "452 Temp file write error\n");
    } else {
        r = receive_message();
    }
    if (c_.data) std::fclose(c_.data);
    c_.data = nullptr;
    free_recipients(&c_.recipients);
    c_.recipient_commands = 0;
    if (r == Received::lost) {
        log_event(s_, "Early disconnect or timeout");
        lost_ = true;
    } else if (r == Received::failed) {
        ++c_.failed;
    }
}

// Writes one line or part of one: the header part is watched for what it
// has and where it ends, and a line starting "From " gets a '>' so that it
// never passes for a mailbox separator.
void Session::write_text(MessageState& m, std::string_view text, bool at_start, bool ends_line) {
    std::FILE* f = c_.data;
    if (m.in_header && at_start) {
        if (ends_line && text.empty()) {
            m.in_header = false;
            if (!m.too_big) {
                const std::int64_t now = platform::calendar_time();
                if (!m.has_date) std::fprintf(f, "%s%s", mail_headers[HEADER_DATE], mail_date(now));
                if (!m.has_id)
                    std::fprintf(f, "%s<%ld@%s>\n", mail_headers[HEADER_MESSAGE_ID], static_cast<long>(mail_sequence()),
                                 detail::this_host());
            }
        } else {
            int kind = classify_header(text, m.remembered);
            if (kind == HEADER_DATE) m.has_date = true;
            if (kind == HEADER_MESSAGE_ID) m.has_id = true;
            if (kind == HEADER_RECEIVED && !is_continuation(text)) ++m.received;
        }
    }
    const bool escape = at_start && text.substr(0, 5) == "From ";
    m.size += static_cast<long>(text.size() + (escape ? 1 : 0) + (ends_line ? 1 : 0));
    if (smtp_settings.maxsize > 0 && m.size > smtp_settings.maxsize) m.too_big = true;
    if (m.too_big) return;
    if (escape) std::fputc('>', f);
    std::fwrite(text.data(), 1, text.size(), f);
    if (ends_line) std::fputc('\n', f);
}

Received Session::receive_message() {
    std::FILE* f = c_.data;
    std::fputs(mail_headers[HEADER_RECEIVED], f);
    if (c_.helo) std::fprintf(f, "from %s ", c_.helo);
    std::fprintf(f, "by %s (%s) with SMTP\n\tid AA%ld ; %s", detail::this_host(), "VEX QUOLL",
                 static_cast<long>(mail_sequence()), mail_date(platform::calendar_time()));
    if (std::ferror(f)) {
        reply(s_, "452 Temp file write error\n");
        return Received::failed;
    }
    reply(s_, "354 Enter mail, end with .\n");
    MessageState m;
    char piece[DATA_PIECE];
    for (;;) {
        arm_alarm();
        int n = read_piece(s_, piece, DATA_PIECE);
        alarm_off();
        if (n < 0) return Received::lost;
        const bool ends = piece[n - 1] == '\n';
        std::size_t length = ends ? static_cast<std::size_t>(n) - 1 : static_cast<std::size_t>(n);
        bool crlf = false;
        if (m.pending_cr) {
            m.pending_cr = false;
            if (ends && length == 0) {
                crlf = true;
            } else {
                write_text(m, "\r", m.line_start, false);
                m.line_start = false;
            }
        }
        if (ends && length > 0 && piece[length - 1] == '\r') {
            crlf = true;
            --length;
        } else if (!ends && length > 0 && piece[length - 1] == '\r') {
            // Perhaps the first half of the line end: decided by what follows.
            m.pending_cr = true;
            --length;
        }
        std::string_view text(piece, length);
        if (m.line_start) {
            // Only CR LF "." CR LF ends the message (RFC 5321 4.1.1.4); a dot
            // line with a bare line feed on either side is text.
            if (ends && crlf && m.previous_crlf && text == ".") break;
            if (text.substr(0, 2) == "..") text.remove_prefix(1);
        }
        if (!ends && text.empty()) continue;
        // Every Ctrl-Z starts a new line.
        bool at_start = m.line_start;
        for (;;) {
            std::size_t z = text.find(CTRL_Z);
            if (z == std::string_view::npos) break;
            write_text(m, text.substr(0, z), at_start, true);
            text.remove_prefix(z + 1);
            at_start = true;
        }
        write_text(m, text, at_start, ends);
        m.line_start = ends;
        if (ends) m.previous_crlf = crlf;
        kernel::event_wait(nullptr);
    }
    if (m.too_big) {
        reply(s_, "552 Message too big\n");
        return Received::ok;
    }
    if (m.received > SMTP_MAX_RECEIVED) {
        reply(s_, "554 Too many hops\n");
        return Received::ok;
    }
    if (std::fflush(f) != 0 || std::ferror(f)) {
        reply(s_, "452 Temp file write error\n");
        return Received::failed;
    }
    // The reply comes once the message is on the disk for good.
    const char* sender = c_.sender ? c_.sender : "";
    if (deliver_message(f, sender, c_.recipients, is_local_helo(c_) ? 0 : 1) != 0) {
        reply(s_, "452 Temp file write error\n");
        return Received::failed;
    }
    reply(s_, "250 Sent\n");
    return Received::ok;
}

bool internet_peer(int s, ip::IpAddress& address) {
    Socket* sock = socket_lookup(s);
    if (!sock || !sock->peer || sock->peer_length < sizeof(SocketAddressRecord) - 8 || sock->peer->family != AF_INTERNET)
        return false;
    address = sock->peer->address;
    return true;
}

std::uint16_t port_argument(int argc, char** argv) {
    if (argc < 2) return SMTP_PORT;
    return static_cast<std::uint16_t>(console::decimal_value(argv[1]));
}

} // namespace

void smtp_serve(int s) {
    sock_set_mode(s, 1);
    sock_owner(s, kernel::current_process);
    log_event(s, "open SMTP");
    SmtpServerConn* c = nullptr;
    if (smtp_settings.maxservers == 0 || smtp_servers_live < smtp_settings.maxservers)
        c = static_cast<SmtpServerConn*>(kernel::heap_alloc_zeroed(1, sizeof(SmtpServerConn)));
    if (c) c->sender = kernel::string_copy("");
    Socket* sock = socket_lookup(s);
    if (!c || !c->sender || !sock) {
        if (c) kernel::heap_free(c);
        detail::console_text("No space!!\n");
        log_event(s, "close SMTP - no space or toomany");
        sock_close(s);
        return;
    }
    c->socket = s;
    ip::IpAddress peer = 0;
    // A client on no network (a local program) is this host's own.
    c->trusted = !internet_peer(s, peer) || smtp_peer_trusted(peer);
    ++smtp_servers_live;
    ++mail_activity;
    // The counts go down with the socket, also for a process killed from
    // the console, whose stack never gets back here.
    sock->on_close = [] {
        --smtp_servers_live;
        --mail_activity;
    };
    replyf(s, "220 %s SMTP ready\n", detail::this_host());
    Session session(s, *c);
    session.serve();
    alarm_off();
    log_event(s, "close SMTP");
    sock_close(s);
    const bool failed = c->failed != 0;
    free_conn(c);
    if (!failed) smtp_fwd(0);
}

void smtp_server_task(int socket, void*, void*) { smtp_serve(socket); }

int smtp_start(int argc, char** argv) {
    std::uint16_t port = port_argument(argc, argv);
    if (port == 0) {
        con_puts("smtp_start: port 0 is not a port\n");
        return -1;
    }
    if (tcp_server_start(port, SMTP_PROCESS_NAME, smtp_server_task, SMTP_STACK_WORDS) != 0) {
        con_printf("smtp_start: can't listen on port #%d\n", static_cast<int>(port));
        return -1;
    }
    return 0;
}

int smtp_stop(int argc, char** argv) {
    std::uint16_t port = port_argument(argc, argv);
    if (tcp_server_stop(port) != 0) {
        con_printf("No SMTP server was found on port #%d!\n", static_cast<int>(port));
        return -1;
    }
    return 0;
}

} // namespace quoll::mail
