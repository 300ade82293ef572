/*
 * Turns the stored trade prices into a configured line chart and draws it in a titled box.
 * render_price_chart draws the box first, then either a waiting line for an empty history or the
 * chart from price_chart, which scans the prices for its y bounds and builds the points with
 * chart_points.
 */
#include "tui/panels/price_chart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tui/panels/number_text.hpp"
#include "tui/widgets/block.hpp"

namespace ladderscope::tui::panels {

using buffer::Color;
using buffer::Style;
using widgets::Line;

namespace {

constexpr Style kGray{.fg = Color::Gray};

}  // namespace

std::vector<std::pair<double, double>> chart_points(const std::vector<double>& prices) {
    std::vector<std::pair<double, double>> points;
    points.reserve(prices.size());
    for (std::size_t i = 0; i < prices.size(); ++i)
        points.emplace_back(static_cast<double>(i), prices[i]);
    return points;
}

std::vector<widgets::Span> chart_axis_labels(std::string low, std::string high) {
    return {{std::move(low), kGray}, {std::move(high), kGray}};
}

widgets::LineChart price_chart(const std::vector<double>& prices) {
    // Starting at the infinities lets the first non-NaN price set both bounds; NaN prices are left
    // out of the bounds but still become points, where the chart breaks the line.
    double y_min = std::numeric_limits<double>::infinity();
    double y_max = -std::numeric_limits<double>::infinity();
    for (double p : prices) {
        if (std::isnan(p)) continue;
        y_min = std::min(y_min, p);
        y_max = std::max(y_max, p);
    }
    const double range = y_max - y_min;
    // A flat history (range under 1e-9) gets a fixed 0.01 margin so the y range is never zero
    // wide; otherwise the margin is 5%, so prices 100 to 110 give bounds 99.5 to 110.5.
    const double margin = range < 0.000000001 ? 0.01 : 0.05 * range;
    // A single price gives x_max 1, not 0, so the x range is never zero wide; ten prices give 9.
    const double x_max = std::max(static_cast<double>(prices.size()) - 1.0, 1.0);

    return widgets::LineChart{
        .dataset = {.points = chart_points(prices), .style = Style{.fg = Color::Cyan}},
        .x_axis = {.min = 0.0, .max = x_max, .style = kGray},
        .y_axis = {.min = y_min - margin, .max = y_max + margin, .style = kGray},
        .y_labels = chart_axis_labels(format_price(y_min), format_price(y_max)),
    };
}

void render_price_chart(buffer::Buffer& buf, buffer::Rect area, const ChartInput& input) {
    const widgets::Block block{
        .border_style = kGray,
        .title_style = Style{.fg = Color::White, .bold = true},
        .titles = {{Line{{{" Price ", {}}}}}},
    };
    block.render(buf, area);
    const buffer::Rect inner = widgets::Block::inner(area);
    if (input.prices.empty()) {
        widgets::render_paragraph(buf, inner, {Line{{{" Waiting for trades...", {}}}, kGray}});
        return;
    }
    price_chart(input.prices).render(buf, inner);
}

}  // namespace ladderscope::tui::panels
