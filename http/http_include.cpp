// The include processor: HTML documents are sent piece by piece with their
// "<!--#...-->" directives replaced by dates, names, counts, other files,
// listings and the messages of built-in functions.
#include "http/http_include.h"

#include <charconv>
#include <cstring>

#include "console/config.h"
#include "http/detail/http_files.h"
#include "http/detail/http_include.h"
#include "http/http_server.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "mail/mail_date.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::http {

namespace {

constexpr std::string_view DIRECTIVE_ERROR = "[error in directive]";
// Included documents nest this deep at most: a page that includes itself,
// or a ring of pages, ends there.
constexpr int MAX_NESTING = 8;

} // namespace

namespace detail {

namespace {

// Buffers of this size gather the text; this much is sent at once.
constexpr std::uint16_t GATHER_BUFFER = 4096;
constexpr std::uint32_t GATHER_SEND = 16384;

std::size_t room(const kernel::PacketBuffer* b) {
    const std::size_t used = static_cast<std::size_t>(b->data - const_cast<kernel::PacketBuffer*>(b)->area()) + b->count;
    return used < b->size ? b->size - used : 0;
}

} // namespace

IncludeOutput::IncludeOutput(int s) : s_(s) {
    // The headers, already with their CR LF, lead the first piece; the
    // socket itself then has nothing left to flush when its mode changes.
    if (sock::Socket* sock = sock::socket_lookup(s); sock && sock->output && sock->output->count > 0) {
        head_ = tail_ = sock->output;
        bytes_ = sock->output->count;
        sock->output = nullptr;
    }
}

IncludeOutput::~IncludeOutput() { kernel::chain_free(head_); }

void IncludeOutput::put(std::string_view text) {
    if (failed_) return;
    while (!text.empty()) {
        if (!tail_ || room(tail_) == 0) {
            kernel::PacketBuffer* b = kernel::buffer_alloc_wait(GATHER_BUFFER);
            b->count = 0;
            if (tail_) tail_->next = b;
            else head_ = b;
            tail_ = b;
        }
        const std::size_t free = room(tail_);
        std::size_t n = text.size() < free ? text.size() : free;
        std::memcpy(tail_->data + tail_->count, text.data(), n);
        tail_->count = static_cast<std::uint16_t>(tail_->count + n);
        bytes_ += static_cast<std::uint32_t>(n);
        text.remove_prefix(n);
    }
    if (bytes_ >= GATHER_SEND) send(false);
}

void IncludeOutput::put_escaped(std::string_view text) {
    html_escape(text, [this](std::string_view piece) { put(piece); });
}

void IncludeOutput::send(bool last) {
    kernel::PacketBuffer* chain = head_;
    head_ = tail_ = nullptr;
    bytes_ = 0;
    if (!chain) return;
    if (failed_) {
        kernel::chain_free(chain);
        return;
    }
    if (sock::Socket* sock = sock::socket_lookup(s_); sock && last && sock->close_follows) sock->hold_next = true;
    if (sock::sock_send_chain(s_, chain, 0, nullptr, 0) < 0) failed_ = true;
}

} // namespace detail

namespace {

using detail::IncludeOutput;

struct Context {
    int s;
    HttpRequest& r;
    IncludeOutput& out;
};

void put_number(IncludeOutput& out, unsigned long n) {
    char text[24];
    out.put(std::string_view(text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, n).ptr - text)));
}

void put_mail_date(IncludeOutput& out, std::int64_t when) { out.put(mail::mail_date(when)); }

void echo_variable(Context& c, std::string_view name, std::int64_t modified) {
    HttpRequest& r = c.r;
    auto header = [&c](const HeaderText& h) {
        if (h.present) c.out.put_escaped(h.text);
    };
    switch (variable_named(name)) {
    case Variable::DATE_LOCAL: put_mail_date(c.out, http_now()); break;
    case Variable::DATE_GMT: {
        char date[40];
        format_http_date(http_now(), date);
        c.out.put(date);
        break;
    }
    case Variable::HOSTNAME: c.out.put_escaped(r.host_name); break;
    case Variable::DOCUMENT_URI:
        c.out.put("/");
        c.out.put_escaped(r.url);
        break;
    case Variable::DOCUMENT_NAME: {
        const char* slash = std::strrchr(r.path, '/');
        c.out.put_escaped(slash ? slash + 1 : r.path);
        break;
    }
    case Variable::LAST_MODIFIED:
        if (modified < 0) c.out.put(DIRECTIVE_ERROR);
        else put_mail_date(c.out, modified);
        break;
    case Variable::TOTAL_HITS:
        if (std::optional<unsigned long> n = detail::hit_count("tcount.dat", false, false)) put_number(c.out, *n);
        break;
    case Variable::REQ_FROM: header(r.from); break;
    case Variable::REQ_REFERER: header(r.referer); break;
    case Variable::REQ_AGENT: header(r.user_agent); break;
    case Variable::UNKNOWN: c.out.put(DIRECTIVE_ERROR); break;
    }
}

void count(Context& c, const Directive& d) {
    if (!plain_counter_name(d.name)) {
        c.out.put(DIRECTIVE_ERROR);
        return;
    }
    std::string name(d.name);
    std::optional<unsigned long> n = detail::hit_count(name.c_str(), d.mode != 'd', true);
    if (n && d.mode != 's') put_number(c.out, *n);
}

void process(std::FILE* file, char* buffer, int size, Context& c, std::int64_t modified, int depth);

// An included document opened for reading, and its time; null when it does
// not open (directory says whether it names one). Apart from include() so
// that its records are off the stack while the document is processed.
std::FILE* open_included(Context& c, bool virtual_path, std::string_view virtual_name, std::int64_t& modified,
                         bool& directory, bool& refused) {
    directory = false;
    refused = false;
    if (!virtual_path) {
        std::FILE* f = console::file_open_guarded(c.r.path, "rb");
        if (f) modified = platform::file_modified_time(f);
        return f;
    }
    const HttpPort& entry = http_ports[c.r.port_index];
    detail::Confinement box;
    detail::confinement_root(entry.drive, entry.root ? entry.root : "", box);
    detail::Opened o = detail::open_confined(c.r.path, box);
    // A page includes only what its reader may fetch: the access file's
    // rules hold for the name and for what it resolves to.
    while (!virtual_name.empty() && virtual_name[0] == '/') virtual_name.remove_prefix(1);
    if (!http_access_allows(rule_subject(virtual_name), c.r) ||
        (o.kind != detail::Opened::MISSING && !http_access_allows(o.relative, c.r))) {
        if (o.file) std::fclose(o.file);
        refused = true;
        return nullptr;
    }
    directory = o.kind == detail::Opened::DIRECTORY;
    modified = o.modified;
    return o.file;
}

// Builds the include path into the request's path; false when it cannot be
// one: a name not from the root, too long, or a file= path while absolute
// includes are off.
bool include_path(Context& c, const Directive& d) {
    HttpRequest& r = c.r;
    std::string_view name = d.name;
    if (name.find('\0') != std::string_view::npos) return false;
    if (d.kind == Directive::INCLUDE_VIRTUAL) {
        // From the root only: without its "/" the name would run on into
        // the root's own name ("c:/www" + "x" is c:/wwwx).
        if (r.port_index < 0 || r.port_index >= HTTP_PORTS || name.empty() || name[0] != '/') return false;
        const HttpPort& entry = http_ports[r.port_index];
        const char head[3] = {entry.drive, ':', 0};
        r.path[0] = 0;
        return path_append(r.path, head) && path_append(r.path, entry.root ? entry.root : "") &&
               path_append(r.path, name);
    }
    if (!http_absinclude || name.empty()) return false;
    r.path[0] = 0;
    return path_append(r.path, name);
}

void include(Context& c, const Directive& d, int depth) {
    HttpRequest& r = c.r;
    if (depth + 1 > MAX_NESTING) {
        c.out.put(DIRECTIVE_ERROR);
        return;
    }
    char saved[PATH_MAX_TEXT + 1];
    std::memcpy(saved, r.path, sizeof saved);
    bool done = false;
    if (include_path(c, d)) {
        std::int64_t modified = -1;
        bool directory = false;
        bool refused = false;
        std::FILE* f = open_included(c, d.kind == Directive::INCLUDE_VIRTUAL, d.name, modified, directory, refused);
        if (f) {
            char piece[LINE_SIZE];
            process(f, piece, sizeof piece, c, modified, depth + 1);
            std::fclose(f);
            done = true;
        } else {
            std::size_t n = std::strlen(r.path);
            if (!refused && n > 0 && r.path[n - 1] == '/') {
                // The listing writes to the socket itself: what is gathered goes first.
                c.out.send(false);
                done = !c.out.failed() && http_listing(c.s, r) == 0;
            }
        }
    }
    if (!done) c.out.put(DIRECTIVE_ERROR);
    std::memcpy(r.path, saved, sizeof saved);
}

void exec_function(Context& c, const Directive& d) {
    HttpRequest& r = c.r;
    if (d.name.size() > URL_MAX || d.query.size() > URL_MAX) {
        c.out.put(DIRECTIVE_ERROR);
        return;
    }
    char saved[URL_MAX + 1];
    std::memcpy(saved, r.url, sizeof saved);
    std::memcpy(r.url, d.name.data(), d.name.size());
    r.url[d.name.size()] = 0;
    if (d.has_query) {
        std::memcpy(r.query, d.query.data(), d.query.size());
        r.query[d.query.size()] = 0;
        r.query_length = static_cast<int>(d.query.size());
        r.has_query = true;
    }
    detail::cgi_run(c.s, r, &c.out);
    std::memcpy(r.url, saved, sizeof saved);
    r.query[0] = 0;
    r.query_length = 0;
    r.has_query = false;
}

void run(Context& c, std::string_view text, std::int64_t modified, int depth) {
    Directive d = parse_directive(text);
    switch (d.kind) {
    case Directive::ECHO_VAR: echo_variable(c, d.name, modified); break;
    case Directive::COUNT: count(c, d); break;
    case Directive::INCLUDE_VIRTUAL:
    case Directive::INCLUDE_FILE: include(c, d, depth); break;
    case Directive::EXEC_CGI: exec_function(c, d); break;
    case Directive::SEND_BACK:
        c.out.put(DIRECTIVE_OPEN);
        c.out.put(d.command);
        c.out.put(" ");
        c.out.put(d.arguments);
        c.out.put(DIRECTIVE_CLOSE);
        break;
    case Directive::ERROR: c.out.put(DIRECTIVE_ERROR); break;
    }
}

// A document's pieces: up to max bytes, each ending after a line feed or
// where the buffer is full. The buffer is filled a run at a time, the bytes
// after the piece kept at its start for the next one.
class PieceReader {
public:
    PieceReader(std::FILE* file, char* buffer, int max) : file_(file), buffer_(buffer), max_(max) {}
    // The next piece; empty at the end.
    std::string_view next() {
        if (taken_ > 0) {
            std::memmove(buffer_, buffer_ + taken_, static_cast<std::size_t>(held_ - taken_));
            held_ -= taken_;
            taken_ = 0;
        }
        if (!ended_ && held_ < max_) {
            const std::size_t want = static_cast<std::size_t>(max_ - held_);
            const std::size_t got = std::fread(buffer_ + held_, 1, want, file_);
            held_ += static_cast<int>(got);
            if (got < want) {
                platform::critical_error_check(file_, false);
                ended_ = true;
            }
        }
        const void* end = std::memchr(buffer_, '\n', static_cast<std::size_t>(held_));
        taken_ = end ? static_cast<int>(static_cast<const char*>(end) - buffer_) + 1 : held_;
        return {buffer_, static_cast<std::size_t>(taken_)};
    }

private:
    std::FILE* file_;
    char* buffer_;
    int max_;
    int held_ = 0;  // bytes in the buffer
    int taken_ = 0; // of them, the current piece's
    bool ended_ = false;
};

void process(std::FILE* file, char* buffer, int size, Context& c, std::int64_t modified, int depth) {
    PieceReader pieces(file, buffer, size - 1);
    for (;;) {
        const std::string_view piece = pieces.next();
        if (piece.empty()) return;
        kernel::event_wait(nullptr);
        for (std::size_t at = 0; at < piece.size() && !c.out.failed();) {
            DirectiveSpan span = next_directive(piece, at);
            c.out.put(piece.substr(at, span.text_end - at));
            if (span.found) run(c, span.text, modified, depth);
            at = span.resume;
        }
        if (c.out.failed()) return;
    }
}

} // namespace

void include_process(std::FILE* file, int s, char* buffer, int size, HttpRequest& r) {
    if (!file || size < 2) return;
    r.method = METHOD_INCLUDE;
    IncludeOutput out(s);
    // The document's own line ends go out as they are.
    sock::sock_set_mode(s, 0);
    Context c{s, r, out};
    process(file, buffer, size, c, r.document_modified, 0);
    out.send(true);
}

void http_include_install() {
    http_hooks.include_process = include_process;
    http_hooks.cgi_dispatch = cgi_dispatch;
    http_hooks.cgi_names = cgi_function_names;
}

} // namespace quoll::http
