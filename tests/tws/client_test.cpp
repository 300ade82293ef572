/*
 * Exercises the gateway client end to end against a scripted in-process gateway peer, checking
 * connection handshakes, the exact request fields put on the wire, how incoming messages become
 * stream items or request results, and how closing and releasing behave. Each test starts a
 * `GatewayPeer`, connects a `Connection` through the fixture's thread pool, then drives the peer
 * to send frames while reading the peer's record of what the client sent. Awaitable client calls
 * are run to completion with `run`, and calls that wait on a gateway answer run under `std::async`
 * so the test thread stays free to answer them. Because delivery is asynchronous, many tests send
 * one contract-details round trip after other traffic: its answer arrives after everything sent
 * before it, so it acts as a barrier.
 */
#include "tws/client.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peers/feed_test_support.hpp"
#include "peers/gateway_peer.hpp"
#include "peers/log_capture.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::tws {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using testing::GatewayPeer;
using ::testing::HasSubstr;
using Fields = std::vector<std::string>;
using Record = GatewayPeer::Record;

// The gateway's refusal text for a client id in use; the refused-connect test expects the client
// to pass it through unchanged.
constexpr const char* kInUse =
    "[326] Unable to connect as the client id is already in use. Retry with a unique client id.";

// The stock contract's twelve fields as the gateway receives them.
Fields contract_fields(const std::string& symbol) {
    // These are the twelve fields that follow the message and request id fields in the
    // tick-by-tick, market-data and contract-details requests checked below.
    return {"0", symbol, "STK", "", "", "", "", "SMART", "", "USD", "", ""};
}

Fields concat(std::initializer_list<Fields> parts) {
    // Flattens the parts in order; for example, `concat({{"97", tid}, contract_fields(s),
    // {"AllLast", "0", "0"}})` yields 2 + 12 + 3 = 17 fields.
    Fields out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame of short fields, written here rather than by the client's own encoder.
std::string frame_of(const Fields& fields) {
    std::string body;
    // Each field ends with a NUL, including the last, so {"12", "1"} gives the 5-byte body "12\0"
    // "1\0".
    for (const auto& f : fields) body += f + '\0';
    const auto n = static_cast<unsigned>(body.size());
    // The 4-byte big-endian length header has its top two bytes fixed at zero, so only bodies
    // shorter than 65536 bytes are framed correctly; the 5-byte body above gets the header
    // 0,0,0,5.
    return std::string{0, 0, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + body;
}

GatewayPeer::Options at_version(int version) {
    GatewayPeer::Options o;
    o.server_version = version;
    return o;
}

// The next item, or nullopt when none came within `limit` (the outer optional).
template <class Item>
net::awaitable<std::optional<std::optional<Item>>> next_within(Subscription<Item>& sub,
                                                               std::chrono::milliseconds limit) {
    // The timer uses the coroutine's own executor, so the race below runs on the same executor as
    // the subscription.
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    auto next = sub.next();
    auto timeout = timer.async_wait(net::use_awaitable);
    // The `||` operator completes with whichever operation finishes first and cancels the other.
    // Variant index 0 holds the subscription's result, which is itself an optional that is empty
    // at the end of the stream, so callers can tell a timeout (outer empty) from an ended stream
    // (inner empty).
    auto outcome = co_await (std::move(next) || std::move(timeout));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
}

// Every item up to the end of the stream.
template <class Item>
net::awaitable<std::vector<Item>> drain(Subscription<Item>& sub) {
    // There is no time limit here, so this is only used once the stream is known to end, as after
    // a close.
    std::vector<Item> items;
    for (;;) {
        auto item = co_await sub.next();
        if (!item) break;
        items.push_back(std::move(*item));
    }
    co_return items;
}

class TwsClientTest : public ::testing::Test {
  protected:
    template <class T>
    T run(net::awaitable<T> task) {
        // Blocks the calling thread until the task finishes on the shared pool; tests call this
        // from several `std::async` threads at once.
        return runtime::block_on(pool_, std::move(task));
    }

    Expected<std::shared_ptr<Connection>, ConnectError> try_connect(const std::string& address,
                                                                    std::int32_t client_id = 1100) {
        // Defaults to client id 1100, the id the handshake tests expect to see.
        return run(Connection::connect(pool_.get_executor(), address, client_id));
    }

    std::shared_ptr<Connection> connect(GatewayPeer& peer, std::int32_t client_id = 1100) {
        auto c = try_connect(peer.address(), client_id);
        // The streamed message is evaluated only when the expectation fails, so `error()` is read
        // only on a failed connect. A failure returns nullptr, letting the caller's
        // `ASSERT_TRUE(conn)` stop the test.
        EXPECT_TRUE(c) << c.error().error.message();
        return c ? *c : nullptr;
    }

    template <class Item>
    Subscription<Item> take(Expected<Subscription<Item>, Error> subscribed) {
        // A failed subscribe is recorded here rather than asserted, so the test reports it and
        // continues.
        EXPECT_TRUE(subscribed) << subscribed.error().message();
        return std::move(*subscribed);
    }

    // The next item; fails the test when none comes.
    template <class Item>
    Item next(Subscription<Item>& sub) {
        // Thirty seconds allows for slow machines; a healthy stream answers far sooner.
        auto item = run(next_within(sub, 30000ms));
        EXPECT_TRUE(item && *item) << (item ? "stream ended" : "no item in time");
        // Returns a default-constructed item when nothing came, so the failure is reported here
        // and not through a crash in the caller.
        return item && *item ? std::move(**item) : Item{};
    }

    // True once the stream has ended (without an item before the end).
    template <class Item>
    bool ended(Subscription<Item>& sub) {
        auto item = run(next_within(sub, 30000ms));
        // False both on a timeout and when an item arrives instead of the end, so a stray item
        // after close fails the check.
        return item && !*item;
    }

    // The request id the gateway saw in the latest request of this kind.
    std::int32_t request_id(GatewayPeer& peer, int message_id) {
        // The peer returns the most recent request with this message id, so after several requests
        // of one kind this gives the latest id.
        auto request = peer.wait_request(message_id);
        EXPECT_TRUE(request) << "no message " << message_id;
        // -1 marks either no such request or a request that carries no request id; tests then
        // compare against a value the client would not use.
        return request ? request->request_id().value_or(-1) : -1;
    }

    // Four worker threads let a blocking `run` on one test thread proceed while other threads wait
    // on answers the peer has not yet sent.
    runtime::ThreadPool pool_{4};
};

// ---- connecting --------------------------------------------------------------------------

TEST_F(TwsClientTest, HandshakeOffersTheVersionRangeAndStartsTheApiWithTheClientId) {
    GatewayPeer peer;
    auto conn = connect(peer, 1100);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->is_open());
    // The peer answers with version 178 by default, the top of the offered range, so the client
    // adopts it.
    EXPECT_EQ(conn->server_version(), 178);
    const auto r = peer.record();
    ASSERT_EQ(r.sessions.size(), 1u);
    EXPECT_EQ(r.sessions[0].hello, "v100..178");
    EXPECT_EQ(r.sessions[0].client_id, 1100);
    ASSERT_EQ(r.requests.size(), 1u);
    // START_API is the only request after the handshake: message 71, version 2, the client id, and
    // one empty trailing field.
    EXPECT_EQ(r.requests[0].fields, (Fields{"71", "2", "1100", ""}));

    GatewayPeer old(at_version(140));
    // A negative client id is passed through to the gateway unchanged, as the next check shows.
    auto old_conn = connect(old, -5);
    ASSERT_TRUE(old_conn);
    EXPECT_EQ(old_conn->server_version(), 140);
    EXPECT_EQ(old.record().requests[0].fields, (Fields{"71", "2", "-5", ""}));
}

TEST_F(TwsClientTest, ConnectWaitsForManagedAccountsAsWellAsTheNextValidId) {
    GatewayPeer::Options options;
    // Withholding the managed-accounts message lets the test show that the next valid id alone
    // does not finish connecting.
    options.send_managed_accounts = false;
    GatewayPeer peer(options);
    auto connecting = std::async(std::launch::async, [&] { return try_connect(peer.address()); });
    ASSERT_TRUE(
        peer.wait([](const Record& r) { return !r.sessions.empty() && r.sessions[0].ready; }));
    // Once the peer has sent everything except the accounts, the connect must still be pending;
    // 100ms only bounds how long the test looks.
    EXPECT_EQ(connecting.wait_for(100ms), std::future_status::timeout);
    // Sends message 15 (version 1, two account names) by hand on session 0, which completes the
    // connect.
    ASSERT_TRUE(peer.send_fields(0, {"15", "1", "DU1,DU2"}));
    auto conn = connecting.get();
    ASSERT_TRUE(conn) << conn.error().error.message();
    EXPECT_TRUE((*conn)->is_open());
}

TEST_F(TwsClientTest, RefusedClientIdGivesTheGatewaysCodeAndWording) {
    GatewayPeer::Options options;
    options.refused_client_ids = {1100};
    GatewayPeer peer(options);
    auto refused = try_connect(peer.address(), 1100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.message(), kInUse);
    EXPECT_THAT(refused.error().error.message(), HasSubstr("326"));
    EXPECT_THAT(refused.error().error.message(), HasSubstr("already in use"));
    // The flag lets callers tell a refused id from other connect failures, as the address tests
    // below check with the opposite value.
    EXPECT_TRUE(refused.error().client_id_refused);
    // The client lets go of the refused socket, and the next id gets in on the same gateway.
    EXPECT_TRUE(peer.wait([](const Record& r) { return r.connections_closed == 1; }));
    auto conn = connect(peer, 1101);
    ASSERT_TRUE(conn);
    // Session 1 is the retry, so the gateway saw a second, separate session with the new id.
    EXPECT_EQ(peer.record().sessions[1].client_id, 1101);
}

TEST_F(TwsClientTest, GatewayClosingDuringTheHandshakeIsAnEarlyEof) {
    struct Case {
        const char* what;
        GatewayPeer::Options options;
    };
    GatewayPeer::Options before_version;
    before_version.close_before_version = true;
    GatewayPeer::Options before_ready;
    before_ready.close_before_ready = true;
    GatewayPeer::Options this_id;
    this_id.early_close_client_ids = {1100};
    // Each case closes at a different handshake stage; every one must read as an early EOF with no
    // 326 code, yet still set the refused-id flag.
    for (const auto& c :
         {Case{"before the server version", before_version},
          Case{"before NEXT_VALID_ID", before_ready}, Case{"for this client id", this_id}}) {
        GatewayPeer peer(c.options);
        auto result = try_connect(peer.address(), 1100);
        ASSERT_FALSE(result) << c.what;
        EXPECT_THAT(result.error().error.message(), HasSubstr("early eof")) << c.what;
        EXPECT_THAT(result.error().error.message(), ::testing::Not(HasSubstr("326"))) << c.what;
        EXPECT_TRUE(result.error().client_id_refused) << c.what;
    }
}

TEST_F(TwsClientTest, ConnectErrorsNameWhatFailed) {
    // A port with nothing listening gives a quick "Connection refused" in the first case.
    const auto port = std::to_string(testing::closed_port());
    struct Case {
        std::string address;
        std::string text;
    };
    // The cases cover, in order: a refused TCP connect, two names that cannot resolve, a missing
    // port, an empty host, a non-numeric port, ports outside 1..65535 (0 and 65536), and an empty
    // port; none may look like an early EOF or a refused id.
    const Case cases[] = {
        {"127.0.0.1:" + port,
         "cannot connect to the gateway at 127.0.0.1:" + port + ": Connection refused"},
        {"no-such-host.invalid:4001", "cannot resolve gateway host \"no-such-host.invalid\""},
        {"not an address:4001", "cannot resolve gateway host \"not an address\""},
        {"127.0.0.1", "invalid gateway address \"127.0.0.1\": expected host:port"},
        {":4001", "invalid gateway address \":4001\": no host"},
        {"127.0.0.1:http", "invalid port in gateway address \"127.0.0.1:http\""},
        {"127.0.0.1:0", "invalid port in gateway address"},
        {"127.0.0.1:65536", "invalid port in gateway address"},
        {"127.0.0.1:", "invalid port in gateway address"},
    };
    for (const auto& c : cases) {
        auto result = try_connect(c.address);
        ASSERT_FALSE(result) << c.address;
        EXPECT_THAT(result.error().error.message(), HasSubstr(c.text));
        EXPECT_THAT(result.error().error.message(), ::testing::Not(HasSubstr("early eof")));
        EXPECT_FALSE(result.error().client_id_refused) << c.address;
    }
}

TEST_F(TwsClientTest, FarmNoticesAfterConnectAreLoggedAtDebugOnly) {
    // Captures the client's log output for the whole test so the notice lines can be searched
    // afterwards.
    testing::LogCapture log;
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    // Any request after connect orders the notices before its answer.
    auto details = std::async(std::launch::async,
                              [&] { return run(conn->contract_details(stock_contract("ABAT"))); });
    // Message 9 is the contract-details request; answering it with only an end completes the round
    // trip with no records.
    const auto id = request_id(peer, 9);
    ASSERT_TRUE(peer.send_contract_data_end(0, id));
    // The peer sends the farm notices before this answer, so by the time the details come back
    // every notice has been logged.
    ASSERT_TRUE(details.get());
    const auto text = log.text();
    for (const char* code : {"[2104]", "[2106]", "[2158]"})
        EXPECT_THAT(text, HasSubstr(std::string("DEBUG ladderscope::tws: TWS gateway message for "
                                                "id -1: ") +
                                    code));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(" WARN ")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("ERROR")));
}

// ---- requests on the wire ------------------------------------------------------------------

TEST_F(TwsClientTest, RequestsAndCancelsCarryTheirExactFieldsAtVersion178) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    {
        auto depth = take(run(conn->market_depth(stock_contract("ABAT"), 10, true)));
        const auto id = std::to_string(request_id(peer, 10));
        // Depth at version 178 is message 10, version 5, then 10 rows, the smart-depth flag "1"
        // and an empty trailing field: 18 fields in all.
        EXPECT_EQ(peer.wait_request(10)->fields,
                  concat({{"10", "5", id, "0", "ABAT", "STK", "", "", "", "", "SMART", "", "USD",
                           "", "", "10", "1", ""}}));
        auto trades = take(run(conn->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false)));
        const auto tid = std::to_string(request_id(peer, 97));
        EXPECT_EQ(peer.wait_request(97)->fields,
                  concat({{"97", tid}, contract_fields("ABAT"), {"AllLast", "0", "0"}}));
        auto market = take(run(conn->market_data(stock_contract("ABAT"), "233", false, false)));
        const auto mid = std::to_string(request_id(peer, 1));
        EXPECT_EQ(peer.wait_request(1)->fields,
                  concat({{"1", "11", mid}, contract_fields("ABAT"), {"0", "233", "0", "0", ""}}));
        EXPECT_NE(id, tid);
        EXPECT_NE(tid, mid);
    }
    // Released: each cancelled once.
    EXPECT_EQ(peer.wait_request(11)->fields[3], "1");
    ASSERT_TRUE(peer.wait_request(98));
    ASSERT_TRUE(peer.wait_request(2));
    const auto r = peer.record();
    // Exactly one depth cancel shows that releasing a subscription sends its cancel only once.
    EXPECT_EQ(r.count(11), 1u);
    auto by_id = [&](int message) { return peer.wait_request(message)->fields; };
    // `request_id(peer, 10)` still returns the depth request's id, since no later message-10
    // request was made.
    EXPECT_EQ(by_id(11), (Fields{"11", "1", std::to_string(request_id(peer, 10)), "1"}));
    EXPECT_EQ(by_id(98), (Fields{"98", std::to_string(request_id(peer, 97))}));
    EXPECT_EQ(by_id(2), (Fields{"2", "2", std::to_string(request_id(peer, 1))}));

    auto details = std::async(std::launch::async,
                              [&] { return run(conn->contract_details(stock_contract("ABAT"))); });
    const auto did = request_id(peer, 9);
    EXPECT_EQ(
        peer.wait_request(9)->fields,
        concat({{"9", "8", std::to_string(did)}, contract_fields("ABAT"), {"0", "", "", ""}}));
    ASSERT_TRUE(peer.send_contract_data_end(0, did));
    EXPECT_TRUE(details.get());
}

TEST_F(TwsClientTest, OlderGatewaysGetTheirOwnFieldsOrAClientSideRefusal) {
    GatewayPeer peer(at_version(140));
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    // Version 140 is below 146, so smart depth is refused in the client with a message naming both
    // versions.
    auto smart = run(conn->market_depth(stock_contract("ABAT"), 10, true));
    ASSERT_FALSE(smart);
    EXPECT_EQ(smart.error().message(), "server version 146 required, got 140: SMART depth");

    auto plain = take(run(conn->market_depth(stock_contract("ABAT"), 5, false)));
    const auto id = std::to_string(request_id(peer, 10));
    // The older depth form has one fewer field after the exchange and no smart-depth flag: 16
    // fields, with 5 rows.
    EXPECT_EQ(peer.wait_request(10)->fields, (Fields{"10", "5", id, "0", "ABAT", "STK", "", "", "",
                                                     "", "SMART", "USD", "", "", "5", ""}));
    auto trades = take(run(conn->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false)));
    const auto tid = std::to_string(request_id(peer, 97));
    EXPECT_EQ(peer.wait_request(97)->fields,
              concat({{"97", tid}, contract_fields("ABAT"), {"AllLast", "0", "0"}}));
    auto details = std::async(std::launch::async,
                              [&] { return run(conn->contract_details(stock_contract("ABAT"))); });
    const auto did = request_id(peer, 9);
    EXPECT_EQ(peer.wait_request(9)->fields,
              concat({{"9", "8", std::to_string(did)}, contract_fields("ABAT"), {"0", "", ""}}));
    ASSERT_TRUE(peer.send_contract_data_end(0, did));
    EXPECT_TRUE(details.get());
    // The refused request never reached the gateway.
    EXPECT_EQ(peer.record().count(10), 1u);

    GatewayPeer older(at_version(136));
    auto old_conn = connect(older);
    ASSERT_TRUE(old_conn);
    auto refused = run(old_conn->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "server version 137 required, got 136: tick-by-tick data");
    // Tick-by-tick needs 137, so at 136 nothing but START_API reaches the gateway.
    EXPECT_EQ(older.record().requests.size(), 1u);  // START_API only
}

// ---- items ---------------------------------------------------------------------------------

TEST_F(TwsClientTest, DepthDeliversRowsNoticesAndErrorsInOrder) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    auto depth = take(run(conn->market_depth(stock_contract("ABAT"), 10, true)));
    const auto id = request_id(peer, 10);
    // Sends a plain depth row at position 3, operation 1, side 1, price 12.34 and size 200.
    ASSERT_TRUE(peer.send_depth(0, id, 3, 1, 1, 12.34, 200));
    ASSERT_TRUE(peer.send_depth_l2(0, id, 0, "NSDQ", 0, 0, 12.5, 0.5, true));
    // Codes 2100 through 2199 become `Notice` items, while 2200 and 317 become `ItemError`s whose
    // text is "[code] message".
    ASSERT_TRUE(peer.send_error(0, id, 2152, "Exchanges - Depth: IEX; Top: BYX"));
    ASSERT_TRUE(peer.send_error(0, id, 2100, "lower bound"));
    ASSERT_TRUE(peer.send_error(0, id, 2199, "upper bound"));
    ASSERT_TRUE(peer.send_error(0, id, 2200, "just above"));
    ASSERT_TRUE(peer.send_error(0, id, 317, "Market depth data has been RESET."));
    // Field 6, counting from zero (after "12", "1", id, "1", "0", "1"), holds the price "abc",
    // which cannot be decoded; the error names that field.
    ASSERT_TRUE(peer.send_fields(0, {"12", "1", std::to_string(id), "1", "0", "1", "abc", "5"}));
    ASSERT_TRUE(peer.send_depth(0, id, 4, 2, 0, 12.0, 0));

    auto row = std::get<DepthRow>(next(depth));
    EXPECT_EQ(std::tie(row.position, row.operation, row.side, row.price, row.size),
              std::make_tuple(3, 1, 1, 12.34, 200.0));
    auto l2 = std::get<L2DepthRow>(next(depth));
    EXPECT_EQ(std::tie(l2.position, l2.market_maker, l2.operation, l2.side, l2.price, l2.size,
                       l2.smart_depth),
              std::make_tuple(0, "NSDQ", 0, 0, 12.5, 0.5, true));
    for (auto [code, text] : {std::pair{2152, "Exchanges - Depth: IEX; Top: BYX"},
                              std::pair{2100, "lower bound"}, std::pair{2199, "upper bound"}}) {
        auto notice = std::get<Notice>(next(depth));
        EXPECT_EQ(notice.code, code);
        EXPECT_EQ(notice.message, text);
    }
    EXPECT_EQ(std::get<ItemError>(next(depth)).text, "[2200] just above");
    EXPECT_EQ(std::get<ItemError>(next(depth)).text, "[317] Market depth data has been RESET.");
    EXPECT_EQ(std::get<ItemError>(next(depth)).text,
              "cannot decode MARKET_DEPTH: invalid price \"abc\" (field 6)");
    // A decode error on one item does not end the subscription or the connection.
    EXPECT_EQ(std::get<DepthRow>(next(depth)).position, 4);  // the stream goes on
    EXPECT_TRUE(conn->is_open());
}

TEST_F(TwsClientTest, TradesCarryUtcTimeAndEveryGatewayMessageIsAnError) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    auto trades = take(run(conn->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false)));
    const auto id = request_id(peer, 97);
    using namespace std::chrono;
    // The fixed instant is sent as seconds since the epoch and must come back as the same UTC
    // `sys_seconds`.
    const sys_seconds at =
        sys_days(year(2024) / January / 16) + hours(14) + minutes(30) + seconds(5);
    ASSERT_TRUE(
        peer.send_trade(0, id, 2, at.time_since_epoch().count(), 187.25, 100, 2, "NSDQ", "@ I"));
    // Unlike depth, tick-by-tick turns every gateway message into an `ItemError`, even 2106, which
    // depth would report as a notice.
    ASSERT_TRUE(peer.send_error(0, id, 10189, "Failed to request tick-by-tick data"));
    ASSERT_TRUE(peer.send_error(0, id, 2106, "HMDS data farm connection is OK"));
    ASSERT_TRUE(peer.send_trade(0, id, 1, 0, 1.5, 0.5, 1, "", ""));

    auto trade = std::get<Trade>(next(trades));
    EXPECT_EQ(trade.time, at);
    // The hour comes out as 14, so the client applies no local time-zone shift.
    EXPECT_EQ(hh_mm_ss(trade.time - floor<days>(trade.time)).hours(), hours(14));
    EXPECT_EQ(std::tie(trade.tick_type, trade.price, trade.size, trade.past_limit, trade.unreported,
                       trade.exchange, trade.special_conditions),
              std::make_tuple(2, 187.25, 100.0, false, true, "NSDQ", "@ I"));
    EXPECT_EQ(std::get<ItemError>(next(trades)).text,
              "[10189] Failed to request tick-by-tick data");
    EXPECT_EQ(std::get<ItemError>(next(trades)).text, "[2106] HMDS data farm connection is OK");
    auto midnight = std::get<Trade>(next(trades));
    // A time of 0 becomes the epoch, and an empty exchange stays empty.
    EXPECT_EQ(midnight.time, sys_seconds{});
    EXPECT_TRUE(midnight.past_limit);
    EXPECT_EQ(midnight.exchange, "");
}

TEST_F(TwsClientTest, MarketDataDeliversTicksAndGatewayMessagesAsNotices) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    auto ticks = take(run(conn->market_data(stock_contract("ABAT"), "233", false, false)));
    const auto id = request_id(peer, 1);
    ASSERT_TRUE(peer.send_tick_price(0, id, 4, 187.25, 300, 1));
    ASSERT_TRUE(peer.send_tick_size(0, id, 8, 7.5));
    ASSERT_TRUE(peer.send_tick_string(0, id, 48, "701.28;1;1700000000000;9000;701.46918464;true"));
    ASSERT_TRUE(peer.send_tick_generic(0, id, 49, 0));
    // For market data, 354 and 10167 arrive as `Notice` items, not errors.
    ASSERT_TRUE(peer.send_error(0, id, 354, "Requested market data is not subscribed."));
    ASSERT_TRUE(peer.send_error(0, id, 10167, "Displaying delayed market data."));
    // A TICK_SIZE (message 2, version 6) whose size field holds "lots" gives a decode error item.
    ASSERT_TRUE(peer.send_fields(0, {"2", "6", std::to_string(id), "8", "lots"}));

    auto price = std::get<PriceTick>(next(ticks));
    EXPECT_EQ(std::tie(price.tick_type, price.price, price.size, price.attr_mask),
              std::make_tuple(4, 187.25, 300.0, 1));
    auto size = std::get<SizeTick>(next(ticks));
    EXPECT_EQ(std::tie(size.tick_type, size.size), std::make_tuple(8, 7.5));
    auto text = std::get<StringTick>(next(ticks));
    EXPECT_EQ(std::tie(text.tick_type, text.value),
              std::make_tuple(48, "701.28;1;1700000000000;9000;701.46918464;true"));
    auto generic = std::get<GenericTick>(next(ticks));
    EXPECT_EQ(std::tie(generic.tick_type, generic.value), std::make_tuple(49, 0.0));
    auto refused = std::get<Notice>(next(ticks));
    EXPECT_EQ(std::tie(refused.code, refused.message),
              std::make_tuple(354, "Requested market data is not subscribed."));
    EXPECT_EQ(std::get<Notice>(next(ticks)).code, 10167);
    EXPECT_THAT(std::get<ItemError>(next(ticks)).text, HasSubstr("cannot decode TICK_SIZE"));
}

TEST_F(TwsClientTest, ContractDetailsGivesEveryRecordOrTheRefusal) {
    // Each version gets its own peer and connection, so the check covers the decoding of records
    // for all four.
    for (int version : {178, 163, 162, 120}) {
        GatewayPeer peer(at_version(version));
        auto conn = connect(peer);
        ASSERT_TRUE(conn);
        for (std::size_t n : {0u, 1u, 2u}) {
            auto details = std::async(std::launch::async, [&] {
                return run(conn->contract_details(stock_contract("ABAT")));
            });
            // Each inner iteration adds one details request, so the n-th waits until n + 1 have
            // been seen.
            ASSERT_TRUE(peer.wait([&](const Record& r) { return r.count(9) == n + 1; }));
            const auto id = *peer.wait_request(9)->request_id();
            // A notice about the request does not end it.
            ASSERT_TRUE(peer.send_error(0, id, 2107, "HMDS data farm connection is inactive"));
            for (std::size_t i = 0; i < n; ++i) {
                GatewayPeer::ContractRecord record;
                record.long_name = "American Battery " + std::to_string(i);
                // Only the first record has an industry, so an empty string must also decode as
                // empty.
                record.industry = i == 0 ? "Industrial" : "";
                record.category = "Environmental Control";
                record.con_id = 531458914 + static_cast<std::int32_t>(i);
                record.sec_ids = {{"ISIN", "US02451V3096"}};
                ASSERT_TRUE(peer.send_contract_data(0, id, record));
            }
            ASSERT_TRUE(peer.send_contract_data_end(0, id));
            auto result = details.get();
            ASSERT_TRUE(result) << result.error().message();
            ASSERT_EQ(result->size(), n) << version;
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ((*result)[i].long_name, "American Battery " + std::to_string(i));
                EXPECT_EQ((*result)[i].industry, i == 0 ? "Industrial" : "");
                EXPECT_EQ((*result)[i].category, "Environmental Control");
                EXPECT_EQ((*result)[i].contract.con_id, 531458914 + static_cast<int>(i));
            }
        }
        auto refused = std::async(std::launch::async, [&] {
            return run(conn->contract_details(stock_contract("NOPE")));
        });
        // Three earlier requests were made for n = 0, 1 and 2, so the refused request is the
        // fourth.
        ASSERT_TRUE(peer.wait([&](const Record& r) { return r.count(9) == 4; }));
        ASSERT_TRUE(peer.send_error(0, *peer.wait_request(9)->request_id(), 200,
                                    "No security definition has been found for the request"));
        auto result = refused.get();
        ASSERT_FALSE(result);
        // Error 200 fails the whole request, with the message formatted as "[code] text".
        EXPECT_EQ(result.error().message(),
                  "[200] No security definition has been found for the request");
    }
}

TEST_F(TwsClientTest, AnEndlessContractDetailsAnswerFailsAtTheCapAndTheConnectionGoesOn) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    auto endless = std::async(std::launch::async,
                              [&] { return run(conn->contract_details(stock_contract("ABAT"))); });
    const auto id = request_id(peer, 9);
    GatewayPeer::ContractRecord record;
    record.long_name = "American Battery Technology";
    // Well past the cap, and never an end.
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(peer.send_contract_data(0, id, record));
    if (endless.wait_for(30s) != std::future_status::ready) {
        // Without this end the blocked request would never return and the future's destructor
        // would hang the test.
        ASSERT_TRUE(peer.send_contract_data_end(0, id));  // lets the request finish
        FAIL() << "the request collected records without end";
    }
    auto failed = endless.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "contract details answer exceeds 1000 records");
    // A late end for the failed request is no answer to the next one.
    ASSERT_TRUE(peer.send_contract_data_end(0, id));

    auto next = std::async(std::launch::async,
                           [&] { return run(conn->contract_details(stock_contract("ABAT"))); });
    // The second details request is the second message-9 request; its new id must be answered
    // normally.
    ASSERT_TRUE(peer.wait([&](const Record& r) { return r.count(9) == 2; }));
    const auto next_id = *peer.wait_request(9)->request_id();
    ASSERT_TRUE(peer.send_contract_data(0, next_id, record));
    ASSERT_TRUE(peer.send_contract_data_end(0, next_id));
    auto answered = next.get();
    ASSERT_TRUE(answered) << answered.error().message();
    ASSERT_EQ(answered->size(), 1u);
    EXPECT_EQ(answered->front().long_name, "American Battery Technology");
    EXPECT_TRUE(conn->is_open());
}

TEST_F(TwsClientTest, ASubscriptionHoldsEverythingUntilTheConsumerTakesIt) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    auto depth = take(run(conn->market_depth(stock_contract("ABAT"), 10, true)));
    const auto id = request_id(peer, 10);
    auto details = std::async(std::launch::async,
                              [&] { return run(conn->contract_details(stock_contract("ABAT"))); });
    const auto did = request_id(peer, 9);
    // 5000 rows, all written to the socket at once, test that the subscription holds every row
    // until the consumer asks for it.
    constexpr int kRows = 5000;
    std::string burst;
    for (int i = 0; i < kRows; ++i)
        burst +=
            frame_of({"12", "1", std::to_string(id), std::to_string(i), "0", "1", "1.5", "100"});
    ASSERT_TRUE(peer.send_raw(0, burst));
    // The end is written after the burst, so when details returns every row has already been
    // routed to the depth subscription.
    ASSERT_TRUE(peer.send_contract_data_end(0, did));
    // The answer came after every row, so each row is held by now; then the gateway goes.
    ASSERT_TRUE(details.get());
    // Closing the socket before draining shows that buffered rows survive the connection ending,
    // and that the drain then stops at the end of the stream.
    peer.close_connection(0);
    ASSERT_TRUE(testing::eventually([&] { return !conn->is_open(); }));
    auto rows = run(drain(depth));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    // Rows come back in the order they were sent: position i is the i-th row.
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(std::get<DepthRow>(rows[i]).position, i);
}

// ---- lifecycle -----------------------------------------------------------------------------

TEST_F(TwsClientTest, CloseEndsEveryStreamAndFailsPendingRequests) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    auto depth = take(run(conn->market_depth(stock_contract("ABAT"), 10, true)));
    auto trades = take(run(conn->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false)));
    auto ticks = take(run(conn->market_data(stock_contract("ABAT"), "233", false, false)));
    const auto id = request_id(peer, 10);
    ASSERT_TRUE(peer.send_depth(0, id, 1, 0, 1, 10.0, 100));
    auto details = std::async(std::launch::async,
                              [&] { return run(conn->contract_details(stock_contract("ABAT"))); });
    // Waiting for the request ensures the details call is pending on the connection when it
    // closes.
    ASSERT_TRUE(peer.wait_request(9));
    EXPECT_EQ(std::get<DepthRow>(next(depth)).position, 1);

    conn->close();
    EXPECT_FALSE(conn->is_open());
    EXPECT_TRUE(ended(depth));
    EXPECT_TRUE(ended(trades));
    EXPECT_TRUE(ended(ticks));
    // A second `ended` on the same subscription must again report the end, not block or yield an
    // item.
    EXPECT_TRUE(ended(depth));  // and stays ended
    auto failed = details.get();
    ASSERT_FALSE(failed);
    // A pending request fails with "connection closed" when the client closes itself.
    EXPECT_EQ(failed.error().message(), "connection closed");
    EXPECT_TRUE(peer.wait([](const Record& r) { return r.connections_closed == 1; }));

    // A second close has no effect, and new requests fail at once with the same message.
    conn->close();  // again: nothing happens
    auto late = run(conn->market_depth(stock_contract("ABAT"), 10, true));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "connection closed");
    auto late_details = run(conn->contract_details(stock_contract("ABAT")));
    ASSERT_FALSE(late_details);
}

TEST_F(TwsClientTest, GatewayClosingTheSocketEndsStreamsAndFailsRequests) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    auto depth = take(run(conn->market_depth(stock_contract("ABAT"), 10, true)));
    auto trades = take(run(conn->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false)));
    auto details = std::async(std::launch::async,
                              [&] { return run(conn->contract_details(stock_contract("ABAT"))); });
    ASSERT_TRUE(peer.wait_request(9));
    ASSERT_TRUE(peer.send_depth(0, request_id(peer, 10), 2, 0, 0, 10.0, 100));
    peer.close_connection(0);
    // The row sent before the close still reaches the consumer before the stream ends.
    EXPECT_EQ(std::get<DepthRow>(next(depth)).position, 2);  // what came before the end
    EXPECT_TRUE(ended(depth));
    EXPECT_TRUE(ended(trades));
    auto failed = details.get();
    ASSERT_FALSE(failed);
    // A close by the peer gives a different message from a local close, and later requests fail
    // with it too.
    EXPECT_EQ(failed.error().message(), "gateway closed the connection");
    EXPECT_FALSE(conn->is_open());
    auto late = run(conn->market_data(stock_contract("ABAT"), "233", false, false));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "gateway closed the connection");
}

TEST_F(TwsClientTest, MalformedFramesCloseTheConnectionAndUnknownMessagesDoNot) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each case sends bytes after a working frame; their labels name the framing fault, and each
    // fault must close the connection.
    const Case cases[] = {
        {"length above the limit", std::string("\x01\0\0\0", 4)},
        {"body without its final NUL", std::string("\0\0\0\x03"
                                                   "9\0"
                                                   "1",
                                                   7)},
        {"empty body", std::string("\0\0\0\0", 4)},
    };
    for (const auto& c : cases) {
        GatewayPeer peer;
        auto conn = connect(peer);
        ASSERT_TRUE(conn);
        auto depth = take(run(conn->market_depth(stock_contract("ABAT"), 10, true)));
        const auto id = request_id(peer, 10);
        // An unknown message id and a non-numeric one are skipped without closing the connection;
        // the depth row after them still arrives.
        ASSERT_TRUE(peer.send_fields(0, {"999", "1", std::to_string(id), "x"}));
        ASSERT_TRUE(peer.send_fields(0, {"abc"}));
        ASSERT_TRUE(peer.send_depth(0, id, 7, 0, 1, 1.0, 1));
        EXPECT_EQ(std::get<DepthRow>(next(depth)).position, 7) << c.what;
        EXPECT_TRUE(conn->is_open());
        ASSERT_TRUE(peer.send_raw(0, c.bytes));
        // A malformed frame ends the subscription and closes the socket, which the peer counts as
        // one closed connection.
        EXPECT_TRUE(ended(depth)) << c.what;
        EXPECT_FALSE(conn->is_open()) << c.what;
        EXPECT_TRUE(peer.wait([](const Record& r) { return r.connections_closed == 1; })) << c.what;
    }
}

TEST_F(TwsClientTest, ReleasingASubscriptionCancelsItOnceWhileTheConnectionIsOpen) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    auto first = take(run(conn->market_depth(stock_contract("ABAT"), 10, true)));
    const auto first_id = request_id(peer, 10);
    auto second = take(run(conn->market_depth(stock_contract("ABAT"), 10, true)));
    // Waiting for two message-10 requests ensures `request_id` below reads the second
    // subscription's id.
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.count(10) == 2; }));
    const auto second_id = request_id(peer, 10);
    {
        // Moves hand the subscription on; assigning over one releases what it held.
        auto moved = std::move(first);
        auto other = std::move(second);
        // Assigning over `moved` releases the first subscription it held, so a cancel for
        // `first_id` goes out before the scope ends.
        moved = std::move(other);
        auto cancel = peer.wait_request(11);
        ASSERT_TRUE(cancel);
        EXPECT_EQ(cancel->request_id(), first_id);
    }
    // Leaving the scope destroys `moved`, now holding the second subscription, which sends the
    // second cancel; `other` was moved from and sends none.
    auto cancels = peer.wait_requests(11, 2);
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[1].request_id(), second_id);
    // Moved-from ends are empty: they end at once and cancel nothing.
    EXPECT_TRUE(ended(first));

    // Anything a released request still gets from the gateway is dropped.
    ASSERT_TRUE(peer.send_depth(0, first_id, 1, 0, 1, 1.0, 1));
    auto details = std::async(std::launch::async,
                              [&] { return run(conn->contract_details(stock_contract("ABAT"))); });
    ASSERT_TRUE(peer.send_contract_data_end(0, request_id(peer, 9)));
    ASSERT_TRUE(details.get());
    // Still two cancels: dropping the late row sends nothing more.
    EXPECT_EQ(peer.record().count(11), 2u);
    EXPECT_TRUE(conn->is_open());
}

TEST_F(TwsClientTest, ReleasingAfterTheCloseCancelsNothing) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    // Holding the subscriptions in optionals lets the test release them at chosen points, before
    // and after the connection is destroyed.
    std::optional<Subscription<DepthItem>> depth =
        take(run(conn->market_depth(stock_contract("ABAT"), 10, true)));
    std::optional<Subscription<TradeItem>> trades =
        take(run(conn->tick_by_tick(stock_contract("ABAT"), "AllLast", 0, false)));
    ASSERT_TRUE(peer.wait_request(97));
    conn->close();
    // Released after close, so no depth cancel (message 11) may be sent.
    depth.reset();
    ASSERT_TRUE(peer.wait([](const Record& r) { return r.connections_closed == 1; }));
    // A subscription may outlive the connection object itself.
    conn.reset();
    trades.reset();
    const auto r = peer.record();
    EXPECT_EQ(r.count(11), 0u);
    EXPECT_EQ(r.count(98), 0u);
}

TEST_F(TwsClientTest, SeveralTasksShareOneConnectionAtOnce) {
    GatewayPeer peer;
    auto conn = connect(peer);
    ASSERT_TRUE(conn);
    constexpr int kTasks = 8;
    struct Outcome {
        std::string long_name;
        double price = 0;
        bool ended = false;
    };
    // Each task makes its own depth and details requests for a distinct symbol, then reads one row
    // and waits for its stream to end.
    auto task = [&](int i) -> Outcome {
        const std::string symbol = "SYM" + std::to_string(i);
        Outcome out;
        auto depth = run(conn->market_depth(stock_contract(symbol), 10, true));
        auto details = run(conn->contract_details(stock_contract(symbol)));
        if (!depth || !details || details->size() != 1) return out;
        out.long_name = details->front().long_name;
        auto row = run(next_within(*depth, 30000ms));
        if (row && *row) out.price = std::get<DepthRow>(**row).price;
        out.ended = ended(*depth);
        return out;
    };
    std::vector<std::future<Outcome>> outcomes;
    for (int i = 0; i < kTasks; ++i) outcomes.push_back(std::async(std::launch::async, task, i));

    // Answer each request by the symbol it names.
    auto depth_requests = peer.wait_requests(10, kTasks);
    auto detail_requests = peer.wait_requests(9, kTasks);
    ASSERT_EQ(depth_requests.size(), static_cast<std::size_t>(kTasks));
    ASSERT_EQ(detail_requests.size(), static_cast<std::size_t>(kTasks));
    for (const auto& request : detail_requests) {
        // A details request has 19 fields, with the symbol at index 4 after "9", "8", the id and
        // "0"; 19 fields means no two tasks' requests were interleaved.
        ASSERT_EQ(request.fields.size(), 19u);  // every request arrived whole
        GatewayPeer::ContractRecord record;
        record.symbol = request.fields[4];
        record.long_name = "Long " + request.fields[4];
        ASSERT_TRUE(peer.send_contract_data(0, *request.request_id(), record));
        ASSERT_TRUE(peer.send_contract_data_end(0, *request.request_id()));
    }
    for (const auto& request : depth_requests) {
        ASSERT_EQ(request.fields.size(), 18u);
        // The price is derived from the symbol: "SYM5" gives 5 + 0.25 = 5.25, so each task can
        // check that it got its own row.
        const double price = std::stoi(request.fields[4].substr(3)) + 0.25;
        ASSERT_TRUE(peer.send_depth(0, *request.request_id(), 0, 0, 1, price, 100));
    }
    // A last answer comes after every row, so every row is routed before the close.
    auto marker = std::async(std::launch::async,
                             [&] { return run(conn->contract_details(stock_contract("LAST"))); });
    // The marker is the ninth details request (8 tasks plus 1), so waiting for that count ensures
    // its id is the one read next.
    ASSERT_TRUE(peer.wait([&](const Record& r) { return r.count(9) == kTasks + 1; }));
    ASSERT_TRUE(peer.send_contract_data_end(0, request_id(peer, 9)));
    ASSERT_TRUE(marker.get());
    // Every task now waits for its stream to end; one close ends them all.
    conn->close();
    for (int i = 0; i < kTasks; ++i) {
        auto out = outcomes[i].get();
        EXPECT_EQ(out.long_name, "Long SYM" + std::to_string(i));
        EXPECT_EQ(out.price, i + 0.25);
        EXPECT_TRUE(out.ended);
    }
}

}  // namespace
}  // namespace ladderscope::tws
