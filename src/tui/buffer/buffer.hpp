#pragma once

// The cell buffer that widgets draw into and the backend writes out. It knows nothing of any
// terminal.

#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer/style.hpp"

namespace ladderscope::tui::buffer {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int left() const { return x; }
    int right() const { return x + width; }  // one past the last column
    int top() const { return y; }
    int bottom() const { return y + height; }  // one past the last row
    bool empty() const { return width <= 0 || height <= 0; }
    Rect intersection(const Rect& other) const;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// One character cell: the UTF-8 text of one character (with any combining marks after it) and
// its style. A double-width character occupies its cell and the next, whose symbol is empty.
struct Cell {
    std::string symbol = " ";
    Style style;

    bool is_continuation() const { return symbol.empty(); }
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Columns that `text` takes on screen: 2 for wide East Asian characters, 0 for combining marks
// and control characters (which are never drawn), 1 for the rest. Invalid UTF-8 bytes count as
// one replacement character each.
int text_width(std::string_view text);

class Buffer {
  public:
    Buffer() = default;
    Buffer(int width, int height);  // every cell blank, default colours

    int width() const { return width_; }
    int height() const { return height_; }
    Rect area() const { return {0, 0, width_, height_}; }

    // Writes `text` from (x, y) to the right, within `clip` and the buffer, stopping at the
    // first character that does not fit whole. Returns the number of columns written.
    int set_string(int x, int y, std::string_view text, Style style, Rect clip);
    int set_string(int x, int y, std::string_view text, Style style);

    // Every cell of `area` gets `symbol` (one narrow character) in `style`.
    void fill(Rect area, std::string_view symbol, Style style);
    // Every cell of `area` becomes a blank in the default colours.
    void clear(Rect area);

    // Read-back. A position outside the buffer reads as a blank cell.
    const Cell& cell(int x, int y) const;
    Style style_at(int x, int y) const { return cell(x, y).style; }
    std::string row_text(int y) const;  // the row's symbols, left to right

    friend bool operator==(const Buffer&, const Buffer&) = default;

  private:
    Cell& at(int x, int y) { return cells_[static_cast<std::size_t>(y) * width_ + x]; }
    void put(int x, int y, std::string_view symbol, Style style, int width);

    int width_ = 0;
    int height_ = 0;
    std::vector<Cell> cells_;
};

}  // namespace ladderscope::tui::buffer
