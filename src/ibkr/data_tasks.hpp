#pragma once

// The broker's three data tasks. Each subscribes once, turns the gateway's items into channel
// records until its stream ends (at the latest when the pass's connection is closed) or its
// receiver goes, and logs each step under "ladderscope::ibkr".

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "market/records.hpp"
#include "pass/market_state.hpp"
#include "runtime/channel.hpp"
#include "tws/client.hpp"

namespace ladderscope::ibkr {

// Clears `connected` when the subscription is refused or its stream ends.
boost::asio::awaitable<void> market_depth_task(tws::Contract stock_contract, std::string symbol,
                                               std::shared_ptr<tws::Connection> connection,
                                               std::int32_t ibkr_rows,
                                               runtime::Sender<market::DepthUpdate> depth_tx,
                                               pass::SharedFlag connected);

boost::asio::awaitable<void> trade_ticks_task(tws::Contract stock_contract, std::string symbol,
                                              std::shared_ptr<tws::Connection> connection,
                                              runtime::Sender<market::TradeRecord> trade_tx);

boost::asio::awaitable<void> rt_volume_task(tws::Contract stock_contract, std::string symbol,
                                            std::shared_ptr<tws::Connection> connection,
                                            runtime::Sender<market::VolumeUpdate> volume_tx);

}  // namespace ladderscope::ibkr
