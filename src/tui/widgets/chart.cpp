/*
 * Renders a LineChart with Braille cells. render lays out a label column, the y and x axis lines
 * and the plot area, maps each point to dot positions with to_dots, cuts each segment to the dot
 * grid with clip_segment, draws it into a BrailleGrid and then writes only the cells that hold a
 * dot. Non-finite points break the line.
 */
#include "tui/widgets/chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.hpp"

namespace ladderscope::tui::widgets {
namespace {

// Dot bits of a Braille cell by [row from the top][column].
constexpr std::uint8_t kDotBits[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};

// A plot's dots as one byte of bits per cell, stored row by row; each cell is 2 dots wide and 4
// high, so a 10 x 3 cell grid has 20 x 12 dots.
class BrailleGrid {
  public:
    BrailleGrid(int cols, int rows)
        : cols_(cols), rows_(rows), bits_(static_cast<std::size_t>(cols) * rows) {}
    int dots_wide() const { return cols_ * 2; }
    int dots_high() const { return rows_ * 4; }

    // (dx, dy) with dy counted up from the bottom dot row.
    void set(int dx, int dy) {
        // Dots outside the grid are dropped, so a rounded end past an edge draws nothing.
        if (dx < 0 || dy < 0 || dx >= dots_wide() || dy >= dots_high()) return;
        // Flips to a top-down row: in a 3-row grid (12 dots high) dy 0 is from_top 11, cell row 2,
        // dot row 3, bit 0x40 or 0x80.
        const int from_top = dots_high() - 1 - dy;
        bits_[static_cast<std::size_t>(from_top / 4) * cols_ + dx / 2] |=
            kDotBits[from_top % 4][dx % 2];
    }

    // Bresenham's line between two dot positions, both ends included; err tracks which axis to
    // step, so each step moves x, y or both by one.
    void line(int x0, int y0, int x1, int y1) {
        const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        int err = dx + dy;
        while (true) {
            set(x0, y0);
            if (x0 == x1 && y0 == y1) return;
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }

    void draw(buffer::Buffer& buf, int left, int top, buffer::Style style) const {
        for (int row = 0; row < rows_; ++row) {
            for (int col = 0; col < cols_; ++col) {
                const std::uint8_t bits = bits_[static_cast<std::size_t>(row) * cols_ + col];
                // Empty cells are skipped, so whatever lies under the plot stays as it was.
                if (bits == 0) continue;
                std::string symbol;
                // Braille patterns start at U+2800 and each set bit adds its dot, so bits 0x01 and
                // 0x08 give U+2809, the top two dots.
                append_utf8(symbol, 0x2800 + bits);
                buf.set_string(left + col, top + row, symbol, style);
            }
        }
    }

  private:
    int cols_;
    int rows_;
    std::vector<std::uint8_t> bits_;
};

// Liang-Barsky: cuts the segment to [0, w] x [0, h]; false when nothing of it lies inside.
bool clip_segment(double& x0, double& y0, double& x1, double& y1, double w, double h) {
    double t0 = 0.0, t1 = 1.0;
    const double dx = x1 - x0, dy = y1 - y0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0, w - x0, y0, h - y0};
    for (int i = 0; i < 4; ++i) {
        // A segment parallel to this edge is either wholly outside it or not limited by it.
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return false;
            continue;
        }
        const double t = q[i] / p[i];
        // A negative p means the segment enters through this edge, so t raises the start; a
        // positive p means it leaves, so t lowers the end.
        if (p[i] < 0.0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    const double nx0 = x0 + t0 * dx, ny0 = y0 + t0 * dy;
    x1 = x0 + t1 * dx;
    y1 = y0 + t1 * dy;
    x0 = nx0;
    y0 = ny0;
    return true;
}

// A value's place on a dot axis of `dots` positions; a zero-width range maps to the first.
double to_dots(double v, const Axis& axis, int dots) {
    const double range = axis.max - axis.min;
    // The negated test also catches a NaN range.
    if (!(range > 0.0) || !std::isfinite(range)) return 0.0;
    // Far-off points still give finite dot positions, which the clipping then cuts.
    return std::clamp((v - axis.min) / range * (dots - 1), -1e12, 1e12);
}

}  // namespace

void LineChart::render(buffer::Buffer& buf, buffer::Rect area) const {
    if (area.width < 2 || area.height < 2) return;
    int label_width = 0;
    for (const Span& label : y_labels)
        label_width = std::max(label_width, buffer::text_width(label.text));
    // At least two columns stay free, one for the axis line and at least one for the plot.
    label_width = std::min(label_width, area.width - 2);

    const int axis_col = area.x + label_width;
    const int axis_row = area.bottom() - 1;
    const buffer::Rect plot{axis_col + 1, area.y, area.right() - axis_col - 1, area.height - 1};

    const buffer::Rect label_clip{area.x, area.y, label_width, area.height};
    const int n = static_cast<int>(y_labels.size());
    for (int i = 0; i < n; ++i) {
        // With two labels and a 10-row plot, the first goes 0 rows up (the bottom row) and the
        // second 9 (the top row).
        const int dy = n > 1 ? i * (plot.height - 1) / (n - 1) : 0;
        buf.set_string(area.x, plot.bottom() - 1 - dy, y_labels[static_cast<std::size_t>(i)].text,
                       y_labels[static_cast<std::size_t>(i)].style, label_clip);
    }
    for (int y = plot.top(); y < plot.bottom(); ++y) buf.set_string(axis_col, y, "│", y_axis.style);
    buf.set_string(axis_col, axis_row, "└", y_axis.style);
    for (int x = plot.left(); x < plot.right(); ++x) buf.set_string(x, axis_row, "─", x_axis.style);

    BrailleGrid grid(plot.width, plot.height);
    // Dot positions run from 0 to dots - 1, so the clip bounds are the last dot indices, the same
    // scale to_dots maps onto.
    const double w = grid.dots_wide() - 1, h = grid.dots_high() - 1;
    const auto& pts = dataset.points;
    auto finite = [](const std::pair<double, double>& p) {
        return std::isfinite(p.first) && std::isfinite(p.second);
    };
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (!finite(pts[i])) continue;
        double x0 = to_dots(pts[i].first, x_axis, grid.dots_wide());
        double y0 = to_dots(pts[i].second, y_axis, grid.dots_high());
        // A point whose next point is absent or non-finite becomes a segment to itself, drawn as a
        // single dot.
        const bool joined = i + 1 < pts.size() && finite(pts[i + 1]);
        double x1 = joined ? to_dots(pts[i + 1].first, x_axis, grid.dots_wide()) : x0;
        double y1 = joined ? to_dots(pts[i + 1].second, y_axis, grid.dots_high()) : y0;
        if (!clip_segment(x0, y0, x1, y1, w, h)) continue;
        grid.line(static_cast<int>(std::lround(x0)), static_cast<int>(std::lround(y0)),
                  static_cast<int>(std::lround(x1)), static_cast<int>(std::lround(y1)));
    }
    grid.draw(buf, plot.left(), plot.top(), dataset.style);
}

}  // namespace ladderscope::tui::widgets
