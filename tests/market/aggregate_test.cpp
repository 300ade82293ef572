/*
 * Pins down how aggregate_levels turns one side's slot-keyed raw levels into display rows: levels
 * whose prices give the same price_grouping_key share a row whose size is their sum, each row
 * lists its sources largest first, and rows are ordered best-first for the requested direction and
 * cut to the requested count. price_grouping_key is tested on its own first; make_side and
 * exchanges_of build inputs and read outputs.
 */
#include "market/aggregate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace ladderscope::market {
namespace {

// Bounds the grouping key clamps to for prices beyond the int64 range, and the value a wrapped
// size sum lands on.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// One raw input level; slot becomes the SideMap key.
struct Level {
    std::int32_t slot;
    double price;
    std::int64_t size;
    std::string exchange;
};

// A repeated slot overwrites the earlier entry through the map assignment.
SideMap make_side(const std::vector<Level>& levels) {
    SideMap side;
    for (const Level& l : levels) side[l.slot] = BookLevel{l.exchange, l.price, l.size};
    return side;
}

std::vector<std::string> exchanges_of(const PriceLevel& row) {
    std::vector<std::string> names;
    for (const LevelSource& s : row.sources) names.push_back(s.exchange);
    return names;
}

TEST(PriceGroupingKey, RoundsHalfAwayFromZeroAndSaturates) {
    const struct {
        double price;
        std::int64_t key;
    } cases[] = {
        {10.00, 100000},
        {10.00004, 100000},
        {10.00005, 100001},
        {9.99, 99900},
        {0.00025, 3},
        {-0.00005, -1},
        {0.00004, 0},
        {-0.00004, 0},
        {-0.0, 0},
        {kNan, 0},
        {1e300, kMax},
        {-1e300, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(price_grouping_key(c.price), c.key) << "price " << c.price;
    }
}

class AggregateExample : public testing::Test {
  protected:
    // Two levels at 10.00 (X 100, Y 300) and one at 9.99, so the expected rows are 10.00 with 400
    // listing Y before X, then 9.99 with 200.
    const SideMap side_ = make_side({
        {0, 10.00, 100, "X"},
        {1, 10.00, 300, "Y"},
        {2, 9.99, 200, "Z"},
    });
};

TEST_F(AggregateExample, DescendingGroupsByPriceLargestSourceFirst) {
    const auto rows = aggregate_levels(side_, 10, true);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].price, 10.00);
    EXPECT_EQ(rows[0].size, 400);
    ASSERT_EQ(rows[0].sources.size(), 2u);
    EXPECT_EQ(rows[0].sources[0].exchange, "Y");
    EXPECT_EQ(rows[0].sources[0].size, 300);
    EXPECT_EQ(rows[0].sources[1].exchange, "X");
    EXPECT_EQ(rows[0].sources[1].size, 100);
    EXPECT_EQ(rows[1].price, 9.99);
    EXPECT_EQ(rows[1].size, 200);
    ASSERT_EQ(rows[1].sources.size(), 1u);
    EXPECT_EQ(rows[1].sources[0].exchange, "Z");
    EXPECT_EQ(rows[1].sources[0].size, 200);
}

TEST_F(AggregateExample, RowCountCutsToTheBestRows) {
    const auto one = aggregate_levels(side_, 1, true);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].price, 10.00);
    EXPECT_EQ(one[0].size, 400);

    // A row count of 0 yields no rows in either direction.
    EXPECT_TRUE(aggregate_levels(side_, 0, true).empty());
    EXPECT_TRUE(aggregate_levels(side_, 0, false).empty());
}

TEST_F(AggregateExample, AscendingPutsLowestFirst) {
    const auto rows = aggregate_levels(side_, 10, false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].price, 9.99);
    EXPECT_EQ(rows[1].price, 10.00);
    EXPECT_EQ(exchanges_of(rows[1]), (std::vector<std::string>{"Y", "X"}));

    const auto one = aggregate_levels(side_, 1, false);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].price, 9.99);
}

TEST(AggregateLevels, EmptySideGivesNoRows) {
    const SideMap empty;
    for (std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{10}}) {
        EXPECT_TRUE(aggregate_levels(empty, rows, true).empty());
        EXPECT_TRUE(aggregate_levels(empty, rows, false).empty());
    }
}

// 10.00 and 10.00004 both key to 100000 and merge into a 30-share row; 10.00005 keys to 100001, so
// it stands alone and, being higher, comes first.
TEST(AggregateLevels, PricesOnTheSameStepShareARowHalfwayDoesNot) {
    const SideMap side = make_side({
        {0, 10.00, 10, "A"},
        {1, 10.00004, 20, "B"},
        {2, 10.00005, 40, ""},
    });
    const auto rows = aggregate_levels(side, 10, true);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].price, 10.00005);
    EXPECT_EQ(rows[0].size, 40);
    ASSERT_EQ(rows[0].sources.size(), 1u);
    EXPECT_EQ(rows[0].sources[0].exchange, "") << "an empty exchange stays empty";

    // The row's price is that of whichever of its levels the map yields first.
    double first_met = 0.0;
    // Walks the map as aggregate_levels does to find which of 10.00 and 10.00004 it meets first.
    for (const auto& [slot, level] : side) {
        if (level.price != 10.00005) {
            first_met = level.price;
            break;
        }
    }
    EXPECT_EQ(rows[1].price, first_met);
    EXPECT_EQ(rows[1].size, 30);
    EXPECT_EQ(exchanges_of(rows[1]), (std::vector<std::string>{"B", "A"}));
}

TEST(AggregateLevels, EqualSizesKeepIterationOrderLargerSizeFirst) {
    SideMap side;
    const char* names[] = {"A", "B", "C", "D", "E", "F"};
    // Six equal sizes plus one larger: the sort puts BIG first and keeps the rest in map order, so
    // the expected list is built by walking the map rather than assuming slot order.
    for (std::int32_t i = 0; i < 6; ++i) side[i] = BookLevel{names[i], 10.0, 100};
    side[6] = BookLevel{"BIG", 10.0, 500};

    std::vector<std::string> expected{"BIG"};
    for (const auto& [slot, level] : side) {
        if (level.size == 100) expected.push_back(level.exchange);
    }
    const auto rows = aggregate_levels(side, 5, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size, 1100);
    EXPECT_EQ(exchanges_of(rows[0]), expected);
}

TEST(AggregateLevels, SameExchangeIsNotMerged) {
    // Two sources from one exchange stay separate entries, 100 then 50.
    const SideMap side = make_side({{0, 10.0, 100, "X"}, {1, 10.0, 50, "X"}});
    const auto rows = aggregate_levels(side, 5, true);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].sources.size(), 2u);
    EXPECT_EQ(rows[0].sources[0].size, 100);
    EXPECT_EQ(rows[0].sources[1].size, 50);
}

TEST(AggregateLevels, NanJoinsTheZeroKeyGroup) {
    // NaN keys to 0 and 0.00001 scales to 0.1, which also rounds to 0, so both land in one row of
    // 5 + 7 = 12.
    const SideMap side = make_side({{0, kNan, 5, "N"}, {1, 0.00001, 7, "T"}});
    const auto rows = aggregate_levels(side, 5, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size, 12);
    EXPECT_EQ(rows[0].sources.size(), 2u);
}

TEST(AggregateLevels, HugePricesShareTheSaturatedGroup) {
    // 1e300 and 2e300 both clamp to kMax, so they share a row of 1 + 2 = 3 that sorts above 10.0
    // when descending, listing B (2) before A (1).
    const SideMap side = make_side({{0, 1e300, 1, "A"}, {1, 2e300, 2, "B"}, {2, 10.0, 3, "C"}});
    const auto rows = aggregate_levels(side, 5, true);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].size, 3);
    EXPECT_EQ(exchanges_of(rows[0]), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(rows[1].price, 10.0);
}

TEST(AggregateLevels, SizeSumWraps) {
    // kMax + 1 comes out as kMin: the sum wraps instead of clamping.
    const SideMap side = make_side({{0, 10.0, kMax, "A"}, {1, 10.0, 1, "B"}});
    const auto rows = aggregate_levels(side, 5, true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size, kMin);
}

// A NaN-priced row cannot be ordered by price; it is kept behind every comparable row.
TEST(AggregateLevels, NanRowGoesLastInEitherDirection) {
    const SideMap side = make_side({{0, kNan, 5, "N"}, {1, 10.0, 1, "A"}, {2, 9.0, 1, "B"}});
    const auto desc = aggregate_levels(side, 5, true);
    ASSERT_EQ(desc.size(), 3u);
    EXPECT_EQ(desc[0].price, 10.0);
    EXPECT_EQ(desc[1].price, 9.0);
    EXPECT_TRUE(std::isnan(desc[2].price));

    const auto asc = aggregate_levels(side, 5, false);
    ASSERT_EQ(asc.size(), 3u);
    EXPECT_EQ(asc[0].price, 9.0);
    EXPECT_EQ(asc[1].price, 10.0);
    EXPECT_TRUE(std::isnan(asc[2].price));

    // With two rows asked for, the NaN row is the one dropped.
    EXPECT_EQ(aggregate_levels(side, 2, true).back().price, 9.0) << "NaN row is cut first";
}

// A full-depth book: 50 levels on 20 price steps, several makers per step.
TEST(AggregateLevels, FiftyLevelsGiveTheBestTenStepsWithTheirTotals) {
    SideMap side;
    std::map<std::int64_t, std::int64_t> totals;  // price in cents -> total size
    for (std::int32_t slot = 0; slot < 50; ++slot) {
        // 7 and 20 share no factor, so slots 0 to 19 hit every cent step from 10.00 to 10.19 once
        // and 50 slots put two or three makers on each step; for example slot 1 is 10.07 and slot
        // 3 is 10.01.
        const std::int64_t cents = 1000 + (slot * 7) % 20;
        // Sizes are all distinct, so within a row the sources must strictly decrease, which the
        // EXPECT_GT below relies on.
        const std::int64_t size = 100 + slot;
        side[slot] =
            BookLevel{"M" + std::to_string(slot), static_cast<double>(cents) / 100.0, size};
        totals[cents] += size;
    }
    for (bool descending : {true, false}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        const auto rows = aggregate_levels(side, 10, descending);
        ASSERT_EQ(rows.size(), 10u);
        // totals is ordered by cents, so walking it forward gives the ascending rows and backward
        // the descending ones.
        auto expected = totals.begin();
        auto expected_desc = totals.rbegin();
        for (const PriceLevel& row : rows) {
            const auto& [cents, total] = descending ? *expected_desc++ : *expected++;
            EXPECT_DOUBLE_EQ(row.price, static_cast<double>(cents) / 100.0);
            EXPECT_EQ(row.size, total);
            for (std::size_t i = 1; i < row.sources.size(); ++i) {
                EXPECT_GT(row.sources[i - 1].size, row.sources[i].size);
            }
        }
    }
    // Only 20 distinct steps exist, so asking for 100 rows returns 20.
    EXPECT_EQ(aggregate_levels(side, 100, true).size(), 20u) << "fewer groups than rows";
}

}  // namespace
}  // namespace ladderscope::market
