/*
 * Runs the application one pass at a time: each pass picks a feed by mode (WebSocket relay, QUIC
 * relay, direct broker gateway, or gateway through a QUIC tunnel), starts it with a shutdown
 * watch, spawns detached tasks that drain the feed's channels into market-state cells, then runs
 * the terminal until it returns an exit action. After the terminal returns, the pass sends true on
 * its shutdown watch and drops the last senders. run_mode_loop repeats passes, switching symbol or
 * reloading saved settings as the action asks. Every outside module is reached through a
 * PassServices function object, and an empty one ends a pass with a "not built yet" error before
 * anything is started.
 */
#include "app/mode_loop.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "common/endpoint_text.hpp"
#include "ibkr_client/ibkr_client.hpp"
#include "logging/logging.hpp"
#include "luld/luld.hpp"
#include "pass/forwarding.hpp"
#include "quic_client/quic_client.hpp"
#include "settings/settings.hpp"
#include "tunnel_client/tunnel_client.hpp"
#include "ws_client/ws_client.hpp"

namespace ladderscope::app {

namespace {

namespace net = boost::asio;
using net::ip::tcp;

// Log target for pass and mode-loop messages; the tunnel listener logs under kTunnelTarget
// instead.
constexpr std::string_view kTarget = "ladderscope_tui";
constexpr std::string_view kTunnelTarget = "ladderscope::tunnel_client";

// Error texts returned when the matching PassServices member is empty.
constexpr const char* kNoTerminal = "the terminal interface is not built yet";
constexpr const char* kNoWebSocket = "WebSocket relay mode is not built yet";
constexpr const char* kNoQuic = "QUIC relay mode is not built yet";
constexpr const char* kNoGateway = "the broker gateway connection is not built yet";
constexpr const char* kNoLuld = "the LULD client is not built yet";
constexpr const char* kNoTunnel = "the tunnel client is not built yet";

using PassResult = Expected<pass::ExitAction, Error>;

// Chooses both the start function and the error text run_relay_mode uses.
enum class Relay { WebSocket, Quic };

// Checked before a pass starts anything, so a missing module never leaves a half-started pass.
std::optional<Error> missing_broker_services(const PassServices& services) {
    // Reported in this order, so with several modules absent only the gateway is named; the LULD
    // check needs both the URL mapper and the starter.
    if (!services.connect_ibkr) return Error(kNoGateway);
    if (!services.luld_url_from_l2_url || !services.start_luld_client) return Error(kNoLuld);
    if (!services.run_tui) return Error(kNoTerminal);
    return std::nullopt;
}

// Receivers and cells are handed over by value: each task keeps its own handles.
void spawn_data_forwarders(const net::any_io_executor& executor, const pass::MarketState& state,
                           runtime::Receiver<market::DepthUpdate> depth_rx,
                           runtime::Receiver<market::TradeRecord> trade_rx,
                           runtime::Receiver<market::VolumeUpdate> volume_rx,
                           runtime::Receiver<std::optional<market::ContractSummary>> contract_rx) {
    // One detached task per channel; each receiver is moved into its task, so these receivers are
    // empty in the caller afterwards.
    runtime::spawn_detached(executor, pass::forward_depth_updates(std::move(depth_rx), state.book));
    runtime::spawn_detached(
        executor, pass::forward_trades(std::move(trade_rx), state.price_history, state.trade_tape));
    runtime::spawn_detached(
        executor, pass::forward_volume(std::move(volume_rx), state.total_volume, state.vwap));
    runtime::spawn_detached(
        executor, pass::forward_contract_info(std::move(contract_rx), state.contract_info));
}

}  // namespace

// Relay feeds carry two channels more than the gateway feed: depth status and LULD bands. The feed
// is taken by reference because its receivers are moved out here, while the caller keeps
// feed.connected and feed.command_tx.
void spawn_relay_forwarders(const net::any_io_executor& pool_executor,
                            const pass::MarketState& state, pass::FeedHandle& feed) {
    // Live services set feed.executor to the feed's own strand, so its forwarders run there; an
    // empty executor falls back to the pool.
    const net::any_io_executor executor = feed.executor ? feed.executor : pool_executor;
    spawn_data_forwarders(executor, state, std::move(feed.depth_rx), std::move(feed.trade_rx),
                          std::move(feed.volume_rx), std::move(feed.contract_rx));
    runtime::spawn_detached(
        executor, pass::forward_depth_status(std::move(feed.status_rx), state.depth_status));
    // The relay LULD forwarder also gets the connected cell, which the relay LULD path is given
    // alongside the limits.
    runtime::spawn_detached(
        executor,
        pass::forward_relay_luld(std::move(feed.luld_rx), state.luld_active, state.luld_limit_up,
                                 state.luld_limit_down, feed.connected));
}

namespace {

// One relay pass: check services, build state and watch, start the feed, spawn forwarders, run the
// terminal, then tear down in a fixed order.
PassResult run_relay_mode(Relay relay, const std::string& symbol, const std::string& url,
                          const args::Args& args, runtime::ThreadPool& pool,
                          const PassServices& services) {
    // A reference to the chosen member; an empty function means that relay module is absent.
    const auto& start =
        relay == Relay::Quic ? services.start_quic_client : services.start_ws_client;
    if (!start) return unexpected(Error(relay == Relay::Quic ? kNoQuic : kNoWebSocket));
    // Checked before the feed is started, so a missing terminal never leaves a running feed.
    if (!services.run_tui) return unexpected(Error(kNoTerminal));

    auto state = pass::make_market_state(symbol, args);
    // The watch starts at false; true tells the feed to stop.
    auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
    pass::FeedHandle feed = start(url, symbol, args.api_key, args.luld_enabled, /*l1_only=*/false,
                                  std::move(shutdown_rx));

    // Forwarders start before the terminal, so updates flow into the cells while it runs.
    spawn_relay_forwarders(pool.get_executor(), state, feed);

    // The terminal's result, error or action, is held until teardown is done, then returned
    // unchanged.
    PassResult result =
        services.run_tui(pass::make_tui_context(args, std::move(state), std::move(feed.connected)));

    // The feed looks at the shutdown signal before its command queue, so it must find true there
    // before it finds the queue closed.
    shutdown_tx.send(true);
    { auto command_tx = std::move(feed.command_tx); }
    { auto last_sender = std::move(shutdown_tx); }
    // Reached after command_tx and the shutdown sender have been dropped in that order.
    return result;
}

// The part of a direct or tunnel pass after the gateway connection is up.
PassResult run_connected_broker_pass(const std::string& symbol, const args::Args& args,
                                     pass::MarketState state, pass::IbkrFeedHandle feed,
                                     runtime::WatchReceiver<bool> luld_shutdown_rx,
                                     runtime::ThreadPool& pool, const PassServices& services) {
    // Gateway feeds have no strand of their own, so their forwarders run on the pool.
    const net::any_io_executor executor = pool.get_executor();
    spawn_data_forwarders(executor, state, std::move(feed.depth_rx), std::move(feed.trade_rx),
                          std::move(feed.volume_rx), std::move(feed.contract_rx));
    // The LULD bands come from the WebSocket relay whatever the protocol.
    auto luld_rx = services.start_luld_client(services.luld_url_from_l2_url(args.remote), symbol,
                                              state.luld_active, state.show_luld, args.api_key,
                                              std::move(luld_shutdown_rx));
    // Broker passes take LULD limits from the separate LULD client, not from the feed.
    runtime::spawn_detached(
        executor,
        pass::forward_luld_client(std::move(luld_rx), state.luld_limit_up, state.luld_limit_down));
    // Returns when the user leaves the terminal; the caller then sends shutdown.
    return services.run_tui(
        pass::make_tui_context(args, std::move(state), std::move(feed.connected)));
}

// Direct pass: connect to the gateway named in args, then share the rest with the tunnel pass.
PassResult run_direct_mode(const std::string& symbol, const args::Args& args,
                           runtime::ThreadPool& pool, const PassServices& services) {
    // Checked before the state or watch exist, so a missing module starts nothing.
    if (auto missing = missing_broker_services(services)) return unexpected(std::move(*missing));

    auto state = pass::make_market_state(symbol, args);
    auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
    // Copied before shutdown_rx is moved into connect_ibkr, so the gateway client and the LULD
    // client watch the same sender.
    runtime::WatchReceiver<bool> luld_shutdown_rx(shutdown_rx);
    // block_on waits on the calling thread for the connect to finish on the pool.
    auto feed = runtime::block_on(
        pool, services.connect_ibkr(symbol, args, std::move(shutdown_rx), /*skip_depth=*/false));
    // On failure the shutdown sender goes without a value, then the cells.
    if (!feed) return unexpected(std::move(feed.error()));

    PassResult result = run_connected_broker_pass(symbol, args, std::move(state), std::move(*feed),
                                                  std::move(luld_shutdown_rx), pool, services);
    // True stops both the gateway client and the LULD client started in the connected pass.
    shutdown_tx.send(true);
    { auto last_sender = std::move(shutdown_tx); }
    return result;
}

// What a started tunnel gives the pass: the loopback endpoint the gateway client dials, and a
// query for the tunnel's failure.
struct StartedTunnel {
    tcp::endpoint local;
    TunnelFailureQuery failure;
};

// Binds a loopback listener, then hands it to the accept loop that carries each accepted
// connection over QUIC to the named relay service.
Expected<StartedTunnel, Error> start_tunnel_client(runtime::ThreadPool& pool,
                                                   const PassServices& services,
                                                   std::string tunnel_quic_url, std::string api_key,
                                                   std::string service_name,
                                                   runtime::WatchReceiver<bool> shutdown_rx) {
    // Loopback only, on a port the system picks afresh for every pass.
    const tcp::endpoint wanted(net::ip::address_v4::loopback(), 0);
    // Each step runs only if the one before succeeded; the first error ends the call with bind
    // context.
    tcp::acceptor listener(pool.get_executor());
    boost::system::error_code ec;
    listener.open(wanted.protocol(), ec);
    if (!ec) listener.bind(wanted, ec);
    if (!ec) listener.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return unexpected(Error::context("Failed to bind tunnel listener", Error(ec.message())));

    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return unexpected(Error(ec.message()));
    logging::info(kTunnelTarget, "Tunnel listener bound on {}", endpoint_text(local));

    // The listener is moved into the accept loop, which then owns it; the loop stops with the
    // shutdown watch.
    TunnelFailureQuery failure = services.spawn_tunnel_accept_loop(
        std::move(listener), std::move(tunnel_quic_url), std::move(api_key),
        std::move(service_name), std::move(shutdown_rx));
    return StartedTunnel{local, std::move(failure)};
}

// Through the tunnel the gateway client sees a failed tunnel only as its socket closing; the
// tunnel's own failure becomes the cause of the error that ends the pass.
Error with_tunnel_cause(Error error, const TunnelFailureQuery& tunnel_failure) {
    // An empty query or no recorded failure leaves the gateway error as it was.
    if (!tunnel_failure) return error;
    std::optional<Error> cause = tunnel_failure();
    if (!cause) return error;
    // Keeps the gateway's message and adds the tunnel failure as its cause.
    return Error::context(error.message(), std::move(*cause));
}

// Tunnel pass: start the tunnel, point a copy of args at its loopback end, then run the gateway
// pass through it.
PassResult run_tunnel_mode(const std::string& symbol, const std::string& tunnel_quic_url,
                           const args::Args& args, runtime::ThreadPool& pool,
                           const PassServices& services) {
    // The tunnel module is checked first, then the broker modules, then the two required
    // arguments.
    if (!services.spawn_tunnel_accept_loop) return unexpected(Error(kNoTunnel));
    if (auto missing = missing_broker_services(services)) return unexpected(std::move(*missing));
    if (!args.tunnel_ibkr_host)
        return unexpected(Error("--tunnel-ibkr-host is required for quic-tunnel mode"));
    // The API key is checked here because start_tunnel_client dereferences it.
    if (!args.api_key) return unexpected(Error("--api-key is required for quic-tunnel mode"));

    auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
    // The accept loop gets its own receiver copy, leaving shutdown_rx for the gateway client and
    // LULD client.
    auto tunnel = start_tunnel_client(pool, services, tunnel_quic_url, *args.api_key, "ibkr",
                                      runtime::WatchReceiver<bool>(shutdown_rx));
    if (!tunnel) return unexpected(std::move(tunnel.error()));
    // Copied out because tunnel is still needed later for its failure query.
    const tcp::endpoint local = tunnel->local;
    // The tunnel IBKR host is only reported: the relay is asked for its "ibkr" service.
    logging::info(kTarget, "Tunnel started: 127.0.0.1:{} -> {} -> {}", local.port(),
                  logging::redact_api_key(tunnel_quic_url), *args.tunnel_ibkr_host);

    // Only the gateway client sees the tunnel endpoint as host and port; held in an optional so it
    // can be reset before the last shutdown sender goes.
    std::optional<args::Args> gateway_args(args);
    gateway_args->host = local.address().to_string();
    gateway_args->port = local.port();

    // Built from the original args, as is the connected pass below, so the LULD URL still comes
    // from args.remote.
    auto state = pass::make_market_state(symbol, args);
    runtime::WatchReceiver<bool> luld_shutdown_rx(shutdown_rx);
    auto feed =
        runtime::block_on(pool, services.connect_ibkr(symbol, *gateway_args, std::move(shutdown_rx),
                                                      /*skip_depth=*/false));
    // On failure the cells and the gateway arguments go, then the shutdown sender without a
    // value, which also ends the accept loop.
    if (!feed) return unexpected(with_tunnel_cause(std::move(feed.error()), tunnel->failure));

    PassResult result = run_connected_broker_pass(symbol, args, std::move(state), std::move(*feed),
                                                  std::move(luld_shutdown_rx), pool, services);
    // Sent before the gateway arguments and the last sender are dropped.
    shutdown_tx.send(true);
    gateway_args.reset();
    { auto last_sender = std::move(shutdown_tx); }
    return result;
}

// Dispatches on the mode text; any mode other than "quic", "quic-tunnel" or "direct" runs a
// WebSocket pass against args.remote, e.g. "ws" or an empty string.
PassResult run_pass(const std::string& mode, const std::string& symbol, const args::Args& args,
                    runtime::ThreadPool& pool, const PassServices& services) {
    if (mode == "quic")
        return run_relay_mode(Relay::Quic, symbol, args.quic_url, args, pool, services);
    if (mode == "quic-tunnel")
        return run_tunnel_mode(symbol, args.tunnel_quic_url, args, pool, services);
    if (mode == "direct") return run_direct_mode(symbol, args, pool, services);
    return run_relay_mode(Relay::WebSocket, symbol, args.remote, args, pool, services);
}

}  // namespace

// Only run_tui is filled, and it fails with kNoTerminal; every other member stays empty, so each
// pass stops at its first service check.
PassServices unavailable_pass_services() {
    PassServices services;
    services.run_tui = [](pass::TuiContext) -> Expected<pass::ExitAction, Error> {
        return unexpected(Error(kNoTerminal));
    };
    return services;
}

PassServices live_pass_services(runtime::ThreadPool& pool) {
    // Starts from the unavailable set and fills the module services; run_tui is not replaced here.
    PassServices services = unavailable_pass_services();
    // Copied into each lambda that needs it, so the services keep the executor after this call
    // returns.
    const net::any_io_executor executor = pool.get_executor();
    // Each relay feed gets a strand of its own that its pass's forwarding tasks share.
    services.start_ws_client = [executor](std::string url, std::string symbol,
                                          std::optional<std::string> api_key, bool luld_enabled,
                                          bool l1_only, runtime::WatchReceiver<bool> shutdown_rx) {
        // A new strand on every call, so each pass's relay feed gets its own.
        auto strand = runtime::make_relay_strand(executor);
        pass::FeedHandle feed = ws_client::start_ws_client(strand, std::move(url), std::move(symbol),
                                                     std::move(api_key), luld_enabled, l1_only,
                                                     std::move(shutdown_rx));
        // Set after the start call, so spawn_relay_forwarders puts this pass's forwarders on the
        // same strand.
        feed.executor = std::move(strand);
        return feed;
    };
    // The shell always passes l1_only = false, and the QUIC feed has no such switch.
    services.start_quic_client =
        [executor](std::string url, std::string symbol, std::optional<std::string> api_key,
                   bool luld_enabled, bool /*l1_only*/, runtime::WatchReceiver<bool> shutdown_rx) {
            auto strand = runtime::make_relay_strand(executor);
            pass::FeedHandle feed = quic_client::start_quic_client(strand, std::move(url),
                                                             std::move(symbol), std::move(api_key),
                                                             luld_enabled, std::move(shutdown_rx));
            feed.executor = std::move(strand);
            return feed;
        };
    // The gateway connect needs no executor from here; it is run through block_on by the caller.
    services.connect_ibkr = [](std::string symbol, const args::Args& args,
                               runtime::WatchReceiver<bool> shutdown_rx, bool skip_depth) {
        return ibkr_client::connect_ibkr(std::move(symbol), args, std::move(shutdown_rx),
                                         skip_depth);
    };
    services.spawn_tunnel_accept_loop =
        [executor](tcp::acceptor listener, std::string tunnel_quic_url, std::string api_key,
                   std::string service_name, runtime::WatchReceiver<bool> shutdown_rx) {
            auto outcome = tunnel_client::spawn_tunnel_accept_loop(
                executor, std::move(listener), std::move(tunnel_quic_url), std::move(api_key),
                std::move(service_name), std::move(shutdown_rx));
            // The query holds its own copy of outcome and asks it for the latest failure each time
            // it is called.
            return TunnelFailureQuery([outcome] { return outcome->latest_failure(); });
        };
    services.luld_url_from_l2_url = [](std::string_view l2_url) {
        return luld::luld_url_from_l2_url(l2_url);
    };
    // The LULD client runs on the pool executor, not on a relay strand.
    services.start_luld_client = [executor](std::string luld_url, std::string symbol,
                                            pass::SharedFlag luld_active,
                                            pass::SharedFlag show_luld,
                                            std::optional<std::string> api_key,
                                            runtime::WatchReceiver<bool> shutdown_rx) {
        return luld::start_luld_client(executor, std::move(luld_url), std::move(symbol),
                                       std::move(luld_active), std::move(show_luld),
                                       std::move(api_key), std::move(shutdown_rx));
    };
    return services;
}

// args, symbol and mode are taken by value because the loop changes them between passes.
Status run_mode_loop(args::Args args, std::string symbol, std::string mode,
                     runtime::ThreadPool& pool, const PassServices& services) {
    for (;;) {
        // Each iteration is a whole pass; the previous pass has already sent shutdown and dropped
        // its senders.
        auto result = run_pass(mode, symbol, args, pool, services);
        // Any pass error ends the loop and is returned to the caller.
        if (!result) return unexpected(std::move(result.error()));
        pass::ExitAction& action = *result;

        // Quit is the only action that ends the loop without an error.
        if (std::holds_alternative<pass::Quit>(action)) return ok();
        // Same mode and args, new symbol.
        if (auto* next = std::get_if<pass::SwitchSymbol>(&action)) {
            logging::info(kTarget, "Switching symbol: {} -> {}", symbol, next->symbol);
            symbol = std::move(next->symbol);
            continue;
        }
        // ReloadSettings: the dialog has just saved the file; the command line is not read again.
        settings::apply_saved_settings(settings::load_settings(), args);
        // The direct flag wins over the protocol, e.g. direct false with protocol "quic" gives
        // mode "quic".
        mode = args.direct ? std::string("direct") : args.protocol;
        // The URLs are passed through redact_api_key before logging.
        logging::info(kTarget,
                      "Settings reloaded (protocol={}, remote={}, quic={}, tunnel_quic={})", mode,
                      logging::redact_api_key(args.remote), logging::redact_api_key(args.quic_url),
                      logging::redact_api_key(args.tunnel_quic_url));
    }
}

}  // namespace ladderscope::app
