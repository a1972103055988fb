// The FTP client's transfers: the data connection, TYPE, PORT and REST with
// optional batching, receiving and sending files, the resume commands, and
// mget and mput.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "console/config.h"
#include "console/drive_directories.h"
#include "ftp/detail/ftp_client_io.h"
#include "ftp/detail/ftp_host.h"
#include "ftp/ftp_client_protocol.h"
#include "ftp/ftp_protocol.h"
#include "ip/address.h"
#include "kernel/timer.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::ftp::detail {

using namespace sock;

namespace {

constexpr int RESUME_LINE = 40;
// Room for the server's connection and a few strangers' before it, which
// are refused one by one.
constexpr int DATA_BACKLOG = 4;

// The replies of setup commands: the code that ends each, and the first
// code that fails it.
struct Expect {
    int minimum;
    int limit;
};
constexpr Expect SETUP = {200, 300}; // TYPE and PORT: -1 or 300 and more fail
constexpr Expect REST = {350, 351};  // REST: -1 or above 350 fails

struct Setup {
    Expect pending[3] = {};
    int count = 0;
};

bool reply_passes(FtpClient& c, Expect e) {
    int code = read_reply(c, e.minimum);
    return code >= 0 && code < e.limit;
}

// Sends a setup command; without batching its reply is read at once.
bool setup_command(FtpClient& c, Setup& s, const std::string& text, Expect e) {
    sock_puts(c.control, text.c_str());
    if (c.batch) {
        s.pending[s.count++] = e;
        return true;
    }
    return reply_passes(c, e);
}

// The replies of batched setup commands, in order; every one is read even
// after one fails, so that later replies stay with their commands.
bool setup_replies(FtpClient& c, Setup& s) {
    bool ok = true;
    for (int i = 0; i < s.count; ++i) ok = reply_passes(c, s.pending[i]) && ok;
    s.count = 0;
    return ok;
}

std::string type_command(const FtpClient& c) {
    if (c.type == 0) return "TYPE A\n";
    if (c.type == 1) return "TYPE I\n";
    return "TYPE L " + std::to_string(c.byte_size) + "\n";
}

void close_data(FtpClient& c) {
    if (c.data != -1) sock_close(c.data);
    c.data = -1;
    c.data_listening = false;
}

// The listening data socket on an ephemeral port (as c.data); its port, or
// 0 when none could be made.
std::uint16_t data_listen(FtpClient& c) {
    int s = sock_create(AF_INTERNET, 0, 0);
    if (s < 0) return 0;
    SocketAddressRecord r;
    int length = sizeof r;
    if (sock_listen(s, DATA_BACKLOG) != 0 || sock_local_name(s, &r, &length) != 0) {
        sock_close(s);
        return 0;
    }
    c.data = static_cast<std::int16_t>(s);
    c.data_listening = true;
    return r.port;
}

// Waits for the server's data connection; one from any other address is
// closed and the wait goes on (else a third party could feed or take the
// data). The connection becomes c.data; -1 when the wait fails or is aborted.
int data_accept(FtpClient& c) {
    for (;;) {
        SocketAddressRecord r;
        int length = sizeof r;
        int conn = sock_accept(c.data, &r, &length);
        if (conn < 0) return -1;
        if (r.address == c.peer) {
            sock_close(c.data);
            c.data = static_cast<std::int16_t>(conn);
            c.data_listening = false;
            return conn;
        }
        print("Data connection from %s refused\n", ip::format_ip_address(r.address));
        // Closed, not reset: it is taken before its handshake is done, and
        // a reset then would only bring its SYN again.
        sock_close(conn);
    }
}

// TYPE, PORT and, with an offset, REST; then the transfer command. With
// batching the setup replies are read after the command has gone. True
// when the command was taken (a reply of 100 to 399).
bool start_transfer(FtpClient& c, const std::string& command, std::FILE* file, std::uint16_t port) {
    Setup s;
    bool ok = true;
    if (c.type != c.sent_type) {
        c.sent_type = c.type;
        ok = setup_command(c, s, type_command(c), SETUP);
    }
    SocketAddressRecord local;
    int length = sizeof local;
    if (ok) {
        sock_local_name(c.control, &local, &length);
        ok = setup_command(c, s, port_command(local.address, port), SETUP);
    }
    if (ok && c.restart != 0) {
        long offset = c.restart;
        if (offset == -1) offset = file ? file_length(file) : 0;
        if (offset < 0) offset = 0;
        if (file) std::fseek(file, offset, SEEK_SET);
        c.restart = 0;
        if (offset != 0) ok = setup_command(c, s, "REST " + std::to_string(offset) + "\n", REST);
    }
    bool sent = false;
    if (ok) {
        sock_puts(c.control, command.c_str());
        sent = true;
    }
    if (s.count) ok = setup_replies(c, s) && ok;
    int code = sent ? read_reply(c, 100) : -1;
    if (ok && code >= 0 && code < 400) return true;
    // A batched command that went out after a refused setup may still be
    // under way: its final reply is read, so that the next one is the next
    // command's.
    close_data(c);
    if (sent && code >= 100 && code < 200) read_reply(c, 200);
    return false;
}

std::FILE* open_local(const FtpClient& c, const char* name, const char* mode) {
    const char* path = console::path_join_local(c.directories ? c.directories->current : "/", name);
    if (!path) return nullptr;
    struct stat st {};
    std::FILE* f = console::file_open_guarded(path, mode, &st);
    if (f && !S_ISREG(st.st_mode)) {
        std::fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

// Closes the transfer's file; false when what was written could not be.
bool close_file(FtpClient& c, std::FILE* f) {
    if (c.file == f) c.file = nullptr;
    return f && std::fclose(f) == 0;
}

void summary(const char* command, const char* remote, long bytes, std::uint32_t ms) {
    print("%s %s: %lu bytes in %lu sec (%llu/sec)\n", command, remote, static_cast<unsigned long>(bytes),
          static_cast<unsigned long>(ms / 1000),
          static_cast<unsigned long long>(transfer_rate(static_cast<std::uint64_t>(bytes), ms)));
}

int progress_level(const FtpClient& c) { return c.verbose >= 3 ? c.verbose : 0; }

int current_year() {
    std::time_t now = static_cast<std::time_t>(platform::calendar_time());
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

} // namespace

void print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::optional<std::string> text = format_text(format, args);
    va_end(args);
    if (text) con_puts(text->c_str());
}

void send_line(FtpClient& c, const char* word, const std::string& argument) {
    if (c.control < 0) return;
    sock_puts(c.control, word);
    if (!argument.empty()) {
        sock_puts(c.control, " ");
        sock_puts(c.control, argument.c_str());
    }
    sock_puts(c.control, "\n");
}

int read_reply(FtpClient& c, int minimum) {
    if (c.control < 0) return -1;
    sock_flush(c.control);
    char line[256];
    for (;;) {
        int n = sock_get_line(c.control, line, sizeof line);
        if (n < 0) return -1;
        if (n == static_cast<int>(sizeof line) - 1 && line[n - 1] != '\n') {
            // An overlong line is taken once, its rest read and dropped:
            // never a line of its own.
            int ch;
            while ((ch = sock_get_char(c.control)) >= 0 && ch != '\n') {}
        }
        line[std::strcspn(line, "\r\n")] = 0;
        int code = reply_code(line);
        if (code >= 400 || c.verbose >= 2) {
            con_puts(line);
            con_puts("\n");
        }
        if (!reply_continues(line, minimum)) {
            if (code == 215 || code == 331) c.reply_text = line;
            return code;
        }
    }
}

bool read_text_line(std::FILE* f, std::string& line, std::size_t limit) {
    line.clear();
    int ch;
    bool any = false;
    while ((ch = std::fgetc(f)) != EOF) {
        any = true;
        if (ch == '\n') break;
        if (line.size() < limit) line.push_back(static_cast<char>(ch));
    }
    line.resize(std::min(line.size(), line.find_first_of("\r\n")));
    return any;
}

long receive(FtpClient& c, const char* command, const char* remote, const char* local, std::FILE* into) {
    const bool rsme = std::strcmp(command, "RSME") == 0;
    const bool listing = std::strcmp(command, "LIST") == 0 || std::strcmp(command, "NLST") == 0;
    if (std::strcmp(command, "RETR") != 0) c.restart = 0;
    std::FILE* file = into;
    if (!file && local) {
        const char* mode = c.type == 0 ? (rsme ? "at+" : c.restart ? "rt+" : "wt")
                                       : (rsme ? "ab+" : c.restart ? "rb+" : "wb");
        file = open_local(c, local, mode);
        if (!file) {
            print("Can't write %s: %s\n", local, error_text(errno));
            return -1;
        }
        c.file = file;
    }
    const std::uint8_t saved_state = c.state;
    const std::uint16_t saved_verbose = c.verbose;
    const std::uint8_t saved_type = c.type;
    auto restore = [&] {
        c.state = saved_state;
        c.verbose = saved_verbose;
        c.type = saved_type;
    };
    if (!file) c.verbose = 2; // data on the screen: no progress in between
    std::uint16_t port = data_listen(c);
    if (port == 0) {
        print("Can't create socket\n");
        if (file != into) close_file(c, file);
        restore();
        return -1;
    }
    c.state = TRANSFER_RECEIVING;
    if (listing) c.type = 0;
    std::string line = remote ? std::string(command) + " " + remote + "\n" : std::string(command) + "\n";
    if (!start_transfer(c, line, file, port) || data_accept(c) < 0) {
        if (c.abort) print("%s %s: Error/abort during data transfer\n", command, remote ? remote : "");
        close_data(c);
        if (file != into) close_file(c, file);
        restore();
        return -1;
    }
    std::uint32_t start = kernel::clock_ms();
    if (rsme) {
        long offset = file ? file_length(file) : 0;
        if (offset < 0) offset = 0;
        std::uint32_t sum = file ? file_checksum(file, offset) : 0;
        sock_printf(c.control, "%ld %lu\n", offset, static_cast<unsigned long>(sum));
        sock_flush(c.control);
        if (file) std::fseek(file, offset, SEEK_SET);
    }
    long n = recv_file(file, c.data, c.type, progress_level(c), 0);
    std::uint32_t elapsed = kernel::clock_ms() - start;
    close_data(c);
    if (file != into && !close_file(c, file) && file) n = -1;
    if (into && n >= 0 && std::fflush(into) != 0) n = -1;
    if (n < 0) print("%s %s: Error/abort during data transfer\n", command, remote ? remote : "");
    else if (c.verbose != 0) summary(command, remote ? remote : "", n, elapsed);
    read_reply(c, 200);
    restore();
    return n;
}

long send(FtpClient& c, const char* local, const char* remote, bool resume) {
    std::FILE* file = open_local(c, local, c.type == 1 ? "rb" : "rt");
    if (!file) {
        print("Can't read %s: %s\n", local, error_text(errno));
        return -1;
    }
    c.file = file;
    if (c.type == 0 && file_looks_binary(file)) print("Warning: type is ASCII and %s appears to be binary\n", local);
    const std::uint8_t saved_state = c.state;
    auto fail = [&] {
        close_data(c);
        close_file(c, file);
        c.state = saved_state;
        return -1L;
    };
    std::uint16_t port = data_listen(c);
    if (port == 0) {
        print("Can't create socket\n");
        return fail();
    }
    c.state = TRANSFER_SENDING;
    std::string line = std::string(resume ? "RPUT " : "STOR ") + remote + "\n";
    if (!start_transfer(c, line, file, port) || data_accept(c) < 0) {
        if (c.abort) print("STOR %s: Error/abort during data transfer\n", remote);
        return fail();
    }
    std::uint32_t start = kernel::clock_ms();
    if (resume) {
        char text[RESUME_LINE];
        int got = sock_get_line(c.control, text, sizeof text);
        if (got < 0) return fail();
        bool whole = got > 0 && text[got - 1] == '\n';
        if (!whole) {
            int ch;
            while ((ch = sock_get_char(c.control)) >= 0 && ch != '\n') {}
        }
        ResumePoint point;
        bool parsed = false;
        if (whole) {
            if (std::optional<ResumePoint> p = parse_resume_line(text)) {
                point = *p;
                parsed = true;
            }
        }
        long length = file_length(file);
        // Only an offset within the local file says where to go on from;
        // anything else sends nothing.
        bool inside = parsed && point.offset >= 0 && length >= 0 && point.offset <= length;
        std::uint32_t sum = inside ? file_checksum(file, static_cast<long>(point.offset)) : 0;
        if (parsed && c.verbose >= 3)
            print("Remote checksum: %llu Local checksum: %lu Offset: %lld\n", point.sum,
                  static_cast<unsigned long>(sum), point.offset);
        if (!inside || sum != static_cast<std::uint32_t>(point.sum)) {
            print("Can't send %s: files are different\n", local);
            sock_shutdown(c.data, 1);
            close_data(c);
            read_reply(c, 200);
            return fail();
        }
        std::fseek(file, static_cast<long>(point.offset), SEEK_SET);
    }
    long n = send_file(file, c.data, c.type, progress_level(c));
    std::uint32_t elapsed = kernel::clock_ms() - start;
    close_data(c);
    close_file(c, file);
    read_reply(c, 200);
    if (n < 0) print("STOR %s: Error/abort during data transfer\n", remote);
    else if (c.verbose != 0) summary("STOR", remote, n, elapsed);
    c.state = saved_state;
    return n;
}

int mget(FtpClient& c, int argc, char** argv) {
    c.state = TRANSFER_RECEIVING;
    auto finish = [&](int result) {
        c.state = TRANSFER_NONE;
        c.abort = 0;
        return result;
    };
    // The names to fetch, each tagged with where it came from: 'N' an NLST
    // (the server chose it), 'L' a local list file.
    std::FILE* names = std::tmpfile();
    if (!names) {
        print("Can't open tempfile: %s\n", error_text(errno));
        return finish(1);
    }
    std::string line;
    for (int i = 1; i < argc && !c.abort; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '@') {
            std::FILE* list = open_local(c, arg + 1, "rt");
            if (!list) {
                print("Can't open listfile: %s\n", arg + 1);
                continue;
            }
            while (read_text_line(list, line))
                if (!line.empty()) std::fprintf(names, "L%s\n", line.c_str());
            std::fclose(list);
            continue;
        }
        std::FILE* listing = std::tmpfile();
        if (!listing) {
            print("Can't open tempfile: %s\n", error_text(errno));
            continue;
        }
        long n = receive(c, "NLST", arg, nullptr, listing);
        if (c.abort) {
            std::fclose(listing);
            break;
        }
        if (n < 0) {
            print("Can't NLST %s\n", arg);
            std::fclose(listing);
            continue;
        }
        std::rewind(listing);
        while (read_text_line(listing, line))
            if (!line.empty()) std::fprintf(names, "N%s\n", line.c_str());
        std::fclose(listing);
    }
    if (c.abort) {
        std::fclose(names);
        return finish(1);
    }
    std::rewind(names);
    while (read_text_line(names, line)) {
        if (line.size() < 2) continue;
        const bool from_list = line[0] == 'L';
        std::string remote = line.substr(1);
        // A server's NLST names only what lies below the local directory.
        if (!from_list && !nlst_name_safe(remote)) {
            print("mget: %s is not a name below the local directory: skipped\n", remote.c_str());
            continue;
        }
        std::string local = from_list ? list_file_local_name(remote) : cut_second_dot(remote);
        receive(c, "RETR", remote.c_str(), local.c_str());
        if (c.abort) {
            std::fclose(names);
            return finish(1);
        }
    }
    std::fclose(names);
    return finish(0);
}

int mput(FtpClient& c, int argc, char** argv) {
    std::vector<std::string> names;
    const int year = current_year();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string path = resolve_path(c.directories ? c.directories->current : "/", arg);
        std::FILE* listing = build_listing(path, false, year);
        if (!listing) continue;
        // Files of "sub/*.txt" are sent from sub/ and under the same names.
        std::size_t slash = arg.find_last_of("/\\:");
        std::string prefix = slash == std::string::npos ? std::string() : arg.substr(0, slash + 1);
        std::string line;
        while (read_text_line(listing, line))
            if (!line.empty()) names.push_back(prefix + line);
        std::fclose(listing);
    }
    c.state = TRANSFER_SENDING;
    for (const std::string& name : names) {
        send(c, name.c_str(), name.c_str(), false);
        if (c.abort) break;
    }
    c.state = TRANSFER_NONE;
    c.abort = 0;
    return 0;
}

} // namespace quoll::ftp::detail
