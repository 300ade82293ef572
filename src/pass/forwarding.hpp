#pragma once

// The tasks that carry feed records into the market state of a pass. Each owns one receiving
// end, holds at most one cell lock at a time and none while it waits, and ends once its channel
// has no sender left and nothing queued. They report nothing: a closed channel is their normal
// end.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "market/order_book.hpp"
#include "market/records.hpp"
#include "pass/market_state.hpp"
#include "runtime/channel.hpp"

namespace ladderscope::pass {

boost::asio::awaitable<void> forward_depth_updates(runtime::Receiver<market::DepthUpdate> depth_rx,
                                                   Shared<market::OrderBook> book);

// Keeps the newest 300 prices and 200 trades.
boost::asio::awaitable<void> forward_trades(runtime::Receiver<market::TradeRecord> trade_rx,
                                            Shared<PriceHistory> price_history,
                                            Shared<TradeTape> trade_tape);

// A value not above 0.0 (NaN included) leaves its cell as it was.
boost::asio::awaitable<void> forward_volume(runtime::Receiver<market::VolumeUpdate> volume_rx,
                                            Shared<double> total_volume, Shared<double> vwap);

// An absent summary leaves the earlier one in place.
boost::asio::awaitable<void> forward_contract_info(
    runtime::Receiver<std::optional<market::ContractSummary>> contract_rx,
    Shared<std::optional<market::ContractSummary>> contract_info);

boost::asio::awaitable<void> forward_depth_status(runtime::Receiver<std::string> status_rx,
                                                  Shared<std::string> depth_status);

// LULD bands inside a relay feed. Bands mark LULD active; when the channel closes while the feed
// is disconnected, LULD is marked inactive, otherwise the flag keeps its value.
boost::asio::awaitable<void> forward_relay_luld(runtime::Receiver<market::LuldBands> luld_rx,
                                                SharedFlag luld_active,
                                                Shared<double> luld_limit_up,
                                                Shared<double> luld_limit_down,
                                                SharedFlag feed_connected);

// LULD bands from the LULD client, which keeps `luld_active` itself.
boost::asio::awaitable<void> forward_luld_client(runtime::Receiver<market::LuldBands> luld_rx,
                                                 Shared<double> luld_limit_up,
                                                 Shared<double> luld_limit_down);

}  // namespace ladderscope::pass
