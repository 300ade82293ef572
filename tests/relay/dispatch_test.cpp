/*
 * Checks how dispatch_l2_message turns each kind of L2 message into typed items on the relay feed
 * queues, and the sequence-gap warnings for the websocket and QUIC clients. The fixture runs each
 * async dispatch to completion on a one-thread pool, then drains the matching receiver from the
 * feed handle to see exactly what was sent. The bool that dispatch returns is checked on every
 * call: true appears only when the depth, trade or volume receiver has been dropped.
 */
#include "relay/dispatch.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/log_capture.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::relay {
namespace {

using market::BookSide;
using market::DepthOperation;
using market::DepthUpdate;
using ::testing::HasSubstr;

// Ties the compared depth fields by reference so one tuple equality checks them all; the symbol is
// left out, and exchange, a string, is compared against a string literal.
auto fields(const DepthUpdate& u) {
    return std::tie(u.position, u.operation, u.side, u.price, u.size, u.exchange);
}

// Takes only what is already queued, since try_recv does not wait, so the result is what earlier
// dispatches sent and leaves the queue empty for the next case.
template <class T>
std::vector<T> drain(runtime::Receiver<T>& rx) {
    std::vector<T> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v));
    return out;
}

class DispatchTest : public ::testing::Test {
  protected:
    bool dispatch(l2::L2Message message) {
        return runtime::block_on(pool_, dispatch_l2_message(std::move(message), channels_.senders));
    }

    runtime::ThreadPool pool_{1};
    RelayFeedChannels channels_ = make_relay_feed_channels();
    // Binds into channels_, so it must stay declared after channels_ or it would refer to a member
    // not yet built.
    pass::FeedHandle& feed_ = channels_.handle;
};

// Only operations 0, 1 and 2 pick Insert, Update and Delete; 3 and -1 fall back to Update. Only
// the exact lowercase "bid" gives Bid, so "Bid", "BID", "bid " and "" all map to Ask.
TEST_F(DispatchTest, DepthMapsOperationAndSideByTheRelayRules) {
    const struct {
        std::int32_t operation;
        std::string side;
        DepthOperation op;
        BookSide book_side;
    } cases[] = {
        {0, "bid", DepthOperation::Insert, BookSide::Bid},
        {1, "ask", DepthOperation::Update, BookSide::Ask},
        {2, "bid", DepthOperation::Delete, BookSide::Bid},
        {3, "Bid", DepthOperation::Update, BookSide::Ask},
        {-1, "BID", DepthOperation::Update, BookSide::Ask},
        {0, "bid ", DepthOperation::Insert, BookSide::Ask},
        {0, "", DepthOperation::Insert, BookSide::Ask},
    };
    for (const auto& c : cases) {
        // The "OTHER" symbol is still forwarded, so dispatch does not filter by symbol.
        EXPECT_FALSE(dispatch(l2::Depth{"OTHER", 4, c.operation, c.side, 10.25, 300, "ARCA"}));
        auto got = drain(feed_.depth_rx);
        ASSERT_EQ(got.size(), 1u) << c.operation << " " << c.side;
        EXPECT_EQ(fields(got[0]), std::make_tuple(4, c.op, c.book_side, 10.25, 300, "ARCA"))
            << c.operation << " '" << c.side << "'";
    }
}

// The second row of the bid list says "ask" and comes out as Ask, and the ask list's "bid" row
// comes out as Bid, so each row's side wins over the list it sits in.
TEST_F(DispatchTest, SnapshotSendsBidsThenAsksAsInsertsWithEachRowsOwnSide) {
    l2::Snapshot snapshot{"ABAT",
                          {{1, "bid", 10.0, 100, "NSDQ"}, {2, "ask", 9.9, 50, ""}},
                          {{1, "ask", 10.1, 70, "ARCA"}, {3, "bid", 10.3, 5, "EDGX"}}};
    EXPECT_FALSE(dispatch(std::move(snapshot)));
    auto got = drain(feed_.depth_rx);
    ASSERT_EQ(got.size(), 4u);
    const auto insert = DepthOperation::Insert;
    EXPECT_EQ(fields(got[0]), std::make_tuple(1, insert, BookSide::Bid, 10.0, 100, "NSDQ"));
    EXPECT_EQ(fields(got[1]), std::make_tuple(2, insert, BookSide::Ask, 9.9, 50, ""));
    EXPECT_EQ(fields(got[2]), std::make_tuple(1, insert, BookSide::Ask, 10.1, 70, "ARCA"));
    EXPECT_EQ(fields(got[3]), std::make_tuple(3, insert, BookSide::Bid, 10.3, 5, "EDGX"));

    // An empty snapshot sends nothing and still returns false.
    EXPECT_FALSE(dispatch(l2::Snapshot{"ABAT", {}, {}}));
    EXPECT_TRUE(drain(feed_.depth_rx).empty());
}

TEST_F(DispatchTest, OtherKindsLandOnTheirQueues) {
    EXPECT_FALSE(dispatch(l2::Trade{"ABAT", "09:30:01", 4.25, 300, "NSDQ"}));
    EXPECT_FALSE(dispatch(l2::RtVolume{"ABAT", 12345.0, 4.1}));
    EXPECT_FALSE(dispatch(l2::ContractInfo{"ABAT", "American Battery", "Energy", "Batteries"}));
    EXPECT_FALSE(dispatch(l2::DepthStatus{"ABAT", "depth unavailable"}));
    EXPECT_FALSE(dispatch(l2::Luld{"ABAT", 5.5, 4.5, "A"}));

    auto trades = drain(feed_.trade_rx);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(std::tie(trades[0].time, trades[0].exchange, trades[0].price, trades[0].size),
              std::make_tuple("09:30:01", "NSDQ", 4.25, 300));
    auto volumes = drain(feed_.volume_rx);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].total_volume, 12345.0);
    EXPECT_EQ(volumes[0].vwap, 4.1);
    auto contracts = drain(feed_.contract_rx);
    ASSERT_EQ(contracts.size(), 1u);
    // Contract items may be empty, so presence is asserted before dereferencing.
    ASSERT_TRUE(contracts[0]);
    EXPECT_EQ(std::tie(contracts[0]->long_name, contracts[0]->industry, contracts[0]->category),
              std::make_tuple("American Battery", "Energy", "Batteries"));
    EXPECT_EQ(drain(feed_.status_rx), std::vector<std::string>{"depth unavailable"});
    auto bands = drain(feed_.luld_rx);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].limit_up, 5.5);
    EXPECT_EQ(bands[0].limit_down, 4.5);
}

TEST_F(DispatchTest, GoneReceiversEndTheConnectionOnlyForDepthTradesAndVolume) {
    { auto gone = std::move(feed_.depth_rx); }
    // Moving the receiver into a scoped temporary drops it, so the next depth send fails and
    // dispatch returns true.
    EXPECT_TRUE(dispatch(l2::Depth{"ABAT", 1, 0, "bid", 1.0, 1, ""}));
    // A snapshot into the same dropped depth receiver still returns false, unlike a single depth
    // update.
    EXPECT_FALSE(dispatch(l2::Snapshot{"ABAT", {{1, "bid", 1.0, 1, ""}}, {}}));
    { auto gone = std::move(feed_.trade_rx); }
    EXPECT_TRUE(dispatch(l2::Trade{"ABAT", "t", 1.0, 1, ""}));
    { auto gone = std::move(feed_.volume_rx); }
    EXPECT_TRUE(dispatch(l2::RtVolume{"ABAT", 1.0, 1.0}));
    { auto gone = std::move(feed_.contract_rx); }
    { auto gone = std::move(feed_.status_rx); }
    { auto gone = std::move(feed_.luld_rx); }
    // Dropping the contract, status and LULD receivers never ends the connection.
    EXPECT_FALSE(dispatch(l2::ContractInfo{"ABAT", "a", "b", "c"}));
    EXPECT_FALSE(dispatch(l2::DepthStatus{"ABAT", "x"}));
    EXPECT_FALSE(dispatch(l2::Luld{"ABAT", 1.0, 1.0, std::nullopt}));
}

TEST(SeqGap, WarnsWithMissedCountLastAndGot) {
    testing::LogCapture log;
    std::uint64_t last = 0;
    const std::uint64_t seqs[] = {5, 6, 9, 7, 10, 0, 4};
    // Missed count is got minus last minus one, so 6 to 9 reports 2; last takes every seq, even
    // lower ones, which is why it ends at 4.
    for (auto seq : seqs) check_ws_seq_gap(seq, last);
    EXPECT_EQ(last, 4u);
    std::uint64_t quic_last = 5;
    check_quic_seq_gap(8, quic_last);
    EXPECT_EQ(quic_last, 8u);

    const auto text = log.text();
    EXPECT_THAT(text, HasSubstr(" WARN ladderscope::ws_client: L2 seq gap: 2 messages missed "
                                "(last=6, got=9)\n"));
    EXPECT_THAT(text, HasSubstr(" WARN ladderscope::ws_client: L2 seq gap: 2 messages missed "
                                "(last=7, got=10)\n"));
    EXPECT_THAT(text, HasSubstr(" WARN ladderscope::quic_client: L2 QUIC seq gap: 2 messages "
                                "missed (last=5, got=8)\n"));
    // 0 -> 5, 5 -> 6, 9 -> 7, 10 -> 0 and 0 -> 4 stay silent.
    std::size_t warnings = 0;
    // "seq gap" also matches the QUIC message, so three hits mean exactly the two websocket
    // warnings plus the QUIC one.
    for (auto at = text.find("seq gap"); at != std::string::npos; at = text.find("seq gap", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 3u);
}

}  // namespace
}  // namespace ladderscope::relay
