#pragma once

// What the feed starters hand to a mode pass.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "market/records.hpp"
#include "pass/market_state.hpp"
#include "runtime/channel.hpp"

namespace ladderscope::pass {

// A relay feed (WebSocket or QUIC). The feed task holds the six data senders; the pass holds
// `command_tx` until its tear-down.
struct FeedHandle {
    runtime::Receiver<market::DepthUpdate> depth_rx;
    runtime::Receiver<market::TradeRecord> trade_rx;
    runtime::Receiver<market::VolumeUpdate> volume_rx;
    runtime::Receiver<std::optional<market::ContractSummary>> contract_rx;
    runtime::Receiver<std::string> status_rx;
    runtime::Receiver<market::LuldBands> luld_rx;
    SharedFlag connected;
    runtime::Sender<std::int32_t> command_tx;
    // The strand the feed task runs on, when its starter chose one: the pass's forwarding tasks
    // join it, so that a record's hand-off stays on one thread. Empty: the pool's own.
    boost::asio::any_io_executor executor;
};

// A broker gateway connection. Its data tasks hold the senders and take no shutdown signal.
struct IbkrFeedHandle {
    runtime::Receiver<market::DepthUpdate> depth_rx;
    runtime::Receiver<market::TradeRecord> trade_rx;
    runtime::Receiver<market::VolumeUpdate> volume_rx;
    runtime::Receiver<std::optional<market::ContractSummary>> contract_rx;
    SharedFlag connected;
};

}  // namespace ladderscope::pass
