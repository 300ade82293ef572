/*
 * Tests the ladder panel and the number formatting it uses. render_ladder draws a LadderInput into
 * a bordered area: a LadderBook summary of the order book, connection and LULD state, flow
 * statistics, and bid and ask rows already aggregated into price levels. The inner lines run
 * header, optional depth warning, company, statistics, volume and LULD lines, a blank, column
 * header, separator, rows with optional exchange breakdown lines, a blank and the footer. Lines
 * are dropped from the bottom when the area is short. inner_rows and style_of read back the inside
 * of the box; style_of takes an inner-row index, so -1 is the top border.
 */
#include "tui/panels/ladder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "tui/panels/number_text.hpp"
#include "tui/panels/panel_test_util.hpp"

namespace ladderscope::tui::panels {
namespace {

using buffer::Buffer;
using buffer::Color;
using buffer::Style;
using market::LevelSource;
using market::PriceLevel;
using testing::inner_rows;
using testing::style_of;

const Style kGray{.fg = Color::Gray};
const Style kWhite{.fg = Color::White};
const Style kWhiteBold{.fg = Color::White, .bold = true};
const Style kGreen{.fg = Color::Green};
const Style kRed{.fg = Color::Red};
const Style kYellow{.fg = Color::Yellow};
const Style kCyan{.fg = Color::Cyan};
const Style kMagenta{.fg = Color::Magenta};

// The bid half is 29 columns and the bar in the middle sits at display column 30.
const std::string kColumnHeader = "     Size  Bar          Price │ Price          Bar  Size";
std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

// One blank, 29 dashes, the cross and 30 dashes: 61 display columns, checked in
// SeparatorCrossSitsUnderTheColumnBar.
const std::string kSeparator = " " + repeat("─", 29) + "┼" + repeat("─", 30);
const std::string kFooter =
    " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit";
// Width of the bid half, drawn in place of a missing bid row.
const std::string kBlankHalf(29, ' ');

std::string blocks(int n) {
    return repeat("█", n);
}

// With no sources given, the level gets one ARCA source holding the whole size, and a
// single-source row draws no exchange lines.
PriceLevel level(double price, std::int64_t size, std::vector<LevelSource> sources = {}) {
    if (sources.empty()) sources.push_back({"ARCA", size});
    return PriceLevel{std::move(sources), price, size};
}

// A connected book with one level on each side.
LadderInput live_input() {
    // Book fields in order: symbol, has_levels, a spread of 0.01 and 42 updates.
    LadderInput in;
    in.book = {"AAPL", true, 0.01, 42};
    in.display_depth = 10;
    in.connected = true;
    in.bid_rows = {level(12.30, 100)};
    in.ask_rows = {level(12.31, 400)};
    return in;
}

// The default 90 by 30 leaves room for every line, so only tests that pass a smaller size see
// clipping.
Buffer draw(const LadderInput& in, int width = 90, int height = 30) {
    Buffer buf(width, height);
    render_ladder(buf, buf.area(), in);
    return buf;
}

// Two decimals from 1 upward, four below; 0.99999 is below 1, so it gets four decimals and prints
// as "1.0000", and negatives are always below 1.
TEST(NumberText, PricesGetTwoDecimalsFromOneUpAndFourBelow) {
    struct Case {
        double price;
        const char* text;
    } cases[] = {{0.5, "0.5000"}, {12.3, "12.30"},   {1.0, "1.00"},       {0.99999, "1.0000"},
                 {0.0, "0.0000"}, {-2.5, "-2.5000"}, {123.456, "123.46"}, {123456.0, "123456.00"}};
    for (const Case& c : cases) EXPECT_EQ(format_price(c.price), c.text) << c.price;
}

// Whole numbers below 1000, whole thousands with K (2499 gives 2K), and millions with one decimal
// and M.
TEST(NumberText, VolumesInMillionsThousandsOrWhole) {
    struct Case {
        double volume;
        const char* text;
    } cases[] = {{999, "999"},        {1000, "1K"},          {2499, "2K"},
                 {1'500'000, "1.5M"}, {12'345'678, "12.3M"}, {0.0, "0"}};
    for (const Case& c : cases) EXPECT_EQ(volume_text(c.volume), c.text) << c.volume;
}

// Zero and negative zero both get a plus sign, so a value never reads as "-0.00" or "±"; 1.25 with
// one decimal gives "+1.2".
TEST(NumberText, SignedTextsNeverReadPlusMinus) {
    EXPECT_EQ(signed_text(0.0, 2), "+0.00");
    EXPECT_EQ(signed_text(-0.0, 1), "+0.0");
    EXPECT_EQ(signed_text(1.25, 1), "+1.2");
    EXPECT_EQ(signed_text(-0.51, 2), "-0.51");
}

// A new empty book that is not connected shows the disconnected header, a blank where the
// statistics would be, no rows, and the footer; the gray border carries the symbol title at the
// top and a bold dark gray version title at the bottom.
TEST(LadderPanel, DisconnectedEmptyBookShowsTheBareLadder) {
    LadderInput in;
    in.book = LadderBook::from(market::order_book_new("MSFT"));
    Buffer buf = draw(in, 80, 10);
    EXPECT_EQ(inner_rows(buf),
              (std::vector<std::string>{" MSFT L2 | DISCONNECTED", "", kColumnHeader, kSeparator,
                                        "", kFooter, "", ""}));
    EXPECT_EQ(style_of(buf, 0, "MSFT"), kWhiteBold);
    EXPECT_EQ(style_of(buf, 2, "Size"), kGray);
    EXPECT_EQ(style_of(buf, 3, "┼"), kGray);
    EXPECT_EQ(style_of(buf, 5, "quit"), kGray);

    // The box: gray borders, the symbol title and the version title.
    EXPECT_TRUE(buf.row_text(0).starts_with("┌ MSFT L2 Book ──"));
    EXPECT_TRUE(buf.row_text(9).ends_with("── v0.9.181 ┘"));
    EXPECT_EQ(buf.style_at(0, 0), kGray);
    EXPECT_EQ(buf.style_at(0, 5), kGray);
    EXPECT_EQ(style_of(buf, -1, "MSFT"), kWhiteBold);
    EXPECT_EQ(style_of(buf, 8, "v0.9"), (Style{.fg = Color::DarkGray, .bold = true}));
}

// Measured with text_width because the box characters are several bytes, so byte offsets would not
// line up.
TEST(LadderPanel, SeparatorCrossSitsUnderTheColumnBar) {
    Buffer buf = draw(live_input());
    const auto rows = inner_rows(buf);
    const std::string& header = rows[3];
    const std::string& separator = rows[4];
    const std::string& row = rows[5];
    const auto col = [](const std::string& s, std::string_view needle) {
        return buffer::text_width(std::string_view(s).substr(0, s.find(needle)));
    };
    EXPECT_EQ(col(header, "│"), 30);
    EXPECT_EQ(col(separator, "┼"), 30);
    EXPECT_EQ(col(row, "│"), 30);
    EXPECT_EQ(buffer::text_width(separator), 61);
}

// Disconnected beats every other state, no levels gives the waiting text, and otherwise the spread
// goes through format_price with a dollar sign, or "--" when missing; Depth shows display_depth.
TEST(LadderPanel, HeaderTexts) {
    struct Case {
        const char* name;
        bool connected;
        bool has_levels;
        std::optional<double> spread;
        const char* header;
    } cases[] = {
        {"waiting", true, false, std::nullopt, " AAPL L2 | Waiting for data..."},
        {"one side", true, true, std::nullopt, " AAPL L2 | Depth: 7 | Spread: -- | Updates: 42"},
        {"small spread", true, true, 0.05, " AAPL L2 | Depth: 7 | Spread: $0.0500 | Updates: 42"},
        {"wide spread", true, true, 1.25, " AAPL L2 | Depth: 7 | Spread: $1.25 | Updates: 42"},
        {"crossed", true, true, -1.5, " AAPL L2 | Depth: 7 | Spread: $-1.5000 | Updates: 42"},
        {"disconnected wins", false, true, 0.05, " AAPL L2 | DISCONNECTED"},
    };
    for (const Case& c : cases) {
        LadderInput in = live_input();
        in.connected = c.connected;
        in.book.has_levels = c.has_levels;
        in.book.spread = c.spread;
        in.display_depth = 7;
        EXPECT_EQ(inner_rows(draw(in))[0], c.header) << c.name;
    }
}

// has_levels is set by any level on either side; spread needs both sides, here 10.25 - 10.00 =
// 0.25.
TEST(LadderPanel, BookFactsComeFromTheWholeBook) {
    market::OrderBook book = market::order_book_new("AAPL");
    book.bids[0] = {"ARCA", 10.00, 5};
    book.update_count = 3;
    LadderBook view = LadderBook::from(book);
    EXPECT_EQ(view.symbol, "AAPL");
    EXPECT_TRUE(view.has_levels);
    EXPECT_FALSE(view.spread);
    EXPECT_EQ(view.update_count, 3u);

    book.asks[0] = {"ARCA", 10.25, 5};
    ASSERT_TRUE(LadderBook::from(book).spread);
    EXPECT_DOUBLE_EQ(*LadderBook::from(book).spread, 0.25);
}

// The statistics line depends only on book.has_levels, not on the rows or the connection. Positive
// values are green, negative red and zero white, separators gray, up ticks green and down ticks
// red; cumulative values get one decimal, so -3.25 shows as "-3.2".
TEST(LadderPanel, StatisticsLineOnlyWhileTheBookHoldsALevel) {
    LadderInput in = live_input();
    in.book.has_levels = false;
    in.connected = false;
    // Rows may still be on screen from the last aggregation: only the book decides.
    for (const std::string& row : inner_rows(draw(in)))
        EXPECT_EQ(row.find("Pressure"), std::string::npos) << row;

    in.book.has_levels = true;
    in.flow = {0.51, 1.5, 12.0, -3.25, 0.0, 7, 4};
    Buffer buf = draw(in);
    EXPECT_EQ(inner_rows(buf)[1],
              " Pressure: 1.50  Z: +0.51  Cum100/20/5: +12.0/-3.2/+0.0  Ticks: 7/4");
    EXPECT_EQ(style_of(buf, 1, "Pressure"), kGray);
    EXPECT_EQ(style_of(buf, 1, "1.50"), kGreen);
    EXPECT_EQ(style_of(buf, 1, "+0.51"), kGreen);
    EXPECT_EQ(style_of(buf, 1, "+12.0"), kGreen);
    EXPECT_EQ(style_of(buf, 1, "-3.2"), kRed);
    EXPECT_EQ(style_of(buf, 1, "+0.0"), kWhite);
    EXPECT_EQ(style_of(buf, 1, "/"), kGray);
    EXPECT_EQ(style_of(buf, 1, "7/"), kGreen);
    EXPECT_EQ(style_of(buf, 1, "/4"), kGray);
    EXPECT_EQ(style_of(buf, 1, "4", buf.row_text(2).find("Ticks")), kRed);
}

// Pressure is green above 1, red below 1, and white at exactly 1 or for NaN; Z is green above 0.5,
// red below -0.5, and white between them or when missing ("--").
TEST(LadderPanel, StatisticColoursAroundTheirThresholds) {
    struct Case {
        double pressure;
        std::optional<double> z;
        const char* pressure_text;
        const char* z_text;
        Style pressure_style;
        Style z_style;
    } cases[] = {
        {1.0, 0.5, "1.00", "+0.50", kWhite, kWhite},
        {1.01, 0.51, "1.01", "+0.51", kGreen, kGreen},
        {0.99, -0.51, "0.99", "-0.51", kRed, kRed},
        {1.0, 0.0, "1.00", "+0.00", kWhite, kWhite},
        {1.0, std::nullopt, "1.00", "--", kWhite, kWhite},
        {std::nan(""), -0.5, "nan", "-0.50", kWhite, kWhite},
    };
    for (const Case& c : cases) {
        LadderInput in = live_input();
        in.flow.pressure = c.pressure;
        in.flow.z_score = c.z;
        Buffer buf = draw(in);
        const std::string line = inner_rows(buf)[1];
        EXPECT_TRUE(line.starts_with(std::string(" Pressure: ") + c.pressure_text +
                                     "  Z: " + c.z_text + "  Cum"))
            << line;
        // Column 0 is the border and " Pressure: " fills columns 1 to 11, so the value starts at
        // 12; Z follows after the value and "  Z: ", for example 11 + 4 + 6 = 21 for "1.00".
        EXPECT_EQ(buf.style_at(12, 2), c.pressure_style) << line;
        const int z_col = 11 + static_cast<int>(std::string(c.pressure_text).size()) + 6;
        EXPECT_EQ(buf.style_at(z_col, 2), c.z_style) << line;
    }
}

// All optional lines at once show their order: depth warning, company, statistics, volume and
// VWAP, LULD, then the blank before the column header; the warning and company name are yellow,
// the values cyan and the band arrows magenta.
TEST(LadderPanel, OptionalLinesInOrder) {
    LadderInput in = live_input();
    in.depth_status = "feed stalled";
    in.contract_info = market::ContractSummary{"Apple Inc", "Technology", "Computers"};
    in.total_volume = 1'500'000;
    in.vwap = 12.345;
    in.show_luld = true;
    in.luld_active = true;
    in.luld_limit_up = 10.5;
    in.luld_limit_down = 9.5;
    Buffer buf = draw(in);
    const auto rows = inner_rows(buf);
    EXPECT_EQ(rows[1], " ⚠ Depth: feed stalled");
    EXPECT_EQ(rows[2], " Apple Inc | Technology / Computers");
    EXPECT_TRUE(rows[3].starts_with(" Pressure: "));
    EXPECT_EQ(rows[4], " Vol: 1.5M  VWAP: 12.35");
    EXPECT_EQ(rows[5], " LULD: ▲10.50 / ▼9.50");
    EXPECT_EQ(rows[6], "");
    EXPECT_EQ(rows[7], kColumnHeader);

    EXPECT_EQ(style_of(buf, 1, "Depth"), kYellow);
    EXPECT_EQ(style_of(buf, 2, "Apple"), kYellow);
    EXPECT_EQ(style_of(buf, 2, "|"), kGray);
    EXPECT_EQ(style_of(buf, 4, "Vol"), kGray);
    EXPECT_EQ(style_of(buf, 4, "1.5M"), kCyan);
    EXPECT_EQ(style_of(buf, 4, "VWAP"), kGray);
    EXPECT_EQ(style_of(buf, 4, "12.35"), kCyan);
    EXPECT_EQ(style_of(buf, 5, "LULD"), kGray);
    EXPECT_EQ(style_of(buf, 5, "▲"), kMagenta);
    EXPECT_EQ(style_of(buf, 5, " / "), kGray);
    EXPECT_EQ(style_of(buf, 5, "▼"), kMagenta);
}

// An empty company name still takes a line, and an empty industry keeps both separators, giving
// "Apple Inc |  / Computers".
TEST(LadderPanel, CompanyLineWithoutIndustryOrCategory) {
    LadderInput in = live_input();
    in.contract_info = market::ContractSummary{"", "", ""};
    // An empty name still takes a line; a blank would be trimmed, so look at the statistics
    // line moving down.
    const auto rows = inner_rows(draw(in));
    EXPECT_EQ(rows[1], "");
    EXPECT_TRUE(rows[2].starts_with(" Pressure: "));

    in.contract_info = market::ContractSummary{"Apple Inc", "", "Computers"};
    EXPECT_EQ(inner_rows(draw(in))[1], " Apple Inc |  / Computers");
}

// The volume line appears when either volume or VWAP is above zero; a negative volume with zero
// VWAP counts as none.
TEST(LadderPanel, VolumeLineNeedsAVolumeOrVwapAboveZero) {
    struct Case {
        double volume;
        double vwap;
        const char* line;  // empty: the blank line above the ladder moved up
    } cases[] = {
        {0.0, 0.0, ""},
        {-5.0, 0.0, ""},
        {999, 0.0, " Vol: 999  VWAP: 0.0000"},
        {1000, 0.5, " Vol: 1K  VWAP: 0.5000"},
        {12'345'678, 101.0, " Vol: 12.3M  VWAP: 101.00"},
        {0.0, 3.0, " Vol: 0  VWAP: 3.00"},
    };
    for (const Case& c : cases) {
        LadderInput in = live_input();
        in.total_volume = c.volume;
        in.vwap = c.vwap;
        const auto rows = inner_rows(draw(in));
        EXPECT_EQ(rows[2], c.line) << c.volume;
    }
}

// With show_luld off there is no line; otherwise the bands show only when the feed is active and
// both limits are nonzero, and any other case shows a gray "connecting...".
TEST(LadderPanel, LuldLineWaitsForBothBandsAndAnActiveFeed) {
    struct Case {
        bool show;
        bool active;
        double up;
        double down;
        const char* line;  // empty: no LULD line
    } cases[] = {
        {false, true, 10.5, 9.5, ""},
        {true, true, 10.5, 9.5, " LULD: ▲10.50 / ▼9.50"},
        {true, false, 10.5, 9.5, " LULD: connecting..."},
        {true, true, 0.0, 9.5, " LULD: connecting..."},
        {true, true, 10.5, 0.0, " LULD: connecting..."},
        {true, true, 0.0, 0.0, " LULD: connecting..."},
    };
    for (const Case& c : cases) {
        LadderInput in = live_input();
        in.show_luld = c.show;
        in.luld_active = c.active;
        in.luld_limit_up = c.up;
        in.luld_limit_down = c.down;
        Buffer buf = draw(in);
        EXPECT_EQ(inner_rows(buf)[2], c.line) << c.up << " " << c.down;
        if (std::string(c.line) == " LULD: connecting...") {
            EXPECT_EQ(style_of(buf, 2, "connecting"), kGray);
        }
    }
}

// The size is right-aligned with a leading blank, the bar is padded on the left to 10 cells, then
// the price; the ask half mirrors this. 100 of a largest 400 gives 2.5 cells, rounded up to 3.
TEST(LadderPanel, RowTextsAndColours) {
    Buffer buf = draw(live_input());
    const auto rows = inner_rows(buf);
    EXPECT_EQ(rows[5],
              "      100        " + blocks(3) + "    12.30 │ 12.31    " + blocks(10) + " 400");
    EXPECT_EQ(style_of(buf, 5, "100"), kGreen);
    EXPECT_EQ(style_of(buf, 5, "█"), kGreen);
    EXPECT_EQ(style_of(buf, 5, "12.30"), kWhite);
    EXPECT_EQ(style_of(buf, 5, "│"), kGray);
    EXPECT_EQ(style_of(buf, 5, "12.31"), kWhite);
    // Starts the search at the ask price so the ask side's first block is matched, not the bid's.
    EXPECT_EQ(style_of(buf, 5, "█", buf.row_text(6).find("12.31")), kRed);
    EXPECT_EQ(style_of(buf, 5, "400"), kRed);
    EXPECT_EQ(rows[6], "");
    EXPECT_EQ(rows[7], kFooter);
}

// Bars are 10 times size over the largest size on either side, rounded up: 1 of 20 gives 0.5 and
// so 1, 19 of 20 gives 9.5 and so 10. All zero gives no blocks, and a negative size gives none.
TEST(LadderPanel, BarLengthsScaleToTheLargestRowOfBothSides) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> bids;
        std::vector<std::int64_t> asks;
        std::vector<int> bid_bars;
        std::vector<int> ask_bars;
    } cases[] = {
        {"ceil", {100}, {400}, {3}, {10}},        {"all ones", {1, 1}, {1}, {10, 10}, {10}},
        {"all zero", {0}, {0, 0}, {0}, {0, 0}},   {"negative", {-5}, {10}, {0}, {10}},
        {"tenths", {1, 19}, {20}, {1, 10}, {10}},
    };
    for (const Case& c : cases) {
        LadderInput in = live_input();
        in.bid_rows.clear();
        in.ask_rows.clear();
        for (std::int64_t s : c.bids) in.bid_rows.push_back(level(10.0, s));
        for (std::int64_t s : c.asks) in.ask_rows.push_back(level(10.5, s));
        const auto rows = inner_rows(draw(in));
        for (std::size_t k = 0; k < std::max(c.bids.size(), c.asks.size()); ++k) {
            const std::string& row = rows[5 + k];
            const std::size_t bar = row.find(" │");
            const std::string bid_half = row.substr(0, bar);
            const std::string ask_half = row.substr(bar + std::string(" │").size());
            const int bid_bar = k < c.bid_bars.size() ? c.bid_bars[k] : 0;
            const int ask_bar = k < c.ask_bars.size() ? c.ask_bars[k] : 0;
            if (k < c.bids.size()) {
                // Blanks before the blocks keep the price column in place.
                EXPECT_EQ(buffer::text_width(bid_half), 29) << c.name;
                // The 10-cell bar column plus one separating blank, so a shorter bar leaves more
                // blanks in front.
                EXPECT_NE(bid_half.find(std::string(10 - bid_bar + 1, ' ') + blocks(bid_bar) +
                                        "    10.00"),
                          std::string::npos)
                    << c.name << ": " << bid_half;
            }
            if (k < c.asks.size()) {
                EXPECT_TRUE(ask_half.starts_with(" 10.50    " + blocks(ask_bar) +
                                                 std::string(10 - ask_bar + 1, ' ')))
                    << c.name << ": " << ask_half;
            }
        }
    }
}

// Rows pair bids and asks by index; once one side runs out its half is blank and unstyled. With no
// asks at all, each row ends at the bar.
TEST(LadderPanel, UnequalSidesLeaveBlankHalves) {
    LadderInput in = live_input();
    in.bid_rows = {level(10.02, 1), level(10.01, 1), level(10.00, 1)};
    in.ask_rows = {level(10.03, 1), level(10.04, 1), level(10.05, 1), level(10.06, 1),
                   level(10.07, 1)};
    Buffer buf = draw(in);
    const auto rows = inner_rows(buf);
    EXPECT_TRUE(rows[7].starts_with("        1 "));
    EXPECT_TRUE(rows[8].starts_with(kBlankHalf + " │ 10.06"));
    EXPECT_TRUE(rows[9].starts_with(kBlankHalf + " │ 10.07"));
    EXPECT_EQ(rows[10], "");
    EXPECT_EQ(rows[11], kFooter);
    EXPECT_EQ(buf.style_at(3, 9), Style{});  // a blank half has no colour of its own

    // Bids only: every ask half is blank.
    in.ask_rows.clear();
    in.book.spread.reset();
    Buffer bids_only = draw(in);
    const auto bid_rows = inner_rows(bids_only);
    EXPECT_EQ(bid_rows[0], " AAPL L2 | Depth: 10 | Spread: -- | Updates: 42");
    EXPECT_EQ(bid_rows[5], "        1 " + blocks(10) + "    10.02 │");
    EXPECT_EQ(bid_rows[9], kFooter);
}

// Sizes and prices wider than their columns are not cut; they push the rest of the row to the
// right.
TEST(LadderPanel, LongSizesAndPricesPushTheRestRight) {
    LadderInput in = live_input();
    in.bid_rows = {level(1234567.5, 123456789)};
    in.ask_rows = {level(1234568.0, 123456789)};
    const auto rows = inner_rows(draw(in, 120));
    EXPECT_EQ(rows[5],
              " 123456789 " + blocks(10) + " 1234567.50 │ 1234568.00 " + blocks(10) + " 123456789");
}

// A row quoted by more than one source is followed by one gray line per source: the size
// right-aligned and the exchange in brackets padded to four, with an empty exchange shown as L1.
// The single-source 9.99 row that follows has none.
TEST(LadderPanel, ExchangeLinesFollowARowQuotedBySeveral) {
    LadderInput in = live_input();
    in.bid_rows = {level(10.00, 500, {{"ABCD", 300}, {"", 200}}), level(9.99, 50)};
    in.ask_rows = {level(10.01, 100)};
    Buffer buf = draw(in);
    const auto rows = inner_rows(buf);
    EXPECT_EQ(rows[6], "      300 [ABCD]              │");
    EXPECT_EQ(rows[7], "      200 [L1  ]              │");
    EXPECT_TRUE(rows[8].starts_with("       50 "));  // the next row line
    // row_text includes the left border, so its inner row 6 is buffer row 7.
    EXPECT_EQ(buf.row_text(7).substr(0, std::string("│      300 [ABCD]").size()),
              "│      300 [ABCD]");
    EXPECT_EQ(style_of(buf, 6, "300"), kGray);
    EXPECT_EQ(style_of(buf, 6, "│", 4), kGray);
}

// The number of exchange lines is the larger source count of the two sides; the side with fewer
// sources gets blank halves, and ask lines mirror the bid layout.
TEST(LadderPanel, ExchangeLineCountIsTheLargerSide) {
    LadderInput in = live_input();
    in.bid_rows = {level(10.00, 500, {{"NSDQ", 300}, {"ARCA", 200}})};
    in.ask_rows = {level(10.01, 600, {{"BATS", 300}, {"EDGX", 200}, {"", 100}})};
    const auto rows = inner_rows(draw(in));
    EXPECT_EQ(rows[6], "      300 [NSDQ]              │               [BATS] 300");
    EXPECT_EQ(rows[7], "      200 [ARCA]              │               [EDGX] 200");
    EXPECT_EQ(rows[8], kBlankHalf + " │               [L1  ] 100");
    EXPECT_EQ(rows[9], "");
    EXPECT_EQ(rows[10], kFooter);
}

// Nine lines fit at height 9. Each row taken away drops one more from the bottom: first the
// footer, then the blank above it, then the lowest ladder rows, while the bottom border stays.
TEST(LadderPanel, AShortAreaCutsTheFooterFirst) {
    LadderInput in = live_input();
    in.bid_rows = {level(10.02, 1), level(10.01, 1)};
    in.ask_rows = {level(10.03, 1), level(10.04, 1)};
    // Lines: header, statistics, blank, column header, separator, two rows, blank, footer.
    struct Case {
        int inner_height;
        std::string last_line;  // the lowest line drawn, or a price of the lowest row drawn
    } cases[] = {{9, kFooter}, {8, ""}, {7, "10.04"}, {6, "10.03"}};
    for (const Case& c : cases) {
        Buffer buf = draw(in, 90, c.inner_height + 2);
        const auto rows = inner_rows(buf);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.inner_height));
        if (c.last_line.starts_with("10.0")) {
            EXPECT_NE(rows.back().find(c.last_line), std::string::npos) << rows.back();
        } else {
            EXPECT_EQ(rows.back(), c.last_line) << c.inner_height;
        }
        EXPECT_EQ(std::count(rows.begin(), rows.end(), kFooter), c.last_line == kFooter ? 1 : 0);
        // The bottom border stays whole.
        EXPECT_TRUE(buf.row_text(c.inner_height + 1).starts_with("└──")) << c.inner_height;
    }
}

// Text is clipped before the right border, which keeps its gray style.
TEST(LadderPanel, LinesAreCutAtTheRightBorder) {
    Buffer buf = draw(live_input(), 20, 12);
    EXPECT_EQ(buf.row_text(1), "│ AAPL L2 | Depth: │");
    EXPECT_EQ(buf.style_at(19, 1), kGray);
}

}  // namespace
}  // namespace ladderscope::tui::panels
