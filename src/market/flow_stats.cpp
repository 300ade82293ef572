/*
 * Computes the order-flow figures shown beside the ladder from one sample of displayed rows.
 * flow_stats_new reserves each history list at its bound plus one. Each update_flow_stats call
 * then sums each side's row sizes, records the bid/ask ratio and its z-score against up to 20
 * ratios, adds the normalized imbalance to running sums over the last 5, 20 and 100 samples, and
 * counts best-bid up and down moves over the last 20 moves. One FlowStats has to persist across
 * the calls of a pass for these histories to mean anything.
 */
#include "market/flow_stats.hpp"

#include <algorithm>
#include <cmath>

namespace ladderscope::market {

namespace {

constexpr std::size_t ratio_limit = 20;
constexpr std::size_t window5_limit = 5;
constexpr std::size_t window20_limit = 20;
constexpr std::size_t window100_limit = 100;
constexpr std::size_t tick_limit = 20;
// Below this many ratios the z-score is absent rather than computed from too few points.
constexpr std::size_t min_ratios_for_z = 5;
// A best-bid change must exceed this amount in either direction to count as a tick.
constexpr double tick_threshold = 0.00001;

// Overflow wraps; unsigned arithmetic keeps that well defined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::int64_t total_size(const std::vector<PriceLevel>& rows) {
    std::int64_t total = 0;
    for (const PriceLevel& row : rows) total = wrapping_add(total, row.size);
    return total;
}

// Append first, then drop the oldest: the reserved room of limit + 1 is never exceeded.
template <typename T>
void push_bounded(std::vector<T>& list, T value, std::size_t limit) {
    list.push_back(value);
    // Erasing the front shifts the elements down in place, so the reserved capacity is never
    // exceeded and no reallocation happens.
    if (list.size() > limit) list.erase(list.begin());
}

void push_window(std::vector<double>& window, double& sum, double value, std::size_t limit) {
    window.push_back(value);
    sum += value;
    if (window.size() > limit) {
        // The sum is kept by subtracting the value that leaves, not by rescanning the window.
        sum -= window.front();
        window.erase(window.begin());
    }
}

std::optional<double> z_score_of(const std::vector<double>& history, double pressure) {
    if (history.size() < min_ratios_for_z) return std::nullopt;
    const double n = static_cast<double>(history.size());
    double sum = 0.0;
    for (double v : history) sum += v;
    const double mean = sum / n;
    double squares = 0.0;
    for (double v : history) squares += (v - mean) * (v - mean);
    // Population deviation, dividing by n. Example: history [1,1,1,1,3] with pressure 3 gives mean
    // 1.4, variance 0.64, deviation 0.8, and z = 2.0.
    const double deviation = std::sqrt(squares / n);
    if (deviation > 1e-9) return (pressure - mean) / deviation;
    // A flat history gives a z-score of 0 instead of dividing by near zero.
    return 0.0;
}

}  // namespace

FlowStats flow_stats_new() {
    FlowStats stats;
    stats.ratio_history.reserve(ratio_limit + 1);
    stats.window5.reserve(window5_limit + 1);
    stats.window20.reserve(window20_limit + 1);
    stats.window100.reserve(window100_limit + 1);
    stats.tick_history.reserve(tick_limit + 1);
    return stats;
}

FlowSnapshot flow_snapshot_neutral() {
    return FlowSnapshot{};
}

FlowSnapshot update_flow_stats(FlowStats& stats, const std::vector<PriceLevel>& bid_rows,
                               const std::vector<PriceLevel>& ask_rows,
                               std::optional<double> best_bid) {
    const std::int64_t bid_total = total_size(bid_rows);
    const std::int64_t ask_total = total_size(ask_rows);

    const double pressure =
        ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total) : 1.0;
    push_bounded(stats.ratio_history, pressure, ratio_limit);
    // The current ratio is already in the history, so it counts toward the mean it is compared
    // with.
    const std::optional<double> z_score = z_score_of(stats.ratio_history, pressure);

    const std::int64_t combined = wrapping_add(bid_total, ask_total);
    // Example: bid 300 and ask 200 push (300 − 200) / 500 = 0.2. A non-positive total pushes
    // nothing and leaves the sums as they were.
    if (combined > 0) {
        const double imbalance =
            static_cast<double>(wrapping_sub(bid_total, ask_total)) / static_cast<double>(combined);
        push_window(stats.window5, stats.sum5, imbalance, window5_limit);
        push_window(stats.window20, stats.sum20, imbalance, window20_limit);
        push_window(stats.window100, stats.sum100, imbalance, window100_limit);
    }

    // Without a best bid, no tick is recorded and last_price keeps the earlier bid.
    if (best_bid) {
        const double b = *best_bid;
        if (stats.last_price) {
            const double last = *stats.last_price;
            if (b > last + tick_threshold) {
                push_bounded<std::int8_t>(stats.tick_history, 1, tick_limit);
            } else if (b < last + (-tick_threshold)) {
                push_bounded<std::int8_t>(stats.tick_history, -1, tick_limit);
            }
        }
        // Always the previous sample's bid, so a slow drift never adds up to a move.
        stats.last_price = b;
    }

    // Counted over the at most 20 recorded moves; samples without a move add nothing.
    const auto up = std::count_if(stats.tick_history.begin(), stats.tick_history.end(),
                                  [](std::int8_t t) { return t > 0; });
    const auto down = std::count_if(stats.tick_history.begin(), stats.tick_history.end(),
                                    [](std::int8_t t) { return t < 0; });

    FlowSnapshot snapshot;
    snapshot.z_score = z_score;
    snapshot.pressure = pressure;
    snapshot.cum100 = stats.sum100;
    snapshot.cum20 = stats.sum20;
    snapshot.cum5 = stats.sum5;
    snapshot.up_ticks = static_cast<std::uint32_t>(up);
    snapshot.down_ticks = static_cast<std::uint32_t>(down);
    return snapshot;
}

}  // namespace ladderscope::market
