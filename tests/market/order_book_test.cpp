/*
 * Tests the order book core: order_book_new gives an empty book for a symbol, apply_depth_update
 * stores, replaces or removes one level keyed by side and slot position and counts every call, and
 * highest_bid_price, lowest_ask_price and book_spread scan the raw levels. Each test builds its
 * own book; expect_level and iteration_prices read the per-side maps back.
 */
#include "market/order_book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ladderscope::market {
namespace {

// Exchange defaults to "NSDQ"; the arguments are reordered into the DepthUpdate's field order of
// position, op, side, price, size, exchange.
DepthUpdate make_update(DepthOperation op, BookSide side, std::int32_t position, double price,
                        std::int64_t size, std::string exchange = "NSDQ") {
    return DepthUpdate{position, op, side, price, size, std::move(exchange)};
}

// Its ASSERT_NE, being in a void helper, only returns from the helper; the calling test goes on.
void expect_level(const SideMap& side, std::int32_t position, const std::string& exchange,
                  double price, std::int64_t size) {
    auto it = side.find(position);
    ASSERT_NE(it, side.end()) << "slot " << position;
    EXPECT_EQ(it->second.exchange, exchange);
    EXPECT_DOUBLE_EQ(it->second.price, price);
    EXPECT_EQ(it->second.size, size);
}

// Prices in the order the map yields them, to check rules that depend on it.
std::vector<double> iteration_prices(const SideMap& side) {
    std::vector<double> prices;
    for (const auto& [slot, level] : side) prices.push_back(level.price);
    return prices;
}

TEST(OrderBook, NewBookIsEmpty) {
    const OrderBook book = order_book_new("ABAT");
    EXPECT_EQ(book.symbol, "ABAT");
    EXPECT_TRUE(book.bids.empty());
    EXPECT_TRUE(book.asks.empty());
    EXPECT_EQ(book.update_count, 0u);
    // An empty book has no best prices and so no spread.
    EXPECT_FALSE(book_spread(book).has_value());
    EXPECT_FALSE(highest_bid_price(book).has_value());
    EXPECT_FALSE(lowest_ask_price(book).has_value());
}

TEST(OrderBook, InsertAndUpdateStoreOrReplaceWholeLevel) {
    // Insert and Update behave alike: the third call replaces slot 0 outright, empty exchange
    // included, and slots need not be contiguous (0 and 7).
    for (DepthOperation op : {DepthOperation::Insert, DepthOperation::Update}) {
        OrderBook book = order_book_new("ABAT");
        apply_depth_update(book, make_update(op, BookSide::Bid, 0, 10.00, 100, "ARCA"));
        apply_depth_update(book, make_update(op, BookSide::Bid, 7, 9.98, 50, "EDGX"));
        apply_depth_update(book, make_update(op, BookSide::Bid, 0, 9.99, 300, ""));

        EXPECT_EQ(book.bids.size(), 2u);
        expect_level(book.bids, 0, "", 9.99, 300);
        expect_level(book.bids, 7, "EDGX", 9.98, 50);
        EXPECT_TRUE(book.asks.empty());
        EXPECT_EQ(book.update_count, 3u);
    }
}

TEST(OrderBook, NegativeSizeIsStoredUnchanged) {
    OrderBook book = order_book_new("ABAT");
    // Neither the negative slot nor the negative size is rejected or altered.
    apply_depth_update(book, make_update(DepthOperation::Insert, BookSide::Ask, -3, 10.02, -40));
    expect_level(book.asks, -3, "NSDQ", 10.02, -40);
}

TEST(OrderBook, DeleteOrZeroSizeRemovesAndAlwaysCounts) {
    const struct {
        DepthOperation op;
        std::int64_t size;
    } removals[] = {
        {DepthOperation::Delete, 100},
        {DepthOperation::Delete, 0},
        {DepthOperation::Insert, 0},
        {DepthOperation::Update, 0},
    };
    for (const auto& r : removals) {
        SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(r.op) << " size " << r.size);
        OrderBook book = order_book_new("ABAT");
        apply_depth_update(book, make_update(DepthOperation::Insert, BookSide::Bid, 1, 10.0, 5));
        apply_depth_update(book, make_update(DepthOperation::Insert, BookSide::Ask, 1, 10.1, 5));

        // A slot that holds nothing: no change, still counted.
        apply_depth_update(book, make_update(r.op, BookSide::Bid, 2, 10.0, r.size));
        EXPECT_EQ(book.bids.size(), 1u);
        EXPECT_EQ(book.asks.size(), 1u);
        EXPECT_EQ(book.update_count, 3u);

        // Slot 1 on the bid side is removed whatever the op, once the size is 0 or the op is
        // Delete; the hit raises the count to 4.
        apply_depth_update(book, make_update(r.op, BookSide::Bid, 1, 10.0, r.size));
        EXPECT_TRUE(book.bids.empty());
        EXPECT_EQ(book.asks.size(), 1u) << "the ask at the same slot is another level";
        EXPECT_EQ(book.update_count, 4u);
    }
}

TEST(OrderBook, SidesAreIndependent) {
    OrderBook book = order_book_new("ABAT");
    apply_depth_update(book,
                       make_update(DepthOperation::Insert, BookSide::Bid, 5, 10.00, 100, "A"));
    apply_depth_update(book,
                       make_update(DepthOperation::Insert, BookSide::Ask, 5, 10.02, 200, "B"));
    expect_level(book.bids, 5, "A", 10.00, 100);
    expect_level(book.asks, 5, "B", 10.02, 200);
}

TEST(OrderBook, BestPricesOverRawLevels) {
    OrderBook book = order_book_new("ABAT");
    const double bids[] = {9.97, 10.01, 9.99, 10.00};
    const double asks[] = {10.05, 10.03, 10.08, 10.04};
    for (std::int32_t i = 0; i < 4; ++i) {
        // Highest bid is 10.01 and lowest ask 10.03, both at slot 1, so the best prices come from
        // neither slot 0 nor insertion order; the spread is 10.03 - 10.01.
        apply_depth_update(book, make_update(DepthOperation::Insert, BookSide::Bid, i, bids[i], 1));
        apply_depth_update(book, make_update(DepthOperation::Insert, BookSide::Ask, i, asks[i], 1));
    }
    EXPECT_DOUBLE_EQ(*highest_bid_price(book), 10.01);
    EXPECT_DOUBLE_EQ(*lowest_ask_price(book), 10.03);
    EXPECT_NEAR(*book_spread(book), 0.02, 1e-9);
}

// With two levels, the highest-bid rule ("replace unless m > p") makes the level met second
// win whenever a NaN is involved; the lowest-ask rule ("replace only when m > p") keeps the
// level met first. Both insertion orders are tried so that either iteration order shows up.
TEST(OrderBook, NanPricesFollowPlainComparisons) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (bool nan_inserted_first : {true, false}) {
        SCOPED_TRACE(nan_inserted_first ? "NaN inserted first" : "NaN inserted second");
        OrderBook book = order_book_new("ABAT");
        const double bid_prices[2] = {nan_inserted_first ? nan : 10.0,
                                      nan_inserted_first ? 10.0 : nan};
        const double ask_prices[2] = {nan_inserted_first ? nan : 10.5,
                                      nan_inserted_first ? 10.5 : nan};
        for (std::int32_t i = 0; i < 2; ++i) {
            apply_depth_update(
                book, make_update(DepthOperation::Insert, BookSide::Bid, i, bid_prices[i], 1));
            apply_depth_update(
                book, make_update(DepthOperation::Insert, BookSide::Ask, i, ask_prices[i], 1));
        }
        // The winning price depends on which level the map yields first, so the expected result is
        // chosen from the actual order.
        const std::vector<double> bid_order = iteration_prices(book.bids);
        const std::vector<double> ask_order = iteration_prices(book.asks);

        const double highest = *highest_bid_price(book);
        if (std::isnan(bid_order[1])) {
            EXPECT_TRUE(std::isnan(highest));
        } else {
            EXPECT_EQ(highest, 10.0);
        }
        const double lowest = *lowest_ask_price(book);
        if (std::isnan(ask_order[0])) {
            EXPECT_TRUE(std::isnan(lowest));
        } else {
            EXPECT_EQ(lowest, 10.5);
        }
    }
}

TEST(OrderBook, NanOnlySidesGiveNan) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    OrderBook book = order_book_new("ABAT");
    apply_depth_update(book, make_update(DepthOperation::Insert, BookSide::Bid, 0, nan, 1));
    apply_depth_update(book, make_update(DepthOperation::Insert, BookSide::Ask, 0, nan, 1));
    EXPECT_TRUE(std::isnan(*highest_bid_price(book)));
    EXPECT_TRUE(std::isnan(*lowest_ask_price(book)));
    // A NaN on either side carries into the spread.
    EXPECT_TRUE(std::isnan(*book_spread(book)));
}

TEST(OrderBook, SpreadIsUnclampedAndNeedsBothSides) {
    OrderBook book = order_book_new("ABAT");
    apply_depth_update(book, make_update(DepthOperation::Insert, BookSide::Ask, 0, 10.02, 100));
    EXPECT_FALSE(book_spread(book).has_value()) << "no bid yet";

    apply_depth_update(book, make_update(DepthOperation::Insert, BookSide::Bid, 0, 10.00, 100));
    EXPECT_NEAR(*book_spread(book), 0.02, 1e-9);

    apply_depth_update(book, make_update(DepthOperation::Update, BookSide::Bid, 0, 10.02, 100));
    // Bid equal to ask gives 0.0.
    EXPECT_EQ(*book_spread(book), 0.0) << "locked";

    apply_depth_update(book, make_update(DepthOperation::Update, BookSide::Bid, 0, 10.05, 100));
    // Spread is lowest ask minus highest bid with no clamp: 10.02 - 10.05 = -0.03.
    EXPECT_NEAR(*book_spread(book), -0.03, 1e-9) << "crossed";

    // A delete needs only side and slot; its zero price and size do not matter.
    apply_depth_update(book, make_update(DepthOperation::Delete, BookSide::Ask, 0, 0.0, 0));
    EXPECT_FALSE(book_spread(book).has_value()) << "last ask removed";
    EXPECT_DOUBLE_EQ(*highest_bid_price(book), 10.05);
}

}  // namespace
}  // namespace ladderscope::market
