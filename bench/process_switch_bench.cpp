// Process switch cost: two processes signalling each other through events.
// Each round trip is two switches; the figure reported is ns per switch,
// beside a bare Boost.Context switch measured in the same run.
#include <benchmark/benchmark.h>

#include <boost/context/detail/fcontext.hpp>

#include "kernel/heap.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/socket.h"

namespace {

using namespace quoll;

int ping_event = 0;
int pong_event = 0;

void ponger(int, void*, void*) {
    for (;;) {
        kernel::event_wait(&ping_event);
        kernel::event_signal(&pong_event, 1);
    }
}

void start_kernel() {
    static bool started = false;
    if (started) return;
    started = true;
    platform::heap_region_init(16384 * 1024);
    kernel::process_adopt_main("bench");
    kernel::process_create("ponger", 1024, ponger, 0, nullptr, nullptr, 0);
    kernel::event_wait(nullptr); // let it start waiting
}

void BM_ProcessSwitch(benchmark::State& state) {
    start_kernel();
    for (auto _ : state) {
        kernel::event_signal(&ping_event, 1);
        kernel::event_wait(&pong_event);
    }
    state.counters["ns_per_switch"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessSwitch);

// The anchor: a bare context switch pair with no kernel around it.
namespace bc = boost::context::detail;
bc::fcontext_t bare_other;
void bare_entry(bc::transfer_t t) {
    for (;;) t = bc::jump_fcontext(t.fctx, nullptr);
}

void BM_BareContextSwitch(benchmark::State& state) {
    static std::vector<char> stack(65536);
    bare_other = bc::make_fcontext(stack.data() + stack.size(), stack.size(), bare_entry);
    for (auto _ : state) {
        bc::transfer_t t = bc::jump_fcontext(bare_other, nullptr);
        bare_other = t.fctx;
    }
    state.counters["ns_per_switch"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareContextSwitch);

} // namespace

BENCHMARK_MAIN();
