/*
 * Tests how the gateway address is built, and tests connect_ibkr, which connects to a scripted
 * gateway peer and returns a feed handle. The handle holds depth, trade, volume and
 * contract-summary receivers together with a shared connected flag. The fixture drives each pass
 * by creating a watch channel for shutdown, running connect_ibkr to completion on the pool and
 * ending the pass by sending true on the watch and dropping its sender. Tests cover the first
 * successful connect and the three subscriptions it starts, and the one-shot contract-details
 * summary. They also cover what does and does not end a pass, the walk through client ids 1100
 * onward while the gateway answers that an id is in use, and how refusals are told apart from
 * other errors.
 */
#include "ibkr_client/ibkr_client.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ibkr/broker_test_support.hpp"
#include "ibkr/connect.hpp"

namespace ladderscope::ibkr_client {
namespace {

using testing::count_of;
using testing::ended;
using testing::eventually;
using testing::GatewayPeer;
using ::testing::HasSubstr;
using testing::next_value;
using ::testing::Not;

// TWS API outgoing message codes under which the gateway peer records each request.
constexpr int kReqMktData = 1;
constexpr int kReqContractData = 9;
constexpr int kReqMktDepth = 10;
constexpr int kReqTickByTick = 97;

TEST(GatewayAddress, UsesTheHostAndPortOrTheirDefaults) {
    const struct {
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::string address;
    } cases[] = {
        {std::nullopt, std::nullopt, "127.0.0.1:4001"},
        {"10.0.0.5", std::nullopt, "10.0.0.5:4001"},
        {std::nullopt, 7497, "127.0.0.1:7497"},
        {" gw.example ", 4002, " gw.example :4002"},
    };
    for (const auto& c : cases) {
        args::Args args;
        args.host = c.host;
        args.port = c.port;
        EXPECT_EQ(ibkr::gateway_address(args), c.address);
    }
}

// Points the arguments at the scripted gateway's loopback port. A derived fixture can change the
// peer's options before it starts.
class ConnectIbkrTest : public testing::BrokerTest {
  protected:
    explicit ConnectIbkrTest(GatewayPeer::Options options = {}) : BrokerTest(std::move(options)) {
        args_.host = "127.0.0.1";
        args_.port = gateway_.port();
    }
    // The pass is ended here as well, so a test that stops early still releases its connection
    // before the base fixture's pool is destroyed.
    ~ConnectIbkrTest() override { end_pass(); }

    // Each call makes a new shutdown watch starting at false and replaces the previous sender, so
    // every pass has its own. The call blocks until connect_ibkr either yields a feed or fails.
    Expected<pass::IbkrFeedHandle, Error> connect_pass() {
        auto [tx, rx] = runtime::make_watch(false);
        shutdown_tx_ = std::move(tx);
        return runtime::block_on(pool_, connect_ibkr("ABAT", args_, std::move(rx), false));
    }

    // Sending true and then dropping the sender each end a pass on their own, as the tests below
    // show; this function does both.
    void end_pass() {
        shutdown_tx_.send(true);
        { auto gone = std::move(shutdown_tx_); }
    }

    std::string address() const { return gateway_.address(); }

    args::Args args_;
    runtime::WatchSender<bool> shutdown_tx_;
};

// Everything a pass holds must end with it, before the pool goes.
void expect_ends(pass::IbkrFeedHandle& feed) {
    // Drains any depth updates still buffered, without waiting, so the check below sees the end of
    // the channel rather than a queued value.
    while (next_value(feed.depth_rx, std::chrono::milliseconds(0))) {
    }
    EXPECT_TRUE(ended(feed.depth_rx));
    EXPECT_TRUE(ended(feed.trade_rx));
    EXPECT_TRUE(ended(feed.volume_rx));
    EXPECT_TRUE(ended(feed.contract_rx));
}

// Only the first contract record feeds the summary; the second one, "OTHER", must show up neither
// in the summary nor in the log.
TEST_F(ConnectIbkrTest, AFreeIdConnectsAndStartsTheFiveTasks) {
    GatewayPeer::ContractRecord first;
    first.long_name = "AMERICAN BATTERY TECHNOLOGY";
    first.industry = "Industrial";
    first.category = "";
    GatewayPeer::ContractRecord second;
    second.long_name = "OTHER";

    // The first attempt uses client id 1100. With no refusal, the plain "Connected to" line is
    // logged.
    auto feed = connect_pass();
    ASSERT_TRUE(feed) << feed.error().message();
    EXPECT_TRUE(feed->connected->load());

    const std::string lines = log();
    const std::vector<std::string> expected = {
        " INFO ladderscope::ibkr: Connecting to IBKR at " + address() + " (client_id=1100)\n",
        " INFO ladderscope::ibkr: Connected to IBKR at " + address() + "\n",
        " INFO ladderscope::ibkr: Subscribing to market depth for ABAT (10 rows, "
        "smart_depth=true)\n",
        " INFO ladderscope::ibkr: Subscribing to tick-by-tick trades for ABAT\n",
        " INFO ladderscope::ibkr: Subscribing to RT Volume for ABAT\n",
    };
    ASSERT_TRUE(testing::has_in_order(lines, expected));

    // Each of the three data subscriptions sends its request to the gateway.
    for (int message : {kReqMktDepth, kReqTickByTick, kReqMktData}) {
        EXPECT_TRUE(gateway_.wait_request(message)) << message;
    }
    // The contract-details task sends one optional summary and then ends its channel.
    const std::int32_t details = request_id(kReqContractData);
    ASSERT_TRUE(gateway_.send_contract_data(0, details, first));
    ASSERT_TRUE(gateway_.send_contract_data(0, details, second));
    ASSERT_TRUE(gateway_.send_contract_data_end(0, details));
    auto summary = next_value(feed->contract_rx);
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ((*summary)->long_name, "AMERICAN BATTERY TECHNOLOGY");
    EXPECT_EQ((*summary)->industry, "Industrial");
    EXPECT_EQ((*summary)->category, "");
    EXPECT_TRUE(ended(feed->contract_rx));
    // An empty category still leaves the " / " separator, so the line ends in "Industrial / ".
    EXPECT_THAT(log(), HasSubstr(" INFO ladderscope::ibkr: ABAT: AMERICAN BATTERY TECHNOLOGY | "
                                 "Industrial / \n"));
    EXPECT_THAT(log(), Not(HasSubstr("OTHER")));

    // The end of the pass closes the connection, and with it every data task.
    end_pass();
    // The peer counts closed connections, so this waits for the pass's single connection to go.
    ASSERT_TRUE(
        gateway_.wait([](const GatewayPeer::Record& r) { return r.connections_closed == 1; }));
    expect_ends(*feed);
    EXPECT_FALSE(feed->connected->load());
    // The holder writes its line just after closing the connection, on its own thread.
    ASSERT_TRUE(log_has("IBKR direct connection released for ABAT\n"));
    const std::string after = log();
    // The holder logs the release exactly once.
    EXPECT_EQ(count_of(after,
                       " INFO ladderscope::ibkr_client: IBKR direct connection released "
                       "for ABAT\n"),
              1u);
    for (const char* ended_line :
         {"Market depth stream ended for ABAT", "Trade tick stream ended for ABAT",
          "RT Volume stream ended for ABAT"}) {
        EXPECT_THAT(after, HasSubstr(ended_line));
    }
}

// Both an end-of-data with no records and gateway error 200 give an empty summary and a warning,
// and neither stops the pass from connecting.
TEST_F(ConnectIbkrTest, ContractDetailsThatFindNothingOrFailGiveAnAbsentSummary) {
    const struct {
        bool refuse;
        std::string line;
    } cases[] = {
        {false, " WARN ladderscope::ibkr: No contract details found for ABAT\n"},
        {true,
         " WARN ladderscope::ibkr: Failed to fetch contract details for ABAT: [200] No "
         "security definition has been found for the request\n"},
    };
    for (std::size_t connection = 0; connection < std::size(cases); ++connection) {
        const auto& c = cases[connection];
        auto feed = connect_pass();
        ASSERT_TRUE(feed);
        // Each pass is a new connection, so this waits for this pass's request, which is the
        // (connection + 1)th one.
        auto requests = gateway_.wait_requests(kReqContractData, connection + 1);
        ASSERT_EQ(requests.size(), connection + 1);
        const std::int32_t id = *requests.back().request_id();
        if (c.refuse) {
            ASSERT_TRUE(gateway_.send_error(
                connection, id, 200, "No security definition has been found for the request"));
        } else {
            ASSERT_TRUE(gateway_.send_contract_data_end(connection, id));
        }
        auto summary = next_value(feed->contract_rx);
        ASSERT_TRUE(summary);
        EXPECT_FALSE(*summary);
        EXPECT_THAT(log(), HasSubstr(c.line));
        end_pass();
        expect_ends(*feed);
    }
}

// Ending the pass before any details arrive still sends an empty summary, logged as a failed
// fetch.
TEST_F(ConnectIbkrTest, APassThatEndsBeforeTheDetailsArriveSendsAnAbsentSummary) {
    auto feed = connect_pass();
    ASSERT_TRUE(feed);
    ASSERT_TRUE(gateway_.wait_request(kReqContractData));
    end_pass();
    auto summary = next_value(feed->contract_rx);
    ASSERT_TRUE(summary);
    EXPECT_FALSE(*summary);
    EXPECT_THAT(log(),
                HasSubstr(" WARN ladderscope::ibkr: Failed to fetch contract details for ABAT: "));
    expect_ends(*feed);
}

// Dropping the sender without sending true also ends the pass and releases the connection once.
TEST_F(ConnectIbkrTest, ADroppedShutdownSenderReleasesTheConnectionToo) {
    auto feed = connect_pass();
    ASSERT_TRUE(feed);
    { auto gone = std::move(shutdown_tx_); }
    ASSERT_TRUE(
        gateway_.wait([](const GatewayPeer::Record& r) { return r.connections_closed == 1; }));
    expect_ends(*feed);
    EXPECT_FALSE(feed->connected->load());
    // Written just after the close, on the holder's own thread.
    ASSERT_TRUE(log_has("IBKR direct connection released for ABAT"));
    EXPECT_EQ(count_of(log(), "IBKR direct connection released for ABAT"), 1u);
}

// Only a true value ends the pass. After a false one, no connection closes within 200 ms and the
// flag stays set.
TEST_F(ConnectIbkrTest, AFalseShutdownValueKeepsThePassRunning) {
    auto feed = connect_pass();
    ASSERT_TRUE(feed);
    shutdown_tx_.send(false);
    EXPECT_FALSE(
        gateway_.wait([](const GatewayPeer::Record& r) { return r.connections_closed > 0; },
                      std::chrono::milliseconds(200)));
    EXPECT_TRUE(feed->connected->load());
    end_pass();
    expect_ends(*feed);
}

// 1100 refused, 1101 closed during the handshake, 1102 free.
class ConnectIbkrFirstTwoIdsTakenTest : public ConnectIbkrTest {
  protected:
    // With 1100 refused and 1101 closed during the handshake, both count as in use, and the third
    // id, 1102, gets through.
    ConnectIbkrFirstTwoIdsTakenTest() : ConnectIbkrTest(options()) {}
    static GatewayPeer::Options options() {
        GatewayPeer::Options options;
        options.refused_client_ids = {1100};
        options.early_close_client_ids = {1101};
        return options;
    }
};

// After the first attempt, each connect line carries "retry n/10". Connecting on an id other than
// 1100 logs the alternate-id warning instead of the plain "Connected to" line.
TEST_F(ConnectIbkrFirstTwoIdsTakenTest, TriesTheNextIdsWhileTheGatewayRefusesThem) {
    auto feed = connect_pass();
    ASSERT_TRUE(feed) << feed.error().message();
    const std::string a = address();
    const std::vector<std::string> expected = {
        " INFO ladderscope::ibkr: Connecting to IBKR at " + a + " (client_id=1100)\n",
        " WARN ladderscope::ibkr: Client ID 1100 in use, trying 1101\n",
        " INFO ladderscope::ibkr: Connecting to IBKR at " + a + " (client_id=1101, retry 2/10)\n",
        " WARN ladderscope::ibkr: Client ID 1101 in use, trying 1102\n",
        " INFO ladderscope::ibkr: Connecting to IBKR at " + a + " (client_id=1102, retry 3/10)\n",
        " WARN ladderscope::ibkr: Connected with alternate client_id=1102 (original 1100 was in "
        "use)\n",
    };
    const std::string text = log();
    ASSERT_TRUE(testing::has_in_order(text, expected));
    EXPECT_THAT(text, Not(HasSubstr("Connected to IBKR at")));
    end_pass();
    expect_ends(*feed);
}

class ConnectIbkrEveryIdTakenTest : public ConnectIbkrTest {
  protected:
    ConnectIbkrEveryIdTakenTest() : ConnectIbkrTest(options()) {}
    static GatewayPeer::Options options() {
        GatewayPeer::Options options;
        // Eleven ids from 1100 to 1110 are refused, more than the ten attempts allowed.
        for (std::int32_t id = 1100; id <= 1110; ++id) options.refused_client_ids.insert(id);
        return options;
    }
};

// Attempts stop at 1109, the tenth. Only nine "trying" lines appear because the last refusal does
// not move on, and its error, carrying code 326, is returned. No subscription starts.
TEST_F(ConnectIbkrEveryIdTakenTest, TenRefusalsEndWithTheTenthErrorAndNoTask) {
    auto feed = connect_pass();
    ASSERT_FALSE(feed);
    EXPECT_THAT(feed.error().message(), HasSubstr("326"));
    const std::string text = log();
    EXPECT_EQ(count_of(text, "Connecting to IBKR at"), 10u);
    EXPECT_EQ(count_of(text, "in use, trying"), 9u);
    EXPECT_THAT(text, HasSubstr("(client_id=1100)\n"));
    EXPECT_THAT(text, HasSubstr("(client_id=1109, retry 10/10)\n"));
    EXPECT_THAT(text, HasSubstr(" WARN ladderscope::ibkr: Client ID 1108 in use, trying 1109\n"));
    EXPECT_THAT(text, Not(HasSubstr("Client ID 1109 in use")));
    EXPECT_THAT(text, Not(HasSubstr("Subscribing")));
    EXPECT_EQ(gateway_.record().sessions.size(), 10u);
    EXPECT_EQ(gateway_.record().count(kReqMktDepth), 0u);
}

// A refused TCP connect is not an id refusal, so the client makes one attempt and returns the
// socket error.
TEST_F(ConnectIbkrTest, OtherErrorsEndAfterOneAttempt) {
    // Bound but not listening: connects are refused, and no other test can take the port.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor bound(io);
    bound.open(boost::asio::ip::tcp::v4());
    bound.bind({boost::asio::ip::address_v4::loopback(), 0});
    args_.port = bound.local_endpoint().port();
    auto feed = connect_pass();
    ASSERT_FALSE(feed);
    EXPECT_THAT(feed.error().message(), HasSubstr("refused")) << feed.error().message();
    EXPECT_EQ(count_of(log(), "Connecting to IBKR at"), 1u);
    EXPECT_THAT(log(), Not(HasSubstr("trying")));
}

// A loopback port whose number holds "326", bound but not listening while `bound` lives.
std::uint16_t bind_port_with_326(boost::asio::ip::tcp::acceptor& bound) {
    std::vector<std::uint16_t> candidates;
    for (std::uint16_t p = 3260; p <= 3269; ++p) candidates.push_back(p);
    for (std::uint16_t p = 32600; p <= 32699; ++p) candidates.push_back(p);
    for (std::uint16_t base : {13260, 23260, 43260, 53260, 63260})
        for (std::uint16_t p = base; p < base + 10; ++p) candidates.push_back(p);
    for (std::uint16_t port : candidates) {
        boost::system::error_code ec;
        bound.open(boost::asio::ip::tcp::v4(), ec);
        if (!ec) bound.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) return port;
        bound.close(ec);
    }
    return 0;
}

// Both errors here carry "326", once in a port number and once in a host name under .invalid that
// cannot resolve. Neither may be taken for the gateway's code 326, so each case makes one attempt
// and never reaches the peer.
TEST_F(ConnectIbkrTest, DigitsOfTheAddressInOurOwnErrorTextNeverCountAsARefusal) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor bound(io);
    const std::uint16_t port = bind_port_with_326(bound);
    ASSERT_NE(port, 0) << "no free port with 326 in it";
    const struct {
        std::string host;
        std::uint16_t port;
        std::string text;
    } cases[] = {
        {"127.0.0.1", port, "refused"},
        {"gw326.invalid", gateway_.port(), "gw326.invalid"},
    };
    std::size_t attempts = 0;
    for (const auto& c : cases) {
        args_.host = c.host;
        args_.port = c.port;
        auto feed = connect_pass();
        ASSERT_FALSE(feed) << c.host;
        EXPECT_THAT(feed.error().message(), HasSubstr(c.text));
        EXPECT_THAT(feed.error().message(), HasSubstr("326"));
        // Attempts accumulate across cases in the shared log, so the count grows by exactly one
        // per case.
        EXPECT_EQ(count_of(log(), "Connecting to IBKR at"), ++attempts) << c.host;
        EXPECT_THAT(log(), Not(HasSubstr("in use"))) << c.host;
    }
    EXPECT_TRUE(gateway_.record().sessions.empty());
}

// The gateway's refusals under another code than 326: only its own "already in use" wording
// moves on to the next id, not digits that its text happens to hold.
struct OtherRefusal {
    // The name only labels the instantiated test.
    const char* name;
    std::int32_t code;
    std::string text;
    bool moves_on;
};

// The peer refuses 1100 with the code and text from the parameter instead of its default refusal.
class ConnectIbkrOtherRefusalTest : public ConnectIbkrTest,
                                    public ::testing::WithParamInterface<OtherRefusal> {
  protected:
    ConnectIbkrOtherRefusalTest() : ConnectIbkrTest(options()) {}
    static GatewayPeer::Options options() {
        GatewayPeer::Options options;
        options.refused_client_ids = {1100};
        options.refusal_code = GetParam().code;
        options.refusal_text = GetParam().text;
        return options;
    }
};

TEST_P(ConnectIbkrOtherRefusalTest, MovesOnOnlyForTheGatewaysInUseWording) {
    auto feed = connect_pass();
    const std::string text = log();
    // Wording that says the id is already in use moves on to 1101 and connects there, whatever the
    // code.
    if (GetParam().moves_on) {
        ASSERT_TRUE(feed) << feed.error().message();
        EXPECT_THAT(text,
                    HasSubstr(" WARN ladderscope::ibkr: Client ID 1100 in use, trying 1101\n"));
        EXPECT_THAT(text, HasSubstr("Connected with alternate client_id=1101 (original 1100"));
        end_pass();
        expect_ends(*feed);
        return;
    }
    ASSERT_FALSE(feed);
    // Any other refusal is returned as "[code] text" after a single session.
    EXPECT_EQ(feed.error().message(),
              "[" + std::to_string(GetParam().code) + "] " + GetParam().text);
    EXPECT_EQ(count_of(text, "Connecting to IBKR at"), 1u);
    EXPECT_THAT(text, Not(HasSubstr("in use, trying")));
    EXPECT_EQ(gateway_.record().sessions.size(), 1u);
}

// Each test is named after the parameter's name field.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ConnectIbkrOtherRefusalTest,
    ::testing::Values(
        OtherRefusal{"InUseWording", 507, "Client id 1100 already in use", true},
        OtherRefusal{"DigitsOnly", 502,
                     "Couldn't connect to TWS. Confirm that API connections are enabled on port "
                     "3260.",
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ladderscope::ibkr_client
