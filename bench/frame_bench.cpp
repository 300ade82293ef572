// One frame of the terminal interface over a busy pass (10 rows a side, 200 trades, 300
// prices, chart shown) at 80x24 and 200x60: composing it into the cell buffer against the
// floor of touching every cell once, and the bytes the diff writer sends when one ladder row
// changed against those of a full redraw.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "market/order_book.hpp"
#include "pass/market_state.hpp"
#include "tui/app/frame.hpp"
#include "tui/backend/terminal.hpp"
#include "tui/backend/terminal_io.hpp"

namespace {

using namespace ladderscope;

// A terminal that sends its output nowhere and only counts the bytes written, reports a fixed size
// and never has input, so draw_frame's output can be measured without a real terminal.
class CountingIo final : public tui::backend::TerminalIo {
  public:
    explicit CountingIo(tui::backend::TerminalSize size) : size_(size) {}
    std::size_t bytes = 0;
    Status enable_raw_mode() override { return ok(); }
    Status disable_raw_mode() override { return ok(); }
    Status write(std::string_view b) override {
        bytes += b.size();
        return ok();
    }
    Expected<tui::backend::TerminalSize, Error> size() override { return size_; }
    // Never readable, and an empty read, so a frame never sees a key press.
    Expected<bool, Error> wait_readable(std::chrono::milliseconds) override { return false; }
    Expected<std::string, Error> read() override { return std::string(); }

  private:
    tui::backend::TerminalSize size_;
};

// Builds one pass with depth 10 and the chart on, a 40-level book per side, 300 prices and trades,
// and volume, VWAP and contract details filled in, so every panel has content to draw.
pass::TuiContext busy_context() {
    args::Args args;
    args.depth = 10;
    args.chart = true;
    pass::MarketState state = pass::make_market_state("ABAT", args);
    {
        auto book = state.book.lock();
        const char* makers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
        for (int i = 0; i < 40; ++i) {
            // Prices step by 0.01 every two positions, so adjacent slots share a price: bids 0 and
            // 1 sit at 21.50 and bids 2 and 3 at 21.49; sizes cycle through 100..700.
            market::apply_depth_update(*book, {i, market::DepthOperation::Insert,
                                               market::BookSide::Bid, 21.50 - 0.01 * (i / 2),
                                               100 * (i % 7 + 1), makers[i % 5]});
            // Ask makers are offset by two from the bids, so the same position shows a different
            // exchange on each side.
            market::apply_depth_update(*book, {i, market::DepthOperation::Insert,
                                               market::BookSide::Ask, 21.52 + 0.01 * (i / 2),
                                               100 * (i % 5 + 1), makers[(i + 2) % 5]});
        }
    }
    {
        auto tape = state.trade_tape.lock();
        auto history = state.price_history.lock();
        for (int i = 0; i < 300; ++i) {
            // The price cycles through 17 values, from 21.40 to 21.56, so the history and the tape
            // hold repeated prices rather than a straight ramp.
            const double price = 21.40 + 0.01 * (i % 17);
            history->push_back(price);
            tape->push_back({"10:47:" + std::to_string(10 + i % 50), "NYSE", price,
                             static_cast<std::int64_t>(100 + i)});
        }
    }
    *state.total_volume.lock() = 2'100'000;
    *state.vwap.lock() = 21.47;
    *state.contract_info.lock() = market::ContractSummary{"ABAT Energy Co", "Energy", "Oil"};
    return pass::make_tui_context(args, std::move(state),
                                  std::make_shared<std::atomic<bool>>(true));
}

void BM_TouchEveryCellBaseline(benchmark::State& state) {
    // Width comes from range(0) and height from range(1), taken from the Args pairs registered
    // below.
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    for (auto _ : state) {
        // The buffer is built inside the loop, as in BM_ComposeFrame, so both include the same
        // allocation and fill cost and stay comparable.
        tui::buffer::Buffer buf(w, h);
        buf.fill(buf.area(), "x", {});
        benchmark::DoNotOptimize(buf);
    }
}

void BM_ComposeFrame(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const pass::TuiContext context = busy_context();
    tui::FrameState frame_state;
    std::uint64_t tick = 0;
    for (auto _ : state) {
        // One book change per frame, so every frame also takes a statistics sample.
        market::apply_depth_update(*context.book.lock(),
                                   {0, market::DepthOperation::Update, market::BookSide::Bid,
                                    21.50, static_cast<std::int64_t>(100 + (++tick % 2) * 100),
                                    "NSDQ"});
        tui::buffer::Buffer buf(w, h);
        // Composes into a fresh buffer every frame; frame_state carries over between iterations,
        // as it would across frames of the running interface.
        tui::compose_frame(buf, context, frame_state, tui::input::None{});
        benchmark::DoNotOptimize(buf);
    }
}

// Frames alternate one bid size, so each writes the cells of one changed ladder row (and the
// update count in the header).
void BM_DrawFrameOneRowChanged(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const pass::TuiContext context = busy_context();
    CountingIo io({w, h});
    auto terminal = tui::backend::Terminal::open(io);
    tui::FrameState frame_state;
    // Taken after open so that anything open writes is left out; the first draw on a new terminal
    // then counts as the full redraw.
    const std::size_t before_first = io.bytes;
    (void)tui::draw_frame(*terminal, context, frame_state, tui::input::None{});
    const std::size_t full = io.bytes - before_first;
    std::uint64_t tick = 0, frames = 0;
    // Counting starts after the full frame, so bytes_per_frame covers only the diffed frames that
    // follow it.
    const std::size_t start = io.bytes;
    for (auto _ : state) {
        market::apply_depth_update(*context.book.lock(),
                                   {0, market::DepthOperation::Update, market::BookSide::Bid,
                                    21.50, static_cast<std::int64_t>(100 + (++tick % 2) * 100),
                                    "NSDQ"});
        (void)tui::draw_frame(*terminal, context, frame_state, tui::input::None{});
        ++frames;
    }
    state.counters["full_frame_bytes"] = static_cast<double>(full);
    state.counters["bytes_per_frame"] =
        static_cast<double>(io.bytes - start) / static_cast<double>(frames);
    (void)terminal->close();
}

// Nothing in the book changes between frames, so bytes_per_frame is what the diff writer sends for
// a repeat of the same state.
void BM_DrawFrameUnchanged(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const pass::TuiContext context = busy_context();
    CountingIo io({w, h});
    auto terminal = tui::backend::Terminal::open(io);
    tui::FrameState frame_state;
    (void)tui::draw_frame(*terminal, context, frame_state, tui::input::None{});
    const std::size_t start = io.bytes;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        (void)tui::draw_frame(*terminal, context, frame_state, tui::input::None{});
        ++frames;
    }
    state.counters["bytes_per_frame"] =
        static_cast<double>(io.bytes - start) / static_cast<double>(frames);
    (void)terminal->close();
}

}  // namespace

// Each benchmark runs at two terminal sizes, 80x24 and 200x60, passed as (width, height).
BENCHMARK(BM_TouchEveryCellBaseline)->Args({80, 24})->Args({200, 60});
BENCHMARK(BM_ComposeFrame)->Args({80, 24})->Args({200, 60});
BENCHMARK(BM_DrawFrameOneRowChanged)->Args({80, 24})->Args({200, 60});
BENCHMARK(BM_DrawFrameUnchanged)->Args({80, 24})->Args({200, 60});
