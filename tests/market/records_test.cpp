/*
 * Checks the conversions from raw feed values to market records. It covers how an operation
 * number, a relay's side text and a broker's side number map to their enums, and how a broker's
 * double share count becomes an integer. Each test walks a table of inputs, including both int64
 * limits, and names the failing input in its message.
 */
#include "market/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

namespace ladderscope::market {
namespace {

using namespace std::string_view_literals;

// Extremes of int64: as inputs they must still fall into the fallback case, and for share counts
// they are the values that out-of-range doubles saturate to.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Only 0 and 2 are special; every other value, negatives and both limits included, maps to Update.
TEST(OperationFromInt, ZeroInsertsTwoDeletesRestUpdate) {
    const struct {
        std::int64_t op;
        DepthOperation expected;
    } cases[] = {
        {0, DepthOperation::Insert},    {1, DepthOperation::Update},
        {2, DepthOperation::Delete},    {3, DepthOperation::Update},
        {7, DepthOperation::Update},    {-1, DepthOperation::Update},
        {kMax, DepthOperation::Update}, {kMin, DepthOperation::Update},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operation_from_int(c.op), c.expected) << "op " << c.op;
    }
}

TEST(SideFromRelayText, OnlyExactLowerCaseBidIsBid) {
    EXPECT_EQ(side_from_relay_text("bid"), BookSide::Bid);
    for (std::string_view text :
         {"Bid"sv, "BID"sv, "bid "sv, " bid"sv, "bid\0"sv, "buy"sv, "ask"sv, ""sv, "bi"sv}) {
        EXPECT_EQ(side_from_relay_text(text), BookSide::Ask) << "text '" << text << "'";
    }
}

TEST(SideFromBrokerNumber, OnlyOneIsBid) {
    EXPECT_EQ(side_from_broker_number(1), BookSide::Bid);
    for (std::int64_t side : {std::int64_t{0}, std::int64_t{2}, std::int64_t{-1}, kMax, kMin}) {
        EXPECT_EQ(side_from_broker_number(side), BookSide::Ask) << "side " << side;
    }
}

TEST(SharesFromBrokerDouble, TruncatesTowardZeroAndSaturates) {
    // 2^63 is exactly representable as a double but is one past kMax, so it must saturate rather
    // than convert.
    constexpr double two_pow_63 = 9223372036854775808.0;
    // The largest double below 2^63 still fits and must convert exactly.
    const double below_limit = std::nextafter(two_pow_63, 0.0);
    // NaN gives 0 and finite values truncate toward zero (12.9 to 12, -0.99 to 0). Values at or
    // beyond ±2^63, infinities included, give kMax or kMin.
    const struct {
        double shares;
        std::int64_t expected;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {0.0, 0},
        {-0.0, 0},
        {12.9, 12},
        {-12.9, -12},
        {0.99, 0},
        {-0.99, 0},
        {100.0, 100},
        {1e300, kMax},
        {-1e300, kMin},
        {two_pow_63, kMax},
        {-two_pow_63, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
        {below_limit, static_cast<std::int64_t>(below_limit)},
        {-below_limit, -static_cast<std::int64_t>(below_limit)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shares_from_broker_double(c.shares), c.expected) << "shares " << c.shares;
    }
}

}  // namespace
}  // namespace ladderscope::market
