#include "tui/widgets/text.hpp"

namespace ladderscope::tui::widgets {

int line_width(const Line& line) {
    int width = 0;
    for (const Span& span : line.spans) width += buffer::text_width(span.text);
    return width;
}

int draw_line(buffer::Buffer& buf, const Line& line, int x, int y, buffer::Rect clip,
              buffer::Style base) {
    const buffer::Style line_style = base.patch(line.style);
    int written = 0;
    for (const Span& span : line.spans) {
        // Advance by the span's full width even when it was cut, so that nothing of a later
        // span lands in a column that a cut wide character left empty.
        written += buf.set_string(x, y, span.text, line_style.patch(span.style), clip);
        x += buffer::text_width(span.text);
        if (x >= clip.right()) break;
    }
    return written;
}

void render_paragraph(buffer::Buffer& buf, buffer::Rect area, const std::vector<Line>& lines) {
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < area.height; ++i)
        draw_line(buf, lines[i], area.x, area.y + static_cast<int>(i), area);
}

}  // namespace ladderscope::tui::widgets
