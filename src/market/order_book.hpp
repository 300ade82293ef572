#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "market/records.hpp"

namespace ladderscope::market {

struct BookLevel {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;  // never 0 in a stored level
};

// Slot number -> level. Iteration order is unspecified and nothing may rely on it.
using SideMap = std::unordered_map<std::int32_t, BookLevel>;

struct OrderBook {
    std::string symbol;
    SideMap bids;
    SideMap asks;
    std::uint64_t update_count = 0;
};

OrderBook order_book_new(std::string symbol);

// Delete or size 0 removes the slot; Insert and Update store or replace it.
// Every call counts, a removal of an empty slot included.
void apply_depth_update(OrderBook& book, DepthUpdate update);

// Over the raw maps; absent for an empty side. NaN handling follows plain IEEE
// comparisons: see the .cpp.
std::optional<double> highest_bid_price(const OrderBook& book);
std::optional<double> lowest_ask_price(const OrderBook& book);

// Lowest ask minus highest bid, unclamped; absent when either side is empty.
std::optional<double> book_spread(const OrderBook& book);

}  // namespace ladderscope::market
