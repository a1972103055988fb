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

// Replays one prepared sequence of sizes and slots against two allocators, so their timings differ
// by allocator and not by workload. A Server fills its slots, runs a warm-up and is then stepped
// by the timed loop, at 10,000 or 1,000 live blocks. The reporter picks the medians out of the
// library's results, and main turns them into ratios. At the end main builds one more Server on
// the system heap to count the free blocks that this pattern leaves behind.
constexpr std::size_t LIVE = 10000; // the figure that counts; 1,000 shows the scaling
// Must stay a power of two, because once() wraps its step with a mask, and at least as large as
// COUNT, because the constructor reads one size per slot.
constexpr std::size_t SEQUENCE = 1 << 16;
// At 10,000 blocks this replaces each slot about 20 times on average, and it runs through the
// sequence about three times.
constexpr std::size_t WARM_UP = 200000;

// The fixed seed gives the same sizes and picks in every run. Sizes include both ends, 16 and
// 2048.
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
// Built on the first call, which comes from a Server constructor and so falls outside the timed
// loop.
const Workload& workload() {
    static const Workload w;
    return w;
}

// Static functions let the allocator be a template argument, so no virtual call is added to the
// measured path.
struct SystemHeap {
    static void* alloc(std::size_t n) { return quoll::kernel::heap_alloc(n); }
    static void free(void* p) { quoll::kernel::heap_free(p); }
};
struct Glibc {
    static void* alloc(std::size_t n) { return std::malloc(n); }
    static void free(void* p) { std::free(p); }
};

// Owns COUNT blocks from first fill to destructor. Copying is deleted because two copies would
// free the same pointers.
template <typename Heap, std::size_t COUNT>
struct Server {
    std::vector<void*> live;
    std::size_t step = 0;
    Server() {
        const Workload& w = workload();
        for (std::size_t i = 0; i < COUNT; ++i) live.push_back(touch(Heap::alloc(w.sizes[i]), w.sizes[i]));
        for (std::size_t i = 0; i < WARM_UP; ++i) once();
    }
    ~Server() {
        for (void* p : live) Heap::free(p);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Writes the first and last byte, so the block's ends are really used; n must be at least 1. A
    // failed allocation ends the program, since a null slot would distort the rest of the run.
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
        // The mask wraps the index: step 65535 uses the last entry and step 65536 starts again at
        // 0.
        const std::size_t k = step++ & (SEQUENCE - 1);
        // Picks lie below 10,000, so the modulo changes nothing for LIVE, while with 1,000 slots a
        // pick of 7345 becomes 345.
        const std::uint32_t i = w.picks[k] % COUNT;
        // Freeing first lets the allocator reuse this very block for the next request and keeps
        // the live count from exceeding COUNT.
        Heap::free(live[i]);
        live[i] = touch(Heap::alloc(w.sizes[k]), w.sizes[k]);
    }
};

template <typename Heap, std::size_t COUNT>
void alloc_free(benchmark::State& state) {
    // A fresh server per run, in its steady state before the timing starts.
    Server<Heap, COUNT> server;
    for (auto _ : state) server.once();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_quoll_heap(benchmark::State& state) { alloc_free<SystemHeap, LIVE>(state); }
void BM_glibc_malloc(benchmark::State& state) { alloc_free<Glibc, LIVE>(state); }
void BM_quoll_heap_1000(benchmark::State& state) { alloc_free<SystemHeap, 1000>(state); }
void BM_glibc_malloc_1000(benchmark::State& state) { alloc_free<Glibc, 1000>(state); }
// The repetitions yield the median aggregate that Reporter looks for; without them the comparison
// in main would have no data.
BENCHMARK(BM_quoll_heap)->Repetitions(15)->ReportAggregatesOnly(true)->MinTime(0.05);
BENCHMARK(BM_glibc_malloc)->Repetitions(15)->ReportAggregatesOnly(true)->MinTime(0.05);
BENCHMARK(BM_quoll_heap_1000)->Repetitions(15)->ReportAggregatesOnly(true)->MinTime(0.05);
BENCHMARK(BM_glibc_malloc_1000)->Repetitions(15)->ReportAggregatesOnly(true)->MinTime(0.05);

// Keeps the medians to print the comparison at the end.
class Reporter : public benchmark::ConsoleReporter {
public:
    // Stores the medians under the plain function name, without the repetition suffixes, then
    // passes the runs on so the usual table still appears.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

} // namespace

// The region is set up before any benchmark can allocate from it. Sizes average 1032 bytes, so
// 10,000 live blocks hold about 9.8 MiB of the 16.
int main(int argc, char** argv) {
    // Room for 10,000 blocks of up to 2 KiB and the fragmentation between them.
    quoll::platform::heap_region_init(std::size_t{16} << 20);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Looking up a missing name inserts 0, so a benchmark left out by a command-line filter fails
    // the tests below and its line is not printed.
    const double heap = reporter.medians["BM_quoll_heap"];
    const double glibc = reporter.medians["BM_glibc_malloc"];
    const double heap_small = reporter.medians["BM_quoll_heap_1000"];
    const double glibc_small = reporter.medians["BM_glibc_malloc_1000"];
    if (heap_small > 0 && glibc_small > 0)
        std::printf("median alloc+free at 1000 live blocks: heap %.1f ns, glibc %.1f ns, ratio %.2f\n", heap_small,
                    glibc_small, heap_small / glibc_small);
    if (heap > 0 && glibc > 0) {
        std::printf("median alloc+free at %zu live blocks: heap %.1f ns, glibc %.1f ns, ratio %.2f\n", LIVE, heap,
                    glibc, heap / glibc);
        // The free list that a server of that size keeps.
        Server<SystemHeap, LIVE> server;
        const auto& c = quoll::kernel::detail::system_heap.counters;
        std::uint32_t from = 0, start, units, blocks = 0;
        // Walks the free blocks by resuming the search one unit past the start of the last one
        // found, until the call reports no more.
        for (; quoll::kernel::detail::system_heap.free_block_from(from, start, units); from = start + 1) ++blocks;
        // Free space is counted in units of 8 bytes, hence the factor.
        std::printf("heap at %zu live blocks: %lu bytes from the host, %lu free in %u blocks\n", LIVE,
                    static_cast<unsigned long>(c.heap_size), static_cast<unsigned long>(c.free_units) * 8, blocks);
    }
    benchmark::Shutdown();
    return 0;
}
