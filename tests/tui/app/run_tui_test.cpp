// The terminal session of one pass on a scripted terminal: what ends it, what each end gives
// back, and that the terminal is restored on every path.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "pass/market_state.hpp"
#include "tui/app/run_tui.hpp"
#include "tui/backend/fake_terminal_io.hpp"

namespace ladderscope::tui {
namespace {

using backend::testing::FakeTerminalIo;

// Standard escape sequences that switch the alternate screen on and off; restored() looks for them
// in the recorded calls.
constexpr std::string_view kEnterAlt = "\x1b[?1049h";
constexpr std::string_view kLeaveAlt = "\x1b[?1049l";

class RunTuiTest : public ::testing::Test {
  protected:
    // Depth starts at 5 so key tests can count from it; the fake terminal reports 80 by 24.
    RunTuiTest() {
        args_.depth = 5;
        io.terminal_size = {80, 24};
    }

    // Each string is queued as one input piece. The display depth pointer is copied before the
    // state is moved into the context, so tests can still read the depth after run_tui returns.
    Expected<pass::ExitAction, Error> run(std::vector<std::string> input) {
        for (auto& piece : input) io.input.push_back(std::move(piece));
        state_ = std::make_unique<pass::MarketState>(pass::make_market_state("ABAT", args_));
        display_depth = state_->display_depth;
        pass::TuiContext context = pass::make_tui_context(
            args_, std::move(*state_), std::make_shared<std::atomic<bool>>(false));
        input::SettingsStore store{[] { return settings::SavedSettings{}; },
                                   [this](const settings::SavedSettings& s) {
                                       saved.push_back(s);
                                       return std::error_code{};
                                   }};
        // The crash hook callback only records "crash hook", so tests can check that it is
        // installed before raw mode.
        const TuiDevices devices{io, store, [this] { io.calls.push_back("crash hook"); }};
        return run_tui(std::move(context), devices);
    }

    // Raw mode off and the alternate screen left, after the last time it was entered. (The
    // tear-down switches raw mode off first; the undo of a failed set-up goes backwards.)
    bool restored() const {
        // Index 0 is always the crash hook, so entered stays 0 only if the alternate screen was
        // never entered. Each new entry resets both flags, so only the last session counts.
        const auto& c = io.calls;
        std::size_t entered = 0;
        bool raw_off = false, left = false;
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (c[i].find(kEnterAlt) != std::string::npos) entered = i, raw_off = left = false;
            if (i > entered && c[i] == "raw off") raw_off = true;
            if (i > entered && c[i].find(kLeaveAlt) != std::string::npos) left = true;
        }
        return entered > 0 && raw_off && left;
    }

    args::Args args_;
    FakeTerminalIo io;
    pass::SharedSize display_depth;
    std::vector<settings::SavedSettings> saved;

  private:
    std::unique_ptr<pass::MarketState> state_;
};

// "++-+" is read key by key: 5 + 1 + 1 - 1 + 1 = 7.
TEST_F(RunTuiTest, KeysTakeEffectOneByOneAndQSetsTheTerminalBack) {
    auto result = run({"++-+", "q"});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(std::holds_alternative<pass::Quit>(*result));
    EXPECT_EQ(display_depth->load(), 7u);
    ASSERT_GE(io.calls.size(), 3u);
    EXPECT_EQ(io.calls[0], "crash hook");
    EXPECT_EQ(io.calls[1], "raw on");
    EXPECT_NE(io.calls[2].find(kEnterAlt), std::string::npos);
    EXPECT_NE(io.written.find("ABAT L2"), std::string::npos);
    EXPECT_TRUE(restored());
}

// Everything between the bracketed-paste markers, including its q and +, is dropped, so only the
// lone "+" counts: 5 becomes 6.
TEST_F(RunTuiTest, PastedTextIsDroppedAndOnlyRedraws) {
    auto result = run({"\x1b[200~q+/x\x1b[201~", "+", "q"});
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<pass::Quit>(*result));
    EXPECT_EQ(display_depth->load(), 6u);
}

// The entry " msft " is trimmed and upper-cased before Enter confirms it.
TEST_F(RunTuiTest, TheSymbolPromptSwitchesToTheUpperCasedSymbol) {
    auto result = run({"/", " msft ", "\r"});
    ASSERT_TRUE(result);
    ASSERT_TRUE(std::holds_alternative<pass::SwitchSymbol>(*result));
    EXPECT_EQ(std::get<pass::SwitchSymbol>(*result).symbol, "MSFT");
    EXPECT_TRUE(restored());
}

// "o" opens the dialog and Enter saves it; the saved settings carry protocol "quic".
TEST_F(RunTuiTest, TheSettingsDialogSavesAndAsksForAReload) {
    auto result = run({"o", "\r"});
    ASSERT_TRUE(result);
    EXPECT_TRUE(std::holds_alternative<pass::ReloadSettings>(*result));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].protocol, "quic");
}

// The switch is already decided when the write that leaves the alternate screen fails, yet the
// result is the write error.
TEST_F(RunTuiTest, AFailedRestoreReplacesTheDecidedSwitch) {
    io.fail_write_containing = std::string(kLeaveAlt);
    auto result = run({"/", "msft", "\r"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Broken pipe");
}

TEST_F(RunTuiTest, TerminalFailuresEndTheSessionWithTheSystemsText) {
    struct Case {
        const char* name;
        void (*arrange)(FakeTerminalIo&);
        const char* message;
        bool touched;  // whether set-up got past raw mode, so there is something to restore
    };
    const Case cases[] = {
        {"raw mode", [](FakeTerminalIo& io) { io.fail_raw_on = true; },
         "Inappropriate ioctl for device", false},
        {"size", [](FakeTerminalIo& io) { io.fail_size = true; },
         "Inappropriate ioctl for device", true},
        {"frame write", [](FakeTerminalIo& io) { io.fail_write_containing = "ABAT L2"; },
         "Broken pipe", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new fake terminal, so calls and output from the previous case do not
        // leak into restored().
        io = FakeTerminalIo{};
        io.terminal_size = {80, 24};
        c.arrange(io);
        auto result = run({"q"});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(io.calls.front(), "crash hook");  // installed before anything can fail
        if (c.touched) {
            EXPECT_TRUE(restored());
        } else {
            // When raw mode fails, set-up stops before the alternate screen, so nothing is
            // written.
            EXPECT_EQ(io.written, "");
        }
    }
}

}  // namespace
}  // namespace ladderscope::tui
