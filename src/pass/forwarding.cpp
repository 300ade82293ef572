/*
 * Coroutines that each drain one channel receiver until recv yields nothing, writing every record
 * into shared market-state cells. store and append_bounded take a cell's lock through a temporary
 * guard, so each lock lasts only for its own statement and is never held across a co_await.
 * append_bounded keeps a circular buffer at a fixed count of newest entries, and the trade
 * forwarder uses it for both the price history and the tape. The two LULD forwarders write the
 * same limit cells, but only the relay one touches the active flag.
 */
#include "pass/forwarding.hpp"

#include <utility>

namespace ladderscope::pass {

namespace {

// Replaces the whole value. The guard from lock() lives until the end of the assignment, so the
// write happens under the cell's mutex.
template <class T>
void store(const Shared<T>& cell, T value) {
    *cell.lock() = std::move(value);
}

// The bounds keep the newest entries, so the oldest makes room.
template <class T>
void append_bounded(boost::circular_buffer<T>& queue, T value, std::size_t bound) {
    // Buffers made by make_market_state already have this capacity, so this line only grows a
    // smaller buffer. With bound 200 and 200 entries held, the loop drops the oldest one and the
    // push brings the size back to 200. A buffer holding more than bound entries is cut back the
    // same way.
    if (queue.capacity() < bound) queue.set_capacity(bound);
    while (queue.size() >= bound) queue.pop_front();
    queue.push_back(std::move(value));
}

}  // namespace

boost::asio::awaitable<void> forward_depth_updates(runtime::Receiver<market::DepthUpdate> depth_rx,
                                                   Shared<market::OrderBook> book) {
    while (auto update = co_await depth_rx.recv()) {
        // The book stays locked while the whole update is applied, so a reader taking the same
        // lock never sees half of one update.
        market::apply_depth_update(*book.lock(), std::move(*update));
    }
}

boost::asio::awaitable<void> forward_trades(runtime::Receiver<market::TradeRecord> trade_rx,
                                            Shared<PriceHistory> price_history,
                                            Shared<TradeTape> trade_tape) {
    while (auto trade = co_await trade_rx.recv()) {
        // The price and the trade go in under two separate locks, one after the other. A reader
        // can therefore see the new price before its trade reaches the tape.
        append_bounded(*price_history.lock(), trade->price, kPriceHistoryBound);
        append_bounded(*trade_tape.lock(), std::move(*trade), kTradeTapeBound);
    }
}

boost::asio::awaitable<void> forward_volume(runtime::Receiver<market::VolumeUpdate> volume_rx,
                                            Shared<double> total_volume, Shared<double> vwap) {
    while (auto update = co_await volume_rx.recv()) {
        // Written as "greater than" so that NaN, which compares false, is ignored too.
        if (update->total_volume > 0.0) store(total_volume, update->total_volume);
        if (update->vwap > 0.0) store(vwap, update->vwap);
    }
}

boost::asio::awaitable<void> forward_contract_info(
    runtime::Receiver<std::optional<market::ContractSummary>> contract_rx,
    Shared<std::optional<market::ContractSummary>> contract_info) {
    while (auto summary = co_await contract_rx.recv()) {
        // The outer optional ends the loop when the channel closes. An empty inner one is skipped
        // rather than clearing the stored summary.
        if (summary->has_value()) store(contract_info, std::move(*summary));
    }
}

boost::asio::awaitable<void> forward_depth_status(runtime::Receiver<std::string> status_rx,
                                                  Shared<std::string> depth_status) {
    while (auto text = co_await status_rx.recv()) store(depth_status, std::move(*text));
}

boost::asio::awaitable<void> forward_relay_luld(runtime::Receiver<market::LuldBands> luld_rx,
                                                SharedFlag luld_active,
                                                Shared<double> luld_limit_up,
                                                Shared<double> luld_limit_down,
                                                SharedFlag feed_connected) {
    while (auto bands = co_await luld_rx.recv()) {
        // The flag is set before the limits are stored, so for a moment it can be true while the
        // limit cells still hold their earlier values.
        luld_active->store(true);
        store(luld_limit_up, bands->limit_up);
        store(luld_limit_down, bands->limit_down);
    }
    // A feed that ended while still connected leaves the last LULD state on screen.
    if (!feed_connected->load()) luld_active->store(false);
}

boost::asio::awaitable<void> forward_luld_client(runtime::Receiver<market::LuldBands> luld_rx,
                                                 Shared<double> luld_limit_up,
                                                 Shared<double> luld_limit_down) {
    while (auto bands = co_await luld_rx.recv()) {
        store(luld_limit_up, bands->limit_up);
        store(luld_limit_down, bands->limit_down);
    }
}

}  // namespace ladderscope::pass
