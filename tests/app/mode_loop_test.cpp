/*
 * Drives run_mode_loop through scripted terminal passes, with every service replaced by a fake
 * that records its call and returns the test's ends of the feed channels. The fixture's run_tui
 * plays tui_steps_ in order and fails with "no more passes" once they run out. Each step can push
 * into the recorded ends, check the shared cells of its TuiContext, and return the action that
 * ends the pass. The relay, broker, LULD and tunnel fakes append to vectors that tests read after
 * the loop returns. Logging goes to a file in a temporary folder, so tests can match whole log
 * lines.
 */
#include "app/mode_loop.hpp"

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/pass_fakes.hpp"
#include "logging/logging.hpp"
#include "logging/temp_dir.hpp"
#include "runtime/thread_pool.hpp"
#include "settings/settings.hpp"

namespace ladderscope::app {
namespace {

namespace net = boost::asio;
using namespace app::testing;
using logging::testing::read_file;
using logging::testing::TempDir;
using pass::ExitAction;
using pass::Quit;
using pass::ReloadSettings;
using pass::SharedFlag;
using pass::SwitchSymbol;
using pass::TuiContext;
using ::testing::HasSubstr;
using ::testing::Not;

using TuiStep = std::function<Expected<ExitAction, Error>(TuiContext&)>;

// A terminal step that ends the loop on the pass it is played in.
Expected<ExitAction, Error> quit(TuiContext&) {
    return ExitAction{Quit{}};
}

class ModeLoopTest : public ::testing::Test {
  protected:
    // Logging is reinstalled for each test at info level into this test's own folder, so
    // log_text() holds only this test's lines.
    void SetUp() override {
        logging::uninstall();
        std::ostringstream warnings;
        auto filter = logging::build_filter(std::nullopt, "ladderscope=info", warnings);
        ASSERT_TRUE(filter) << filter.error();
        auto file = logging::log_file_open(dir_ / "log");
        ASSERT_TRUE(file);
        ASSERT_TRUE(logging::install(std::move(*filter), std::move(*file)));

        services_.run_tui = [this](TuiContext context) -> Expected<ExitAction, Error> {
            // A run that needs more passes than were scripted fails with an error instead of
            // calling past the end of the vector.
            if (tui_calls_ >= tui_steps_.size()) return unexpected(Error("no more passes"));
            return tui_steps_[tui_calls_++](context);
        };
        services_.start_ws_client = relay_starter("ws");
        services_.start_quic_client = relay_starter("quic");
        services_.connect_ibkr = [this](std::string symbol, const args::Args& args,
                                        runtime::WatchReceiver<bool> shutdown_rx, bool skip_depth) {
            broker_calls_.push_back({symbol, args, skip_depth});
            if (connect_error_ && broker_calls_.size() == fail_connect_on_call_)
                return connect_result(unexpected(*connect_error_));
            // The ends live behind unique_ptr, so references that steps hold stay valid while the
            // vector grows.
            auto& ends = *broker_feeds_.emplace_back(std::make_unique<BrokerFeedEnds>());
            return connect_result(make_broker_feed(ends, std::move(shutdown_rx)));
        };
        // Prefixes the URL it was given, so tests can see which L2 URL each LULD URL came from.
        services_.luld_url_from_l2_url = [](std::string_view url) {
            return "luld-of:" + std::string(url);
        };
        services_.start_luld_client = [this](std::string url, std::string symbol,
                                             SharedFlag luld_active, SharedFlag show_luld,
                                             std::optional<std::string> api_key,
                                             runtime::WatchReceiver<bool> shutdown_rx) {
            // The test keeps the sender in luld_calls_ and hands the receiver to the pass, so a
            // step can push bands itself.
            auto [tx, rx] = runtime::make_channel<market::LuldBands>(50);
            luld_calls_.push_back({url, symbol, std::move(luld_active), std::move(show_luld),
                                   api_key, tx, std::move(shutdown_rx)});
            return std::move(rx);
        };
        services_.spawn_tunnel_accept_loop =
            [this](net::ip::tcp::acceptor listener, std::string url, std::string api_key,
                   std::string service, runtime::WatchReceiver<bool> shutdown_rx) {
                tunnel_calls_.push_back(
                    {std::move(listener), url, api_key, service, std::move(shutdown_rx)});
                // Each call records its own listener; the returned query is not read by these
                // tests.
                return TunnelFailureQuery();
            };
    }
    void TearDown() override { logging::uninstall(); }

    // One starter per relay kind. It records which kind the loop picked and with what arguments,
    // builds fresh ends for the pass, and lets on_relay_start_ attach a fake feed task to them
    // before the pass runs.
    RelayFeedStarter relay_starter(std::string kind) {
        return [this, kind](std::string url, std::string symbol, std::optional<std::string> api_key,
                            bool luld_enabled, bool l1_only,
                            runtime::WatchReceiver<bool> shutdown_rx) {
            relay_kinds_.push_back(kind);
            relay_calls_.push_back({url, symbol, api_key, luld_enabled, l1_only});
            auto& ends = *relay_feeds_.emplace_back(std::make_unique<RelayFeedEnds>());
            auto handle = make_relay_feed(ends, std::move(shutdown_rx));
            if (on_relay_start_) on_relay_start_(ends);
            return handle;
        };
    }

    // Always uses the fixture's args, pool and services; the symbol defaults to ABAT.
    Status run(std::string mode, std::string symbol = "ABAT") {
        return run_mode_loop(args_, std::move(symbol), std::move(mode), pool_, services_);
    }
    std::string log_text() const { return read_file(dir_ / "log"); }

    // Destroyed last: every channel end below must go before the pool does.
    runtime::ThreadPool pool_{2};
    TempDir dir_;
    args::Args args_;
    PassServices services_;
    std::vector<TuiStep> tui_steps_;
    // Index of the next step to play. A test that runs the loop several times resets it before
    // each run.
    std::size_t tui_calls_ = 0;
    std::function<void(RelayFeedEnds&)> on_relay_start_;
    std::optional<Error> connect_error_;
    // The 1-based broker call that fails when connect_error_ is set.
    std::size_t fail_connect_on_call_ = 1;
    std::vector<std::string> relay_kinds_;
    std::vector<RelayCall> relay_calls_;
    std::vector<std::unique_ptr<RelayFeedEnds>> relay_feeds_;
    std::vector<BrokerCall> broker_calls_;
    std::vector<std::unique_ptr<BrokerFeedEnds>> broker_feeds_;
    std::vector<LuldCall> luld_calls_;
    std::vector<TunnelCall> tunnel_calls_;
};

// The API key and the LULD flag pass straight through to the relay starter. A quic pass connects
// to quic_url, and l1_only stays false.
TEST_F(ModeLoopTest, QuitEndsTheLoopWithSuccessAfterOneRelayPass) {
    args_.api_key = "secret";
    args_.luld_enabled = true;
    tui_steps_ = {quit};
    ASSERT_TRUE(run("quic"));
    EXPECT_EQ(tui_calls_, 1u);
    ASSERT_EQ(relay_calls_.size(), 1u);
    EXPECT_EQ(relay_kinds_[0], "quic");
    EXPECT_EQ(relay_calls_[0].url, args_.quic_url);
    EXPECT_EQ(relay_calls_[0].symbol, "ABAT");
    EXPECT_EQ(relay_calls_[0].api_key, "secret");
    EXPECT_TRUE(relay_calls_[0].luld_enabled);
    EXPECT_FALSE(relay_calls_[0].l1_only);
}

TEST_F(ModeLoopTest, RelayChannelsReachTheirCells) {
    // The pass must have wired each receiving end to the task of its own cell.
    tui_steps_ = {[this](TuiContext& context) -> Expected<ExitAction, Error> {
        // Compares the pointers, so the flag the feed sets must be the very object the terminal
        // reads.
        EXPECT_EQ(context.feed_connected, relay_feeds_[0]->connected);
        auto& feed = *relay_feeds_[0];
        EXPECT_TRUE(feed.depth_tx.try_send(
            {1, market::DepthOperation::Insert, market::BookSide::Ask, 4.2, 300, "EDGX"}));
        EXPECT_TRUE(feed.trade_tx.try_send({"09:30:01", "ARCA", 4.15, 10}));
        EXPECT_TRUE(feed.volume_tx.try_send({1000.0, 4.1}));
        EXPECT_TRUE(feed.contract_tx.try_send(market::ContractSummary{"ABAT Inc", "Ind", "Cat"}));
        EXPECT_TRUE(feed.status_tx.try_send("depth unavailable"));
        EXPECT_TRUE(feed.luld_tx.try_send({5.0, 3.0}));
        // The cells are filled by tasks on the pool, so the step polls until every channel's item
        // has landed in its own cell, including luld_active being set by the LULD bands.
        EXPECT_TRUE(eventually([&] {
            return context.book.lock()->update_count == 1 &&
                   context.trade_tape.lock()->size() == 1 &&
                   context.price_history.lock()->size() == 1 &&
                   *context.total_volume.lock() == 1000.0 && *context.vwap.lock() == 4.1 &&
                   context.contract_info.lock()->has_value() &&
                   *context.depth_status.lock() == "depth unavailable" &&
                   *context.luld_limit_up.lock() == 5.0 && *context.luld_limit_down.lock() == 3.0 &&
                   context.luld_active->load();
        }));
        return ExitAction{Quit{}};
    }};
    ASSERT_TRUE(run("ws"));
}

// Only exact lower-case "quic" and "direct" select those passes. Every other string, the empty one
// and one with a trailing space included, falls back to ws.
TEST_F(ModeLoopTest, ModeSelectionIsExactAndCaseSensitive) {
    struct Case {
        std::string mode;
        std::string pass;
    };
    const std::vector<Case> cases = {{"ws", "ws"},         {"WS", "ws"},          {"QUIC", "ws"},
                                     {"", "ws"},           {"quic", "quic"},      {"Direct", "ws"},
                                     {"direct", "direct"}, {"quic-tunnel ", "ws"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("mode \"" + c.mode + "\"");
        // The loop runs once per case, so the kind and broker recorders and the step counter are
        // reset. relay_calls_ is not reset, which is why the check reads its last entry.
        relay_kinds_.clear();
        broker_calls_.clear();
        tui_steps_ = {quit};
        tui_calls_ = 0;
        ASSERT_TRUE(run(c.mode));
        if (c.pass == "direct") {
            EXPECT_TRUE(relay_kinds_.empty());
            EXPECT_EQ(broker_calls_.size(), 1u);
        } else {
            EXPECT_EQ(relay_kinds_, std::vector<std::string>{c.pass});
            EXPECT_TRUE(broker_calls_.empty());
            // A ws pass connects to args_.remote.
            EXPECT_EQ(relay_calls_.back().url, c.pass == "quic" ? args_.quic_url : args_.remote);
        }
    }
}

TEST_F(ModeLoopTest, SymbolSwitchLogsAndStartsAFreshPassInTheSameMode) {
    args_.depth = 7;
    tui_steps_ = {
        [this](TuiContext& context) -> Expected<ExitAction, Error> {
            EXPECT_TRUE(relay_feeds_[0]->depth_tx.try_send(
                {0, market::DepthOperation::Insert, market::BookSide::Bid, 4.0, 100, "NSDQ"}));
            EXPECT_TRUE(relay_feeds_[0]->trade_tx.try_send({"09:30:01", "ARCA", 4.0, 1}));
            EXPECT_TRUE(eventually([&] {
                return context.book.lock()->update_count == 1 &&
                       context.trade_tape.lock()->size() == 1;
            }));
            // These changes must not survive the switch: the next pass shows depth 7 from args_
            // again and hides the chart.
            context.display_depth->store(2);
            context.show_chart->store(true);
            return ExitAction{SwitchSymbol{"MSFT"}};
        },
        [](TuiContext& context) -> Expected<ExitAction, Error> {
            auto book = context.book.lock();
            EXPECT_EQ(book->symbol, "MSFT");
            EXPECT_EQ(book->update_count, 0u);
            EXPECT_TRUE(book->bids.empty());
            EXPECT_TRUE(context.trade_tape.lock()->empty());
            EXPECT_TRUE(context.price_history.lock()->empty());
            EXPECT_EQ(context.display_depth->load(), 7u);
            EXPECT_FALSE(context.show_chart->load());
            return ExitAction{Quit{}};
        }};
    ASSERT_TRUE(run("quic", "ABAT"));
    ASSERT_EQ(relay_calls_.size(), 2u);
    EXPECT_EQ(relay_kinds_, (std::vector<std::string>{"quic", "quic"}));
    EXPECT_EQ(relay_calls_[1].symbol, "MSFT");
    // The switch is logged once, before the second pass starts, with both symbols.
    EXPECT_THAT(log_text(), HasSubstr(" INFO ladderscope_tui: Switching symbol: ABAT -> MSFT\n"));
}

// HOME pointed into a fresh folder for one test.
class HomeOverride {
  public:
    // Saves the current HOME, if any. The destructor restores it, or removes the variable when
    // there was none, so later tests see the environment unchanged.
    explicit HomeOverride(const std::filesystem::path& home) {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeOverride() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

  private:
    std::optional<std::string> saved_;
};

TEST_F(ModeLoopTest, SettingsReloadLaysTheFileOverArgsAndRecomputesTheMode) {
    // Settings are written under HOME, so it points into this test's folder.
    HomeOverride home(dir_.path());
    args_.depth = 10;
    tui_steps_ = {[](TuiContext&) -> Expected<ExitAction, Error> {
                      // What the settings dialog does before it asks for the reload.
                      settings::SavedSettings saved;
                      saved.protocol = "direct";
                      saved.remote = "wss://relay.example/api/ws/l2?api_key=SECRET";
                      saved.quic_url = "quic://relay.example:4433";
                      saved.depth = 4;
                      EXPECT_FALSE(settings::save_settings(saved));
                      return ExitAction{ReloadSettings{}};
                  },
                  [](TuiContext& context) -> Expected<ExitAction, Error> {
                      EXPECT_EQ(context.display_depth->load(), 4u);
                      EXPECT_EQ(context.remote, "wss://relay.example/api/ws/l2?api_key=SECRET");
                      return ExitAction{Quit{}};
                  }};
    // The loop starts as quic. The reload reads the saved protocol, so the next pass is direct:
    // one quic relay call, then one broker connect on the same symbol.
    ASSERT_TRUE(run("quic"));
    EXPECT_EQ(relay_kinds_, std::vector<std::string>{"quic"});
    ASSERT_EQ(broker_calls_.size(), 1u);
    // Saved fields are laid over args_, so the args handed to the broker carry direct.
    EXPECT_TRUE(broker_calls_[0].args.direct);
    EXPECT_EQ(broker_calls_[0].symbol, "ABAT");
    ASSERT_EQ(luld_calls_.size(), 1u);
    // The LULD URL is derived from the reloaded remote, with its query left intact.
    EXPECT_EQ(luld_calls_[0].url, "luld-of:wss://relay.example/api/ws/l2?api_key=SECRET");

    const auto log = log_text();
    // The reload log shows the remote without its query, and the next check makes sure the key
    // appears nowhere in the log.
    EXPECT_THAT(log, HasSubstr(" INFO ladderscope_tui: Settings reloaded (protocol=direct, "
                               "remote=wss://relay.example/api/ws/l2, "
                               "quic=quic://relay.example:4433, tunnel_quic=" +
                               args_.tunnel_quic_url + ")\n"));
    EXPECT_THAT(log, Not(HasSubstr("SECRET")));
}

// A direct pass passes the key and port into the terminal context and shares its LULD flags with
// the LULD client. Items from both the broker feed and the LULD bands reach the cells.
TEST_F(ModeLoopTest, DirectPassWiresTheBrokerFeedAndTheLuldClient) {
    args_.api_key = "key";
    args_.luld_enabled = true;
    args_.port = 7497;
    tui_steps_ = {[this](TuiContext& context) -> Expected<ExitAction, Error> {
        auto& feed = *broker_feeds_[0];
        auto& luld = luld_calls_[0];
        EXPECT_EQ(context.feed_connected, feed.connected);
        EXPECT_EQ(context.api_key, "key");
        EXPECT_EQ(context.ibkr_port, 7497);
        EXPECT_EQ(luld.luld_active, context.luld_active);
        EXPECT_EQ(luld.show_luld, context.show_luld);
        EXPECT_TRUE(feed.depth_tx.try_send(
            {0, market::DepthOperation::Insert, market::BookSide::Bid, 4.0, 100, "NSDQ"}));
        EXPECT_TRUE(feed.volume_tx.try_send({0.0, 4.5}));
        EXPECT_TRUE(feed.contract_tx.try_send(std::nullopt));
        EXPECT_TRUE(luld.bands_tx.try_send({4.4, 3.6}));
        EXPECT_TRUE(eventually([&] {
            return context.book.lock()->update_count == 1 && *context.vwap.lock() == 4.5 &&
                   *context.luld_limit_up.lock() == 4.4 && *context.luld_limit_down.lock() == 3.6;
        }));
        // The LULD client keeps luld_active itself in this pass.
        EXPECT_FALSE(context.luld_active->load());
        // No depth status was sent, so the cell stays empty.
        EXPECT_EQ(*context.depth_status.lock(), "");
        return ExitAction{Quit{}};
    }};
    ASSERT_TRUE(run("direct"));
    ASSERT_EQ(broker_calls_.size(), 1u);
    // The broker receives the args unchanged and is asked for depth.
    EXPECT_EQ(broker_calls_[0].args, args_);
    EXPECT_FALSE(broker_calls_[0].skip_depth);
    EXPECT_EQ(luld_calls_[0].url, "luld-of:" + args_.remote);
    EXPECT_EQ(luld_calls_[0].symbol, "ABAT");
    EXPECT_EQ(luld_calls_[0].api_key, "key");
    // The pass's tear-down reaches the LULD client, so it ends with its pass.
    EXPECT_TRUE(luld_calls_[0].shutdown_rx.get());
}

class ModeLoopFailedStartTest : public ModeLoopTest,
                                public ::testing::WithParamInterface<std::size_t> {};

// With 1, the first connect fails before any terminal pass. With 2, the first pass switches symbol
// and the second connect fails. Either way the terminal and LULD calls number one less than the
// broker calls.
TEST_P(ModeLoopFailedStartTest, AConnectErrorEndsTheLoopUnchanged) {
    fail_connect_on_call_ = GetParam();
    connect_error_ = Error::context("Failed to connect to 127.0.0.1:4001",
                                    Error("Connection refused (os error 111)"));
    tui_steps_ = {[](TuiContext&) -> Expected<ExitAction, Error> {
        return ExitAction{SwitchSymbol{"MSFT"}};
    }};
    auto status = run("direct");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Failed to connect to 127.0.0.1:4001");
    // The error keeps its context message and its cause chain exactly as the connect returned
    // them.
    EXPECT_EQ(status.error().causes(),
              std::vector<std::string>{"Connection refused (os error 111)"});
    EXPECT_EQ(broker_calls_.size(), fail_connect_on_call_);
    EXPECT_EQ(tui_calls_, fail_connect_on_call_ - 1);
    EXPECT_EQ(luld_calls_.size(), fail_connect_on_call_ - 1);
}

INSTANTIATE_TEST_SUITE_P(, ModeLoopFailedStartTest, ::testing::Values(1u, 2u));

// The shutdown receiver given to a failed connect sees its sender go without a change: changed()
// reports false and the value stays false.
TEST_F(ModeLoopTest, AFailedConnectDropsTheShutdownSignalWithoutSettingIt) {
    std::optional<runtime::WatchReceiver<bool>> seen;
    services_.connect_ibkr = [&](std::string, const args::Args&,
                                 runtime::WatchReceiver<bool> shutdown_rx, bool) {
        seen = shutdown_rx;
        return connect_result(unexpected(Error("gateway down")));
    };
    ASSERT_FALSE(run("direct"));
    EXPECT_FALSE(runtime::block_on(pool_, seen->changed()));
    EXPECT_FALSE(seen->get());
}

// A terminal error still tears the pass down before the loop returns: shutdown is set and the
// command queue is closed.
TEST_F(ModeLoopTest, ATerminalErrorEndsTheLoopAfterTheTearDown) {
    tui_steps_ = {[](TuiContext&) -> Expected<ExitAction, Error> {
        return unexpected(Error("terminal lost"));
    }};
    auto status = run("ws");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "terminal lost");
    EXPECT_TRUE(relay_feeds_[0]->shutdown_rx.get());
    EXPECT_TRUE(relay_feeds_[0]->command_rx.is_closed());
}

TEST_F(ModeLoopTest, TheRelayFeedSeesShutdownBeforeItsCommandQueueCloses) {
    // Plays a feed task that stops when its command queue closes, noting what the shutdown
    // signal held at that moment.
    std::promise<bool> shutdown_at_close;
    std::promise<bool> signal_closed;
    on_relay_start_ = [&](RelayFeedEnds& ends) {
        // The coroutine takes the promises by reference; they live in this test's frame until both
        // futures have been read.
        runtime::spawn_detached(
            pool_.get_executor(),
            [](runtime::Receiver<std::int32_t> command_rx, runtime::WatchReceiver<bool> shutdown_rx,
               std::promise<bool>& at_close, std::promise<bool>& closed) -> net::awaitable<void> {
                // Drains commands until the queue closes.
                while (co_await command_rx.recv()) {
                }
                at_close.set_value(shutdown_rx.get());
                // Then waits until the shutdown sender is gone, which shows that the pass released
                // the signal as well.
                while (co_await shutdown_rx.changed()) {
                }
                closed.set_value(true);
            }(std::move(ends.command_rx), ends.shutdown_rx, shutdown_at_close, signal_closed));
    };
    tui_steps_ = {quit};
    auto at_close = shutdown_at_close.get_future();
    auto closed = signal_closed.get_future();
    ASSERT_TRUE(run("quic"));
    // Shutdown was already true at the moment the command queue closed.
    EXPECT_TRUE(at_close.get());
    EXPECT_TRUE(closed.get());
}

// While the terminal step runs, the feed sees no shutdown and an open command queue. Both change
// only after the step returns.
TEST_F(ModeLoopTest, TheShutdownSignalStaysFalseWhileTheTerminalRuns) {
    tui_steps_ = {[this](TuiContext&) -> Expected<ExitAction, Error> {
        EXPECT_FALSE(relay_feeds_[0]->shutdown_rx.get());
        EXPECT_FALSE(relay_feeds_[0]->command_rx.is_closed());
        return ExitAction{Quit{}};
    }};
    ASSERT_TRUE(run("ws"));
    EXPECT_TRUE(relay_feeds_[0]->shutdown_rx.get());
}

// The broker feed sees exactly one change to true, then its sender goes, so a second changed()
// reports false.
TEST_F(ModeLoopTest, ADirectPassSetsShutdownForItsConnectionHolder) {
    tui_steps_ = {[this](TuiContext&) -> Expected<ExitAction, Error> {
        EXPECT_FALSE(broker_feeds_[0]->shutdown_rx.get());
        return ExitAction{Quit{}};
    }};
    ASSERT_TRUE(run("direct"));
    auto& rx = broker_feeds_[0]->shutdown_rx;
    EXPECT_TRUE(runtime::block_on(pool_, rx.changed()));
    EXPECT_TRUE(rx.get());
    EXPECT_FALSE(runtime::block_on(pool_, rx.changed()));  // and the sender is gone
}

// Named cases for the two options quic-tunnel needs; PrintTo makes gtest print the case by its
// name.
struct TunnelOptionsCase {
    const char* name;
    friend void PrintTo(const TunnelOptionsCase& c, std::ostream* os) { *os << c.name; }
    std::optional<std::string> tunnel_ibkr_host;
    std::optional<std::string> api_key;
    const char* error;
};

class ModeLoopTunnelOptionsTest : public ModeLoopTest,
                                  public ::testing::WithParamInterface<TunnelOptionsCase> {};

// Both options are checked before a listener is bound, the broker is called or the terminal runs.
TEST_P(ModeLoopTunnelOptionsTest, AMissingOptionEndsThePassBeforeAnythingStarts) {
    const auto& c = GetParam();
    args_.tunnel_ibkr_host = c.tunnel_ibkr_host;
    args_.api_key = c.api_key;
    auto status = run("quic-tunnel");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_TRUE(tunnel_calls_.empty());
    EXPECT_TRUE(broker_calls_.empty());
    EXPECT_EQ(tui_calls_, 0u);
}

// The host is checked first, so with both options absent the host error is reported.
INSTANTIATE_TEST_SUITE_P(
    , ModeLoopTunnelOptionsTest,
    ::testing::Values(TunnelOptionsCase{"BothAbsent", std::nullopt, std::nullopt,
                                        "--tunnel-ibkr-host is required for quic-tunnel mode"},
                      TunnelOptionsCase{"HostAbsent", std::nullopt, "key",
                                        "--tunnel-ibkr-host is required for quic-tunnel mode"},
                      TunnelOptionsCase{"KeyAbsent", "gw.example:4001", std::nullopt,
                                        "--api-key is required for quic-tunnel mode"}),
    [](const auto& info) { return std::string(info.param.name); });

// A quic-tunnel pass binds a loopback listener, hands it to the accept loop, and points the broker
// at it in place of the user's gateway. A symbol switch repeats this with a new listener.
TEST_F(ModeLoopTest, TunnelPassConnectsThroughItsOwnLoopbackListener) {
    args_.tunnel_ibkr_host = "gw.example:4001";
    args_.api_key = "";  // present, though empty
    args_.host = "10.0.0.5";
    args_.port = 7497;
    args_.tunnel_quic_url = "quic://tunnel.example:4433";
    args_.remote = "wss://relay.example/api/ws/l2";
    tui_steps_ = {[this](TuiContext& context) -> Expected<ExitAction, Error> {
                      // The user's gateway address, not the listener's, prefills the dialog.
                      EXPECT_EQ(context.ibkr_host, "10.0.0.5");
                      EXPECT_EQ(context.ibkr_port, 7497);
                      EXPECT_EQ(context.feed_connected, broker_feeds_[0]->connected);
                      // The listener takes connections while the pass runs.
                      net::io_context io;
                      net::ip::tcp::socket client(io);
                      boost::system::error_code ec;
                      client.connect(tunnel_calls_[0].listener->local_endpoint(), ec);
                      EXPECT_FALSE(ec) << ec.message();
                      return ExitAction{SwitchSymbol{"MSFT"}};
                  },
                  quit};
    ASSERT_TRUE(run("quic-tunnel"));

    // Each pass binds its own listener, so the symbol switch yields a second one on a different
    // port.
    ASSERT_EQ(tunnel_calls_.size(), 2u);
    const auto& tunnel = tunnel_calls_[0];
    const auto local = tunnel.listener->local_endpoint();
    // The listener is on loopback, on a port the system picked.
    EXPECT_EQ(local.address().to_string(), "127.0.0.1");
    EXPECT_NE(local.port(), 0);
    EXPECT_EQ(tunnel.tunnel_quic_url, "quic://tunnel.example:4433");
    EXPECT_EQ(tunnel.api_key, "");
    EXPECT_EQ(tunnel.service_name, "ibkr");
    EXPECT_NE(tunnel_calls_[1].listener->local_endpoint().port(), local.port());

    ASSERT_EQ(broker_calls_.size(), 2u);
    // The broker connects to the local listener instead of the gateway; every other arg passes
    // through unchanged.
    args::Args expected_gateway = args_;
    expected_gateway.host = "127.0.0.1";
    expected_gateway.port = local.port();
    EXPECT_EQ(broker_calls_[0].args, expected_gateway);
    EXPECT_EQ(broker_calls_[1].symbol, "MSFT");
    EXPECT_EQ(luld_calls_[0].url, "luld-of:wss://relay.example/api/ws/l2");
    EXPECT_EQ(luld_calls_[0].api_key, "");

    // Both receivers of the first pass's signal saw it set.
    EXPECT_TRUE(tunnel.shutdown_rx.get());
    EXPECT_TRUE(broker_feeds_[0]->shutdown_rx.get());

    const auto log = log_text();
    const auto port = std::to_string(local.port());
    // Both lines carry the listener's port, and the bind must be logged before the tunnel-started
    // line.
    const auto bound = log.find(
        " INFO ladderscope::tunnel_client: Tunnel listener bound on "
        "127.0.0.1:" +
        port + "\n");
    const auto started = log.find(" INFO ladderscope_tui: Tunnel started: 127.0.0.1:" + port +
                                  " -> quic://tunnel.example:4433 -> gw.example:4001\n");
    ASSERT_NE(bound, std::string::npos) << log;
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(bound, started);
}

// When the tunnel connect fails, the accept loop's signal sender is dropped without being set, and
// no LULD client starts.
TEST_F(ModeLoopTest, ATunnelConnectErrorEndsTheAcceptLoopsSignalUnset) {
    args_.tunnel_ibkr_host = "gw.example:4001";
    args_.api_key = "key";
    connect_error_ = Error("tunnel auth failed");
    auto status = run("quic-tunnel");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "tunnel auth failed");
    ASSERT_EQ(tunnel_calls_.size(), 1u);
    auto& rx = tunnel_calls_[0].shutdown_rx;
    EXPECT_FALSE(runtime::block_on(pool_, rx.changed()));
    EXPECT_FALSE(rx.get());
    EXPECT_TRUE(luld_calls_.empty());
}

struct MissingCase {
    const char* name;
    friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
    const char* mode;
    const char* error;
};

class ModeLoopUnavailableTest : public ModeLoopTest,
                                public ::testing::WithParamInterface<MissingCase> {};

// With unavailable_pass_services(), each mode fails with an error naming what it lacks. The tunnel
// options are set so that quic-tunnel gets past its option check and reaches that error.
TEST_P(ModeLoopUnavailableTest, APassWithoutItsModulesFailsNamingWhatIsMissing) {
    const auto& c = GetParam();
    args_.tunnel_ibkr_host = "gw.example:4001";
    args_.api_key = "key";
    auto status = run_mode_loop(args_, "ABAT", c.mode, pool_, unavailable_pass_services());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    , ModeLoopUnavailableTest,
    ::testing::Values(MissingCase{"Quic", "quic", "QUIC relay mode is not built yet"},
                      MissingCase{"WebSocket", "ws", "WebSocket relay mode is not built yet"},
                      MissingCase{"Direct", "direct",
                                  "the broker gateway connection is not built yet"},
                      MissingCase{"Tunnel", "quic-tunnel", "the tunnel client is not built yet"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a terminal, each mode fails before any relay or broker feed starts.
TEST_F(ModeLoopTest, WithoutATerminalNoFeedIsStarted) {
    services_.run_tui = nullptr;
    for (const char* mode : {"ws", "quic", "direct"}) {
        auto status = run(mode);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "the terminal interface is not built yet");
    }
    EXPECT_TRUE(relay_calls_.empty());
    EXPECT_TRUE(broker_calls_.empty());
}

// The unavailable services' run_tui is callable and reports its own error instead of being empty.
TEST_F(ModeLoopTest, UnavailableTerminalReportsItself) {
    auto services = unavailable_pass_services();
    auto result = services.run_tui(TuiContext{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the terminal interface is not built yet");
}

}  // namespace
}  // namespace ladderscope::app
