// Timer start, stop and expiry with 10,000 running timers (a busy server has
// one per TCP connection), beside a plain sorted linked list of the same
// size that walks from the head on every insertion.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernel/timer.h"

namespace {

using quoll::kernel::Timer;
using quoll::kernel::TIMER_RUNNING;
using quoll::kernel::TIMER_STOPPED;
using quoll::kernel::TIMER_EXPIRED;

constexpr std::size_t RUNNING = 10000;
constexpr std::uint32_t MAX_TICKS = 20000; // about 18 minutes
constexpr std::size_t SEQUENCE = 1 << 16;

struct Workload {
    std::vector<std::uint32_t> durations;
    std::vector<std::uint32_t> picks;
    Workload() {
        std::mt19937 rng(12345);
        for (std::size_t i = 0; i < SEQUENCE; ++i) {
            durations.push_back(1 + rng() % MAX_TICKS);
            picks.push_back(static_cast<std::uint32_t>(rng() % RUNNING));
        }
    }
};
const Workload& workload() {
    static const Workload w;
    return w;
}

// The plain list: insertion before the first entry expiring at the same
// tick or later, removal by a walk to the predecessor.
struct NaiveTimers {
    Timer* head = nullptr;
    std::uint32_t now = 0;

    void stop(Timer* t) {
        if (t->state != TIMER_RUNNING) return;
        for (Timer** link = &head; *link; link = &(*link)->next) {
            if (*link == t) {
                *link = t->next;
                t->state = TIMER_STOPPED;
                return;
            }
        }
    }
    void start(Timer* t) {
        if (t->state == TIMER_RUNNING) stop(t);
        if (t->duration == 0) return;
        t->expiration = now + t->duration;
        t->state = TIMER_RUNNING;
        Timer** link = &head;
        while (*link && static_cast<std::int32_t>((*link)->expiration - t->expiration) < 0)
            link = &(*link)->next;
        t->next = *link;
        *link = t;
    }
    void expire() {
        while (head && static_cast<std::int32_t>(head->expiration - now) <= 0) {
            Timer* t = head;
            head = t->next;
            t->state = TIMER_EXPIRED;
            if (t->callback) t->callback(t->argument);
        }
    }
};

struct Indexed {
    static void start(Timer* t) { quoll::kernel::timer_start(t); }
    static void stop(Timer* t) { quoll::kernel::timer_stop(t); }
};

std::size_t next_duration = 0;
std::uint64_t expired = 0;
NaiveTimers naive;

// Expiry callbacks restart their timer with the next duration, so the
// running count stays at 10,000.
void restart_indexed(void* arg) {
    auto* t = static_cast<Timer*>(arg);
    t->duration = workload().durations[next_duration++ % SEQUENCE];
    quoll::kernel::timer_start(t);
    ++expired;
}
void restart_naive(void* arg) {
    auto* t = static_cast<Timer*>(arg);
    t->duration = workload().durations[next_duration++ % SEQUENCE];
    naive.start(t);
    ++expired;
}

std::vector<Timer> make_running(bool indexed, std::size_t count = RUNNING) {
    std::vector<Timer> timers(count);
    quoll::kernel::timers_reset_for_test();
    naive = NaiveTimers{};
    for (std::size_t i = 0; i < count; ++i) {
        timers[i].duration = workload().durations[i % SEQUENCE];
        timers[i].callback = indexed ? restart_indexed : restart_naive;
        timers[i].argument = &timers[i];
        if (indexed)
            quoll::kernel::timer_start(&timers[i]);
        else
            naive.start(&timers[i]);
    }
    return timers;
}

void finish(std::vector<Timer>& timers, bool indexed) {
    for (auto& t : timers) {
        if (indexed)
            quoll::kernel::timer_stop(&t);
        else
            naive.stop(&t);
    }
    quoll::kernel::timers_reset_for_test();
}

// Restart of a running timer (what every TCP segment does to its timer).
template <bool INDEXED> void BM_start(benchmark::State& state) {
    auto timers = make_running(INDEXED);
    std::size_t k = 0;
    for (auto _ : state) {
        Timer* t = &timers[workload().picks[k % SEQUENCE]];
        t->duration = workload().durations[k % SEQUENCE];
        if constexpr (INDEXED) Indexed::start(t); else naive.start(t);
        ++k;
    }
    finish(timers, INDEXED);
}

// Restart with one common duration (a retransmission time-out shared by
// every connection): the new expiration is the latest, and the plain list
// walks all the way to its end.
template <bool INDEXED> void BM_start_same(benchmark::State& state) {
    auto timers = make_running(INDEXED);
    std::size_t k = 0;
    for (auto _ : state) {
        Timer* t = &timers[workload().picks[k % SEQUENCE]];
        t->duration = MAX_TICKS;
        if constexpr (INDEXED) Indexed::start(t); else naive.start(t);
        ++k;
    }
    finish(timers, INDEXED);
}

// The indexed restart at 1,000 to 100,000 running timers: grows with the
// depth of the tree, not with the count.
void BM_start_indexed_scaling(benchmark::State& state) {
    auto count = static_cast<std::size_t>(state.range(0));
    auto timers = make_running(true, count);
    std::mt19937 rng(99);
    std::vector<std::uint32_t> picks(SEQUENCE);
    for (auto& p : picks) p = static_cast<std::uint32_t>(rng() % count);
    std::size_t k = 0;
    for (auto _ : state) {
        Timer* t = &timers[picks[k % SEQUENCE]];
        t->duration = workload().durations[k % SEQUENCE];
        quoll::kernel::timer_start(t);
        ++k;
    }
    finish(timers, true);
}

// A stop and a start again, timed as two operations.
template <bool INDEXED> void BM_stop_start(benchmark::State& state) {
    auto timers = make_running(INDEXED);
    std::size_t k = 0;
    for (auto _ : state) {
        Timer* t = &timers[workload().picks[k % SEQUENCE]];
        if constexpr (INDEXED) Indexed::stop(t); else naive.stop(t);
        t->duration = workload().durations[k % SEQUENCE];
        if constexpr (INDEXED) Indexed::start(t); else naive.start(t);
        ++k;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
    finish(timers, INDEXED);
}

// The clock moves to the next expiration; the expired timers' callbacks
// restart them. Timed per expired timer (its removal, callback and restart).
template <bool INDEXED> void BM_expire(benchmark::State& state) {
    auto timers = make_running(INDEXED);
    expired = 0;
    for (auto _ : state) {
        if constexpr (INDEXED) {
            quoll::kernel::clock_ticks += 1;
            quoll::kernel::timers_expire();
        } else {
            naive.now += 1;
            naive.expire();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(expired));
    state.counters["ns_per_expiry"] = benchmark::Counter(
        static_cast<double>(expired), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    finish(timers, INDEXED);
}

void BM_start_indexed(benchmark::State& s) { BM_start<true>(s); }
void BM_start_naive(benchmark::State& s) { BM_start<false>(s); }
void BM_start_same_indexed(benchmark::State& s) { BM_start_same<true>(s); }
void BM_start_same_naive(benchmark::State& s) { BM_start_same<false>(s); }
void BM_stop_start_indexed(benchmark::State& s) { BM_stop_start<true>(s); }
void BM_stop_start_naive(benchmark::State& s) { BM_stop_start<false>(s); }
void BM_expire_indexed(benchmark::State& s) { BM_expire<true>(s); }
void BM_expire_naive(benchmark::State& s) { BM_expire<false>(s); }

BENCHMARK(BM_start_indexed);
BENCHMARK(BM_start_naive);
BENCHMARK(BM_start_same_indexed);
BENCHMARK(BM_start_same_naive);
BENCHMARK(BM_stop_start_indexed);
BENCHMARK(BM_stop_start_naive);
BENCHMARK(BM_expire_indexed);
BENCHMARK(BM_expire_naive);
BENCHMARK(BM_start_indexed_scaling)->Arg(1000)->Arg(10000)->Arg(100000);

// Prints the naive / indexed ratio of each pair after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            double ns = r.GetAdjustedRealTime();
            std::string name = r.benchmark_name();
            auto it = r.counters.find("ns_per_expiry");
            if (it != r.counters.end()) ns = it->second.value * 1e9;
            per_op[name] = ns;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%zu running timers, ns per operation (naive list / indexed):\n", RUNNING);
        const char* const ops[][2] = {{"start", "restart"},
                                      {"start_same", "restart, one duration"},
                                      {"stop_start", "stop + start (pair)"},
                                      {"expire", "expiry + restart"}};
        for (const auto& [op, label] : ops) {
            std::string base = std::string("BM_") + op;
            auto a = per_op.find(base + "_indexed");
            auto b = per_op.find(base + "_naive");
            if (a == per_op.end() || b == per_op.end()) continue;
            std::printf("  %-22s indexed %9.1f  naive %10.1f  ratio %7.1f\n", label, a->second,
                        b->second, b->second / a->second);
        }
    }

private:
    std::map<std::string, double> per_op;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
