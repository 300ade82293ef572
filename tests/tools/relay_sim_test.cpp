// The simulated relay against a real WebSocket client on loopback, decoded with the viewer's own
// decoder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "l2/decode.hpp"
#include "relay-sim/child_process.hpp"
#include "relay-sim/market.hpp"
#include "relay-sim/server.hpp"

namespace ladderscope::relay_sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Seed 1 keeps the market the same on every run.
Options test_options() {
    Options o;
    o.rate = 5000;
    o.seed = 1;
    return o;
}

class RunningServer {
  public:
    // The server is built before the thread runs it, so port() is ready once construction ends.
    // The destructor stops it before join so that run() returns.
    explicit RunningServer(Options options = test_options())
        : server_(std::move(options)), thread_([this] { server_.run(); }) {}
    ~RunningServer() {
        server_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return server_.port(); }
    void stop() { server_.stop(); }

  private:
    Server server_;
    std::thread thread_;
};

struct Frame {
    beast::error_code ec;  // set when the read failed or the time ran out
    bool binary = false;
    std::string data;
};

// A plain Beast client whose every step is bounded in time, so a faulty server fails a test
// instead of hanging it.
class Client {
  public:
    // The HTTP status of the upgrade's answer: 101 when it was accepted.
    unsigned connect(std::uint16_t port, const std::string& target = kL2Path) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().connect({net::ip::make_address("127.0.0.1"), port},
                                                      ec);
        if (ec) return 0;
        websocket::response_type res;
        bool done = false;
        // The handler only records the outcome; wait() runs ioc_ until it has been called.
        ws_.async_handshake(res, "127.0.0.1", target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (!wait(done, 30s)) return 0;
        return res.result_int();
    }

    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(net::buffer(text));
    }

    void subscribe(const std::string& symbol = "ABAT") {
        send(R"({"action":"subscribe","symbol":")" + symbol + R"("})");
    }

    // Reads one whole message, text or binary, into a fresh buffer. On a time-out, ec is timed_out
    // and data stays empty.
    Frame read(std::chrono::milliseconds timeout = 30s) {
        Frame f;
        beast::flat_buffer buffer;
        bool done = false;
        ws_.async_read(buffer, [&](beast::error_code e, std::size_t) {
            f.ec = e;
            done = true;
        });
        if (!wait(done, timeout)) {
            f.ec = net::error::timed_out;
            return f;
        }
        // got_binary describes the message just read, so it must be taken before the next read.
        f.binary = ws_.got_binary();
        f.data = beast::buffers_to_string(buffer.data());
        return f;
    }

    // The next binary frame, decoded; text frames in between are skipped.
    l2::L2Envelope envelope() {
        for (;;) {
            Frame f = read();
            if (f.ec) throw std::runtime_error("read failed: " + f.ec.message());
            if (!f.binary) continue;
            // A decode failure throws, and gtest reports the uncaught exception as a failed test.
            auto decoded = l2::decode_l2_envelope(bytes(f.data));
            if (!decoded) throw std::runtime_error("undecodable frame: " + decoded.error().text);
            return std::move(decoded).value();
        }
    }

    websocket::close_reason reason() const { return ws_.reason(); }

    // A view of the string's bytes with no copy; it is valid only while s lives unchanged.
    static std::span<const std::uint8_t> bytes(const std::string& s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

  private:
    // restart is needed because the io_context stops once it runs out of work; without it, later
    // waits would return at once. On a time-out the socket is closed, and run() then lets the
    // cancelled handler finish, so it cannot fire later on the caller's dead locals.
    bool wait(bool& done, std::chrono::milliseconds timeout) {
        ioc_.restart();
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done && std::chrono::steady_clock::now() < until) ioc_.run_one_until(until);
        if (done) return true;
        beast::get_lowest_layer(ws_).close();
        ioc_.restart();
        ioc_.run();
        return false;
    }

    // Declared before ws_, so the context exists when the stream is built on it and outlives it.
    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
};

// The book as a viewer keeps it: plain slots per side, checked as the relay promises to use
// them.
struct Book {
    // Each side maps slot position to price.
    std::map<int, double> bids;
    std::map<int, double> asks;

    // Any side string other than "bid" is taken as asks.
    std::map<int, double>& side(const std::string& s) { return s == "bid" ? bids : asks; }

    // Operation 0 inserts into an empty slot, 2 deletes a filled one, and any other value updates
    // a filled one. A misuse is reported, but the change is still applied; erasing an empty slot
    // changes nothing.
    void apply(const l2::Depth& d) {
        auto& slots = side(d.side);
        const bool filled = slots.contains(d.position);
        if (d.operation == 0) {
            EXPECT_FALSE(filled) << "insert into filled slot " << d.position;
            slots[d.position] = d.price;
        } else {
            EXPECT_TRUE(filled) << "operation " << d.operation << " on empty slot " << d.position;
            if (d.operation == 2)
                slots.erase(d.position);
            else
                slots[d.position] = d.price;
        }
    }

    // The best bid is the highest price in any slot, whatever its position, or nullopt with no
    // bids; best_ask likewise takes the lowest ask.
    std::optional<double> best_bid() const {
        std::optional<double> b;
        for (auto& [pos, price] : bids)
            if (!b || price > *b) b = price;
        return b;
    }
    std::optional<double> best_ask() const {
        std::optional<double> a;
        for (auto& [pos, price] : asks)
            if (!a || price < *a) a = price;
        return a;
    }
    // The highest filled slot on either side, or -1 when both sides are empty. Map keys are
    // ordered, so rbegin is each side's top slot.
    int highest_position() const {
        int top = -1;
        for (auto* s : {&bids, &asks})
            if (!s->empty()) top = std::max(top, s->rbegin()->first);
        return top;
    }
};

// Subscribes and takes the three opening messages into the book.
Book open(Client& client, const std::string& symbol = "ABAT") {
    client.subscribe(symbol);
    Book book;
    // Reads the three opening messages in whatever order they come, and only a Snapshot fills the
    // book. So the stream that follows starts at seq 4.
    for (int i = 0; i < 3; ++i) {
        auto env = client.envelope();
        if (auto* snap = std::get_if<l2::Snapshot>(&env.body)) {
            for (auto& r : snap->bids) book.bids[r.position] = r.price;
            for (auto& r : snap->asks) book.asks[r.position] = r.price;
        }
    }
    return book;
}

TEST(RelaySim, OpensWithContractInfoStatusAndSnapshot) {
    RunningServer server;
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    client.subscribe("ABAT");

    auto first = client.envelope();
    auto second = client.envelope();
    auto third = client.envelope();
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(second.seq, 2u);
    EXPECT_EQ(third.seq, 3u);

    const auto* info = std::get_if<l2::ContractInfo>(&first.body);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->symbol, "ABAT");
    EXPECT_FALSE(info->long_name.empty());
    EXPECT_FALSE(info->industry.empty());
    EXPECT_FALSE(info->category.empty());

    const auto* status = std::get_if<l2::DepthStatus>(&second.body);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->message, "Depth data active");

    const auto* snap = std::get_if<l2::Snapshot>(&third.body);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->symbol, "ABAT");
    // Each side of the snapshot carries between 10 and 20 rows.
    for (const auto* rows : {&snap->bids, &snap->asks}) {
        EXPECT_GE(rows->size(), 10u);
        EXPECT_LE(rows->size(), 20u);
    }
    // Maps each price to the set of exchanges quoting it on either side, to find a price held by
    // two or more.
    std::map<double, std::set<std::string>> makers_at;
    // 0 and 1e9 lie below and above any price the feed sends, so the first row of each side
    // replaces them.
    double best_bid = 0, best_ask = 1e9;
    for (const auto& r : snap->bids) {
        EXPECT_EQ(r.side, "bid");
        EXPECT_GT(r.size, 0);
        best_bid = std::max(best_bid, r.price);
        makers_at[r.price].insert(r.exchange);
    }
    for (const auto& r : snap->asks) {
        EXPECT_EQ(r.side, "ask");
        best_ask = std::min(best_ask, r.price);
        makers_at[r.price].insert(r.exchange);
    }
    EXPECT_LT(best_bid, best_ask);
    const bool shared_price = std::any_of(makers_at.begin(), makers_at.end(),
                                          [](auto& entry) { return entry.second.size() >= 2; });
    EXPECT_TRUE(shared_price) << "no price carries more than one market maker";
}

// With --stamp-sends every streamed Depth carries the steady clock's nanoseconds as its exchange,
// taken as it is sent.
TEST(RelaySim, StampSendsPutsTheSendTimeIntoEveryStreamedDepth) {
    Options options = test_options();
    options.stamp_sends = true;
    RunningServer server(options);
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    // Taken before subscribing, so every stamp must be later. after is taken as each Depth
    // arrives, so a stamp between the two was made at send time on the same steady clock.
    const auto before = std::chrono::steady_clock::now().time_since_epoch().count();
    Book book = open(client);
    int stamped = 0;
    for (int i = 0; i < 200 && stamped < 20; ++i) {
        auto message = client.envelope();
        const auto* depth = std::get_if<l2::Depth>(&message.body);
        if (!depth) continue;
        const auto after = std::chrono::steady_clock::now().time_since_epoch().count();
        // stoll throws if exchange is not a number, which fails the test.
        const std::int64_t sent = std::stoll(depth->exchange);
        EXPECT_GE(sent, before);
        EXPECT_LE(sent, after);
        ++stamped;
    }
    EXPECT_EQ(stamped, 20);
    EXPECT_FALSE(book.bids.empty());
}

TEST(RelaySim, StreamKeepsAnUncrossedBookWithTradesAtTheTouch) {
    RunningServer server;
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    Book book = open(client);

    std::map<int, int> operations;
    int trades = 0;
    std::optional<l2::Trade> last_trade;
    double volume = -1;
    // Starts at 3 because open took seqs 1 to 3, and each message must carry the next seq with no
    // gap.
    std::uint64_t seq = 3;
    const std::regex clock(R"(\d\d:\d\d:\d\d)");
    for (int i = 0; i < 3000; ++i) {
        auto env = client.envelope();
        ASSERT_EQ(env.seq, ++seq);
        if (auto* d = std::get_if<l2::Depth>(&env.body)) {
            book.apply(*d);
            ++operations[d->operation];
            EXPECT_LT(d->position, kDefaultDepth);
            EXPECT_GT(d->price, 0.0);
            // After every Depth both sides must still hold a slot, and the best bid must stay
            // below the best ask.
            const auto bid = book.best_bid(), ask = book.best_ask();
            ASSERT_TRUE(bid && ask) << "a side emptied by message " << env.seq;
            ASSERT_LT(*bid, *ask) << "crossed after message " << env.seq;
        } else if (auto* t = std::get_if<l2::Trade>(&env.body)) {
            ++trades;
            EXPECT_TRUE(std::regex_match(t->time, clock)) << t->time;
            EXPECT_GT(t->size, 0);
            // A trade must print at the current best bid or best ask, compared within 1e-9 to
            // allow for floating-point rounding.
            const bool at_bid = book.best_bid() && std::abs(*book.best_bid() - t->price) < 1e-9;
            const bool at_ask = book.best_ask() && std::abs(*book.best_ask() - t->price) < 1e-9;
            EXPECT_TRUE(at_bid || at_ask) << "trade at " << t->price << " away from the touch";
            last_trade = *t;
        } else if (auto* v = std::get_if<l2::RtVolume>(&env.body)) {
            // Each RtVolume must follow a Trade, and the total grows by exactly that trade's size:
            // for example, 1000 and then a trade of 200 give 1200. The first volume only sets the
            // starting total.
            ASSERT_TRUE(last_trade.has_value()) << "volume without a trade before it";
            if (volume >= 0) {
                EXPECT_DOUBLE_EQ(v->total_volume, volume + static_cast<double>(last_trade->size));
            }
            volume = v->total_volume;
            EXPECT_GT(v->vwap, 0.0);
            // Cleared so that a second volume with no new trade in between fails.
            last_trade.reset();
        } else {
            ADD_FAILURE() << "unexpected message kind " << env.body.index();
        }
    }
    // Each operation kind (insert, update, delete) and at least one trade must appear in the 3000
    // messages.
    EXPECT_GT(operations[0], 0);
    EXPECT_GT(operations[1], 0);
    EXPECT_GT(operations[2], 0);
    EXPECT_GT(trades, 0);
    EXPECT_GE(volume, 0.0);
}

// requested is the depth sent in set_depth; kept is how many slots must remain, so a request of 0
// still keeps 1.
struct DepthCase {
    int requested;
    int kept;
};

class RelaySimSetDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(RelaySimSetDepth, DeletesAndNoLongerSendsSlotsBeyondTheDepth) {
    RunningServer server;
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    Book book = open(client);
    client.send(R"({"action":"set_depth","depth":)" + std::to_string(GetParam().requested) +
                R"(,"symbol":"ABAT"})");

    // The command takes effect a little later, however loaded the machine: from some message
    // on, no depth message may name a slot beyond the depth again.
    int last_beyond = -1;
    int i = 0;
    // The loop stops 1500 messages after the last Depth at or beyond kept; for example, a last one
    // at message 200 ends it at i = 1701. If such messages never stop, the 300000 cap ends the
    // loop and the check fails.
    for (; i < 300000 && i - last_beyond <= 1500; ++i) {
        auto env = client.envelope();
        if (auto* d = std::get_if<l2::Depth>(&env.body)) {
            book.apply(*d);
            if (d->position >= GetParam().kept) last_beyond = i;
        }
    }
    EXPECT_GT(i - last_beyond, 1500) << "a slot beyond the depth at message " << last_beyond;
    // The book built only from the server's updates must hold no slot at or beyond kept, so the
    // server deleted those slots rather than just ceasing to update them.
    EXPECT_LT(book.highest_position(), GetParam().kept);
    EXPECT_FALSE(book.bids.empty());
    EXPECT_FALSE(book.asks.empty());
}

INSTANTIATE_TEST_SUITE_P(Depths, RelaySimSetDepth,
                         ::testing::Values(DepthCase{5, 5}, DepthCase{0, 1}, DepthCase{1, 1}));

// Shrinks the book to 3, then grows it to 30. After 1000 more messages, slots from 20 up must be
// filled again, and none at 30 or above.
TEST(RelaySim, SetDepthCanGrowTheBookAgain) {
    RunningServer server;
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    Book book = open(client);
    client.send(R"({"action":"set_depth","depth":3,"symbol":"ABAT"})");
    for (int i = 0; i < 1000; ++i)
        if (auto env = client.envelope(); auto* d = std::get_if<l2::Depth>(&env.body))
            book.apply(*d);
    client.send(R"({"action":"set_depth","depth":30,"symbol":"ABAT"})");
    for (int i = 0; i < 1000; ++i)
        if (auto env = client.envelope(); auto* d = std::get_if<l2::Depth>(&env.body))
            book.apply(*d);
    EXPECT_GE(book.highest_position(), 20);
    EXPECT_LT(book.highest_position(), 30);
}

// A request target with its query, and the HTTP status the upgrade must answer with.
struct KeyCase {
    std::string target;
    unsigned status;
};

class RelaySimApiKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RelaySimApiKey, UpgradeNeedsTheKeyInTheQuery) {
    Options o = test_options();
    o.api_key = "s3cret";
    RunningServer server(o);
    Client client;
    EXPECT_EQ(client.connect(server.port(), GetParam().target), GetParam().status);
}

// The key must be the query parameter api_key, matched exactly: not a longer value, not empty, and
// not under another name. It may stand anywhere among the parameters. Both feed paths take it, and
// an unknown path gives 404 even with the key.
INSTANTIATE_TEST_SUITE_P(
    Targets, RelaySimApiKey,
    ::testing::Values(KeyCase{"/api/ws/l2", 401}, KeyCase{"/api/ws/l2?api_key=wrong", 401},
                      KeyCase{"/api/ws/l2?api_key=s3cret2", 401},
                      KeyCase{"/api/ws/l2?api_key=", 401}, KeyCase{"/api/ws/l2?other=s3cret", 401},
                      KeyCase{"/api/ws/luld", 401}, KeyCase{"/api/ws/l2?api_key=s3cret", 101},
                      KeyCase{"/api/ws/l2?region=1&api_key=s3cret", 101},
                      KeyCase{"/api/ws/l2?api_key=s3cret&region=1", 101},
                      KeyCase{"/api/ws/luld?api_key=s3cret", 101},
                      KeyCase{"/elsewhere?api_key=s3cret", 404}));

TEST(RelaySim, WithoutAKeyEveryFeedPathUpgrades) {
    RunningServer server;
    // With no key configured, each feed path upgrades, with or without an api_key parameter, while
    // an unknown path still gives 404.
    for (const std::string target : {"/api/ws/l2", "/api/ws/l2?api_key=anything", "/api/ws/luld"}) {
        Client client;
        EXPECT_EQ(client.connect(server.port(), target), 101u) << target;
    }
    Client elsewhere;
    EXPECT_EQ(elsewhere.connect(server.port(), "/api/ws/l3"), 404u);
}

TEST(RelaySim, AcceptedKeyGetsTheFeed) {
    Options o = test_options();
    o.api_key = "s3cret";
    RunningServer server(o);
    Client client;
    ASSERT_EQ(client.connect(server.port(), "/api/ws/l2?api_key=s3cret"), 101u);
    client.subscribe();
    EXPECT_TRUE(std::holds_alternative<l2::ContractInfo>(client.envelope().body));
}

TEST(RelaySim, GapEverySkipsOneSeqAfterEveryNMessages) {
    Options o = test_options();
    o.gap_every = 10;
    RunningServer server(o);
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    client.subscribe();
    // With gap_every 10, the k-th message has seq k + (k-1)/10. Message 10 is seq 10, message 11
    // skips to 12, and message 21 is seq 23.
    for (std::uint64_t k = 1; k <= 60; ++k)
        ASSERT_EQ(client.envelope().seq, k + (k - 1) / 10) << "message " << k;
}

TEST(RelaySim, MalformedEverySendsAnUndecodableFrameAfterEveryNMessages) {
    Options o = test_options();
    o.malformed_every = 7;
    RunningServer server(o);
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    client.subscribe();
    std::uint64_t expected_seq = 1;
    int binary = 0;
    while (binary < 40) {
        Frame f = client.read();
        ASSERT_FALSE(f.ec) << f.ec.message();
        if (!f.binary) continue;
        ++binary;
        auto decoded = l2::decode_l2_envelope(Client::bytes(f.data));
        // With malformed_every 7, every eighth binary frame is the broken one: seven good frames,
        // then one bad.
        if (binary % 8 == 0) {
            EXPECT_FALSE(decoded.has_value()) << "frame " << binary << " decoded";
        } else {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
            // The broken frame takes no seq: the stream around it has no gap.
            EXPECT_EQ(decoded->seq, expected_seq++);
        }
    }
}

TEST(RelaySim, DropAfterCutsTheConnectionAfterNMessages) {
    Options o = test_options();
    o.drop_after = 25;
    RunningServer server(o);
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    client.subscribe();
    int decoded = 0;
    for (;;) {
        Frame f = client.read();
        // The loop ends only on an error, and that error must be the server cutting the
        // connection, not the 30 s read time-out.
        if (f.ec) {
            EXPECT_NE(f.ec, net::error::timed_out);
            break;
        }
        if (f.binary) ++decoded;
    }
    // Exactly 25 binary frames come before the cut; text frames are not counted.
    EXPECT_EQ(decoded, 25);

    // Each connection counts on its own.
    Client again;
    ASSERT_EQ(again.connect(server.port()), 101u);
    again.subscribe();
    EXPECT_EQ(again.envelope().seq, 1u);
}

TEST(RelaySim, LuldBandsOnTheL2FeedOnlyAfterSubscribeLuld) {
    Options o = test_options();
    o.luld_interval = 50ms;
    RunningServer server(o);

    Client plain;
    ASSERT_EQ(plain.connect(server.port()), 101u);
    open(plain);
    // Over 1500 messages, a client that did not send subscribe_luld gets no Luld.
    for (int i = 0; i < 1500; ++i)
        ASSERT_FALSE(std::holds_alternative<l2::Luld>(plain.envelope().body));

    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    Book book = open(client);
    client.send(R"({"action":"subscribe_luld","symbol":"ABAT"})");
    int bands = 0;
    // Reads up to 20000 messages to see three bands. The book is kept current so each band can be
    // checked against the touch.
    for (int i = 0; i < 20000 && bands < 3; ++i) {
        auto env = client.envelope();
        if (auto* d = std::get_if<l2::Depth>(&env.body)) book.apply(*d);
        if (auto* l = std::get_if<l2::Luld>(&env.body)) {
            ++bands;
            EXPECT_EQ(l->symbol, "ABAT");
            EXPECT_TRUE(l->indicator.has_value());
            ASSERT_TRUE(book.best_bid() && book.best_ask());
            EXPECT_LT(l->limit_down, *book.best_bid());
            EXPECT_GT(l->limit_up, *book.best_ask());
        }
    }
    EXPECT_EQ(bands, 3);
}

TEST(RelaySim, L2FeedPingsAndToleratesPong) {
    Options o = test_options();
    o.ping_interval = 50ms;
    RunningServer server(o);
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    client.subscribe();
    int pings = 0;
    for (int i = 0; i < 20000 && pings < 2; ++i) {
        Frame f = client.read();
        ASSERT_FALSE(f.ec) << f.ec.message();
        // On the L2 feed, text frames must be exactly {"type":"Ping"}. Each is answered with a
        // pong, and after two the feed must still send a decodable envelope.
        if (f.binary) continue;
        EXPECT_EQ(nlohmann::json::parse(f.data), nlohmann::json({{"type", "Ping"}}));
        ++pings;
        client.send(R"({"action":"pong"})");
    }
    EXPECT_EQ(pings, 2);
    EXPECT_NO_THROW(client.envelope());
}

TEST(RelaySim, LuldFeedSendsBandsAndPingsAsJson) {
    Options o = test_options();
    o.luld_interval = 50ms;
    o.ping_interval = 70ms;
    RunningServer server(o);
    Client client;
    ASSERT_EQ(client.connect(server.port(), kLuldPath), 101u);
    client.subscribe();
    int bands = 0, pings = 0;
    // On the luld path every frame is JSON text, either a Ping or a Luld. Up to 50 frames are read
    // to see two bands and one ping.
    for (int i = 0; i < 50 && (bands < 2 || pings < 1); ++i) {
        Frame f = client.read();
        ASSERT_FALSE(f.ec) << f.ec.message();
        ASSERT_FALSE(f.binary);
        const auto j = nlohmann::json::parse(f.data);
        if (j.at("type") == "Ping") {
            ++pings;
            client.send(R"({"action":"pong"})");
            continue;
        }
        ASSERT_EQ(j.at("type"), "Luld") << f.data;
        const double up = j.at("data").at("limit_up").get<double>();
        const double down = j.at("data").at("limit_down").get<double>();
        EXPECT_GT(down, 0.0);
        EXPECT_GT(up, down);
        ++bands;
    }
    EXPECT_GE(bands, 2);
    EXPECT_GE(pings, 1);
}

// One line of text per message, used to compare runs. Body kinds other than depth, trade and
// volume are written only as their variant index.
std::string describe(const l2::L2Envelope& env) {
    return std::visit(
        [&](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            std::string s = std::to_string(env.seq) + " ";
            if constexpr (std::is_same_v<T, l2::Depth>)
                return s + "depth " + std::to_string(m.position) + " " +
                       std::to_string(m.operation) + " " + m.side + " " + std::to_string(m.price) +
                       " " + std::to_string(m.size) + " " + m.exchange;
            else if constexpr (std::is_same_v<T, l2::Trade>)
                return s + "trade " + std::to_string(m.price) + " " + std::to_string(m.size);
            else if constexpr (std::is_same_v<T, l2::RtVolume>)
                return s + "volume " + std::to_string(m.total_volume) + " " +
                       std::to_string(m.vwap);
            else
                return s + "other " + std::to_string(env.body.index());
        },
        env.body);
}

// Opens a fresh connection each time, so the messages are taken from seq 1 onward.
std::vector<std::string> first_messages(std::uint16_t port, int n) {
    Client client;
    EXPECT_EQ(client.connect(port), 101u);
    client.subscribe();
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(describe(client.envelope()));
    return out;
}

TEST(RelaySim, SeedMakesTheMarketRepeatable) {
    Options o = test_options();
    o.seed = 42;
    RunningServer server(o);
    const auto a = first_messages(server.port(), 500);
    // Two connections to one server with seed 42 must see the same first 500 messages, so what a
    // connection sees depends on the seed, not on when it connects. Seed 43 must give something
    // else.
    const auto b = first_messages(server.port(), 500);
    EXPECT_EQ(a, b);

    o.seed = 43;
    RunningServer other(o);
    EXPECT_NE(first_messages(other.port(), 500), a);
}

TEST(RelaySim, StopClosesClientsWithGoingAway) {
    RunningServer server;
    Client client;
    ASSERT_EQ(client.connect(server.port()), 101u);
    client.subscribe();
    client.envelope();
    server.stop();
    Frame f;
    // Frames still queued before the close are read and dropped, up to 100000, until a read fails.
    // That failure must be a WebSocket close with code going_away.
    for (int i = 0; i < 100000; ++i) {
        f = client.read();
        if (f.ec) break;
    }
    EXPECT_EQ(f.ec, websocket::error::closed);
    EXPECT_EQ(client.reason().code, websocket::close_code::going_away);
}

// The program itself: prints its port, serves, and ends cleanly on a stop signal.
class RelaySimProgram : public ::testing::TestWithParam<int> {};

TEST_P(RelaySimProgram, PrintsItsPortServesAndStopsOnSignal) {
    // Port 0 lets the program pick; the output must be exactly the one line naming it.
    ChildProcess program({"--port", "0", "--seed", "5"}, 1);
    std::smatch m;
    const std::string& line = program.output();
    const bool listening =
        std::regex_match(line, m, std::regex("relay-sim listening on 127\\.0\\.0\\.1:(\\d+)\n"));
    EXPECT_TRUE(listening) << line;

    if (listening) {
        Client client;
        ASSERT_EQ(client.connect(static_cast<std::uint16_t>(std::stoi(m[1]))), 101u);
        client.subscribe();
        EXPECT_TRUE(std::holds_alternative<l2::ContractInfo>(client.envelope().body));
    }

    // Runs once with SIGINT and once with SIGTERM, and each must end with exit status 0.
    const std::optional<int> status = program.stop(GetParam());
    ASSERT_TRUE(status.has_value()) << "relay-sim did not stop";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RelaySimProgram, ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace ladderscope::relay_sim
