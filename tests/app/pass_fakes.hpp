/*
 * Builds test-side ends for the feeds of a mode pass, plus plain argument bundles and a polling
 * helper. make_relay_feed and make_broker_feed each create every channel pair of a feed handle.
 * The test keeps the ends that feed the pass, and the handle gets the ends the pass reads. Both
 * sides share one atomic connected flag, so a flip on either side is seen by the other. The *Call
 * structs hold fields and defaults only. eventually lets a test wait on work done by another
 * thread.
 */
#pragma once

// Stand-ins for the terminal and the feeds of a mode pass. The feed ends are real channel and
// watch ends: a test plays the feed by sending on them and sees what the pass did to them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/mode_loop.hpp"
#include "pass/feeds.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace ladderscope::app::testing {

// Waits for a condition another thread brings about; false when it never came.
template <class F>
bool eventually(F condition) {
    // The condition is tested before the deadline, so a condition that turns true in the last poll
    // still returns true. The worst wait is about 30 s plus one 1 ms sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct RelayCall {
    std::string url;
    std::string symbol;
    std::optional<std::string> api_key;
    // Defaults: LULD off and level-1 only, unless a test sets them.
    bool luld_enabled = false;
    bool l1_only = true;
};

// The feed task's side of a relay FeedHandle.
struct RelayFeedEnds {
    runtime::Sender<market::DepthUpdate> depth_tx;
    runtime::Sender<market::TradeRecord> trade_tx;
    runtime::Sender<market::VolumeUpdate> volume_tx;
    runtime::Sender<std::optional<market::ContractSummary>> contract_tx;
    runtime::Sender<std::string> status_tx;
    runtime::Sender<market::LuldBands> luld_tx;
    runtime::Receiver<std::int32_t> command_rx;
    runtime::WatchReceiver<bool> shutdown_rx;
    pass::SharedFlag connected;
};

// Assigning into ends replaces whatever it held, so reusing one ends struct drops the earlier
// feed's senders. Capacities: depth and trades 1000, volume 200, contract 4, status 16, LULD 50,
// commands 16.
inline pass::FeedHandle make_relay_feed(RelayFeedEnds& ends,
                                        runtime::WatchReceiver<bool> shutdown_rx) {
    pass::FeedHandle handle;
    std::tie(ends.depth_tx, handle.depth_rx) = runtime::make_channel<market::DepthUpdate>(1000);
    std::tie(ends.trade_tx, handle.trade_rx) = runtime::make_channel<market::TradeRecord>(1000);
    std::tie(ends.volume_tx, handle.volume_rx) = runtime::make_channel<market::VolumeUpdate>(200);
    std::tie(ends.contract_tx, handle.contract_rx) =
        runtime::make_channel<std::optional<market::ContractSummary>>(4);
    std::tie(ends.status_tx, handle.status_rx) = runtime::make_channel<std::string>(16);
    std::tie(ends.luld_tx, handle.luld_rx) = runtime::make_channel<market::LuldBands>(50);
    // The direction is reversed here: the pass sends commands and the test reads them from
    // ends.command_rx.
    std::tie(handle.command_tx, ends.command_rx) = runtime::make_channel<std::int32_t>(16);
    // A relay feed starts disconnected; the test sets the flag when it wants the pass to see a
    // connection.
    ends.connected = std::make_shared<std::atomic<bool>>(false);
    handle.connected = ends.connected;
    ends.shutdown_rx = std::move(shutdown_rx);
    return handle;
}

struct BrokerCall {
    std::string symbol;
    args::Args args;
    bool skip_depth = true;
};

// The broker tasks' side of an IbkrFeedHandle.
struct BrokerFeedEnds {
    runtime::Sender<market::DepthUpdate> depth_tx;
    runtime::Sender<market::TradeRecord> trade_tx;
    runtime::Sender<market::VolumeUpdate> volume_tx;
    runtime::Sender<std::optional<market::ContractSummary>> contract_tx;
    runtime::WatchReceiver<bool> shutdown_rx;
    pass::SharedFlag connected;
};

inline pass::IbkrFeedHandle make_broker_feed(BrokerFeedEnds& ends,
                                             runtime::WatchReceiver<bool> shutdown_rx) {
    pass::IbkrFeedHandle handle;
    std::tie(ends.depth_tx, handle.depth_rx) = runtime::make_channel<market::DepthUpdate>(1000);
    std::tie(ends.trade_tx, handle.trade_rx) = runtime::make_channel<market::TradeRecord>(1000);
    std::tie(ends.volume_tx, handle.volume_rx) = runtime::make_channel<market::VolumeUpdate>(200);
    std::tie(ends.contract_tx, handle.contract_rx) =
        runtime::make_channel<std::optional<market::ContractSummary>>(4);
    // Unlike the relay fake, a broker feed starts connected.
    ends.connected = std::make_shared<std::atomic<bool>>(true);
    handle.connected = ends.connected;
    ends.shutdown_rx = std::move(shutdown_rx);
    return handle;
}

// Wraps an already known result in an awaitable, so a fake connect can hand back a success or an
// Error without doing any I/O.
inline boost::asio::awaitable<Expected<pass::IbkrFeedHandle, Error>> connect_result(
    Expected<pass::IbkrFeedHandle, Error> result) {
    co_return std::move(result);
}

struct LuldCall {
    std::string url;
    std::string symbol;
    pass::SharedFlag luld_active;
    pass::SharedFlag show_luld;
    std::optional<std::string> api_key;
    runtime::Sender<market::LuldBands> bands_tx;
    runtime::WatchReceiver<bool> shutdown_rx;
};

struct TunnelCall {
    std::optional<boost::asio::ip::tcp::acceptor> listener;
    std::string tunnel_quic_url;
    std::string api_key;
    std::string service_name;
    runtime::WatchReceiver<bool> shutdown_rx;
};

}  // namespace ladderscope::app::testing
