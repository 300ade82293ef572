#pragma once

// Every escape sequence the program writes to a terminal is made here.

#include <optional>
#include <string>
#include <string_view>

#include "tui/buffer/buffer.hpp"

namespace ladderscope::tui::backend::detail {

inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kResetStyle = "\x1b[0m";
inline constexpr std::string_view kClearScreen = "\x1b[0m\x1b[2J";
// For the crash hook: default colours, cursor shown, alternate screen left, in one write.
inline constexpr std::string_view kCrashRestore = "\x1b[0m\x1b[?25h\x1b[?1049l";

struct CursorPos {
    int x;
    int y;
    friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

// What the writer knows of the terminal between writes; unknown parts are set again in full.
struct WriterState {
    std::optional<CursorPos> cursor;
    std::optional<buffer::Style> style;
};

// The shortest sequence that takes the cursor to (x, y).
void append_move(std::string& out, std::optional<CursorPos> from, CursorPos to);
// The SGR sequence from one style to another; nothing when they are equal.
void append_style(std::string& out, std::optional<buffer::Style> from, buffer::Style to);
// The bytes that turn a screen showing `prev` into one showing `next` (of the same size):
// only the cells that differ are written. Ends in the default style when it wrote anything.
void append_diff(std::string& out, const buffer::Buffer& prev, const buffer::Buffer& next,
                 WriterState& state);

}  // namespace ladderscope::tui::backend::detail
