/*
 * Exercises update_flow_stats, which folds one sample of bid rows, ask rows and an optional best
 * bid into a running FlowStats and returns a FlowSnapshot. From each sample's row totals it
 * records a pressure ratio, bid over ask, in a history of 20 and, when the totals allow, an
 * imbalance in windows of 5, 20 and 100 with running sums; best-bid moves against the last seen
 * bid go into a tick history of 20. The fixture feeds every sample into one shared stats_, so each
 * test's order of calls is its scenario.
 */
#include "market/flow_stats.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <vector>

namespace ladderscope::market {
namespace {

// Rows carry only what the statistics read: their sizes.
std::vector<PriceLevel> rows(std::initializer_list<std::int64_t> sizes) {
    std::vector<PriceLevel> out;
    // Each row sits one cent below the last; only the sizes matter to the statistics.
    double price = 10.0;
    for (std::int64_t size : sizes) {
        out.push_back(PriceLevel{{LevelSource{"X", size}}, price, size});
        price -= 0.01;
    }
    return out;
}

class FlowStatsTest : public testing::Test {
  protected:
    // Forwards to update_flow_stats on the shared stats_, so successive calls build on each other.
    FlowSnapshot sample(std::initializer_list<std::int64_t> bids,
                        std::initializer_list<std::int64_t> asks,
                        std::optional<double> best_bid = std::nullopt) {
        return update_flow_stats(stats_, rows(bids), rows(asks), best_bid);
    }

    FlowStats stats_ = flow_stats_new();
};

TEST(FlowStatsNew, StartsEmptyWithRoomForOneMoreThanEachBound) {
    const FlowStats stats = flow_stats_new();
    EXPECT_FALSE(stats.last_price.has_value());
    EXPECT_TRUE(stats.ratio_history.empty());
    EXPECT_TRUE(stats.window5.empty());
    EXPECT_TRUE(stats.window20.empty());
    EXPECT_TRUE(stats.window100.empty());
    EXPECT_TRUE(stats.tick_history.empty());
    EXPECT_EQ(stats.sum5, 0.0);
    EXPECT_EQ(stats.sum20, 0.0);
    EXPECT_EQ(stats.sum100, 0.0);
    // Each list has room for one element more than its bound, and SamplesNeverReallocate checks
    // that its storage then never moves.
    EXPECT_GE(stats.ratio_history.capacity(), 21u);
    EXPECT_GE(stats.window5.capacity(), 6u);
    EXPECT_GE(stats.window20.capacity(), 21u);
    EXPECT_GE(stats.window100.capacity(), 101u);
    EXPECT_GE(stats.tick_history.capacity(), 21u);
}

TEST(FlowSnapshotNeutral, IsBalancedAndEmpty) {
    const FlowSnapshot s = flow_snapshot_neutral();
    EXPECT_FALSE(s.z_score.has_value());
    EXPECT_EQ(s.pressure, 1.0);
    EXPECT_EQ(s.cum5, 0.0);
    EXPECT_EQ(s.cum20, 0.0);
    EXPECT_EQ(s.cum100, 0.0);
    EXPECT_EQ(s.up_ticks, 0u);
    EXPECT_EQ(s.down_ticks, 0u);
}

TEST_F(FlowStatsTest, FirstSampleIsBalancedWithoutHistory) {
    // Bid total 300 over ask total 300 gives pressure 1.0; with no earlier bid there is nothing to
    // tick against, but last_price is set.
    const FlowSnapshot s = sample({100, 200}, {300}, 10.00);
    EXPECT_EQ(s.pressure, 1.0);
    EXPECT_FALSE(s.z_score.has_value());
    EXPECT_EQ(s.cum5, 0.0);
    EXPECT_EQ(s.cum20, 0.0);
    EXPECT_EQ(s.cum100, 0.0);
    EXPECT_EQ(s.up_ticks, 0u);
    EXPECT_EQ(s.down_ticks, 0u);
    EXPECT_EQ(stats_.last_price, 10.00);
    EXPECT_EQ(stats_.window5.size(), 1u) << "a zero imbalance is still recorded";
}

TEST_F(FlowStatsTest, ZScoreUsesPopulationDeviationFromTheFifthSample) {
    // Fewer than five pressures in history give no z-score.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(sample({100}, {100}).z_score.has_value()) << "sample " << i + 1;
    }
    const FlowSnapshot s = sample({200}, {100});
    EXPECT_EQ(s.pressure, 2.0);
    // mean 1.2, population deviation 0.4, so (2 - 1.2) / 0.4
    ASSERT_TRUE(s.z_score.has_value());
    EXPECT_NEAR(*s.z_score, 2.0, 1e-9);
}

TEST_F(FlowStatsTest, ConstantPressureGivesZeroNotAbsent) {
    FlowSnapshot s;
    // Six samples of 150 over 100 give pressure 1.5 every time; a zero deviation yields a z-score
    // of 0.
    for (int i = 0; i < 6; ++i) s = sample({150}, {100});
    ASSERT_TRUE(s.z_score.has_value());
    EXPECT_EQ(*s.z_score, 0.0);
}

TEST_F(FlowStatsTest, PressureHistoryKeepsOnlyTheLastTwenty) {
    sample({10000}, {1});  // an outlier that must leave the history
    FlowSnapshot s;
    // The 21st sample evicts the 10000 outlier, leaving 20 equal pressures and so a zero
    // deviation.
    for (int i = 0; i < 20; ++i) s = sample({100}, {100});
    EXPECT_EQ(stats_.ratio_history.size(), 20u);
    ASSERT_TRUE(s.z_score.has_value());
    EXPECT_EQ(*s.z_score, 0.0);
}

TEST_F(FlowStatsTest, OneSidedRows) {
    // No asks: ask total 0 makes pressure fall back to 1.0, while the imbalance is (100 - 0) / 100
    // = 1.
    const FlowSnapshot bids_only = sample({100}, {});
    EXPECT_EQ(bids_only.pressure, 1.0);
    EXPECT_EQ(bids_only.cum5, 1.0);

    // No bids: pressure is 0 / 100 = 0 and the imbalance is -1.
    const FlowSnapshot asks_only = sample({}, {100});
    EXPECT_EQ(asks_only.pressure, 0.0);
    EXPECT_EQ(asks_only.cum5, 0.0) << "1.0 + (-1.0)";
    EXPECT_EQ(stats_.window5, (std::vector<double>{1.0, -1.0}));
}

TEST_F(FlowStatsTest, NoRowsAppendsPressureButLeavesTheWindows) {
    // Pressure 3.0 and imbalance (300 - 100) / 400 = 0.5.
    sample({300}, {100});
    // Both totals 0: pressure 1.0 is still appended but no imbalance is, so every cum stays 0.5.
    const FlowSnapshot s = sample({}, {});
    EXPECT_EQ(s.pressure, 1.0);
    EXPECT_EQ(stats_.ratio_history, (std::vector<double>{3.0, 1.0}));
    EXPECT_EQ(stats_.window5.size(), 1u);
    EXPECT_EQ(s.cum5, 0.5);
    EXPECT_EQ(s.cum20, 0.5);
    EXPECT_EQ(s.cum100, 0.5);
}

TEST_F(FlowStatsTest, NonPositiveTotalsSkipTheImbalance) {
    // Ask total not above 0: pressure falls back to 1.0; combined total 0: no imbalance.
    const FlowSnapshot s = sample({50}, {-50});
    EXPECT_EQ(s.pressure, 1.0);
    EXPECT_TRUE(stats_.window5.empty());

    // A combined total that wraps below zero counts as not above 0.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // max + 1 wraps negative, so no imbalance is recorded, yet the ask total of 1 is above 0 and
    // pressure max / 1 is appended.
    update_flow_stats(stats_, rows({max}), rows({1}), std::nullopt);
    EXPECT_TRUE(stats_.window5.empty());
    EXPECT_EQ(stats_.ratio_history.back(), static_cast<double>(max));
}

TEST_F(FlowStatsTest, WindowsKeepTheirOwnLengths) {
    // Imbalances 1, 1, -1, -1, -1, 1, 1 (exact in binary, so the sums compare exactly).
    const bool bid_heavy[] = {true, true, false, false, false, true, true};
    FlowSnapshot s;
    for (bool heavy : bid_heavy) s = heavy ? sample({100}, {}) : sample({}, {100});
    EXPECT_EQ(s.cum5, -1.0);  // last five: -1, -1, -1, 1, 1
    EXPECT_EQ(s.cum20, 1.0);
    EXPECT_EQ(s.cum100, 1.0);
    EXPECT_EQ(stats_.window5.size(), 5u);
    // The 20-wide window still holds all seven, so the sums of 20 and 100 both come to 1.
    EXPECT_EQ(stats_.window20.size(), 7u);
}

TEST_F(FlowStatsTest, RunningSumsFollowEvictions) {
    // 150 samples evict 50 from the 100-wide window and 145 from the 5-wide one; the running sums
    // are checked against fresh sums with a tolerance for rounding.
    for (int i = 0; i < 150; ++i) {
        if (i % 3 == 0) {
            sample({300}, {100});  // 0.5
        } else {
            sample({100}, {300});  // -0.5
        }
    }
    EXPECT_EQ(stats_.window100.size(), 100u);
    double sum100 = 0.0;
    for (double v : stats_.window100) sum100 += v;
    EXPECT_DOUBLE_EQ(stats_.sum100, sum100);
    double sum5 = 0.0;
    for (double v : stats_.window5) sum5 += v;
    EXPECT_DOUBLE_EQ(stats_.sum5, sum5);
}

TEST_F(FlowStatsTest, BestBidMovesAgainstThePreviousSample) {
    const struct {
        double bid;
        std::uint32_t up;
        std::uint32_t down;
    } steps[] = {{10.00, 0, 0}, {10.01, 1, 0}, {10.005, 1, 1}, {10.005, 1, 1}};
    for (const auto& step : steps) {
        const FlowSnapshot s = sample({100}, {100}, step.bid);
        EXPECT_EQ(s.up_ticks, step.up) << "bid " << step.bid;
        EXPECT_EQ(s.down_ticks, step.down) << "bid " << step.bid;
    }
    // Only real moves enter the history, as +1 or -1.
    EXPECT_EQ(stats_.tick_history, (std::vector<std::int8_t>{1, -1}));
}

TEST_F(FlowStatsTest, SlowDriftNeverCountsAsAMove) {
    FlowSnapshot s;
    // Each step is 0.000005, below what counts as a move, yet last_price follows every bid, so
    // each comparison only ever sees one small step.
    for (int i = 0; i < 50; ++i) s = sample({100}, {100}, 10.0 + 0.000005 * i);
    EXPECT_EQ(s.up_ticks, 0u);
    EXPECT_EQ(s.down_ticks, 0u);
    EXPECT_NEAR(*stats_.last_price, 10.0 + 0.000005 * 49, 1e-12);
}

TEST_F(FlowStatsTest, TickHistoryKeepsTheLastTwenty) {
    FlowSnapshot s;
    // 26 rising bids make 25 up moves; the history keeps the last 20, so up_ticks is 20.
    for (int i = 0; i <= 25; ++i) s = sample({100}, {100}, 10.0 + 0.01 * i);
    EXPECT_EQ(s.up_ticks, 20u);
    EXPECT_EQ(s.down_ticks, 0u);
    EXPECT_EQ(stats_.tick_history.size(), 20u);
}

TEST_F(FlowStatsTest, MissingBestBidKeepsTicksAndLastPrice) {
    sample({100}, {100}, 10.00);
    sample({100}, {100}, 10.05);
    // With no best bid, ticks and last_price are left as they were.
    const FlowSnapshot s = sample({100}, {100}, std::nullopt);
    EXPECT_EQ(s.up_ticks, 1u);
    EXPECT_EQ(stats_.last_price, 10.05);
    // The next bid compares with the last one seen, not with nothing.
    EXPECT_EQ(sample({100}, {100}, 10.00).down_ticks, 1u);
}

TEST_F(FlowStatsTest, SamplesNeverReallocate) {
    const void* data[] = {stats_.ratio_history.data(), stats_.window5.data(),
                          stats_.window20.data(), stats_.window100.data(),
                          stats_.tick_history.data()};
    const std::size_t capacity[] = {stats_.ratio_history.capacity(), stats_.window5.capacity(),
                                    stats_.window20.capacity(), stats_.window100.capacity(),
                                    stats_.tick_history.capacity()};
    // Totals stay positive (bids 150 + i, asks 160 + i), so every sample also adds an imbalance to
    // each window.
    for (int i = 0; i < 200; ++i) {
        // Alternating bids make a move on every sample, so every list fills and rolls.
        update_flow_stats(stats_, rows({100 + i, 50}), rows({120, 40 + i}),
                          i % 2 == 0 ? 10.0 : 10.1);
    }
    EXPECT_EQ(stats_.window100.size(), 100u);
    EXPECT_EQ(stats_.tick_history.size(), 20u);
    const void* data_after[] = {stats_.ratio_history.data(), stats_.window5.data(),
                                stats_.window20.data(), stats_.window100.data(),
                                stats_.tick_history.data()};
    const std::size_t capacity_after[] = {
        stats_.ratio_history.capacity(), stats_.window5.capacity(), stats_.window20.capacity(),
        stats_.window100.capacity(), stats_.tick_history.capacity()};
    // Five lists, the ratio history, the three windows and the tick history, compared by storage
    // address and capacity.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(data_after[i], data[i]) << "list " << i;
        EXPECT_EQ(capacity_after[i], capacity[i]) << "list " << i;
    }
}

}  // namespace
}  // namespace ladderscope::market
