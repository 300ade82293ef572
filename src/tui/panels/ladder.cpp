/*
 * Builds the order-book panel as a list of styled lines and draws them inside a titled border.
 * ladder_lines stacks a header, optional status, company, flow, volume and LULD lines, a column
 * heading, one row per price level pairing the k-th bid with the k-th ask, each followed by
 * per-exchange rows when several exchanges quote it, and a key footer. Bar lengths share one
 * scale, the largest size on either side.
 */
#include "tui/panels/ladder.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "args/args.hpp"
#include "tui/panels/number_text.hpp"
#include "tui/widgets/block.hpp"

namespace ladderscope::tui::panels {

using buffer::Color;
using buffer::Style;
using widgets::Line;
using widgets::Span;

namespace {

constexpr Style kGray{.fg = Color::Gray};
constexpr Style kWhite{.fg = Color::White};
constexpr Style kWhiteBold{.fg = Color::White, .bold = true};
constexpr Style kGreen{.fg = Color::Green};
constexpr Style kRed{.fg = Color::Red};
constexpr Style kYellow{.fg = Color::Yellow};
constexpr Style kCyan{.fg = Color::Cyan};
constexpr Style kMagenta{.fg = Color::Magenta};

constexpr int kBarWidth = 10;
// One blank bid half: a 9-column size, a space, a 10-column bar and a 9-column price make 29
// columns while the numbers fit their fields.
const std::string kBlankHalf(29, ' ');

std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

Line header_line(const LadderInput& in) {
    const std::string& sym = in.book.symbol;
    std::string text;
    if (!in.connected) {
        text = fmt::format(" {} L2 | DISCONNECTED", sym);
    } else if (!in.book.has_levels) {
        text = fmt::format(" {} L2 | Waiting for data...", sym);
    } else {
        const std::string spread =
            in.book.spread ? "Spread: $" + format_price(*in.book.spread) : "Spread: --";
        text = fmt::format(" {} L2 | Depth: {} | {} | Updates: {}", sym, in.display_depth, spread,
                           in.book.update_count);
    }
    // The text span has the default style, so it takes the line's white bold.
    return Line{{{std::move(text), {}}}, kWhiteBold};
}

Style above_below(double value, double threshold_up, double threshold_down) {
    // Strictly above is green and strictly below red; with equal thresholds, as for pressure at
    // 1.0 and the cumulative values at 0.0, only a value exactly at the threshold stays white.
    if (value > threshold_up) return kGreen;
    if (value < threshold_down) return kRed;
    return kWhite;
}

Line statistics_line(const market::FlowSnapshot& f) {
    const Style z_style = f.z_score ? above_below(*f.z_score, 0.5, -0.5) : kWhite;
    const std::string z_text = f.z_score ? signed_text(*f.z_score, 2) : "--";
    auto cum = [](double v) { return Span{signed_text(v, 1), above_below(v, 0.0, 0.0)}; };
    return Line{{
        {" Pressure: ", kGray},
        {fmt::format("{:.2f}", f.pressure), above_below(f.pressure, 1.0, 1.0)},
        {"  Z: ", kGray},
        {z_text, z_style},
        {"  Cum100/20/5: ", kGray},
        cum(f.cum100),
        {"/", kGray},
        cum(f.cum20),
        {"/", kGray},
        cum(f.cum5),
        {"  Ticks: ", kGray},
        {std::to_string(f.up_ticks), kGreen},
        {"/", kGray},
        {std::to_string(f.down_ticks), kRed},
    }};
}

Line luld_line(const LadderInput& in) {
    // All three are needed: an active band whose limits are still zero shows "connecting...".
    if (in.luld_limit_down > 0.0 && in.luld_limit_up > 0.0 && in.luld_active) {
        return Line{{
            {" LULD: ", kGray},
            {"▲" + format_price(in.luld_limit_up), kMagenta},
            {" / ", kGray},
            {"▼" + format_price(in.luld_limit_down), kMagenta},
        }};
    }
    return Line{{{" LULD: connecting...", {}}}, kGray};
}

int bar_length(std::int64_t size, std::int64_t scale) {
    // With scale the largest size, the biggest level fills all 10 columns and any positive size
    // gets at least one: size 1 against 1000 is ceil(0.01) = 1. Zero or negative sizes draw no
    // bar.
    const double n = std::ceil(static_cast<double>(size) / static_cast<double>(scale) * kBarWidth);
    return n > 0.0 ? static_cast<int>(std::min(n, 1e9)) : 0;
}

const std::string& exchange_label(const std::string& exchange) {
    static const std::string kL1 = "L1";
    return exchange.empty() ? kL1 : exchange;
}

void append_rows(std::vector<Line>& lines, const std::vector<market::PriceLevel>& bids,
                 const std::vector<market::PriceLevel>& asks) {
    // Starting at 1 keeps the divisor positive when both sides are empty or hold no positive size.
    std::int64_t scale = 1;
    for (const auto* side : {&bids, &asks})
        for (const market::PriceLevel& row : *side) scale = std::max(scale, row.size);

    const std::size_t rows = std::max(bids.size(), asks.size());
    for (std::size_t k = 0; k < rows; ++k) {
        const market::PriceLevel* bid = k < bids.size() ? &bids[k] : nullptr;
        const market::PriceLevel* ask = k < asks.size() ? &asks[k] : nullptr;

        Line line;
        if (bid) {
            const int n = bar_length(bid->size, scale);
            // The bid bar is right-aligned against its price and the ask bar left-aligned against
            // its own, so both grow outwards from the centre: n = 3 gives 7 spaces then 3 blocks
            // on the bid side.
            const int p = n <= kBarWidth ? kBarWidth - n : 0;
            line.spans.push_back({fmt::format(" {:>8}", bid->size), kGreen});
            line.spans.push_back({" " + std::string(p, ' ') + repeat("█", n), kGreen});
            line.spans.push_back({fmt::format(" {:>8}", format_price(bid->price)), kWhite});
        } else {
            // A side shorter than the other is padded with a blank half so the divider stays in
            // its column.
            line.spans.push_back({kBlankHalf, {}});
        }
        line.spans.push_back({" │ ", kGray});
        if (ask) {
            const int n = bar_length(ask->size, scale);
            const int p = n <= kBarWidth ? kBarWidth - n : 0;
            line.spans.push_back({fmt::format("{:<8} ", format_price(ask->price)), kWhite});
            line.spans.push_back({repeat("█", n) + std::string(p, ' ') + " ", kRed});
            line.spans.push_back({fmt::format("{:<8}", ask->size), kRed});
        } else {
            line.spans.push_back({kBlankHalf, {}});
        }
        lines.push_back(std::move(line));

        // A side quoted by a single exchange adds nothing here.
        const std::size_t bid_sources = bid && bid->sources.size() >= 2 ? bid->sources.size() : 0;
        const std::size_t ask_sources = ask && ask->sources.size() >= 2 ? ask->sources.size() : 0;
        // Each level with breakdown rows gets as many as the side with more sources, the other
        // side left blank beyond its own.
        for (std::size_t m = 0; m < std::max(bid_sources, ask_sources); ++m) {
            std::string left = kBlankHalf;
            if (m < bid_sources) {
                const market::LevelSource& s = bid->sources[m];
                left =
                    fmt::format("{:>9} [{:<4}]             ", s.size, exchange_label(s.exchange));
            }
            std::string right;
            if (m < ask_sources) {
                const market::LevelSource& s = ask->sources[m];
                right = fmt::format("              [{:<4}] {}", exchange_label(s.exchange), s.size);
            }
            lines.push_back(
                Line{{{std::move(left), kGray}, {" │ ", kGray}, {std::move(right), kGray}}});
        }
    }
}

}  // namespace

LadderBook LadderBook::from(const market::OrderBook& book) {
    // has_levels is true when either side holds a level, even if the other is empty.
    return {book.symbol, !book.bids.empty() || !book.asks.empty(), market::book_spread(book),
            book.update_count};
}

std::vector<Line> ladder_lines(const LadderInput& in) {
    std::vector<Line> lines;
    lines.push_back(header_line(in));

    if (!in.depth_status.empty())
        lines.push_back(Line{{{fmt::format(" ⚠ Depth: {}", in.depth_status), {}}}, kYellow});

    if (in.contract_info) {
        const market::ContractSummary& c = *in.contract_info;
        Line company{{{" " + c.long_name, kYellow}}};
        // The industry and category part is added when either is set, so one alone shows beside an
        // empty slot.
        if (!c.industry.empty() || !c.category.empty())
            company.spans.push_back({fmt::format(" | {} / {}", c.industry, c.category), kGray});
        lines.push_back(std::move(company));
    }

    // The flow line needs levels; the volume line below needs a positive volume or VWAP.
    if (in.book.has_levels) lines.push_back(statistics_line(in.flow));

    if (in.total_volume > 0.0 || in.vwap > 0.0) {
        lines.push_back(Line{{
            {" Vol: ", kGray},
            {volume_text(in.total_volume), kCyan},
            {"  VWAP: ", kGray},
            {format_price(in.vwap), kCyan},
        }});
    }

    if (in.show_luld) lines.push_back(luld_line(in));

    lines.push_back(Line{});
    lines.push_back(Line{{
        {"     Size  Bar          Price", kGray},
        {" │ ", kGray},
        {"Price          Bar  Size", kGray},
    }});
    // The ┼ sits under the │ of the heading's separator, one leading space and 29 dashes in.
    lines.push_back(Line{{{" " + repeat("─", 29) + "┼" + repeat("─", 30), {}}}, kGray});

    append_rows(lines, in.bid_rows, in.ask_rows);

    lines.push_back(Line{});
    lines.push_back(Line{
        {{" +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit", {}}}, kGray});
    return lines;
}

void render_ladder(buffer::Buffer& buf, buffer::Rect area, const LadderInput& input) {
    // The first title gives no alignment or position of its own; the version title sits at the
    // bottom right in dark gray, its own style given.
    const widgets::Block block{
        .border_style = kGray,
        .title_style = kWhiteBold,
        .titles = {
            {Line{{{fmt::format(" {} L2 Book ", input.book.symbol), {}}}}},
            {Line{{{fmt::format(" v{} ", args::kVersion), Style{.fg = Color::DarkGray}}}},
             widgets::Alignment::Right, widgets::TitlePosition::Bottom},
        }};
    block.render(buf, area);
    widgets::render_paragraph(buf, widgets::Block::inner(area), ladder_lines(input));
}

}  // namespace ladderscope::tui::panels
