/*
 * Draws a box's single-line borders and its titles, and gives the area inside them. render draws
 * the edges, then the corners over the edge ends, then each title cut to its border row between
 * the corners.
 */
#include "tui/widgets/block.hpp"

#include <algorithm>

namespace ladderscope::tui::widgets {

buffer::Rect Block::inner(buffer::Rect area) {
    // Width and height stop at 0, so a 1-wide area gives an inner width of 0, not -1.
    return {area.x + 1, area.y + 1, std::max(area.width - 2, 0), std::max(area.height - 2, 0)};
}

void Block::render(buffer::Buffer& buf, buffer::Rect area) const {
    if (area.empty()) return;
    const int l = area.left(), r = area.right() - 1, t = area.top(), b = area.bottom() - 1;
    for (int x = l; x <= r; ++x) {
        buf.set_string(x, t, "─", border_style);
        buf.set_string(x, b, "─", border_style);
    }
    for (int y = t; y <= b; ++y) {
        buf.set_string(l, y, "│", border_style);
        buf.set_string(r, y, "│", border_style);
    }
    buf.set_string(l, t, "┌", border_style);
    buf.set_string(r, t, "┐", border_style);
    buf.set_string(l, b, "└", border_style);
    buf.set_string(r, b, "┘", border_style);

    const int inner_left = l + 1;
    const int inner_width = std::max(area.width - 2, 0);
    for (const Title& title : titles) {
        const int row = title.position == TitlePosition::Top ? t : b;
        const buffer::Rect clip{inner_left, row, inner_width, 1};
        int x = inner_left;
        if (title.alignment == Alignment::Right)
            x = std::max(inner_left, inner_left + inner_width - line_width(title.line));
        draw_line(buf, title.line, x, row, clip, title_style);
    }
}

}  // namespace ladderscope::tui::widgets
