/*
 * Tests the market-depth, trade-tick and RT Volume data tasks against a scripted gateway peer.
 * Each fixture spawns one task detached on the pool with a contract, a symbol, a fresh connection
 * from connect() and the sending end of a channel, then hands the receiving end back to the test.
 * Tests wait for the task's request, take its request id and send gateway replies under that id.
 * They then read the records from the receiver and check the log lines. Each task is also run
 * against a closed connection, a dropped receiver and, for depth and trades, a gateway too old for
 * the request.
 */
#include "ibkr/data_tasks.hpp"

#include <atomic>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ibkr/broker_test_support.hpp"

namespace ladderscope::ibkr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ended;
using testing::eventually;
using testing::GatewayPeer;
using testing::next_value;

// TWS API outgoing message codes; the gateway peer records each request under one of these, and
// the tests look requests up by them.
constexpr int kReqMktData = 1;
constexpr int kReqMktDepth = 10;
constexpr int kCancelMktDepth = 11;
constexpr int kReqTickByTick = 97;
constexpr int kCancelTickByTick = 98;

// The options are passed through so that a subclass can give the gateway peer an older server
// version.
class DepthTaskTest : public testing::BrokerTest {
  protected:
    explicit DepthTaskTest(GatewayPeer::Options options = {}) : BrokerTest(std::move(options)) {}

    // The task owns the sender, so the returned receiver ends once the task ends. The capacity of
    // 1000 is far above what any test sends, so the task is never held up by a full channel. The
    // row count defaults to 10.
    runtime::Receiver<market::DepthUpdate> start(std::int32_t rows = 10) {
        auto [tx, rx] = runtime::make_channel<market::DepthUpdate>(1000);
        runtime::spawn_detached(pool_.get_executor(),
                                market_depth_task(tws::stock_contract("ABAT"), "ABAT", connect(),
                                                  rows, std::move(tx), connected_));
        return std::move(rx);
    }

    // Starts true; the depth task clears it when its stream ends or its subscription is refused,
    // and leaves it set through errors.
    pass::SharedFlag connected_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(DepthTaskTest, TurnsRowsIntoUpdatesAndLogsNoticesAndErrors) {
    // A negative row count checks that the task passes the value through without clamping it.
    auto rx = start(/*rows=*/-3);
    const auto request = gateway_.wait_request(kReqMktDepth);
    ASSERT_TRUE(request);
    // The row count goes out unchanged, with smart depth on.
    EXPECT_THAT(request->fields, ::testing::Contains("-3"));
    // Every reply below carries this id, since the task only takes replies that match its own
    // request.
    const std::int32_t id = *request->request_id();
    ASSERT_TRUE(log_has(" INFO ladderscope::ibkr: Market depth subscription active for ABAT\n"));

    // Connection 0, position 3, exchange " NSDQ " with its spaces, operation 1 and side 1. The
    // expectations below show operation 1 becoming Update and side 1 becoming Bid.
    ASSERT_TRUE(gateway_.send_depth_l2(0, id, 3, " NSDQ ", 1, 1, 12.34, 200.0));
    // Code 2152 is logged as a notice without its code, and 317 as an error with the code in
    // brackets. Neither one ends the stream or yields a record.
    ASSERT_TRUE(gateway_.send_error(0, id, 2152, "Exchanges - Depth: IEX; Top: BYX"));
    ASSERT_TRUE(gateway_.send_error(0, id, 317, "Market depth data has been RESET."));
    // Operation 2 maps to Delete and side 0 to Ask. The size of 0.7 comes out as 0, and the plain
    // depth message gives an empty exchange.
    ASSERT_TRUE(gateway_.send_depth(0, id, 0, 2, 0, 9.5, 0.7));

    auto first = next_value(rx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->position, 3);
    EXPECT_EQ(first->operation, market::DepthOperation::Update);
    EXPECT_EQ(first->side, market::BookSide::Bid);
    EXPECT_EQ(first->price, 12.34);
    EXPECT_EQ(first->size, 200);
    EXPECT_EQ(first->exchange, " NSDQ ");
    auto second = next_value(rx);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->operation, market::DepthOperation::Delete);
    EXPECT_EQ(second->side, market::BookSide::Ask);
    EXPECT_EQ(second->size, 0);
    EXPECT_EQ(second->exchange, "");
    // Only the two depth rows become records; the two error messages add nothing to the channel.
    EXPECT_FALSE(next_value(rx, std::chrono::milliseconds(50)));

    EXPECT_THAT(log(), HasSubstr(" WARN ladderscope::ibkr: Depth notice for ABAT: Exchanges - "
                                 "Depth: IEX; Top: BYX\n"));
    EXPECT_THAT(log(), HasSubstr(" WARN ladderscope::ibkr: Depth error for ABAT: [317] Market "
                                 "depth data has been RESET.\n"));
    // Errors and notices leave the feed marked as connected.
    EXPECT_TRUE(connected_->load());

    // The gateway going away ends the stream and the feed's connected state.
    gateway_.close_connection(0);
    ASSERT_TRUE(ended(rx));
    EXPECT_FALSE(connected_->load());
    EXPECT_THAT(log(), HasSubstr(" WARN ladderscope::ibkr: Market depth stream ended for ABAT\n"));
}

// The task only finds out the receiver is gone when it next tries to send. It then logs the drop
// at DEBUG before the stream-ended warning, cancels its depth request with the same id and clears
// the connected flag.
TEST_F(DepthTaskTest, AGoneReceiverEndsTheTaskAndCancelsTheRequest) {
    auto rx = start();
    const std::int32_t id = request_id(kReqMktDepth);
    { auto gone = std::move(rx); }
    // An update has to arrive for the task to attempt a send and notice the closed channel.
    ASSERT_TRUE(gateway_.send_depth(0, id, 0, 0, 1, 10.0, 100.0));
    ASSERT_TRUE(log_has("Market depth stream ended for ABAT"));
    const std::string text = log();
    const auto dropped = text.find("DEBUG ladderscope::ibkr: Depth receiver dropped for ABAT\n");
    ASSERT_NE(dropped, std::string::npos);
    // The order matters: the drop is logged first and the stream-ended warning after it.
    EXPECT_LT(dropped, text.find(" WARN ladderscope::ibkr: Market depth stream ended for ABAT\n"));
    // The task clears the flag just after its last line, on its own thread.
    EXPECT_TRUE(eventually([&] { return !connected_->load(); }));
    // Exactly one cancel is expected, and it names the id of the original request.
    auto cancels = gateway_.wait_requests(kCancelMktDepth, 1);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].request_id(), id);
}

// Version 140 is below the 146 that the task needs for SMART depth.
class OldGatewayDepthTest : public DepthTaskTest {
  protected:
    OldGatewayDepthTest() : DepthTaskTest(old_gateway()) {}
    static GatewayPeer::Options old_gateway() {
        GatewayPeer::Options options;
        options.server_version = 140;
        return options;
    }
};

// The version check happens before any request is sent. The task logs an error, ends the stream
// and clears the flag. It logs neither the active line nor the stream-ended line, and the gateway
// records no depth request.
TEST_F(OldGatewayDepthTest, AGatewayWithoutSmartDepthRefusesTheSubscription) {
    auto rx = start();
    ASSERT_TRUE(ended(rx));
    EXPECT_FALSE(connected_->load());
    EXPECT_THAT(log(), HasSubstr("ERROR ladderscope::ibkr: Failed to subscribe to market depth for "
                                 "ABAT: server version 146 required, got 140: SMART depth\n"));
    EXPECT_THAT(log(), Not(HasSubstr("subscription active")));
    EXPECT_THAT(log(), Not(HasSubstr("stream ended")));
    EXPECT_EQ(gateway_.record().count(kReqMktDepth), 0u);
}

// Unlike the depth fixture, this one has no connected flag, because the trade task takes none.
class TradeTaskTest : public testing::BrokerTest {
  protected:
    explicit TradeTaskTest(GatewayPeer::Options options = {}) : BrokerTest(std::move(options)) {}
    runtime::Receiver<market::TradeRecord> start() {
        auto [tx, rx] = runtime::make_channel<market::TradeRecord>(1000);
        runtime::spawn_detached(pool_.get_executor(), trade_ticks_task(tws::stock_contract("ABAT"),
                                                                       "ABAT", connect(),
                                                                       std::move(tx)));
        return std::move(rx);
    }
};

TEST_F(TradeTaskTest, TurnsTradesIntoRecordsAndKeepsGoingAfterErrors) {
    auto rx = start();
    const auto request = gateway_.wait_request(kReqTickByTick);
    ASSERT_TRUE(request);
    // The tick-by-tick request asks for the "AllLast" kind of trades.
    EXPECT_THAT(request->fields, ::testing::Contains("AllLast"));
    const std::int32_t id = *request->request_id();
    ASSERT_TRUE(log_has(" INFO ladderscope::ibkr: Trade tick subscription active for ABAT\n"));

    // 2026-12-15 13:30:05 UTC, then a gateway message, then midnight with a size below one share.
    ASSERT_TRUE(gateway_.send_trade(0, id, 2, 1797341405, 187.25, 100.0, 0, "ARCA"));
    // Error 10189 is logged as a warning with its code, and trades keep flowing afterwards.
    ASSERT_TRUE(gateway_.send_error(0, id, 10189, "Failed to request tick-by-tick data"));
    // A fractional size of 0.5 comes out as 0, and an empty exchange stays empty.
    ASSERT_TRUE(gateway_.send_trade(0, id, 2, 1797292800, 187.5, 0.5, 3, ""));

    auto first = next_value(rx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->time, "13:30:05");
    EXPECT_EQ(first->exchange, "ARCA");
    EXPECT_EQ(first->price, 187.25);
    EXPECT_EQ(first->size, 100);
    auto second = next_value(rx);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->time, "00:00:00");
    EXPECT_EQ(second->exchange, "");
    EXPECT_EQ(second->size, 0);
    EXPECT_THAT(log(), HasSubstr(" WARN ladderscope::ibkr: Trade tick error for ABAT: [10189] "
                                 "Failed to request tick-by-tick data\n"));

    // Closing the connection from the client side also ends the stream and logs the ended warning.
    connection_->close();
    ASSERT_TRUE(ended(rx));
    EXPECT_THAT(log(), HasSubstr(" WARN ladderscope::ibkr: Trade tick stream ended for ABAT\n"));
}

// As with depth, a trade arriving after the drop makes the task notice it, log it and send exactly
// one tick-by-tick cancel.
TEST_F(TradeTaskTest, AGoneReceiverEndsTheTaskAndCancelsTheRequest) {
    auto rx = start();
    const std::int32_t id = request_id(kReqTickByTick);
    { auto gone = std::move(rx); }
    ASSERT_TRUE(gateway_.send_trade(0, id, 2, 1797341405, 187.25, 100.0));
    ASSERT_TRUE(log_has("Trade tick stream ended for ABAT"));
    const std::string text = log();
    const auto dropped = text.find("DEBUG ladderscope::ibkr: Trade receiver dropped for ABAT\n");
    ASSERT_NE(dropped, std::string::npos);
    EXPECT_LT(dropped, text.find(" WARN ladderscope::ibkr: Trade tick stream ended for ABAT\n"));
    EXPECT_EQ(gateway_.wait_requests(kCancelTickByTick, 1).size(), 1u);
}

// Version 136 is one below the 137 that tick-by-tick data needs.
class OldGatewayTradeTest : public TradeTaskTest {
  protected:
    OldGatewayTradeTest() : TradeTaskTest(old_gateway()) {}
    static GatewayPeer::Options old_gateway() {
        GatewayPeer::Options options;
        options.server_version = 136;
        return options;
    }
};

// The refusal is logged as an error naming both versions, and the stream ends without the
// subscription ever being reported active.
TEST_F(OldGatewayTradeTest, AGatewayWithoutTickByTickRefusesTheSubscription) {
    auto rx = start();
    ASSERT_TRUE(ended(rx));
    EXPECT_THAT(log(), HasSubstr("ERROR ladderscope::ibkr: Failed to subscribe to trades for ABAT: "
                                 "server version 137 required, got 136: tick-by-tick data\n"));
    EXPECT_THAT(log(), Not(HasSubstr("subscription active")));
}

class VolumeTaskTest : public testing::BrokerTest {
  protected:
    // The capacity is a parameter here, with 200 as the default.
    runtime::Receiver<market::VolumeUpdate> start(std::size_t capacity = 200) {
        auto [tx, rx] = runtime::make_channel<market::VolumeUpdate>(capacity);
        runtime::spawn_detached(pool_.get_executor(), rt_volume_task(tws::stock_contract("ABAT"),
                                                                     "ABAT", connect(),
                                                                     std::move(tx)));
        return std::move(rx);
    }
};

TEST_F(VolumeTaskTest, VolumeAndRtVolumeTicksGiveOneFigureEach) {
    auto rx = start();
    const auto request = gateway_.wait_request(kReqMktData);
    ASSERT_TRUE(request);
    // The generic tick list asks for 233, the RT Volume tick.
    EXPECT_THAT(request->fields, ::testing::Contains("233"));
    const std::int32_t id = *request->request_id();
    ASSERT_TRUE(log_has(" INFO ladderscope::ibkr: RT Volume subscription active for ABAT\n"));

    // A volume tick (type 8) gives a record holding only the total volume, scaled by 100: 7.5
    // becomes 750.0, with vwap left at 0.
    ASSERT_TRUE(gateway_.send_tick_size(0, id, 8, 7.5));
    // Bid size, last trade time, a price tick and the error below all give no record.
    ASSERT_TRUE(gateway_.send_tick_size(0, id, 0, 300.0));       // bid size
    ASSERT_TRUE(gateway_.send_tick_string(0, id, 45, "1718031360"));  // last trade time
    ASSERT_TRUE(gateway_.send_tick_price(0, id, 4, 701.28, 1.0));
    ASSERT_TRUE(gateway_.send_error(0, id, 10167, "Displaying delayed market data."));
    // The RT Volume string is split on ';', and its fifth field is the VWAP. This first string has
    // that field empty, so it gives no record.
    ASSERT_TRUE(gateway_.send_tick_string(0, id, 48, "701.28;1;1718031360000;1500;;true"));
    // Here the fifth field is 701.46918464, which gives a record with that vwap and a total volume
    // of 0. The 1500 in the string is not carried into the record.
    ASSERT_TRUE(gateway_.send_tick_string(0, id, 48, ";;1718031360000;1500;701.46918464;true"));
    // A volume of zero is still sent as a record, with both figures at 0.
    ASSERT_TRUE(gateway_.send_tick_size(0, id, 8, 0.0));

    auto volume = next_value(rx);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->total_volume, 750.0);
    EXPECT_EQ(volume->vwap, 0.0);
    auto vwap = next_value(rx);
    ASSERT_TRUE(vwap);
    EXPECT_EQ(vwap->total_volume, 0.0);
    EXPECT_EQ(vwap->vwap, 701.46918464);
    auto zero = next_value(rx);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->total_volume, 0.0);
    EXPECT_EQ(zero->vwap, 0.0);
    // Exactly three records come out of the eight messages above.
    EXPECT_FALSE(next_value(rx, std::chrono::milliseconds(50)));
    // Gateway messages about market data are the gateway's notices, not this task's concern.
    EXPECT_THAT(log(), Not(HasSubstr("delayed")));

    gateway_.close_connection(0);
    ASSERT_TRUE(ended(rx));
    EXPECT_THAT(log(), HasSubstr(" WARN ladderscope::ibkr: RT Volume stream ended for ABAT\n"));
}

// The DEBUG line names the record the task failed to send: "Volume" for a volume tick and
// "RtVolume" for a VWAP record. Both cases end with the same stream-ended warning.
TEST_F(VolumeTaskTest, AGoneReceiverIsNamedByTheKindOfRecord) {
    const struct {
        bool vwap;
        std::string dropped;
    } cases[] = {{false, "DEBUG ladderscope::ibkr: Volume receiver dropped for ABAT\n"},
                 {true, "DEBUG ladderscope::ibkr: RtVolume receiver dropped for ABAT\n"}};
    // Each case gets a new connection, and the peer numbers connections 0, 1, ... in the order
    // they arrive, so the loop index is also the connection index.
    for (std::size_t connection = 0; connection < std::size(cases); ++connection) {
        const auto& c = cases[connection];
        // Only log text written after this offset counts for this case, so the first case's lines
        // cannot satisfy the second.
        const std::size_t seen = log().size();
        auto rx = start();
        // This connection's own request, not the one before it.
        const auto requests = gateway_.wait_requests(kReqMktData, connection + 1);
        ASSERT_EQ(requests.size(), connection + 1);
        ASSERT_EQ(requests.back().connection, connection);
        const std::int32_t id = *requests.back().request_id();
        { auto gone = std::move(rx); }
        if (c.vwap) {
            // The fifth field is 5, so this string yields a record and the task attempts a send.
            ASSERT_TRUE(gateway_.send_tick_string(connection, id, 48, "1;2;3;4;5;6"));
        } else {
            ASSERT_TRUE(gateway_.send_tick_size(connection, id, 8, 1.0));
        }
        ASSERT_TRUE(eventually([&] {
            return log().find("RT Volume stream ended for ABAT", seen) != std::string::npos;
        }));
        const std::string text = log().substr(seen);
        ASSERT_NE(text.find(c.dropped), std::string::npos) << text;
        EXPECT_LT(text.find(c.dropped),
                  text.find(" WARN ladderscope::ibkr: RT Volume stream ended for ABAT\n"));
        // The connection is closed and the handle cleared before the next case connects again.
        connection_->close();
        connection_.reset();
    }
}

}  // namespace
}  // namespace ladderscope::ibkr
