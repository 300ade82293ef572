#pragma once

// The gateway connect with client-id retry, and the three data subscriptions that start the
// data tasks.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "args/args.hpp"
#include "common/error.hpp"
#include "common/expected.hpp"
#include "market/records.hpp"
#include "pass/market_state.hpp"
#include "runtime/channel.hpp"
#include "tws/client.hpp"

namespace ladderscope::ibkr {

// "host:port" from --host (unchanged) and --port, or 127.0.0.1 and 4001.
std::string gateway_address(const args::Args& args);

// Up to ten attempts with the ids base_id .. base_id + 9, moving on only while the gateway
// refuses the id; any other error, or the tenth, is returned unchanged.
boost::asio::awaitable<Expected<std::shared_ptr<tws::Connection>, Error>> connect_with_retry(
    boost::asio::any_io_executor executor, std::string address, std::int32_t base_id);

struct DepthSubscription {
    runtime::Receiver<market::DepthUpdate> depth_rx;
    pass::SharedFlag connected;  // true; the depth task clears it when its stream goes
};

// Each starts its data task detached on `executor` and returns the receiving end at once.
DepthSubscription subscribe_market_depth(const boost::asio::any_io_executor& executor,
                                         const std::string& symbol,
                                         std::shared_ptr<tws::Connection> connection,
                                         std::int32_t ibkr_rows);
runtime::Receiver<market::TradeRecord> subscribe_trade_ticks(
    const boost::asio::any_io_executor& executor, const std::string& symbol,
    std::shared_ptr<tws::Connection> connection);
runtime::Receiver<market::VolumeUpdate> subscribe_rt_volume(
    const boost::asio::any_io_executor& executor, const std::string& symbol,
    std::shared_ptr<tws::Connection> connection);

}  // namespace ladderscope::ibkr
