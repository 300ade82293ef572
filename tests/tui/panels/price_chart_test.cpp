/*
 * Tests for the price panel: render_price_chart draws a gray box titled Price around either a
 * waiting message or a LineChart, chart_points turns prices into (arrival index, price) points,
 * and price_chart builds the chart's axes, labels and cyan series from a list of prices. Drawn
 * panels are read back through inner_rows and style_at, so the expected rows carry no side borders
 * and no trailing blanks.
 */
#include "tui/panels/price_chart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tui/panels/panel_test_util.hpp"

namespace ladderscope::tui::panels {
namespace {

using buffer::Buffer;
using buffer::Color;
using buffer::Style;
using testing::inner_rows;

const Style kGray{.fg = Color::Gray};

// Masking the second byte with 0xFC matches A0 to A3, so any three-byte symbol in the braille
// block passes, whatever its dot pattern.
bool is_braille(const std::string& symbol) {
    // U+2800 to U+28FF: E2 A0 80 to E2 A3 BF.
    return symbol.size() == 3 && static_cast<unsigned char>(symbol[0]) == 0xE2 &&
           (static_cast<unsigned char>(symbol[1]) & 0xFC) == 0xA0;
}

TEST(PriceChart, WaitsForTheFirstTrade) {
    Buffer buf(30, 8);
    render_price_chart(buf, buf.area(), {});
    const auto rows = inner_rows(buf);
    EXPECT_EQ(rows[0], " Waiting for trades...");
    EXPECT_EQ(rows[1], "");
    EXPECT_TRUE(buf.row_text(0).starts_with("┌ Price ──"));
    // Column 2 holds the P of the title, after the corner and a blank; the title is white and bold
    // while the corner beside it stays gray.
    EXPECT_EQ(buf.style_at(2, 0), (Style{.fg = Color::White, .bold = true}));
    EXPECT_EQ(buf.style_at(0, 0), kGray);
    EXPECT_EQ(buf.style_at(2, 1), kGray);
}

TEST(PriceChart, PointsFollowTheOrderOfArrival) {
    EXPECT_EQ(chart_points({10.0, 9.5, 11.0}),
              (std::vector<std::pair<double, double>>{{0.0, 10.0}, {1.0, 9.5}, {2.0, 11.0}}));
    EXPECT_TRUE(chart_points({}).empty());
}

// The expected bounds pad each side by 5% of the price range, so 10 to 20 gives 9.5 to 20.5 and
// 0.9 to 1.1 gives 0.89 to 1.11, and by 0.01 when all prices are equal; x runs from 0 to the last
// index, but to 1 for a single price. Labels below 1 carry four decimals.
TEST(PriceChart, BoundsAndLabels) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<double> prices;
        double x_max, y_min, y_max;
        const char* low;
        const char* high;
    } cases[] = {
        {"one price", {25.0}, 1.0, 24.99, 25.01, "25.00", "25.00"},
        {"all equal", {10.0, 10.0, 10.0}, 2.0, 9.99, 10.01, "10.00", "10.00"},
        {"around one", {1.0, 0.9, 1.1, 1.05}, 3.0, 0.89, 1.11, "0.9000", "1.10"},
        {"not a number skipped", {10.0, nan, 20.0}, 2.0, 9.5, 20.5, "10.00", "20.00"},
    };
    for (const Case& c : cases) {
        const widgets::LineChart chart = price_chart(c.prices);
        EXPECT_DOUBLE_EQ(chart.x_axis.min, 0.0) << c.name;
        EXPECT_DOUBLE_EQ(chart.x_axis.max, c.x_max) << c.name;
        EXPECT_NEAR(chart.y_axis.min, c.y_min, 1e-12) << c.name;
        EXPECT_NEAR(chart.y_axis.max, c.y_max, 1e-12) << c.name;
        ASSERT_EQ(chart.y_labels.size(), 2u) << c.name;
        EXPECT_EQ(chart.y_labels[0].text, c.low) << c.name;
        EXPECT_EQ(chart.y_labels[1].text, c.high) << c.name;
        EXPECT_EQ(chart.y_labels[0].style, kGray);
        // A price that is not a number is left out of the bounds but still counted among the
        // points.
        EXPECT_EQ(chart.dataset.points.size(), c.prices.size()) << c.name;
        EXPECT_EQ(chart.dataset.style, Style{.fg = Color::Cyan});
        EXPECT_EQ(chart.x_axis.style, kGray);
        EXPECT_EQ(chart.y_axis.style, kGray);
    }
}

TEST(PriceChart, DrawsACyanBrailleLineWithGrayLabelsInsideTheBox) {
    Buffer buf(40, 12);
    render_price_chart(buf, buf.area(), {{10.0, 10.5, 11.0, 10.25}});
    EXPECT_TRUE(buf.row_text(0).starts_with("┌ Price ──"));
    EXPECT_EQ(buf.style_at(0, 5), kGray);

    int braille = 0;
    for (int y = 1; y < buf.height() - 1; ++y)
        for (int x = 1; x < buf.width() - 1; ++x)
            if (is_braille(buf.cell(x, y).symbol)) {
                ++braille;
                EXPECT_EQ(buf.style_at(x, y).fg, Color::Cyan) << x << "," << y;
            }
    EXPECT_GT(braille, 0);

    // The high label on the top inner row, the low one on the last plot row above the x axis.
    const auto rows = inner_rows(buf);
    EXPECT_TRUE(rows.front().starts_with("11.00")) << rows.front();
    EXPECT_EQ(buf.style_at(1, 1), kGray);
    bool low_found = false;
    for (const std::string& row : rows) low_found = low_found || row.starts_with("10.00");
    EXPECT_TRUE(low_found);
}

}  // namespace
}  // namespace ladderscope::tui::panels
