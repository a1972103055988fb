// The link layer's frame rates over a tap, next to the tap's raw capacity
// measured in the same run. Needs root: it makes a network namespace (kernel
// side 192.0.2.1/24) and removes it again.
//
// Receive: children in the namespace flood the tap's kernel side with IP
// frames for the card through AF_PACKET sockets. Raw: a read() loop on the
// tap. QUOLL: the emulated driver at the poll points of the real kernel, the
// two-phase upcall into the default interrupt pool (5 buffers), the network
// input queue and the "network" process into ether_input, which drops them
// (no IP layer is plugged in); counted by the interface's frames received.
// Transmit: raw is a write() loop on the tap; QUOLL is ether_send of a fresh
// datagram buffer to a next hop with a permanent ARP entry: ARP lookup,
// ether_output, transmit_frame and the driver's send. The kernel drops the
// frames (foreign destination).
//
//   link_path_bench [seconds per measurement, default 1] [rounds, default 3]
//                   [interrupt pool buffers, default 5]
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "kernel/timer.h"
#include "link/arp.h"
#include "link/ethernet.h"
#include "link/interface.h"
#include "link/network.h"
#include "platform/packet_driver.h"
#include "platform/platform.h"

// socket/socket.h clashes with the host's AF_ macros.
namespace quoll::sock {
void socket_layer_init();
}

namespace {

using Clock = std::chrono::steady_clock;
namespace pd = quoll::platform;
namespace k = quoll::kernel;
namespace ql = quoll::link;

constexpr int VEC = 0x60;
const char* TAP = "qlbench0";
const char* CARD_MAC = "02:00:5e:10:00:02";
const std::uint8_t CARD[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
const std::uint8_t ELSEWHERE[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x99};
constexpr long MAX_FRAMES = 50'000'000;
constexpr int GENERATORS = 3;

std::string ns_name;
bool ns_made = false;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

void cleanup() {
    if (ns_made) run("ip netns del " + ns_name);
    ns_made = false;
}

void on_interrupt(int) {
    cleanup();
    _exit(130);
}

std::vector<std::uint8_t> make_frame(const std::uint8_t* dest, std::size_t size) {
    std::vector<std::uint8_t> f(size, 0x5A);
    std::memcpy(f.data(), dest, 6);
    std::memcpy(f.data() + 6, ELSEWHERE, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

int open_raw_tap() {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, TAP, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

volatile std::sig_atomic_t sender_stop = 0;
void on_stop(int) { sender_stop = 1; }

// One sender of the flood, in a child, until SIGTERM or max_seconds.
pid_t start_sender(std::size_t size, double max_seconds) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, SIG_DFL);
    int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0) _exit(1);
    int one = 1;
    ::setsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, TAP, IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFINDEX, &ifr) < 0) _exit(1);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = ifr.ifr_ifindex;
    sll.sll_protocol = htons(ETH_P_ALL);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) _exit(1);
    auto frame = make_frame(CARD, size);
    constexpr int BATCH = 64;
    iovec iov[BATCH];
    mmsghdr msgs[BATCH];
    for (int i = 0; i < BATCH; ++i) {
        iov[i] = {frame.data(), frame.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    auto end = Clock::now() + std::chrono::duration<double>(max_seconds);
    long sent = 0;
    while (!sender_stop && Clock::now() < end && sent < MAX_FRAMES) {
        int n = ::sendmmsg(s, msgs, BATCH, 0);
        if (n > 0) sent += n;
    }
    _exit(0);
}

std::vector<pid_t> start_flood(std::size_t size, double max_seconds) {
    std::vector<pid_t> pids;
    for (int i = 0; i < GENERATORS; ++i) pids.push_back(start_sender(size, max_seconds));
    return pids;
}

void stop_flood(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) ::kill(p, SIGTERM);
    for (pid_t p : pids) {
        int status = 0;
        ::waitpid(p, &status, 0);
    }
}

double raw_receive(int fd, std::size_t size, double seconds) {
    auto pids = start_flood(size, seconds + 4);
    std::vector<std::uint8_t> buf(70000);
    auto wait_readable = [&] {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
    };
    auto give_up = Clock::now() + std::chrono::seconds(3);
    while (::read(fd, buf.data(), buf.size()) <= 0 && Clock::now() < give_up) wait_readable();
    long frames = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    Clock::time_point now;
    while ((now = Clock::now()) < end && frames < MAX_FRAMES) {
        long n = 0;
        while (n < pd::PD_POLL_BATCH && ::read(fd, buf.data(), buf.size()) > 0) ++n;
        if (n)
            frames += n;
        else
            wait_readable();
    }
    stop_flood(pids);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    return frames / std::chrono::duration<double>(now - start).count();
}

template <typename Send>
double measure_transmit(double seconds, Send send) {
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    long frames = 0, failed = 0;
    Clock::time_point now;
    while ((now = Clock::now()) < end && frames < MAX_FRAMES) {
        for (int i = 0; i < 64; ++i) {
            if (send())
                ++frames;
            else
                ++failed;
        }
    }
    if (failed) std::printf("  (%ld sends failed)\n", failed);
    return frames / std::chrono::duration<double>(now - start).count();
}

// QUOLL's receive path: the flood goes on while this process sleeps, so the
// kernel idles in its poll and the network process takes the frames.
double quoll_receive(ql::Interface* eth, std::size_t size, double seconds) {
    auto pids = start_flood(size, seconds + 4);
    std::uint32_t before = eth->frames_received;
    for (int i = 0; i < 60 && eth->frames_received == before; ++i) k::process_sleep(50);
    before = eth->frames_received;
    auto start = Clock::now();
    k::process_sleep(static_cast<std::uint32_t>(seconds * 1000));
    std::uint32_t frames = eth->frames_received - before;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop_flood(pids);
    // Let the rest drain before the next measurement.
    std::uint32_t last;
    do {
        last = eth->frames_received;
        k::process_sleep(100);
    } while (eth->frames_received != last);
    return frames / elapsed;
}

double quoll_transmit(ql::Interface* eth, std::size_t size, double seconds) {
    const std::size_t datagram = size - ql::ETHER_HEADER_LENGTH;
    const quoll::ip::IpAddress next_hop = 0xC0000263; // 192.0.2.99, permanent entry
    return measure_transmit(seconds, [&] {
        k::PacketBuffer* b = k::buffer_alloc(static_cast<std::uint16_t>(datagram + 32));
        if (!b) return false;
        b->data = b->area() + 32;
        std::memset(b->data, 0x5A, datagram);
        b->count = static_cast<std::uint16_t>(datagram);
        std::uint32_t failed = eth->frames_sent;
        ql::ether_send(b, eth, next_hop, 0, 0, 0, 0);
        return eth->frames_sent != failed;
    });
}

struct Row {
    const char* direction;
    std::size_t size;
    std::vector<double> raw, quoll;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (seconds <= 0 || seconds > 60) seconds = 1.0;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (rounds < 1 || rounds > 20) rounds = 3;
    int pool_buffers = argc > 3 ? std::atoi(argv[3]) : 0;
    if (pool_buffers < 0 || pool_buffers > 256) pool_buffers = 0;
    if (::geteuid() != 0) {
        std::printf("link_path_bench: needs root (network namespace and tap device); nothing measured\n");
        return 0;
    }
    ns_name = "quoll-lbench-" + std::to_string(::getpid());
    if (run("ip netns add " + ns_name) != 0) {
        std::fprintf(stderr, "link_path_bench: cannot create namespace %s\n", ns_name.c_str());
        return 1;
    }
    ns_made = true;
    std::atexit(cleanup);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    int nsfd = ::open(("/run/netns/" + ns_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) < 0) {
        std::fprintf(stderr, "link_path_bench: cannot enter %s\n", ns_name.c_str());
        return 1;
    }
    ::close(nsfd);
    if (run(std::string("ip tuntap add ") + TAP + " mode tap") != 0 ||
        run(std::string("ip addr add 192.0.2.1/24 dev ") + TAP) != 0 ||
        run(std::string("ip link set ") + TAP + " up") != 0) {
        std::fprintf(stderr, "link_path_bench: cannot set up %s\n", TAP);
        return 1;
    }
    run("sysctl -w net.ipv6.conf.all.disable_ipv6=1");
    // The kernel side must not answer the flood's frames itself.
    run("sysctl -w net.ipv4.conf.all.rp_filter=0");

    // The kernel as the program sets it up: heap, sockets, clock, the
    // "timer" and "network" processes, the receive gate and the poll.
    pd::Environment env;
    std::string error;
    pd::environment_read(env, error);
    pd::heap_region_init(env.heap_kib * 1024);
    quoll::sock::socket_layer_init();
    k::clock_init();
    k::tick_hook_add(k::interrupt_pool_refill);
    // "memory nibufs": the interrupt pool's size (5 by default).
    if (pool_buffers > 0) k::interrupt_pool_target = static_cast<std::int16_t>(pool_buffers);
    ql::interfaces_init();
    k::process_adopt_main("bench");
    k::process_create("timer", 1024, k::timer_process, 0, nullptr, nullptr, 0);
    k::process_create("network", 2048, ql::network_process, 0, nullptr, nullptr, 0);

    std::vector<Row> rows;
    for (std::size_t size : {std::size_t{60}, std::size_t{1514}}) {
        Row rx{"receive", size, {}, {}};
        Row tx{"transmit", size, {}, {}};
        auto out_frame = make_frame(ELSEWHERE, size);
        for (int round = 0; round < rounds; ++round) {
            int fd = open_raw_tap();
            if (fd < 0) {
                std::fprintf(stderr, "link_path_bench: cannot open %s: %s\n", TAP, std::strerror(errno));
                return 1;
            }
            rx.raw.push_back(raw_receive(fd, size, seconds));
            tx.raw.push_back(measure_transmit(seconds, [&] {
                return ::write(fd, out_frame.data(), out_frame.size()) == static_cast<ssize_t>(out_frame.size());
            }));
            ::close(fd);

            if (!pd::packet_driver_load({VEC, "tap", TAP, CARD_MAC}, error) || !pd::packet_drivers_register_poll()) {
                std::fprintf(stderr, "link_path_bench: %s\n", error.c_str());
                return 1;
            }
            char line[] = "attach packet 0x60 eth0 5 1500 192.0.2.2";
            char* words[] = {line, line + 7, line + 14, line + 19, line + 24, line + 26, line + 31};
            for (char* p = line; *p; ++p)
                if (*p == ' ') *p = 0;
            if (ql::attach_command(7, words, nullptr) != 0 || !ql::find_interface("eth0")) {
                std::fprintf(stderr, "link_path_bench: attach failed\n");
                return 1;
            }
            ql::Interface* eth = ql::find_interface("eth0");
            ql::ArpEntry* e = ql::arp_add_entry(0xC0000263, 1, ELSEWHERE, 0, eth);
            k::timer_stop(&e->timer);
            e->timer.duration = 0;

            rx.quoll.push_back(quoll_receive(eth, size, seconds));
            tx.quoll.push_back(quoll_transmit(eth, size, seconds));
            ql::detach_interface(eth);
            pd::packet_drivers_unload();
        }
        rows.push_back(rx);
        rows.push_back(tx);
    }

    std::printf("tap %s, %.1f s per measurement, median of %d rounds; receive flooded by %d senders; "
                "interrupt pool %d buffers\n",
                TAP, seconds, rounds, GENERATORS, static_cast<int>(k::interrupt_pool_target));
    std::printf("%-9s %6s %14s %16s %7s\n", "direction", "bytes", "raw frames/s", "QUOLL frames/s", "ratio");
    for (const Row& r : rows) {
        double raw = median(r.raw), q = median(r.quoll);
        std::printf("%-9s %6zu %14.0f %16.0f %6.1f%%\n", r.direction, r.size, raw, q, raw > 0 ? 100.0 * q / raw : 0.0);
    }
    return 0;
}
