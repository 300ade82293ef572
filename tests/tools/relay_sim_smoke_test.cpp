// The WebSocket feed against the simulated relay fills the market state of a pass.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/forwarding.hpp"
#include "app/market_state.hpp"
#include "relay-sim/server.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"
#include "ws_client/ws_client.hpp"

namespace ladderscope {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Every data channel of the feed into the market state; ends when the feed has ended.
boost::asio::awaitable<void> forward_all(app::FeedHandle feed, app::MarketState state) {
    co_await (
        app::forward_depth_updates(std::move(feed.depth_rx), state.book) &&
        app::forward_trades(std::move(feed.trade_rx), state.price_history, state.trade_tape) &&
        app::forward_volume(std::move(feed.volume_rx), state.total_volume, state.vwap) &&
        app::forward_contract_info(std::move(feed.contract_rx), state.contract_info) &&
        app::forward_depth_status(std::move(feed.status_rx), state.depth_status));
}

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
        const app::SharedFlag connected = feed.connected;
        // The forwarding tasks run as one coroutine that a helper thread waits for, so the
        // test can join them before the pool goes.
        std::thread forwarders([&, feed_rx = std::move(feed)]() mutable {
            runtime::block_on(pool, forward_all(std::move(feed_rx), state));
        });
        bool filled = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!filled && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto book = state.book.lock();
            const auto tape = state.trade_tape.lock();
            filled = book->bids.size() >= 10 && book->asks.size() >= 10 && !tape->empty() &&
                     state.contract_info.lock()->has_value() && connected->load() &&
                     !state.depth_status.lock()->empty() && *state.total_volume.lock() > 0.0;
        }
        // Each kind of message travels its own channel, so they are waited for together.
        EXPECT_TRUE(filled);

        shutdown_tx.send(true);
        forwarders.join();
    }
    server.stop();
    server_thread.join();
}

}  // namespace
}  // namespace ladderscope
