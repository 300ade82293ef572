/*
 * Runs the three broker data tasks on one shared frame. Each task requests its subscription from
 * the connection, builds a handler that refers to its own sender and symbol, and awaits run_frame,
 * which logs refusal or activation, pulls items until the stream ends, logs item errors without
 * stopping and passes every other item to the handler. A handler's false, meaning its record found
 * no receiver, ends the loop. Only the depth task gives run_frame the connected flag, which is
 * cleared on refusal and at the end.
 */
#include "ibkr/data_tasks.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "ibkr/conversions.hpp"
#include "logging/logging.hpp"

namespace ladderscope::ibkr {

namespace {

constexpr std::string_view kTarget = "ladderscope::ibkr";

// Tick types of the streaming market data that carry the volume figures.
constexpr std::int32_t kVolumeTick = 8;
// The text tick the VWAP is read from; the RT Volume task requests generic tick list "233" and
// this handler matches tick types 8 and 48 in the stream.
constexpr std::int32_t kRtVolumeTick = 48;

// The texts go through fmt::runtime, so a text naming more fields than its log_text overload
// passes fails when formatted, not at compile time.
struct FrameTexts {
    fmt::string_view refused;  // symbol, error
    fmt::string_view active;   // symbol
    fmt::string_view error;    // symbol, error
    fmt::string_view ended;    // symbol
};

void log_text(logging::Level level, fmt::string_view text, const std::string& symbol) {
    logging::log(level, kTarget, fmt::runtime(text), symbol);
}

void log_text(logging::Level level, fmt::string_view text, const std::string& symbol,
              const std::string& detail) {
    logging::log(level, kTarget, fmt::runtime(text), symbol, detail);
}

// Whether a record reached its channel; a gone receiver is logged with `dropped`.
template <class Record>
boost::asio::awaitable<bool> deliver(runtime::Sender<Record>& tx, Record record,
                                     fmt::string_view dropped, const std::string& symbol) {
    // A failed send means the receiver is gone; the record is lost and the caller stops its stream
    // loop.
    auto sent = co_await tx.send(std::move(record));
    if (sent) co_return true;
    log_text(logging::Level::Debug, dropped, symbol);
    co_return false;
}

// Subscribe, stream, end: what every data task does around its own item handling.
// `handle(item)` gives false to leave the loop (its record found no receiver).
template <class Item, class Handler>
boost::asio::awaitable<void> run_frame(const FrameTexts& texts, const std::string& symbol,
                                       Expected<tws::Subscription<Item>, Error> subscribed,
                                       Handler& handler, const pass::SharedFlag* connected) {
    // A refused subscription never streams; for depth, clearing the flag lets the caller see the
    // feed as down.
    if (!subscribed) {
        log_text(logging::Level::Error, texts.refused, symbol, subscribed.error().message());
        if (connected) (*connected)->store(false);
        co_return;
    }
    log_text(logging::Level::Info, texts.active, symbol);
    tws::Subscription<Item> subscription = std::move(*subscribed);
    for (;;) {
        // No item means the stream has ended, for example once the connection is closed.
        std::optional<Item> item = co_await subscription.next();
        if (!item) break;
        // An item error is logged and skipped; the stream goes on.
        if (const auto* failure = std::get_if<tws::ItemError>(&*item)) {
            log_text(logging::Level::Warn, texts.error, symbol, failure->text);
            continue;
        }
        const bool go_on = co_await handler.handle(*item);
        if (!go_on) break;
    }
    // Logged both when the stream ends and when a receiver is gone.
    log_text(logging::Level::Warn, texts.ended, symbol);
    if (connected) (*connected)->store(false);
}

// The references point into the task's coroutine frame, which outlives the awaited run_frame.
struct DepthHandler {
    runtime::Sender<market::DepthUpdate>& tx;
    const std::string& symbol;

    boost::asio::awaitable<bool> handle(tws::DepthItem& item) {
        // A notice is logged and the stream goes on.
        if (const auto* notice = std::get_if<tws::Notice>(&item)) {
            logging::warn(kTarget, "Depth notice for {}: {}", symbol, notice->message);
            co_return true;
        }
        market::DepthUpdate update;
        if (const auto* l2 = std::get_if<tws::L2DepthRow>(&item)) {
            update = depth_update_from_broker_row(*l2);
        } else if (const auto* row = std::get_if<tws::DepthRow>(&item)) {
            update = depth_update_from_depth_row(*row);
        } else {
            // Any other depth item is skipped.
            co_return true;
        }
        co_return co_await deliver(tx, std::move(update), "Depth receiver dropped for {}", symbol);
    }
};

struct TradeHandler {
    runtime::Sender<market::TradeRecord>& tx;
    const std::string& symbol;

    boost::asio::awaitable<bool> handle(tws::TradeItem& item) {
        auto* trade = std::get_if<tws::Trade>(&item);
        // Items other than trades are skipped.
        if (!trade) co_return true;
        market::TradeRecord record = trade_record_from_trade(std::move(*trade));
        co_return co_await deliver(tx, std::move(record), "Trade receiver dropped for {}", symbol);
    }
};

struct VolumeHandler {
    runtime::Sender<market::VolumeUpdate>& tx;
    const std::string& symbol;

    boost::asio::awaitable<bool> handle(tws::MarketDataItem& item) {
        if (const auto* size = std::get_if<tws::SizeTick>(&item);
            size && size->tick_type == kVolumeTick) {
            // A volume tick fills only the first field, scaled by 100, and leaves the second at
            // zero.
            market::VolumeUpdate update{size->size * 100.0, 0.0};
            co_return co_await deliver(tx, update, "Volume receiver dropped for {}", symbol);
        }
        if (const auto* text = std::get_if<tws::StringTick>(&item);
            text && text->tick_type == kRtVolumeTick) {
            const std::optional<double> vwap = parse_rt_volume_vwap(text->value);
            // An RT Volume text without a parsable fifth piece is skipped and the stream goes on.
            if (!vwap) co_return true;
            // The VWAP fills only the second field, the first staying zero.
            market::VolumeUpdate update{0.0, *vwap};
            co_return co_await deliver(tx, update, "RtVolume receiver dropped for {}", symbol);
        }
        co_return true;
    }
};

}  // namespace

boost::asio::awaitable<void> market_depth_task(tws::Contract stock_contract, std::string symbol,
                                               std::shared_ptr<tws::Connection> connection,
                                               std::int32_t ibkr_rows,
                                               runtime::Sender<market::DepthUpdate> depth_tx,
                                               pass::SharedFlag connected) {
    // Static, so the texts outlive the frame that refers to them.
    static constexpr FrameTexts kTexts{
        "Failed to subscribe to market depth for {}: {}", "Market depth subscription active for {}",
        "Depth error for {}: {}", "Market depth stream ended for {}"};
    auto subscribed =
        co_await connection->market_depth(std::move(stock_contract), ibkr_rows, /*smart_depth=*/true);
    DepthHandler handler{depth_tx, symbol};
    // The flag is the task's own parameter, so the pointer stays valid while run_frame runs.
    co_await run_frame(kTexts, symbol, std::move(subscribed), handler, &connected);
}

boost::asio::awaitable<void> trade_ticks_task(tws::Contract stock_contract, std::string symbol,
                                              std::shared_ptr<tws::Connection> connection,
                                              runtime::Sender<market::TradeRecord> trade_tx) {
    static constexpr FrameTexts kTexts{
        "Failed to subscribe to trades for {}: {}", "Trade tick subscription active for {}",
        "Trade tick error for {}: {}", "Trade tick stream ended for {}"};
    // Live trades only: no history, sizes kept.
    std::string all_last = "AllLast";
    auto subscribed = co_await connection->tick_by_tick(std::move(stock_contract), std::move(all_last),
                                                        /*number_of_ticks=*/0,
                                                        /*ignore_size=*/false);
    TradeHandler handler{trade_tx, symbol};
    // A trade stream's end leaves the connected flag alone.
    co_await run_frame(kTexts, symbol, std::move(subscribed), handler, nullptr);
}

boost::asio::awaitable<void> rt_volume_task(tws::Contract stock_contract, std::string symbol,
                                            std::shared_ptr<tws::Connection> connection,
                                            runtime::Sender<market::VolumeUpdate> volume_tx) {
    static constexpr FrameTexts kTexts{
        "Failed to subscribe to RT Volume for {}: {}", "RT Volume subscription active for {}",
        "RT Volume tick error for {}: {}", "RT Volume stream ended for {}"};
    std::string rt_volume_ticks = "233";
    auto subscribed = co_await connection->market_data(std::move(stock_contract),
                                                       std::move(rt_volume_ticks),
                                                       /*snapshot=*/false,
                                                       /*regulatory_snapshot=*/false);
    VolumeHandler handler{volume_tx, symbol};
    co_await run_frame(kTexts, symbol, std::move(subscribed), handler, nullptr);
}

}  // namespace ladderscope::ibkr
