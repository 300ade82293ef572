#pragma once

// The LULD band feed of direct and quic-tunnel passes: a WebSocket client that holds a
// connection only while LULD display is on and turns each band message into one LuldBands.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "market/records.hpp"
#include "pass/market_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace ladderscope::luld {

// A final "/api/ws/l2" becomes "/api/ws/luld", else a final "/l2" becomes "/luld", else the
// trailing slashes go and "/api/ws/luld" is appended. Exact, case-sensitive, on the whole text.
std::string luld_url_from_l2_url(std::string_view l2_url);

// Returns the bands' receiving end (capacity 50) at once; the task runs on `executor`. It writes
// `luld_active`, reads `show_luld`, and ends on the pass's shutdown (true, or its sender gone)
// or at a band that finds the receiving end gone.
runtime::Receiver<market::LuldBands> start_luld_client(const boost::asio::any_io_executor& executor,
                                                       std::string luld_url, std::string symbol,
                                                       pass::SharedFlag luld_active,
                                                       pass::SharedFlag show_luld,
                                                       std::optional<std::string> api_key,
                                                       runtime::WatchReceiver<bool> shutdown_rx);

}  // namespace ladderscope::luld
