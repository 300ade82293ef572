/*
 * Checks make_market_state and make_tui_context. A new pass starts with empty cells whose view
 * settings come from Args, and each call gives separate cells. The TUI context takes over every
 * handle of the pass along with the connection settings from Args and the shared connected flag.
 */
#include "pass/market_state.hpp"

#include <gtest/gtest.h>

namespace ladderscope::pass {
namespace {

TEST(MarketStateTest, APassStartsEmptyWithTheViewSettingsOfArgs) {
    args::Args args;
    args.depth = 25;  // above --ibkr-rows: not lowered
    args.ibkr_rows = 10;
    args.chart = true;
    args.luld_enabled = true;
    auto state = make_market_state("ABAT", args);

    {
        auto book = state.book.lock();
        EXPECT_EQ(book->symbol, "ABAT");
        EXPECT_TRUE(book->bids.empty());
        EXPECT_TRUE(book->asks.empty());
        EXPECT_EQ(book->update_count, 0u);
    }
    EXPECT_EQ(state.display_depth->load(), 25u);
    EXPECT_TRUE(state.flow_stats.lock()->ratio_history.empty());
    EXPECT_TRUE(state.trade_tape.lock()->empty());
    // The tape and the price history start empty but already have their bounds reserved as
    // capacity.
    EXPECT_EQ(state.trade_tape.lock()->capacity(), kTradeTapeBound);
    EXPECT_TRUE(state.price_history.lock()->empty());
    EXPECT_EQ(state.price_history.lock()->capacity(), kPriceHistoryBound);
    EXPECT_EQ(*state.total_volume.lock(), 0.0);
    EXPECT_EQ(*state.vwap.lock(), 0.0);
    EXPECT_FALSE(state.contract_info.lock()->has_value());
    EXPECT_EQ(*state.luld_limit_up.lock(), 0.0);
    EXPECT_EQ(*state.luld_limit_down.lock(), 0.0);
    EXPECT_FALSE(state.luld_active->load());
    // Both flags are true here, with luld_enabled and chart set in args.
    EXPECT_TRUE(state.show_luld->load());
    EXPECT_TRUE(state.show_chart->load());
    EXPECT_EQ(*state.depth_status.lock(), "");
}

// Writes to the first pass must not show in the second, so each call allocates new cells rather
// than sharing them.
TEST(MarketStateTest, EveryPassGetsItsOwnCells) {
    args::Args args;
    auto first = make_market_state("ABAT", args);
    auto second = make_market_state("ABAT", args);
    first.book.lock()->update_count = 7;
    first.display_depth->store(3);
    EXPECT_EQ(second.book.lock()->update_count, 0u);
    // The second pass still holds the display depth taken from args.depth.
    EXPECT_EQ(second.display_depth->load(), args.depth);
}

TEST(MarketStateTest, TuiContextTakesEveryHandleAndTheConnectionTexts) {
    args::Args args;
    args.host = "10.1.2.3";
    args.port = 7497;
    args.api_key = "k";
    args.protocol = "ws";
    args.remote = "wss://r.example/api/ws/l2";
    args.quic_url = "quic://r.example:4433";
    args.ibkr_rows = 12;
    auto state = make_market_state("ABAT", args);
    // A copy of the book handle, kept so its owners can be counted after state is moved.
    auto book = state.book;
    auto connected = std::make_shared<std::atomic<bool>>(true);

    // state is moved in, so the context becomes the holder of each cell handle.
    auto context = make_tui_context(args, std::move(state), connected);
    EXPECT_EQ(context.ibkr_host, "10.1.2.3");
    EXPECT_EQ(context.api_key, "k");
    EXPECT_EQ(context.protocol, "ws");
    EXPECT_EQ(context.remote, "wss://r.example/api/ws/l2");
    EXPECT_EQ(context.quic_url, "quic://r.example:4433");
    EXPECT_EQ(context.max_depth, 12u);
    EXPECT_EQ(context.ibkr_port, 7497);
    // The same shared atomic that was passed in, compared by pointer.
    EXPECT_EQ(context.feed_connected, connected);
    // The pass keeps no handle of its own.
    EXPECT_EQ(book.use_count(), 2);
    // The moved-from handles are null; three of them are checked here.
    EXPECT_FALSE(state.book);
    EXPECT_FALSE(state.trade_tape);
    EXPECT_FALSE(state.show_chart);
    EXPECT_TRUE(context.depth_status && context.price_history && context.flow_stats &&
                context.luld_limit_down && context.show_luld && context.display_depth);
}

TEST(MarketStateTest, TuiContextDefaultsWithoutHostPortOrKey) {
    args::Args args;
    // A negative row count checks how the value becomes a size_t.
    args.ibkr_rows = -1;
    auto context = make_tui_context(args, make_market_state("ABAT", args), nullptr);
    // With host, port and key unset, the context uses the loopback address, port 4001, an empty
    // key and the quic protocol.
    EXPECT_EQ(context.ibkr_host, "127.0.0.1");
    EXPECT_EQ(context.ibkr_port, 4001);
    EXPECT_EQ(context.api_key, "");
    EXPECT_EQ(context.protocol, "quic");
    // Widened as the signed number it is.
    EXPECT_EQ(context.max_depth, static_cast<std::size_t>(-1));
}

}  // namespace
}  // namespace ladderscope::pass
