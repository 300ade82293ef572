#pragma once

// Colours and text attributes of one screen cell.

#include <cstdint>

namespace ladderscope::tui::buffer {

// The terminal's 16-colour palette (Black is palette entry 0, White entry 15), and Reset for
// the terminal's own default colour.
enum class Color : std::uint8_t {
    Reset,
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    Gray,
    DarkGray,
    LightRed,
    LightGreen,
    LightYellow,
    LightBlue,
    LightMagenta,
    LightCyan,
    White,
};

// Palette entry of `c`, or -1 for Reset.
constexpr int palette_index(Color c) {
    return static_cast<int>(c) - 1;
}

struct Style {
    Color fg = Color::Reset;
    Color bg = Color::Reset;
    bool bold = false;

    // `over` laid on top of this style: its colours win unless they are Reset, bold adds up.
    // This is how a span's own style combines with the style of its whole line.
    constexpr Style patch(Style over) const {
        return {over.fg != Color::Reset ? over.fg : fg, over.bg != Color::Reset ? over.bg : bg,
                bold || over.bold};
    }

    friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace ladderscope::tui::buffer
