#include "tui/app/frame.hpp"

#include <utility>

#include "market/aggregate.hpp"
#include "market/order_book.hpp"
#include "tui/buffer/layout.hpp"
#include "tui/overlays/overlays.hpp"

namespace ladderscope::tui {

using buffer::Constraint;
using buffer::Direction;

void render_main(buffer::Buffer& frame, const MainInput& input) {
    const auto columns = buffer::split(frame.area(), Direction::Horizontal,
                                       {Constraint::percentage(65), Constraint::percentage(35)});
    panels::render_ladder(frame, columns[0], input.ladder);
    if (!input.show_chart) {
        panels::render_tape(frame, columns[1], input.tape);
        return;
    }
    const auto halves = buffer::split(columns[1], Direction::Vertical,
                                      {Constraint::percentage(50), Constraint::percentage(50)});
    panels::render_price_chart(frame, halves[0], input.chart);
    panels::render_tape(frame, halves[1], input.tape);
}

void compose_frame(buffer::Buffer& frame, const pass::TuiContext& context, FrameState& state,
                   const input::Overlay& overlay) {
    MainInput in;
    panels::LadderInput& ladder = in.ladder;

    // The order below is the one lock order of the terminal. The forwarding tasks hold one
    // of these locks at a time, so this order cannot deadlock against them.
    const auto book = context.book.lock();
    ladder.display_depth = context.display_depth->load();
    ladder.connected = context.feed_connected->load();
    const auto tape = context.trade_tape.lock();
    ladder.total_volume = *context.total_volume.lock();
    ladder.vwap = *context.vwap.lock();
    const auto contract = context.contract_info.lock();
    ladder.luld_limit_up = *context.luld_limit_up.lock();
    ladder.luld_limit_down = *context.luld_limit_down.lock();
    ladder.luld_active = context.luld_active->load();
    ladder.show_luld = context.show_luld->load();

    ladder.book = panels::LadderBook::from(*book);
    ladder.bid_rows = market::aggregate_levels(book->bids, ladder.display_depth, true);
    ladder.ask_rows = market::aggregate_levels(book->asks, ladder.display_depth, false);

    // An idle book costs one comparison; any number of updates between two frames make one
    // sample, taken before the panels so the statistics line never shows the neutral start.
    if (book->update_count != state.last_update_count) {
        state.last_update_count = book->update_count;
        auto stats = context.flow_stats.lock();
        state.flow_snapshot = market::update_flow_stats(*stats, ladder.bid_rows, ladder.ask_rows,
                                                        market::highest_bid_price(*book));
    }
    ladder.flow = state.flow_snapshot;

    in.show_chart = context.show_chart->load();
    const auto history = context.price_history.lock();
    ladder.depth_status = *context.depth_status.lock();

    ladder.contract_info = *contract;
    in.tape.trades.assign(tape->begin(), tape->end());
    in.chart.prices.assign(history->begin(), history->end());

    render_main(frame, in);
    overlays::render_overlay(frame, overlay);
}

Status draw_frame(backend::Terminal& terminal, const pass::TuiContext& context, FrameState& state,
                  const input::Overlay& overlay) {
    // The size is read before anything is locked, so a failing terminal holds up no feed.
    auto frame = terminal.begin_frame();
    if (!frame) return unexpected(std::move(frame.error()));
    compose_frame(*frame, context, state, overlay);
    return terminal.draw(*frame);
}

}  // namespace ladderscope::tui
