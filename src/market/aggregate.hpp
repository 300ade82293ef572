#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "market/order_book.hpp"

namespace ladderscope::market {

struct LevelSource {
    std::string exchange;
    std::int64_t size = 0;
};

// One ladder row: every book level whose price falls on the same 0.0001 step.
struct PriceLevel {
    std::vector<LevelSource> sources;  // largest size first, stable
    double price = 0.0;                // price of the first level met for the row
    std::int64_t size = 0;             // wrapping sum of the sources
};

// Grouping key: price * 10000 rounded half away from zero, saturated to int64, NaN -> 0.
std::int64_t price_grouping_key(double price);

// Best `rows` rows of one side: highest price first when `descending`, else lowest first.
std::vector<PriceLevel> aggregate_levels(const SideMap& side, std::size_t rows, bool descending);

}  // namespace ladderscope::market
