#pragma once

// Splitting an area into side-by-side or stacked parts.

#include <vector>

#include "tui/buffer/buffer.hpp"

namespace ladderscope::tui::buffer {

enum class Direction { Horizontal, Vertical };

struct Constraint {
    enum class Kind { Length, Percentage, Min, Max };
    Kind kind;
    int value;

    static constexpr Constraint length(int n) { return {Kind::Length, n}; }
    static constexpr Constraint percentage(int p) { return {Kind::Percentage, p}; }
    static constexpr Constraint min(int n) { return {Kind::Min, n}; }
    static constexpr Constraint max(int n) { return {Kind::Max, n}; }
};

// One rectangle per constraint, in order, with no gap. Each part first gets its own size
// (a Percentage of the whole, rounded down; Length, Min and Max their value), as far as the
// space lasts; what is left over goes to the last Min part, or else to the last part. So the
// parts always fill `area` exactly.
std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints);

}  // namespace ladderscope::tui::buffer
