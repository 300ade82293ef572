#pragma once

// The relay's L2 feed over WebSocket: one detached task per pass that keeps one connection for
// one symbol, fills the feed's queues from its binary frames and reconnects 5 s after every
// failed connect or lost connection.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "pass/feeds.hpp"
#include "runtime/watch.hpp"

namespace ladderscope::ws_client {

// Returns at once, before any network work, and cannot fail. The task runs on `executor` and ends
// on the shutdown signal, or when the receiver of depth, trades or volume is gone. `l1_only` is
// accepted for the common feed-start form; this feed has no use for it.
pass::FeedHandle start_ws_client(const boost::asio::any_io_executor& executor, std::string url,
                                 std::string symbol, std::optional<std::string> api_key,
                                 bool luld_enabled, bool l1_only,
                                 runtime::WatchReceiver<bool> shutdown_rx);

}  // namespace ladderscope::ws_client
