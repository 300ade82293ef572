/*
 * Drives each forwarding task of a pass over a channel and checks what lands in the shared
 * market-state cells once the task has ended. The fixture owns a two-thread pool and a fresh
 * MarketState per test. Each test fills a channel, runs the task to completion with block_on, then
 * locks the cells and inspects them. Parameterized suites cover which volume values are accepted
 * and how the relay LULD task sets luld_active when its feed ends.
 */
#include "pass/forwarding.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "pass/market_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::pass {
namespace {

namespace net = boost::asio;
using market::BookSide;
using market::ContractSummary;
using market::DepthOperation;
using market::DepthUpdate;
using market::LuldBands;
using market::TradeRecord;
using market::VolumeUpdate;

// Queues `values` before the forwarding task starts and drops the sender, so the task can only
// end after it has drained the queue. block_on then returns once the task has ended.
template <class T>
runtime::Receiver<T> closed_channel_with(std::vector<T> values) {
    // Capacity is one above the count, so every try_send succeeds with no receiver running yet. A
    // failed send shows up as an expectation failure.
    auto [tx, rx] = runtime::make_channel<T>(values.size() + 1);
    for (auto& v : values) EXPECT_TRUE(tx.try_send(std::move(v)));
    return std::move(rx);
}

class ForwardingTest : public ::testing::Test {
  protected:
    // block_on runs the awaitable on pool_ and blocks the test thread until it completes, so
    // state_ can then be read without racing the task.
    void run(net::awaitable<void> task) { runtime::block_on(pool_, std::move(task)); }

    runtime::ThreadPool pool_{2};
    // Built from default Args, so every test starts from empty cells for the symbol ABAT.
    MarketState state_ = make_market_state("ABAT", args::Args{});
};

TEST_F(ForwardingTest, DepthUpdatesQueuedBeforeTheFeedEndedAreAllApplied) {
    std::vector<DepthUpdate> updates;
    // Even i go to bids at positions 0, 2 and 4; odd i go to asks at 1 and 3. That gives 3 bids
    // and 2 asks, and position 3 carries size 100 + 3.
    for (int i = 0; i < 5; ++i)
        updates.push_back({i, DepthOperation::Insert, i % 2 ? BookSide::Ask : BookSide::Bid,
                           10.0 + i, 100 + i, "NSDQ"});
    run(forward_depth_updates(closed_channel_with(std::move(updates)), state_.book));

    auto book = state_.book.lock();
    EXPECT_EQ(book->update_count, 5u);
    EXPECT_EQ(book->bids.size(), 3u);
    EXPECT_EQ(book->asks.size(), 2u);
    EXPECT_EQ(book->asks.at(3).size, 103);
}

TEST_F(ForwardingTest, DepthUpdatesFromARunningFeedArriveInOrder) {
    // More than the channel holds, so the feed waits on a full channel while the task drains it.
    constexpr int kUpdates = 2500;
    // A capacity of 1000 against 2500 sends forces send to suspend, which checks that the wait
    // drops and reorders nothing.
    auto [tx, rx] = runtime::make_channel<DepthUpdate>(1000);
    // The producer runs detached on the pool. The sender is moved into the coroutine and dropped
    // when it returns, and that ends the forwarding task.
    runtime::spawn_detached(
        pool_.get_executor(), [](runtime::Sender<DepthUpdate> tx) -> net::awaitable<void> {
            for (int i = 0; i < kUpdates; ++i) {
                // Only the first update inserts at position 0 and the rest update it, so the final
                // size is that of the last send, i + 1 = 2500.
                auto op = i == 0 ? DepthOperation::Insert : DepthOperation::Update;
                // Named: g++ 12 copies a braced temporary argument of a coroutine call inside
                // co_await byte by byte, leaving its strings pointing into this frame.
                DepthUpdate update{0, op, BookSide::Bid, 1.0 * i, i + 1, ""};
                co_await tx.send(std::move(update));
            }
        }(std::move(tx)));
    run(forward_depth_updates(std::move(rx), state_.book));

    auto book = state_.book.lock();
    EXPECT_EQ(book->update_count, static_cast<std::uint64_t>(kUpdates));
    // A size of 2500 holds only if the last update was applied last, which is how the order is
    // checked.
    EXPECT_EQ(book->bids.at(0).size, kUpdates);
}

TEST_F(ForwardingTest, TradesKeepTheNewest300PricesAnd200Records) {
    std::vector<TradeRecord> trades;
    // 301 trades with price i and size i: one past the 300-price bound and 101 past the 200-record
    // bound.
    for (int i = 1; i <= 301; ++i)
        trades.push_back({"09:30:" + std::to_string(i), "ARCA", 1.0 * i, i});
    run(forward_trades(closed_channel_with(std::move(trades)), state_.price_history,
                       state_.trade_tape));

    auto history = state_.price_history.lock();
    ASSERT_EQ(history->size(), 300u);
    // The oldest price, 1.0, was dropped, so the front is 2.0.
    EXPECT_EQ(history->front(), 2.0);
    EXPECT_EQ(history->back(), 301.0);

    auto tape = state_.trade_tape.lock();
    ASSERT_EQ(tape->size(), 200u);
    // The tape keeps trades 102 through 301, so its oldest entry has size 102.
    EXPECT_EQ(tape->front().size, 102);
    EXPECT_EQ(tape->back().time, "09:30:301");
    EXPECT_EQ(tape->back().exchange, "ARCA");
}

TEST_F(ForwardingTest, TradesBelowTheBoundsAreAllKeptOldestFirst) {
    run(forward_trades(closed_channel_with<TradeRecord>({{"a", "X", 1.5, 1}, {"b", "Y", 2.5, 2}}),
                       state_.price_history, state_.trade_tape));
    auto history = state_.price_history.lock();
    // Both prices are kept in arrival order, and the tape keeps the same order below.
    EXPECT_EQ(std::vector<double>(history->begin(), history->end()),
              (std::vector<double>{1.5, 2.5}));
    auto tape = state_.trade_tape.lock();
    ASSERT_EQ(tape->size(), 2u);
    EXPECT_EQ((*tape)[0].time, "a");
    EXPECT_EQ((*tape)[1].time, "b");
}

// One case of the volume suite: the update sent and the cell values expected after it.
struct VolumeCase {
    const char* name;
    // Lets gtest print the case by its name in failure messages.
    friend void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }
    VolumeUpdate update;
    double total_volume;  // expected, starting from 7.0
    double vwap;          // expected, starting from 8.0
};

class ForwardingVolumeTest : public ForwardingTest,
                             public ::testing::WithParamInterface<VolumeCase> {};

// Both cells are seeded with known values, so a rejected value shows as the seed left in place.
TEST_P(ForwardingVolumeTest, OnlyValuesAboveZeroReachTheirCell) {
    const auto& c = GetParam();
    *state_.total_volume.lock() = 7.0;
    *state_.vwap.lock() = 8.0;
    run(forward_volume(closed_channel_with<VolumeUpdate>({c.update}), state_.total_volume,
                       state_.vwap));
    EXPECT_EQ(*state_.total_volume.lock(), c.total_volume);
    EXPECT_EQ(*state_.vwap.lock(), c.vwap);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each field is judged on its own: a value reaches its cell only if it is above zero, so zero,
// negatives and NaN leave 7.0 and 8.0 in place. The name generator gives test names such as Both
// and VwapOnly.
INSTANTIATE_TEST_SUITE_P(, ForwardingVolumeTest,
                         ::testing::Values(VolumeCase{"Both", {1500.0, 12.5}, 1500.0, 12.5},
                                           VolumeCase{"VwapOnly", {0.0, 5.0}, 7.0, 5.0},
                                           VolumeCase{"VolumeOnly", {250.0, 0.0}, 250.0, 8.0},
                                           VolumeCase{"Negative", {-1.0, -1.0}, 7.0, 8.0},
                                           VolumeCase{"NotANumber", {kNaN, kNaN}, 7.0, 8.0},
                                           VolumeCase{"Zero", {0.0, 0.0}, 7.0, 8.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardingTest, AnAbsentContractSummaryKeepsTheEarlierOne) {
    // The second summary replaces the first, and the trailing nullopt must not clear it.
    run(forward_contract_info(
        closed_channel_with<std::optional<ContractSummary>>(
            {ContractSummary{"Old Corp", "Tech", "Software"},
             ContractSummary{"American Battery", "Industrial", "Batteries"}, std::nullopt}),
        state_.contract_info));
    auto info = state_.contract_info.lock();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->long_name, "American Battery");
    EXPECT_EQ((*info)->category, "Batteries");
}

TEST_F(ForwardingTest, DepthStatusTakesEveryTextTheEmptyOneIncluded) {
    // Unlike the volume cells, the status takes the empty text too, so the last text sent, the
    // empty one, wins.
    run(forward_depth_status(closed_channel_with<std::string>({"subscribed", ""}),
                             state_.depth_status));
    EXPECT_EQ(*state_.depth_status.lock(), "");

    // A second run on the same cell shows that a later task overwrites the earlier value.
    run(forward_depth_status(closed_channel_with<std::string>({"no depth for ABAT"}),
                             state_.depth_status));
    EXPECT_EQ(*state_.depth_status.lock(), "no depth for ABAT");
}

// Whether bands are sent, whether the feed reads as connected when the channel ends, and the
// luld_active value expected afterwards.
struct RelayLuldCase {
    const char* name;
    friend void PrintTo(const RelayLuldCase& c, std::ostream* os) { *os << c.name; }
    bool send_bands;
    bool connected_at_end;
    bool luld_active_after;
};

class ForwardingRelayLuldTest : public ForwardingTest,
                                public ::testing::WithParamInterface<RelayLuldCase> {};

TEST_P(ForwardingRelayLuldTest, EndStepFollowsTheFeedConnection) {
    const auto& c = GetParam();
    // Set before the run and never changed, so the task sees this value when its channel ends.
    auto connected = std::make_shared<std::atomic<bool>>(c.connected_at_end);
    std::vector<LuldBands> bands;
    // Bands of zero differ from the 9.0 seed, which shows whether any band was stored.
    if (c.send_bands) bands.push_back({0.0, 0.0});
    *state_.luld_limit_up.lock() = 9.0;
    *state_.luld_limit_down.lock() = 9.0;

    run(forward_relay_luld(closed_channel_with(std::move(bands)), state_.luld_active,
                           state_.luld_limit_up, state_.luld_limit_down, connected));

    EXPECT_EQ(state_.luld_active->load(), c.luld_active_after);
    // Zero bands are stored as sent, unlike zero volume values; with no bands the seed stays.
    const double expected_band = c.send_bands ? 0.0 : 9.0;
    EXPECT_EQ(*state_.luld_limit_up.lock(), expected_band);
    EXPECT_EQ(*state_.luld_limit_down.lock(), expected_band);
}

// luld_active ends true only when bands were sent and the feed was connected at the end. With no
// bands it stays false even while connected.
INSTANTIATE_TEST_SUITE_P(, ForwardingRelayLuldTest,
                         ::testing::Values(RelayLuldCase{"EndedWhileConnected", true, true, true},
                                           RelayLuldCase{"EndedDisconnected", true, false, false},
                                           RelayLuldCase{"NoBandsStillConnected", false, true,
                                                         false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardingTest, RelayLuldStoresBandsAsTheyComeAndMarksLuldActive) {
    auto connected = std::make_shared<std::atomic<bool>>(true);
    // A negative up band is still stored, so the relay task applies no range check, and the last
    // pair wins.
    run(forward_relay_luld(closed_channel_with<LuldBands>({{4.25, 3.5}, {-1.0, 2.0}}),
                           state_.luld_active, state_.luld_limit_up, state_.luld_limit_down,
                           connected));
    EXPECT_TRUE(state_.luld_active->load());
    EXPECT_EQ(*state_.luld_limit_up.lock(), -1.0);
    EXPECT_EQ(*state_.luld_limit_down.lock(), 2.0);
}

TEST_F(ForwardingTest, LuldClientBandsLeaveLuldActiveToTheClient) {
    for (bool active : {false, true}) {
        // In both starting states the client task must leave luld_active as it found it while
        // still storing the bands.
        state_.luld_active->store(active);
        run(forward_luld_client(closed_channel_with<LuldBands>({{4.25, 3.5}}), state_.luld_limit_up,
                                state_.luld_limit_down));
        EXPECT_EQ(state_.luld_active->load(), active);
        EXPECT_EQ(*state_.luld_limit_up.lock(), 4.25);
        EXPECT_EQ(*state_.luld_limit_down.lock(), 3.5);
    }
}

TEST_F(ForwardingTest, AnEndedTaskReleasesItsCellHandles) {
    // Before the run, the fixture's MarketState holds the only handle.
    ASSERT_EQ(state_.book.use_count(), 1);
    run(forward_depth_updates(closed_channel_with<DepthUpdate>({}), state_.book));
    // The count is back to one after the run, so the task's copy of the handle was released when
    // it ended, even on an empty feed.
    EXPECT_EQ(state_.book.use_count(), 1);
}

}  // namespace
}  // namespace ladderscope::pass
