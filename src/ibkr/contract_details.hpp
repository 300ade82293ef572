#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "market/records.hpp"
#include "tws/client.hpp"

namespace ladderscope::ibkr {

// The company line of the symbol from the first contract-details record; none (after a WARN
// line) when the gateway finds nothing or the request fails.
boost::asio::awaitable<std::optional<market::ContractSummary>> fetch_contract_summary(
    std::shared_ptr<tws::Connection> connection, std::string symbol);

}  // namespace ladderscope::ibkr
