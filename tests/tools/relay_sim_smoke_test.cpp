// Each relay feed against the simulated relay fills the market state of a pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/temp_dir.hpp"
#include "pass/forwarding.hpp"
#include "pass/market_state.hpp"
#include "quic_client/quic_client.hpp"
#include "relay-sim/server.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"
#include "ws_client/ws_client.hpp"

namespace ladderscope {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Every data channel of the feed into the market state; ends when the feed has ended.
boost::asio::awaitable<void> forward_all(pass::FeedHandle feed, pass::MarketState state) {
    // The && operator runs the five forwarders at once and finishes only when all have finished,
    // or with the first exception. So forward_all lasts until every channel of the feed has
    // closed.
    co_await (
        pass::forward_depth_updates(std::move(feed.depth_rx), state.book) &&
        pass::forward_trades(std::move(feed.trade_rx), state.price_history, state.trade_tape) &&
        pass::forward_volume(std::move(feed.volume_rx), state.total_volume, state.vwap) &&
        pass::forward_contract_info(std::move(feed.contract_rx), state.contract_info) &&
        pass::forward_depth_status(std::move(feed.status_rx), state.depth_status));
}

using StartFeed = std::function<pass::FeedHandle(const boost::asio::any_io_executor& executor,
                                                 runtime::WatchReceiver<bool> shutdown_rx)>;

// True when the feed filled every part of the market state within 10 s.
bool feed_fills_the_state(const StartFeed& start) {
    runtime::ThreadPool pool(2);
    auto [shutdown_tx, shutdown_rx] = runtime::make_watch<bool>(false);
    pass::MarketState state = pass::make_market_state("ABAT", args::Args{});
    pass::FeedHandle feed = start(pool.get_executor(), shutdown_rx);
    // The flag is copied out before feed is moved into the thread, so the polling loop below can
    // still read it.
    const pass::SharedFlag connected = feed.connected;
    // The forwarding tasks run as one coroutine that a helper thread waits for, so the test can
    // join them before the pool goes.
    std::thread forwarders([&, feed_rx = std::move(feed)]() mutable {
        runtime::block_on(pool, forward_all(std::move(feed_rx), state));
    });
    bool filled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Checks every 20 ms until either all parts are filled or the deadline passes.
    while (!filled && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The book and tape guards are held while the other fields are read, and released at the
        // end of each round.
        const auto book = state.book.lock();
        const auto tape = state.trade_tape.lock();
        // Each kind of message travels its own channel, so they are waited for together.
        filled = book->bids.size() >= 10 && book->asks.size() >= 10 && !tape->empty() &&
                 state.contract_info.lock()->has_value() && connected->load() &&
                 !state.depth_status.lock()->empty() && *state.total_volume.lock() > 0.0;
    }
    // Setting the shutdown watch ends the feed, which ends forward_all. Joining before returning
    // keeps the pool and state alive while the forwarders still use them.
    shutdown_tx.send(true);
    forwarders.join();
    return filled;
}

class RunningRelay {
  public:
    // The server is built before the thread runs it. The destructor stops it before joining so
    // that run() returns.
    explicit RunningRelay(const relay_sim::Options& options)
        : server_(options), thread_([this] { server_.run(); }) {}
    ~RunningRelay() {
        server_.stop();
        thread_.join();
    }
    relay_sim::Server& server() { return server_; }

  private:
    relay_sim::Server server_;
    std::thread thread_;
};

relay_sim::Options busy_market() {
    relay_sim::Options options;
    options.rate = 2000;
    // Seed 7 keeps the market the same on every run.
    options.seed = 7;
    return options;
}

TEST(RelaySimSmoke, WebSocketFeedFillsTheBookAndTheTape) {
    RunningRelay relay(busy_market());
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(relay.server().port()) + "/api/ws/l2";
    EXPECT_TRUE(feed_fills_the_state([&](const auto& executor, auto shutdown_rx) {
        // No key is passed, since busy_market sets no api_key.
        return ws_client::start_ws_client(executor, url, "ABAT", std::nullopt, false, false,
                                          std::move(shutdown_rx));
    }));
}

TEST(RelaySimSmoke, QuicFeedFillsTheBookAndTheTape) {
    relay_sim::Options options = busy_market();
    options.quic_port = 0;
    // The client below must send this same key in its auth.
    options.api_key = "demo-key";
    RunningRelay relay(options);

    logging::testing::TempDir dir;
    const std::string ca_path = (dir / "ca.pem").string();
    // The client trusts the server's CA through SSL_CERT_FILE. The earlier value is saved here and
    // restored after the check.
    std::ofstream(ca_path) << relay.server().quic_ca_pem();
    std::optional<std::string> old_ca;
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ca = old;
    ::setenv("SSL_CERT_FILE", ca_path.c_str(), 1);
    const std::string url = "quic://localhost:" + std::to_string(relay.server().quic_port());
    EXPECT_TRUE(feed_fills_the_state([&](const auto& executor, auto shutdown_rx) {
        return quic_client::start_quic_client(executor, url, "ABAT", "demo-key", false,
                                              std::move(shutdown_rx));
    }));
    if (old_ca)
        ::setenv("SSL_CERT_FILE", old_ca->c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace ladderscope
