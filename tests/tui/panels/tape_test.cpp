/*
 * Tests for the tape panel: render_tape draws a gray box titled T&S with a header and a rule, then
 * one line per trade, newest first. tape_colour colours each trade by comparing it with the trade
 * before it in the list. The draw helper renders into a fresh 40-column buffer, and trade builds a
 * record whose time and exchange default, so rows differ only where a case sets them.
 */
#include "tui/panels/tape.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pass/market_state.hpp"
#include "tui/panels/panel_test_util.hpp"

namespace ladderscope::tui::panels {
namespace {

using buffer::Buffer;
using buffer::Color;
using buffer::Style;
using market::TradeRecord;
using testing::inner_rows;

const Style kGray{.fg = Color::Gray};
const std::string kHeader = " Time     Price     Size    Exch";
const std::string kRule = [] {
    std::string s = " ";
    for (int i = 0; i < 33; ++i) s += "─";
    return s;
}();

TradeRecord trade(double price, std::int64_t size = 100, std::string exchange = "ARCA",
                  std::string time = "09:30:00") {
    return {std::move(time), std::move(exchange), price, size};
}

Buffer draw(const TapeInput& in, int height = 12, int width = 40) {
    Buffer buf(width, height);
    render_tape(buf, buf.area(), in);
    return buf;
}

TEST(TapePanel, EmptyTapeShowsHeaderAndRuleInABox) {
    Buffer buf = draw({}, 6);
    EXPECT_EQ(inner_rows(buf), (std::vector<std::string>{kHeader, kRule, "", ""}));
    EXPECT_TRUE(buf.row_text(0).starts_with("┌ T&S ──"));
    EXPECT_EQ(buf.style_at(0, 0), kGray);
    EXPECT_EQ(buf.style_at(0, 3), kGray);
    EXPECT_EQ(buf.style_at(2, 0), (Style{.fg = Color::White, .bold = true}));
    EXPECT_EQ(buf.style_at(2, 1), kGray);
    EXPECT_EQ(buf.style_at(3, 2), kGray);
}

TEST(TapePanel, ShowsFiveRowsFewerThanTheAreaIsHighNewestFirst) {
    TapeInput in;
    for (int i = 0; i < 20; ++i) in.trades.push_back(trade(10.0 + i, 100 + i));
    struct Case {
        int height;
        int rows;
    } cases[] = {{10, 5}, {6, 1}, {5, 0}, {4, 0}, {2, 0}, {40, 20}};
    for (const Case& c : cases) {
        const auto rows = inner_rows(draw(in, c.height));
        int shown = 0;
        for (const std::string& row : rows)
            if (row.starts_with(" 09:30:00")) ++shown;
        EXPECT_EQ(shown, c.rows) << c.height;
        if (c.rows > 0) {
            // Inner row 2 is the first trade line and holds the newest trade, i = 19, hence 29.00
            // and size 119.
            EXPECT_EQ(rows[2], " 09:30:00    29.00     119  ARCA") << c.height;
            // The lowest inner row stays blank.
            EXPECT_EQ(rows.back(), "") << c.height;
        }
    }
}

TEST(TapePanel, ColoursCompareEachTradeWithTheOneBefore) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<double> prices;
        std::vector<Color> colours;
    } cases[] = {
        {"tiny rise", {10.00, 10.000005, 10.01}, {Color::White, Color::White, Color::Green}},
        {"fall", {10.01, 10.00}, {Color::White, Color::Red}},
        {"equal", {5.0, 5.0}, {Color::White, Color::White}},
        {"tiny fall", {5.0, 4.999995}, {Color::White, Color::White}},
        {"not a number", {5.0, nan, 6.0}, {Color::White, Color::White, Color::White}},
        {"first rise", {1.0}, {Color::White}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<TradeRecord> trades;
        for (double p : c.prices) trades.push_back(trade(p));
        EXPECT_EQ(tape_colour(trades), c.colours) << c.name;
    }
}

TEST(TapePanel, OldestKeptTradeIsWhiteAfterTheTapeWraps) {
    pass::TradeTape tape(pass::kTradeTapeBound);
    for (int i = 0; i < 250; ++i) tape.push_back(trade(10.0 + i));  // every trade a rise
    // Only the last 200 of the 250 trades are kept, prices 60 to 259; the first kept trade has no
    // earlier trade in the list, so it is white although it rose from the dropped one.
    TapeInput in{{tape.begin(), tape.end()}};
    ASSERT_EQ(in.trades.size(), 200u);
    const std::vector<Color> colours = tape_colour(in.trades);
    EXPECT_EQ(colours.front(), Color::White);
    EXPECT_EQ(colours[1], Color::Green);
    EXPECT_EQ(colours.back(), Color::Green);

    // Height 205 leaves room for exactly 200 trade lines, inner rows 2 to 201, which are buffer
    // rows 3 to 202 once the top border is counted.
    Buffer buf = draw(in, 205);
    const auto rows = inner_rows(buf);
    EXPECT_EQ(rows[2], " 09:30:00   259.00     100  ARCA");
    EXPECT_EQ(rows[201], " 09:30:00    60.00     100  ARCA");
    EXPECT_EQ(buf.style_at(1, 202).fg, Color::White);
    EXPECT_EQ(buf.style_at(1, 201).fg, Color::Green);
}

TEST(TapePanel, RowColumnsAndColours) {
    TapeInput in{{trade(0.6, 1, "NSDQ", "09:30:00"), trade(0.5, 100, "ARCA", "09:30:01"),
                  trade(123.456, -20, "BATS", "09:30:02")}};
    Buffer buf = draw(in);
    const auto rows = inner_rows(buf);
    // Trades are listed oldest first and drawn newest first; 123.456 rounds to two decimals,
    // prices under 1 get four, and sizes are right aligned.
    EXPECT_EQ(rows[2], " 09:30:02   123.46     -20  BATS");
    EXPECT_EQ(rows[3], " 09:30:01   0.5000     100  ARCA");
    EXPECT_EQ(rows[4], " 09:30:00   0.6000       1  NSDQ");
    EXPECT_EQ(rows[5], "");
    // Inner columns: time 1-8, price 10-17, size 19-25, exchange from 28 (+1 for the border).
    EXPECT_EQ(buf.style_at(2, 3).fg, Color::Green);   // time
    EXPECT_EQ(buf.style_at(11, 3).fg, Color::Green);  // price
    EXPECT_EQ(buf.style_at(26, 3).fg, Color::Green);  // size
    EXPECT_EQ(buf.style_at(29, 3), kGray);            // exchange
    // 0.5 after 0.6 is a fall, so red; the oldest trade has nothing before it and stays white.
    EXPECT_EQ(buf.style_at(2, 4).fg, Color::Red);
    EXPECT_EQ(buf.style_at(2, 5).fg, Color::White);
    EXPECT_EQ(buf.cell(29, 3).symbol, "B");
}

TEST(TapePanel, LongTextsPushTheLineRightInsteadOfBeingCut) {
    TapeInput in{{trade(123456.0, 12345678, "ARCA"), trade(10.0, 5, "")}};
    Buffer buf = draw(in);
    const auto rows = inner_rows(buf);
    EXPECT_EQ(rows[2], " 09:30:00    10.00       5");
    // An empty exchange still leaves its two gray blanks.
    EXPECT_EQ(buf.style_at(27, 3), kGray);
    EXPECT_EQ(buf.style_at(28, 3), kGray);
    EXPECT_EQ(buf.style_at(29, 3), Style{});
    // A price and a size wider than their columns move the later columns right rather than being
    // cut.
    EXPECT_EQ(rows[3], " 09:30:00 123456.00 12345678  ARCA");
}

TEST(TapePanel, LinesAreCutAtTheRightBorder) {
    // Width 20 leaves 18 inner columns, so the trade line loses its size and exchange, and the
    // rule loses its last segments.
    Buffer buf = draw({{trade(10.0)}}, 8, 20);
    EXPECT_EQ(buf.row_text(3), "│ 09:30:00    10.00│");
    EXPECT_EQ(buf.row_text(2), "│ ─────────────────│");
}

}  // namespace
}  // namespace ladderscope::tui::panels
