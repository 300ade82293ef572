#pragma once

// A box with all four borders in the single-line set and titles on its top or bottom border.

#include <vector>

#include "tui/widgets/text.hpp"

namespace ladderscope::tui::widgets {

enum class Alignment { Left, Right };
enum class TitlePosition { Top, Bottom };

struct Title {
    Line line{};
    Alignment alignment = Alignment::Left;
    TitlePosition position = TitlePosition::Top;
};

struct Block {
    buffer::Style border_style{};
    // Laid under each title's own line and span styles.
    buffer::Style title_style{};
    std::vector<Title> titles{};

    // The area inside the borders.
    static buffer::Rect inner(buffer::Rect area);
    // Borders and titles only: the inside is left as it is. A left title starts right after
    // the corner, a right title ends right before it; both are cut at the corners.
    void render(buffer::Buffer& buf, buffer::Rect area) const;
};

}  // namespace ladderscope::tui::widgets
