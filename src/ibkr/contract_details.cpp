/*
 * Requests contract details for the symbol as a stock and reduces the reply to the company line of
 * its first record, warning and giving none when the request fails or returns no records.
 */
#include "ibkr/contract_details.hpp"

#include <utility>
#include <vector>

#include "logging/logging.hpp"

namespace ladderscope::ibkr {

namespace {
constexpr std::string_view kTarget = "ladderscope::ibkr";
}

boost::asio::awaitable<std::optional<market::ContractSummary>> fetch_contract_summary(
    std::shared_ptr<tws::Connection> connection, std::string symbol) {
    tws::Contract contract = tws::stock_contract(symbol);
    auto details = co_await connection->contract_details(std::move(contract));
    if (!details) {
        logging::warn(kTarget, "Failed to fetch contract details for {}: {}", symbol,
                      details.error().message());
        co_return std::nullopt;
    }
    if (details->empty()) {
        logging::warn(kTarget, "No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    // Only the first record is used; its strings are moved out since the rest of the reply is
    // discarded.
    tws::ContractDetails& first = details->front();
    logging::info(kTarget, "{}: {} | {} / {}", symbol, first.long_name, first.industry,
                  first.category);
    co_return market::ContractSummary{std::move(first.long_name), std::move(first.industry),
                                      std::move(first.category)};
}

}  // namespace ladderscope::ibkr
