/*
 * Exercises handle_key, which takes the current Overlay variant, a key event and a KeyContext,
 * changes the overlay or the shared TUI state, and may return an ExitAction such as Quit,
 * SwitchSymbol or ReloadSettings. The KeyHandling fixture owns a TuiContext with shared atomics,
 * the overlay, and fake load and save callbacks that count loads and record every save. Each test
 * can therefore check what is shown, what changed and what would be written. Tests are grouped by
 * overlay: main view (None), symbol prompt, help and settings dialog. The file ends with a round
 * trip through a real settings file.
 */
#include "tui/input/key_handling.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace ladderscope::tui::input {
namespace {

using backend::kAlt;
using backend::kCtrl;
using backend::KeyCode;
using backend::KeyEvent;
using backend::kShift;
using pass::ExitAction;
using settings::SavedSettings;

// Builds a character key; modifiers is a bit mask made from kAlt, kCtrl and kShift.
KeyEvent ch(char32_t c, std::uint8_t modifiers = 0) {
    return {KeyCode::Char, c, modifiers};
}
// Builds a non-character key, with the character field left at zero.
KeyEvent code(KeyCode k, std::uint8_t modifiers = 0) {
    return {k, 0, modifiers};
}

class KeyHandling : public ::testing::Test {
  protected:
    // Every test starts at depth 5 of at most 10, with chart and LULD off and a fixed set of
    // connection texts, which the prefill test compares field by field.
    KeyHandling() {
        tui.display_depth = std::make_shared<std::atomic<std::size_t>>(5);
        tui.show_chart = std::make_shared<std::atomic<bool>>(false);
        tui.show_luld = std::make_shared<std::atomic<bool>>(false);
        tui.max_depth = 10;
        tui.protocol = "ws";
        tui.remote = "wss://relay.example/l2";
        tui.quic_url = "quic://relay.example:4433";
        tui.ibkr_host = "127.0.0.1";
        tui.ibkr_port = 4002;
        tui.api_key = "secret";
    }

    // Builds a new KeyContext on each press and captures this, so the callbacks see whatever
    // on_disk and save_error hold at that moment; the loader counts its calls so tests can tell
    // whether the dialog read settings before saving.
    KeyContext context() {
        return {tui,
                {[this] {
                     ++loads;
                     return on_disk;
                 },
                 [this](const SavedSettings& s) {
                     saved.push_back(s);
                     return save_error;
                 }}};
    }

    // Every press goes through the fixture's single overlay, so state carries over from one key to
    // the next within a test.
    std::optional<ExitAction> press(const KeyEvent& key) {
        return handle_key(overlay, key, context());
    }
    // Each byte becomes a character key, and no typed key may return an action; the cast to
    // unsigned char stops bytes above 127 from turning into huge char32_t values.
    void type(std::string_view ascii) {
        for (char c : ascii) ASSERT_EQ(press(ch(static_cast<unsigned char>(c))), std::nullopt);
    }
    // std::get throws if the overlay is not a SymbolPrompt, which fails the test instead of
    // reading a wrong alternative.
    std::string prompt_text() const { return std::get<SymbolPrompt>(overlay).text; }
    SettingsForm& form() { return std::get<SettingsDialog>(overlay).form; }

    pass::TuiContext tui;
    // The MainCase table relies on the variant order: index 0 is None, 1 the symbol prompt, 2 help
    // and 3 the settings dialog.
    Overlay overlay = None{};
    // Returned by the fake loader; saved collects every SavedSettings the fake saver receives, and
    // save_error is what the saver returns, empty meaning success.
    SavedSettings on_disk;
    std::vector<SavedSettings> saved;
    std::error_code save_error;
    int loads = 0;
};

// ---- main view ----

struct DepthCase {
    std::size_t start;
    std::size_t max;
    char32_t key;
    std::size_t expected;
};

class DepthKeys : public KeyHandling, public ::testing::WithParamInterface<DepthCase> {};

// A depth key never returns an action and never opens an overlay.
TEST_P(DepthKeys, StayWithinBounds) {
    const DepthCase& c = GetParam();
    tui.display_depth->store(c.start);
    tui.max_depth = c.max;
    EXPECT_EQ(press(ch(c.key)), std::nullopt);
    EXPECT_EQ(tui.display_depth->load(), c.expected);
    EXPECT_TRUE(std::holds_alternative<None>(overlay));
}

// Increase stops at max_depth (9 to 10, then 10 stays) but never lowers a value already above it
// (20 stays 20); decrease stops at 1, and a depth of 0 stays 0.
INSTANTIATE_TEST_SUITE_P(MainView, DepthKeys,
                         ::testing::Values(DepthCase{5, 10, U'+', 6}, DepthCase{5, 10, U'=', 6},
                                           DepthCase{9, 10, U'+', 10}, DepthCase{10, 10, U'+', 10},
                                           DepthCase{10, 10, U'-', 9}, DepthCase{2, 10, U'-', 1},
                                           DepthCase{1, 10, U'-', 1}, DepthCase{20, 10, U'+', 20},
                                           DepthCase{20, 10, U'-', 19}, DepthCase{0, 10, U'-', 0},
                                           DepthCase{0, 0, U'+', 0}));

struct MainCase {
    const char* name;
    KeyEvent key;
    bool quits;
    bool chart_toggled;
    bool luld_toggled;
    int overlay_index;  // index of the Overlay variant afterwards
};

class MainViewKeys : public KeyHandling, public ::testing::WithParamInterface<MainCase> {};

// Besides the listed effects, no main-view key changes the depth from the fixture's 5.
TEST_P(MainViewKeys, Table) {
    const MainCase& c = GetParam();
    const std::optional<ExitAction> result = press(c.key);
    EXPECT_EQ(result.has_value(), c.quits);
    if (result) {
        EXPECT_TRUE(std::holds_alternative<pass::Quit>(*result));
    }
    EXPECT_EQ(tui.show_chart->load(), c.chart_toggled);
    EXPECT_EQ(tui.show_luld->load(), c.luld_toggled);
    EXPECT_EQ(overlay.index(), static_cast<std::size_t>(c.overlay_index));
    EXPECT_EQ(tui.display_depth->load(), 5u);
}

// From the table: q quits plain or with Alt but not with Ctrl; Ctrl+C quits only without other
// modifiers; c toggles the chart with or without Alt; l toggles LULD even with Ctrl; / and s open
// the prompt, ? and h open help, o opens settings; upper-case letters, digits and special keys do
// nothing.
INSTANTIATE_TEST_SUITE_P(
    MainView, MainViewKeys,
    ::testing::Values(MainCase{"q", ch(U'q'), true, false, false, 0},
                      MainCase{"AltQ", ch(U'q', kAlt), true, false, false, 0},
                      MainCase{"CtrlQ", ch(U'q', kCtrl), false, false, false, 0},
                      MainCase{"ShiftQ", ch(U'Q', kShift), false, false, false, 0},
                      MainCase{"CtrlC", ch(U'c', kCtrl), true, false, false, 0},
                      MainCase{"CtrlShiftC", ch(U'c', kCtrl | kShift), false, false, false, 0},
                      MainCase{"CtrlAltC", ch(U'c', kCtrl | kAlt), false, false, false, 0},
                      MainCase{"c", ch(U'c'), false, true, false, 0},
                      MainCase{"AltC", ch(U'c', kAlt), false, true, false, 0},
                      MainCase{"ShiftC", ch(U'C', kShift), false, false, false, 0},
                      MainCase{"l", ch(U'l'), false, false, true, 0},
                      MainCase{"CtrlL", ch(U'l', kCtrl), false, false, true, 0},
                      MainCase{"Slash", ch(U'/'), false, false, false, 1},
                      MainCase{"s", ch(U's'), false, false, false, 1},
                      MainCase{"Question", ch(U'?'), false, false, false, 2},
                      MainCase{"h", ch(U'h'), false, false, false, 2},
                      MainCase{"o", ch(U'o'), false, false, false, 3},
                      MainCase{"S", ch(U'S'), false, false, false, 0},
                      MainCase{"Digit", ch(U'1'), false, false, false, 0},
                      MainCase{"Esc", code(KeyCode::Esc), false, false, false, 0},
                      MainCase{"Enter", code(KeyCode::Enter), false, false, false, 0},
                      MainCase{"Tab", code(KeyCode::Tab), false, false, false, 0},
                      MainCase{"F1", code(KeyCode::F1), false, false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each toggle flips the value it finds, so starting from true the chart goes false and then true
// again, and two presses of l return LULD to false.
TEST_F(KeyHandling, TogglesNegateTheCurrentValue) {
    tui.show_chart->store(true);
    press(ch(U'c'));
    EXPECT_FALSE(tui.show_chart->load());
    press(ch(U'c'));
    EXPECT_TRUE(tui.show_chart->load());
    press(ch(U'l'));
    press(ch(U'l'));
    EXPECT_FALSE(tui.show_luld->load());
}

// The port is prefilled as decimal text, and focus starts on field 0, the protocol.
TEST_F(KeyHandling, SettingsDialogOpensPrefilledWithFocusOnProtocol) {
    press(ch(U'o'));
    const SettingsForm expected{.protocol = "ws",
                                .remote = "wss://relay.example/l2",
                                .quic_url = "quic://relay.example:4433",
                                .ibkr_host = "127.0.0.1",
                                .ibkr_port = "4002",
                                .api_key = "secret",
                                .focus = 0};
    EXPECT_EQ(form(), expected);
}

// ---- symbol prompt ----

TEST_F(KeyHandling, PromptUpperCasesAsciiLettersAsTyped) {
    // The prompt opens empty, and ASCII letters are upper-cased as each key arrives.
    press(ch(U'/'));
    EXPECT_EQ(prompt_text(), "");
    type("aapl");
    EXPECT_EQ(prompt_text(), "AAPL");
}

// Blanks are kept while typing; only the symbol in the SwitchSymbol result is trimmed.
TEST_F(KeyHandling, PromptEnterTrimsAndSwitches) {
    press(ch(U's'));
    type(" msft ");
    EXPECT_EQ(prompt_text(), " MSFT ");
    const auto result = press(code(KeyCode::Enter));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<pass::SwitchSymbol>(*result));
    EXPECT_EQ(std::get<pass::SwitchSymbol>(*result).symbol, "MSFT");
}

TEST_F(KeyHandling, PromptEnterOnWhiteSpaceOnlyCloses) {
    // A text of only white space closes the prompt on Enter and returns no action.
    overlay = SymbolPrompt{" \u3000 "};  // ideographic space is Unicode white space too
    EXPECT_EQ(press(code(KeyCode::Enter)), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<None>(overlay));
}

// Non-ASCII letters are stored as typed; on Enter the symbol gets full upper-case mapping, in
// which one ß becomes two letters, so "éß" gives "ÉSS".
TEST_F(KeyHandling, PromptNonAsciiStaysUntilEnterThenFullCaseMapping) {
    press(ch(U'/'));
    press(ch(U'é'));
    press(ch(U'ß'));
    EXPECT_EQ(prompt_text(), "éß");
    const auto result = press(code(KeyCode::Enter));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::get<pass::SwitchSymbol>(*result).symbol, "ÉSS");
}

// A character is taken only while the text is under 10 bytes: after ten ASCII letters k is
// dropped, but at 9 bytes a 4-byte emoji still fits, giving 13 bytes, after which nothing more is
// taken.
TEST_F(KeyHandling, PromptTakesCharactersOnlyBelowTenBytes) {
    press(ch(U'/'));
    type("abcdefghij");
    type("k");
    EXPECT_EQ(prompt_text(), "ABCDEFGHIJ");

    overlay = SymbolPrompt{"ABCDEFGHI"};  // 9 bytes: one more character of any length fits
    press(ch(U'😀'));
    EXPECT_EQ(prompt_text(), "ABCDEFGHI😀");
    EXPECT_EQ(prompt_text().size(), 13u);
    press(ch(U'x'));
    EXPECT_EQ(prompt_text().size(), 13u);
}

// Backspace removes one UTF-8 code point whatever its length (4 bytes for the emoji, 2 for é), and
// on empty text does nothing.
TEST_F(KeyHandling, PromptBackspaceRemovesAWholeCharacter) {
    overlay = SymbolPrompt{"Aé😀"};
    press(code(KeyCode::Backspace));
    EXPECT_EQ(prompt_text(), "Aé");
    press(code(KeyCode::Backspace));
    EXPECT_EQ(prompt_text(), "A");
    press(code(KeyCode::Backspace));
    press(code(KeyCode::Backspace));
    EXPECT_EQ(prompt_text(), "");
}

// Inside the prompt Ctrl+C and q are typed as letters instead of quitting, c does not toggle the
// chart, and Tab and Left are ignored.
TEST_F(KeyHandling, PromptIgnoresModifiersAndOtherKeys) {
    press(ch(U'/'));
    EXPECT_EQ(press(ch(U'c', kCtrl)), std::nullopt);
    EXPECT_EQ(press(ch(U'q')), std::nullopt);
    press(code(KeyCode::Tab));
    press(code(KeyCode::Left));
    EXPECT_EQ(prompt_text(), "CQ");
    EXPECT_FALSE(tui.show_chart->load());
}

// Esc drops the text, closes the prompt and returns no action.
TEST_F(KeyHandling, PromptEscCloses) {
    overlay = SymbolPrompt{"AAPL"};
    EXPECT_EQ(press(code(KeyCode::Esc)), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<None>(overlay));
}

// ---- help ----

TEST_F(KeyHandling, HelpClosesOnAnyKeyAndDoesNothingElse) {
    // These keys would quit, toggle, change depth or open settings in the main view; in help each
    // one only closes it.
    for (const KeyEvent& key : {ch(U'q'), ch(U'c', kCtrl), ch(U'c'), ch(U'+'), code(KeyCode::Esc),
                                code(KeyCode::Enter), code(KeyCode::F5), ch(U'o')}) {
        // Reset on each pass, since every press closes help.
        overlay = Help{};
        EXPECT_EQ(press(key), std::nullopt);
        EXPECT_TRUE(std::holds_alternative<None>(overlay));
    }
    EXPECT_FALSE(tui.show_chart->load());
    EXPECT_EQ(tui.display_depth->load(), 5u);
}

// ---- settings dialog ----

TEST_F(KeyHandling, DialogAppendsUnchangedToTheFocusedField) {
    overlay = SettingsDialog{SettingsForm{}};
    press(ch(U'c', kCtrl));
    press(ch(U'q'));
    press(ch(U'É'));
    EXPECT_EQ(form().protocol, "cqÉ");
    press(code(KeyCode::Tab));
    press(ch(U'x'));
    EXPECT_EQ(form().remote, "x");
    press(code(KeyCode::Backspace));
    press(code(KeyCode::Backspace));
    EXPECT_EQ(form().remote, "");
    press(code(KeyCode::BackTab));
    press(code(KeyCode::Backspace));
    EXPECT_EQ(form().protocol, "cq");
}

// A character is taken only while the focused field is under 64 bytes: 63 bytes plus a 4-byte
// emoji gives 67, after which nothing fits, and a 64-byte field takes nothing.
TEST_F(KeyHandling, DialogTakesCharactersOnlyBelowSixtyFourBytes) {
    overlay = SettingsDialog{SettingsForm{.api_key = std::string(63, 'k'), .focus = 5}};
    press(ch(U'😀'));
    EXPECT_EQ(form().api_key.size(), 67u);
    press(ch(U'z'));
    EXPECT_EQ(form().api_key.size(), 67u);

    overlay = SettingsDialog{SettingsForm{.remote = std::string(64, 'r'), .focus = 1}};
    press(ch(U'z'));
    EXPECT_EQ(form().remote, std::string(64, 'r'));
}

// Six fields, focus 0 to 5: Tab wraps from 5 to 0 and BackTab from 0 to 5.
TEST_F(KeyHandling, TabAndBackTabWrap) {
    overlay = SettingsDialog{SettingsForm{}};
    std::vector<int> forward;
    for (int i = 0; i < 7; ++i) {
        press(code(KeyCode::Tab));
        forward.push_back(form().focus);
    }
    EXPECT_THAT(forward, ::testing::ElementsAre(1, 2, 3, 4, 5, 0, 1));
    form().focus = 0;
    std::vector<int> backward;
    for (int i = 0; i < 7; ++i) {
        press(code(KeyCode::BackTab));
        backward.push_back(form().focus);
    }
    EXPECT_THAT(backward, ::testing::ElementsAre(5, 4, 3, 2, 1, 0, 5));
}

// Esc closes the dialog without calling the loader or the saver.
TEST_F(KeyHandling, DialogEscDiscardsWithoutWriting) {
    press(ch(U'o'));
    type("xyz");
    EXPECT_EQ(press(code(KeyCode::Esc)), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<None>(overlay));
    EXPECT_EQ(loads, 0);
    EXPECT_TRUE(saved.empty());
}

struct PortCase {
    const char* text;
    std::optional<std::uint16_t> port;
};

class PortValidation : public KeyHandling, public ::testing::WithParamInterface<PortCase> {};

// With a valid port, Enter returns ReloadSettings and saves once with the parsed port; with an
// invalid one the dialog and form stay exactly as they were and nothing is read or saved. Focus is
// on field 2, so the check does not depend on which field is focused.
TEST_P(PortValidation, EnterSavesOnlyAValidPort) {
    const PortCase& c = GetParam();
    const SettingsForm before{.protocol = "ws", .ibkr_port = c.text, .focus = 2};
    overlay = SettingsDialog{before};
    const auto result = press(code(KeyCode::Enter));
    EXPECT_EQ(parse_port(c.text), c.port);
    if (c.port) {
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(std::holds_alternative<pass::ReloadSettings>(*result));
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].port, c.port);
    } else {
        EXPECT_EQ(result, std::nullopt);
        EXPECT_EQ(form(), before);
        EXPECT_EQ(loads, 0);
        EXPECT_TRUE(saved.empty());
    }
}

// parse_port takes an optional single plus sign, any number of leading zeros and values from 0 to
// 65535; it rejects empty text, a lone sign, minus, blanks on either side, overflow, exponents and
// full-width digits.
INSTANTIATE_TEST_SUITE_P(
    Dialog, PortValidation,
    ::testing::Values(PortCase{"4002", 4002}, PortCase{"+4002", 4002}, PortCase{"04002", 4002},
                      PortCase{"0", 0}, PortCase{"65535", 65535},
                      PortCase{"000000000000065535", 65535}, PortCase{"", std::nullopt},
                      PortCase{"+", std::nullopt}, PortCase{"-", std::nullopt},
                      PortCase{"-1", std::nullopt}, PortCase{" 4002", std::nullopt},
                      PortCase{"4002 ", std::nullopt}, PortCase{"65536", std::nullopt},
                      PortCase{"99999999999999999999", std::nullopt}, PortCase{"++1", std::nullopt},
                      PortCase{"4e3", std::nullopt}, PortCase{"４００２", std::nullopt}));

// Saving loads the settings once, overlays the form on them and writes the result: texts are
// trimmed of Unicode spaces too (no-break and em space), fields that end up empty become nullopt
// (remote, api_key), the port is parsed ("+04001" gives 4001), and depth and the tunnel fields
// come from what was loaded.
TEST_F(KeyHandling, SaveWritesTrimmedTextsAndKeepsDepthAndTunnelFields) {
    on_disk = {.host = "old-host",
               .port = 7497,
               .api_key = "old-key",
               .protocol = "quic",
               .remote = "wss://old",
               .quic_url = "quic://old:1",
               .depth = 25,
               .tunnel_quic_url = "quic://tunnel:2",
               .tunnel_ibkr_host = "10.0.0.9"};
    overlay = SettingsDialog{SettingsForm{.protocol = "  direct\t",
                                          .remote = "   ",
                                          .quic_url = "\u00a0quic://new:3\u2003",
                                          .ibkr_host = " gw.local ",
                                          .ibkr_port = "+04001",
                                          .api_key = "",
                                          .focus = 4}};
    const auto result = press(code(KeyCode::Enter));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<pass::ReloadSettings>(*result));
    EXPECT_EQ(loads, 1);
    ASSERT_EQ(saved.size(), 1u);
    const SavedSettings expected{.host = "gw.local",
                                 .port = 4001,
                                 .api_key = std::nullopt,
                                 .protocol = "direct",
                                 .remote = std::nullopt,
                                 .quic_url = "quic://new:3",
                                 .depth = 25,
                                 .tunnel_quic_url = "quic://tunnel:2",
                                 .tunnel_ibkr_host = "10.0.0.9"};
    EXPECT_EQ(saved[0], expected);
}

// A failed write does not stop Enter from returning ReloadSettings.
TEST_F(KeyHandling, AFailedSaveStillReloads) {
    save_error = std::make_error_code(std::errc::permission_denied);
    overlay = SettingsDialog{SettingsForm{.ibkr_port = "1"}};
    const auto result = press(code(KeyCode::Enter));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<pass::ReloadSettings>(*result));
}

// The dialog against a real file: what it writes loads back, with the fields it does not own.
TEST_F(KeyHandling, SaveRoundTripsThroughASettingsFile) {
    // The process id in the directory name keeps test processes running at once from sharing a
    // file.
    const auto dir =
        std::filesystem::temp_directory_path() / ("ladderscope_keys_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "settings.json";
    SavedSettings existing;
    existing.depth = 12;
    existing.tunnel_ibkr_host = "tun-host";
    // save_settings_to returns an error code, so false means the write succeeded.
    ASSERT_FALSE(settings::save_settings_to(existing, path));

    overlay =
        SettingsDialog{SettingsForm{.protocol = "ws", .ibkr_host = "h ", .ibkr_port = "4002"}};
    // The same dialog logic as in the other tests, but reading and writing the real file instead
    // of the fakes.
    const KeyContext file_context{
        tui,
        {[&] { return settings::load_settings_from(path); },
         [&](const SavedSettings& s) { return settings::save_settings_to(s, path); }}};
    const auto result = handle_key(overlay, code(KeyCode::Enter), file_context);
    ASSERT_TRUE(result.has_value());

    // Only host (trimmed of its blank), port and protocol change; depth and the tunnel host
    // written before come back unchanged.
    SavedSettings expected = existing;
    expected.host = "h";
    expected.port = 4002;
    expected.protocol = "ws";
    EXPECT_EQ(settings::load_settings_from(path), expected);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ladderscope::tui::input
