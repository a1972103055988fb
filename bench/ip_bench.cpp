// The IP layer through real taps, against Linux in the same run:
//
// 1. ICMP echo round trip to quoll through its tap, median over N pings,
//    beside the same between two Linux namespaces over a veth pair; the
//    ratio of the two medians.
// 2. Forwarding rate of quoll as a router between two taps: UDP datagrams
//    of 64 and 1400 bytes from one namespace to the other, as fast as the
//    sender can offer them for a few seconds; datagrams per second received.
//
//   ip_bench [quoll program, default ./quoll] [pings, default 1000] [seconds, default 2]
//
// Needs root: it makes five network namespaces and removes them again; quoll
// runs in one of them with its two taps, whose kernel sides are moved into
// the hosts' namespaces once quoll holds them.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Builds a small network out of namespaces, starts the router program in one of them, then
// measures echo times and forwarding rates from this single process. That works because a socket
// stays in the namespace where it was created: the helpers enter a namespace, open a socket and
// return to the home namespace, and the socket is used from there. What has been created is
// recorded in the globals below, so that cleanup can undo it from a normal exit or from a signal.
// The order in main matters: handlers first, then namespaces, taps, the router, addresses, warm-up
// traffic and at last the measurements.
constexpr long MAX_DATAGRAMS = 20'000'000; // bounds the flood besides its time

// Holds the process id, so that two runs at the same time do not collide on namespace names.
std::string tag;
std::vector<std::string> namespaces;
std::string root_dir;
// Stays -1 while no child is running, which tells cleanup to skip the kill.
pid_t quoll_pid = -1;
// Write end of the child's standard input. While it is open, a read there waits instead of seeing
// end of file.
int quoll_stdin = -1;

// Returns 0 when the shell command succeeded. Output is discarded, so callers learn of a failure
// from the status alone.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Stops the router before its namespace and directory are removed. Each piece of state is reset
// once handled, so a second call finds nothing to do.
void cleanup() {
    if (quoll_pid > 0) {
        ::kill(quoll_pid, SIGTERM);
        // With WNOHANG, waitpid gives 0 while the child still runs. 50 waits of 100 ms allow it
        // about 5 seconds before SIGKILL.
        for (int i = 0; i < 50 && ::waitpid(quoll_pid, nullptr, WNOHANG) == 0; ++i) ::usleep(100000);
        ::kill(quoll_pid, SIGKILL);
        ::waitpid(quoll_pid, nullptr, 0);
        quoll_pid = -1;
    }
    for (auto& ns : namespaces) run("ip netns del " + ns);
    namespaces.clear();
    if (!root_dir.empty()) run("rm -rf " + root_dir);
    root_dir.clear();
}

// _exit skips the atexit handlers, so cleanup has to be called here.
void on_interrupt(int) {
    cleanup();
    _exit(130);
}

// Returns an empty string on failure. The name is recorded only after the namespace exists, so
// cleanup never deletes one that this run did not make.
std::string make_namespace(const char* role) {
    std::string name = "quoll-ipb-" + tag + "-" + role;
    if (run("ip netns add " + name) != 0) return "";
    namespaces.push_back(name);
    run("ip -n " + name + " link set lo up");
    // Keeps the kernel's own IPv6 traffic, such as neighbour discovery, off the measured links.
    run("ip netns exec " + name + " sysctl -w net.ipv6.conf.all.disable_ipv6=1");
    return name;
}

// Moves the calling thread into the namespace. The descriptor can be closed at once, because
// membership does not depend on it.
bool enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// Adds big-endian 16-bit words, folds the carries back in and inverts. A sum of 0xffff + 0x0002 =
// 0x10001 folds to 0x0002 and gives 0xfffd. An odd last byte counts as the high half of a word.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Round trips in microseconds of count echo requests (56 data bytes) sent
// one after the other through a raw ICMP socket; lost ones are left out.
std::vector<double> ping_times(int s, const char* to, int count, int* lost) {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    ::inet_pton(AF_INET, to, &dest.sin_addr);
    std::vector<double> times;
    *lost = 0;
    // A raw ICMP socket also receives messages meant for others, so the low 16 bits of the process
    // id mark our own.
    const std::uint16_t ident = static_cast<std::uint16_t>(::getpid());
    for (int seq = 0; seq < count; ++seq) {
        // Cleared for every request, because the checksum must be computed while its own field,
        // bytes 2 and 3, is zero.
        std::uint8_t msg[64] = {};
        msg[0] = ICMP_ECHO;
        msg[4] = ident >> 8;
        msg[5] = ident & 0xff;
        msg[6] = static_cast<std::uint8_t>(seq >> 8);
        msg[7] = static_cast<std::uint8_t>(seq);
        for (int i = 8; i < 64; ++i) msg[i] = static_cast<std::uint8_t>(i);
        std::uint16_t c = checksum(msg, sizeof msg);
        msg[2] = c >> 8;
        msg[3] = c & 0xff;
        // The clock starts after the message is built, so only sending, travel and receipt are
        // timed.
        auto start = Clock::now();
        if (::sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) < 0) {
            ++*lost;
            continue;
        }
        bool got = false;
        while (!got) {
            // The deadline counts from the send, so unrelated packets do not extend it: one that
            // arrives after 400 ms leaves 600 ms to wait.
            auto left = std::chrono::milliseconds(1000) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (left.count() <= 0) break;
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[2048];
            ssize_t n = ::recv(s, buf, sizeof buf, 0);
            // 28 bytes are the smallest IPv4 header, 20, plus the 8-byte ICMP header.
            if (n < 28) continue;
            // A raw IPv4 socket delivers the IP header too. Its low nibble counts 32-bit words:
            // 0x45 gives 5, so the ICMP part starts at byte 20.
            std::size_t hl = static_cast<std::size_t>(buf[0] & 15) * 4;
            if (static_cast<std::size_t>(n) < hl + 8) continue;
            const std::uint8_t* r = buf + hl;
            // Identifier and sequence must both match, so a late reply to an earlier request is
            // not taken for this one.
            if (r[0] == ICMP_ECHOREPLY && r[4] == (ident >> 8) && r[5] == (ident & 0xff) &&
                r[6] == static_cast<std::uint8_t>(seq >> 8) && r[7] == static_cast<std::uint8_t>(seq))
                got = true;
        }
        if (!got) {
            ++*lost;
            continue;
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return times;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: index 2 of 4. An empty input gives 0, which main checks before dividing.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Returns -1 if the namespace cannot be entered or the socket cannot be opened. The process is
// back in home before the socket is used.
int raw_icmp_socket_in(const std::string& ns, const std::string& home) {
    if (!enter(ns)) return -1;
    int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    enter(home);
    return s;
}

// Writes the start-up commands, then forks and runs the program inside ns. True means that the
// fork worked; a failed exec shows up only as the child's exit status.
bool start_quoll(const std::string& program, const std::string& ns, const std::string& drivers) {
    char templ[] = "/tmp/quoll-ipb-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return false;
    // Recorded at once, so cleanup removes the directory even if a later step fails.
    root_dir = templ;
    std::FILE* f = std::fopen((root_dir + "/autoexec.vex").c_str(), "w");
    if (f == nullptr) return false;
    // The two addresses must equal the gateways that main gives hosts A and B.
    std::fputs("attach packet 0x60 eth0 5 1500 192.0.2.2\n"
               "attach packet 0x61 eth1 5 1500 198.51.100.2\n"
               "ifconfig eth0 netmask ffffff00\n"
               "ifconfig eth1 netmask ffffff00\n",
               f);
    // Closed before the fork, so the commands are on disk when the child reads them and no
    // buffered text is duplicated into it.
    std::fclose(f);
    int in[2];
    if (::pipe(in) < 0) return false;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!enter(ns)) _exit(126);
        ::dup2(in[0], 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("VEXPKTDRV", drivers.c_str(), 1);
        ::setenv("VEXCONSOLE", "plain", 1);
        ::unsetenv("VEXHEAP");
        ::execl(program.c_str(), program.c_str(), "-d", root_dir.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit keeps the child from running the inherited atexit
        // cleanup, which would delete the parent's namespaces.
        _exit(127);
    }
    ::close(in[0]);
    quoll_stdin = in[1];
    quoll_pid = pid;
    return true;
}

// Offered counts the sends the kernel accepted, and seconds is the sending time, not the longer
// receiving time.
struct Flood {
    long offered = 0;
    long received = 0;
    double seconds = 0;
};

// UDP from A to B through quoll: a child offers datagrams as fast as it can,
// this process counts what arrives.
Flood forward_flood(int sender, int receiver, std::size_t size, double seconds) {
    Flood result;
    int report[2];
    if (::pipe(report) < 0) return result;
    std::vector<std::uint8_t> data(size, 0x5a);
    // Drain what an earlier round left.
    std::uint8_t buf[2048];
    // Without this, datagrams still queued from the previous size would be counted in this round.
    while (::recv(receiver, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        long sent = 0;
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end && sent < MAX_DATAGRAMS) {
            // Reading the clock once per 64 sends keeps its cost out of the offered rate. Refused
            // sends are simply not counted.
            for (int i = 0; i < 64; ++i)
                if (::send(sender, data.data(), data.size(), MSG_DONTWAIT) > 0) ++sent;
        }
        (void)!::write(report[1], &sent, sizeof sent);
        // As in start_quoll, the child must not run cleanup, since the parent is still using the
        // namespaces.
        _exit(0);
    }
    auto start = Clock::now();
    // Listens half a second longer than the child sends, so datagrams still on their way are
    // counted: 2.5 s for a 2 s flood.
    auto stop = start + std::chrono::duration<double>(seconds + 0.5);
    while (Clock::now() < stop) {
        pollfd p{receiver, POLLIN, 0};
        // The 50 ms limit brings the loop back to its deadline even when nothing arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        while (::recv(receiver, buf, sizeof buf, MSG_DONTWAIT) > 0) ++result.received;
    }
    ::waitpid(pid, nullptr, 0);
    (void)!::read(report[0], &result.offered, sizeof result.offered);
    ::close(report[0]);
    ::close(report[1]);
    result.seconds = seconds;
    return result;
}

// Serves both ends: the receiver binds port 9999 on any local address, and the sender connects to
// that port so it can use plain send.
int udp_socket_in(const std::string& ns, const std::string& home, bool bind_it, const char* connect_to) {
    if (!enter(ns)) return -1;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Asks for 4 MiB of receive buffer to absorb bursts; the kernel may cap it at its configured
    // maximum.
    int big = 4 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9999);
    if (bind_it) ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (connect_to != nullptr) {
        ::inet_pton(AF_INET, connect_to, &a.sin_addr);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    enter(home);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    std::string program = argc > 1 ? argv[1] : "./quoll";
    int pings = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (pings < 10 || pings > 100000) pings = 1000;
    double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
    if (seconds <= 0 || seconds > 60) seconds = 2.0;
    if (::geteuid() != 0) {
        std::printf("ip_bench: needs root (network namespaces and taps); nothing measured\n");
        return 0;
    }
    if (::access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "ip_bench: no quoll program at %s\n", program.c_str());
        return 1;
    }
    tag = std::to_string(::getpid());
    std::atexit(cleanup);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::signal(SIGPIPE, SIG_IGN);
    std::string home = make_namespace("home");
    std::string r = make_namespace("r");
    std::string a = make_namespace("a");
    std::string b = make_namespace("b");
    std::string v = make_namespace("v");
    if (home.empty() || r.empty() || a.empty() || b.empty() || v.empty()) {
        std::fprintf(stderr, "ip_bench: cannot create namespaces\n");
        return 1;
    }
    // The original namespace is kept open to come back to.
    int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    run("ip -n " + r + " tuntap add dev qa mode tap");
    run("ip -n " + r + " tuntap add dev qb mode tap");
    if (!start_quoll(program, r, "0x60=tap:qa,0x61=tap:qb")) {
        std::fprintf(stderr, "ip_bench: cannot start %s\n", program.c_str());
        return 1;
    }
    ::sleep(2);
    struct Side {
        const std::string& ns;
        const char* tap;
        const char* addr;
        const char* gateway;
    };
    for (Side s : {Side{a, "qa", "192.0.2.1/24", "192.0.2.2"}, Side{b, "qb", "198.51.100.1/24", "198.51.100.2"}}) {
        run("ip -n " + r + " link set " + s.tap + " netns " + s.ns);
        run("ip -n " + s.ns + " addr add " + s.addr + " dev " + s.tap);
        run("ip -n " + s.ns + " link set " + s.tap + " up");
        run("ip -n " + s.ns + " route add default via " + s.gateway);
    }
    // The veth pair for the Linux-to-Linux figure.
    run("ip link add qvh netns " + home + " type veth peer name qvv netns " + v);
    run("ip -n " + home + " addr add 198.51.100.1/24 dev qvh");
    run("ip -n " + v + " addr add 198.51.100.2/24 dev qvv");
    run("ip -n " + home + " link set qvh up");
    run("ip -n " + v + " link set qvv up");

    int to_quoll = raw_icmp_socket_in(a, home);
    int to_linux = raw_icmp_socket_in(home, home);
    if (to_quoll < 0 || to_linux < 0) {
        std::fprintf(stderr, "ip_bench: no raw ICMP socket\n");
        return 1;
    }
    int lost = 0;
    for (int i = 0; i < 20 && ping_times(to_quoll, "192.0.2.2", 1, &lost).empty(); ++i) ::usleep(250000);
    ping_times(to_linux, "198.51.100.2", 10, &lost);
    int lost_quoll = 0;
    int lost_linux = 0;
    double quoll_median = median(ping_times(to_quoll, "192.0.2.2", pings, &lost_quoll));
    double linux_median = median(ping_times(to_linux, "198.51.100.2", pings, &lost_linux));
    std::printf("ICMP echo round trip, median of %d (56 data bytes)\n", pings);
    std::printf("  quoll through its tap       %9.1f us   lost %d\n", quoll_median, lost_quoll);
    std::printf("  Linux to Linux over veth    %9.1f us   lost %d\n", linux_median, lost_linux);
    if (linux_median > 0) std::printf("  ratio quoll / Linux         %9.2f\n", quoll_median / linux_median);

    int sender = udp_socket_in(a, home, false, "198.51.100.1");
    int receiver = udp_socket_in(b, home, true, nullptr);
    ping_times(raw_icmp_socket_in(a, home), "198.51.100.1", 3, &lost);
    std::printf("Forwarding between two taps, UDP, %.1f s per size\n", seconds);
    std::printf("  %-6s %14s %14s %8s\n", "bytes", "offered/s", "forwarded/s", "share");
    for (std::size_t size : {std::size_t{64}, std::size_t{1400}}) {
        Flood f = forward_flood(sender, receiver, size, seconds);
        double offered = static_cast<double>(f.offered) / f.seconds;
        double forwarded = static_cast<double>(f.received) / f.seconds;
        std::printf("  %-6zu %14.0f %14.0f %7.1f%%\n", size, offered, forwarded,
                    offered > 0 ? 100.0 * forwarded / offered : 0.0);
    }
    if (original >= 0) {
        ::setns(original, CLONE_NEWNET);
        ::close(original);
    }
    return 0;
}
