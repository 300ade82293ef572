#pragma once

// The relay's L2 feed over QUIC: one detached task per pass that keeps one connection for one
// symbol, fills the feed's queues from the relay's datagrams and unidirectional streams, and
// connects again 3 s after every connection or failed attempt has ended.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "pass/feeds.hpp"
#include "runtime/watch.hpp"

namespace ladderscope::quic_client {

// Returns at once, before any network work, and cannot fail. The task runs on `executor` and
// ends only on the shutdown signal: a gone receiver ends a connection, not the task.
pass::FeedHandle start_quic_client(const boost::asio::any_io_executor& executor,
                                   std::string quic_url, std::string symbol,
                                   std::optional<std::string> api_key, bool luld_enabled,
                                   runtime::WatchReceiver<bool> shutdown_rx);

}  // namespace ladderscope::quic_client
