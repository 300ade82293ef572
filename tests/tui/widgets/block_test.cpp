/*
 * Tests for the boxed widgets: Block draws a border with optional titles and reports its inner
 * area, render_paragraph writes styled lines into an area, and render_clear blanks one. Cells
 * outside what a widget draws keep their earlier symbol and style, which several cases check by
 * filling the buffer first.
 */
#include "tui/widgets/block.hpp"

#include <gtest/gtest.h>

#include "tui/widgets/clear.hpp"
#include "tui/widgets/text.hpp"

namespace ladderscope::tui::widgets {
namespace {

using buffer::Buffer;
using buffer::Color;
using buffer::Rect;
using buffer::Style;

const Style kGray{.fg = Color::Gray};
const Style kWhiteBold{.fg = Color::White, .bold = true};

TEST(Block, DrawsAllFourBordersAndLeavesTheInsideAlone) {
    Buffer buf(7, 5);
    buf.fill(buf.area(), ".", {});
    Block{.border_style = kGray}.render(buf, {1, 1, 5, 3});
    EXPECT_EQ(buf.row_text(0), ".......");
    EXPECT_EQ(buf.row_text(1), ".┌───┐.");
    EXPECT_EQ(buf.row_text(2), ".│...│.");
    EXPECT_EQ(buf.row_text(3), ".└───┘.");
    EXPECT_EQ(buf.row_text(4), ".......");
    EXPECT_EQ(buf.style_at(1, 1), kGray);
    EXPECT_EQ(buf.style_at(5, 2), kGray);
    EXPECT_EQ(buf.style_at(2, 2), Style{});
    EXPECT_EQ(Block::inner({1, 1, 5, 3}), (Rect{2, 2, 3, 1}));
    // Block::inner takes one column and one row off each side; a 1 by 1 box would leave -1 by -1,
    // which comes back as zero width and height rather than negative.
    EXPECT_EQ(Block::inner({0, 0, 1, 1}), (Rect{1, 1, 0, 0}));
}

TEST(Block, TitlesSitRightAfterOrBeforeTheCornersInTheirOwnStyles) {
    Buffer buf(20, 3);  // inner width 18
    Block block{.border_style = kGray,
                .title_style = kWhiteBold,
                .titles = {{Line{{{" AAPL L2 Book ", {}}}}},
                           {Line{{{" v0.9.181 ", Style{.fg = Color::DarkGray}}}}, Alignment::Right,
                            TitlePosition::Bottom}}};
    block.render(buf, buf.area());
    EXPECT_EQ(buf.row_text(0), "┌ AAPL L2 Book ────┐");
    // The 10-column version title ends at column 18, just before the right corner of the 20-column
    // box, so it starts at column 9.
    EXPECT_EQ(buf.row_text(2), "└──────── v0.9.181 ┘");
    EXPECT_EQ(buf.style_at(1, 0), kWhiteBold);
    EXPECT_EQ(buf.style_at(14, 0), kWhiteBold);
    EXPECT_EQ(buf.style_at(15, 0), kGray);
    // The version title's own colour over the bold title style.
    EXPECT_EQ(buf.style_at(11, 2), (Style{.fg = Color::DarkGray, .bold = true}));
    EXPECT_EQ(buf.style_at(8, 2), kGray);
}

TEST(Block, LongTitlesAreCutAtTheCorners) {
    Buffer buf(8, 2);
    Block{.titles = {{Line{{{" Keybindings ", {}}}}},
                     {Line{{{"right-long", {}}}}, Alignment::Right, TitlePosition::Bottom}}}
        .render(buf, buf.area());
    // Eight columns leave six between the corners; each title keeps its first six columns, the
    // right-aligned one included.
    EXPECT_EQ(buf.row_text(0), "┌ Keybi┐");
    EXPECT_EQ(buf.row_text(1), "└right-┘");
}

TEST(Paragraph, LinesAreCutAtTheRightEdgeAndBelowTheLastRow) {
    Buffer buf(10, 4);
    Block{}.render(buf, buf.area());
    const std::vector<Line> lines = {
        Line{{{" Pressure: ", kGray}, {"1.01", Style{.fg = Color::Green}}}},
        Line{{{"short", {}}}},
        Line{{{"third", {}}}},
    };
    // The inner area is 8 by 2, so the first line loses everything after Pressur and the third
    // line has no row left.
    render_paragraph(buf, Block::inner(buf.area()), lines);
    EXPECT_EQ(buf.row_text(0), "┌────────┐");
    EXPECT_EQ(buf.row_text(1), "│ Pressur│");
    EXPECT_EQ(buf.row_text(2), "│short   │");
    EXPECT_EQ(buf.row_text(3), "└────────┘");
    EXPECT_EQ(buf.style_at(1, 1), kGray);
}

TEST(Paragraph, LineStyleAppliesUnderEverySpan) {
    Buffer buf(12, 1);
    render_paragraph(buf, buf.area(),
                     {Line{{{"ab", {}}, {"cd", Style{.fg = Color::Red}}},
                           Style{.fg = Color::Yellow, .bold = true}}});
    EXPECT_EQ(buf.row_text(0), "abcd        ");
    EXPECT_EQ(buf.style_at(0, 0), (Style{.fg = Color::Yellow, .bold = true}));
    // The span's red replaces the line's yellow, and the line's bold carries under it.
    EXPECT_EQ(buf.style_at(2, 0), (Style{.fg = Color::Red, .bold = true}));
    EXPECT_EQ(buf.style_at(4, 0), Style{});
}

TEST(Paragraph, AWideCharacterCutAtTheEdgeLeavesItsColumnEmpty) {
    Buffer buf(4, 1);
    render_paragraph(buf, buf.area(), {Line{{{"ab日", {}}, {"z", {}}}}});
    // In four columns the two-column character fills columns 2 and 3 and z has no room; in three
    // it does not fit, so column 2 stays blank.
    EXPECT_EQ(buf.row_text(0), "ab日");
    Buffer narrow(3, 1);
    render_paragraph(narrow, narrow.area(), {Line{{{"ab日", {}}, {"z", {}}}}});
    EXPECT_EQ(narrow.row_text(0), "ab ");
}

TEST(Clear, BlanksTheAreaInDefaultColours) {
    Buffer buf(6, 3);
    buf.fill(buf.area(), "x", kGray);
    render_clear(buf, {1, 1, 4, 1});
    EXPECT_EQ(buf.row_text(0), "xxxxxx");
    EXPECT_EQ(buf.row_text(1), "x    x");
    EXPECT_EQ(buf.style_at(2, 1), Style{});
}

}  // namespace
}  // namespace ladderscope::tui::widgets
