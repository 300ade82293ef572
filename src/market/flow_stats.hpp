#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "market/aggregate.hpp"

namespace ladderscope::market {

// History kept across frames. The lists are oldest first and bounded (20, 5,
// 20, 100, 20); each has room reserved for one more than its bound.
struct FlowStats {
    std::optional<double> last_price;
    std::vector<double> ratio_history;
    std::vector<double> window5;
    std::vector<double> window20;
    std::vector<double> window100;
    std::vector<std::int8_t> tick_history;
    double sum5 = 0.0;
    double sum20 = 0.0;
    double sum100 = 0.0;
};

struct FlowSnapshot {
    std::optional<double> z_score;
    double pressure = 1.0;
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t up_ticks = 0;
    std::uint32_t down_ticks = 0;
};

FlowStats flow_stats_new();

// What is shown before the first sample of a pass.
FlowSnapshot flow_snapshot_neutral();

// One sample over the displayed rows. Never allocates once `stats` came from flow_stats_new.
FlowSnapshot update_flow_stats(FlowStats& stats, const std::vector<PriceLevel>& bid_rows,
                               const std::vector<PriceLevel>& ask_rows,
                               std::optional<double> best_bid);

}  // namespace ladderscope::market
