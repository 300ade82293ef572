/*
 * Connects to the gateway, trying successive client ids while the gateway refuses the id, then
 * starts the data subscriptions on the open connection. Each subscribe function builds a stock
 * contract for the symbol, makes a bounded channel for its record type, spawns its data task
 * detached on the executor with the sending end and a share of the connection, and returns the
 * receiving end without waiting for the gateway to accept. The depth subscription also creates the
 * connected flag, set true, which its task and the caller share.
 */
#include "ibkr/connect.hpp"

#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ibkr/data_tasks.hpp"
#include "logging/logging.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::ibkr {

namespace {

constexpr std::string_view kTarget = "ladderscope::ibkr";
// Attempts in all, the first included, so the ids run base_id to base_id + 9.
constexpr std::int32_t kAttempts = 10;
// Channel capacities per feed; the volume feed gets the smallest buffer.
constexpr std::size_t kDepthCapacity = 1000;
constexpr std::size_t kTradeCapacity = 1000;
constexpr std::size_t kVolumeCapacity = 200;

// The ids wrap like the 32-bit addition the gateway's peers use.
std::int32_t add_to_id(std::int32_t id, std::int32_t k) {
    // Adding as unsigned cannot overflow, and converting back is modular in C++20: an id of
    // 2147483647 plus 1 becomes -2147483648.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) +
                                     static_cast<std::uint32_t>(k));
}

}  // namespace

std::string gateway_address(const args::Args& args) {
    return fmt::format("{}:{}", args.host ? *args.host : std::string("127.0.0.1"),
                       args.port ? *args.port : std::uint16_t{4001});
}

boost::asio::awaitable<Expected<std::shared_ptr<tws::Connection>, Error>> connect_with_retry(
    boost::asio::any_io_executor executor, std::string address, std::int32_t base_id) {
    for (std::int32_t k = 0;; ++k) {
        const std::int32_t id = add_to_id(base_id, k);
        // The suffix numbers the attempt, so the second attempt (k = 1) reads "retry 2/10".
        const std::string suffix = k == 0 ? std::string() : fmt::format(", retry {}/10", k + 1);
        logging::info(kTarget, "Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
        // connect consumes its address, and `address` is needed again for later attempts and the
        // log lines, so each attempt gets its own copy.
        std::string attempt_address = address;
        auto connection =
            co_await tws::Connection::connect(executor, std::move(attempt_address), id);
        if (connection) {
            if (k == 0) {
                logging::info(kTarget, "Connected to IBKR at {}", address);
            } else {
                logging::warn(kTarget,
                              "Connected with alternate client_id={} (original {} was in use)", id,
                              base_id);
            }
            co_return std::move(*connection);
        }
        // Only the gateway's own refusal moves on: a refused connect or an unknown host is the
        // same for every id, whatever digits the address holds.
        if (k + 1 >= kAttempts || !connection.error().client_id_refused)
            co_return unexpected(std::move(connection.error().error));
        // The id named here is base_id + k + 1, the one the next pass of the loop tries.
        logging::warn(kTarget, "Client ID {} in use, trying {}", id, add_to_id(id, 1));
    }
}

DepthSubscription subscribe_market_depth(const boost::asio::any_io_executor& executor,
                                         const std::string& symbol,
                                         std::shared_ptr<tws::Connection> connection,
                                         std::int32_t ibkr_rows) {
    tws::Contract contract = tws::stock_contract(symbol);
    auto [depth_tx, depth_rx] = runtime::make_channel<market::DepthUpdate>(kDepthCapacity);
    // Starts true before the task runs, so the caller reads connected until the depth task clears
    // it on refusal or at the end of its stream.
    auto connected = std::make_shared<std::atomic<bool>>(true);
    logging::info(kTarget, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol,
                  ibkr_rows);
    // Nothing waits for the task; it ends on its own when its stream ends or its receiver goes.
    runtime::spawn_detached(
        executor, market_depth_task(std::move(contract), symbol, std::move(connection), ibkr_rows,
                                    std::move(depth_tx), connected));
    return {std::move(depth_rx), std::move(connected)};
}

runtime::Receiver<market::TradeRecord> subscribe_trade_ticks(
    const boost::asio::any_io_executor& executor, const std::string& symbol,
    std::shared_ptr<tws::Connection> connection) {
    tws::Contract contract = tws::stock_contract(symbol);
    auto [trade_tx, trade_rx] = runtime::make_channel<market::TradeRecord>(kTradeCapacity);
    logging::info(kTarget, "Subscribing to tick-by-tick trades for {}", symbol);
    runtime::spawn_detached(executor, trade_ticks_task(std::move(contract), symbol,
                                                       std::move(connection), std::move(trade_tx)));
    return std::move(trade_rx);
}

runtime::Receiver<market::VolumeUpdate> subscribe_rt_volume(
    const boost::asio::any_io_executor& executor, const std::string& symbol,
    std::shared_ptr<tws::Connection> connection) {
    tws::Contract contract = tws::stock_contract(symbol);
    auto [volume_tx, volume_rx] = runtime::make_channel<market::VolumeUpdate>(kVolumeCapacity);
    logging::info(kTarget, "Subscribing to RT Volume for {}", symbol);
    runtime::spawn_detached(executor, rt_volume_task(std::move(contract), symbol,
                                                     std::move(connection), std::move(volume_tx)));
    return std::move(volume_rx);
}

}  // namespace ladderscope::ibkr
