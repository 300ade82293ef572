/*
 * Checks the LULD side of the client: the pure mapping from an L2 feed URL to the LULD URL, and
 * the client task run against a local WsPeer relay. The fixture starts one task per test on a
 * two-thread pool, shares two atomic flags with it and keeps the sending end of a shutdown watch.
 * Each test then drives the peer or the flags and reads the outcome from the bands receiver, the
 * peer's record of what it saw, the active flag and the captured log.
 */
#include "luld/luld.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/feed_test_support.hpp"
#include "peers/log_capture.hpp"
#include "peers/ws_peer.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::luld {
namespace {

using testing::count_of;
using testing::eventually;
using ::testing::HasSubstr;
using testing::next_value;
using ::testing::Not;
using testing::WsPeer;
using Record = WsPeer::Record;

TEST(LuldUrlFromL2Url, DerivesTheLuldPath) {
    const struct {
        std::string l2;
        std::string luld;
    } cases[] = {
        {"wss://H/api/ws/l2", "wss://H/api/ws/luld"},
        {"/api/ws/l2", "/api/ws/luld"},
        {"ws://H:9000/feed/l2", "ws://H:9000/feed/luld"},
        {"wss://H/", "wss://H/api/ws/luld"},
        {"wss://H//", "wss://H/api/ws/luld"},
        {"wss://H", "wss://H/api/ws/luld"},
        {"wss://H/l2/", "wss://H/l2/api/ws/luld"},
        {"wss://H/api/ws/L2", "wss://H/api/ws/L2/api/ws/luld"},
        {"wss://H/api/ws/l2?x=1", "wss://H/api/ws/l2?x=1/api/ws/luld"},
        {"///", "/api/ws/luld"},
        {"", "/api/ws/luld"},
    };
    for (const auto& c : cases) EXPECT_EQ(luld_url_from_l2_url(c.l2), c.luld) << c.l2;
}

class LuldClientTest : public ::testing::Test {
  protected:
    // Must run once per test before bands_ is used; the watch starts at false and its sender stays
    // in shutdown_tx_ so a test can send true or drop it, either of which ends the task.
    void start(const std::string& url, std::optional<std::string> api_key = std::nullopt) {
        auto [tx, rx] = runtime::make_watch(false);
        shutdown_tx_ = std::move(tx);
        bands_ = start_luld_client(pool_.get_executor(), url, "ABAT", luld_active_, show_luld_,
                                   std::move(api_key), std::move(rx));
    }
    std::string log() const { return log_.text(); }

    // Declared before pool_, so it is destroyed after pool_.
    testing::LogCapture log_;
    runtime::ThreadPool pool_{2};
    // Written by the task: true once connected and subscribed, false after it closes or is
    // switched off.
    pass::SharedFlag luld_active_ = std::make_shared<std::atomic<bool>>(false);
    // Read by the task as its on/off switch; storing false closes the connection and storing true
    // opens a new one.
    pass::SharedFlag show_luld_ = std::make_shared<std::atomic<bool>>(true);
    runtime::WatchSender<bool> shutdown_tx_;
    runtime::Receiver<market::LuldBands> bands_;
};

TEST_F(LuldClientTest, SubscribesAndTurnsBandMessagesIntoRecords) {
    WsPeer peer;
    start(peer.url("/api/ws/luld"));
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 1; }));
    EXPECT_EQ(peer.record().texts[0], R"({"action":"subscribe","symbol":"ABAT"})");
    ASSERT_TRUE(eventually([&] { return luld_active_->load(); }));
    EXPECT_THAT(log(),
                HasSubstr(" INFO ladderscope::luld: LULD WS connected, subscribed to ABAT\n"));

    // Only the six frames with type "Luld" in that exact case can yield a band, and five bands
    // come out, in frame order: a symbol field is ignored, a limit that is absent or not a number
    // reads as 0, and malformed or other-typed text, like the binary frame sent after, is passed
    // over without dropping the socket.
    const char* frames[] = {
        R"({"type":"Luld","data":{"limit_up":12,"limit_down":10.5},"symbol":"OTHER"})",
        R"({"type":"Luld","data":{"limit_up":"12.0","limit_down":1e1}})",
        R"({"type":"Luld","data":null})",
        R"({"type":"Luld","data":{"limit_down":3}})",
        R"({"type":"Luld"})",
        R"({"type":"luld","data":{"limit_up":1,"limit_down":1}})",
        R"({"type":7})",
        "not json",
        R"({"type":"Ping"})",
        R"({"type":"ping"})",
        R"({"type":"Luld","data":{"limit_up":99.25,"limit_down":-1}})",
    };
    for (const char* frame : frames) ASSERT_TRUE(peer.send_text(frame));
    ASSERT_TRUE(peer.send_binary("\x01\x02"));

    const std::pair<double, double> expected[] = {
        {12.0, 10.5}, {0.0, 10.0}, {0.0, 0.0}, {0.0, 3.0}, {99.25, -1.0}};
    for (const auto& [up, down] : expected) {
        auto bands = next_value(bands_);
        ASSERT_TRUE(bands);
        EXPECT_EQ(bands->limit_up, up);
        EXPECT_EQ(bands->limit_down, down);
    }
    // A 100 ms wait with nothing arriving shows the remaining frames made no further band.
    EXPECT_FALSE(next_value(bands_, std::chrono::milliseconds(100)));
    // The reply to "Ping" is the client's second text, after the subscribe.
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.texts.size() == 2; }));
    EXPECT_EQ(peer.record().texts[1], R"({"action":"pong"})");
    EXPECT_TRUE(luld_active_->load());
}

TEST_F(LuldClientTest, AHugeNestedTextFrameCostsNoTreeAndTheNextBandArrives) {
    WsPeer peer;
    start(peer.url("/api/ws/luld"));
    ASSERT_TRUE(eventually([&] { return luld_active_->load(); }));
    // Peak RSS is a high-water mark, so its growth across the next two frames bounds what reading
    // the nested frame cost.
    const std::size_t peak_before = testing::peak_rss_bytes();
    ASSERT_TRUE(peer.send_text(testing::deep_nest_frame()));
    ASSERT_TRUE(peer.send_text(R"({"type":"Luld","data":{"limit_up":5.5,"limit_down":4.5}})"));
    // The long timeout leaves room for the huge frame to be taken in before the band that follows
    // it.
    auto bands = next_value(bands_, std::chrono::seconds(60));
    ASSERT_TRUE(bands);
    EXPECT_EQ(bands->limit_up, 5.5);
    EXPECT_EQ(bands->limit_down, 4.5);
    // A tree of the frame took over a gigabyte; its bytes and their copies take well under 400 MB.
    EXPECT_LT(testing::peak_rss_bytes() - peak_before, std::size_t{400} << 20);
    EXPECT_TRUE(luld_active_->load());
}

TEST_F(LuldClientTest, ToggleOffClosesAndOnReconnects) {
    WsPeer peer;
    start(peer.url("/api/ws/luld"));
    ASSERT_TRUE(eventually([&] { return luld_active_->load(); }));

    show_luld_->store(false);
    // Switching off makes the client send a bare close frame, with no status code, and then clear
    // the active flag.
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.close_frames == 1; }));
    EXPECT_TRUE(peer.record().close_frame_was_bare);
    ASSERT_TRUE(eventually([&] { return !luld_active_->load(); }));

    // The toggle, not the 5 s retry of a lost connection, brings it back: no retry is logged.
    show_luld_->store(true);
    // A second upgrade on the same peer shows the reconnect came from switching back on.
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.upgrades == 2; }));
    ASSERT_TRUE(eventually([&] { return luld_active_->load(); }));
    EXPECT_THAT(log(), Not(HasSubstr("reconnecting")));
}

TEST_F(LuldClientTest, EndsWithItsPass) {
    WsPeer peer;
    start(peer.url("/api/ws/luld"), "SECRET");
    ASSERT_TRUE(eventually([&] { return luld_active_->load(); }));
    // The relay notes the upgrade once its answer is out, which the client may have read first.
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.targets.size() == 1; }));
    // The key travels only as an api_key query parameter on the upgrade target; the log checks
    // below show it is never written out.
    EXPECT_EQ(peer.record().targets[0], "/api/ws/luld?api_key=SECRET");

    // Sending true on the watch makes the task send a close frame, close the bands channel and
    // clear the active flag.
    shutdown_tx_.send(true);
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.close_frames == 1; }));
    ASSERT_TRUE(eventually([&] { return bands_.is_closed(); }));
    EXPECT_FALSE(luld_active_->load());
    EXPECT_THAT(log(), HasSubstr(" INFO ladderscope::luld: LULD WS task: shutdown signal for "
                                 "ABAT, ending\n"));
    EXPECT_THAT(log(), Not(HasSubstr("SECRET")));
}

TEST_F(LuldClientTest, FailedConnectRetriesAfterFiveSecondsUntilThePassEnds) {
    // closed_port gives a port with nothing listening, so each connect attempt is refused.
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/ws/luld";
    start(url, "SECRET");
    // One logged retry is enough; the warning names the URL as given, and the key appended for the
    // connection never reaches the log.
    ASSERT_TRUE(eventually([&] { return count_of(log(), "reconnecting in 5s") == 1; }));
    EXPECT_THAT(log(), HasSubstr(" WARN ladderscope::luld: LULD WS connect failed (" + url +
                                 "): Connection refused\n"));
    EXPECT_THAT(log(), HasSubstr(" INFO ladderscope::luld: LULD WS disconnected, reconnecting in "
                                 "5s...\n"));
    EXPECT_THAT(log(), Not(HasSubstr("SECRET")));
    // A pass that ends drops its sender; that ends the wait too.
    { auto gone = std::move(shutdown_tx_); }
    ASSERT_TRUE(eventually([&] { return bands_.is_closed(); }));
}

TEST_F(LuldClientTest, OffHoldsNoConnectionAndStillEndsWithThePass) {
    WsPeer peer;
    show_luld_->store(false);
    // Preset to true so the test can see the task itself clear the flag while switched off.
    luld_active_->store(true);
    start(peer.url("/api/ws/luld"));
    ASSERT_TRUE(eventually([&] { return !luld_active_->load(); }));
    shutdown_tx_.send(true);
    ASSERT_TRUE(eventually([&] { return bands_.is_closed(); }));
    // No TCP accept at all: while switched off the task never dials.
    EXPECT_EQ(peer.record().tcp_accepts, 0u);
}

TEST_F(LuldClientTest, AGoneReceiverEndsTheTaskAtTheNextBand) {
    WsPeer peer;
    start(peer.url("/api/ws/luld"));
    ASSERT_TRUE(eventually([&] { return luld_active_->load(); }));
    { auto gone = std::move(bands_); }
    // With the receiver dropped, handing on this band fails and the task ends there: the peer sees
    // the connection end with no close frame, and one debug line is logged.
    ASSERT_TRUE(peer.send_text(R"({"type":"Luld","data":{"limit_up":1,"limit_down":1}})"));
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.ended == 1; }));
    EXPECT_EQ(count_of(log(), "DEBUG ladderscope::luld: LULD receiver dropped\n"), 1u);
    EXPECT_EQ(peer.record().close_frames, 0u);
}

}  // namespace
}  // namespace ladderscope::luld
