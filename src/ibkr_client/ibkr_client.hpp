#pragma once

// A broker pass's market data: the gateway connect and the five tasks that run on its
// connection until the pass ends.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "args/args.hpp"
#include "common/error.hpp"
#include "common/expected.hpp"
#include "market/records.hpp"
#include "pass/feeds.hpp"
#include "pass/market_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "tws/client.hpp"

namespace ladderscope::ibkr_client {

// Returns once the five tasks are started, on the awaiting coroutine's executor. The error is
// the gateway client's, unchanged. `skip_depth` is accepted for the shell's sake; every pass
// subscribes to depth.
boost::asio::awaitable<Expected<pass::IbkrFeedHandle, Error>> connect_ibkr(
    std::string symbol, const args::Args& args, runtime::WatchReceiver<bool> shutdown_rx,
    bool skip_depth);

// Sends one value, present or absent, and ends.
boost::asio::awaitable<void> contract_details_task(
    std::string symbol, std::shared_ptr<tws::Connection> connection,
    runtime::Sender<std::optional<market::ContractSummary>> contract_tx);

// Owns the pass's connection: at the end of the pass it clears `connected` and closes the
// connection, which ends the other tasks' streams.
boost::asio::awaitable<void> connection_holder_task(std::string symbol,
                                                    runtime::WatchReceiver<bool> shutdown_rx,
                                                    pass::SharedFlag connected,
                                                    std::shared_ptr<tws::Connection> connection);

}  // namespace ladderscope::ibkr_client
