#include "quic_client/quic_client.hpp"
#include "quic_client/relay_streams.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/temp_dir.hpp"
#include "peers/feed_test_support.hpp"
#include "peers/log_capture.hpp"
#include "peers/quic_peer.hpp"
#include "peers/test_certs.hpp"
#include "relay-sim/certs.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::quic_client {
namespace {

using namespace l2::mp;
using namespace std::chrono_literals;
using market::BookSide;
using market::DepthOperation;
using testing::count_of;
using ::testing::ElementsAreArray;
using testing::eventually;
using ::testing::HasSubstr;
using testing::length_prefixed;
using testing::next_value;
using ::testing::Not;
using testing::QuicPeer;
using testing::wire;
using Record = QuicPeer::Record;

constexpr const char* kAuthNoKey = R"({"action":"auth","api_key":""})";
constexpr const char* kSubscribe = R"({"action":"subscribe","symbol":"ABAT"})";

std::string depth_payload(std::uint64_t seq, std::int32_t position, double price) {
    return wire(map({{"seq", num(seq)},
                     {"type", "depth"},
                     {"symbol", "ABAT"},
                     {"position", num(static_cast<std::uint64_t>(position))},
                     {"operation", num(0)},
                     {"side", "bid"},
                     {"price", f64(price)},
                     {"size", num(100)},
                     {"exchange", "NSDQ"}}));
}

std::string trade_payload(std::uint64_t seq, double price) {
    return wire(map({{"seq", num(seq)},
                     {"type", "trade"},
                     {"symbol", "ABAT"},
                     {"time", "09:30:01"},
                     {"price", f64(price)},
                     {"size", num(300)},
                     {"exchange", "IEX"}}));
}

// The feed under test against peers that the test CA vouches for, trusted through
// SSL_CERT_FILE.
class QuicClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(ca_path_) << testing::test_certs().ca_pem;
        if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
        ::setenv("SSL_CERT_FILE", ca_path_.c_str(), 1);
    }
    void TearDown() override {
        if (old_)
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

    void start(const std::string& url, std::optional<std::string> api_key = std::nullopt,
               bool luld_enabled = false) {
        auto [tx, rx] = runtime::make_watch(false);
        shutdown_tx_ = std::move(tx);
        feed_ = start_quic_client(pool_.get_executor(), url, "ABAT", std::move(api_key),
                                  luld_enabled, std::move(rx));
    }
    // Shuts the feed down and waits for its task to end.
    bool stop() {
        shutdown_tx_.send(true);
        return eventually([&] { return task_ended(); });
    }
    bool connected() const { return feed_.connected->load(); }
    // Every sending end is gone once the task has ended.
    bool task_ended() const { return feed_.trade_rx.is_closed() && feed_.status_rx.is_closed(); }
    std::string log() const { return log_.text(); }
    bool logged(const std::string& line, std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return count_of(log(), line) >= 1; }, limit);
    }
    // Connected and subscribed to ABAT without a key.
    void start_subscribed(const QuicPeer& peer) {
        start(peer.url());
        ASSERT_TRUE(peer.wait([](const Record& r) { return r.lines.size() == 2; }));
        ASSERT_TRUE(eventually([&] { return connected(); }));
    }

    logging::testing::TempDir dir_;
    std::string ca_path_ = (dir_ / "ca.pem").string();
    std::optional<std::string> old_;
    testing::LogCapture log_;
    runtime::ThreadPool pool_{2};
    runtime::WatchSender<bool> shutdown_tx_;
    pass::FeedHandle feed_;
};

TEST_F(QuicClientTest, AuthenticatesFirstThenSubscribes) {
    const struct {
        std::optional<std::string> api_key;
        bool luld_enabled;
        const char* host;
        std::vector<std::string> lines;
        const char* subscribed;
    } cases[] = {
        {std::nullopt, false, "127.0.0.1", {kAuthNoKey, kSubscribe}, "ABAT\n"},
        {"SECRET",
         true,
         "localhost",
         {R"({"action":"auth","api_key":"SECRET"})", kSubscribe,
          R"({"action":"subscribe_luld","symbol":"ABAT"})"},
         "ABAT (with LULD)\n"},
        {"a\"b\\c",
         false,
         "127.0.0.1",
         {R"({"action":"auth","api_key":"a\"b\\c"})", kSubscribe},
         "ABAT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines[0]);
        QuicPeer peer;
        const std::size_t subscribed_before = count_of(log(), "authenticated and subscribed");
        start(peer.url(c.host), c.api_key, c.luld_enabled);
        // The task may be connected by now; its flag goes up only after the subscription's line.
        EXPECT_TRUE(!connected() ||
                    count_of(log(), "authenticated and subscribed") > subscribed_before);
        ASSERT_TRUE(peer.wait([&](const Record& r) { return r.lines.size() == c.lines.size(); }));
        ASSERT_TRUE(eventually([&] { return connected(); }));
        EXPECT_THAT(peer.record().lines, ElementsAreArray(c.lines));
        EXPECT_TRUE(
            logged(" INFO ladderscope::quic_client: L2 QUIC: authenticated and subscribed "
                   "to " +
                   std::string(c.subscribed)));
        ASSERT_TRUE(stop());
    }
    // The relay's socket address, not the URL's host.
    EXPECT_THAT(log(), HasSubstr(" INFO ladderscope::quic_client: L2 QUIC: connected to "
                                 "127.0.0.1:"));
    EXPECT_THAT(log(), Not(HasSubstr("connected to localhost")));
}

TEST_F(QuicClientTest, TheAuthReplyDecidesWhetherTheConnectionGoesOn) {
    const std::string ok = R"({"status":"ok"})";
    const struct {
        std::string reply;
        std::optional<std::string> error;  // absent: accepted
    } cases[] = {
        {ok + std::string(4096 - ok.size(), ' ') + "\n", std::nullopt},
        {"ok\n", "QUIC auth failed: ok"},
        {R"({"status":"error","message":"bad key"})"
         "\n",
         R"(QUIC auth failed: {"status":"error","message":"bad key"})"},
        {ok + std::string(4097 - ok.size(), ' ') + "\n", "Response too large"},
        {"\"ok\"\xff\n", "invalid utf-8 sequence of 1 bytes from index 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or("accepted"));
        QuicPeer peer(QuicPeer::Options{.auth_reply = c.reply});
        start(peer.url());
        if (!c.error) {
            ASSERT_TRUE(peer.wait([](const Record& r) { return r.lines.size() == 2; }));
            ASSERT_TRUE(eventually([&] { return connected(); }));
        } else {
            ASSERT_TRUE(
                logged(" WARN ladderscope::quic_client: L2 QUIC connection error for "
                       "ABAT: " +
                       *c.error + "\n"));
            ASSERT_TRUE(logged("L2 QUIC disconnected for ABAT, reconnecting in 3s...\n"));
            EXPECT_FALSE(connected());
            // Nothing follows a refused auth.
            EXPECT_THAT(peer.record().lines, ElementsAreArray({kAuthNoKey}));
        }
        ASSERT_TRUE(stop());
    }
}

TEST_F(QuicClientTest, ARefusalThatQuotesTheKeyShowsItMasked) {
    QuicPeer peer(QuicPeer::Options{.auth_reply = "{\"error\":\"unknown key sk-q-81\"}\n"});
    start(peer.url(), "sk-q-81");
    ASSERT_TRUE(
        logged(" WARN ladderscope::quic_client: L2 QUIC connection error for ABAT: "
               "QUIC auth failed: {\"error\":\"unknown key ***\"}\n"))
        << log();
    ASSERT_TRUE(stop());
    EXPECT_THAT(log(), Not(HasSubstr("sk-q-81")));
}

TEST_F(QuicClientTest, DatagramsAndStreamsReachTheirQueuesAndShareTheSequence) {
    QuicPeer peer;
    start_subscribed(peer);

    ASSERT_TRUE(peer.send_datagram(depth_payload(1, 3, 10.5)));
    auto depth = next_value(feed_.depth_rx);
    ASSERT_TRUE(depth);
    EXPECT_EQ(std::tie(depth->position, depth->operation, depth->side, depth->price, depth->size,
                       depth->exchange),
              std::make_tuple(3, DepthOperation::Insert, BookSide::Bid, 10.5, 100, "NSDQ"));

    ASSERT_TRUE(peer.send_stream(length_prefixed(trade_payload(2, 4.25))));
    auto trade = next_value(feed_.trade_rx);
    ASSERT_TRUE(trade);
    EXPECT_EQ(std::tie(trade->time, trade->price, trade->size, trade->exchange),
              std::make_tuple("09:30:01", 4.25, 300, "IEX"));

    // seq 3 and 4 never came: the datagram counts from the stream's seq.
    ASSERT_TRUE(peer.send_datagram(depth_payload(5, 4, 10.4)));
    ASSERT_TRUE(next_value(feed_.depth_rx));
    auto row = [](std::uint64_t position, const char* side, double price) {
        return array({num(position), side, f64(price), num(10), "ARCA"});
    };
    ASSERT_TRUE(
        peer.send_stream(length_prefixed(wire(map({{"seq", num(9)},
                                                   {"type", "snapshot"},
                                                   {"symbol", "ABAT"},
                                                   {"bids", array({row(0, "bid", 10.0)})},
                                                   {"asks", array({row(0, "ask", 10.1)})}})))));
    for (const double price : {10.0, 10.1}) {
        auto update = next_value(feed_.depth_rx);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->price, price);
    }

    const std::string text = log();
    EXPECT_THAT(text, HasSubstr(" WARN ladderscope::quic_client: L2 QUIC seq gap: 2 messages "
                                "missed (last=2, got=5)\n"));
    EXPECT_THAT(text, HasSubstr(" WARN ladderscope::quic_client: L2 QUIC seq gap: 3 messages "
                                "missed (last=5, got=9)\n"));
    EXPECT_EQ(count_of(text, "seq gap"), 2u);
}

TEST_F(QuicClientTest, ABrokenMessageCostsOnlyItself) {
    QuicPeer peer;
    start_subscribed(peer);

    ASSERT_TRUE(peer.send_stream(std::string("\x00\x0f", 2)));          // ends inside the length
    ASSERT_TRUE(peer.send_stream(std::string("\x00\x0f\x42\x41", 4)));  // 1,000,001
    ASSERT_TRUE(
        logged(" WARN ladderscope::quic_client: QUIC reliable stream payload too large: "
               "1000001 bytes\n"));
    ASSERT_TRUE(
        peer.send_stream(std::string("\x00\x00\x00\x05"
                                     "abc",
                                     7)));  // ends early
    ASSERT_TRUE(peer.send_stream(length_prefixed("")));
    ASSERT_TRUE(logged("DEBUG ladderscope::quic_client: Failed to decode QUIC stream payload: "));
    ASSERT_TRUE(peer.send_datagram("\xc1"));  // never valid MessagePack
    ASSERT_TRUE(logged("DEBUG ladderscope::quic_client: Failed to decode QUIC datagram: "));

    // The largest message a stream may carry: an envelope followed by bytes nobody reads.
    std::string largest = depth_payload(1, 1, 7.5);
    largest.resize(1'000'000, '\0');
    ASSERT_TRUE(peer.send_stream(length_prefixed(largest)));
    auto depth = next_value(feed_.depth_rx);
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->price, 7.5);
    ASSERT_TRUE(peer.send_datagram(depth_payload(2, 2, 7.4)));
    depth = next_value(feed_.depth_rx);
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->price, 7.4);

    EXPECT_TRUE(connected());
    const std::string text = log();
    EXPECT_EQ(count_of(text, " WARN "), 1u) << text;
    EXPECT_EQ(count_of(text, "Failed to decode"), 2u) << text;
    EXPECT_THAT(text, Not(HasSubstr("disconnect")));
}

// A 4-byte length and the first bytes of a payload that never comes in full.
std::string stalled_prefix(std::uint32_t announced) {
    std::string bytes = length_prefixed(std::string(announced, 'x'));
    bytes.resize(4 + 10);
    return bytes;
}

// The rest of a message whose first bytes went on a stalled stream, from `stalled_prefix`.
std::string stalled_rest(std::string_view whole) {
    return std::string(whole.substr(4 + 10));
}

TEST_F(QuicClientTest, StreamMessagesKeepTheRelaysOrderWhenALaterStreamCompletesFirst) {
    QuicPeer peer;
    start_subscribed(peer);
    ASSERT_TRUE(peer.send_stream(length_prefixed(trade_payload(1, 4.0))));
    ASSERT_TRUE(next_value(feed_.trade_rx));

    // Stream A sends its first bytes, then stream B comes whole, then the rest of A.
    const std::string a = length_prefixed(trade_payload(2, 4.25));
    ASSERT_TRUE(peer.send_stalled_stream(a.substr(0, 4 + 10)));
    ASSERT_TRUE(peer.send_stream(length_prefixed(trade_payload(3, 4.5))));
    // Sent after B, so once the feed has taken it, B has arrived.
    ASSERT_TRUE(peer.send_datagram("\xc1"));
    ASSERT_TRUE(logged("DEBUG ladderscope::quic_client: Failed to decode QUIC datagram: "));
    ASSERT_TRUE(peer.complete_stalled_stream(0, stalled_rest(a)));

    for (const double price : {4.25, 4.5}) {
        auto trade = next_value(feed_.trade_rx);
        ASSERT_TRUE(trade);
        EXPECT_EQ(trade->price, price);
    }
    EXPECT_THAT(log(), Not(HasSubstr("seq gap")));
    EXPECT_THAT(log(), Not(HasSubstr("stalled")));
}

TEST_F(QuicClientTest, LaterStreamsWaitForAStalledOneWhileDatagramsAndCommandsGoOn) {
    QuicPeer peer;
    start_subscribed(peer);
    const auto stalled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send_stalled_stream(stalled_prefix(500)));
    ASSERT_TRUE(peer.send_stream(length_prefixed(trade_payload(2, 4.25))));
    ASSERT_TRUE(peer.send_stream(length_prefixed(trade_payload(3, 4.5))));

    const std::string dropped =
        " WARN ladderscope::quic_client: QUIC reliable stream stalled for 5s, dropped after 14 "
        "bytes\n";
    ASSERT_TRUE(peer.send_datagram(depth_payload(4, 1, 7.5)));
    auto depth = next_value(feed_.depth_rx);
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->price, 7.5);
    ASSERT_TRUE(feed_.command_tx.try_send(5));
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.lines.size() == 3; }));
    // Both went by while the stalled stream was still waited for.
    EXPECT_EQ(count_of(log(), dropped), 0u) << log();

    // The streams behind it go on, in order, once it has been silent for 5 s and is given up.
    for (const double price : {4.25, 4.5}) {
        auto trade = next_value(feed_.trade_rx);
        ASSERT_TRUE(trade);
        EXPECT_EQ(trade->price, price);
        EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, kStreamStallLimit);
        EXPECT_EQ(count_of(log(), dropped), 1u) << log();
    }
    EXPECT_EQ(count_of(log(), " WARN "), 1u) << log();
    EXPECT_TRUE(connected());
    ASSERT_TRUE(stop());
}

// A snapshot of `rows` bid rows, small enough for one datagram at 40 rows.
std::string snapshot_payload(std::uint64_t seq, int rows) {
    l2::mp::Payload bids = array_header(static_cast<std::uint32_t>(rows));
    for (int i = 0; i < rows; ++i)
        bids += array({num(static_cast<std::uint64_t>(i)), "bid", f64(10.0), num(10), "ARCA"});
    return wire(map({{"seq", num(seq)},
                     {"type", "snapshot"},
                     {"symbol", "ABAT"},
                     {"bids", bids},
                     {"asks", array({})}}));
}

TEST_F(QuicClientTest, BytesThatArriveWhileTheFeedIsHeldUpAreNotTakenForAStall) {
    QuicPeer peer;
    start_subscribed(peer);
    const std::string a = length_prefixed(trade_payload(100, 4.25));
    ASSERT_TRUE(peer.send_stalled_stream(a.substr(0, 4 + 10)));
    // Time for the feed to start reading it before the datagrams hold it up.
    std::this_thread::sleep_for(200ms);

    // More depth rows than the depth queue holds, and nobody takes them yet: the feed waits at
    // the full queue, with the rest of the stream already in, for longer than the stall limit.
    constexpr int kDatagrams = 30;
    constexpr int kRows = 40;
    for (int i = 0; i < kDatagrams; ++i)
        ASSERT_TRUE(peer.send_datagram(snapshot_payload(static_cast<std::uint64_t>(i + 1), kRows)));
    ASSERT_TRUE(peer.complete_stalled_stream(0, stalled_rest(a)));
    std::this_thread::sleep_for(kStreamStallLimit + 1500ms);

    int rows = 0;
    while (next_value(feed_.depth_rx, 2s)) ++rows;
    EXPECT_GT(rows, 1000);
    auto trade = next_value(feed_.trade_rx);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->price, 4.25);
    EXPECT_THAT(log(), Not(HasSubstr("stalled")));
    EXPECT_TRUE(connected());
}

TEST_F(QuicClientTest, StalledStreamsNeverUseUpTheStreamCredit) {
    QuicPeer peer;
    start_subscribed(peer);
    // More than the credit the client grants at a time (100), each announcing the most it may:
    // the later ones open only once stalled ones have been dropped.
    constexpr int kStalled = 150;
    for (int i = 0; i < kStalled; ++i)
        ASSERT_TRUE(peer.send_stalled_stream(stalled_prefix(1'000'000), 60s)) << "stream " << i;

    ASSERT_TRUE(peer.send_datagram(depth_payload(1, 1, 7.5)));
    ASSERT_TRUE(next_value(feed_.depth_rx, 20s));
    ASSERT_TRUE(peer.send_stream(length_prefixed(trade_payload(2, 4.25))));
    auto trade = next_value(feed_.trade_rx, 60s);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->price, 4.25);

    const std::string text = log();
    const std::string dropped =
        " WARN ladderscope::quic_client: QUIC reliable stream stalled for 5s, dropped after 14 "
        "bytes\n";
    EXPECT_GE(count_of(text, dropped), static_cast<std::size_t>(kStalled - 100)) << text;
    EXPECT_EQ(count_of(text, " WARN "), count_of(text, dropped)) << text;
    EXPECT_TRUE(connected());
    ASSERT_TRUE(stop());
}

TEST_F(QuicClientTest, AStreamResetBeforeItsFirstByteHoldsNothingUp) {
    QuicPeer peer;
    start_subscribed(peer);
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send_reset_stream());
    ASSERT_TRUE(peer.send_stream(length_prefixed(trade_payload(2, 4.25))));
    auto trade = next_value(feed_.trade_rx);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->price, 4.25);
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, kStreamStallLimit);
    EXPECT_THAT(log(), Not(HasSubstr(" WARN "))) << log();
    EXPECT_TRUE(connected());
}

// Keeps the relay's oldest stream alive with a byte every second, so that it never counts as
// stalled, until stopped; `at` is where the next byte of `whole` comes from.
class Trickle {
  public:
    Trickle(QuicPeer& peer, std::string whole, std::size_t from)
        : peer_(peer), whole_(std::move(whole)), at_(from), thread_([this] { run(); }) {}
    ~Trickle() { stop(); }
    // The bytes not sent yet, once the trickle has stopped.
    std::string stop() {
        if (thread_.joinable()) {
            running_ = false;
            thread_.join();
        }
        return whole_.substr(at_);
    }

  private:
    void run() {
        // One byte is always kept back, so the message stays incomplete.
        while (running_ && at_ + 1 < whole_.size()) {
            for (int i = 0; i < 10 && running_; ++i) std::this_thread::sleep_for(100ms);
            if (!running_) break;
            // A byte the relay could not send yet stays queued there: it is not sent again.
            (void)peer_.extend_stalled_stream(0, whole_.substr(at_, 1), 500ms);
            ++at_;
        }
    }

    QuicPeer& peer_;
    std::string whole_;
    std::size_t at_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Whole streams of `bytes`, up to `most`, until the client allows no further stream, or takes
// not all of one's bytes, within `limit`; how many it took.
int send_streams_until_refused(QuicPeer& peer, const std::string& bytes, int most,
                               std::chrono::milliseconds open_limit,
                               std::chrono::milliseconds write_limit) {
    int taken = 0;
    while (taken < most && peer.send_stream(bytes, open_limit, write_limit)) ++taken;
    return taken;
}

// However many streams the relay would open behind a stream it keeps alive, the feed keeps the
// place of each until its message has been handed on: the relay can open no more than the client
// announced (100), datagrams go on meanwhile, and once the oldest is whole all follow in order.
TEST_F(QuicClientTest, StreamsBehindATricklingOneStayWithinTheAnnouncedLimit) {
    QuicPeer peer;
    start_subscribed(peer);
    const std::string oldest = length_prefixed(trade_payload(1, 4.25));
    ASSERT_TRUE(peer.send_stalled_stream(oldest.substr(0, 4 + 10)));
    Trickle trickle(peer, oldest, 4 + 10);

    const int opened =
        send_streams_until_refused(peer, length_prefixed(std::string(200'000, 'x')), 300, 3s, 60s);
    EXPECT_EQ(opened, 99);  // the limit, less the trickling stream

    ASSERT_TRUE(peer.send_datagram(depth_payload(2, 1, 7.5)));
    auto depth = next_value(feed_.depth_rx);
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->price, 7.5);

    ASSERT_TRUE(peer.complete_stalled_stream(0, trickle.stop()));
    ASSERT_TRUE(peer.send_stream(length_prefixed(trade_payload(3, 4.5))));
    for (const double price : {4.25, 4.5}) {
        auto trade = next_value(feed_.trade_rx);
        ASSERT_TRUE(trade);
        EXPECT_EQ(trade->price, price);
    }
    EXPECT_THAT(log(), Not(HasSubstr("stalled")));
    EXPECT_TRUE(connected());
}

// Behind a stream kept alive, large messages: the feed begins them only under its bound, so the
// later streams' own credit, not the client's memory, holds the relay back, while the oldest keeps
// its room. Once the oldest stream goes silent it is given up after 5 s, and the rest follows.
TEST_F(QuicClientTest, WhatTheFeedReadsAheadOfAStalledStreamStaysUnderItsBound) {
    QuicPeer peer;
    start_subscribed(peer);
    const std::string oldest = length_prefixed(trade_payload(1, 4.25));
    ASSERT_TRUE(peer.send_stalled_stream(oldest.substr(0, 4 + 10)));
    Trickle trickle(peer, oldest, 4 + 10);

    const std::string bulk = length_prefixed(std::string(900'000, 'x'));
    constexpr int kTried = 60;  // 54 MB
    // Once the feed begins no further stream, the relay's writes wait for that stream's credit.
    const int opened = send_streams_until_refused(peer, bulk, kTried, 3s, 3s);
    EXPECT_LT(opened, kTried);
    // The bound and the message begun when it was reached, with room to spare.
    EXPECT_LE(opened * bulk.size(), kHeldBytesLimit + 4 * 1024 * 1024);

    ASSERT_TRUE(peer.send_datagram(depth_payload(2, 1, 7.5)));
    ASSERT_TRUE(next_value(feed_.depth_rx));
    trickle.stop();
    ASSERT_TRUE(
        logged(" WARN ladderscope::quic_client: QUIC reliable stream stalled for 5s, "
               "dropped after ",
               30s));
    ASSERT_TRUE(peer.send_stream(length_prefixed(trade_payload(3, 4.5))));
    auto trade = next_value(feed_.trade_rx, 60s);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->price, 4.5);
    EXPECT_TRUE(connected());
}

// A snapshot of `rows` ask rows at `price`.
std::string asks_payload(std::uint64_t seq, int rows, double price) {
    l2::mp::Payload asks = array_header(static_cast<std::uint32_t>(rows));
    for (int i = 0; i < rows; ++i)
        asks += array({num(static_cast<std::uint64_t>(i)), "ask", f64(price), num(10), "ARCA"});
    return wire(map({{"seq", num(seq)},
                     {"type", "snapshot"},
                     {"symbol", "ABAT"},
                     {"bids", array({})},
                     {"asks", asks}}));
}

// A message larger than the stream's window, sent while the feed waits at a full queue for longer
// than the stall limit: the relay was held back by the client's credit, not silent, so the
// message arrives whole once the feed goes on.
TEST_F(QuicClientTest, AMessageLargerThanTheStreamWindowArrivesWholeAfterTheFeedWasHeldUp) {
    QuicPeer peer;
    start_subscribed(peer);
    constexpr int kDatagrams = 30;
    for (int i = 0; i < kDatagrams; ++i)
        ASSERT_TRUE(peer.send_datagram(snapshot_payload(static_cast<std::uint64_t>(i + 1), 40)));
    constexpr int kBigRows = 12'000;
    const std::string big = length_prefixed(asks_payload(100, kBigRows, 11.0));
    ASSERT_GT(big.size(), 256u * 1024);
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = peer.send_stream(big); });
    std::this_thread::sleep_for(kStreamStallLimit + 1500ms);

    int big_rows = 0;
    while (auto depth = next_value(feed_.depth_rx, 2s))
        if (depth->price == 11.0) ++big_rows;
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(big_rows, kBigRows);
    EXPECT_THAT(log(), Not(HasSubstr("stalled")));
    EXPECT_TRUE(connected());
}

// A trade whose exchange text is `exchange_size` bytes long, its price the seq.
std::string large_trade_payload(std::uint64_t seq, std::size_t exchange_size) {
    return wire(map({{"seq", num(seq)},
                     {"type", "trade"},
                     {"symbol", "ABAT"},
                     {"time", "09:30:01"},
                     {"price", f64(static_cast<double>(seq))},
                     {"size", num(300)},
                     {"exchange", std::string(exchange_size, 'x')}}));
}

// A relay that opens many streams at once and writes large messages on all of them together
// never waits for room the client withholds: every message arrives whole, in the relay's order,
// and the relay finishes writing each stream.
class QuicBurstTest : public QuicClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(QuicBurstTest, EveryStreamOfABurstArrivesWholeInTheRelaysOrder) {
    const int streams = GetParam();
    constexpr std::size_t kExchangeSize = 900'000 - 100;  // a message of about 900 kB
    QuicPeer peer;
    start_subscribed(peer);
    std::vector<std::string> messages;
    for (int i = 1; i <= streams; ++i)
        messages.push_back(
            length_prefixed(large_trade_payload(static_cast<std::uint64_t>(i), kExchangeSize)));
    // Taken as they come, so that the queue never holds the feed up.
    std::vector<std::pair<double, std::size_t>> arrived;
    std::thread reader([&] {
        while (static_cast<int>(arrived.size()) < streams) {
            auto trade = next_value(feed_.trade_rx, 180s);
            if (!trade) return;
            arrived.emplace_back(trade->price, trade->exchange.size());
        }
    });
    const bool written = peer.send_streams_together(std::move(messages), 180s);
    reader.join();
    EXPECT_TRUE(written);
    ASSERT_EQ(static_cast<int>(arrived.size()), streams) << log();
    for (int i = 0; i < streams; ++i) {
        EXPECT_EQ(arrived[i].first, i + 1.0);
        EXPECT_EQ(arrived[i].second, kExchangeSize);
    }
    EXPECT_THAT(log(), Not(HasSubstr("stalled")));
    EXPECT_THAT(log(), Not(HasSubstr("seq gap")));
    EXPECT_TRUE(connected());
}

INSTANTIATE_TEST_SUITE_P(Streams, QuicBurstTest, ::testing::Values(32, 99));

// Stream ids the relay opens and never writes on, before a whole message: the feed gives them up
// together once the oldest has been silent for 5 s, and each gives its place back, so that the
// next round may open as many again.
TEST_F(QuicClientTest, StreamsTheRelaySkippedGiveTheirPlacesBack) {
    QuicPeer peer;
    start_subscribed(peer);
    constexpr std::uint64_t allowance = 100;  // the client announces as many
    ASSERT_TRUE(eventually([&] { return peer.uni_streams_left() == allowance; }));
    constexpr int kSkipped = 99;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto opened_at = std::chrono::steady_clock::now();
        for (int i = 0; i < kSkipped; ++i) ASSERT_TRUE(peer.send_stalled_stream("")) << i;
        ASSERT_TRUE(peer.send_stream(
            length_prefixed(trade_payload(static_cast<std::uint64_t>(round), round + 4.0))));
        auto trade = next_value(feed_.trade_rx);
        ASSERT_TRUE(trade);
        EXPECT_EQ(trade->price, round + 4.0);
        EXPECT_GE(std::chrono::steady_clock::now() - opened_at, kStreamStallLimit);
        EXPECT_TRUE(eventually([&] { return peer.uni_streams_left() == allowance; }))
            << peer.uni_streams_left();
    }
    const std::string dropped =
        " WARN ladderscope::quic_client: QUIC reliable stream stalled for 5s, dropped after 0 "
        "bytes\n";
    EXPECT_EQ(count_of(log(), dropped), 2u * kSkipped);
    EXPECT_EQ(count_of(log(), " WARN "), 2u * kSkipped);
    EXPECT_TRUE(connected());
}

TEST_F(QuicClientTest, EachCommandBecomesASetDepthLine) {
    QuicPeer peer;
    start_subscribed(peer);
    ASSERT_TRUE(feed_.command_tx.try_send(5));
    ASSERT_TRUE(feed_.command_tx.try_send(-1));
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.lines.size() == 4; }));
    EXPECT_EQ(peer.record().lines[2], R"({"action":"set_depth","symbol":"ABAT","depth":5})");
    EXPECT_EQ(peer.record().lines[3], R"({"action":"set_depth","symbol":"ABAT","depth":-1})");
    ASSERT_TRUE(logged("DEBUG ladderscope::quic_client: L2 QUIC: sent set_depth 5 for ABAT\n"));
    ASSERT_TRUE(logged("DEBUG ladderscope::quic_client: L2 QUIC: sent set_depth -1 for ABAT\n"));

    // A value still queued when the last sender goes is sent before the queue counts as closed.
    ASSERT_TRUE(feed_.command_tx.try_send(9));
    { auto gone = std::move(feed_.command_tx); }
    ASSERT_TRUE(
        logged("DEBUG ladderscope::quic_client: L2 QUIC: command channel closed for ABAT\n"));
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.lines.size() == 5; }));
    EXPECT_EQ(peer.record().lines[4], R"({"action":"set_depth","symbol":"ABAT","depth":9})");

    // The connection reads on, and the closed queue is not looked at again.
    ASSERT_TRUE(peer.send_datagram(depth_payload(1, 1, 1.0)));
    ASSERT_TRUE(next_value(feed_.depth_rx));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_of(log(), "command channel closed"), 1u);
    EXPECT_TRUE(connected());
}

TEST_F(QuicClientTest, ReconnectsThreeSecondsAfterThePeerCloses) {
    QuicPeer peer;
    start_subscribed(peer);
    ASSERT_TRUE(peer.send_datagram(depth_payload(1, 1, 1.0)));
    ASSERT_TRUE(next_value(feed_.depth_rx));
    ASSERT_TRUE(peer.close(7, "going away"));
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(logged("L2 QUIC disconnected for ABAT, reconnecting in 3s...\n"));
    EXPECT_FALSE(connected());

    // The datagram source comes first in the wait, so it is the one that reports the loss.
    const std::string text = log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex("ERROR ladderscope::quic_client: QUIC datagram read error: (.+)\n")))
        << text;
    EXPECT_THAT(text, HasSubstr(" WARN ladderscope::quic_client: L2 QUIC connection error for "
                                "ABAT: QUIC datagram read error: " +
                                m[1].str() + "\n"));
    EXPECT_THAT(text, Not(HasSubstr("uni stream accept error")));

    ASSERT_TRUE(peer.wait([](const Record& r) { return r.lines.size() == 4; }));
    EXPECT_GE(peer.record().connected_at.at(1) - closed_at, 2900ms);
    EXPECT_EQ(peer.record().lines[2], kAuthNoKey);
    EXPECT_EQ(peer.record().lines[3], kSubscribe);
    ASSERT_TRUE(eventually([&] { return connected(); }));
    // A new connection starts its sequence afresh.
    ASSERT_TRUE(peer.send_datagram(depth_payload(100, 1, 1.0)));
    ASSERT_TRUE(next_value(feed_.depth_rx));
    EXPECT_THAT(log(), Not(HasSubstr("seq gap")));
}

TEST_F(QuicClientTest, AGoneDepthReceiverEndsTheConnectionCleanlyAndShutdownEndsTheWait) {
    QuicPeer peer;
    start_subscribed(peer);
    { auto gone = std::move(feed_.depth_rx); }
    ASSERT_TRUE(peer.send_datagram(depth_payload(1, 1, 1.0)));
    ASSERT_TRUE(logged(" INFO ladderscope::quic_client: L2 QUIC: clean disconnect for ABAT\n"));
    ASSERT_TRUE(
        logged(" INFO ladderscope::quic_client: L2 QUIC disconnected for ABAT, "
               "reconnecting in 3s...\n"));
    EXPECT_FALSE(connected());
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.closes.size() == 1; }));
    EXPECT_NE(peer.record().closes[0].reason, "shutdown");

    const std::string before = log();
    shutdown_tx_.send(true);
    ASSERT_TRUE(eventually([&] { return task_ended(); }));
    // Ended in the wait: no retry came first, and the wait ends without a line of its own.
    EXPECT_EQ(log(), before);
    EXPECT_EQ(peer.record().connected_at.size(), 1u);
}

TEST_F(QuicClientTest, ShutdownWhileConnectedClosesWithCodeZero) {
    QuicPeer peer;
    start_subscribed(peer);
    shutdown_tx_.send(true);
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.closes.size() == 1; }));
    const quic::CloseReason close = peer.record().closes[0];
    EXPECT_EQ(close.kind, quic::CloseReason::Kind::Peer);
    EXPECT_TRUE(close.application);
    EXPECT_EQ(close.code, 0u);
    EXPECT_EQ(close.reason, "shutdown");
    ASSERT_TRUE(eventually([&] { return task_ended(); }));
    EXPECT_FALSE(connected());
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr(" INFO ladderscope::quic_client: L2 QUIC: shutdown signal for "
                                "ABAT\n"));
    EXPECT_THAT(text, HasSubstr(" INFO ladderscope::quic_client: L2 QUIC: clean disconnect for "
                                "ABAT\n"));
    EXPECT_THAT(text, Not(HasSubstr("reconnecting")));
}

TEST_F(QuicClientTest, ShutdownDuringTheHandshakeIsACleanEnd) {
    QuicPeer peer(QuicPeer::Options{.silent = true});
    start(peer.url());
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.packets >= 1; }));
    shutdown_tx_.send(true);
    ASSERT_TRUE(eventually([&] { return task_ended(); }));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr(" INFO ladderscope::quic_client: L2 QUIC: clean disconnect for "
                                "ABAT\n"));
    EXPECT_THAT(text, Not(HasSubstr("connected to")));
    EXPECT_THAT(text, Not(HasSubstr("reconnecting")));
    EXPECT_FALSE(connected());
}

TEST_F(QuicClientTest, ShutdownAlreadySetMakesNoConnection) {
    QuicPeer peer(QuicPeer::Options{.silent = true});
    auto [tx, rx] = runtime::make_watch(false);
    tx.send(true);
    shutdown_tx_ = std::move(tx);
    feed_ = start_quic_client(pool_.get_executor(), peer.url(), "ABAT", std::nullopt, false,
                              std::move(rx));
    ASSERT_TRUE(eventually([&] { return task_ended(); }));
    EXPECT_THAT(log(), HasSubstr(" INFO ladderscope::quic_client: L2 QUIC task: shutdown before "
                                 "connect for ABAT\n"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(peer.record().packets, 0u);
}

TEST_F(QuicClientTest, FailedConnectsAreConnectionErrors) {
    const auto other_ca = (dir_ / "other-ca.pem").string();
    std::ofstream(other_ca) << relay_sim::make_quic_certs().ca_pem;
    const struct {
        const char* name;
        testing::TlsIdentity identity;
        const char* host;
        bool trust_test_ca;
    } cases[] = {
        {"untrusted CA", testing::test_certs().localhost, "127.0.0.1", false},
        {"wrong name", testing::test_certs().wrong_name, "localhost", true},
        {"wrong IP", testing::test_certs().wrong_name, "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("SSL_CERT_FILE", c.trust_test_ca ? ca_path_.c_str() : other_ca.c_str(), 1);
        QuicPeer peer(QuicPeer::Options{.identity = c.identity});
        const std::string before = log();
        start(peer.url(c.host));
        ASSERT_TRUE(eventually([&] {
            return count_of(log(), "reconnecting in 3s") > count_of(before, "reconnecting in 3s");
        }));
        const std::string text = log().substr(before.size());
        EXPECT_THAT(text, ::testing::ContainsRegex(" WARN ladderscope::quic_client: L2 QUIC "
                                                   "connection error for ABAT: [^\n]*certificate"));
        EXPECT_THAT(text, Not(HasSubstr("connected to")));
        EXPECT_TRUE(peer.record().lines.empty());
        EXPECT_FALSE(connected());
        ASSERT_TRUE(stop());
    }

    // Errors before any packet: the URL's.
    start("quic://localhost");
    EXPECT_TRUE(
        logged(" WARN ladderscope::quic_client: L2 QUIC connection error for ABAT: QUIC "
               "URL must include port: localhost\n"));
}

}  // namespace
}  // namespace ladderscope::quic_client
