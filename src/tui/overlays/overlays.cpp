/*
 * Draws the modal boxes over a finished frame: each renderer builds its lines and hands them to
 * draw_box, which centres a box of fixed size in the frame, clears it, draws the bordered block
 * with its title and writes the lines inside the border. render_overlay picks the renderer from
 * the Overlay alternative.
 */
#include "tui/overlays/overlays.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "tui/widgets/block.hpp"
#include "tui/widgets/clear.hpp"
#include "tui/widgets/text.hpp"

namespace ladderscope::tui::overlays {

namespace {

using buffer::Color;
using buffer::Rect;
using buffer::Style;
using widgets::Line;
using widgets::Span;

constexpr Style kCyan{.fg = Color::Cyan};
constexpr Style kYellow{.fg = Color::Yellow};
constexpr Style kGray{.fg = Color::Gray};
constexpr Style kDarkGray{.fg = Color::DarkGray};
constexpr Style kWhite{.fg = Color::White};

void draw_box(buffer::Buffer& frame, int width, int height, Style colour, std::string_view title,
              const std::vector<Line>& lines) {
    const Rect area = centered_rect(width, height, frame.area());
    // Clearing before the block and paragraph wipes whatever was drawn beneath; the title is bold
    // in the border's colour.
    widgets::render_clear(frame, area);
    const Style title_style{.fg = colour.fg, .bold = true};
    widgets::Block{.border_style = colour,
                   .title_style = title_style,
                   .titles = {{.line = Line{{Span{std::string(title)}}}}}}
        .render(frame, area);
    widgets::render_paragraph(frame, widgets::Block::inner(area), lines);
}

// Keys in cyan, description in white; the padding inside the strings lines up the two columns.
Line key_line(std::string_view keys, std::string_view description) {
    return Line{{Span{std::string(keys), kCyan}, Span{std::string(description), kWhite}}};
}

// Characters, not bytes: one asterisk stands for each whole character of the key.
std::string mask(std::string_view text) {
    // Every byte that is not a UTF-8 continuation byte (10xxxxxx) starts a character: "é1" (C3 A9
    // 31) counts 2.
    const auto count = std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    return std::string(static_cast<std::size_t>(count), '*');
}

Line field_line(std::string_view label, const input::SettingsForm& form, int index, bool masked) {
    // Only the focused field gets the cursor and the yellow value; the rest show white.
    const bool focused = form.focus == index;
    const std::string& text = form.field(index);
    std::string value = masked ? mask(text) : text;
    // The underscore cursor is added after masking, so it shows even in the API key field.
    if (focused) value += '_';
    return Line{
        {Span{std::string(label), kGray}, Span{std::move(value), focused ? kYellow : kWhite}}};
}

}  // namespace

Rect centered_rect(int width, int height, Rect area) {
    // Offsets round down and fall to 0 when the box is wider or taller than the area: width 36 in
    // 81 columns starts 22 columns in; width 36 in 30 columns starts at 0, 30 wide.
    const int x = area.width >= width ? (area.width - width) / 2 : 0;
    const int y = area.height >= height ? (area.height - height) / 2 : 0;
    return {area.x + x, area.y + y, std::min(width, area.width), std::min(height, area.height)};
}

void render_help(buffer::Buffer& frame) {
    const std::vector<Line> lines{
        Line{},
        key_line("  /  s", "    Change symbol"),
        key_line("  +  =", "    Increase depth"),
        key_line("  -   ", "    Decrease depth"),
        key_line("  l   ", "    Toggle LULD bands"),
        key_line("  c   ", "    Toggle price chart"),
        key_line("  o   ", "    Settings"),
        key_line("  ?  h", "    This help"),
        key_line("  q   ", "    Quit"),
        Line{},
        Line{{Span{"    Press any key to close", kGray}}},
        Line{},
    };
    draw_box(frame, 36, 17, kCyan, " Keybindings ", lines);
}

void render_settings_dialog(buffer::Buffer& frame, const input::SettingsForm& form) {
    Line protocol = field_line("  Protocol   ", form, 0, false);
    // The hint goes after the field's value and cursor, so it moves right as the protocol text
    // grows.
    protocol.spans.push_back(Span{"  (ws/quic/direct)", kDarkGray});
    const std::vector<Line> lines{
        Line{},
        std::move(protocol),
        field_line("  Remote URL ", form, 1, false),
        field_line("  QUIC URL   ", form, 2, false),
        Line{},
        field_line("  IBKR Host  ", form, 3, false),
        field_line("  IBKR Port  ", form, 4, false),
        Line{},
        field_line("  API Key    ", form, 5, true),
        Line{},
        Line{{Span{"  Tab: next field   Enter: save   Esc: cancel", kDarkGray}}},
        Line{},
    };
    draw_box(frame, 64, 17, kYellow, " Settings ", lines);
}

void render_symbol_prompt(buffer::Buffer& frame, std::string_view text) {
    const std::vector<Line> lines{
        Line{{Span{" Symbol: " + std::string(text) + "_ ", kWhite}}},
    };
    draw_box(frame, 34, 3, kYellow, " Change Symbol ", lines);
}

void render_overlay(buffer::Buffer& frame, const input::Overlay& overlay) {
    if (std::holds_alternative<input::Help>(overlay)) {
        render_help(frame);
    } else if (const auto* dialog = std::get_if<input::SettingsDialog>(&overlay)) {
        render_settings_dialog(frame, dialog->form);
    } else if (const auto* prompt = std::get_if<input::SymbolPrompt>(&overlay)) {
        render_symbol_prompt(frame, prompt->text);
    }
}

}  // namespace ladderscope::tui::overlays
