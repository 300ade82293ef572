/*
 * Tests split, which divides a Rect along one direction into consecutive parts, one per
 * constraint. The sizes must always add up exactly to the area's extent on that axis. Each table
 * case runs both horizontally and vertically on an area placed at (3,2). It checks the sizes, that
 * each part starts where the previous one ended, and that the other axis's position and size are
 * unchanged.
 */
#include "tui/buffer/layout.hpp"

#include <gtest/gtest.h>

namespace ladderscope::tui::buffer {
namespace {

using C = Constraint;

// Each part's size along the split axis.
std::vector<int> sizes(const std::vector<Rect>& parts, Direction d) {
    std::vector<int> out;
    for (const Rect& r : parts) out.push_back(d == Direction::Horizontal ? r.width : r.height);
    return out;
}

TEST(Split, PercentagesFillTheAreaExactly) {
    struct Case {
        int total;
        std::vector<C> constraints;
        std::vector<int> expected;
    };
    // Percentages round down here and the last part takes the remainder: 65% of 81 is 52.65,
    // giving 52, which leaves 29. When the requests exceed the total, earlier parts are served
    // first and later ones get what is left, even below their minimum. At 6, length(5) takes 5,
    // min(3) gets 1 and length(4) gets 0. With two max(5) constraints over 20, the last part grows
    // to 15.
    const Case cases[] = {
        {80, {C::percentage(65), C::percentage(35)}, {52, 28}},
        {81, {C::percentage(65), C::percentage(35)}, {52, 29}},
        {100, {C::percentage(65), C::percentage(35)}, {65, 35}},
        {1, {C::percentage(65), C::percentage(35)}, {0, 1}},
        {0, {C::percentage(65), C::percentage(35)}, {0, 0}},
        {24, {C::percentage(50), C::percentage(50)}, {12, 12}},
        {11, {C::percentage(50), C::percentage(50)}, {5, 6}},
        {10, {C::percentage(30), C::percentage(30)}, {3, 7}},  // short of 100: last grows
        {10, {C::percentage(80), C::percentage(80)}, {8, 2}},  // beyond 100: cut in order
        {20, {C::length(5), C::min(3), C::length(4)}, {5, 11, 4}},
        {6, {C::length(5), C::min(3), C::length(4)}, {5, 1, 0}},
        {20, {C::max(5), C::max(5)}, {5, 15}},
        {7, {C::length(10)}, {7}},
    };
    for (const Case& c : cases) {
        for (Direction d : {Direction::Horizontal, Direction::Vertical}) {
            const Rect area =
                d == Direction::Horizontal ? Rect{3, 2, c.total, 9} : Rect{3, 2, 9, c.total};
            const auto parts = split(area, d, c.constraints);
            EXPECT_EQ(sizes(parts, d), c.expected) << "total " << c.total;
            int offset = d == Direction::Horizontal ? 3 : 2;
            for (const Rect& r : parts) {
                if (d == Direction::Horizontal) {
                    EXPECT_EQ(r.x, offset);
                    EXPECT_EQ(r.y, 2);
                    EXPECT_EQ(r.height, 9);
                } else {
                    EXPECT_EQ(r.y, offset);
                    EXPECT_EQ(r.x, 3);
                    EXPECT_EQ(r.width, 9);
                }
                offset += d == Direction::Horizontal ? r.width : r.height;
            }
            EXPECT_EQ(offset, (d == Direction::Horizontal ? 3 : 2) + c.total);
        }
    }
}

// An empty constraint list returns no parts rather than one part covering the whole area.
TEST(Split, NoConstraintsGiveNoParts) {
    EXPECT_TRUE(split({0, 0, 10, 10}, Direction::Horizontal, {}).empty());
}

}  // namespace
}  // namespace ladderscope::tui::buffer
