/*
 * Tests for LineChart::render: the y labels sit on the left, a gray axis runs down the side and
 * along the bottom, and the series is plotted as braille dots in its own style, each cell holding
 * 2 by 4 dots. The chart helper fixes x to start at 0 and styles the series cyan and the axes
 * gray.
 */
#include "tui/widgets/chart.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ladderscope::tui::widgets {
namespace {

using buffer::Buffer;
using buffer::Color;
using buffer::Style;

const Style kGray{.fg = Color::Gray};
const Style kCyan{.fg = Color::Cyan};

LineChart chart(std::vector<std::pair<double, double>> points, double x_max, double y_min,
                double y_max, std::vector<Span> labels = {}) {
    return LineChart{.dataset = {std::move(points), kCyan},
                     .x_axis = {0.0, x_max, kGray},
                     .y_axis = {y_min, y_max, kGray},
                     .y_labels = std::move(labels)};
}

TEST(LineChart, AxesAndLabelsFrameThePlot) {
    Buffer buf(10, 4);
    chart({}, 1.0, 9.0, 11.0, {{"9.00", kGray}, {"11.00", kGray}}).render(buf, buf.area());
    // The widest label, 11.00, sets a 5-column gutter, so the axis sits at column 5 and the plot
    // gets 4 columns by 3 rows; the high label is on the top row and the low one on the last plot
    // row.
    EXPECT_EQ(buf.row_text(0), "11.00│    ");
    EXPECT_EQ(buf.row_text(1), "     │    ");
    EXPECT_EQ(buf.row_text(2), "9.00 │    ");
    EXPECT_EQ(buf.row_text(3), "     └────");
    EXPECT_EQ(buf.style_at(0, 0), kGray);
    EXPECT_EQ(buf.style_at(5, 3), kGray);
    EXPECT_EQ(buf.style_at(7, 3), kGray);
}

TEST(LineChart, SeriesShapesInBraille) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> points;
        double x_max, y_min, y_max;
        std::vector<std::string> rows;  // the plot only, 2 cells by 2 rows = 4 x 8 dots
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In a 3 by 3 buffer the axis takes column 0 and the bottom row, leaving 2 by 2 cells, or 4 by
    // 8 dots. A point that is not a number gets no segment to either neighbour, and any part of a
    // segment outside the y bounds is cut off.
    const Case cases[] = {
        {"rising diagonal", {{0, 0}, {1, 1}}, 1, 0, 1, {" ⡜", "⡜ "}},
        {"flat line in the middle", {{0, 5}, {1, 5}}, 1, 4, 6, {"⣀⣀", "  "}},
        {"one point at the top end", {{0, 11}}, 1, 9, 11, {"⠁ ", "  "}},
        {"peak", {{0, 0}, {1, 1}, {2, 0}}, 2, 0, 1, {"⢠⡇", "⡜⢸"}},
        {"a missing price breaks the line", {{0, 0}, {1, nan}, {2, 1}}, 2, 0, 1, {" ⠈", "⡀ "}},
        {"out of bounds is cut", {{0, -10}, {1, 10}}, 1, 0, 1, {" ⡇", " ⡇"}},
        {"outside entirely", {{0, 5}, {1, 6}}, 1, 0, 1, {"  ", "  "}},
    };
    for (const Case& c : cases) {
        Buffer buf(3, 3);
        chart(c.points, c.x_max, c.y_min, c.y_max).render(buf, buf.area());
        EXPECT_EQ(buf.row_text(0).substr(std::string("│").size()), c.rows[0]) << c.name;
        EXPECT_EQ(buf.row_text(1).substr(std::string("│").size()), c.rows[1]) << c.name;
        EXPECT_EQ(buf.row_text(2), "└──") << c.name;
    }
}

TEST(LineChart, DotsTakeTheSeriesStyle) {
    Buffer buf(3, 3);
    chart({{0, 0}, {1, 1}}, 1, 0, 1).render(buf, buf.area());
    EXPECT_EQ(buf.style_at(1, 1), kCyan);
    EXPECT_EQ(buf.style_at(2, 1), Style{});  // no dots there: left blank
    EXPECT_EQ(buf.style_at(0, 1), kGray);
}

// One column has no room for both an axis and a plot, so nothing is drawn, not even the label.
TEST(LineChart, TooSmallAreaDrawsNothing) {
    Buffer buf(1, 5);
    chart({{0, 0}, {1, 1}}, 1, 0, 1, {{"1.00", kGray}}).render(buf, buf.area());
    for (int y = 0; y < 5; ++y) EXPECT_EQ(buf.row_text(y), " ");
}

}  // namespace
}  // namespace ladderscope::tui::widgets
