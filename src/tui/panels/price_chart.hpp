#pragma once

// The price chart above the tape: every stored trade price, joined in order of arrival.

#include <string>
#include <utility>
#include <vector>

#include "tui/buffer/buffer.hpp"
#include "tui/widgets/chart.hpp"
#include "tui/widgets/text.hpp"

namespace ladderscope::tui::panels {

struct ChartInput {
    std::vector<double> prices;  // oldest first, as stored
};

// (0, oldest price), (1, next price), ...
std::vector<std::pair<double, double>> chart_points(const std::vector<double>& prices);

// The y axis's labels, bottom first.
std::vector<widgets::Span> chart_axis_labels(std::string low, std::string high);

// The configured chart of a non-empty history: bounds with a margin around the lowest and
// highest price, labelled with those two prices themselves.
widgets::LineChart price_chart(const std::vector<double>& prices);

// Box with the chart, or a waiting line while no trade has arrived.
void render_price_chart(buffer::Buffer& buf, buffer::Rect area, const ChartInput& input);

}  // namespace ladderscope::tui::panels
