/*
 * Builds the time-and-sales box: a header and a rule, then the trades from the end of the stored
 * list backwards, so the newest is on top. Each line takes its colour from tape_colour, which
 * compares each trade with the trade stored before it. The colours are worked out over the whole
 * list, so a trade's colour does not depend on how many rows fit.
 */
#include "tui/panels/tape.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tui/panels/number_text.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/text.hpp"

namespace ladderscope::tui::panels {

using buffer::Color;
using buffer::Style;
using widgets::Line;

namespace {

// Moves within this tolerance count as unchanged, so rounding noise between equal prices leaves a
// trade white.
constexpr double kTick = 0.00001;
constexpr Style kGray{.fg = Color::Gray};

}  // namespace

std::vector<Color> tape_colour(const std::vector<market::TradeRecord>& trades) {
    std::vector<Color> colours;
    colours.reserve(trades.size());
    for (std::size_t i = 0; i < trades.size(); ++i) {
        Color c = Color::White;
        if (i > 0) {
            const double price = trades[i].price;
            const double previous = trades[i - 1].price;
            if (price > previous + kTick)
                c = Color::Green;
            else if (price < previous - kTick)
                c = Color::Red;
        }
        colours.push_back(c);
    }
    return colours;
}

void render_tape(buffer::Buffer& buf, buffer::Rect area, const TapeInput& input) {
    const widgets::Block block{
        .border_style = kGray,
        .title_style = Style{.fg = Color::White, .bold = true},
        .titles = {{Line{{{" T&S ", {}}}}}},
    };
    block.render(buf, area);

    std::vector<Line> lines;
    lines.push_back(Line{{{" Time     Price     Size    Exch", {}}}, kGray});
    std::string rule = " ";
    for (int i = 0; i < 33; ++i) rule += "─";
    lines.push_back(Line{{{std::move(rule), {}}}, kGray});

    const std::vector<Color> colours = tape_colour(input.trades);
    // Header, rule and the two borders take four rows; the lowest inner row stays blank.
    const std::size_t room = area.height < 5 ? 0 : static_cast<std::size_t>(area.height - 5);
    const std::size_t shown = std::min(room, input.trades.size());
    for (std::size_t k = 0; k < shown; ++k) {
        // k counts back from the newest: with 10 trades and room for 3, indices 9, 8 and 7 are
        // shown, in that order.
        const std::size_t i = input.trades.size() - 1 - k;
        const market::TradeRecord& t = input.trades[i];
        const Style style{.fg = colours[i]};
        lines.push_back(Line{{
            {" " + t.time, style},
            {fmt::format(" {:>8}", format_price(t.price)), style},
            {fmt::format(" {:>7}", t.size), style},
            {"  " + t.exchange, kGray},
        }});
    }
    widgets::render_paragraph(buf, widgets::Block::inner(area), lines);
}

}  // namespace ladderscope::tui::panels
