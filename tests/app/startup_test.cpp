/*
 * Tests startup: how the mode is chosen, the one-line startup message, and async_main. For
 * async_main the tests check the order of its failures relative to the log file, symbol
 * upper-casing, saved settings and filter-variable warnings. AsyncMainTest points HOME at a
 * temporary folder, clears LADDERSCOPE_LOG and sends the log into a second temp folder. It passes
 * a lambda as the mode loop, which records what it received and returns ok.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "logging/logging.hpp"
#include "logging/temp_dir.hpp"

namespace ladderscope::app {
namespace {

using logging::testing::read_file;
using logging::testing::TempDir;
using logging::testing::write_file;

TEST(StartupMode, DirectFlagWinsOverProtocol) {
    args::Args a;
    a.protocol = "ws";
    EXPECT_EQ(mode_of(a), "ws");
    a.direct = true;
    EXPECT_EQ(mode_of(a), "direct");
}

TEST(StartupLine, OneTemplatePerMode) {
    args::Args a;
    EXPECT_EQ(startup_line(a, "direct"), "Direct IBKR mode: 127.0.0.1:4001 (client_id=1100)");
    EXPECT_EQ(startup_line(a, "quic"), "QUIC relay mode: quic://relay.tidelark.example:4433");
    EXPECT_EQ(startup_line(a, "quic-tunnel"),
              "QUIC tunnel mode: quic://relay.tidelark.example:4433 -> (not set)");
    // Mode matching is case-sensitive: "QUIC" matches no mode and falls to the WebSocket line.
    EXPECT_EQ(startup_line(a, "QUIC"),
              "WebSocket relay mode: wss://relay.tidelark.example/api/ws/l2");
    a.host = "10.1.2.3";
    a.port = 7497;
    // A negative client_id is printed as given, not rejected here.
    a.client_id = -4;
    a.tunnel_ibkr_host = "gw:4001";
    EXPECT_EQ(startup_line(a, "direct"), "Direct IBKR mode: 10.1.2.3:7497 (client_id=-4)");
    EXPECT_EQ(startup_line(a, "quic-tunnel"),
              "QUIC tunnel mode: quic://relay.tidelark.example:4433 -> gw:4001");
}

TEST(StartupLine, UrlsAreLoggedWithoutTheirApiKey) {
    args::Args a;
    a.remote = "wss://relay.example/api/ws/l2?api_key=SECRET";
    EXPECT_EQ(startup_line(a, "ws"), "WebSocket relay mode: wss://relay.example/api/ws/l2");
}

// Runs async_main with a temporary HOME, no filter variable and a recording
// mode loop; uninstalls the logger afterwards.
class AsyncMainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old HOME is kept so TearDown can put it back.
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        ::setenv("HOME", home_.path().c_str(), 1);
        ::unsetenv("LADDERSCOPE_LOG");
        args_.log_file = (dir_ / "app.log").string();
    }
    void TearDown() override {
        // Each async_main run installs a logger, so it is removed before the next test or run.
        logging::uninstall();
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    }
    void save_settings(const std::string& json) {
        // The settings file lives under HOME's .config folder, so the temporary HOME keeps the
        // user's real settings out of the test.
        std::filesystem::create_directories(home_.path() / ".config" / "tidelark");
        write_file(home_.path() / ".config" / "tidelark" / "ladderscope-tui.json", json);
    }
    Status run() {
        return async_main(
            args_,
            [this](args::Args a, std::string symbol, std::string mode) {
                entered_ = true;
                seen_args_ = std::move(a);
                symbol_ = std::move(symbol);
                mode_ = std::move(mode);
                return ok();
            },
            warnings_);
    }

    TempDir home_, dir_;
    std::optional<std::string> saved_home_;
    args::Args args_;
    std::ostringstream warnings_;
    bool entered_ = false;
    args::Args seen_args_;
    std::string symbol_, mode_;
};

// A missing symbol is reported before the log file is opened, so the earlier content survives.
TEST_F(AsyncMainTest, NoSymbolFailsBeforeTheLogFileIsTouched) {
    write_file(args_.log_file, "earlier run\n");
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Symbol is required. Usage: ladderscope-tui ABAT");
    EXPECT_EQ(read_file(args_.log_file), "earlier run\n");
    EXPECT_FALSE(entered_);
}

TEST_F(AsyncMainTest, EntersTheModeLoopWithTheUpperCasedSymbolAndLogsTheModeLine) {
    write_file(args_.log_file, "earlier run\n");
    args_.symbol = "abat";
    args_.protocol = "ws";
    ASSERT_TRUE(run());
    EXPECT_TRUE(entered_);
    EXPECT_EQ(symbol_, "ABAT");
    EXPECT_EQ(mode_, "ws");
    // Uninstalled before read_file, so the log is read after the logger is done with it.
    logging::uninstall();
    const std::string log = read_file(args_.log_file);
    // Startup truncates the log file, so the earlier run's text is gone.
    EXPECT_EQ(log.find("earlier run"), std::string::npos);
    EXPECT_NE(log.find(" INFO ladderscope_tui: WebSocket relay mode: "
                       "wss://relay.tidelark.example/api/ws/l2\n"),
              std::string::npos)
        << log;
}

// Saved protocol "direct" sets args.direct. In the second run a command-line direct=true loses to
// a saved "quic".
TEST_F(AsyncMainTest, SavedProtocolDecidesTheMode) {
    args_.symbol = "abat";
    save_settings(R"({"protocol": "direct"})");
    ASSERT_TRUE(run());
    EXPECT_EQ(mode_, "direct");
    EXPECT_TRUE(seen_args_.direct);

    // Clears the first run's logger so async_main can install one again.
    logging::uninstall();
    entered_ = false;
    args_.direct = true;
    save_settings(R"({"protocol": "quic"})");
    ASSERT_TRUE(run());
    EXPECT_EQ(mode_, "quic");
}

// The level is checked after the log file is truncated, so the run fails yet leaves an empty file.
TEST_F(AsyncMainTest, BadLogLevelFailsAfterEmptyingTheLogFile) {
    write_file(args_.log_file, "earlier run\n");
    args_.symbol = "abat";
    args_.log_level = "verbose";
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid filter directive");
    EXPECT_EQ(read_file(args_.log_file), "");
    EXPECT_FALSE(entered_);
}

TEST_F(AsyncMainTest, MissingLogFolderFailsWithTheSystemText) {
    args_.symbol = "abat";
    args_.log_file = (dir_ / "no-such-folder" / "app.log").string();
    auto st = run();
    ASSERT_FALSE(st);
    // The message is the system's own text for the failed open.
    EXPECT_EQ(st.error().message(), "No such file or directory");
}

// The valid part is kept and the empty-target part is skipped with a warning; the run still
// succeeds.
TEST_F(AsyncMainTest, BadPartsOfTheFilterVariableAreReportedAndSkipped) {
    ::setenv("LADDERSCOPE_LOG", "ladderscope=debug,=bad", 1);
    args_.symbol = "abat";
    ASSERT_TRUE(run());
    ::unsetenv("LADDERSCOPE_LOG");
    EXPECT_EQ(warnings_.str(), "ignoring `=bad`: invalid filter directive\n");
}

}  // namespace
}  // namespace ladderscope::app
