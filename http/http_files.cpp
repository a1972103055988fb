// The web server and the host's files: paths confined below a port's root,
// directory listings, the hit counter and the access log.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "console/config.h"
#include "console/event_log.h"
#include "http/detail/http_files.h"
#include "http/detail/http_include.h"
#include "http/http_server.h"
#include "ip/address.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/socket.h"
#include "socket/stream.h"

namespace quoll::http {

namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void put(int s, std::string_view text) {
    if (!text.empty()) sock::sock_write(s, text.data(), text.size());
}

bool inside(const char* real, const detail::Confinement& box) {
    if (!box.valid) return false;
    if (box.length == 1) return real[0] == '/'; // the root is the host's root
    return std::strncmp(real, box.real, box.length) == 0 && (real[box.length] == 0 || real[box.length] == '/');
}

void set_relative(const char* real, const detail::Confinement& box, detail::Opened& o) {
    const char* rest = real + (box.length == 1 ? 0 : box.length);
    while (*rest == '/') ++rest;
    // A cut name still matches every rule alike: rules are shorter.
    std::size_t n = std::strlen(rest);
    if (n > sizeof o.relative - 1) n = sizeof o.relative - 1;
    std::memcpy(o.relative, rest, n);
    o.relative[n] = 0;
}

bool dontlog_matches(const char* url) {
    if (!http_dontlog) return false;
    std::string_view patterns(http_dontlog);
    std::string_view subject(url);
    for (;;) {
        std::size_t bar = patterns.find('|');
        std::string_view pattern = patterns.substr(0, bar);
        if (subject.find(pattern) != std::string_view::npos) return true;
        if (bar == std::string_view::npos) return false;
        patterns.remove_prefix(bar + 1);
    }
}

// A name as the host resolves it (links followed), in memory of the host's.
using HostName = std::unique_ptr<char, decltype(&std::free)>;
HostName resolved(const char* host) { return HostName(::realpath(host, nullptr), &std::free); }

int compare_names(const dirent** a, const dirent** b) { return std::strcmp((*a)->d_name, (*b)->d_name); }
int visible(const dirent* e) { return e->d_name[0] != '.'; }

console::KeptFile access_log_file;

} // namespace

namespace detail {


void confinement_root(char drive, const char* root, Confinement& box) {
    // Resolving a root walks and reads every name on its way; a root whose
    // folder is still the same one (the same device and inode) keeps its
    // resolved name, and while the host tells of no change to it or to the
    // names on its way, it is not looked up at all.
    struct Known {
        std::string dos;
        std::string host;
        dev_t device = 0;
        ino_t inode = 0;
        std::string real;
        int fd = -1;
        platform::FileMark mark;
    };
    static Known known[HTTP_PORTS + 1];
    static unsigned next = 0;

    box = Confinement{};
    char dos[PATH_MAX_TEXT * 2 + 4];
    std::snprintf(dos, sizeof dos, "%c:%s", drive, root ? root : "");
    auto take = [&box](const Known& k) {
        std::memcpy(box.real, k.real.c_str(), k.real.size() + 1);
        box.length = k.real.size();
        box.host = k.host;
        box.fd = k.fd;
        box.valid = true;
    };
    for (const Known& k : known) {
        if (k.dos == dos && k.mark.holds()) {
            take(k);
            return;
        }
    }
    std::string host = platform::host_path(dos);
    if (host.empty()) host = "/";
    const platform::FileMark mark = platform::file_mark(host);
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
        platform::critical_error_check(host, false);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    for (Known& k : known) {
        if (!k.real.empty() && k.host == host && k.device == st.st_dev && k.inode == st.st_ino &&
            k.real.size() < sizeof box.real) {
            k.dos = dos;
            k.mark = mark;
            take(k);
            return;
        }
    }
    HostName real = resolved(host.c_str());
    if (!real || std::strlen(real.get()) >= sizeof box.real) return;
    Known& slot = known[next++ % (HTTP_PORTS + 1)];
    if (slot.fd >= 0) ::close(slot.fd);
    slot = Known{dos, host, st.st_dev, st.st_ino, real.get(),
                 ::open(real.get(), O_PATH | O_DIRECTORY | O_CLOEXEC), mark};
    take(slot);
}

Opened open_resolving(const char* dos_path, const Confinement& box);

namespace {

// What a name resolved to (real, below the root): a directory is only
// reported (f, when given, is closed), a file keeps f open for reading.
Opened found(const char* real, const struct stat& st, std::FILE* f, const Confinement& box) {
    Opened o;
    set_relative(real, box, o);
    o.size = static_cast<unsigned long>(st.st_size);
    o.modified = static_cast<std::int64_t>(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
        if (f) std::fclose(f);
        o.kind = Opened::DIRECTORY;
    } else {
        o.kind = Opened::FILE;
        o.file = f;
    }
    return o;
}

// The name below the root when the path names the root's folder as the
// root was named; null otherwise.
const char* below_root(const std::string& host, const Confinement& box) {
    if (box.fd < 0 || box.host.empty()) return nullptr;
    std::string_view root(box.host);
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (host.size() <= root.size() || host.compare(0, root.size(), root) != 0) return nullptr;
    const char* rest = host.c_str() + root.size();
    if (root != "/" && *rest != '/') return nullptr;
    while (*rest == '/') ++rest;
    return *rest ? rest : nullptr;
}

// A document up to this size is read whole when it is opened, and kept
// (at most KEPT_DOCUMENTS of them) while the host tells of no change to
// any watched file: to it, to the names on its way, or to anything else.
constexpr off_t SMALL_FILE = 16384;
constexpr std::size_t KEPT_DOCUMENTS = 64;

struct KeptDocument {
    std::shared_ptr<const std::string> bytes;
    struct stat st {};
};
// By the resolved name (the root's and the one below it): a name opened
// below a root without links is the same file from any root it lies in.
// Looked up by a view, with no copy of the name.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
std::unordered_map<std::string, KeptDocument, NameHash, std::equal_to<>> kept_documents;
std::uint64_t kept_changes = 0;

// A small regular file's stream, from its bytes read whole, which are kept
// when nothing changed it meanwhile; null when it cannot be read.
std::FILE* small_document(int fd, const std::string& host, std::string_view real, struct stat& st) {
    const platform::FileMark mark = platform::file_mark(host, platform::WATCH_CONTENT);
    std::shared_ptr<const std::string> bytes = platform::file_read_small(fd, static_cast<std::size_t>(st.st_size));
    if (!bytes) {
        // Grown since its status was read: streamed as a large one.
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            ::close(fd);
            return nullptr;
        }
        return platform::file_stream(fd, "rb");
    }
    struct stat after {};
    const bool same = ::fstat(fd, &after) == 0 && same_file(st, after);
    ::close(fd);
    if (same && mark.watched && mark.changes == kept_changes) {
        if (kept_documents.size() >= KEPT_DOCUMENTS) kept_documents.erase(kept_documents.begin());
        kept_documents.insert_or_assign(std::string(real), KeptDocument{bytes, st});
    } else if (!same) {
        st.st_size = static_cast<off_t>(bytes->size());
    }
    return platform::memory_stream(bytes);
}

// Opens a name below the root that no link leads through: the host refuses
// to leave the folder and to follow links, so the name is what it resolves
// to. -1 with errno ELOOP or EXDEV for a name that needs the full check.
int open_beneath(int root_fd, const char* relative) {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root_fd, relative, &how, sizeof how));
}

} // namespace

Opened open_confined(const char* dos_path, const Confinement& box) {
    Opened o;
    if (!box.valid) return o;
    if (console::is_device_name(dos_path)) return o;
    const std::string host = platform::host_path(dos_path);
    if (const char* relative = below_root(host, box)) {
        if (kept_changes != platform::file_changes()) {
            kept_documents.clear();
            kept_changes = platform::file_changes();
        }
        char real[sizeof Confinement::real + RELATIVE_TEXT];
        int n = std::snprintf(real, sizeof real, "%s/%s", box.length == 1 ? "" : box.real, relative);
        if (n <= 0 || n >= static_cast<int>(sizeof real)) return o;
        const std::string_view name(real, static_cast<std::size_t>(n));
        if (auto kept = kept_documents.find(name); kept != kept_documents.end()) {
            std::FILE* f = platform::memory_stream(kept->second.bytes);
            return f ? found(real, kept->second.st, f, box) : o;
        }
        int fd = open_beneath(box.fd, relative);
        if (fd < 0) platform::critical_error_check(host, false);
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == EACCES)) return o;
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
                ::close(fd);
                return o;
            }
            if (S_ISDIR(st.st_mode)) {
                ::close(fd);
                return found(real, st, nullptr, box);
            }
            std::FILE* f = st.st_size <= SMALL_FILE ? small_document(fd, host, name, st) : platform::file_stream(fd, "rb");
            return f ? found(real, st, f, box) : o;
        }
        // Links on the way, or a host without this call: the full check.
    }
    return open_resolving(dos_path, box);
}

// Opened through the host's own resolution of every link on the way.
Opened open_resolving(const char* dos_path, const Confinement& box) {
    Opened o;
    if (!box.valid) return o;
    struct stat st {};
    std::FILE* f = console::file_open_guarded(dos_path, "rb", &st);
    if (!f) return o;
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::fileno(f));
    char real[sizeof Confinement::real + RELATIVE_TEXT];
    ssize_t n = ::readlink(link, real, sizeof real);
    // A name too long for the buffer may have been cut: not served.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof real)) {
        std::fclose(f);
        return o;
    }
    real[n] = 0;
    if (!inside(real, box)) {
        std::fclose(f);
        return o;
    }
    return found(real, st, f, box);
}

Opened resolve_confined(const char* dos_path, const Confinement& box) {
    Opened o;
    if (!box.valid) return o;
    std::string host = platform::host_path(dos_path);
    HostName real = resolved(host.c_str());
    struct stat st {};
    if (!real || !inside(real.get(), box) || ::stat(real.get(), &st) != 0) return o;
    return found(real.get(), st, nullptr, box);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void write_access_log(int s, std::uint16_t port, const HttpRequest& r) {
    if (dontlog_matches(r.url)) return;
    std::int64_t now = http_now();
    std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    localtime_r(&t, &local);
    const std::string name = console::log_day_file(console::path_setting(console::HLOGSDIR), local);
    char when[40];
    console::time_text(when, sizeof when, local);
    // Put together piece by piece (each is bounded by its buffer): the
    // formatter would cost more than the rest of the line.
    std::string entry;
    entry.reserve(512);
    entry.append(when + 11, 9); // the time of day and a blank
    if (sock::Socket* sock = sock::socket_lookup(s);
        sock && sock->peer && sock->peer_length > 0 && sock->peer->family == sock::AF_INTERNET)
        entry += ip::format_socket_address({sock->peer->address, sock->peer->port});
    auto text = [](const HeaderText& h) { return h.present ? h.text : "(null)"; };
    char number[8];
    *std::to_chars(number, number + sizeof number - 1, port).ptr = 0;
    for (const char* piece : {" - Port: ", static_cast<const char*>(number), "\nURL: /", static_cast<const char*>(r.url),
                              "\nHTTP: ", r.full_reply ? "1.0" : "0.9", "\nFILE: ", static_cast<const char*>(r.path),
                              "\nResponse: ", status_text(r.status), "\n", header_name(H_FROM), " ", text(r.from),
                              "\n", header_name(H_REFERER), " ", text(r.referer), "\n", header_name(H_USER_AGENT),
                              " ", text(r.user_agent), "\n\n"})
        entry += piece;
    console::append_file_write(access_log_file, name.c_str(), entry, now);
}

} // namespace detail

namespace {

// Counter files kept open while their names lead to the same files: a
// check, a read and a write for each hit. tcount.dat counts every request
// and page counters come in between, so a few are kept, each in its own
// slot. The read is left out while the count last written is known to
// stand: the host watches the file for other writers' closes, and tells of
// no change.
struct CounterSlot {
    console::KeptFile file = [] {
        console::KeptFile f;
        f.watch_what = platform::WATCH_CLOSE;
        return f;
    }();
    bool known = false;
    int fd = -1;
    std::uint64_t inode = 0;
    platform::FileMark mark; // when it was written
    unsigned long count = 0;
    std::uint64_t used = 0;
};
constexpr int COUNTER_SLOTS = 4;
CounterSlot counter_slots[COUNTER_SLOTS];
std::uint64_t counter_uses = 0;

CounterSlot& counter_slot(const std::string& path) {
    CounterSlot* oldest = &counter_slots[0];
    for (CounterSlot& slot : counter_slots) {
        if (slot.file.fd >= 0 && slot.file.name == path) return slot;
        if (slot.used < oldest->used) oldest = &slot;
    }
    return *oldest;
}

} // namespace

std::optional<unsigned long> detail::hit_count(const char* name, bool increment, bool create) {
    std::string path = std::string(console::path_setting(console::HTTPSTATSDIR)) + "/" + name;
    unsigned long count = 0;
    if (increment) {
        CounterSlot& k = counter_slot(path);
        k.used = ++counter_uses;
        const int fd = console::kept_file_descriptor(k.file, path.c_str(), "r+", create ? "w+" : nullptr, -1);
        if (fd < 0) {
            k.known = false;
            return std::nullopt;
        }
        ssize_t have = 0;
        if (k.known && k.fd == fd && k.inode == k.file.inode && k.mark.holds()) {
            // The file holds the count last written, and nothing else.
            count = k.count + 1;
        } else {
            // The first line holds the count; what follows it is cut away
            // when the new count is written shorter than the old text.
            char line[32];
            have = ::pread(fd, line, sizeof line - 1, 0);
            if (have < 0) have = 0;
            line[have] = 0;
            line[std::strcspn(line, "\n")] = 0;
            count = std::strtoul(line, nullptr, 10) + 1;
        }
        char text[24];
        const int length = static_cast<int>(std::to_chars(text, text + sizeof text, count).ptr - text);
        bool written = ::pwrite(fd, text, static_cast<std::size_t>(length), 0) == length;
        if (written && have > length) written = ::ftruncate(fd, length) == 0;
        k.known = written;
        k.fd = fd;
        k.inode = k.file.inode;
        k.mark = {k.file.mark.watched, platform::file_changes()};
        k.count = count;
        if (!written) console::kept_file_close(k.file);
        return count;
    }
    std::FILE* f = console::file_open_guarded(path.c_str(), "rt");
    if (f) {
        char line[32];
        if (std::fgets(line, sizeof line, f)) count = std::strtoul(line, nullptr, 10);
        std::fclose(f);
    } else if (!create) {
        return std::nullopt;
    }
    return count;
}

unsigned long http_hit_counter(int s, const char* name, bool show, bool increment, bool create) {
    std::optional<unsigned long> count = detail::hit_count(name, increment, create);
    if (!count) return 0;
    if (show) sock::sock_printf(s, "%lu", *count);
    return *count;
}

int http_listing(int s, HttpRequest& r) {
    const char* root = "";
    if (r.port_index >= 0 && r.port_index < HTTP_PORTS && http_ports[r.port_index].root)
        root = http_ports[r.port_index].root;
    std::size_t n = std::strlen(r.path);
    if (n < 3 || r.path[n - 1] != '/' || r.path[1] != ':') return -1;
    char letter = r.path[0];
    detail::Confinement box;
    detail::confinement_root(letter, root, box);
    detail::Opened dir = detail::resolve_confined(r.path, box);
    if (dir.kind != detail::Opened::DIRECTORY) return -1;
    std::string host = box.length == 1 ? "/" + std::string(dir.relative)
                                        : std::string(box.real) + "/" + dir.relative;
    dirent** entries = nullptr;
    int count = ::scandir(host.c_str(), &entries, visible, compare_names);
    if (count < 0) return -1;

    auto release = [&] {
        for (int i = 0; i < count; ++i) std::free(entries[i]);
        std::free(entries);
    };
    bool include = r.method == METHOD_INCLUDE;
    if (!include) {
        http_header_block(s, STATUS_OK, r);
        if (r.full_reply) sock::sock_printf(s, "%s %s%s\n\n", header_name(H_CONTENT_TYPE), "text/", "html");
        if (r.method == METHOD_HEAD) {
            release();
            return 0;
        }
    }
    // The page's lines are gathered and sent together.
    int flush = sock::sock_set_flush_char(s, -1);
    // The shown directory: the path without its drive and the port's root.
    std::string_view shown(r.path + 2);
    if (shown.substr(0, std::strlen(root)) == root) shown.remove_prefix(std::strlen(root));
    auto escaped = [s](std::string_view text) { html_escape(text, [s](std::string_view p) { put(s, p); }); };
    auto encoded = [s](std::string_view text) { percent_encode(text, [s](std::string_view p) { put(s, p); }); };
    if (!include) {
        sock::sock_printf(s, "<TITLE>Dir</TITLE><H2>Directory of \"%c:", letter);
        escaped(shown);
        put(s, "\"</H2>\n");
    }
    put(s, "<PRE>\n");
    if (!include) put(s, "      <a href=\"..\">Parent Directory</a>\n");
    for (int i = 0; i < count; ++i) {
        const char* name = entries[i]->d_name;
        std::string full = host + (host.back() == '/' ? "" : "/") + name;
        struct stat st {};
        // Names that lead out of the root are not shown.
        HostName real = resolved(full.c_str());
        if (!real || !inside(real.get(), box) || ::stat(real.get(), &st) != 0) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        std::time_t t = st.st_mtime;
        std::tm local{};
        localtime_r(&t, &local);
        sock::sock_printf(s, "%-6s<a href=\"/%c:", is_dir ? "[DIR]" : "[FILE]", letter);
        encoded(shown);
        encoded(name);
        put(s, is_dir ? "/\">" : "\">");
        for (std::size_t pad = std::strlen(name); pad < 13; ++pad) put(s, " ");
        escaped(name);
        sock::sock_printf(s, "</a>%15lu bytes   %02d %s %04d\n", is_dir ? 0ul : static_cast<unsigned long>(st.st_size),
                          local.tm_mday, MONTHS[(local.tm_mon % 12 + 12) % 12], local.tm_year + 1900);
        kernel::event_wait(nullptr);
    }
    put(s, "</PRE>\n");
    release();
    sock::sock_flush(s);
    sock::sock_set_flush_char(s, flush);
    return 0;
}

} // namespace quoll::http
