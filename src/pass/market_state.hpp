#pragma once

// The shared state of one mode pass: cells that the forwarding tasks write on the worker threads
// and the terminal reads on the main thread. Every cell is its own reference-counted object, so
// each holder keeps only what it uses and a cell goes when its last holder does. Nothing here
// outlives its pass into the next one: every pass makes a fresh set.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/circular_buffer.hpp>

#include "args/args.hpp"
#include "market/flow_stats.hpp"
#include "market/order_book.hpp"
#include "market/records.hpp"

namespace ladderscope::pass {

// A value behind an ordinary blocking mutex. Copies are further handles to the same cell.
//
//   auto guard = cell.lock();   // released when `guard` goes
//   guard->apply(...);
template <class T>
class Shared {
  public:
    class Guard {
      public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

      private:
        friend class Shared;
        Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Shared() = default;  // no cell
    explicit Shared(T value) : cell_(std::make_shared<Cell>(std::move(value))) {}

    Guard lock() const { return Guard(cell_->mutex, cell_->value); }
    explicit operator bool() const noexcept { return cell_ != nullptr; }
    long use_count() const noexcept { return cell_.use_count(); }

  private:
    struct Cell {
        explicit Cell(T v) : value(std::move(v)) {}
        std::mutex mutex;
        T value;
    };
    std::shared_ptr<Cell> cell_;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedSize = std::shared_ptr<std::atomic<std::size_t>>;

inline constexpr std::size_t kTradeTapeBound = 200;
inline constexpr std::size_t kPriceHistoryBound = 300;

// Oldest first; room for the whole bound is there from the start.
using TradeTape = boost::circular_buffer<market::TradeRecord>;
using PriceHistory = boost::circular_buffer<double>;

// The cells a pass creates itself, in creation order; `feed_connected` comes from the feed.
struct MarketState {
    Shared<market::OrderBook> book;
    SharedSize display_depth;
    Shared<market::FlowStats> flow_stats;
    Shared<TradeTape> trade_tape;
    Shared<double> total_volume;
    Shared<double> vwap;
    Shared<std::optional<market::ContractSummary>> contract_info;
    Shared<double> luld_limit_up;
    Shared<double> luld_limit_down;
    SharedFlag luld_active;
    SharedFlag show_luld;
    SharedFlag show_chart;
    Shared<PriceHistory> price_history;
    Shared<std::string> depth_status;
};

// Empty book for `symbol`, zero values, no contract info, LULD inactive; the view settings
// (depth, chart, LULD display) from `args`. The depth is not limited to --ibkr-rows.
MarketState make_market_state(std::string symbol, const args::Args& args);

// Everything the terminal interface receives for one pass; it owns the record and releases every
// handle in it when it returns.
struct TuiContext {
    // Only to prefill the settings dialog.
    std::string ibkr_host;
    std::string api_key;
    std::string protocol;
    std::string remote;
    std::string quic_url;

    Shared<market::OrderBook> book;
    Shared<market::FlowStats> flow_stats;
    SharedSize display_depth;
    SharedFlag feed_connected;
    Shared<TradeTape> trade_tape;
    Shared<double> total_volume;
    Shared<double> vwap;
    Shared<std::optional<market::ContractSummary>> contract_info;
    Shared<double> luld_limit_up;
    Shared<double> luld_limit_down;
    SharedFlag luld_active;
    SharedFlag show_luld;
    SharedFlag show_chart;
    Shared<PriceHistory> price_history;
    Shared<std::string> depth_status;

    // Upper bound of the depth keys.
    std::size_t max_depth = 0;
    // Only to prefill the settings dialog.
    std::uint16_t ibkr_port = 0;
};

// Moves the pass's handles into the context (`state` is left without cells) and fills the
// connection texts from `args`: the user's host and port, not any local listener's.
TuiContext make_tui_context(const args::Args& args, MarketState&& state, SharedFlag feed_connected);

// What the terminal interface asks the mode loop to do next.
struct Quit {};
struct SwitchSymbol {
    std::string symbol;
};
struct ReloadSettings {};
using ExitAction = std::variant<Quit, SwitchSymbol, ReloadSettings>;

}  // namespace ladderscope::pass
