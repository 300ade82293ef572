/*
 * Tests for the L2 WebSocket client, run against an in-process WsPeer. Each test starts the client
 * on a two-thread pool through start_ws_client, which returns a FeedHandle holding a receiver per
 * message kind, a command sender and a shared connected flag; shutdown goes in through a watch
 * channel whose sender the fixture keeps. A test drives the peer (frames, pings, closes), then
 * checks three things: values read from the handle's receivers with next_value, what the peer
 * recorded, and the log text captured by LogCapture, polling with eventually or peer.wait.
 * WssClientTest runs the same client against TLS peers whose CA is named through SSL_CERT_FILE.
 */
#include "ws_client/ws_client.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/temp_dir.hpp"
#include "peers/feed_test_support.hpp"
#include "peers/log_capture.hpp"
#include "peers/test_certs.hpp"
#include "peers/ws_peer.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::ws_client {
namespace {

using namespace l2::mp;
using market::BookSide;
using market::DepthOperation;
using testing::count_of;
using testing::eventually;
using ::testing::HasSubstr;
using testing::next_value;
using ::testing::Not;
using testing::wire;
using testing::WsPeer;
using Record = WsPeer::Record;

// The first text frame the client sends on every connection, before any command or LULD
// subscription.
constexpr const char* kSubscribe = R"({"action":"subscribe","symbol":"ABAT"})";

// Builds one depth message as the binary frame the peer sends; position and operation go through
// num as unsigned values, and in the tests below operation 1 arrives as Update and 2 as Delete.
std::string depth_frame(std::uint64_t seq, std::int32_t position, std::int32_t operation,
                        const char* side, double price, std::uint64_t size) {
    return wire(map({{"seq", num(seq)},
                     {"type", "depth"},
                     {"symbol", "ABAT"},
                     {"position", num(static_cast<std::uint64_t>(position))},
                     {"operation", num(static_cast<std::uint64_t>(operation))},
                     {"side", side},
                     {"price", f64(price)},
                     {"size", num(size)},
                     {"exchange", "NSDQ"}}));
}

class WsClientTest : public ::testing::Test {
  protected:
    // The watch starts at false and the fixture keeps its sender, so shutdown_tx_.send(true) later
    // asks the task to stop; the receiver goes to the task with the symbol fixed to ABAT.
    void start(const std::string& url, bool luld_enabled = false,
               std::optional<std::string> api_key = std::nullopt) {
        auto [tx, rx] = runtime::make_watch(false);
        shutdown_tx_ = std::move(tx);
        feed_ = start_ws_client(pool_.get_executor(), url, "ABAT", std::move(api_key), luld_enabled,
                                false, std::move(rx));
    }
    // Reads the atomic flag the task sets once subscribed and clears when the connection is lost
    // or closed.
    bool connected() const { return feed_.connected->load(); }
    // Every sending end is gone once the task has ended.
    bool task_ended() const { return feed_.trade_rx.is_closed() && feed_.status_rx.is_closed(); }
    std::string log() const { return log_.text(); }

    // Members are destroyed in reverse order: the feed handle first, then the shutdown sender,
    // then the pool, and the log capture last, so it still holds everything the task wrote.
    testing::LogCapture log_;
    // Two worker threads.
    runtime::ThreadPool pool_{2};
    runtime::WatchSender<bool> shutdown_tx_;
    pass::FeedHandle feed_;
};

TEST_F(WsClientTest, SubscribesThenDeliversEveryMessageKindOnItsQueue) {
    WsPeer peer;
    start(peer.url());
    // The task may be connected by now; its flag goes up only after the subscription's line.
    EXPECT_TRUE(!connected() || count_of(log(), "L2 WS connected, subscribed to ABAT\n") == 1);
    // One text frame at the peer means the subscription has arrived.
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 1; }));
    EXPECT_EQ(peer.record().texts[0], kSubscribe);
    // With no API key, the request target is the URL's path as given.
    EXPECT_EQ(peer.record().targets[0], "/api/ws/l2");
    ASSERT_TRUE(eventually([&] { return connected(); }));

    // Seq 1, position 3, operation 1, ask at 10.5 for 200 on NSDQ, which arrives as an Update on
    // the Ask side.
    ASSERT_TRUE(peer.send_binary(depth_frame(1, 3, 1, "ask", 10.5, 200)));
    auto depth = next_value(feed_.depth_rx);
    ASSERT_TRUE(depth);
    EXPECT_EQ(std::tie(depth->position, depth->operation, depth->side, depth->price, depth->size,
                       depth->exchange),
              std::make_tuple(3, DepthOperation::Update, BookSide::Ask, 10.5, 200, "NSDQ"));

    // One snapshot row: position, side string, price, size 10, exchange ARCA.
    auto row = [](std::uint64_t position, const char* side, double price) {
        return array({num(position), side, f64(price), num(10), "ARCA"});
    };
    // One bid row, then two rows in "asks", the second tagged "bid".
    ASSERT_TRUE(
        peer.send_binary(wire(map({{"seq", num(2)},
                                   {"type", "snapshot"},
                                   {"symbol", "ABAT"},
                                   {"bids", array({row(0, "bid", 10.0)})},
                                   {"asks", array({row(0, "ask", 10.1), row(1, "bid", 9.0)})}}))));
    // Each row becomes an Insert, bids before asks, and the side comes from the row's own string,
    // so the second row of "asks" comes out as Bid at position 1.
    const std::tuple<std::int32_t, BookSide, double> rows[] = {
        {0, BookSide::Bid, 10.0}, {0, BookSide::Ask, 10.1}, {1, BookSide::Bid, 9.0}};
    for (const auto& [position, side, price] : rows) {
        auto u = next_value(feed_.depth_rx);
        ASSERT_TRUE(u);
        EXPECT_EQ(std::tie(u->position, u->operation, u->side, u->price, u->exchange),
                  std::make_tuple(position, DepthOperation::Insert, side, price, "ARCA"));
    }

    // Seqs 3 to 7 follow the snapshot's 2 without a hole, which is why no seq gap may be logged at
    // the end.
    ASSERT_TRUE(peer.send_binary(wire(map({{"seq", num(3)},
                                           {"type", "trade"},
                                           {"symbol", "ABAT"},
                                           {"time", "09:30:01"},
                                           {"price", f64(4.25)},
                                           {"size", num(300)},
                                           {"exchange", "IEX"}}))));
    ASSERT_TRUE(peer.send_binary(wire(map({{"seq", num(4)},
                                           {"type", "rt_volume"},
                                           {"symbol", "ABAT"},
                                           {"total_volume", f64(1500.0)},
                                           {"vwap", f64(4.2)}}))));
    ASSERT_TRUE(peer.send_binary(wire(map({{"seq", num(5)},
                                           {"type", "contract_info"},
                                           {"symbol", "ABAT"},
                                           {"long_name", "American Battery"},
                                           {"industry", "Energy"},
                                           {"category", "Batteries"}}))));
    ASSERT_TRUE(peer.send_binary(wire(map({{"seq", num(6)},
                                           {"type", "depth_status"},
                                           {"symbol", "ABAT"},
                                           {"message", "depth unavailable"}}))));
    ASSERT_TRUE(peer.send_binary(wire(map({{"seq", num(7)},
                                           {"type", "luld"},
                                           {"symbol", "ABAT"},
                                           {"limit_up", f64(5.5)},
                                           {"limit_down", f64(4.5)}}))));

    // Each kind has its own receiver, so the order in which they are read here does not depend on
    // how the frames interleave.
    auto trade = next_value(feed_.trade_rx);
    ASSERT_TRUE(trade);
    EXPECT_EQ(std::tie(trade->time, trade->exchange, trade->price, trade->size),
              std::make_tuple("09:30:01", "IEX", 4.25, 300));
    auto volume = next_value(feed_.volume_rx);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->total_volume, 1500.0);
    EXPECT_EQ(volume->vwap, 4.2);
    auto contract = next_value(feed_.contract_rx);
    // Both the received value and the contract it holds must be present.
    ASSERT_TRUE(contract && *contract);
    EXPECT_EQ((*contract)->long_name, "American Battery");
    EXPECT_EQ((*contract)->category, "Batteries");
    // A depth_status message arrives on the status receiver as its bare message text.
    EXPECT_EQ(next_value(feed_.status_rx), "depth unavailable");
    // LULD bands are delivered even though this client did not subscribe to them.
    auto bands = next_value(feed_.luld_rx);
    ASSERT_TRUE(bands);
    EXPECT_EQ(bands->limit_up, 5.5);
    EXPECT_EQ(bands->limit_down, 4.5);

    EXPECT_EQ(peer.record().texts.size(), 1u);  // no LULD subscription without --luld-enabled
    EXPECT_THAT(log(), HasSubstr(" INFO ladderscope::ws_client: L2 WS connected, subscribed to "
                                 "ABAT\n"));
    EXPECT_THAT(log(), Not(HasSubstr("seq gap")));
}

// With LULD on, a second subscription follows the first and the connect log line gains " (with
// LULD)".
TEST_F(WsClientTest, LuldEnabledAddsTheLuldSubscription) {
    WsPeer peer;
    start(peer.url(), /*luld_enabled=*/true);
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 2; }));
    EXPECT_EQ(peer.record().texts[0], kSubscribe);
    EXPECT_EQ(peer.record().texts[1], R"({"action":"subscribe_luld","symbol":"ABAT"})");
    ASSERT_TRUE(eventually(
        [&] { return count_of(log(), "L2 WS connected, subscribed to ABAT (with LULD)\n") == 1; }));
}

TEST_F(WsClientTest, TextControlAndBadFramesAndCommands) {
    WsPeer peer;
    start(peer.url());
    ASSERT_TRUE(eventually([&] { return connected(); }));

    ASSERT_TRUE(peer.send_binary("\xc1"));  // never valid MessagePack
    // Seq 10, then 14: the warning counts 14 - 10 - 1 = 3 missed, and both frames are still
    // delivered.
    ASSERT_TRUE(peer.send_binary(depth_frame(10, 1, 0, "bid", 1.0, 1)));
    ASSERT_TRUE(peer.send_binary(depth_frame(14, 1, 0, "bid", 1.0, 1)));
    ASSERT_TRUE(next_value(feed_.depth_rx));
    ASSERT_TRUE(next_value(feed_.depth_rx));

    // A WebSocket ping must come back as a pong with the same payload, "abc".
    ASSERT_TRUE(peer.send_ping("abc"));
    // A JSON text whose type is exactly "Ping" is answered with the text {"action":"pong"}.
    ASSERT_TRUE(peer.send_text(R"({"type":"Ping"})"));
    // Not JSON: it is dropped without any log line.
    ASSERT_TRUE(peer.send_text("hello"));
    // A Status text is logged at DEBUG, whole.
    ASSERT_TRUE(peer.send_text(R"({"type":"Status","message":"ok"})"));
    // A lowercase "ping", a non-string type and a JSON array are each logged as unknown text.
    for (const char* other : {R"({"type":"ping"})", R"({"type":5})", "[1,2]"})
        ASSERT_TRUE(peer.send_text(other));
    // Command 5 turns into a set_depth text for ABAT and a DEBUG line.
    ASSERT_TRUE(feed_.command_tx.try_send(5));

    // Three texts means subscribe, pong and set_depth; on failure the texts, pong count and log
    // are printed.
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 3 && !r.pongs.empty(); }))
        << ::testing::PrintToString(peer.record().texts) << " pongs " << peer.record().pongs.size()
        << "\n"
        << log();
    EXPECT_EQ(peer.record().pongs[0], "abc");
    // A queued command goes before frames still unread, so the order of these two is open.
    const auto texts = peer.record().texts;
    EXPECT_THAT(std::vector<std::string>(texts.begin() + 1, texts.end()),
                ::testing::UnorderedElementsAre(
                    R"({"action":"pong"})", R"({"action":"set_depth","depth":5,"symbol":"ABAT"})"));

    // The command queue closing leaves the connection reading.
    { auto gone = std::move(feed_.command_tx); }
    // Destroying the sender is seen once and logged once.
    ASSERT_TRUE(eventually([&] { return count_of(log(), "command channel closed") == 1; }));
    // Operation 2 arrives as Delete, and seq 15 follows 14, so no second gap is reported.
    ASSERT_TRUE(peer.send_binary(depth_frame(15, 2, 2, "bid", 1.0, 0)));
    auto last = next_value(feed_.depth_rx);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->operation, DepthOperation::Delete);
    EXPECT_TRUE(connected());

    const auto text = log();
    EXPECT_THAT(text,
                HasSubstr("DEBUG ladderscope::ws_client: Failed to decode msgpack L2 message: "));
    EXPECT_THAT(text, HasSubstr(" WARN ladderscope::ws_client: L2 seq gap: 3 messages missed "
                                "(last=10, got=14)\n"));
    EXPECT_THAT(text, HasSubstr("DEBUG ladderscope::ws_client: L2 WS status message: "
                                R"({"type":"Status","message":"ok"})"
                                "\n"));
    for (const char* other : {R"({"type":"ping"})", R"({"type":5})", "[1,2]"})
        EXPECT_THAT(text, HasSubstr(std::string("DEBUG ladderscope::ws_client: L2 WS unknown text "
                                                "message: ") +
                                    other + "\n"));
    // The non-JSON text never reaches the log.
    EXPECT_THAT(text, Not(HasSubstr("hello")));
    EXPECT_THAT(text,
                HasSubstr("DEBUG ladderscope::ws_client: L2 WS: sent set_depth 5 for ABAT\n"));
    EXPECT_THAT(text, HasSubstr("DEBUG ladderscope::ws_client: L2 WS: command channel closed for "
                                "ABAT\n"));
}

// The relay sends nothing at all, so only the command itself can wake the read loop. A command
// queued before the connection is sent right after the subscription.
TEST_F(WsClientTest, CommandsReachASilentConnection) {
    WsPeer peer;
    start(peer.url());
    // Queued before the connection exists, so it becomes the text right after the subscription.
    ASSERT_TRUE(feed_.command_tx.try_send(3));
    ASSERT_TRUE(eventually([&] { return connected(); }));
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 2; }));
    EXPECT_EQ(peer.record().texts[1], R"({"action":"set_depth","depth":3,"symbol":"ABAT"})");
    // The peer sends nothing, so only the queued command can make the client write this second
    // set_depth.
    ASSERT_TRUE(feed_.command_tx.try_send(7));
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 3; }));
    EXPECT_EQ(peer.record().texts[2], R"({"action":"set_depth","depth":7,"symbol":"ABAT"})");
}

TEST_F(WsClientTest, AHugeNestedTextFrameCostsNoTreeAndTheFeedGoesOn) {
    WsPeer peer;
    start(peer.url());
    ASSERT_TRUE(eventually([&] { return connected(); }));
    // Peak memory of the process before the huge frame, to bound what handling it adds.
    const std::size_t peak_before = testing::peak_rss_bytes();
    // The later Status and depth frames show the connection still reads after the nested one; the
    // depth gets 60 s because the huge frame arrives first.
    ASSERT_TRUE(peer.send_text(testing::deep_nest_frame()));
    ASSERT_TRUE(peer.send_text(R"({"type":"Status","message":"after"})"));
    ASSERT_TRUE(peer.send_binary(depth_frame(1, 1, 0, "bid", 1.0, 1)));
    ASSERT_TRUE(next_value(feed_.depth_rx, std::chrono::seconds(60)));
    ASSERT_TRUE(eventually([&] { return count_of(log(), "L2 WS status message") == 1; }));
    // A tree of the frame took over a gigabyte; its bytes and their copies take well under 400 MB.
    EXPECT_LT(testing::peak_rss_bytes() - peak_before, std::size_t{400} << 20);
    // The nested frame yields no unknown-text line.
    EXPECT_EQ(count_of(log(), "L2 WS unknown text message"), 0u);
    EXPECT_TRUE(connected());
}

TEST_F(WsClientTest, ReconnectsFiveSecondsAfterThePeerCloses) {
    WsPeer peer;
    start(peer.url());
    ASSERT_TRUE(eventually([&] { return connected(); }));
    // The peer closes the first connection cleanly.
    ASSERT_TRUE(peer.close());
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !connected(); }));
    ASSERT_TRUE(eventually([&] {
        return count_of(log(),
                        " INFO ladderscope::ws_client: L2 WS disconnected for ABAT, "
                        "reconnecting in 5s...\n") == 1;
    }));
    // At the moment of the reconnect line only the first upgrade has happened.
    EXPECT_EQ(peer.record().upgrades, 1u);
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 2; }));
    // The second subscription comes at least 4.9 s after the close, within 100 ms of the logged 5
    // s delay.
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, std::chrono::milliseconds(4900));
    EXPECT_EQ(peer.record().texts[1], kSubscribe);
    ASSERT_TRUE(eventually([&] { return connected(); }));
    // A clean close by the peer is logged as a disconnect, not as an error.
    EXPECT_THAT(log(), Not(HasSubstr("L2 WS error")));
}

TEST_F(WsClientTest, ShutdownWhileConnectedClosesAndEndsTheTask) {
    WsPeer peer;
    start(peer.url());
    ASSERT_TRUE(eventually([&] { return connected(); }));
    shutdown_tx_.send(true);
    // Shutdown makes the client send exactly one close frame, and the peer records it as bare.
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.close_frames == 1; }));
    EXPECT_TRUE(peer.record().close_frame_was_bare);
    ASSERT_TRUE(eventually([&] { return task_ended(); }));
    EXPECT_FALSE(connected());
    EXPECT_THAT(log(), HasSubstr(" INFO ladderscope::ws_client: L2 WS task: shutdown signal for "
                                 "ABAT, closing\n"));
    // Stopping on shutdown does not go through the disconnect-and-reconnect path.
    EXPECT_THAT(log(), Not(HasSubstr("disconnected")));
}

TEST_F(WsClientTest, ShutdownDuringConnectEndsAtOnce) {
    // The peer accepts TCP but never finishes the handshake, so the task is still connecting when
    // shutdown comes.
    WsPeer peer(WsPeer::Options{.tls = std::nullopt, .stall_handshake = true});
    start(peer.url());
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.tcp_accepts == 1; }));
    shutdown_tx_.send(true);
    ASSERT_TRUE(eventually([&] { return task_ended(); }));
    EXPECT_THAT(log(), HasSubstr(" INFO ladderscope::ws_client: L2 WS task: shutdown during "
                                 "connect for ABAT\n"));
    EXPECT_FALSE(connected());
}

TEST_F(WsClientTest, FailedConnectNamesTheUrlWithoutTheKeyAndShutdownEndsTheWait) {
    // Nothing listens on closed_port, so the connect is refused.
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/ws/l2";
    start(url, false, "SECRET");
    ASSERT_TRUE(eventually([&] { return count_of(log(), "reconnecting in 5s") == 1; }));
    const auto text = log();
    // The log names the URL as given; the key is added only to the request target, so it never
    // shows here.
    EXPECT_THAT(text, HasSubstr(" WARN ladderscope::ws_client: L2 WS connect failed (" + url +
                                "): Connection refused\n"));
    EXPECT_THAT(text, HasSubstr(" INFO ladderscope::ws_client: L2 WS disconnected for ABAT, "
                                "reconnecting in 5s...\n"));
    EXPECT_THAT(text, Not(HasSubstr("SECRET")));

    // Shutdown during the 5 s wait ends the task without writing any further line.
    shutdown_tx_.send(true);
    ASSERT_TRUE(eventually([&] { return task_ended(); }));
    EXPECT_EQ(log(), text);  // the wait ends without a line of its own
}

TEST_F(WsClientTest, ShutdownAlreadySetMakesNoConnection) {
    WsPeer peer;
    auto [tx, rx] = runtime::make_watch(false);
    // Shutdown is already true before the task starts, so it must not even open a TCP connection.
    tx.send(true);
    feed_ = start_ws_client(pool_.get_executor(), peer.url(), "ABAT", std::nullopt, false, false,
                            std::move(rx));
    ASSERT_TRUE(eventually([&] { return task_ended(); }));
    EXPECT_THAT(log(), HasSubstr(" INFO ladderscope::ws_client: L2 WS task: shutdown before "
                                 "connect for ABAT\n"));
    EXPECT_EQ(peer.record().tcp_accepts, 0u);
}

TEST_F(WsClientTest, TheKeyTravelsInTheQueryOnly) {
    WsPeer peer;
    start(peer.url("/feed?region=1"), false, "SECRET");
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 1; }));
    // The URL already has a query, so the key is joined with & after it.
    EXPECT_EQ(peer.record().targets[0], "/feed?region=1&api_key=SECRET");
    ASSERT_TRUE(peer.close());
    ASSERT_TRUE(eventually([&] { return count_of(log(), "reconnecting") == 1; }));
    EXPECT_THAT(log(), Not(HasSubstr("SECRET")));
}

TEST_F(WsClientTest, AGoneDepthReceiverClosesTheConnectionAndEndsTheTask) {
    WsPeer peer;
    start(peer.url());
    ASSERT_TRUE(eventually([&] { return connected(); }));
    { auto gone = std::move(feed_.depth_rx); }
    ASSERT_TRUE(peer.send_binary(depth_frame(1, 1, 0, "bid", 1.0, 1)));
    // The client closes the connection and ends for good instead of reconnecting.
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.close_frames == 1; }));
    ASSERT_TRUE(eventually([&] { return task_ended(); }));
    EXPECT_THAT(log(), HasSubstr("DEBUG ladderscope::ws_client: Receiver dropped, closing WS\n"));
    EXPECT_THAT(log(), Not(HasSubstr("reconnecting")));
}

// TLS peers trust a CA made for the test run, named through SSL_CERT_FILE.
class WssClientTest : public WsClientTest {
  protected:
    // Writes the test CA's PEM to a temporary file, saves any SSL_CERT_FILE already set, and
    // points it at the file.
    void SetUp() override {
        std::ofstream(ca_path_) << testing::test_certs().ca_pem;
        if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
        ::setenv("SSL_CERT_FILE", ca_path_.c_str(), 1);
    }
    // Restores SSL_CERT_FILE as it was, or removes it, so later tests see the original
    // environment.
    void TearDown() override {
        if (old_)
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

    // Declared before ca_path_, whose initializer uses it; members are built in declaration order.
    logging::testing::TempDir dir_;
    std::string ca_path_ = (dir_ / "ca.pem").string();
    std::optional<std::string> old_;
};

TEST_F(WssClientTest, ConnectsToAServerTheTrustedCaVouchesFor) {
    WsPeer peer(WsPeer::Options{.tls = testing::test_certs().localhost});
    start(peer.url());
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 1; }));
    EXPECT_EQ(peer.record().texts[0], kSubscribe);
    ASSERT_TRUE(eventually([&] { return connected(); }));
    ASSERT_TRUE(peer.send_binary(depth_frame(1, 1, 0, "bid", 2.5, 10)));
    auto depth = next_value(feed_.depth_rx);
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->price, 2.5);
}

TEST_F(WssClientTest, RefusesACertificateForAnotherName) {
    // The certificate is signed by the trusted CA but for another name, so verification fails
    // before any WebSocket upgrade and the client falls back to its 5 s retry.
    WsPeer peer(WsPeer::Options{.tls = testing::test_certs().wrong_name});
    start(peer.url());
    ASSERT_TRUE(eventually([&] { return count_of(log(), "reconnecting in 5s") == 1; }));
    EXPECT_THAT(log(), HasSubstr(" WARN ladderscope::ws_client: L2 WS connect failed (" +
                                 peer.url() + "): certificate verify failed"));
    EXPECT_EQ(peer.record().upgrades, 0u);
    EXPECT_FALSE(connected());
}

}  // namespace
}  // namespace ladderscope::ws_client
