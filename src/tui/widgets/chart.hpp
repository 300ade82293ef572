#pragma once

// A line chart of one data series drawn in Braille dots (2 x 4 dots per cell), with an x axis
// along the bottom row and a y axis whose labels stand in a column at its left.

#include <utility>
#include <vector>

#include "tui/widgets/text.hpp"

namespace ladderscope::tui::widgets {

struct Axis {
    double min = 0.0;  // the bounds: values outside them are not drawn
    double max = 1.0;
    buffer::Style style{};  // the axis line
};

struct Dataset {
    std::vector<std::pair<double, double>> points{};  // (x, y), joined in this order
    buffer::Style style{};
};

struct LineChart {
    Dataset dataset{};
    Axis x_axis{};
    Axis y_axis{};
    // Spread evenly up the y axis: the first at the bottom row of the plot, the last at its
    // top row; each left-aligned in a column as wide as the widest label.
    std::vector<Span> y_labels{};

    // Layout inside `area`: the label column, then the y axis line ("│", "└" at the bottom),
    // then the plot; the x axis line ("─") runs along the bottom row under the plot. Points
    // whose coordinates are not numbers break the line.
    void render(buffer::Buffer& buf, buffer::Rect area) const;
};

}  // namespace ladderscope::tui::widgets
