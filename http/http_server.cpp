// One HTTP connection: admission, the request and its headers, authorization,
// the file or listing or error page, the access log and the hit counter.
#include "http/http_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "http/detail/http_files.h"
#include "http/detail/http_stall.h"
#include "ip/address.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::http {

HttpPort http_ports[HTTP_PORTS];
std::uint16_t http_absinclude = 0;
std::uint16_t http_always = 1;
std::int16_t http_maxcli = 20;
std::uint16_t http_multihomed = 0;
std::int16_t http_simult = 10;
std::int16_t http_tdisc = 180;
char* http_dontlog = nullptr;
int http_connections = 0;
HttpHooks http_hooks;

namespace {

using namespace sock;

// Header lines beyond this many end the request with a 400.
constexpr int MAX_HEADER_LINES = 100;
// An overlong request line is read to its end, but no further than this.
constexpr long MAX_LINE_DRAIN = 65536;

std::int64_t (*test_clock)() = nullptr;

std::uint32_t tdisc_ms() {
    // A time-out of 0 or less would mean none; the shortest is a second.
    return static_cast<std::uint32_t>(http_tdisc > 0 ? http_tdisc : 1) * 1000u;
}

void put(int s, std::string_view text) {
    if (!text.empty()) sock_write(s, text.data(), text.size());
}

void put_escaped(int s, std::string_view text) {
    html_escape(text, [s](std::string_view piece) { put(s, piece); });
}

void cut_line_end(char* line) { line[std::strcspn(line, "\r\n")] = 0; }

enum class LineRead { ok, too_long, failed };

// One line, within the time the request has left; the rest of an overlong
// line is read and dropped (fed to scan, when given), so it is never taken
// for a line of its own.
LineRead read_line(int s, char* line, VersionScan* scan) {
    int n = sock_get_line(s, line, LINE_SIZE);
    LineRead result = n < 0 ? LineRead::failed : LineRead::ok;
    if (scan)
        for (int i = 0; line[i]; ++i) scan->feed(line[i]);
    if (result == LineRead::ok && n == LINE_SIZE - 1 && line[n - 1] != '\n') {
        result = LineRead::too_long;
        for (long k = 0;; ++k) {
            int c = k < MAX_LINE_DRAIN ? sock_get_char(s) : -1;
            if (c < 0) {
                if (k < MAX_LINE_DRAIN) result = LineRead::failed;
                break;
            }
            if (c == '\n') {
                // A line of just 255 characters, with its end right after them.
                if (k == 0) result = LineRead::ok;
                break;
            }
            if (scan) scan->feed(static_cast<char>(c));
        }
    }
    cut_line_end(line);
    return result;
}

// The request line and all its headers together get tdisc: one header every
// few seconds must not hold the connection for a time-out per line.
struct RequestDeadline {
    bool armed = true;
    RequestDeadline() { kernel::alarm_set(tdisc_ms()); }
    ~RequestDeadline() { end(); }
    void end() {
        if (!armed) return;
        armed = false;
        int saved = errno;
        kernel::alarm_set(0);
        errno = saved;
    }
};

// The body of a POST: up to its Content-Length, no further than the buffer.
bool read_body(int s, char* body, long length) {
    long want = length < LINE_SIZE - 1 ? length : LINE_SIZE - 1;
    int mode = sock_set_mode(s, 0);
    kernel::alarm_set(tdisc_ms());
    long n = 0;
    bool ok = true;
    while (n < want) {
        int c = sock_get_byte(s);
        if (c < 0) {
            ok = false;
            break;
        }
        body[n++] = static_cast<char>(c);
    }
    body[n] = 0;
    kernel::alarm_set(0);
    sock_set_mode(s, mode);
    return ok;
}

int port_entry(std::uint16_t port) {
    if (port == 0) return -1;
    for (int i = 0; i < HTTP_PORTS; ++i)
        if (http_ports[i].port == port) return i;
    return -1;
}

void set_host_name(int s, HttpRequest& r) {
    const char* name = console::host_name ? console::host_name : "";
    if (http_multihomed) {
        Socket* sock = socket_lookup(s);
        if (sock && sock->name && sock->name->family == AF_INTERNET && sock->name->address != 0)
            name = ip::format_ip_address(sock->name->address);
    }
    std::snprintf(r.host_name, sizeof r.host_name, "%s", name);
}

void bad_request(int s, const char* reason, HttpRequest& r) {
    http_error_response(s, STATUS_BAD_REQUEST, BODY_BAD, reason, r);
}

// The refusal of the authorization check.
void refuse(int s, int status, std::string_view realm, HttpRequest& r) {
    http_header_block(s, status, r);
    if (r.full_reply) {
        if (!realm.empty()) {
            sock_printf(s, "%s Basic realm=\"", header_name(H_WWW_AUTHENTICATE));
            put(s, realm);
            put(s, "\"\n");
        }
        sock_printf(s, "%s %s%s\n\n", header_name(H_CONTENT_TYPE), "text/", "html");
    }
    put(s, body_format(status == STATUS_FORBIDDEN ? BODY_FORBIDDEN : BODY_AUTH));
}

// True when the access file lets the request see subject; otherwise the
// refusal has been sent.
// The access file's lines, kept while the file stays the same one with the
// same size and times (it is read for every request otherwise).
struct AccessFileCache {
    std::string dos_path;
    std::string host_path;
    struct stat st {};
    std::shared_ptr<const std::vector<std::string>> lines;
    platform::FileMark mark; // when it was last looked at
};
AccessFileCache access_cache;

// Null when the access file cannot be opened.
std::shared_ptr<const std::vector<std::string>> access_file_lines() {
    const char* path = console::path_setting(console::ACCESSWWW);
    if (access_cache.lines && path && access_cache.dos_path == path && access_cache.mark.holds())
        return access_cache.lines;
    std::string host = path ? platform::host_path(path) : std::string();
    // Watched before it is looked at, so that a change from now on is told.
    const platform::FileMark mark = platform::file_mark(host, platform::WATCH_CONTENT);
    struct stat st {};
    if (access_cache.lines && path && access_cache.dos_path == path && access_cache.host_path == host &&
        ::stat(host.c_str(), &st) == 0 && detail::same_file(st, access_cache.st)) {
        access_cache.mark = mark;
        return access_cache.lines;
    }
    access_cache.lines.reset();
    std::FILE* f = console::file_open_guarded(path, "rt");
    if (!f) return nullptr;
    struct stat before {};
    struct stat after {};
    bool known = ::fstat(::fileno(f), &before) == 0;
    auto lines = std::make_shared<std::vector<std::string>>();
    char line[LINE_SIZE];
    while (console::file_read_line(f, line, sizeof line)) lines->emplace_back(line);
    // Kept only when nothing wrote to the file while it was read, and,
    // unless the host tells of writes, not while its times lie in the
    // current second: they tick coarsely, so a rewrite of the same size
    // within one tick would leave them as they were.
    const std::time_t now = std::time(nullptr);
    if (known && ::fstat(::fileno(f), &after) == 0 && S_ISREG(after.st_mode) && detail::same_file(before, after) &&
        (mark.watched || (after.st_mtim.tv_sec < now && after.st_ctim.tv_sec < now))) {
        access_cache.dos_path = path;
        access_cache.host_path = host;
        access_cache.st = after;
        access_cache.lines = lines;
        access_cache.mark = mark;
    }
    std::fclose(f);
    return lines;
}

// What the access file says of subject for the request's credentials.
struct AccessVerdict {
    bool allowed = true;
    bool forbidden = false;     // refused to everyone (no file, or a rule without realm)
    std::string realm;          // else the realm whose credentials are wanted
};

AccessVerdict access_verdict(std::string_view subject, const HttpRequest& r) {
    // A copy of the list: refusing can wait, and another connection may read the file anew meanwhile.
    std::shared_ptr<const std::vector<std::string>> lines = access_file_lines();
    if (!lines) return {false, true, {}};
    char line[LINE_SIZE];
    for (const std::string& text : *lines) {
        std::memcpy(line, text.c_str(), text.size() + 1);
        std::optional<AccessRule> rule = parse_access_rule(line);
        if (!rule || !access_rule_matches(*rule, subject)) continue;
        bool allowed = !rule->realm.empty() && !rule->credentials.empty() && r.credentials.present &&
                       rule->credentials == std::string_view(r.credentials.text);
        return {allowed, rule->realm.empty(), std::string(rule->realm)};
    }
    return {};
}

bool authorize(int s, std::string_view subject, HttpRequest& r) {
    AccessVerdict verdict = access_verdict(subject, r);
    if (!verdict.allowed) {
        if (verdict.forbidden) refuse(s, STATUS_FORBIDDEN, "", r);
        else refuse(s, STATUS_UNAUTHORIZED, verdict.realm, r);
    }
    return verdict.allowed;
}

struct Reply {
    std::FILE* file = nullptr;
};

// The file, listing or error page of a parsed request.
void answer(int s, std::uint16_t local_port, HttpRequest& r, Reply& reply) {
    const HttpPort& entry = http_ports[r.port_index];
    const char* root = entry.root ? entry.root : "";

    if (!authorize(s, rule_subject(r.url), r)) return;
    kernel::event_wait(nullptr);

    if (r.has_query) {
        if (http_hooks.cgi_dispatch) {
            http_hooks.cgi_dispatch(s, r);
        } else {
            char message[160];
            std::snprintf(message, sizeof message, "Cgi function '%s' is not available", r.url);
            bad_request(s, message, r);
        }
        return;
    }
    if (r.method == METHOD_POST) {
        bad_request(s, "POST request w/o Content-Length", r);
        return;
    }

    char letter = entry.drive;
    PathResult built = build_request_path(r.url, entry.drive, root, r.path, &letter);
    if (built == PathResult::forbidden) {
        http_error_response(s, STATUS_FORBIDDEN, BODY_FORBIDDEN, nullptr, r);
        return;
    }
    if (built == PathResult::too_long) {
        bad_request(s, "Path too long", r);
        return;
    }
    detail::Confinement box;
    detail::confinement_root(letter, root, box);

    detail::Opened opened{};
    if (built == PathResult::index) {
        opened = detail::open_confined(r.path, box);
        if (!opened.file) *(std::strrchr(r.path, '/') + 1) = 0;
    }
    std::size_t n = std::strlen(r.path);
    if (!opened.file && n > 0 && r.path[n - 1] == '/') {
        char directory[PATH_MAX_TEXT + 1];
        std::memcpy(directory, r.path, n + 1);
        if (path_append(r.path, "index.nhd")) opened = detail::open_confined(r.path, box);
        if (opened.file) {
            // A document sent as it is, without status line or headers.
            r.full_reply = 0;
        } else {
            std::memcpy(r.path, directory, n + 1);
            if (path_append(r.path, "index.html")) opened = detail::open_confined(r.path, box);
            if (!opened.file) {
                std::memcpy(r.path, directory, n + 1);
                // Names reached through a link are checked as what they are.
                detail::Opened dir = detail::resolve_confined(r.path, box);
                if (dir.kind == detail::Opened::DIRECTORY && dir.relative != rule_subject(r.url) &&
                    !authorize(s, dir.relative, r))
                    return;
                if (dir.kind == detail::Opened::DIRECTORY && http_listing(s, r) == 0) return;
            }
        }
    } else if (!opened.file) {
        opened = detail::open_confined(r.path, box);
        if (opened.kind == detail::Opened::DIRECTORY) {
            char location[LINE_SIZE * 4];
            int k = std::snprintf(location, sizeof location, "http://%s:%u/", r.host_name,
                                  static_cast<unsigned>(local_port));
            std::size_t at = k > 0 ? static_cast<std::size_t>(k) : 0;
            percent_encode(r.url, [&](std::string_view piece) {
                if (at + piece.size() + 2 < sizeof location) {
                    std::memcpy(location + at, piece.data(), piece.size());
                    at += piece.size();
                }
            });
            location[at++] = '/';
            location[at] = 0;
            http_error_response(s, STATUS_FOUND, BODY_MOVED, location, r);
            return;
        }
    }
    if (!opened.file) {
        http_error_response(s, STATUS_NOT_FOUND, BODY_NOT_FOUND, r.url, r);
        return;
    }
    reply.file = opened.file;
    if (opened.relative != rule_subject(r.url) && !authorize(s, opened.relative, r)) return;

    int row = content_type_row(r.path);
    if (row < 0) row = file_looks_binary(opened.file) ? 0 : 1;

    bool full = (http_always && is_html_row(row)) || r.method == METHOD_HEAD || !r.if_modified_since.present;
    if (!full) {
        std::optional<std::int64_t> since = parse_http_date(r.if_modified_since.text);
        // A date that cannot be read counts as no header at all.
        full = !since || opened.modified > *since;
    }
    if (!full) {
        http_header_block(s, STATUS_NOT_MODIFIED, r);
        put(s, "\n");
        return;
    }
    http_header_block(s, STATUS_OK, r);
    if (r.full_reply) {
        char date[40];
        format_http_date(opened.modified, date);
        std::string head;
        head.reserve(160);
        for (const char* piece : {header_name(H_LAST_MODIFIED), " ", static_cast<const char*>(date), "\n",
                                  header_name(H_CONTENT_TYPE), " ", major_type(content_types[row].major),
                                  content_types[row].subtype, "\n"})
            head += piece;
        if (!is_html_row(row)) {
            char size[24];
            *std::to_chars(size, size + sizeof size - 1, opened.size).ptr = 0;
            for (const char* piece : {header_name(H_CONTENT_LENGTH), " ", static_cast<const char*>(size), "\n"})
                head += piece;
        }
        head += "\n";
        put(s, head);
    }
    if (r.method == METHOD_HEAD) return;
    if (is_html_row(row) && http_hooks.include_process) {
        r.document_modified = opened.modified;
        char buffer[256];
        http_hooks.include_process(opened.file, s, buffer, sizeof buffer, r);
    } else {
        send_file(opened.file, s, 1, 0);
    }
}

void serve(int s, std::uint16_t local_port, HttpRequest& r, Reply& reply) {
    if (http_connections > http_maxcli) {
        r.status = STATUS_BUSY;
        return;
    }
    if (http_connections > http_simult) {
        // Bounded: with no other connection left to finish, none would wake it.
        kernel::alarm_set(tdisc_ms());
        kernel::event_wait(&http_connections);
        kernel::alarm_set(0);
    }

    char line[LINE_SIZE];
    VersionScan scan;
    RequestDeadline deadline;
    LineRead got = read_line(s, line, &scan);
    if (got == LineRead::failed) {
        r.status = STATUS_TIMED_OUT;
        return;
    }
    r.port_index = port_entry(local_port);
    console::log_event(s, "HTTP #%u: %s", static_cast<unsigned>(local_port), line);

    RequestResult parsed = parse_request_line(line, r);
    if (got != LineRead::ok || parsed != RequestResult::ok || r.port_index < 0 || !r.full_reply) deadline.end();
    if (got == LineRead::too_long) {
        r.full_reply = scan.found ? 1 : 0;
        bad_request(s, "Request line too long", r);
        return;
    }
    if (parsed == RequestResult::unknown_method) {
        http_error_response(s, STATUS_NOT_IMPLEMENTED, BODY_NOT_IMPLEMENTED, r.method_text, r);
        return;
    }
    if (parsed != RequestResult::ok) {
        bad_request(s, request_reason(parsed), r);
        return;
    }
    if (r.port_index < 0) {
        // The listener of this port went away while the connection waited.
        http_error_response(s, STATUS_FORBIDDEN, BODY_FORBIDDEN, nullptr, r);
        return;
    }

    if (r.full_reply) {
        for (int count = 0;; ++count) {
            LineRead h = read_line(s, line, nullptr);
            if (h == LineRead::failed) break;
            if (h == LineRead::ok && line[0] == 0) break;
            if (count >= MAX_HEADER_LINES) {
                deadline.end();
                bad_request(s, "Too many header lines", r);
                return;
            }
            // An overlong header is dropped whole rather than read cut.
            if (h == LineRead::ok) parse_header_line(line, r);
        }
        deadline.end();
        if (r.method == METHOD_POST && r.content_length > 0) {
            char body[LINE_SIZE];
            if (!read_body(s, body, r.content_length)) {
                r.status = STATUS_TIMED_OUT;
                return;
            }
            if (body[0]) {
                DecodeResult d = url_decode(body, DecodeMode::form, r.query, &r.query_length);
                if (d == DecodeResult::too_long) {
                    bad_request(s, "Query too long", r);
                    return;
                }
                if (d != DecodeResult::ok) {
                    bad_request(s, "Invalid URL", r);
                    return;
                }
                r.has_query = true;
            }
        }
    }
    set_host_name(s, r);
    answer(s, local_port, r, reply);
}

} // namespace

std::int64_t http_now() { return test_clock ? test_clock() : platform::calendar_time(); }
void http_clock_for_test(std::int64_t (*clock)()) { test_clock = clock; }

void http_header_block(int s, int status, HttpRequest& r) {
    r.status = status;
    if (!r.full_reply) return;
    char date[40];
    format_http_date(http_now(), date);
    // One piece, put together here: each reply starts with it.
    std::string head;
    head.reserve(160);
    for (const char* piece : {"HTTP/1.0 ", status_text(status), "\n", header_name(H_DATE), " ",
                              static_cast<const char*>(date), "\n", header_name(H_MIME_VERSION), " 1.0\n",
                              header_name(H_SERVER), " VEX/QUOLL\n"})
        head += piece;
    put(s, head);
}

bool http_access_allows(std::string_view subject, const HttpRequest& request) {
    return access_verdict(subject, request).allowed;
}

void http_error_response(int s, int status, int body, const char* argument, HttpRequest& r) {
    http_header_block(s, status, r);
    if (r.full_reply) {
        if (body == BODY_MOVED && argument) {
            sock_printf(s, "%s ", header_name(H_LOCATION));
            put(s, argument);
            put(s, "\n");
        }
        if (r.method != METHOD_HEAD) sock_printf(s, "%s %s%s\n", header_name(H_CONTENT_TYPE), "text/", "html");
    }
    put(s, "\n");
    if (r.method == METHOD_HEAD) return;
    std::string_view format = body_format(body);
    std::size_t at = format.find("%s");
    if (at == std::string_view::npos) {
        put(s, format);
        return;
    }
    put(s, format.substr(0, at));
    put_escaped(s, argument ? argument : "");
    put(s, format.substr(at + 2));
}

void http_serve(int s, std::uint16_t local_port) {
    sock_owner(s, kernel::current_process);
    sock_set_mode(s, 1);
    // Lines are gathered and sent together rather than one segment each,
    // and the end of the reply goes with the close.
    sock_set_flush_char(s, -1);
    // The count goes down when the socket goes, also for a process killed
    // from the console, whose stack never gets back here.
    Socket* sock = socket_lookup(s);
    if (!sock) return;
    sock->close_follows = true;
    sock->on_close = [] {
        --http_connections;
        kernel::event_signal(&http_connections, 1);
    };
    ++http_connections;
    // A reply that its peer takes nothing of for tdisc ends the connection.
    const std::uint32_t watched = detail::stall_watch_start(s, tdisc_ms());
    HttpRequest r;
    Reply reply;
    serve(s, local_port, r, reply);
    if (reply.file) std::fclose(reply.file);
    detail::write_access_log(s, local_port, r);
    http_hit_counter(-1, "tcount.dat", false, true, true);
    sock_close(s);
    detail::stall_watch_stop(s, watched);
}

void http_server_task(int s, void*, void*) {
    std::uint16_t port = 0;
    if (Socket* sock = socket_lookup(s); sock && sock->name && sock->name_length > 0) port = sock->name->port;
    http_serve(s, port);
}

} // namespace quoll::http
