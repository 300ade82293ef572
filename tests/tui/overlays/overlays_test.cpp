/*
 * Tests how overlays are drawn: centered_rect places and shrinks a box inside an area, and the
 * help box, settings dialog and symbol prompt are drawn onto a screen pre-filled with red dots.
 * The checks compare exact cell symbols and styles read back through text_at and Buffer::style_at.
 * render_overlay is checked to draw only what the Overlay variant holds, or nothing for None.
 */
#include "tui/overlays/overlays.hpp"

#include <gtest/gtest.h>

#include <string>
#include <ostream>

namespace ladderscope::tui::overlays {
namespace {

using buffer::Buffer;
using buffer::Color;
using buffer::Rect;
using buffer::Style;
using input::SettingsForm;

// Styles are compared whole, so any field left out here must match the default.
const Style kCyan{.fg = Color::Cyan};
const Style kCyanBold{.fg = Color::Cyan, .bold = true};
const Style kYellow{.fg = Color::Yellow};
const Style kYellowBold{.fg = Color::Yellow, .bold = true};
const Style kGray{.fg = Color::Gray};
const Style kDarkGray{.fg = Color::DarkGray};
const Style kWhite{.fg = Color::White};

// `n` cells from (x, y), as text.
std::string text_at(const Buffer& buf, int x, int y, int n) {
    // A cell symbol may be several bytes (box-drawing characters), so the result can hold more
    // bytes than n.
    std::string out;
    for (int i = 0; i < n; ++i) out += buf.cell(x + i, y).symbol;
    return out;
}

// A screen full of dots in red, so that anything not covered by the overlay stands out.
Buffer screen(int width, int height) {
    Buffer buf(width, height);
    buf.fill(buf.area(), ".", Style{.fg = Color::Red});
    return buf;
}

struct PlacementCase {
    int width, height;
    Rect area;
    Rect expected;
};

class CenteredRect : public ::testing::TestWithParam<PlacementCase> {};

// The box is clipped to the area and centred with integer halving: (80 - 34) / 2 = 23, but (79 -
// 34) / 2 = 22; a box taller or wider than the area takes its full size at offset 0, offsets add
// the area's origin (5 + 22 = 27, 2 + 3 = 5), and an empty area gives an empty box.
TEST_P(CenteredRect, CentresAndShrinks) {
    const PlacementCase& c = GetParam();
    EXPECT_EQ(centered_rect(c.width, c.height, c.area), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Overlays, CenteredRect,
    ::testing::Values(PlacementCase{36, 17, {0, 0, 80, 24}, {22, 3, 36, 17}},  // help
                      PlacementCase{64, 17, {0, 0, 80, 24}, {8, 3, 64, 17}},   // settings
                      PlacementCase{34, 3, {0, 0, 80, 24}, {23, 10, 34, 3}},   // prompt
                      PlacementCase{34, 3, {0, 0, 79, 24}, {22, 10, 34, 3}},   // odd free width
                      PlacementCase{36, 17, {0, 0, 30, 24}, {0, 3, 30, 17}},
                      PlacementCase{64, 17, {0, 0, 80, 20}, {8, 1, 64, 17}},
                      PlacementCase{36, 17, {0, 0, 80, 10}, {22, 0, 36, 10}},
                      PlacementCase{36, 17, {5, 2, 80, 24}, {27, 5, 36, 17}},
                      PlacementCase{36, 17, {0, 0, 0, 0}, {0, 0, 0, 0}}));

// The 36 by 17 help box sits at (22, 3); its border is cyan, and the title with one blank on each
// side is bold cyan. Lines start at column 23 after a blank first row: the key column is cyan, the
// description white, and the closing hint gray.
TEST(HelpOverlay, DrawsItsBoxAndLinesOnAStandardScreen) {
    Buffer buf = screen(80, 24);
    render_help(buf);
    // Top border with the title right after the corner.
    EXPECT_EQ(text_at(buf, 21, 3, 38), ".┌ Keybindings ─────────────────────┐.");
    EXPECT_EQ(buf.style_at(22, 3), kCyan);
    EXPECT_EQ(buf.style_at(23, 3), kCyanBold);
    EXPECT_EQ(buf.style_at(35, 3), kCyanBold);
    EXPECT_EQ(buf.style_at(36, 3), kCyan);
    EXPECT_EQ(text_at(buf, 22, 19, 36), "└──────────────────────────────────┘");
    EXPECT_EQ(buf.style_at(57, 19), kCyan);

    EXPECT_EQ(text_at(buf, 22, 4, 36), "│                                  │");
    EXPECT_EQ(text_at(buf, 23, 5, 23), "  /  s    Change symbol");
    EXPECT_EQ(buf.style_at(23, 5), kCyan);
    EXPECT_EQ(buf.style_at(28, 5), kCyan);
    EXPECT_EQ(buf.style_at(29, 5), kWhite);
    EXPECT_EQ(text_at(buf, 23, 6, 24), "  +  =    Increase depth");
    EXPECT_EQ(text_at(buf, 23, 7, 24), "  -       Decrease depth");
    EXPECT_EQ(text_at(buf, 23, 8, 27), "  l       Toggle LULD bands");
    EXPECT_EQ(text_at(buf, 23, 9, 28), "  c       Toggle price chart");
    EXPECT_EQ(text_at(buf, 23, 10, 18), "  o       Settings");
    EXPECT_EQ(text_at(buf, 23, 11, 19), "  ?  h    This help");
    EXPECT_EQ(text_at(buf, 23, 12, 14), "  q       Quit");
    EXPECT_EQ(text_at(buf, 23, 13, 34), std::string(34, ' '));
    EXPECT_EQ(text_at(buf, 23, 14, 34), "    Press any key to close        ");
    EXPECT_EQ(buf.style_at(27, 14), kGray);
    // The rest of the inside is cleared to blanks in the default colours.
    for (int y = 15; y <= 18; ++y) EXPECT_EQ(text_at(buf, 23, y, 34), std::string(34, ' '));
    EXPECT_EQ(buf.style_at(40, 17), Style{});
    EXPECT_EQ(buf.style_at(50, 5), Style{});
    // Outside the box nothing changed.
    EXPECT_EQ(buf.cell(21, 10).symbol, ".");
    EXPECT_EQ(buf.cell(58, 10).symbol, ".");
    EXPECT_EQ(buf.cell(40, 2).symbol, ".");
    EXPECT_EQ(buf.cell(40, 20).symbol, ".");
}

// On a 30-column screen the box shrinks to the full width, borders land on columns 0 and 29, and
// lines that still fit are drawn whole.
TEST(HelpOverlay, OnANarrowScreenFillsTheWidthAndKeepsTheRightBorder) {
    Buffer buf = screen(30, 24);
    render_help(buf);
    EXPECT_EQ(buf.row_text(3), "┌ Keybindings ───────────────┐");
    for (int y = 4; y <= 18; ++y) {
        EXPECT_EQ(buf.cell(0, y).symbol, "│") << y;
        EXPECT_EQ(buf.cell(29, y).symbol, "│") << y;
    }
    EXPECT_EQ(buf.row_text(9), "│  c       Toggle price chart│");
    EXPECT_EQ(buf.row_text(19), "└────────────────────────────┘");
}

// At 20 columns a line is clipped one cell before the right border.
TEST(HelpOverlay, LinesAreCutAtTheRightBorder) {
    Buffer buf = screen(20, 24);
    render_help(buf);
    EXPECT_EQ(buf.row_text(9), "│  c       Toggle p│");
}

// On 10 rows the box is 10 high, so its eight inner rows hold the leading blank row and the first
// seven lines, up to the help line, and the bottom border is on row 9.
TEST(HelpOverlay, OnATenRowScreenShowsOnlyTheFirstEightLines) {
    Buffer buf = screen(80, 10);
    render_help(buf);
    EXPECT_EQ(text_at(buf, 22, 0, 2), "┌ ");
    EXPECT_EQ(text_at(buf, 23, 8, 19), "  ?  h    This help");
    EXPECT_EQ(text_at(buf, 22, 9, 36), "└──────────────────────────────────┘");
}

// The same field values every time, with only the focused field varying.
SettingsForm sample_form(int focus) {
    return {.protocol = "ws",
            .remote = "wss://relay.example/l2",
            .quic_url = "quic://relay.example:4433",
            .ibkr_host = "127.0.0.1",
            .ibkr_port = "4001",
            .api_key = "abc",
            .focus = focus};
}

// The 64 by 17 dialog sits at (8, 3) with a yellow border and a bold title. Each field row has a
// gray label column from column 9, a white value from column 22 and, for the protocol, a dark gray
// hint; the rows run protocol, remote, QUIC, blank, host, port, blank, API key, blank and the key
// hints.
TEST(SettingsDialogOverlay, DrawsLabelsValuesAndTheFocusedField) {
    Buffer buf = screen(80, 24);
    render_settings_dialog(buf, sample_form(4));
    EXPECT_EQ(text_at(buf, 8, 3, 12), "┌ Settings ─");
    EXPECT_EQ(buf.style_at(8, 3), kYellow);
    EXPECT_EQ(buf.style_at(9, 3), kYellowBold);
    EXPECT_EQ(buf.cell(71, 3).symbol, "┐");
    EXPECT_EQ(buf.cell(71, 19).symbol, "┘");

    EXPECT_EQ(text_at(buf, 9, 4, 62), std::string(62, ' '));
    EXPECT_EQ(text_at(buf, 9, 5, 33), "  Protocol   ws  (ws/quic/direct)");
    EXPECT_EQ(buf.style_at(9, 5), kGray);
    EXPECT_EQ(buf.style_at(22, 5), kWhite);
    EXPECT_EQ(buf.style_at(24, 5), kDarkGray);
    EXPECT_EQ(text_at(buf, 9, 6, 36), "  Remote URL wss://relay.example/l2 ");
    EXPECT_EQ(text_at(buf, 9, 7, 39), "  QUIC URL   quic://relay.example:4433 ");
    EXPECT_EQ(text_at(buf, 9, 9, 23), "  IBKR Host  127.0.0.1 ");
    EXPECT_EQ(buf.style_at(22, 9), kWhite);

    // Only the focused field carries the cursor mark, in yellow.
    EXPECT_EQ(text_at(buf, 9, 10, 19), "  IBKR Port  4001_ ");
    // The blank just before the focused value stays gray, but the value and its cursor mark
    // (columns 22 to 26 for "4001_") are yellow.
    EXPECT_EQ(buf.style_at(21, 10), kGray);
    for (int x = 22; x <= 26; ++x) EXPECT_EQ(buf.style_at(x, 10), kYellow) << x;
    EXPECT_EQ(text_at(buf, 9, 12, 17), "  API Key    *** ");
    EXPECT_EQ(buf.style_at(22, 12), kWhite);

    EXPECT_EQ(text_at(buf, 9, 14, 45), "  Tab: next field   Enter: save   Esc: cancel");
    EXPECT_EQ(buf.style_at(11, 14), kDarkGray);
}

struct MaskCase {
    std::string key;
    int focus;
    // The trailing blank proves that nothing is drawn after the mask or cursor.
    std::string shown;  // the value part, followed by a blank
};

// Keeps the test names readable instead of a dump of the case's bytes.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.key.size() << "_bytes_focus_" << c.focus; }

class ApiKeyMask : public ::testing::TestWithParam<MaskCase> {};

// The mask has one asterisk per code point, not per byte ("é😀" is 6 bytes but gives "**"); a
// focused field adds the cursor mark, and an empty unfocused key shows nothing.
TEST_P(ApiKeyMask, ShowsOneAsteriskPerCharacter) {
    const MaskCase& c = GetParam();
    SettingsForm form = sample_form(c.focus);
    form.api_key = c.key;
    Buffer buf = screen(80, 24);
    render_settings_dialog(buf, form);
    // The expected text is read back by display width, since the cells hold single-column symbols.
    const int width = buffer::text_width(c.shown);
    EXPECT_EQ(text_at(buf, 22, 12, width), c.shown);
}

INSTANTIATE_TEST_SUITE_P(SettingsDialogOverlay, ApiKeyMask,
                         ::testing::Values(MaskCase{std::string(32, 'k'), 0,
                                                    std::string(32, '*') + " "},
                                           MaskCase{"key", 5, "***_ "}, MaskCase{"é😀", 0, "** "},
                                           MaskCase{"", 5, "_ "}, MaskCase{"", 0, "  "}));

// Values start at column 22 and the right border is at column 71, so 49 cells of a 67-character
// value show before the border.
TEST(SettingsDialogOverlay, LongValuesAreCutAtTheRightBorder) {
    SettingsForm form = sample_form(1);
    form.remote = std::string(67, 'r');
    Buffer buf = screen(80, 24);
    render_settings_dialog(buf, form);
    EXPECT_EQ(text_at(buf, 9, 6, 63), "  Remote URL " + std::string(49, 'r') + "│");
}

// On 20 rows the dialog starts at (20 - 17) / 2 = 1, so the protocol row moves to row 3.
TEST(SettingsDialogOverlay, OnATwentyRowScreenStartsAtRowOne) {
    Buffer buf = screen(80, 20);
    render_settings_dialog(buf, sample_form(0));
    EXPECT_EQ(text_at(buf, 8, 1, 2), "┌ ");
    EXPECT_EQ(text_at(buf, 9, 3, 16), "  Protocol   ws_");
}

// The 34 by 3 prompt sits at (23, 10) with a yellow border and a bold yellow title; the white run
// covers the line from column 24 through the blank after the cursor mark at 38, and column 39
// keeps the default style.
TEST(SymbolPromptOverlay, DrawsTheTextFollowedByTheCursorMark) {
    Buffer buf = screen(80, 24);
    render_symbol_prompt(buf, "AAPL");
    EXPECT_EQ(text_at(buf, 23, 10, 34), "┌ Change Symbol ─────────────────┐");
    EXPECT_EQ(buf.style_at(24, 10), kYellowBold);
    EXPECT_EQ(text_at(buf, 23, 11, 34), "│ Symbol: AAPL_                  │");
    EXPECT_EQ(buf.style_at(24, 11), kWhite);
    EXPECT_EQ(buf.style_at(38, 11), kWhite);
    EXPECT_EQ(buf.style_at(39, 11), Style{});
    EXPECT_EQ(text_at(buf, 23, 12, 34), "└────────────────────────────────┘");
    EXPECT_EQ(buf.style_at(23, 11), kYellow);
}

// On 79 columns the prompt starts at column 22, and empty text shows only the cursor mark.
TEST(SymbolPromptOverlay, EmptyTextShowsOnlyTheCursorMark) {
    Buffer buf = screen(79, 24);
    render_symbol_prompt(buf, "");
    EXPECT_EQ(text_at(buf, 22, 11, 13), "│ Symbol: _  ");
}

// None leaves the buffer unchanged, and a SymbolPrompt gives exactly what render_symbol_prompt
// draws for its text.
TEST(RenderOverlay, DrawsOnlyTheOpenOverlay) {
    Buffer untouched = screen(80, 24);
    Buffer buf = untouched;
    render_overlay(buf, input::None{});
    EXPECT_EQ(buf, untouched);

    Buffer expected = untouched;
    render_symbol_prompt(expected, "MS");
    render_overlay(buf, input::SymbolPrompt{"MS"});
    EXPECT_EQ(buf, expected);
}

}  // namespace
}  // namespace ladderscope::tui::overlays
