#pragma once

// Pure conversions from the gateway's values to the feed channels' records; sizes and the
// depth codes follow the market core's broker rules.

#include <cstdint>
#include <optional>
#include <string_view>

#include "market/records.hpp"
#include "tws/client.hpp"

namespace ladderscope::ibkr {

market::DepthUpdate depth_update_from_broker_row(const tws::L2DepthRow& row);
// A row without a market maker: the same mapping with an empty exchange.
market::DepthUpdate depth_update_from_depth_row(const tws::DepthRow& row);

// The time is the trade's UTC time of day, "HH:MM:SS".
market::TradeRecord trade_record_from_trade(tws::Trade&& trade);

// The VWAP is the fifth ';'-separated piece of an RT Volume text; none when there is no such
// piece or it is not exactly a number.
std::optional<double> parse_rt_volume_vwap(std::string_view text);

}  // namespace ladderscope::ibkr
