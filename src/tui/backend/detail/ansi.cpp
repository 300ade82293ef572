/*
 * Builds the escape bytes for moving the cursor, changing the style and repainting the cells that
 * changed between two frames. append_diff walks the new frame row by row, and for each changed
 * cell calls append_move and append_style against the WriterState, which it updates as it goes so
 * each next call writes only the difference from what the terminal last received. An empty
 * optional in that state means unknown, and the helpers then write the full sequence.
 */
#include "tui/backend/detail/ansi.hpp"

#include <string>

namespace ladderscope::tui::backend::detail {
namespace {

// The count is left out when it is 1, since a missing parameter means 1: n=1 with 'C' gives ESC [
// C, n=5 gives ESC [ 5 C.
void append_csi(std::string& out, int n, char final_byte) {
    out += "\x1b[";
    if (n != 1) out += std::to_string(n);
    out += final_byte;
}

// Indexes 0 to 7 add to 30 (foreground) or 40 (background), 8 to 15 add index%8 to 90 or 100, so
// index 9 as background is 101. A negative index gives the default colour, 39 or 49.
std::string colour_code(buffer::Color c, bool background) {
    const int index = buffer::palette_index(c);
    if (index < 0) return background ? "49" : "39";
    const int base = index < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
    return std::to_string(base + index % 8);
}

}  // namespace

void append_move(std::string& out, std::optional<CursorPos> from, CursorPos to) {
    // An unknown `from` never equals a position, so it always gets a move.
    if (from == to) return;
    std::string best = "\x1b[";
    // Rows and columns are 1-based on the wire and a leading 1 is left out: (0,0) is ESC [ H,
    // (0,3) is ESC [ 4 H, (4,0) is ESC [ 1 ; 5 H.
    if (to.x == 0 && to.y == 0) {
        best += 'H';
    } else {
        best += std::to_string(to.y + 1);
        if (to.x != 0) best += ';' + std::to_string(to.x + 1);
        best += 'H';
    }
    // On the same row a relative move may be shorter: right by the distance, or to an absolute
    // column when going left or staying. From (2,5) to (10,5), ESC [ 8 C (four bytes) beats ESC [
    // 6 ; 11 H (seven).
    if (from && from->y == to.y) {
        std::string along;
        if (to.x > from->x)
            append_csi(along, to.x - from->x, 'C');
        else
            append_csi(along, to.x + 1, 'G');
        if (along.size() < best.size()) best = along;
    }
    out += best;
}

// With an unknown `from` it resets with 0, then sets bold and any non-default colour; with a known
// one it writes only what changed, 22 clearing bold. All parameters share one sequence, joined by
// ';'.
void append_style(std::string& out, std::optional<buffer::Style> from, buffer::Style to) {
    if (from == to) return;
    std::string params;
    auto add = [&params](const std::string& p) {
        if (!params.empty()) params += ';';
        params += p;
    };
    if (!from) {
        add("0");
        if (to.bold) add("1");
        if (to.fg != buffer::Color::Reset) add(colour_code(to.fg, false));
        if (to.bg != buffer::Color::Reset) add(colour_code(to.bg, true));
    } else {
        if (from->bold != to.bold) add(to.bold ? "1" : "22");
        if (from->fg != to.fg) add(colour_code(to.fg, false));
        if (from->bg != to.bg) add(colour_code(to.bg, true));
    }
    out += "\x1b[" + params + 'm';
}

void append_diff(std::string& out, const buffer::Buffer& prev, const buffer::Buffer& next,
                 WriterState& state) {
    // Marks where this call's bytes begin, so the closing reset is added only when cells were
    // written.
    const std::size_t start = out.size();
    for (int y = 0; y < next.height(); ++y) {
        for (int x = 0; x < next.width(); ++x) {
            const buffer::Cell& cell = next.cell(x, y);
            // The right half of a wide character goes out with its left half.
            if (cell.is_continuation() || cell == prev.cell(x, y)) continue;
            append_move(out, state.cursor, {x, y});
            append_style(out, state.style, cell.style);
            state.style = cell.style;
            out += cell.symbol;
            // A wide character is one whose right neighbour on the row is a continuation cell.
            const bool wide = next.cell(x + 1, y).is_continuation() && x + 1 < next.width();
            // After a wide character, or in the last column where terminals differ on where
            // the cursor stays, the position is not trusted.
            if (wide || x + 1 >= next.width())
                state.cursor.reset();
            else
                state.cursor = CursorPos{x + 1, y};
        }
    }
    // Ending each non-empty diff in the default style keeps the terminal and WriterState agreeing
    // on a plain style between frames.
    if (out.size() != start && state.style != buffer::Style{}) {
        out += kResetStyle;
        state.style = buffer::Style{};
    }
}

}  // namespace ladderscope::tui::backend::detail
