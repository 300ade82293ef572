// The WebSocket feed against the simulated relay fills the market state of a pass.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/forwarding.hpp"
#include "app/market_state.hpp"
#include "relay-sim/server.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"
#include "ws_client/ws_client.hpp"

namespace ladderscope {
namespace {

TEST(RelaySimSmoke, WebSocketFeedFillsTheBookAndTheTape) {
    relay_sim::Options options;
    options.rate = 2000;
    options.seed = 7;
    relay_sim::Server server(options);
    std::thread server_thread([&] { server.run(); });

    {
        runtime::ThreadPool pool(2);
        auto [shutdown_tx, shutdown_rx] = runtime::make_watch<bool>(false);
        app::MarketState state = app::make_market_state("ABAT", args::Args{});
        const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/ws/l2";
        app::FeedHandle feed = ws_client::start_ws_client(pool.get_executor(), url, "ABAT",
                                                          std::nullopt, false, false, shutdown_rx);
        auto ex = pool.get_executor();
        runtime::spawn_detached(ex,
                                app::forward_depth_updates(std::move(feed.depth_rx), state.book));
        runtime::spawn_detached(ex, app::forward_trades(std::move(feed.trade_rx),
                                                        state.price_history, state.trade_tape));
        runtime::spawn_detached(
            ex, app::forward_volume(std::move(feed.volume_rx), state.total_volume, state.vwap));
        runtime::spawn_detached(
            ex, app::forward_contract_info(std::move(feed.contract_rx), state.contract_info));
        runtime::spawn_detached(
            ex, app::forward_depth_status(std::move(feed.status_rx), state.depth_status));

        bool filled = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!filled && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto book = state.book.lock();
            const auto tape = state.trade_tape.lock();
            filled = book->bids.size() >= 10 && book->asks.size() >= 10 && !tape->empty() &&
                     state.contract_info.lock()->has_value() && feed.connected->load();
        }
        EXPECT_TRUE(filled);
        EXPECT_FALSE(state.depth_status.lock()->empty());
        EXPECT_GT(*state.total_volume.lock(), 0.0);

        shutdown_tx.send(true);
        feed = app::FeedHandle{};
    }
    server.stop();
    server_thread.join();
}

}  // namespace
}  // namespace ladderscope
