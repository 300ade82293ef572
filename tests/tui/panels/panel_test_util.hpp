#pragma once

// Reading a drawn panel back: the rows inside its box and the colour of a piece of text.

#include <string>
#include <string_view>
#include <vector>

#include "tui/buffer/buffer.hpp"

namespace ladderscope::tui::panels::testing {

// Rows between the top and bottom borders, without the side borders or trailing blanks.
inline std::vector<std::string> inner_rows(const buffer::Buffer& buf) {
    std::vector<std::string> rows;
    const std::string_view border = "│";
    for (int y = 1; y + 1 < buf.height(); ++y) {
        std::string row = buf.row_text(y);
        if (row.starts_with(border)) row.erase(0, border.size());
        if (row.ends_with(border)) row.erase(row.size() - border.size());
        while (!row.empty() && row.back() == ' ') row.pop_back();
        rows.push_back(std::move(row));
    }
    return rows;
}

// Style of the first cell of `needle` in inner row `row` (0 is the first inner row); the
// default style when the text is not there.
inline buffer::Style style_of(const buffer::Buffer& buf, int row, std::string_view needle,
                              std::size_t from = 0) {
    const std::string text = buf.row_text(row + 1);
    const std::size_t at = text.find(needle, from);
    if (at == std::string::npos) return {};
    return buf.style_at(buffer::text_width(std::string_view(text).substr(0, at)), row + 1);
}

}  // namespace ladderscope::tui::panels::testing
