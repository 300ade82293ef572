#include "market/order_book.hpp"

#include <utility>

namespace ladderscope::market {

OrderBook order_book_new(std::string symbol) {
    OrderBook book;
    book.symbol = std::move(symbol);
    return book;
}

void apply_depth_update(OrderBook& book, DepthUpdate update) {
    SideMap& side = update.side == BookSide::Bid ? book.bids : book.asks;
    if (update.operation == DepthOperation::Delete || update.size == 0) {
        side.erase(update.position);
    } else {
        side.insert_or_assign(update.position,
                              BookLevel{std::move(update.exchange), update.price, update.size});
    }
    ++book.update_count;
}

std::optional<double> highest_bid_price(const OrderBook& book) {
    std::optional<double> best;
    for (const auto& [slot, level] : book.bids) {
        // Written as "unless m > p" on purpose: an equal or NaN price takes over.
        if (!best || !(*best > level.price)) best = level.price;
    }
    return best;
}

std::optional<double> lowest_ask_price(const OrderBook& book) {
    std::optional<double> best;
    for (const auto& [slot, level] : book.asks) {
        // Only a strictly lower price takes over, so a NaN never replaces a number.
        if (!best || *best > level.price) best = level.price;
    }
    return best;
}

std::optional<double> book_spread(const OrderBook& book) {
    const auto ask = lowest_ask_price(book);
    const auto bid = highest_bid_price(book);
    if (!ask || !bid) return std::nullopt;
    return *ask - *bid;
}

}  // namespace ladderscope::market
