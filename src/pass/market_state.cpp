/*
 * Builds the fresh set of cells for one pass, then hands them to the terminal interface together
 * with the connection texts from the arguments. make_market_state comes first. make_tui_context
 * then moves every handle out of the state it is given, so one state can feed only one context.
 */
#include "pass/market_state.hpp"

namespace ladderscope::pass {

MarketState make_market_state(std::string symbol, const args::Args& args) {
    MarketState state;
    state.book = Shared<market::OrderBook>(market::order_book_new(std::move(symbol)));
    // The view depth and the three flags below are plain atomics, read and written without any
    // cell mutex. The depth is copied from args.depth as given.
    state.display_depth = std::make_shared<std::atomic<std::size_t>>(args.depth);
    state.flow_stats = Shared<market::FlowStats>(market::flow_stats_new());
    // Created with capacity kTradeTapeBound, the same bound forward_trades passes to
    // append_bounded, so its set_capacity call does nothing for this buffer. The price history
    // below is made the same way with its own bound.
    state.trade_tape = Shared<TradeTape>(TradeTape(kTradeTapeBound));
    state.total_volume = Shared<double>(0.0);
    state.vwap = Shared<double>(0.0);
    state.contract_info = Shared<std::optional<market::ContractSummary>>(std::nullopt);
    state.luld_limit_up = Shared<double>(0.0);
    state.luld_limit_down = Shared<double>(0.0);
    state.luld_active = std::make_shared<std::atomic<bool>>(false);
    state.show_luld = std::make_shared<std::atomic<bool>>(args.luld_enabled);
    state.show_chart = std::make_shared<std::atomic<bool>>(args.chart);
    state.price_history = Shared<PriceHistory>(PriceHistory(kPriceHistoryBound));
    state.depth_status = Shared<std::string>(std::string());
    return state;
}

TuiContext make_tui_context(const args::Args& args, MarketState&& state,
                            SharedFlag feed_connected) {
    TuiContext context;
    context.ibkr_host = args.host.value_or("127.0.0.1");
    context.api_key = args.api_key.value_or("");
    context.protocol = args.protocol;
    context.remote = args.remote;
    context.quic_url = args.quic_url;
    context.book = std::move(state.book);
    context.flow_stats = std::move(state.flow_stats);
    context.display_depth = std::move(state.display_depth);
    // The connection flag is not part of the state and comes from the caller.
    context.feed_connected = std::move(feed_connected);
    context.trade_tape = std::move(state.trade_tape);
    context.total_volume = std::move(state.total_volume);
    context.vwap = std::move(state.vwap);
    context.contract_info = std::move(state.contract_info);
    context.luld_limit_up = std::move(state.luld_limit_up);
    context.luld_limit_down = std::move(state.luld_limit_down);
    context.luld_active = std::move(state.luld_active);
    context.show_luld = std::move(state.show_luld);
    context.show_chart = std::move(state.show_chart);
    context.price_history = std::move(state.price_history);
    context.depth_status = std::move(state.depth_status);
    // A negative row count widens with its sign, as the signed value it is.
    context.max_depth = static_cast<std::size_t>(static_cast<std::int64_t>(args.ibkr_rows));
    context.ibkr_port = args.port.value_or(4001);
    return context;
}

}  // namespace ladderscope::pass
