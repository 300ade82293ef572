// apply_depth_update on a book of 50 levels per side, against the same updates
// stored into a plain array indexed by slot (the cheapest conceivable book).
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "market/order_book.hpp"

namespace {

using namespace ladderscope::market;

// Slot count per side: positions run 0..49, and the baseline's arrays are sized by it, so no
// update can index past them.
constexpr int kLevels = 50;

// Mostly updates, with deletes and re-inserts so the book stays near 50 a side.
std::vector<DepthUpdate> make_updates() {
    // A fixed seed makes both benchmarks replay the same 4096 updates on every run.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> slot(0, kLevels - 1), side(0, 1), op(0, 9), size(1, 5000);
    const char* makers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
    std::vector<DepthUpdate> out(4096);
    for (auto& u : out) {
        // An op drawn from 0..9 picks Delete on 0, Insert on 1 and Update on 2..9, so about 10%
        // deletes, 10% inserts and 80% updates.
        const int o = op(rng);
        u.operation = o == 0 ? DepthOperation::Delete : o == 1 ? DepthOperation::Insert
                                                                : DepthOperation::Update;
        u.side = side(rng) ? BookSide::Bid : BookSide::Ask;
        u.position = slot(rng);
        // Price follows position so each side stays ordered: bid slot 3 is 10.0 - 0.03 = 9.97 and
        // ask slot 3 is 10.01 + 0.03 = 10.04.
        u.price = (u.side == BookSide::Bid ? 10.0 - 0.01 * u.position : 10.01 + 0.01 * u.position);
        u.size = size(rng);
        // The exchange depends only on the position, so slot 7 always gets makers[2].
        u.exchange = makers[u.position % 5];
    }
    return out;
}

// Starts the measured book at 50 levels a side, inserted at ascending positions with size 100, so
// the updates hit a full book from the first iteration.
OrderBook full_book() {
    OrderBook book = order_book_new("ABAT");
    for (int i = 0; i < kLevels; ++i) {
        apply_depth_update(book, {i, DepthOperation::Insert, BookSide::Bid, 10.0 - 0.01 * i, 100, "NSDQ"});
        apply_depth_update(book, {i, DepthOperation::Insert, BookSide::Ask, 10.01 + 0.01 * i, 100, "ARCA"});
    }
    return book;
}

void BM_ApplyDepthUpdate_FlatArrayBaseline(benchmark::State& state) {
    const auto updates = make_updates();
    std::array<std::array<BookLevel, kLevels>, 2> book{};
    // Tracks which slots are occupied; a Delete or a zero size only clears the flag and leaves the
    // old level's bytes in place.
    std::array<std::array<bool, kLevels>, 2> present{};
    std::size_t i = 0;
    for (auto _ : state) {
        // Masking with 4095 wraps the index over the 4096 updates, which works only because 4096
        // is a power of two: i = 4097 reads updates[1].
        DepthUpdate u = updates[i++ & 4095];
        const int s = u.side == BookSide::Bid ? 0 : 1;
        if (u.operation == DepthOperation::Delete || u.size == 0) {
            present[s][u.position] = false;
        } else {
            // u is a copy, so moving its exchange out spares a second string copy and leaves the
            // shared update list intact.
            book[s][u.position] = BookLevel{std::move(u.exchange), u.price, u.size};
            present[s][u.position] = true;
        }
        benchmark::DoNotOptimize(book);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_ApplyDepthUpdate(benchmark::State& state) {
    const auto updates = make_updates();
    OrderBook book = full_book();
    std::size_t i = 0;
    for (auto _ : state) {
        apply_depth_update(book, updates[i++ & 4095]);
        // Reading update_count through DoNotOptimize keeps the compiler from discarding the apply
        // calls.
        benchmark::DoNotOptimize(book.update_count);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_ApplyDepthUpdate_FlatArrayBaseline);
BENCHMARK(BM_ApplyDepthUpdate);
