// The name server's answer to one query, without the network: from the memory
// cache, and from the domain file when the cache cannot hold the names asked.
// The dnsperf run over UDP (tools/dnsperf.sh) adds the socket and IP layers.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "console/config.h"
#include "domain/dns_message.h"
#include "domain/name_server.h"
#include "domain/resolver.h"
#include "kernel/process.h"
#include "platform/platform.h"
#include "socket/socket.h"

namespace {

using namespace quoll;

// Times the parse of an encoded query plus the building of its reply, with no socket involved.
// Both benchmarks share one loop, which runs the one-time set-up, resets the resolver, sets its
// cache limit and then cycles through queries encoded beforehand. They differ in two numbers: 100
// names under a limit of 1000, or 200 names under a limit of 1. NAMES also sets how many hosts the
// domain file holds, so a query for a higher index would ask for a name that is not in it.
constexpr int NAMES = 200;

// The benchmark library may call a benchmark function several times while it settles the iteration
// count, so the static flag keeps the heap, socket layer and process from being set up twice.
void setup_once() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    platform::heap_region_init(16u << 20);
    sock::socket_layer_init();
    kernel::process_adopt_main("bench");
    static char pattern[] = "/tmp/quoll_bench_dns_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // not a literal.
    std::string dir = mkdtemp(pattern) ? pattern : "/tmp";
    std::string file = dir + "/domain.txt";
    std::ofstream out(file);
    out << "$origin example.\n";
    for (int i = 0; i < NAMES; ++i) out << "host" << i << " 3600 IN A 10.0." << i / 256 << "." << i % 256 << "\n";
    // Closing flushes the records to disk before the path is handed to the configuration.
    out.close();
    console::config_set("Dfile", file.c_str());
}

std::vector<std::vector<std::uint8_t>> queries(int count) {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < count; ++i) {
        domain::ResourceRecord q;
        q.source = domain::RecordSource::question;
        q.name = "host" + std::to_string(i) + ".example.";
        q.rclass = domain::CLASS_IN;
        q.type = domain::TYPE_A;
        std::vector<std::uint8_t> bytes(domain::QUERY_BUFFER_SIZE);
        std::vector<domain::ResourceRecord> qs{q};
        // The buffer starts at full size for the encoder and is then cut to the length it returns.
        bytes.resize(domain::emit_dns_query(static_cast<std::uint16_t>(i), 0, qs, bytes));
        out.push_back(std::move(bytes));
    }
    return out;
}

void answer_loop(benchmark::State& state, int distinct, std::int16_t cache_size) {
    setup_once();
    domain::resolver_reset();
    domain::resolver.cache_size = cache_size;
    const auto qs = queries(distinct);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& q = qs[i++ % qs.size()];
        // Parsing sits inside the timed loop, so its cost is part of the figure.
        auto reply = domain::dns_answer(domain::parse_dns_message(q).message);
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_AnswerFromCache(benchmark::State& state) { answer_loop(state, 100, 1000); }
void BM_AnswerFromDomainFile(benchmark::State& state) { answer_loop(state, NAMES, 1); }

BENCHMARK(BM_AnswerFromCache);
BENCHMARK(BM_AnswerFromDomainFile);

} // namespace

BENCHMARK_MAIN();
