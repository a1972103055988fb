// Raw capacity of a tap device against the emulated packet driver on the same
// tap in the same run: frames per second in both directions, for 60-byte and
// 1514-byte frames. Needs root: it makes a network namespace (kernel side
// 192.0.2.1/24) and removes it again.
//
// Receive: children in the namespace flood the tap's kernel side through an
// AF_PACKET socket; the raw reader is a read() loop on the tap, the driver is
// packet_driver_poll_all() into a receiver that always takes the frame.
// Transmit: the raw writer is a write() loop on the tap, the driver is
// send_pkt(); the kernel drops the frames (foreign destination, unknown type).
//
//   tap_raw_bench [seconds per measurement, default 1] [rounds, default 3]
// The "queue full" column shows how often the senders found the tap's queue
// full: near 100% means the reader, not the flood, set the receive rate.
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

#include "platform/packet_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pd = quoll::platform;

constexpr int VEC = 0x60;
const char* TAP = "qbench0";
const char* CARD_MAC = "02:00:5e:10:00:02";
const std::uint8_t CARD[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
const std::uint8_t ELSEWHERE[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x99};
constexpr std::uint16_t BENCH_TYPE = 0x88B5; // local experimental
constexpr long MAX_FRAMES = 50'000'000;      // bounds every loop besides its time

std::string ns_name;
bool ns_made = false;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

void cleanup() {
    if (ns_made) run("ip netns del " + ns_name);
    ns_made = false;
}

// An interrupted run still removes its namespace (and with it the tap).
void on_interrupt(int) {
    cleanup();
    _exit(130);
}

std::vector<std::uint8_t> make_frame(const std::uint8_t* dest, std::size_t size) {
    std::vector<std::uint8_t> f(size, 0x5A);
    std::memcpy(f.data(), dest, 6);
    std::memcpy(f.data() + 6, CARD, 6);
    f[12] = BENCH_TYPE >> 8;
    f[13] = BENCH_TYPE & 0xFF;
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

constexpr int GENERATORS = 3; // enough senders to outrun one reader

struct Generators {
    pid_t pids[GENERATORS] = {};
    int pipes[GENERATORS] = {};
};

volatile std::sig_atomic_t sender_stop = 0;
void on_stop(int) { sender_stop = 1; }

struct SenderCount {
    long sent = 0;    // frames the tap's queue took
    long batches = 0; // sendmmsg calls
    long full = 0;    // calls that found the queue full before their last frame
};

// One sender of the flood from the kernel side, in a child, until SIGTERM
// (or max_seconds); it reports its counts through the pipe.
pid_t start_sender(std::size_t size, double max_seconds, int report) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, SIG_DFL);
    int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (s < 0) _exit(1);
    int one = 1;
    ::setsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, TAP, IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFINDEX, &ifr) < 0) _exit(1);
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
    SenderCount count;
    while (!sender_stop && Clock::now() < end && count.sent < MAX_FRAMES) {
        int n = ::sendmmsg(s, msgs, BATCH, 0);
        if (n > 0) count.sent += n;
        ++count.batches;
        if (n < BATCH) ++count.full;
    }
    if (::write(report, &count, sizeof count) != sizeof count) _exit(1);
    _exit(0);
}

Generators start_generator(std::size_t size, double max_seconds) {
    Generators g;
    for (int i = 0; i < GENERATORS; ++i) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) std::exit(1);
        g.pids[i] = start_sender(size, max_seconds, p[1]);
        ::close(p[1]);
        g.pipes[i] = p[0];
    }
    return g;
}

// Stops the senders; returns what they did in all.
SenderCount stop_generator(const Generators& g) {
    SenderCount total;
    for (int i = 0; i < GENERATORS; ++i) ::kill(g.pids[i], SIGTERM);
    for (int i = 0; i < GENERATORS; ++i) {
        SenderCount c;
        if (::read(g.pipes[i], &c, sizeof c) == sizeof c) {
            total.sent += c.sent;
            total.batches += c.batches;
            total.full += c.full;
        }
        ::close(g.pipes[i]);
        int status = 0;
        ::waitpid(g.pids[i], &status, 0);
    }
    return total;
}

struct Rate {
    double received = 0; // frames per second taken by the reader
    double full = 0;     // percentage of the senders' batches that found the tap's queue full
};

// Frames per second received over a window that starts at the first frame.
template <typename Take, typename Wait>
Rate measure_receive(std::size_t size, double seconds, Take take, Wait wait) {
    Generators gen = start_generator(size, seconds + 4);
    Rate rate;
    long frames = 0;
    auto give_up = Clock::now() + std::chrono::seconds(3);
    while (frames == 0 && Clock::now() < give_up) {
        frames = take();
        if (frames == 0) wait();
    }
    if (frames > 0) {
        auto start = Clock::now();
        auto end = start + std::chrono::duration<double>(seconds);
        frames = 0;
        Clock::time_point now;
        while ((now = Clock::now()) < end && frames < MAX_FRAMES) {
            long n = take();
            if (n > 0)
                frames += n;
            else
                wait();
        }
        rate.received = frames / std::chrono::duration<double>(now - start).count();
    }
    SenderCount c = stop_generator(gen);
    rate.full = c.batches > 0 ? 100.0 * static_cast<double>(c.full) / static_cast<double>(c.batches) : 0;
    // Empty the queue so that the next measurement starts afresh.
    for (int i = 0; i < 1000 && take() > 0; ++i) {
    }
    return rate;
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

void wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10);
}

std::uint8_t rx_buffer[2048];
std::uint8_t* always_take(void*, std::uint16_t, std::uint16_t phase, std::uint8_t*, std::uint16_t length) {
    if (phase == pd::PD_RECEIVE_GET_BUFFER) return length <= sizeof rx_buffer ? rx_buffer : nullptr;
    return nullptr;
}

struct Row {
    const char* direction;
    std::size_t size;
    std::vector<double> raw, driver, queue_full;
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
    if (::geteuid() != 0) {
        std::printf("tap_raw_bench: needs root (network namespace and tap device); nothing measured\n");
        return 0;
    }
    ns_name = "quoll-bench-" + std::to_string(::getpid());
    if (run("ip netns add " + ns_name) != 0) {
        std::fprintf(stderr, "tap_raw_bench: cannot create namespace %s\n", ns_name.c_str());
        return 1;
    }
    ns_made = true;
    std::atexit(cleanup);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::string ns_path = "/run/netns/" + ns_name;
    int nsfd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) < 0) {
        std::fprintf(stderr, "tap_raw_bench: cannot enter %s\n", ns_name.c_str());
        return 1;
    }
    ::close(nsfd);
    // Persistent, so that the raw reader and the driver can take turns on it.
    if (run(std::string("ip tuntap add ") + TAP + " mode tap") != 0 ||
        run(std::string("ip addr add 192.0.2.1/24 dev ") + TAP) != 0 ||
        run(std::string("ip link set ") + TAP + " up") != 0) {
        std::fprintf(stderr, "tap_raw_bench: cannot set up %s\n", TAP);
        return 1;
    }
    run("sysctl -w net.ipv6.conf.all.disable_ipv6=1");

    std::vector<Row> rows;
    std::vector<std::uint8_t> buf(70000);
    for (std::size_t size : {std::size_t{60}, std::size_t{1514}}) {
        Row rx{"receive", size, {}, {}, {}};
        Row tx{"transmit", size, {}, {}, {}};
        auto out_frame = make_frame(ELSEWHERE, size);
        for (int round = 0; round < rounds; ++round) {
            int fd = open_raw_tap();
            if (fd < 0) {
                std::fprintf(stderr, "tap_raw_bench: cannot open %s: %s\n", TAP, std::strerror(errno));
                return 1;
            }
            Rate r = measure_receive(
                size, seconds,
                [&] {
                    long n = 0;
                    while (n < pd::PD_POLL_BATCH && ::read(fd, buf.data(), buf.size()) > 0) ++n;
                    return n;
                },
                [&] { wait_readable(fd); });
            rx.raw.push_back(r.received);
            rx.queue_full.push_back(r.full);
            tx.raw.push_back(measure_transmit(seconds, [&] {
                return ::write(fd, out_frame.data(), out_frame.size()) == static_cast<ssize_t>(out_frame.size());
            }));
            ::close(fd);

            std::string error;
            if (!pd::packet_driver_load({VEC, "tap", TAP, CARD_MAC}, error)) {
                std::fprintf(stderr, "tap_raw_bench: %s\n", error.c_str());
                return 1;
            }
            std::uint16_t handle = 0;
            const std::uint8_t type[2] = {BENCH_TYPE >> 8, BENCH_TYPE & 0xFF};
            pd::access_type(VEC, 1, pd::PD_TYPE_ANY, 0, type, always_take, nullptr, handle);
            int dfd = pd::packet_driver_fd(VEC);
            r = measure_receive(
                size, seconds, [] { return static_cast<long>(pd::packet_driver_poll_all()); },
                [&] { wait_readable(dfd); });
            rx.driver.push_back(r.received);
            rx.queue_full.push_back(r.full);
            tx.driver.push_back(measure_transmit(seconds, [&] { return pd::send_pkt(VEC, out_frame) == 0; }));
            pd::PacketStatistics st;
            pd::get_statistics(VEC, handle, st);
            pd::packet_drivers_unload();
            if (st.packets_lost || st.errors_in || st.errors_out)
                std::printf("  (driver: %u lost, %u receive errors, %u send errors)\n", st.packets_lost,
                            st.errors_in, st.errors_out);
        }
        rows.push_back(rx);
        rows.push_back(tx);
    }

    std::printf("tap %s, %.1f s per measurement, median of %d rounds; receive flooded by %d senders\n", TAP,
                seconds, rounds, GENERATORS);
    std::printf("%-9s %6s %14s %16s %7s %16s\n", "direction", "bytes", "raw frames/s", "driver frames/s", "ratio",
                "queue full");
    for (const Row& r : rows) {
        double raw = median(r.raw), drv = median(r.driver);
        std::printf("%-9s %6zu %14.0f %16.0f %6.1f%%", r.direction, r.size, raw, drv, raw > 0 ? 100.0 * drv / raw : 0.0);
        // Near 100%: the senders outran the reader, so its own rate was measured.
        if (!r.queue_full.empty()) std::printf(" %14.0f%%", median(r.queue_full));
        std::printf("\n");
    }
    return 0;
}
