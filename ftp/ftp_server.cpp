// One FTP control connection: the greeting, login, the commands and their
// replies, data connections and transfers.
#include "ftp/ftp_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "console/command.h"
#include "console/config.h"
#include "console/console.h"
#include "console/event_log.h"
#include "console/user_file.h"
#include "ftp/detail/ftp_host.h"
#include "ftp/ftp_protocol.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::ftp {

using console::log_event;

// Runs one FTP control connection from greeting to close, in the process that calls ftp_serve. The
// serve loop reads a line, refuses it if it is too long, unknown or sent too early, and hands the
// rest to run. The handlers share the FtpSession: rights and current directory from PASS, the data
// address from PORT, the listening socket from PASV, the offset from REST. A transfer checks its
// path, opens the file, makes the data connection, moves the bytes and closes what it opened.
// Failure causes travel in errno, so cleanup must not disturb it before the reply is chosen.
std::int32_t ftp_tdisc = 0;
// 0 means no limit on concurrent connections.
std::int16_t ftp_maxservers = 0;
// Counts the connections that ftp_serve has admitted; one turned away for the limit is never
// counted.
int ftp_connections = 0;

namespace {

using namespace sock;

constexpr const char* VERSION = "QUOLL (8088)";
// One byte more than the longest line, for the terminator: 511 + 1 = 512.
constexpr int LINE_BUFFER = FTP_LINE_MAX + 1;
// Used in both directions by user_lookup: the challenge goes in and the permission string comes
// out.
constexpr int LOGIN_BUFFER = 128;
constexpr int MESSAGE_LINE = 128;
constexpr int RESUME_LINE = 40;
// Resolved paths longer than this are refused: no host takes them anyway.
constexpr std::size_t PATH_LIMIT = 1024;
// Buffer size for ASCII sending; the file is read in halves of it, because line end conversion can
// double the data.
constexpr std::uint16_t CHUNK = 4096;

std::int64_t (*test_clock)() = nullptr;
std::uint32_t (*test_challenge)() = nullptr;

// A refused password is answered only after this pause, which holds that
// connection alone; this many refusals end the connection.
constexpr std::uint32_t FAILED_LOGIN_PAUSE_MS = 1000;
// Counted over the whole connection: neither a new USER nor a successful login sets the count
// back.
constexpr int MAX_FAILED_LOGINS = 3;
std::uint32_t failed_login_pause_ms = FAILED_LOGIN_PAUSE_MS;

std::int64_t now() { return test_clock ? test_clock() : platform::calendar_time(); }

// The login challenge: unguessable, so that an answer seen once is of no use
// on another login.
std::uint32_t new_challenge() {
    if (test_challenge) return test_challenge();
    std::uint32_t value = 0;
    if (platform::random_fill(&value, sizeof value)) return value;
    // The host always has a source; should it fail, the value still
    // changes from one login to the next.
    static std::uint32_t turn = 0;
    console::log_event(-1, "FTP: no random source for the login challenge");
    // The counter changes with each call, so two logins within the same clock tick still get
    // different inputs.
    return (kernel::clock_ms() * 2654435761u) ^ (++turn * 40503u) ^ static_cast<std::uint32_t>(now());
}

std::tm local_now() {
    std::time_t t = static_cast<std::time_t>(now());
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

// A reply of any length: quoted paths and names come from outside, so the
// text is built here and sent whole rather than through the formatted area.
void say(int s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(int s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::optional<std::string> text = format_text(format, args);
    va_end(args);
    if (text) sock_puts(s, text->c_str());
}

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failure and this.
const char* error_text_now() { return sock::error_text(errno); }

// Unlike the wait for a command, a data connection is limited even when ftp_tdisc is 0: the
// default limit applies then.
std::uint32_t data_limit_ms() {
    return ftp_tdisc > 0 ? static_cast<std::uint32_t>(ftp_tdisc) * 1000u : FTP_DATA_LIMIT_MS;
}

// With ftp_tdisc at 0 this sets no alarm, so a silent client may keep its control connection open.
void arm_idle_alarm() { kernel::alarm_set(ftp_tdisc > 0 ? static_cast<std::uint32_t>(ftp_tdisc) * 1000u : 0); }

// Runs between a failed wait and the reply that explains it, so errno must come through unchanged;
// data_failed tells a timeout from a reset by it.
void alarm_off() {
    int saved = errno;
    kernel::alarm_set(0);
    errno = saved;
}

// Accepts a record up to 8 bytes shorter than the full structure. A null record or another address
// family gives false, and the caller then keeps its default address.
bool internet_record(const SocketAddressRecord* r, std::uint16_t length) {
    return r && length >= sizeof(SocketAddressRecord) - 8 && r->family == AF_INTERNET;
}

// ---- Default data connections: TCP ---------------------------------------------------

int tcp_passive_open(std::uint16_t* port) {
    int s = sock_create(AF_INTERNET, 0, 0);
    if (s < 0) return -1;
    // A backlog of one: a connection from a stranger is closed and the
    // socket goes on listening for the client's.
    if (sock_listen(s, 1) != 0) {
        sock_close(s);
        return -1;
    }
    // The socket was never bound to a chosen port, so the number to announce is read back from its
    // name after the listen.
    Socket* sock = socket_lookup(s);
    *port = sock && sock->name ? sock->name->port : 0;
    return s;
}

int tcp_passive_accept(int listener, ip::IpAddress* peer) {
    SocketAddressRecord r;
    int length = sizeof r;
    int c = sock_accept(listener, &r, &length);
    if (c < 0) return -1;
    *peer = r.address;
    return c;
}

int tcp_active_connect(ip::SocketAddress to) {
    int s = sock_create(AF_INTERNET, 0, 0);
    if (s < 0) return -1;
    SocketAddressRecord from;
    from.port = 20;
    // Port 20 may be taken by another transfer to the same client; then any.
    sock_bind(s, &from, sizeof from);
    SocketAddressRecord r;
    r.address = to.address;
    r.port = to.port;
    if (sock_connect(s, &r, sizeof r) != 0) {
        // The close may change errno, and the caller needs the cause of the failed connect.
        int saved = errno;
        sock_close(s);
        errno = saved;
        return -1;
    }
    return s;
}

// The idle limit of a transfer: the alarm is set again as data moves, but
// at most once a second rather than for every block.
struct IdleAlarm {
    std::uint32_t armed_at = 0;
    bool armed = false;
    // Call this before each blocking step of a transfer. It restarts the full limit, so a slow
    // transfer goes on as long as data keeps moving.
    void touch() {
        std::uint32_t now_ms = kernel::clock_ms();
        std::uint32_t limit = data_limit_ms();
        // The alarm is renewed after a quarter of the limit, at most a second: a limit of 2000 ms
        // gives 500 ms, one of 10000 ms gives 1000 ms. A short limit therefore cannot run out
        // between two renewals while data flows.
        std::uint32_t every = limit / 4 < 1000 ? limit / 4 : 1000;
        // Unsigned subtraction gives the right interval even when the millisecond clock wraps
        // round.
        if (armed && now_ms - armed_at < every) return;
        kernel::alarm_set(limit);
        armed_at = now_ms;
        armed = true;
    }
    // Clears the alarm on every way out of a transfer loop, error returns included, and keeps
    // errno for the caller's reply.
    ~IdleAlarm() { alarm_off(); }
};

// ---- The session --------------------------------------------------------------------

struct Connection {
    // Refers to the session that ftp_serve owns; it must outlive this object.
    FtpSession& s;
    int c; // the control socket

    void reply(const char* text) { sock_puts(c, text); }

    // Two checks must agree. permission_check compares the path text with the granted trees, and
    // host_confined then resolves the path on the host, so a link inside a granted tree cannot
    // lead out of it. The host is asked about existence only for operations whose answer depends
    // on it.
    bool allowed(int op, const std::string& path) {
        if (path.size() > PATH_LIMIT) return false;
        bool exists = check_needs_existence(op) && detail::host_exists(path);
        Permission p = permission_check(op, s.perms, path, exists);
        return p.allowed && detail::host_confined(path, p.tree);
    }

    // Resolved against cwd, else (for an absolute argument) against home.
    std::optional<std::string> read_path(std::string_view argument) {
        std::string path = resolve_path(s.cwd, argument);
        if (allowed(CHECK_READ, path)) return path;
        // The second attempt lets clients treat their home as the top: with home "/pub", a refused
        // "/docs" is tried as "/pub/docs", and a refused "/" as "/pub". The result passes the same
        // read check.
        if (!argument.empty() && argument[0] == '/') {
            path = resolve_path(home_directory(s.perms), argument.substr(1));
            if (allowed(CHECK_READ, path)) return path;
        }
        return std::nullopt;
    }

    // Sends the file as continuation lines, marked by the '-' after the code. The caller must
    // follow with a line of the same code and a blank, or the client keeps waiting for the end of
    // the reply. If the file cannot be opened, nothing is sent.
    void send_message_file(const std::string& name, int code, int size) {
        std::FILE* f = console::file_open_guarded(name.c_str(), "rt");
        if (!f) return;
        std::vector<char> line(static_cast<std::size_t>(size));
        while (console::file_read_line(f, line.data(), size)) say(c, "%d- %s\n", code, line.data());
        std::fclose(f);
    }

    // May be called at any time: -1 means that no passive socket is open, and it is also what
    // selects an active connection in open_data.
    void close_passive() {
        if (s.data != -1) sock_close(s.data);
        s.data = -1;
    }

    void close_file() {
        // The stream must be closed before its buffer is released: stor hands file_buffer to
        // setvbuf, and fclose still writes out what is left in it.
        if (s.file) std::fclose(s.file);
        s.file = nullptr;
        s.file_buffer.reset();
    }

    // Ends a transfer: the file, the data connection and the passive socket.
    void finish(int conn) {
        close_file();
        if (conn != -1) sock_close(conn);
        close_passive();
    }

    // Waits for the client's own connection on the passive socket.
    int passive_wait() {
        // Set once, outside the loop, so refused strangers do not lengthen the wait for the real
        // client.
        kernel::alarm_set(data_limit_ms());
        int conn = -1;
        for (;;) {
            ip::IpAddress peer = 0;
            conn = ftp_data_hooks.passive_accept(s.data, &peer);
            // Only the host at the other end of the control connection may take the data
            // connection; others are closed and the wait goes on.
            if (conn < 0 || peer == s.peer_address) break;
            log_event(c, "PASV connection from %s refused", ip::format_ip_address(peer));
            sock_close(conn);
            conn = -1;
        }
        alarm_off();
        return conn;
    }

    // Must run before any cleanup that could change errno, as it chooses the reply from it.
    void data_failed() {
        reply(errno == ERR_ALARM ? "425 Data connection timed out\n" : "425 Data connection reset\n");
    }

    // The data connection of a transfer, with the 150 reply; -1 when it
    // cannot be made (the reply has been sent and the file closed).
    int open_data(const char* name, const std::string& path, const char* third) {
        int conn;
        // The order of steps depends on the mode. In active mode the 150 goes out before the
        // connect, in passive mode only after the client's connection has been accepted. A passive
        // failure therefore gives the 425 without a 150 before it.
        if (s.data == -1) {
            say(c, "150 Opening data connection for %s %s %s\n", name, path.c_str(), third);
            kernel::alarm_set(data_limit_ms());
            conn = ftp_data_hooks.active_connect(s.port);
            alarm_off();
            if (conn < 0) {
                // The reply comes before finish, whose closes might change errno.
                data_failed();
                finish(-1);
                return -1;
            }
        } else {
            conn = passive_wait();
            if (conn < 0) {
                data_failed();
                finish(-1);
                return -1;
            }
            say(c, "150 Opening data connection for %s %s %s\n", name, path.c_str(), third);
        }
        return conn;
    }

    // Sends the open file from where it stands; ASCII turns "\n" into CR LF.
    long send_data(int conn) {
        sock_set_mode(conn, 0);
        // Counts bytes as sent, with the added CRs. The caller only tests for a negative result,
        // which means a read or send failure.
        long total = 0;
        bool ascii = s.type == 0;
        IdleAlarm idle;
        for (;;) {
            if (!ascii) {
                // Nothing shows the block size of an image transfer.
                kernel::PacketBuffer* chain = file_read_chain(s.file, SEND_BLOCK);
                const std::uint32_t got = chain ? chain_bytes(chain) : 0;
                // No data means either the end of the file or a read error, and ferror tells them
                // apart.
                if (got == 0) {
                    if (std::ferror(s.file)) total = -1;
                    break;
                }
                idle.touch();
                if (sock_send_chain(conn, chain, 0, nullptr, 0) < 0) return -1;
                total += static_cast<long>(got);
                continue;
            }
            kernel::PacketBuffer* b = kernel::buffer_alloc_wait(CHUNK);
            // Half the buffer, for the worst case: 2048 bytes that are all "\n" become 4096 bytes,
            // exactly CHUNK.
            char raw[CHUNK / 2];
            const std::size_t got = std::fread(raw, 1, sizeof raw, s.file);
            std::size_t n = 0;
            for (std::size_t i = 0; i < got; ++i) {
                // Each "\n" gets a CR, whatever byte comes before it in the file.
                if (raw[i] == '\n') b->data[n++] = '\r';
                b->data[n++] = static_cast<std::uint8_t>(raw[i]);
            }
            if (n == 0) {
                // This buffer never reaches sock_send_chain, so it has to be freed here.
                kernel::buffer_free(b);
                if (std::ferror(s.file)) {
                    platform::critical_error_check(s.file, false);
                    total = -1;
                }
                break;
            }
            b->count = static_cast<std::uint16_t>(n);
            idle.touch();
            int r = sock_send_chain(conn, b, 0, nullptr, 0);
            if (r < 0) return -1;
            total += static_cast<long>(n);
        }
        return total;
    }

    // Receives into the open file until the data connection ends; ASCII
    // turns CR LF (and a lone CR) into "\n".
    long receive_data(int conn) {
        sock_set_mode(conn, 0);
        Socket* sock = socket_lookup(conn);
        // A local pipe ends only by its writer's going; for TCP that would be a reset.
        bool pipe = sock && sock->type == TYPE_LOCAL_STREAM;
        bool ascii = s.type == 0;
        // Kept outside the loops, so a CR at the end of one buffer and its LF at the start of the
        // next still count as one line end.
        bool after_cr = false;
        long total = 0;
        IdleAlarm idle;
        for (;;) {
            kernel::PacketBuffer* b = nullptr;
            idle.touch();
            int r = sock_recv_chain(conn, &b, 0, nullptr, nullptr);
            // A return of 0 is the regular end. On a local pipe, the writer's going shows up as an
            // error and is also taken as the end of the file.
            if (r == 0 || (r < 0 && pipe && errno == ERR_NOT_CONNECTED)) {
                kernel::chain_free(b);
                break;
            }
            if (r < 0) {
                kernel::chain_free(b);
                return -1;
            }
            for (kernel::PacketBuffer* p = b; p; p = p->next) {
                std::size_t n = p->count;
                if (ascii) {
                    std::size_t k = 0;
                    for (std::size_t i = 0; i < p->count; ++i) {
                        std::uint8_t ch = p->data[i];
                        // The CR has already been written as "\n", so the LF after it is dropped:
                        // "a\r\nb\rc" is stored as "a\nb\nc".
                        if (after_cr && ch == '\n') {
                            after_cr = false;
                            continue;
                        }
                        after_cr = ch == '\r';
                        // Converting in place works because k never runs ahead of i: each input
                        // byte yields at most one output byte.
                        p->data[k++] = after_cr ? '\n' : ch;
                    }
                    n = k;
                }
                if (n && std::fwrite(p->data, 1, n, s.file) != n) {
                    platform::critical_error_check(s.file, true);
                    kernel::chain_free(b);
                    return -1;
                }
            }
            // Counts bytes received, before any line end conversion, so it can exceed what went
            // into the file.
            total += r;
            kernel::chain_free(b);
        }
        return total;
    }

    // Checks and takes a restart offset; false (after the 425) when it is
    // negative, past the end of the file or the seek fails.
    bool seek_restart(std::int64_t offset) {
        long length = file_length(s.file);
        // An offset equal to the length is accepted and leaves nothing to skip past. A negative
        // one also stands for a REST value that overflowed.
        if (offset < 0 || length < 0 || offset > length ||
            std::fseek(s.file, static_cast<long>(offset), SEEK_SET) != 0) {
            reply("425 Bad restart offset\n");
            return false;
        }
        return true;
    }

    // RSME: the offset and optional sum the client sends on the control line.
    bool resume_position(int conn) {
        // The line holds an offset and perhaps a sum, such as "4096 12345". It arrives on the
        // control connection after the data connection is open, so every refusal here must also
        // shut the data connection down.
        char line[RESUME_LINE];
        kernel::alarm_set(data_limit_ms());
        int n = sock_get_line(c, line, sizeof line);
        alarm_off();
        if (n < 0) {
            data_failed();
            sock_shutdown(conn, 2);
            return false;
        }
        char* end = nullptr;
        // strtoll reports overflow only through errno, so an old value has to be cleared first.
        errno = 0;
        long long offset = std::strtoll(line, &end, 10);
        // An overflowing offset is turned into one that the range check below refuses.
        if (errno == ERANGE) offset = -1;
        while (*end == ' ') ++end;
        bool with_sum = *end >= '0' && *end <= '9';
        long length = file_length(s.file);
        if (offset < 0 || length < 0 || offset > length) {
            reply("425 Bad restart offset\n");
            sock_shutdown(conn, 2);
            return false;
        }
        if (with_sum) {
            unsigned long sum = std::strtoul(end, nullptr, 10);
            // The sum covers the part before the offset that the client says it already has; a
            // difference means its copy is not the start of this file. On a match no seek follows:
            // sending starts where file_checksum leaves the file.
            if (file_checksum(s.file, static_cast<long>(offset)) != static_cast<std::uint32_t>(sum)) {
                reply("425 Bad checksum\n");
                sock_shutdown(conn, 1);
                return false;
            }
            return true;
        }
        if (std::fseek(s.file, static_cast<long>(offset), SEEK_SET) != 0) {
            reply("425 Data connection reset\n");
            sock_shutdown(conn, 2);
            return false;
        }
        return true;
    }

    // Sends s.file, which the caller has opened, and leaves it closed on every path. With resume
    // set, the start comes from the client's control line; otherwise a nonzero restart gives it.
    void send_steps(const char* name, const std::string& path, bool resume, std::int64_t restart) {
        char third[40];
        long length = file_length(s.file);
        // The file starts from its beginning unless an offset moves it; callers may have read from
        // it already, as retr does in its binary check.
        std::rewind(s.file);
        std::snprintf(third, sizeof third, "(%lu bytes)", static_cast<unsigned long>(length < 0 ? 0 : length));
        int conn = open_data(name, path, third);
        // open_data has already replied and cleaned up.
        if (conn < 0) return;
        bool go = true;
        if (resume) {
            go = resume_position(conn);
        } else if (restart != 0 && !seek_restart(restart)) {
            sock_shutdown(conn, 2);
            go = false;
        }
        if (go) {
            if (send_data(conn) < 0) {
                // Comes before the shutdown, while errno still holds the cause left by send_data.
                data_failed();
                sock_shutdown(conn, 2);
            } else {
                reply("226 File sent OK\n");
            }
        }
        finish(conn);
    }

    void receive_steps(const char* name, const std::string& path, bool rput, std::int64_t restart) {
        int conn = open_data(name, path, "");
        if (conn < 0) return;
        bool go = true;
        if (rput) {
            // For RPUT the client is told the size and sum of what is already stored, so it can
            // compare them with its own copy and send the remainder.
            long size = file_length(s.file);
            if (size < 0) size = 0;
            std::uint32_t sum = file_checksum(s.file, size);
            say(c, "%ld %lu\n", size, static_cast<unsigned long>(sum));
            // Summing has moved the file position; new data belongs after the last byte.
            std::fseek(s.file, 0, SEEK_END);
        } else if (restart != 0 && !seek_restart(restart)) {
            sock_shutdown(conn, 2);
            go = false;
        }
        if (go) {
            long n = receive_data(conn);
            // Taken at once, because the calls that follow may overwrite errno.
            int error = errno;
            // Data may still sit in the stream's buffer. Flushing before the reply lets a full
            // disk be reported as a 552 rather than hidden behind a 226.
            if (n >= 0 && std::fflush(s.file) != 0) {
                n = -1;
                error = errno;
            }
            if (n < 0) {
                if (error == ERR_ALARM) reply("425 Data connection timed out\n");
                else say(c, "552 Write error: %s\n", sock::error_text(error));
                sock_shutdown(conn, 2);
            } else {
                reply("226 File received OK\n");
            }
        }
        // Not done through finish, because the result of the file's close is looked at here. The
        // order is the same, though: the stream goes before its buffer.
        sock_close(conn);
        close_passive();
        if (s.file && std::fclose(s.file) != 0) log_event(c, "close failed: %s", path.c_str());
        s.file = nullptr;
        s.file_buffer.reset();
    }

    // ---- Commands ---------------------------------------------------------------------

    void user(std::string_view argument) {
        // A new USER ends the login in force: its rights and directory go at once, so nothing of
        // the earlier user remains if the next PASS fails.
        s.has_user = true;
        s.user.assign(argument);
        s.logged_in = false;
        s.perms.clear();
        s.cwd.clear();
        char buffer[LOGIN_BUFFER] = {};
        int anonymous = 1;
        // This lookup with an empty password only finds out whether the name is an anonymous one;
        // what it puts into the buffer is not used.
        if (console::user_lookup(s.user.c_str(), "", buffer, sizeof buffer, &anonymous, "ftpperm") != -1 && anonymous)
            reply("331- Anonymous login OK. Please give e-mail address as password!\n");
        s.challenge = new_challenge();
        say(c, "331 Enter PASS command [%lx]\n", static_cast<unsigned long>(s.challenge));
    }

    // A refused password: the 550 after the pause; false (after the 421)
    // when the connection has had too many.
    bool refused_login() {
        // The pause comes before the reply, so the client cannot learn of the refusal early. Only
        // this process sleeps; other connections carry on.
        kernel::process_sleep(failed_login_pause_ms);
        reply("550 Permission denied\n");
        // The first two refusals return true and allow another attempt; the third ends the
        // connection.
        if (++s.failed_logins < MAX_FAILED_LOGINS) return true;
        log_event(c, "too many failed logins, closed");
        reply("421 Too many failed logins\n");
        return false;
    }

    bool pass(std::string_view argument) {
        if (!s.has_user) {
            reply("503 Login with USER first.\n");
            return true;
        }
        char buffer[LOGIN_BUFFER] = {};
        // The challenge goes in lowest byte first: 0x11223344 is stored as 44 33 22 11.
        // user_lookup then overwrites the buffer with the permission string.
        buffer[0] = static_cast<char>(s.challenge);
        buffer[1] = static_cast<char>(s.challenge >> 8);
        buffer[2] = static_cast<char>(s.challenge >> 16);
        buffer[3] = static_cast<char>(s.challenge >> 24);
        int anonymous = 0;
        std::string password(argument);
        std::int32_t r = console::user_lookup(s.user.c_str(), password.c_str(), buffer, sizeof buffer, &anonymous,
                                              "ftpperm");
        // The password goes no further than the check.
        std::fill(password.begin(), password.end(), '\0');
        if (r == -1) return refused_login();
        // Makes sure the text ends within the buffer before it is copied into perms.
        buffer[sizeof buffer - 1] = 0;
        s.perms = buffer;
        s.cwd = home_directory(s.perms);
        s.logged_in = true;
        std::string home = s.cwd;
        // With home "/" this leaves an empty string, so the name becomes "/message.ftp" and not
        // "//message.ftp".
        if (!home.empty() && home.back() == '/') home.pop_back();
        // Sent ahead of the final 230 line, which closes the reply that these lines open.
        send_message_file(home + "/message.ftp", 230, MESSAGE_LINE);
        if (anonymous) reply("230 Logged in as anonymous, restrictions apply\n");
        else say(c, "230 %s logged in\n", s.user.c_str());
        // An anonymous user's typed ID is often a password by mistake: not logged.
        log_event(c, "%s logged in", s.user.c_str());
        return true;
    }

    void type(std::string_view argument) {
        std::string arg(argument);
        char t = arg.empty() ? 0 : arg[0];
        if (t == 'A' || t == 'a' || t == 'I' || t == 'i' || t == 'B' || t == 'b') {
            // Transfers only ask whether the type is 0 (ASCII). Types 1 and 2 both move bytes
            // unchanged.
            s.type = (t == 'A' || t == 'a') ? 0 : 1;
            say(c, "200 Type %s OK\n", arg.c_str());
        } else if (t == 'L' || t == 'l') {
            std::size_t space = arg.find(' ');
            // Looks at the single character after the first blank, so "L 8" is accepted while "L"
            // and "L 7" get the 501.
            if (space != std::string::npos && space + 1 < arg.size() && arg[space + 1] == '8') {
                s.type = 2;
                s.bytesize = 8;
                say(c, "200 Type %s OK\n", arg.c_str() + space + 1);
            } else {
                reply("501 Only logical bytesize 8 supported\n");
            }
        } else {
            say(c, "501 Unknown type \"%s\"\n", arg.c_str());
        }
    }

    void list(int command, std::string_view argument) {
        std::optional<std::string> path = read_path(argument);
        if (!path) {
            reply("550 Permission denied\n");
            return;
        }
        // The whole listing is built in a temporary file before any data connection exists.
        // Failures can then still be answered with a 553, and the rest runs like the sending of an
        // ordinary file.
        std::FILE* f = detail::build_listing(*path, command == OP_LIST, local_now().tm_year + 1900);
        if (!f) {
            say(c, "553 Can't read directory \"%s\": %s\n", path->c_str(), error_text_now());
            return;
        }
        // A file left from before must be closed before s.file is overwritten, or its stream would
        // be lost.
        close_file();
        s.file = f;
        send_steps(command == OP_LIST ? "LIST" : "NLST", *path, false, 0);
    }

    void cwd(int command, std::string_view argument) {
        std::optional<std::string> path = read_path(command == OP_CDUP ? std::string_view("..") : argument);
        if (!path) {
            reply("550 Permission denied\n");
            return;
        }
        const std::string& p = *path;
        // A top directory, "/" or a drive such as "C:/", is accepted even when the host has no
        // directory to show for it.
        bool root = p == "/" || (p.size() == 3 && p[1] == ':' && p[2] == '/');
        detail::Kind kind = detail::host_kind(p);
        if (!root && kind == detail::Kind::missing) {
            // The reason comes from the errno that the failed stat in host_kind left behind.
            say(c, "553 Can't read directory \"%s\": %s\n", p.c_str(), error_text_now());
            return;
        }
        if (kind == detail::Kind::file) {
            say(c, "550 Not a directory: %s\n", p.c_str());
            return;
        }
        if (kind != detail::Kind::directory && !root) {
            // Here the stat succeeded, so errno says nothing useful and the reason is given
            // explicitly.
            say(c, "553 Can't read directory \"%s\": %s\n", p.c_str(), sock::error_text(ENOTDIR));
            return;
        }
        // Set only after every check has passed, so a failed CWD leaves the session where it was.
        s.cwd = p;
        std::string desc = p;
        if (!desc.empty() && desc.back() == '/') desc.pop_back();
        send_message_file(desc + "/desc.ftp", 250, MESSAGE_LINE);
        say(c, "250 %s command successful\n", ftp_commands[command].name);
    }

    void dele(std::string_view argument) {
        // Resolved against the current directory alone. The second attempt below home that
        // read_path makes is for reading only, so a delete never falls on a path other than the
        // one resolved here.
        std::string path = resolve_path(s.cwd, argument);
        if (!allowed(CHECK_DELETE, path)) {
            reply("550 Permission denied\n");
            return;
        }
        if (platform::file_delete(path) != 0) {
            say(c, "550 Delete failed: %s\n", error_text_now());
            return;
        }
        log_event(c, "DELE %s", path.c_str());
        reply("250 DELE command successful\n");
    }

    void mkd(std::string_view argument) {
        std::string path = resolve_path(s.cwd, argument);
        if (!allowed(CHECK_MKDIR, path)) {
            reply("550 Permission denied\n");
            return;
        }
        // A refusal by the host, for instance because the name exists, is reported with the host's
        // own reason.
        if (platform::directory_make(path) != 0) {
            say(c, "553 Can't create \"%s\": %s\n", path.c_str(), error_text_now());
            return;
        }
        log_event(c, "MKD %s", path.c_str());
        reply("200 MKD ok\n");
    }

    void rmd(int command, std::string_view argument) {
        std::string path = resolve_path(s.cwd, argument);
        if (!allowed(CHECK_RMDIR, path)) {
            reply("550 Permission denied\n");
            return;
        }
        if (platform::directory_remove(path) != 0) {
            say(c, "550 Delete failed: %s\n", error_text_now());
            return;
        }
        log_event(c, "RMD %s", path.c_str());
        say(c, "250 %s command successful\n", ftp_commands[command].name);
    }

    void help() {
        for (const std::string& line : help_lines(console::host_name ? console::host_name : "")) sock_puts(c, line.c_str());
    }

    void retr(int command, std::string_view argument) {
        // The offset is taken and cleared before anything can fail, so it applies to this command
        // only, even if the command is refused.
        std::int64_t restart = s.restart;
        s.restart = 0;
        std::optional<std::string> path = read_path(argument);
        if (!path) {
            reply("550 Permission denied\n");
            return;
        }
        std::FILE* f = console::file_open_guarded(path->c_str(), s.type == 0 ? "rt" : "rb");
        struct stat st {};
        // The open stream itself is examined, not the path, so the answer is about the very file
        // that would be sent. Opening a directory for reading can succeed on the host, hence the
        // test for a regular file; errno is then set to give the reply a reason.
        if (f && (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
            std::fclose(f);
            f = nullptr;
            errno = EISDIR;
        }
        if (!f) {
            say(c, "550 Can't read file \"%s\": %s\n", path->c_str(), error_text_now());
            return;
        }
        close_file();
        s.file = f;
        const char* name = ftp_commands[command].name;
        log_event(c, "%s %s", name, path->c_str());
        if (s.type == 0 && file_looks_binary(f))
            say(c, "150-Warning: type is ASCII and %s appears to be binary\n", path->c_str());
        // RSME gets its offset from the control line during the transfer, so a REST before it has
        // no effect.
        send_steps(name, *path, command == OP_RSME, command == OP_RSME ? 0 : restart);
    }

    void stor(int command, std::string_view argument) {
        std::int64_t restart = s.restart;
        s.restart = 0;
        std::string path = resolve_path(s.cwd, argument);
        bool ascii = s.type == 0;
        const char* mode;
        // The write right is needed except for a plain STOR, which may also pass with the create
        // right. A restart or an append changes an existing file, so the create right is not
        // enough for them.
        int check = CHECK_WRITE;
        if (restart != 0) {
            // Opens without truncating, as the part before the offset must survive, and fails if
            // the file does not exist.
            mode = ascii ? "rt+" : "rb+";
        } else if (command == OP_STOR) {
            check = CHECK_STORE;
            mode = ascii ? "wt" : "wb";
        } else {
            mode = ascii ? "at+" : "ab+";
        }
        if (!allowed(check, path)) {
            reply("550 Permission denied\n");
            return;
        }
        // Create-only rights make a new file and never open an old one.
        if (check == CHECK_STORE) {
            // Asks whether the user could also write to an existing file here. If not, the
            // exclusive mode makes the open itself fail when the name has appeared since the check
            // in allowed.
            Permission p = permission_check(CHECK_WRITE, s.perms, path, true);
            if (!p.allowed) mode = ascii ? "wtx" : "wbx";
        }
        std::FILE* f = console::file_open_guarded(path.c_str(), mode);
        struct stat st {};
        if (f && (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
            std::fclose(f);
            f = nullptr;
            errno = EISDIR;
        }
        if (!f) {
            say(c, "553 Can't create \"%s\": %s\n", path.c_str(), error_text_now());
            return;
        }
        close_file();
        s.file = f;
        // A received file comes a segment at a time: one host call per
        // 64 KiB of it rather than per 4 KiB (the stream's own buffer).
        s.file_buffer.reset(new char[SEND_BLOCK]);
        // The C library requires this before any other operation on the stream, and the buffer
        // must stay allocated until the stream is closed.
        std::setvbuf(f, s.file_buffer.get(), _IOFBF, SEND_BLOCK);
        const char* name = ftp_commands[command].name;
        log_event(c, "%s %s", name, path.c_str());
        receive_steps(name, path, command == OP_RPUT, command == OP_RPUT ? 0 : restart);
    }

    void port(std::string_view argument) {
        std::optional<ip::SocketAddress> to = parse_port_argument(argument);
        if (!to) {
            reply("501 Bad port syntax\n");
            return;
        }
        // Data goes only back to the client itself, never to a third party.
        if (to->address == 0 || to->address != s.peer_address || to->port < 1024) {
            reply("504 Port not allowed\n");
            return;
        }
        // An open passive socket would take precedence in open_data, so it has to go for the new
        // address to count.
        close_passive();
        s.port = *to;
        reply("200 Port command okay\n");
    }

    void pasv() {
        // Each PASV replaces the previous listener, so a session holds at most one.
        close_passive();
        std::uint16_t port = 0;
        int p = ftp_data_hooks.passive_open(&port);
        if (p < 0) {
            reply("425 Can't open passive connection\n");
            return;
        }
        s.data = p;
        // Announces the address at which the client reached the control connection, together with
        // the new listener's port.
        sock_puts(c, format_passive_reply(s.local_address, port).c_str());
    }

    void size(std::string_view argument) {
        std::optional<std::string> path = read_path(argument);
        if (!path) {
            reply("550 Permission denied\n");
            return;
        }
        detail::Kind kind = detail::host_kind(*path);
        // Only a regular file is opened. If the open fails although the file exists, the answer is
        // the "not a plain file" reply below.
        std::FILE* f = kind == detail::Kind::file ? console::file_open_guarded(path->c_str(), "rb") : nullptr;
        if (f) {
            long length = file_length(f);
            std::fclose(f);
            say(c, "213 %lu\n", static_cast<unsigned long>(length < 0 ? 0 : length));
        } else if (kind != detail::Kind::missing) {
            say(c, "550 %s: not a plain file\n", path->c_str());
        } else {
            say(c, "550 %s: No such file\n", path->c_str());
        }
    }

    void rest(std::string_view argument) {
        std::string arg(argument);
        say(c, "350 Restart at %s; send STOR or RETR or APPE next\n", arg.c_str());
        errno = 0;
        long long value = std::strtoll(arg.c_str(), nullptr, 10);
        // An overflowing value becomes -1, which still counts as a restart. stor then opens
        // without truncating, and seek_restart refuses the offset, so the old file stays intact.
        // Text without a number gives 0, meaning no restart.
        s.restart = errno == ERANGE ? -1 : value;
    }

    // Runs one command; false when the connection is to end.
    bool run(int command, std::string_view argument) {
        switch (command) {
        case OP_USER: user(argument); break;
        case OP_PASS: return pass(argument);
        case OP_ACCT:
        case OP_XLZW: reply("502 Command not yet implemented\n"); break;
        case OP_TYPE: type(argument); break;
        case OP_LIST:
        // A listing uses up a pending REST, so the offset cannot reach a later RETR or STOR.
        case OP_NLST: s.restart = 0; list(command, argument); break;
        case OP_CWD:
        case OP_CDUP: cwd(command, argument); break;
        case OP_PWD:
        case OP_XPWD: say(c, "257 \"%s\" is current directory\n", s.cwd.c_str()); break;
        case OP_DELE: dele(argument); break;
        case OP_MKD:
        case OP_XMKD: mkd(argument); break;
        case OP_RMD:
        case OP_XRMD: rmd(command, argument); break;
        case OP_HELP: help(); break;
        case OP_QUIT: reply("221 Goodbye!\n"); return false;
        case OP_RETR:
        case OP_RSME: retr(command, argument); break;
        case OP_STOR:
        case OP_APPE:
        case OP_RPUT: stor(command, argument); break;
        case OP_PORT: port(argument); break;
        case OP_PASV: pasv(); break;
        case OP_STRU:
            // Only the first letter counts: file structure is accepted, and so is stream mode
            // below, since these are the only forms the transfer code handles.
            reply(!argument.empty() && (argument[0] == 'f' || argument[0] == 'F') ? "200 Ok\n"
                                                                                 : "500 Unsupported command or option\n");
            break;
        case OP_MODE:
            reply(!argument.empty() && (argument[0] == 's' || argument[0] == 'S') ? "200 Ok\n"
                                                                                 : "500 Unsupported command or option\n");
            break;
        case OP_NOOP: reply("200 Ok\n"); break;
        case OP_SYST: say(c, "215 %s Type: L8 Version: %s\n", "UNIX", "VEX QUOLL"); break;
        case OP_SIZE: size(argument); break;
        case OP_REST: rest(argument); break;
        default: reply("500 Unknown command\n"); break;
        }
        return true;
    }

    // The rest of an overlong line, up to its end; false when the connection
    // went meanwhile.
    bool drain_line() {
        // One alarm covers the whole rest of the line, so a client cannot hold the connection by
        // sending single characters of an endless line.
        arm_idle_alarm();
        int ch;
        while ((ch = sock_get_char(c)) >= 0 && ch != '\n') {}
        alarm_off();
        return ch == '\n';
    }

    void serve() {
        char line[LINE_BUFFER];
        for (;;) {
            arm_idle_alarm();
            int n = sock_get_line(c, line, sizeof line);
            alarm_off();
            if (n < 0) break;
            // 511 bytes without a line end mean the buffer is full and the line goes on. Without
            // this test its remainder would be read as the next command.
            if (n == FTP_LINE_MAX && line[n - 1] != '\n') {
                // Never run in pieces: the whole line is refused.
                if (!drain_line()) break;
                reply("500 Command line too long\n");
                continue;
            }
            if (n == 0) {
                reply("500 Unknown command\n");
                continue;
            }
            // The argument points into line, so it is valid only until the next line is read.
            CommandLine cl = parse_command_line(std::string_view(line, std::strlen(line)));
            if (cl.command < 0) {
                reply("500 Unknown command\n");
                continue;
            }
            // The table decides what may run before login, so a new command stays closed until its
            // row says otherwise.
            if (!s.logged_in && !ftp_commands[cl.command].before_login) {
                reply("530 Please log in with USER and PASS\n");
                continue;
            }
            if (!run(cl.command, cl.argument)) break;
        }
        std::memset(line, 0, sizeof line);
    }
};

void greet(int c) {
    const char* host = console::host_name ? console::host_name : "";
    // The '-' after 220 opens a reply of several lines; the last line, with a blank in that place,
    // ends it. The message file's lines must stay between the two.
    say(c, "220- %s, Q*U*O*L*L FTP version %s\n", host, VERSION);
    std::FILE* f = console::file_open_guarded(console::path_setting(console::FTPMOTD), "rt");
    if (f) {
        char line[LINE_BUFFER];
        while (console::file_read_line(f, line, sizeof line)) say(c, "%d- %s\n", 220, line);
        std::fclose(f);
    }
    say(c, "220  Ready on %s\n", time_text(local_now()).c_str());
}

} // namespace

FtpDataHooks ftp_data_hooks = {tcp_passive_open, tcp_passive_accept, tcp_active_connect};

// Puts back all three TCP functions together, as passive_open and passive_accept have to fit each
// other.
void ftp_data_hooks_reset() { ftp_data_hooks = {tcp_passive_open, tcp_passive_accept, tcp_active_connect}; }

void ftp_clock_for_test(std::int64_t (*clock)()) { test_clock = clock; }
void ftp_challenge_for_test(std::uint32_t (*challenge)()) { test_challenge = challenge; }
void ftp_login_pause_for_test(std::uint32_t ms) { failed_login_pause_ms = ms; }

void ftp_reset() {
    ftp_tdisc = 0;
    ftp_maxservers = 0;
    ftp_connections = 0;
    ftp_data_hooks_reset();
    test_challenge = nullptr;
    failed_login_pause_ms = FAILED_LOGIN_PAUSE_MS;
}

void ftp_serve(int control) {
    FtpSession session;
    session.control = control;
    sock_set_mode(control, 1);
    sock_owner(control, kernel::current_process);
    // A control socket without internet addresses leaves the session's defaults in place.
    if (Socket* sock = socket_lookup(control)) {
        if (internet_record(sock->peer, sock->peer_length)) session.peer_address = sock->peer->address;
        if (internet_record(sock->name, sock->name_length)) session.local_address = sock->name->address;
    }
    // Where data goes if the client sends neither PORT nor PASV: its own address, port 20.
    session.port = ip::SocketAddress{session.peer_address, 20};

    // Tested before the count goes up, so this way out must not lower it. It closes the control
    // socket itself, as the normal end does.
    if (ftp_maxservers != 0 && ftp_connections >= ftp_maxservers) {
        log_event(control, "denied FTP access (ftpmax)");
        say(control, "421 Too many users (%d), try again later\n", ftp_connections);
        log_event(control, "close FTP");
        sock_close(control);
        return;
    }
    log_event(control, "open FTP");
    ++ftp_connections;
    session.counted = true;
    greet(control);

    Connection connection{session, control};
    connection.serve();

    // Balances the increment above; nothing between the two returns early.
    --ftp_connections;
    log_event(control, "close FTP");
    kernel::alarm_set(0);
    // A connection can end with a PASV listener or a file still open. Both calls do nothing when
    // there is none.
    connection.close_passive();
    connection.close_file();
    std::fill(session.perms.begin(), session.perms.end(), '\0');
    // Follows the overwriting of perms, because the assignment replaces the string whose
    // characters were to be cleared.
    session = FtpSession{};
    // Closed last, as the log call above still names this socket.
    sock_close(control);
}

void ftp_server_task(int socket, void*, void*) { ftp_serve(socket); }

// ---- Console commands -------------------------------------------------------------------

int ftptdisc_command(int argc, char** argv, void*) {
    // The new value takes effect the next time an alarm is armed, also on connections already
    // open, since the timer is read afresh each time.
    return console::setting_long(&ftp_tdisc, "Ftp redundancy timer (sec)", argc, argv);
}

int ftpmaxservers_command(int argc, char** argv, void*) {
    // Lowering the limit ends no open connection; it is tested only when a new one arrives.
    return console::setting_int(&ftp_maxservers, "Max. concurrent FTP servers", argc, argv);
}

namespace {

std::uint16_t port_argument(int argc, char** argv) {
    // Shared by start and stop, so both mean the same server when no port is given.
    if (argc < 2) return FTP_PORT;
    return static_cast<std::uint16_t>(console::decimal_value(argv[1]));
}

} // namespace

int ftp_start(int argc, char** argv) {
    std::uint16_t port = port_argument(argc, argv);
    // Catches an argument whose value comes out as 0, before any listener is started.
    if (port == 0) {
        con_puts("ftp_start: port 0 is not a port\n");
        return -1;
    }
    if (tcp_server_start(port, FTP_PROCESS_NAME, ftp_server_task, FTP_STACK_WORDS) != 0) {
        con_printf("ftp_start: can't listen on port #%d\n", static_cast<int>(port));
        return -1;
    }
    return 0;
}

int ftp_stop(int argc, char** argv) {
    std::uint16_t port = port_argument(argc, argv);
    // Needs the port the server was started on; any other port gives the message below.
    if (tcp_server_stop(port) != 0) {
        con_printf("No FTP server was found on port #%d!\n", static_cast<int>(port));
        return -1;
    }
    return 0;
}

} // namespace quoll::ftp
