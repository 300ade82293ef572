// The program as a user sees it: run in a terminal (a tmux pane) against the simulated relay on
// loopback, read off the screen and driven by keys, and the terminal checked after it is gone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/tmux_session.hpp"
#include "logging/temp_dir.hpp"
#include "peers/gateway_peer.hpp"
#include "peers/test_certs.hpp"
#include "peers/tunnel_peer.hpp"
#include "relay-sim/server.hpp"

// Defined by every sanitizer runtime (address, thread, and undefined on its own, which has no
// macro to tell); the viewer is built with the same flags as this test.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace ladderscope {
namespace {

bool built_with_a_sanitizer() {
    return &__sanitizer_print_stack_trace != nullptr;
}

using logging::testing::read_file;
using logging::testing::TempDir;
using logging::testing::write_file;
using testing::e2e::run_command;
using testing::e2e::shell_quote;
using testing::e2e::TmuxSession;
using testing::e2e::wait_for_screen;
using testing::e2e::wait_until;
using namespace std::chrono_literals;

// Generous for loaded CI machines and sanitizer builds; every wait ends as soon as it holds.
constexpr auto kTimeout = 30s;
constexpr int kWidth = 120;
constexpr int kHeight = 40;

class RunningRelay {
  public:
    RunningRelay() : server_(options()), thread_([this] { server_.run(); }) {}
    ~RunningRelay() {
        server_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return server_.port(); }
    std::uint16_t quic_port() const { return server_.quic_port(); }
    const std::string& quic_ca_pem() const { return server_.quic_ca_pem(); }

  private:
    static relay_sim::Options options() {
        relay_sim::Options o;
        o.seed = 11;
        o.quic_port = 0;
        return o;
    }
    relay_sim::Server server_;
    std::thread thread_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool any_line_matches(const std::string& screen, const std::regex& pattern) {
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, pattern)) return true;
    return false;
}

// The row of the first line holding `part`, if any.
std::optional<int> row_of(const std::string& screen, const std::string& part) {
    std::istringstream in(screen);
    int row = 0;
    for (std::string line; std::getline(in, line); ++row)
        if (contains(line, part)) return row;
    return std::nullopt;
}

// A word of `stty -a` output, told apart from its negation ("-echo") and its longer relatives
// ("echoe").
bool has_mode_word(const std::string& stty_all, const std::string& word) {
    std::string spaced = stty_all;
    for (char& c : spaced)
        if (c == ';' || c == '\n') c = ' ';
    return contains(" " + spaced + " ", " " + word + " ");
}

// A ladder row with a price, a size and a bar on both the bid and the ask side.
const std::regex kBothSidesRow(R"(\d+ +(?:█)+ +\d+\.\d{2,4} │ \d+\.\d{2,4} +(?:█)+ +\d+)");
const std::regex kStatistics(
    R"(│ Pressure: \d+\.\d\d  Z: (?:[+-]?\d+\.\d\d|--)  Cum100/20/5: [+-]\d+\.\d/)");
const std::regex kVolume(R"(│ Vol: \d+(?:\.\d)?[KM]?  VWAP: \d+\.\d{2,4})");
// Time, price, size and exchange in the time-and-sales box.
const std::regex kTapeRow(R"(│ \d\d:\d\d:\d\d +\d+\.\d{2,4} +\d+  [A-Z]+)");

std::optional<int> header_depth(const std::string& screen, const std::string& symbol) {
    const std::regex header("│ " + symbol + R"( L2 \| Depth: (\d+) \| Spread: )");
    std::smatch m;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, header)) return std::stoi(m[1]);
    return std::nullopt;
}

bool shows_live_book(const std::string& screen, const std::string& symbol) {
    return header_depth(screen, symbol).has_value() && any_line_matches(screen, kBothSidesRow) &&
           any_line_matches(screen, kStatistics) && any_line_matches(screen, kVolume) &&
           any_line_matches(screen, kTapeRow);
}

class E2eViewer : public ::testing::Test {
  protected:
    enum class Feed { WebSocket, DefaultQuic, Direct, Tunnel };

    // Starts the viewer on ABAT against the relay in a fresh pane: over WebSocket, or with no
    // protocol option (QUIC), trusting the relay's CA. The pane's shell records the terminal
    // mode before and after, and the viewer's pid and exit status, in files of `dir_`.
    void start_viewer(Feed feed = Feed::WebSocket) {
        std::filesystem::create_directories(home());
        std::vector<std::string> args{"ABAT"};
        std::string trust;
        if (feed == Feed::WebSocket) {
            args.insert(args.end(), {"--protocol", "ws", "--remote", remote()});
        } else if (feed == Feed::Direct) {
            // The LULD bands still come from the relay.
            gateway_.emplace();
            args.insert(args.end(), {"--direct", "--host", "127.0.0.1", "--port",
                                     std::to_string(gateway_->port()), "--remote", remote()});
        } else if (feed == Feed::Tunnel) {
            // The relay's tunnel service carries the gateway connection to the fake gateway.
            gateway_.emplace();
            testing::TunnelPeer::Options tunnel;
            tunnel.target = boost::asio::ip::tcp::endpoint(
                boost::asio::ip::address_v4::loopback(), gateway_->port());
            tunnel_.emplace(tunnel);
            const auto ca = dir_ / "tunnel-ca.pem";
            write_file(ca, testing::test_certs().ca_pem);
            trust = " SSL_CERT_FILE=" + shell_quote(ca.string());
            args.insert(args.end(), {"--protocol", "quic-tunnel", "--tunnel-quic-url",
                                     tunnel_->url(), "--tunnel-ibkr-host", "gw.example:4001",
                                     "--api-key", "TUNNELKEY", "--remote", remote()});
        } else {
            const auto ca = dir_ / "relay-ca.pem";
            write_file(ca, relay_.quic_ca_pem());
            trust = " SSL_CERT_FILE=" + shell_quote(ca.string());
            args.insert(args.end(),
                        {"--quic-url", "quic://127.0.0.1:" + std::to_string(relay_.quic_port())});
        }
        args.insert(args.end(), {"--log-file", log_path()});
        std::string command = shell_quote(LADDERSCOPE_BINARY);
        for (const std::string& arg : args) command += " " + shell_quote(arg);
        // The inner shell records its own pid and then becomes the viewer. What the viewer writes
        // to standard error goes to a file, where the test can read it whole. `timeout` bounds a
        // viewer that a test killed half-way leaves behind; --foreground keeps it in the
        // terminal's foreground process group, where it may read keys.
        const std::string script = "cd " + shell_quote(dir_.path().string()) +
                                   " || exit 1\n"
                                   "ulimit -c 0\n"
                                   "export HOME=" +
                                   shell_quote(home().string()) +
                                   " LADDERSCOPE_LOG=" + trust + "\n"
                                   "stty -g > stty-before\n"
                                   "timeout --foreground 60 sh -c "
                                   "'echo $$ > pid.tmp && mv pid.tmp pid && exec \"$@\"' viewer " +
                                   command +
                                   " 2> stderr.txt\n"
                                   "echo $? > status.tmp\n"
                                   "stty -g > stty-after\n"
                                   "stty -a > stty-after-all\n"
                                   "mv status.tmp status\n"
                                   "exec sleep 120\n";
        write_file(dir_ / "pane.sh", script);
        tmux_.emplace(dir_.path() / "tmux", "sh " + shell_quote((dir_ / "pane.sh").string()),
                      kWidth, kHeight);
    }

    std::filesystem::path home() const { return dir_ / "home"; }
    std::string log_path() const { return (dir_ / "run.log").string(); }
    std::string remote() const {
        return "ws://127.0.0.1:" + std::to_string(relay_.port()) + "/api/ws/l2";
    }

    // Waits for the screen to satisfy `predicate`; on failure says what was awaited and shows
    // the last screen.
    ::testing::AssertionResult shows(const std::string& what,
                                     const std::function<bool(const std::string&)>& predicate,
                                     std::chrono::milliseconds* took = nullptr) {
        std::string last;
        const auto waited = wait_for_screen(*tmux_, predicate, kTimeout, last);
        if (took != nullptr) *took = waited.took;
        if (waited.ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the screen did not show " << what << " within "
                                             << waited.took.count() << " ms; it showed:\n"
                                             << last << "\nlog:\n"
                                             << read_file(log_path());
    }

    ::testing::AssertionResult shows_text(const std::string& text) {
        return shows("\"" + text + "\"", [&](const std::string& s) { return contains(s, text); });
    }

    ::testing::AssertionResult hides_text(const std::string& text) {
        return shows("no \"" + text + "\"",
                     [&](const std::string& s) { return !contains(s, text); });
    }

    ::testing::AssertionResult shows_live_abat() {
        return shows("the live ABAT book",
                     [](const std::string& s) { return shows_live_book(s, "ABAT"); });
    }

    void expect_a_broker_pass();

    std::optional<int> exit_status() {
        const auto path = dir_ / "status";
        if (!wait_until([&] { return std::filesystem::exists(path); }, kTimeout).ok)
            return std::nullopt;
        return std::stoi(read_file(path));
    }

    // The start of it: enough for a sanitizer's report or an error text.
    std::string viewer_stderr() const { return read_file(dir_ / "stderr.txt").substr(0, 4000); }

    pid_t viewer_pid() {
        const auto path = dir_ / "pid";
        if (!wait_until([&] { return std::filesystem::exists(path); }, kTimeout).ok) return -1;
        return static_cast<pid_t>(std::stol(read_file(path)));
    }

    // The terminal as the running viewer keeps it: raw, on the alternate screen, no cursor.
    void expect_terminal_taken_over() {
        EXPECT_EQ(tmux_->pane_format("#{alternate_on}"), "1");
        EXPECT_EQ(tmux_->pane_format("#{cursor_flag}"), "0");
        const auto modes = run_command({"stty", "-a", "-F", tmux_->pane_format("#{pane_tty}")});
        ASSERT_EQ(modes.status, 0) << modes.err;
        EXPECT_TRUE(has_mode_word(modes.out, "-echo")) << modes.out;
        EXPECT_TRUE(has_mode_word(modes.out, "-icanon")) << modes.out;
    }

    // After the viewer has ended: the mode it found, the normal screen, the cursor shown.
    void expect_terminal_given_back() {
        EXPECT_EQ(read_file(dir_ / "stty-after"), read_file(dir_ / "stty-before"));
        const std::string modes = read_file(dir_ / "stty-after-all");
        EXPECT_TRUE(has_mode_word(modes, "echo")) << modes;
        EXPECT_TRUE(has_mode_word(modes, "icanon")) << modes;
        // tmux takes the viewer's last output from the pane in its own time, which may be after
        // the shell has written the status file.
        EXPECT_TRUE(pane_shows("#{alternate_on}", "0"));
        EXPECT_TRUE(pane_shows("#{cursor_flag}", "1"));
        EXPECT_TRUE(hides_text("L2 Book"));
    }

    // Waits for a pane format to expand to `value`.
    ::testing::AssertionResult pane_shows(const std::string& format, const std::string& value) {
        std::string last;
        const auto waited = wait_until(
            [&] {
                last = tmux_->pane_format(format);
                return last == value;
            },
            kTimeout);
        if (waited.ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << format << " was \"" << last << "\", not \"" << value
                                             << "\", after " << waited.took.count() << " ms";
    }

    // Declared so that the pane (and the viewer in it) goes before the relay does.
    TempDir dir_;
    RunningRelay relay_;
    std::optional<testing::GatewayPeer> gateway_;
    std::optional<testing::TunnelPeer> tunnel_;
    std::optional<TmuxSession> tmux_;
};

TEST_F(E2eViewer, ShowsTheLiveBookStatisticsVolumeAndTrades) {
    start_viewer();
    std::chrono::milliseconds took{0};
    ASSERT_TRUE(shows(
        "the live ABAT book", [](const std::string& s) { return shows_live_book(s, "ABAT"); },
        &took));
    std::cout << "[ e2e      ] live book, statistics, volume and trades on screen after "
              << took.count() << " ms\n";
    RecordProperty("live_book_ms", static_cast<int>(took.count()));
    const std::string screen = tmux_->screen();
    EXPECT_TRUE(contains(screen, "┌ ABAT L2 Book ")) << screen;
    EXPECT_TRUE(contains(screen, " T&S ")) << screen;
    EXPECT_TRUE(contains(screen, " v0.9.181 ")) << screen;
    EXPECT_TRUE(contains(read_file(log_path()), "subscribed to ABAT")) << read_file(log_path());
}

TEST_F(E2eViewer, WithoutAProtocolOptionTheQuicFeedShowsTheLiveBook) {
    start_viewer(Feed::DefaultQuic);
    std::chrono::milliseconds took{0};
    ASSERT_TRUE(shows(
        "the live ABAT book", [](const std::string& s) { return shows_live_book(s, "ABAT"); },
        &took));
    std::cout << "[ e2e      ] live book over QUIC on screen after " << took.count() << " ms\n";
    const std::string log = read_file(log_path());
    EXPECT_TRUE(contains(log, " INFO ladderscope_tui: QUIC relay mode: quic://127.0.0.1:")) << log;
    tmux_->type("q");
    const auto status = exit_status();
    ASSERT_TRUE(status.has_value()) << tmux_->screen();
    EXPECT_EQ(*status, 0) << viewer_stderr();
    expect_terminal_given_back();
}

// Feeds the book, a trade, the volume and the company from the fake gateway, checks the
// screen, quits, and checks that the gateway connection was closed.
void E2eViewer::expect_a_broker_pass() {
    const auto depth = gateway_->wait_request(10, kTimeout);
    const auto trades = gateway_->wait_request(97, kTimeout);
    const auto volume = gateway_->wait_request(1, kTimeout);
    const auto details = gateway_->wait_request(9, kTimeout);
    ASSERT_TRUE(depth && trades && volume && details) << read_file(log_path());
    for (int level = 0; level < 5; ++level) {
        ASSERT_TRUE(gateway_->send_depth_l2(0, *depth->request_id(), level, "NSDQ", 0, 1,
                                            4.20 - 0.01 * level, 100.0 * (level + 1)));
        ASSERT_TRUE(gateway_->send_depth_l2(0, *depth->request_id(), level, "ARCA", 0, 0,
                                            4.21 + 0.01 * level, 150.0 * (level + 1)));
    }
    ASSERT_TRUE(gateway_->send_trade(0, *trades->request_id(), 2, 1797341405, 4.21, 300.0, 0,
                                     "ARCA"));
    ASSERT_TRUE(gateway_->send_tick_size(0, *volume->request_id(), 8, 12345.0));
    ASSERT_TRUE(gateway_->send_tick_string(0, *volume->request_id(), 48,
                                           "4.21;300;1797341405000;1234500;4.2075;true"));
    testing::GatewayPeer::ContractRecord company;
    company.long_name = "AMERICAN BATTERY TECHNOLOGY";
    company.industry = "Industrial";
    company.category = "Miscellaneous Manufactur";
    ASSERT_TRUE(gateway_->send_contract_data(0, *details->request_id(), company));
    ASSERT_TRUE(gateway_->send_contract_data_end(0, *details->request_id()));

    ASSERT_TRUE(shows_live_abat());
    EXPECT_TRUE(shows_text("AMERICAN BATTERY TECHNOLOGY | Industrial / Miscellaneous Manufactur"));
    EXPECT_TRUE(shows_text("13:30:05"));
    tmux_->type("q");
    const auto status = exit_status();
    ASSERT_TRUE(status.has_value()) << tmux_->screen();
    EXPECT_EQ(*status, 0) << viewer_stderr();
    expect_terminal_given_back();
    EXPECT_TRUE(gateway_->wait(
        [](const testing::GatewayPeer::Record& r) { return r.connections_closed == 1; }));
    const std::string log = read_file(log_path());
    // The release line may or may not make it out: on quit the runtime goes with the process.
    EXPECT_TRUE(contains(log, " INFO ladderscope::ibkr: Connected to IBKR at 127.0.0.1:")) << log;
}

TEST_F(E2eViewer, DirectModeShowsTheGatewaysBookTradesAndCompany) {
    start_viewer(Feed::Direct);
    expect_a_broker_pass();
}

TEST_F(E2eViewer, QuicTunnelModeReachesTheGatewayThroughTheRelay) {
    start_viewer(Feed::Tunnel);
    expect_a_broker_pass();
    const auto relay = tunnel_->record();
    EXPECT_EQ(relay.connections, 1u);
    EXPECT_EQ(relay.api_keys, std::vector<std::string>{"TUNNELKEY"});
    EXPECT_EQ(relay.service_lines, std::vector<std::string>{R"({"service":"ibkr"})"});
    const std::string log = read_file(log_path());
    EXPECT_TRUE(contains(log, "ladderscope::tunnel_client: Tunnel authenticated with quic://127.0.0.1:")) << log;
    EXPECT_FALSE(contains(log, "TUNNELKEY")) << log;
}

TEST_F(E2eViewer, HelpOpensAndAnyKeyOnlyClosesIt) {
    start_viewer();
    ASSERT_TRUE(shows_live_abat());
    tmux_->type("?");
    ASSERT_TRUE(shows_text("┌ Keybindings "));
    EXPECT_TRUE(shows_text("    Press any key to close"));
    // 'q' would quit from the main view; over the help it must do nothing but close it.
    tmux_->type("q");
    ASSERT_TRUE(hides_text("Keybindings"));
    EXPECT_TRUE(shows_live_abat());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "status"));
}

TEST_F(E2eViewer, SettingsDialogOpensPrefilledAndEscDiscardsTheEdits) {
    start_viewer();
    ASSERT_TRUE(shows_live_abat());
    tmux_->type("o");
    ASSERT_TRUE(shows_text("┌ Settings "));
    EXPECT_TRUE(shows_text("  Protocol   ws_  (ws/quic/direct)"));
    EXPECT_TRUE(shows_text("  Remote URL " + remote()));
    EXPECT_TRUE(shows_text("  IBKR Port  4001"));
    tmux_->type("xq");
    ASSERT_TRUE(shows_text("  Protocol   wsxq_"));
    tmux_->send_key("Escape");
    ASSERT_TRUE(hides_text("┌ Settings "));
    EXPECT_FALSE(std::filesystem::exists(home() / ".config" / "tidelark" / "ladderscope-tui.json"));
    tmux_->type("o");
    EXPECT_TRUE(shows_text("  Protocol   ws_  (ws/quic/direct)"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "status"));
}

TEST_F(E2eViewer, ChartTogglesAboveTheTape) {
    start_viewer();
    ASSERT_TRUE(shows_live_abat());
    ASSERT_EQ(row_of(tmux_->screen(), "┌ T&S "), 0);
    tmux_->type("c");
    // A frame can reach the pane in parts: the layout is waited for whole. The tape moves to the
    // lower half of the right column.
    ASSERT_TRUE(shows("the chart above the tape", [](const std::string& s) {
        return row_of(s, "┌ Price ") == 0 && row_of(s, "┌ T&S ") == kHeight / 2;
    }));
    tmux_->type("c");
    ASSERT_TRUE(shows("the tape back at the top", [](const std::string& s) {
        return !contains(s, "┌ Price ") && row_of(s, "┌ T&S ") == 0;
    }));
}

TEST_F(E2eViewer, PlusAndMinusChangeTheDepthWithinItsBounds) {
    start_viewer();
    ASSERT_TRUE(shows_live_abat());
    ASSERT_EQ(header_depth(tmux_->screen(), "ABAT"), 10);
    // The depth starts at its maximum of 10; '+' there changes nothing, which the '-' right
    // after it shows.
    struct Step {
        const char* keys;
        int depth;
    };
    for (const Step& step :
         {Step{"-", 9}, Step{"--", 7}, Step{"+", 8}, Step{"==", 10}, Step{"+-", 9}}) {
        tmux_->type(step.keys);
        EXPECT_TRUE(
            shows("Depth: " + std::to_string(step.depth) + " after " + step.keys,
                  [&](const std::string& s) { return header_depth(s, "ABAT") == step.depth; }));
    }
}

TEST_F(E2eViewer, SymbolPromptSwitchesToTheTypedSymbol) {
    start_viewer();
    ASSERT_TRUE(shows_live_abat());
    tmux_->type("/");
    ASSERT_TRUE(shows_text("┌ Change Symbol "));
    EXPECT_TRUE(shows_text(" Symbol: _ "));
    tmux_->type("msft");
    ASSERT_TRUE(shows_text(" Symbol: MSFT_ "));
    tmux_->send_key("Enter");
    ASSERT_TRUE(shows("the live MSFT book",
                      [](const std::string& s) { return shows_live_book(s, "MSFT"); }));
    EXPECT_FALSE(contains(tmux_->screen(), "ABAT")) << tmux_->screen();
    EXPECT_TRUE(wait_until(
                    [&] {
                        return contains(read_file(log_path()),
                                        " INFO ladderscope_tui: Switching symbol: ABAT -> MSFT\n");
                    },
                    kTimeout)
                    .ok)
        << read_file(log_path());
    EXPECT_EQ(tmux_->pane_format("#{alternate_on}"), "1");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "status"));
}

class E2eViewerQuit : public E2eViewer, public ::testing::WithParamInterface<const char*> {};

TEST_P(E2eViewerQuit, ExitsZeroAndGivesTheTerminalBack) {
    start_viewer();
    ASSERT_TRUE(shows_live_abat());
    expect_terminal_taken_over();
    tmux_->send_key(GetParam());
    const auto status = exit_status();
    ASSERT_TRUE(status.has_value()) << tmux_->screen();
    EXPECT_EQ(*status, 0) << viewer_stderr();
    EXPECT_EQ(viewer_stderr(), "");
    expect_terminal_given_back();
}

INSTANTIATE_TEST_SUITE_P(Keys, E2eViewerQuit, ::testing::Values("q", "C-c"), [](const auto& info) {
    return std::string(info.param) == "q" ? "q" : "CtrlC";
});

// A crash, or a request to end from outside (kill, the terminal closing under the viewer).
class E2eViewerSignal : public E2eViewer, public ::testing::WithParamInterface<int> {};

TEST_P(E2eViewerSignal, GivesTheTerminalBackAndEndsAsTheSignalWould) {
    start_viewer();
    ASSERT_TRUE(shows_live_abat());
    expect_terminal_taken_over();
    const pid_t pid = viewer_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, GetParam()), 0);
    const auto status = exit_status();
    ASSERT_TRUE(status.has_value()) << tmux_->screen();
    if (built_with_a_sanitizer() && (GetParam() == SIGSEGV || GetParam() == SIGABRT)) {
        // The sanitizer's own handler may be the one the restore hands over to; it reports and
        // ends the process its own way.
        EXPECT_NE(*status, 0) << viewer_stderr();
    } else {
        EXPECT_EQ(*status, 128 + GetParam()) << viewer_stderr();
    }
    expect_terminal_given_back();
}

INSTANTIATE_TEST_SUITE_P(Signals, E2eViewerSignal,
                         ::testing::Values(SIGSEGV, SIGABRT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

}  // namespace
}  // namespace ladderscope
