#pragma once

// The time-and-sales panel: the newest trades first, each coloured by its move from the trade
// before it.

#include <vector>

#include "market/records.hpp"
#include "tui/buffer/buffer.hpp"

namespace ladderscope::tui::panels {

struct TapeInput {
    std::vector<market::TradeRecord> trades;  // oldest first, as stored
};

// One colour per trade, in the same order: the oldest white, each later one green on a rise of
// more than 0.00001 over the trade before it, red on such a fall, white otherwise.
std::vector<buffer::Color> tape_colour(const std::vector<market::TradeRecord>& trades);

// Box, column header, rule and as many trades as leave the lowest inner row blank.
void render_tape(buffer::Buffer& buf, buffer::Rect area, const TapeInput& input);

}  // namespace ladderscope::tui::panels
