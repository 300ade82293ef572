/*
 * Starts a broker pass's market data. It connects with client-id retry, then starts the depth,
 * trade and RT Volume subscriptions, a one-shot contract-details task and a holder task, all
 * detached on the awaiting coroutine's executor and sharing one connection. It returns their
 * receivers and the connected flag as the feed handle. The holder waits for shutdown, then clears
 * the flag and closes the connection, which ends the data tasks' streams.
 */
#include "ibkr_client/ibkr_client.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "ibkr/connect.hpp"
#include "ibkr/contract_details.hpp"
#include "logging/logging.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::ibkr_client {

namespace {
constexpr std::string_view kTarget = "ladderscope::ibkr_client";
// Room for more than the single value the contract task sends.
constexpr std::size_t kContractCapacity = 4;
}  // namespace

boost::asio::awaitable<Expected<pass::IbkrFeedHandle, Error>> connect_ibkr(
    std::string symbol, const args::Args& args, runtime::WatchReceiver<bool> shutdown_rx,
    bool /*skip_depth*/) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    std::string address = ibkr::gateway_address(args);
    auto connection = co_await ibkr::connect_with_retry(executor, std::move(address), args.client_id);
    // A failed connect returns before any task is started.
    if (!connection) co_return unexpected(std::move(connection.error()));
    std::shared_ptr<tws::Connection> shared = std::move(*connection);

    ibkr::DepthSubscription depth =
        ibkr::subscribe_market_depth(executor, symbol, shared, args.ibkr_rows);
    auto trade_rx = ibkr::subscribe_trade_ticks(executor, symbol, shared);
    auto volume_rx = ibkr::subscribe_rt_volume(executor, symbol, shared);
    auto [contract_tx, contract_rx] =
        runtime::make_channel<std::optional<market::ContractSummary>>(kContractCapacity);
    runtime::spawn_detached(executor, contract_details_task(symbol, shared, std::move(contract_tx)));
    // The holder gets its own share of the flag here, before the handle takes `depth.connected` by
    // move below.
    runtime::spawn_detached(executor, connection_holder_task(symbol, std::move(shutdown_rx),
                                                             depth.connected, std::move(shared)));

    co_return pass::IbkrFeedHandle{std::move(depth.depth_rx), std::move(trade_rx),
                                   std::move(volume_rx), std::move(contract_rx),
                                   std::move(depth.connected)};
}

boost::asio::awaitable<void> contract_details_task(
    std::string symbol, std::shared_ptr<tws::Connection> connection,
    runtime::Sender<std::optional<market::ContractSummary>> contract_tx) {
    // The task keeps `symbol` and hands the request its own copy.
    std::string request_symbol = symbol;
    std::optional<market::ContractSummary> summary =
        co_await ibkr::fetch_contract_summary(std::move(connection), std::move(request_symbol));
    // A gone receiver drops the value without a word.
    co_await contract_tx.send(std::move(summary));
}

boost::asio::awaitable<void> connection_holder_task(std::string symbol,
                                                    runtime::WatchReceiver<bool> shutdown_rx,
                                                    pass::SharedFlag connected,
                                                    std::shared_ptr<tws::Connection> connection) {
    for (;;) {
        const bool changed = co_await shutdown_rx.changed();
        // A closed watch (no change) counts as shutdown too; a change to false keeps waiting.
        if (!changed || shutdown_rx.get()) break;
    }
    // Cleared before closing, so readers see the feed as down before the depth stream has ended.
    connected->store(false);
    // The data tasks still share the connection: closing it, not dropping this reference,
    // is what ends their streams.
    connection->close();
    // Releases only this share; the connection object lives on while the data tasks hold theirs.
    connection.reset();
    logging::info(kTarget, "IBKR direct connection released for {}", symbol);
}

}  // namespace ladderscope::ibkr_client
