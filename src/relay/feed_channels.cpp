/*
 * Builds one relay feed's queues with make_channel: each data channel's sender goes to the feed
 * task and its receiver to the handle, and the connected flag starts false.
 */
#include "relay/feed_channels.hpp"

#include <atomic>
#include <memory>
#include <tuple>

namespace ladderscope::relay {

RelayFeedChannels make_relay_feed_channels() {
    RelayFeedChannels out;
    auto& h = out.handle;
    auto& s = out.senders;
    std::tie(s.depth_tx, h.depth_rx) = runtime::make_channel<market::DepthUpdate>(1000);
    std::tie(s.trade_tx, h.trade_rx) = runtime::make_channel<market::TradeRecord>(1000);
    std::tie(s.volume_tx, h.volume_rx) = runtime::make_channel<market::VolumeUpdate>(200);
    std::tie(s.contract_tx, h.contract_rx) =
        runtime::make_channel<std::optional<market::ContractSummary>>(4);
    std::tie(s.status_tx, h.status_rx) = runtime::make_channel<std::string>(16);
    std::tie(s.luld_tx, h.luld_rx) = runtime::make_channel<market::LuldBands>(50);
    // The command channel runs the other way: the handle sends, and the feed task receives.
    std::tie(h.command_tx, out.command_rx) = runtime::make_channel<std::int32_t>(16);
    h.connected = std::make_shared<std::atomic<bool>>(false);
    return out;
}

}  // namespace ladderscope::relay
