// The TCP stack's own cost per segment, without IP or a device: two
// connections back to back in one process, the segments handed from one
// side's output straight to the other side's input. Bulk transfer with MSS
// 1460 and window 65535 (data one way, acknowledgements the other), and
// lookups among many connections (the four-tuple index).
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "kernel/heap.h"
#include "kernel/packet_buffer.h"
#include "kernel/process.h"
#include "link/interface.h"
#include "platform/heap_region.h"
#include "platform/platform.h"
#include "transport/tcp.h"

namespace {

using namespace quoll;
using transport::TCB;

// Drives both ends of a TCP connection inside one process and times the work per segment. The
// stack's output hook puts each segment on a queue, and run_wire feeds the queue back into the
// stack's input until neither side has more to say. Both benchmarks share the one-time setup and
// clear the connections when they finish, because the library may call a benchmark function
// several times with different iteration counts.
constexpr ip::IpAddress A = 0xc0000201, B = 0xc0000202;

struct Wire {
    ip::IpAddress source, destination;
    kernel::PacketBuffer* data;
    std::uint16_t length;
};
std::deque<Wire> wire;
std::uint64_t segments = 0;

// Queues instead of delivering: calling tcp_arrive here would re-enter the stack from inside its
// own output.
int to_wire(ip::IpAddress s, ip::IpAddress d, std::uint8_t, std::uint8_t, std::uint8_t, kernel::PacketBuffer* data,
            std::uint16_t length, std::uint16_t, int) {
    wire.push_back({s, d, data, length});
    return 0;
}

// The entry is copied and popped before tcp_arrive, which can append replies to the same queue
// through to_wire. First in, first out keeps the segments in order.
void run_wire() {
    while (!wire.empty()) {
        Wire w = wire.front();
        wire.pop_front();
        ++segments;
        transport::tcp_arrive(nullptr, w.source, w.destination, static_cast<std::uint16_t>(w.length + 20), 0, 0, 0,
                              w.data, 0);
    }
}

// The listener's receive callback: takes what has arrived and frees the chain, so bulk data does
// not pile up unread.
void drain(TCB* tcb, std::uint32_t) {
    kernel::PacketBuffer* b = nullptr;
    if (transport::tcp_receive(tcb, &b, 0) > 0) kernel::chain_free(b);
}

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    platform::Environment env;
    std::string error;
    platform::environment_read(env, error);
    platform::heap_region_init(64u << 20);
    kernel::process_adopt_main("bench");
    transport::tcp_hooks.ip_output = to_wire;
    transport::tcp_hooks.memory_available = [] { return 1u << 30; };
    transport::tcp_settings.mss = 1460;
    transport::tcp_settings.window = 65535;
    transport::tcp_default_params.mss = 1460;
    transport::tcp_default_params.window = 65535;
}

void BM_TcpBulk(benchmark::State& state) {
    setup();
    ip::SocketAddress server{0, 9}, client{A, 40000}, remote{B, 9};
    transport::tcp_hooks.route_interface = [](ip::IpAddress) -> link::Interface* {
        static link::Interface i{};
        static transport::TcpParams p{};
        p.mss = 1460;
        p.window = 65535;
        i.tcp = &p;
        return &i;
    };
    TCB* listener = transport::tcp_open(&server, nullptr, transport::TCP_SERVER, 65535, drain, nullptr, nullptr, 0, 0);
    TCB* tcb = transport::tcp_open(&client, &remote, transport::TCP_ACTIVE, 65535, nullptr, nullptr, nullptr, 0, 0);
    // Carries the handshake to its end; segments is zeroed afterwards so that it is not counted.
    run_wire();
    std::vector<std::uint8_t> chunk(16384, 0x5a);
    segments = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // Four chunks make 65536 bytes, one more than the window, so the last byte has to wait for
        // an acknowledgement within run_wire.
        for (int i = 0; i < 4; ++i) {
            transport::tcp_send(tcb, kernel::buffer_from_data(chunk.data(), static_cast<std::uint16_t>(chunk.size())));
            bytes += chunk.size();
        }
        run_wire();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["ns_per_segment"] = benchmark::Counter(static_cast<double>(segments),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    transport::tcp_reset_for_test();
    (void)listener;
}
BENCHMARK(BM_TcpBulk)->Unit(benchmark::kMicrosecond);

void BM_TcpFindAmong(benchmark::State& state) {
    setup();
    transport::tcp_reset_for_test();
    auto n = static_cast<std::uint32_t>(state.range(0));
    std::vector<transport::TcpConnection> conns;
    for (std::uint32_t i = 0; i < n; ++i) {
        // The low 14 bits of i pick the port and the rest the address, keeping the four-tuples
        // distinct: 16383 gives B port 17407, 16384 gives B + 1 port 1024.
        transport::TcpConnection c{{A, 80}, {B + (i >> 14), static_cast<std::uint16_t>(1024 + (i & 0x3fff))}};
        transport::tcp_new_block(c);
        conns.push_back(c);
    }
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(transport::tcp_find(conns[k]));
        // 7919 is prime and divides none of the counts used, so the steps visit every connection
        // before repeating, in scattered order.
        k = (k + 7919) % conns.size();
    }
    transport::tcp_reset_for_test();
}
BENCHMARK(BM_TcpFindAmong)->Arg(10)->Arg(1000)->Arg(30000);

} // namespace

BENCHMARK_MAIN();
