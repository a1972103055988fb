// Saving a session's screen and showing it again, per kind of storage, at
// 80x25 and 200x60, beside a plain memcpy of the same bytes there and back
// in the same run. Expanded memory is measured three ways: one session's
// screen, switches to and fro between two sessions of fifteen whose blocks
// lie in different EMS pages, and switches round all fifteen.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/expanded_memory.h"
#include "kernel/heap.h"
#include "platform/ems.h"
#include "platform/platform.h"
#include "platform/xms.h"

namespace {

using namespace quoll;

std::size_t screen_bytes(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0)) * 2 * static_cast<std::size_t>(state.range(1));
}

std::vector<std::uint8_t> video_of(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 2 ? 0x07 : 'A' + i % 26);
    return v;
}

void BM_memcpy(benchmark::State& state) {
    const std::size_t n = screen_bytes(state);
    std::vector<std::uint8_t> video = video_of(n);
    std::vector<std::uint8_t> saved(n);
    for (auto _ : state) {
        std::memcpy(saved.data(), video.data(), n);
        benchmark::ClobberMemory();
        std::memcpy(video.data(), saved.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}

// The heap kind: a block exists only while its session is in the background.
// The heap is a running system's, with room below its top, so the block
// is carved from a free block and freed into it again.
void BM_heap(benchmark::State& state) {
    const std::size_t n = screen_bytes(state);
    std::vector<std::uint8_t> video = video_of(n);
    void* room = kernel::heap_alloc(65536);
    void* above = kernel::heap_alloc(64);
    kernel::heap_free(room);
    for (auto _ : state) {
        void* block = kernel::heap_alloc(n);
        std::memcpy(block, video.data(), n);
        benchmark::ClobberMemory();
        std::memcpy(video.data(), block, n);
        kernel::heap_free(block);
        benchmark::ClobberMemory();
    }
    kernel::heap_free(above);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}

// The temporary-file kind: a new file for each save (in $TMP, else /tmp),
// closed when shown.
void BM_temporary_file(benchmark::State& state) {
    const std::size_t n = screen_bytes(state);
    std::vector<std::uint8_t> video = video_of(n);
    for (auto _ : state) {
        std::FILE* f = platform::temp_file_create();
        if (!f || std::fwrite(video.data(), 1, n, f) != n || std::fflush(f) != 0) {
            state.SkipWithError("no temporary file");
            break;
        }
        std::rewind(f);
        if (std::fread(video.data(), 1, n, f) != n) state.SkipWithError("short read");
        std::fclose(f);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}

void BM_expanded(benchmark::State& state) {
    const std::size_t n = screen_bytes(state);
    std::vector<std::uint8_t> video = video_of(n);
    const kernel::EmsHandle h = kernel::ems_screen_alloc(n);
    for (auto _ : state) {
        if (!kernel::ems_screen_save(h, video.data(), n) || !kernel::ems_screen_restore(h, video.data(), n)) {
            state.SkipWithError("expanded memory refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    kernel::ems_screen_free(h);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}

// Switches among fifteen sessions' screens: a switch saves the one shown
// and restores the one next_of(shown) names.
template <typename Next>
void ems_switches(benchmark::State& state, Next next_of) {
    const std::size_t n = screen_bytes(state);
    std::vector<std::uint8_t> video = video_of(n);
    kernel::EmsHandle sessions[15];
    for (auto& h : sessions) h = kernel::ems_screen_alloc(n);
    int shown = 0;
    for (auto _ : state) {
        const int next = next_of(shown);
        if (!kernel::ems_screen_save(sessions[shown], video.data(), n) ||
            !kernel::ems_screen_restore(sessions[next], video.data(), n)) {
            state.SkipWithError("expanded memory refused");
            break;
        }
        shown = next;
        benchmark::ClobberMemory();
    }
    for (auto h : sessions) kernel::ems_screen_free(h);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}

// To and fro between the first and the last.
void BM_expanded_switch_of_15(benchmark::State& state) {
    ems_switches(state, [](int shown) { return shown == 0 ? 14 : 0; });
}

// Round all fifteen: at 200x60 their thirty pages cannot all stay in a frame
// of four, so every show maps two (the host's page mapping is what costs).
void BM_expanded_round_of_15(benchmark::State& state) {
    ems_switches(state, [](int shown) { return (shown + 1) % 15; });
}

void BM_extended(benchmark::State& state) {
    const std::size_t n = screen_bytes(state);
    std::vector<std::uint8_t> video = video_of(n);
    const std::uint16_t h = kernel::xms_screen_alloc(static_cast<std::uint16_t>(n / 1024 + 1));
    for (auto _ : state) {
        if (!kernel::xms_screen_save(h, video.data(), n) || !kernel::xms_screen_restore(h, video.data(), n)) {
            state.SkipWithError("extended memory refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    kernel::xms_screen_free(h);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}

void geometries(benchmark::internal::Benchmark* b) {
    b->Args({25, 80})->Args({60, 200})->ArgNames({"rows", "columns"});
    b->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.05);
}

BENCHMARK(BM_memcpy)->Apply(geometries);
BENCHMARK(BM_heap)->Apply(geometries);
BENCHMARK(BM_temporary_file)->Apply(geometries);
BENCHMARK(BM_expanded)->Apply(geometries);
BENCHMARK(BM_expanded_switch_of_15)->Apply(geometries);
BENCHMARK(BM_expanded_round_of_15)->Apply(geometries);
BENCHMARK(BM_extended)->Apply(geometries);

} // namespace

int main(int argc, char** argv) {
    platform::heap_region_init(std::size_t{16} << 20);
    if (!platform::ems_install(2048) || !platform::xms_install(4096)) {
        std::fprintf(stderr, "screen_save_bench: no expanded or extended memory\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kernel::ems_store_release();
    return 0;
}
