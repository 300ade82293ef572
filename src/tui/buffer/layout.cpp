/*
 * Splits an area along one axis in two passes: the first sizes each constraint in order against
 * the space left and gives the leftover to one part, the second lays the parts end to end, each
 * spanning the full cross axis.
 */
#include "tui/buffer/layout.hpp"

#include <algorithm>
#include <cstdint>

namespace ladderscope::tui::buffer {

std::vector<Rect> split(Rect area, Direction direction,
                        const std::vector<Constraint>& constraints) {
    std::vector<Rect> parts;
    if (constraints.empty()) return parts;
    const bool horizontal = direction == Direction::Horizontal;
    const int total = std::max(horizontal ? area.width : area.height, 0);

    std::vector<int> sizes;
    sizes.reserve(constraints.size());
    int remaining = total;
    std::size_t grow = constraints.size() - 1;  // the last Min part, else the last part
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const Constraint& c = constraints[i];
        std::int64_t want = c.value;
        if (c.kind == Constraint::Kind::Percentage)
            want = static_cast<std::int64_t>(total) * std::clamp(c.value, 0, 100) / 100;
        if (c.kind == Constraint::Kind::Min) grow = i;
        // Clamping to what remains shrinks later parts first: width 100 with length(10), min(5),
        // percentage(50) gives 10, 5, 50, and the Min part then takes the spare 35.
        const int size = static_cast<int>(std::clamp<std::int64_t>(want, 0, remaining));
        sizes.push_back(size);
        remaining -= size;
    }
    sizes[grow] += remaining;

    int offset = horizontal ? area.x : area.y;
    for (int size : sizes) {
        if (horizontal)
            parts.push_back({offset, area.y, size, std::max(area.height, 0)});
        else
            parts.push_back({area.x, offset, std::max(area.width, 0), size});
        offset += size;
    }
    return parts;
}

}  // namespace ladderscope::tui::buffer
