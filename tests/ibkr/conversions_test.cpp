/*
 * Checks the conversions from gateway rows and strings to the viewer's market types, one test per
 * conversion, each feeding literal inputs and comparing the fields that come out. Depth rows turn
 * numeric operation and side codes into enums, trades carry their UTC time of day as text and a
 * whole size, and the real-time volume string yields a VWAP only when its fifth semicolon piece is
 * a complete number. Case tables drive the loops, and each failing expectation prints the input
 * that caused it.
 */
#include "ibkr/conversions.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ladderscope::ibkr {
namespace {

using market::BookSide;
using market::DepthOperation;
using namespace std::chrono;

TEST(DepthUpdateFromBrokerRow, MapsOperationSideAndKeepsTheMarketMaker) {
    tws::L2DepthRow row{3, "ARCA", 1, 1, 12.34, 200.0, true};
    const market::DepthUpdate update = depth_update_from_broker_row(row);
    EXPECT_EQ(update.position, 3);
    EXPECT_EQ(update.operation, DepthOperation::Update);
    EXPECT_EQ(update.side, BookSide::Bid);
    EXPECT_EQ(update.price, 12.34);
    EXPECT_EQ(update.size, 200);
    EXPECT_EQ(update.exchange, "ARCA");

    // Codes 0, 1 and 2 become Insert, Update and Delete; any other code, negative ones included,
    // falls back to Update.
    const struct {
        std::int32_t operation;
        DepthOperation expected;
    } operations[] = {{0, DepthOperation::Insert}, {1, DepthOperation::Update},
                      {2, DepthOperation::Delete}, {3, DepthOperation::Update},
                      {5, DepthOperation::Update}, {-1, DepthOperation::Update}};
    for (const auto& c : operations) {
        row.operation = c.operation;
        EXPECT_EQ(depth_update_from_broker_row(row).operation, c.expected) << c.operation;
    }
    // Only side code 1 is Bid; 0, 2 and -1 all land on Ask.
    const struct {
        std::int32_t side;
        BookSide expected;
    } sides[] = {{1, BookSide::Bid}, {0, BookSide::Ask}, {2, BookSide::Ask}, {-1, BookSide::Ask}};
    for (const auto& c : sides) {
        row.side = c.side;
        EXPECT_EQ(depth_update_from_broker_row(row).side, c.expected) << c.side;
    }

    // The market maker passes through with its spaces, and a negative position is not clamped.
    row.market_maker = " NSDQ ";
    row.position = -7;
    EXPECT_EQ(depth_update_from_broker_row(row).exchange, " NSDQ ");
    EXPECT_EQ(depth_update_from_broker_row(row).position, -7);
}

TEST(DepthUpdateFromDepthRow, HasNoExchange) {
    // Position 4, operation 2 (Delete), side 0 (Ask), price 9.5, size 0.7; the size comes out as 0
    // because its fraction is dropped.
    const market::DepthUpdate update = depth_update_from_depth_row({4, 2, 0, 9.5, 0.7});
    EXPECT_EQ(update.position, 4);
    EXPECT_EQ(update.operation, DepthOperation::Delete);
    EXPECT_EQ(update.side, BookSide::Ask);
    EXPECT_EQ(update.price, 9.5);
    EXPECT_EQ(update.size, 0);
    EXPECT_EQ(update.exchange, "");
}

// Builds the instant through sys_days from a civil date, so each case can name its day and time
// directly.
sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(TradeRecordFromTrade, ShowsTheUtcTimeOfDayAndConvertsTheSize) {
    const struct {
        sys_seconds time;
        std::string text;
    } times[] = {
        {utc(2026, 12, 15, 13, 30, 5), "13:30:05"},
        {utc(2026, 12, 15, 0, 0, 0), "00:00:00"},
        {utc(2026, 12, 15, 9, 5, 7), "09:05:07"},
        {utc(2026, 12, 15, 23, 59, 59), "23:59:59"},
        // 09:30 in New York in winter.
        {utc(2026, 1, 15, 14, 30, 0), "14:30:00"},
        {sys_seconds(seconds(-1)), "23:59:59"},
        // The ends of the 64-bit range, as a gateway may send them.
        {sys_seconds(seconds(std::numeric_limits<std::int64_t>::min())), "08:29:52"},
        {sys_seconds(seconds(std::numeric_limits<std::int64_t>::min() + 1)), "08:29:53"},
        {sys_seconds(seconds(std::numeric_limits<std::int64_t>::max())), "15:30:07"},
        {sys_seconds(seconds(std::numeric_limits<std::int64_t>::max() - 86399)), "15:30:08"},
    };
    // One second before the epoch reads 23:59:59, so the time of day wraps into the day before
    // instead of going negative. At each end of the 64-bit range the two cases sit one second
    // apart: max minus 86399 is a day less one second below max, so its time of day is one second
    // later.
    for (const auto& c : times) {
        tws::Trade trade;
        trade.time = c.time;
        EXPECT_EQ(trade_record_from_trade(std::move(trade)).time, c.text);
    }

    tws::Trade trade;
    trade.time = utc(2026, 12, 15, 13, 30, 5);
    trade.price = 187.25;
    // 50.9 is expected as 50: the fraction is cut off, not rounded.
    trade.size = 50.9;
    trade.exchange = "BATS";
    trade.past_limit = true;
    const market::TradeRecord record = trade_record_from_trade(std::move(trade));
    EXPECT_EQ(record.exchange, "BATS");
    EXPECT_EQ(record.price, 187.25);
    EXPECT_EQ(record.size, 50);
}

TEST(ParseRtVolumeVwap, ReadsExactlyTheFifthPiece) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::string text;
        std::optional<double> vwap;
    } cases[] = {
        {"701.28;1;1718031360000;1500;701.46918464;true", 701.46918464},
        {";;1718031360000;1500;12.5;false", 12.5},
        {";;;;12.5", 12.5},
        {"a;b;c;d;1e2;f", 100.0},
        {"1;2;3;4;-5", -5.0},
        {"1;2;3;4;+5.", 5.0},
        {"1;2;3;4;.5", 0.5},
        {"1;2;3;4;1E-2", 0.01},
        {"1;2;3;4;inf", inf},
        {"1;2;3;4;-Infinity", -inf},
        {"1;2;3;4;1e999", inf},
        {"1;2;3;4;-1e999", -inf},
        {"1;2;3;4;1e-999", 0.0},
        {"1;2;3;4", std::nullopt},
        {"1;2;3;4;", std::nullopt},
        {"", std::nullopt},
        {"12.5", std::nullopt},
        {"1;2;3;4; 12.5", std::nullopt},
        {"1;2;3;4;12.5 ", std::nullopt},
        {"1;2;3;4;1,250.5", std::nullopt},
        {"1;2;3;4;1.2.3", std::nullopt},
        {"1;2;3;4;.", std::nullopt},
        {"1;2;3;4;1e", std::nullopt},
        {"1;2;3;4;1e+", std::nullopt},
        {"1;2;3;4;0x10", std::nullopt},
        {"1;2;3;4;nan(1)", std::nullopt},
        {"1;2;3;4;infin", std::nullopt},
        {"1;2;3;4;++1", std::nullopt},
        {"1;2;3;4;abc", std::nullopt},
    };
    // Only the fifth piece counts, and all of it must parse: leading or trailing spaces, commas,
    // hex, a bare dot, or an exponent with no digits give nullopt, as does an empty or missing
    // fifth piece. Infinity may be spelled out, and out-of-range exponents give an infinity or
    // zero instead of failing.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rt_volume_vwap(c.text), c.vwap) << c.text;
    }
    // NaN is checked with isnan because it never equals itself; the sixth piece "x" is ignored.
    const auto nan = parse_rt_volume_vwap("1;2;3;4;NaN;x");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
    // A 400-zero fraction underflows to 0 and a 401-digit integer overflows to infinity; neither
    // is rejected.
    const auto tiny = parse_rt_volume_vwap("1;2;3;4;0." + std::string(400, '0') + "1");
    EXPECT_EQ(tiny, 0.0);
    const auto huge = parse_rt_volume_vwap("1;2;3;4;1" + std::string(400, '0'));
    EXPECT_EQ(huge, inf);
}

}  // namespace
}  // namespace ladderscope::ibkr
