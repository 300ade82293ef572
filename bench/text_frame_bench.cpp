// Reading a relay text frame's "type" (and a LULD band message's limits) in one pass, against
// the parsed tree the readers used to build, on the hostile frame (16 MB of '[') and on an
// ordinary Status message. The heap is tracked so that the peak a frame costs can be shown.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "ws_client/control.hpp"

namespace {
std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};

void note_allocated(void* p) {
    const long live = g_live.fetch_add(static_cast<long>(malloc_usable_size(p))) +
                      static_cast<long>(malloc_usable_size(p));
    long peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}
}  // namespace

// Out of line, so the compiler cannot pair the malloc inside with a sized delete.
__attribute__((noinline)) void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) {
        note_allocated(p);
        return p;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    if (p) g_live.fetch_sub(static_cast<long>(malloc_usable_size(p)));
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace ladderscope::ws_client;

enum class Reader { Tree, TypeOnePass, BandsOnePass };

// The readers as they were: the whole text parsed into a tree, then "type" looked up.
TextType tree_text_type(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return {};
    TextType result{true, std::nullopt};
    if (parsed.is_object()) {
        auto it = parsed.find("type");
        if (it != parsed.end() && it->is_string()) result.type = it->get<std::string>();
    }
    return result;
}

void run(benchmark::State& state, const std::string& text, Reader reader) {
    double peak_mb = 0.0;
    for (auto _ : state) {
        const long start = g_live.load();
        g_peak.store(start);
        switch (reader) {
            case Reader::Tree:
                benchmark::DoNotOptimize(tree_text_type(text));
                break;
            case Reader::TypeOnePass:
                benchmark::DoNotOptimize(text_frame_type(text));
                break;
            case Reader::BandsOnePass:
                benchmark::DoNotOptimize(band_text_fields(text));
                break;
        }
        peak_mb = std::max(peak_mb, static_cast<double>(g_peak.load() - start) / (1 << 20));
    }
    state.counters["peak_heap_mb"] = peak_mb;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const std::string& deep_nest() {
    static const std::string text(16'000'000, '[');
    return text;
}

// The same size with every bracket closed: the scan passes it, the one pass reads it all.
const std::string& closed_nest() {
    static const std::string text = std::string(8'000'000, '[') + std::string(8'000'000, ']');
    return text;
}

const std::string& status_message() {
    static const std::string text =
        R"({"type":"Status","message":"relay ok","symbols":["ABAT","TSLA"],"clients":12})";
    return text;
}

void BM_DeepNest16MB(benchmark::State& state, Reader reader) {
    run(state, deep_nest(), reader);
}
void BM_ClosedNest16MB(benchmark::State& state, Reader reader) {
    run(state, closed_nest(), reader);
}
void BM_StatusMessage(benchmark::State& state, Reader reader) {
    run(state, status_message(), reader);
}

// The tree of the nest takes seconds and a gigabyte: once is enough.
BENCHMARK_CAPTURE(BM_DeepNest16MB, tree_baseline, Reader::Tree)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepNest16MB, type_one_pass, Reader::TypeOnePass)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeepNest16MB, bands_one_pass, Reader::BandsOnePass)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClosedNest16MB, type_one_pass, Reader::TypeOnePass)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StatusMessage, tree_baseline, Reader::Tree);
BENCHMARK_CAPTURE(BM_StatusMessage, type_one_pass, Reader::TypeOnePass);
BENCHMARK_CAPTURE(BM_StatusMessage, bands_one_pass, Reader::BandsOnePass);

}  // namespace
