// The heap under a busy server's pattern: 10,000 live blocks of 16 B to
// 2 KiB; each step frees a random live block and allocates a new one. The
// same sequence runs through glibc malloc/free for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel/detail/heap_arena.h"
#include "kernel/heap.h"
#include "platform/platform.h"


namespace {

constexpr std::size_t LIVE = 10000;
constexpr std::size_t SEQUENCE = 1 << 16;
constexpr std::size_t WARM_UP = 200000;

struct Workload {
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint32_t> picks;
    Workload() {
        std::mt19937 random(2024);
        std::uniform_int_distribution<std::uint32_t> size(16, 2048);
        for (std::size_t i = 0; i < SEQUENCE; ++i) {
            sizes.push_back(size(random));
            picks.push_back(static_cast<std::uint32_t>(random() % LIVE));
        }
    }
};
const Workload& workload() {
    static const Workload w;
    return w;
}

struct SystemHeap {
    static void* alloc(std::size_t n) { return quoll::kernel::heap_alloc(n); }
    static void free(void* p) { quoll::kernel::heap_free(p); }
};
struct Glibc {
    static void* alloc(std::size_t n) { return std::malloc(n); }
    static void free(void* p) { std::free(p); }
};

template <typename Heap>
struct Server {
    std::vector<void*> live;
    std::size_t step = 0;
    Server() {
        const Workload& w = workload();
        for (std::size_t i = 0; i < LIVE; ++i) live.push_back(touch(Heap::alloc(w.sizes[i]), w.sizes[i]));
        for (std::size_t i = 0; i < WARM_UP; ++i) once();
    }
    static void* touch(void* p, std::size_t n) {
        if (!p) {
            std::fprintf(stderr, "heap_bench: allocation of %zu failed\n", n);
            std::exit(1);
        }
        static_cast<unsigned char*>(p)[0] = 1;
        static_cast<unsigned char*>(p)[n - 1] = 1;
        return p;
    }
    void once() {
        const Workload& w = workload();
        const std::size_t k = step++ & (SEQUENCE - 1);
        const std::uint32_t i = w.picks[k];
        Heap::free(live[i]);
        live[i] = touch(Heap::alloc(w.sizes[k]), w.sizes[k]);
    }
};

template <typename Heap>
void alloc_free(benchmark::State& state) {
    static Server<Heap> server;
    for (auto _ : state) server.once();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_quoll_heap(benchmark::State& state) { alloc_free<SystemHeap>(state); }
void BM_glibc_malloc(benchmark::State& state) { alloc_free<Glibc>(state); }
BENCHMARK(BM_quoll_heap)->Repetitions(15)->ReportAggregatesOnly(true)->MinTime(0.05);
BENCHMARK(BM_glibc_malloc)->Repetitions(15)->ReportAggregatesOnly(true)->MinTime(0.05);

// Keeps the medians to print the comparison at the end.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv) {
    // Room for 10,000 blocks of up to 2 KiB and the fragmentation between them.
    quoll::platform::heap_region_init(std::size_t{16} << 20);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double heap = reporter.medians["BM_quoll_heap"];
    const double glibc = reporter.medians["BM_glibc_malloc"];
    if (heap > 0 && glibc > 0) {
        const auto& c = quoll::kernel::detail::system_heap.counters;
        std::printf("median alloc+free at %zu live blocks: heap %.1f ns, glibc %.1f ns, ratio %.2f\n", LIVE, heap,
                    glibc, heap / glibc);
        std::uint32_t from = 0, start, units, blocks = 0;
        for (; quoll::kernel::detail::system_heap.free_block_from(from, start, units); from = start + 1) ++blocks;
        std::printf("heap: %lu bytes from the host, %lu free in %u blocks\n", static_cast<unsigned long>(c.heap_size),
                    static_cast<unsigned long>(c.free_units) * 8, blocks);
    }
    benchmark::Shutdown();
    return 0;
}
