#pragma once

// One screen of the terminal interface: a consistent view of the pass's shared state, taken
// under its locks in a fixed order, drawn into the cell buffer, then written as the cells
// that changed.

#include <cstdint>

#include "common/error.hpp"
#include "market/flow_stats.hpp"
#include "pass/market_state.hpp"
#include "tui/backend/terminal.hpp"
#include "tui/buffer/buffer.hpp"
#include "tui/input/key_handling.hpp"
#include "tui/panels/ladder.hpp"
#include "tui/panels/price_chart.hpp"
#include "tui/panels/tape.hpp"

namespace ladderscope::tui {

// Kept across the frames of one pass.
struct FrameState {
    // The book's update count at the last statistics sample.
    std::uint64_t last_update_count = 0;
    // What the statistics line shows; replaced only by a new sample.
    market::FlowSnapshot flow_snapshot = market::flow_snapshot_neutral();
};

struct MainInput {
    panels::LadderInput ladder;
    panels::TapeInput tape;
    panels::ChartInput chart;
    bool show_chart = false;
};

// Ladder on the left 65%; the tape in the right column, or under the price chart there.
void render_main(buffer::Buffer& frame, const MainInput& input);

// Everything of a frame but the terminal: the shared state read, the statistics sampled when
// the book changed since the last sample, panels and overlay drawn into `frame`.
void compose_frame(buffer::Buffer& frame, const pass::TuiContext& context, FrameState& state,
                   const input::Overlay& overlay);

// A frame of the terminal's current size, written out after every lock has been released.
Status draw_frame(backend::Terminal& terminal, const pass::TuiContext& context, FrameState& state,
                  const input::Overlay& overlay);

}  // namespace ladderscope::tui
