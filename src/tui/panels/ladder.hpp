#pragma once

// The left panel: header, optional warning, company, statistics, volume and LULD lines, the
// bid/ask ladder with size bars and per-exchange lines, and the key-help footer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "market/aggregate.hpp"
#include "market/flow_stats.hpp"
#include "market/order_book.hpp"
#include "market/records.hpp"
#include "tui/buffer/buffer.hpp"
#include "tui/widgets/text.hpp"

namespace ladderscope::tui::panels {

// What the ladder reads of the whole book; taken while the caller holds the book's lock.
struct LadderBook {
    std::string symbol;
    bool has_levels = false;       // either side holds at least one level
    std::optional<double> spread;  // absent unless both sides hold a level
    std::uint64_t update_count = 0;

    static LadderBook from(const market::OrderBook& book);
};

// Plain copies of everything the panel shows.
struct LadderInput {
    LadderBook book;
    std::size_t display_depth = 0;
    bool connected = false;
    std::vector<market::PriceLevel> bid_rows;  // highest price first
    std::vector<market::PriceLevel> ask_rows;  // lowest price first
    market::FlowSnapshot flow = market::flow_snapshot_neutral();
    double total_volume = 0.0;
    double vwap = 0.0;
    std::optional<market::ContractSummary> contract_info;
    double luld_limit_up = 0.0;
    double luld_limit_down = 0.0;
    bool luld_active = false;
    bool show_luld = false;
    std::string depth_status;
};

// The panel's lines from the top, before the box cuts them to its inner area.
std::vector<widgets::Line> ladder_lines(const LadderInput& input);

// Box and lines; a short area drops lines from the bottom, the footer first.
void render_ladder(buffer::Buffer& buf, buffer::Rect area, const LadderInput& input);

}  // namespace ladderscope::tui::panels
