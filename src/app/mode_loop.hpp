#pragma once

// The mode loop: one pass after another (fresh market state and shutdown signal, feed start,
// forwarding tasks, the terminal interface, tear-down) until the user quits or a pass fails.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "args/args.hpp"
#include "common/error.hpp"
#include "common/expected.hpp"
#include "market/records.hpp"
#include "pass/feeds.hpp"
#include "pass/market_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"

namespace ladderscope::app {

// Starts a relay feed task and returns at once; connection failures stay inside the task.
using RelayFeedStarter = std::function<pass::FeedHandle(
    std::string url, std::string symbol, std::optional<std::string> api_key, bool luld_enabled,
    bool l1_only, runtime::WatchReceiver<bool> shutdown_rx)>;

// The failure of the tunnel's latest session, if it failed before it reached its service.
using TunnelFailureQuery = std::function<std::optional<Error>()>;

// How a pass reaches the terminal and the feeds. A pass whose mode needs a member that is empty
// fails before it starts anything.
struct PassServices {
    // Blocks the calling thread for the whole terminal session.
    std::function<Expected<pass::ExitAction, Error>(pass::TuiContext context)> run_tui;
    RelayFeedStarter start_ws_client;
    RelayFeedStarter start_quic_client;
    // Run on the pool while the mode loop blocks for it; `args` lives until it completes, so
    // tasks it starts must copy what they keep.
    std::function<boost::asio::awaitable<Expected<pass::IbkrFeedHandle, Error>>(
        std::string symbol, const args::Args& args, runtime::WatchReceiver<bool> shutdown_rx,
        bool skip_depth)>
        connect_ibkr;
    std::function<std::string(std::string_view l2_url)> luld_url_from_l2_url;
    // Starts the LULD feed task and returns the receiving end of its bands. The task ends with
    // the pass, on `shutdown_rx`.
    std::function<runtime::Receiver<market::LuldBands>(
        std::string luld_url, std::string symbol, pass::SharedFlag luld_active,
        pass::SharedFlag show_luld, std::optional<std::string> api_key,
        runtime::WatchReceiver<bool> shutdown_rx)>
        start_luld_client;
    // Starts the tunnel accept loop, detached, on a bound loopback listener. What it returns
    // (which may be empty) tells how the loop's sessions fare.
    std::function<TunnelFailureQuery(
        boost::asio::ip::tcp::acceptor listener, std::string tunnel_quic_url, std::string api_key,
        std::string service_name, runtime::WatchReceiver<bool> shutdown_rx)>
        spawn_tunnel_accept_loop;
};

// No services: every pass fails with an error that names what is missing.
PassServices unavailable_pass_services();

// Every service in place: the relay feeds (WebSocket and QUIC), the LULD client, the broker
// gateway connection and the tunnel, their tasks on `pool`. Only the terminal is left to the
// caller.
PassServices live_pass_services(runtime::ThreadPool& pool);

// The six forwarding tasks of a relay pass, in spawn order, with the receiving ends moved out of
// `feed`; `feed.connected` stays, shared with the LULD task.
void spawn_relay_forwarders(const boost::asio::any_io_executor& executor,
                            const pass::MarketState& state, pass::FeedHandle& feed);

// Runs passes on the calling thread (never one of the pool's workers: it blocks for the broker
// connect), their tasks on `pool`. `symbol` is upper-cased; `mode` is
// "direct" or the protocol. Ends with success on Quit, otherwise with the failing pass's error.
Status run_mode_loop(args::Args args, std::string symbol, std::string mode,
                     runtime::ThreadPool& pool, const PassServices& services);

}  // namespace ladderscope::app
