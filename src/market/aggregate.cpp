#include "market/aggregate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ladderscope::market {

namespace {

// One book level as met during iteration; `order` keeps the iteration order so that
// plain (unstable, allocation-free) sorts can reproduce a stable order.
struct Entry {
    std::int64_t key;
    std::uint32_t order;
    const BookLevel* level;
};

// A run of entries sharing one key. Entries [begin, end) are contiguous after sorting.
struct Group {
    double price;
    std::int64_t size;
    std::uint32_t begin;
    std::uint32_t end;
};

}  // namespace

std::int64_t price_grouping_key(double price) {
    // The saturation checks come before the cast: converting an out-of-range double is UB.
    constexpr double two_pow_63 = 9223372036854775808.0;
    const double scaled = std::round(price * 10000.0);
    if (std::isnan(scaled)) return 0;
    if (scaled >= two_pow_63) return std::numeric_limits<std::int64_t>::max();
    if (scaled <= -two_pow_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(scaled);
}

std::vector<PriceLevel> aggregate_levels(const SideMap& side, std::size_t rows, bool descending) {
    std::vector<PriceLevel> out;
    if (rows == 0 || side.empty()) return out;

    std::vector<Entry> entries;
    entries.reserve(side.size());
    std::uint32_t order = 0;
    for (const auto& [slot, level] : side) {
        entries.push_back(Entry{price_grouping_key(level.price), order++, &level});
    }
    // Sorting by (key, order) makes each group contiguous with its first-met level in front.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.order < b.order;
    });

    std::vector<Group> groups;
    groups.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (groups.empty() || entries[groups.back().begin].key != e.key) {
            groups.push_back(Group{e.level->price, 0, i, i});
        }
        Group& g = groups.back();
        // Overflow wraps; unsigned arithmetic keeps that well defined.
        g.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(g.size) +
                                           static_cast<std::uint64_t>(e.level->size));
        g.end = i + 1;
    }

    // The groups are now in key order, and a larger key always means a larger price, so they
    // are already sorted by price without a comparison sort. Only a NaN price breaks that: it
    // can only head the key-0 group, and as plain comparisons cannot place it, it goes last in
    // either direction.
    if (descending) std::reverse(groups.begin(), groups.end());
    const auto nan_group = std::find_if(groups.begin(), groups.end(),
                                        [](const Group& g) { return std::isnan(g.price); });
    if (nan_group != groups.end()) std::rotate(nan_group, nan_group + 1, groups.end());
    const std::size_t kept = std::min(rows, groups.size());

    out.reserve(kept);
    for (std::size_t r = 0; r < kept; ++r) {
        const Group& g = groups[r];
        // Larger size first; equal sizes keep the iteration order.
        std::sort(entries.begin() + g.begin, entries.begin() + g.end,
                  [](const Entry& a, const Entry& b) {
                      return a.level->size != b.level->size ? a.level->size > b.level->size
                                                            : a.order < b.order;
                  });
        PriceLevel row;
        row.price = g.price;
        row.size = g.size;
        row.sources.reserve(g.end - g.begin);
        for (std::uint32_t i = g.begin; i < g.end; ++i) {
            row.sources.push_back(LevelSource{entries[i].level->exchange, entries[i].level->size});
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace ladderscope::market
