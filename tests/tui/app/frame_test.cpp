// One frame over the shared state of a pass: when statistics are sampled, what the layout puts
// where, and that the overlay lies over live panels.
#include <gtest/gtest.h>

#include <string>

#include "market/order_book.hpp"
#include "pass/market_state.hpp"
#include "tui/app/frame.hpp"
#include "tui/buffer/buffer.hpp"

namespace ladderscope::tui {
namespace {

// Builds an Insert update for one level of the given side; the last field is fixed, so tests
// differ only in side, position, price and size.
market::DepthUpdate level(market::BookSide side, std::int32_t position, double price,
                          std::int64_t size) {
    return {position, market::DepthOperation::Insert, side, price, size, "NSDQ"};
}

class FrameTest : public ::testing::Test {
  protected:
    // Every fixture starts from default arguments and a market state for "ABAT", which is why the
    // first frame can already show the symbol before any data arrives.
    FrameTest()
        : context(pass::make_tui_context(args_, pass::make_market_state("ABAT", args_),
                                         std::make_shared<std::atomic<bool>>(true))) {}

    // Each applied update goes through the locked book and raises the update count, which the next
    // frame compares with FrameState::last_update_count to decide whether to sample.
    void apply(market::DepthUpdate update) {
        market::apply_depth_update(*context.book.lock(), std::move(update));
    }
    // Statistics samples taken so far: every sample records one pressure ratio.
    std::size_t samples() { return context.flow_stats.lock()->ratio_history.size(); }
    // A fresh buffer per call, but the same FrameState, so what one frame samples depends on what
    // the frames before it saw; the default is 80 by 24 with no overlay.
    buffer::Buffer frame(int width = 80, int height = 24,
                         const input::Overlay& overlay = input::None{}) {
        buffer::Buffer buf(width, height);
        compose_frame(buf, context, state, overlay);
        return buf;
    }
    // Scans every row, so a test can check text without knowing where the layout puts it.
    static bool shows(const buffer::Buffer& buf, const std::string& text) {
        for (int y = 0; y < buf.height(); ++y)
            if (buf.row_text(y).find(text) != std::string::npos) return true;
        return false;
    }

    args::Args args_;
    pass::TuiContext context;
    // Carried across frame() calls: it holds the last seen update count and the latest flow
    // snapshot, whose default pressure is 1.0 with no z-score.
    FrameState state;
};

TEST_F(FrameTest, TheFirstFrameBeforeAnyDataTakesNoSample) {
    const buffer::Buffer buf = frame();
    EXPECT_EQ(samples(), 0u);
    EXPECT_EQ(state.last_update_count, 0u);
    EXPECT_EQ(state.flow_snapshot.pressure, 1.0);
    EXPECT_FALSE(state.flow_snapshot.z_score.has_value());
    EXPECT_TRUE(shows(buf, "ABAT"));
}

// Bid size 300 against ask 100 + 200 = 300 gives pressure 1.0; adding bid 900 later gives 1200 /
// 300 = 4.0.
TEST_F(FrameTest, UpdatesBetweenTwoFramesMakeOneSampleAndAnIdleBookNone) {
    apply(level(market::BookSide::Bid, 0, 10.00, 300));
    apply(level(market::BookSide::Ask, 0, 10.02, 100));
    apply(level(market::BookSide::Ask, 1, 10.03, 200));
    const buffer::Buffer first = frame();
    EXPECT_EQ(samples(), 1u);
    EXPECT_EQ(state.last_update_count, 3u);
    EXPECT_DOUBLE_EQ(state.flow_snapshot.pressure, 1.0);  // 300 bid against 300 ask
    // The frame that first sees a level already shows its own sample.
    EXPECT_TRUE(shows(first, "Pressure: 1.00"));

    // With no new updates the count stays at 3, so these frames take no sample.
    frame();
    frame();
    EXPECT_EQ(samples(), 1u);

    apply(level(market::BookSide::Bid, 1, 9.99, 900));
    frame();
    EXPECT_EQ(samples(), 2u);
    EXPECT_DOUBLE_EQ(state.flow_snapshot.pressure, 4.0);
}

// Changing the display depth is not a book update, so no sample is taken and pressure keeps its
// value, yet the ladder shows only the 10.00 level at once.
TEST_F(FrameTest, ADepthChangeShowsAtOnceButWaitsForTheBookToSample) {
    apply(level(market::BookSide::Bid, 0, 10.00, 100));
    apply(level(market::BookSide::Bid, 1, 9.99, 100));
    frame();
    const market::FlowSnapshot before = state.flow_snapshot;

    context.display_depth->store(1);
    const buffer::Buffer buf = frame();
    EXPECT_EQ(samples(), 1u);
    EXPECT_EQ(state.flow_snapshot.pressure, before.pressure);
    EXPECT_TRUE(shows(buf, "Depth: 1 "));
    EXPECT_TRUE(shows(buf, "10.00"));
    EXPECT_FALSE(shows(buf, "9.99"));
}

// A Delete counts as an update, so the second frame samples the empty book; with no ask size the
// ratio falls back to 1.0.
TEST_F(FrameTest, ABookEmptiedByDeletionsIsSampledWithNoRows) {
    apply(level(market::BookSide::Bid, 0, 10.00, 100));
    frame();
    market::DepthUpdate removal = level(market::BookSide::Bid, 0, 10.00, 0);
    removal.operation = market::DepthOperation::Delete;
    apply(std::move(removal));
    frame();
    EXPECT_EQ(samples(), 2u);
    EXPECT_EQ(state.flow_snapshot.pressure, 1.0);  // no ask size: the neutral ratio
}

// Depth 0 hides every row, but sampling still sees the book's updates, so one sample is taken.
TEST_F(FrameTest, DepthZeroShowsNoRowsOnEitherSide) {
    context.display_depth->store(0);
    apply(level(market::BookSide::Bid, 0, 10.00, 100));
    apply(level(market::BookSide::Ask, 0, 10.05, 100));
    const buffer::Buffer buf = frame();
    EXPECT_FALSE(shows(buf, "10.00"));
    EXPECT_FALSE(shows(buf, "10.05"));
    EXPECT_EQ(samples(), 1u);
}

// The ladder's box on the left, the tape's (or the chart's over the tape's) on the right.
TEST_F(FrameTest, LayoutSplitsTheWidthAndTheChartTakesTheUpperHalf) {
    // At 80 columns the ladder box spans columns 0 to 51 and the right column spans 52 to 79.
    const buffer::Buffer plain = frame(80, 24);
    EXPECT_EQ(plain.cell(51, 0).symbol, "┐");  // ladder: columns 0 to 51
    EXPECT_EQ(plain.cell(52, 0).symbol, "┌");  // right column: 28 wide
    EXPECT_NE(plain.row_text(0).find("T&S"), std::string::npos);

    // With the chart on, the chart box fills rows 0 to 11 of 24 and the tape box starts at row 12.
    context.show_chart->store(true);
    const buffer::Buffer charted = frame(80, 24);
    EXPECT_NE(charted.row_text(0).find("Price"), std::string::npos);
    EXPECT_EQ(charted.row_text(0).find("T&S"), std::string::npos);
    EXPECT_EQ(charted.cell(52, 11).symbol, "└");
    EXPECT_NE(charted.row_text(12).find("T&S"), std::string::npos);
}

// The Help overlay is drawn on each frame, and the panels under it still reflect the second
// update.
TEST_F(FrameTest, AnOverlayCoversPanelsThatKeepUpdating) {
    apply(level(market::BookSide::Bid, 0, 10.00, 100));
    const buffer::Buffer first = frame(80, 24, input::Help{});
    EXPECT_TRUE(shows(first, "Keybindings"));
    apply(level(market::BookSide::Bid, 1, 9.99, 100));
    const buffer::Buffer second = frame(80, 24, input::Help{});
    EXPECT_TRUE(shows(second, "Keybindings"));
    EXPECT_TRUE(shows(second, "Updates: 2"));
}

}  // namespace
}  // namespace ladderscope::tui
