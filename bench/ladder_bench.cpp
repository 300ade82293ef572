// aggregate_levels of 50 levels into 10 rows and one update_flow_stats sample,
// each against a bare pass over the same input (the floor of any aggregation).
// Heap allocations are counted so that a sample can be shown to make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "market/aggregate.hpp"
#include "market/flow_stats.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

// Out of line, so the compiler cannot pair the malloc inside with a sized delete.
__attribute__((noinline)) void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ladderscope::market;

// 50 bid levels over 25 prices, two market makers each.
SideMap bid_side() {
    SideMap side;
    const char* makers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
    for (int i = 0; i < 50; ++i) {
        side[i] = BookLevel{makers[i % 5], 10.0 - 0.01 * (i / 2), 100 * (i % 7 + 1)};
    }
    return side;
}

void BM_Aggregate50_WalkBaseline(benchmark::State& state) {
    const SideMap side = bid_side();
    for (auto _ : state) {
        std::int64_t total = 0;
        for (const auto& [slot, level] : side) total += level.size + static_cast<std::int64_t>(level.price);
        benchmark::DoNotOptimize(total);
    }
}

void BM_Aggregate50Into10(benchmark::State& state) {
    const SideMap side = bid_side();
    for (auto _ : state) {
        auto rows = aggregate_levels(side, 10, true);
        benchmark::DoNotOptimize(rows);
    }
}

void BM_FlowSample_SumBaseline(benchmark::State& state) {
    const auto bids = aggregate_levels(bid_side(), 10, true);
    const auto asks = aggregate_levels(bid_side(), 10, false);
    for (auto _ : state) {
        std::int64_t b = 0, a = 0;
        for (const auto& r : bids) b += r.size;
        for (const auto& r : asks) a += r.size;
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(a);
    }
}

void BM_FlowSample(benchmark::State& state) {
    const auto bids = aggregate_levels(bid_side(), 10, true);
    auto asks = aggregate_levels(bid_side(), 10, false);
    FlowStats stats = flow_stats_new();
    double best = 10.0;
    const long before = g_allocations.load();
    for (auto _ : state) {
        best += (state.iterations() & 1) ? 0.01 : -0.01;
        auto snap = update_flow_stats(stats, bids, asks, best);
        benchmark::DoNotOptimize(snap);
    }
    state.counters["allocs_per_sample"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_Aggregate50_WalkBaseline);
BENCHMARK(BM_Aggregate50Into10);
BENCHMARK(BM_FlowSample_SumBaseline);
BENCHMARK(BM_FlowSample);
