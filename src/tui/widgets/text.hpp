#pragma once

// Styled text: a line is a list of spans, each with its own style, under the line's style.

#include <string>
#include <vector>

#include "tui/buffer/buffer.hpp"

namespace ladderscope::tui::widgets {

struct Span {
    std::string text{};
    buffer::Style style{};
};

struct Line {
    std::vector<Span> spans{};
    buffer::Style style{};  // laid under every span's own style
};

int line_width(const Line& line);

// Draws `line` from (x, y), each span in `base` patched by the line's and then the span's
// style, cut at the edge of `clip`. Returns the columns written.
int draw_line(buffer::Buffer& buf, const Line& line, int x, int y, buffer::Rect clip,
              buffer::Style base = {});

// Lines from the top-left cell of `area` down, one per row; not wrapped: a line is cut at the
// right edge, and lines below the area are not drawn.
void render_paragraph(buffer::Buffer& buf, buffer::Rect area, const std::vector<Line>& lines);

}  // namespace ladderscope::tui::widgets
