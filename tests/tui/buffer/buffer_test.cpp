/*
 * Tests Buffer, a grid of cells each holding a symbol string and a Style, and text_width, which
 * counts terminal columns. set_string writes text from a position, clipped to an optional Rect and
 * to the buffer, and returns the number of columns written. A wide character takes a symbol cell
 * plus a continuation cell, and overwriting either half blanks the other. Cells outside the grid
 * read as a default Cell, and Style::patch layers one style over another.
 */
#include "tui/buffer/buffer.hpp"

#include <gtest/gtest.h>

namespace ladderscope::tui::buffer {
namespace {

const Style kRed{.fg = Color::Red};
const Style kBoldCyan{.fg = Color::Cyan, .bold = true};

// Box, block, braille and warning symbols are one column each, CJK two, combining marks and
// control bytes zero. Each invalid byte counts as a replacement character, so "\xe2\x82!" is 1+1+1
// = 3.
TEST(TextWidth, CountsColumnsNotBytes) {
    EXPECT_EQ(text_width(""), 0);
    EXPECT_EQ(text_width("abc"), 3);
    EXPECT_EQ(text_width("│─┼█▲▼⚠"), 7);
    EXPECT_EQ(text_width("\u2800\u28ff"), 2);
    EXPECT_EQ(text_width("日本"), 4);
    EXPECT_EQ(text_width("e\u0301"), 1);      // combining acute accent
    EXPECT_EQ(text_width("a\x1b[2Jb\n"), 5);  // ESC and LF count 0, "[2J" 3
    EXPECT_EQ(text_width("\xff\xc3"), 2);     // two replacement characters
    EXPECT_EQ(text_width("\xe2\x82!"), 3);    // a broken sequence: a replacement character a byte
}

TEST(BufferSetString, WritesTextAndStyleAndReturnsColumns) {
    Buffer buf(10, 2);
    // "héllo" is six bytes but five columns, so it fills x 2 to 6 and the style stops at x 6.
    EXPECT_EQ(buf.set_string(2, 1, "héllo", kRed), 5);
    EXPECT_EQ(buf.row_text(0), "          ");
    EXPECT_EQ(buf.row_text(1), "  héllo   ");
    EXPECT_EQ(buf.cell(3, 1).symbol, "é");
    EXPECT_EQ(buf.style_at(2, 1), kRed);
    EXPECT_EQ(buf.style_at(6, 1), kRed);
    EXPECT_EQ(buf.style_at(7, 1), Style{});
}

TEST(BufferSetString, IsClippedToTheRectAndTheBuffer) {
    struct Case {
        int x;
        Rect clip;
        int written;
        const char* row;
    };
    // x=-2 drops "ab" past the left edge, leaving 4 written. The clip {2,0,3,1} keeps only columns
    // 2 to 4, so "cde" from a string starting at x=0 is written. A clip on row 1 excludes row 0
    // entirely.
    const Case cases[] = {
        {0, {0, 0, 8, 1}, 6, "abcdef  "},  {0, {0, 0, 4, 1}, 4, "abcd    "},
        {5, {0, 0, 8, 1}, 3, "     abc"},  // the buffer's edge
        {-2, {0, 0, 8, 1}, 4, "cdef    "}, {0, {2, 0, 3, 1}, 3, "  cde   "},
        {0, {0, 1, 8, 1}, 0, "        "},  // another row
    };
    for (const Case& c : cases) {
        Buffer buf(8, 1);
        EXPECT_EQ(buf.set_string(c.x, 0, "abcdef", {}, c.clip), c.written) << c.row;
        EXPECT_EQ(buf.row_text(0), c.row);
    }
}

TEST(BufferSetString, WideCharacterTakesTwoCellsAndIsNeverHalved) {
    Buffer buf(5, 1);
    EXPECT_EQ(buf.set_string(0, 0, "a日本", kRed), 5);
    EXPECT_EQ(buf.cell(1, 0).symbol, "日");
    EXPECT_TRUE(buf.cell(2, 0).is_continuation());
    EXPECT_EQ(buf.row_text(0), "a日本");

    Buffer cut(4, 1);
    // In width 4, 本 would need columns 3 and 4, so it is dropped whole; column 3 stays blank and
    // the return is 3.
    EXPECT_EQ(cut.set_string(0, 0, "a日本", {}), 3);  // 本 would stick out
    EXPECT_EQ(cut.row_text(0), "a日 ");
}

// The orphaned half becomes a plain blank, so no continuation cell is left without its lead cell.
TEST(BufferSetString, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
    Buffer buf(4, 1);
    buf.set_string(0, 0, "日本", {});
    buf.set_string(1, 0, "x", {});  // right half of 日
    EXPECT_EQ(buf.row_text(0), " x本");
    buf.set_string(2, 0, "y", {});  // left half of 本
    EXPECT_EQ(buf.row_text(0), " xy ");
    EXPECT_FALSE(buf.cell(3, 0).is_continuation());
}

TEST(BufferSetString, DropsControlCharactersAndKeepsCombiningMarks) {
    Buffer buf(8, 1);
    // ESC and tab are dropped but the printable "[2J" stays, giving 5 columns. A combining mark
    // joins the previous cell's symbol instead of taking a column.
    EXPECT_EQ(buf.set_string(0, 0, "a\x1b[2J\tb", {}), 5);
    EXPECT_EQ(buf.row_text(0), "a[2Jb   ");
    Buffer marks(3, 1);
    EXPECT_EQ(marks.set_string(0, 0, "e\u0301x", {}), 2);
    EXPECT_EQ(marks.cell(0, 0).symbol, "e\u0301");
    EXPECT_EQ(marks.cell(1, 0).symbol, "x");
}

TEST(BufferFill, FillsAndClearsOnlyTheArea) {
    Buffer buf(4, 3);
    buf.fill(buf.area(), "#", kBoldCyan);
    // The clear rect reaches past the bottom and is clipped. Cleared cells also return to the
    // default style.
    buf.clear({1, 1, 2, 5});
    EXPECT_EQ(buf.row_text(0), "####");
    EXPECT_EQ(buf.row_text(1), "#  #");
    EXPECT_EQ(buf.row_text(2), "#  #");
    EXPECT_EQ(buf.style_at(1, 1), Style{});
    EXPECT_EQ(buf.style_at(0, 1), kBoldCyan);
}

TEST(BufferRead, OutsideReadsAsBlank) {
    Buffer buf(2, 2);
    EXPECT_EQ(buf.cell(-1, 0), Cell{});
    EXPECT_EQ(buf.cell(2, 1), Cell{});
    EXPECT_EQ(buf.row_text(5), "  ");
}

// A non-default colour in the argument replaces the base colour and a default one keeps it. Bold
// is only added, so patching with Style{} leaves a bold line bold.
TEST(StylePatch, OverRidesColoursUnlessResetAndAddsBold) {
    const Style line{.fg = Color::White, .bold = true};
    EXPECT_EQ(line.patch(Style{.fg = Color::DarkGray}),
              (Style{.fg = Color::DarkGray, .bold = true}));
    EXPECT_EQ(line.patch(Style{}), line);
    EXPECT_EQ(Style{}.patch(Style{.bg = Color::Blue}), (Style{.bg = Color::Blue}));
}

}  // namespace
}  // namespace ladderscope::tui::buffer
