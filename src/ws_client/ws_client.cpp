#include "ws_client/ws_client.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "l2/decode.hpp"
#include "logging/logging.hpp"
#include "relay/dispatch.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/thread_pool.hpp"
#include "ws_client/control.hpp"
#include "ws_client/ws_connection.hpp"

namespace ladderscope::ws_client {

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using net::awaitable;

constexpr std::string_view kTarget = "ladderscope::ws_client";
constexpr std::chrono::seconds kReconnectDelay{5};

struct WsFeed {
    std::string connect_url;
    std::string log_url;  // the relay URL without the key
    std::string symbol;
    bool luld_enabled = false;
    runtime::WatchReceiver<bool> shutdown_rx;
    pass::SharedFlag connected;
    relay::RelaySenders senders;
    runtime::Receiver<std::int32_t> command_rx;
};

// True when the shutdown signal changed (any value, or its sender gone) before the delay ran out.
awaitable<bool> shutdown_within_delay(runtime::WatchReceiver<bool>& shutdown_rx) {
    net::steady_timer timer(co_await net::this_coro::executor, kReconnectDelay);
    auto change = shutdown_rx.changed();
    auto delay = timer.async_wait(net::use_awaitable);
    auto first = co_await (std::move(change) || std::move(delay));
    co_return first.index() == 0;
}

enum class Step { Continue, EndConnection, EndTask };

// While it lives, the shutdown signal and the command queue ring the connection's one wait.
class SourceNotifiers {
  public:
    SourceNotifiers(WsFeed& feed, std::shared_ptr<runtime::ReadyNotifier> notifier)
        : feed_(feed), notifier_(std::move(notifier)) {
        feed_.shutdown_rx.add_notifier(notifier_);
        feed_.command_rx.set_notifier(notifier_);
    }
    ~SourceNotifiers() {
        feed_.shutdown_rx.remove_notifier(notifier_);
        feed_.command_rx.set_notifier(nullptr);
    }
    SourceNotifiers(const SourceNotifiers&) = delete;
    SourceNotifiers& operator=(const SourceNotifiers&) = delete;

  private:
    WsFeed& feed_;
    std::shared_ptr<runtime::ReadyNotifier> notifier_;
};

class Session {
  public:
    Session(WsFeed& feed, WsConnection& connection) : feed_(feed), connection_(connection) {}

    // The read loop of one subscribed connection.
    awaitable<Step> run() {
        SourceNotifiers notifiers(feed_, connection_.notifier());
        for (;;) {
            Step step = co_await next();
            if (step != Step::Continue) co_return step;
        }
    }

  private:
    // Each iteration takes the first ready source in the fixed order; only when none is ready
    // does it park, on the connection's one wait, which every source rings. Nothing is cancelled
    // on the way, so nothing that one source delivers can be lost to another, and a silent relay
    // costs nothing: the loop simply stays parked.
    awaitable<Step> next() {
        auto& shutdown = feed_.shutdown_rx;
        // Seen here, so that the wait before a reconnect looks only at later changes.
        if (shutdown.has_changed()) co_await shutdown.changed();
        // Also when the signal's sender is gone: it can never turn true any more.
        if (shutdown.get() || shutdown.is_closed()) co_return co_await shut_down();
        if (commands_open_) {
            if (auto depth = feed_.command_rx.try_recv()) co_return co_await on_command(*depth);
            if (feed_.command_rx.is_closed()) {
                // A last value may have come just before the close.
                if (auto depth = feed_.command_rx.try_recv()) co_return co_await on_command(*depth);
                co_return on_commands_closed();
            }
        }
        if (auto frame = connection_.held_frame()) {
            const Step step = co_await on_frame(*frame);
            connection_.release_frame();
            co_return step;
        }
        co_await connection_.wait_ready();
        co_return Step::Continue;
    }

    awaitable<Step> shut_down() {
        logging::info(kTarget, "L2 WS task: shutdown signal for {}, closing", feed_.symbol);
        co_await connection_.send_close();
        feed_.connected->store(false);
        co_return Step::EndTask;
    }

    awaitable<Step> on_command(std::int32_t depth) {
        std::string message = set_depth_message(depth, feed_.symbol);
        if (auto error = co_await connection_.send_text(std::move(message)))
            logging::warn(kTarget, "L2 WS: failed to send set_depth: {}", *error);
        else
            logging::debug(kTarget, "L2 WS: sent set_depth {} for {}", depth, feed_.symbol);
        co_return Step::Continue;
    }

    Step on_commands_closed() {
        logging::debug(kTarget, "L2 WS: command channel closed for {}", feed_.symbol);
        commands_open_ = false;
        return Step::Continue;
    }

    // The frame's data lies in the connection's buffer until the frame is released.
    awaitable<Step> on_frame(WsFrameView frame) {
        switch (frame.kind) {
            case WsFrame::Kind::Binary:
                co_return co_await on_binary(frame.data);
            case WsFrame::Kind::Text:
                co_await on_text(frame.data);
                co_return Step::Continue;
            case WsFrame::Kind::Closed:
            case WsFrame::Kind::Ended:
                co_return Step::EndConnection;
            case WsFrame::Kind::Error:
                logging::error(kTarget, "L2 WS error: {}", frame.data);
                co_return Step::EndConnection;
        }
        co_return Step::EndConnection;
    }

    awaitable<Step> on_binary(std::string_view payload) {
        auto envelope = l2::decode_l2_envelope(
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        if (!envelope) {
            logging::debug(kTarget, "Failed to decode msgpack L2 message: {}",
                           envelope.error().text);
            co_return Step::Continue;
        }
        relay::check_ws_seq_gap(envelope->seq, last_seq_);
        if (!co_await relay::dispatch_l2_message(std::move(envelope->body), feed_.senders))
            co_return Step::Continue;
        logging::debug(kTarget, "Receiver dropped, closing WS");
        co_await connection_.send_close();
        // The feed is no longer connected to anything, whoever still reads the flag.
        feed_.connected->store(false);
        co_return Step::EndTask;
    }

    awaitable<void> on_text(std::string_view text) {
        const TextType parsed = text_frame_type(text);
        if (!parsed.is_json) co_return;
        if (parsed.type == "Status") {
            logging::debug(kTarget, "L2 WS status message: {}", text);
        } else if (parsed.type == "Ping") {
            std::string pong = pong_message();
            co_await connection_.send_text(std::move(pong));
        } else {
            logging::debug(kTarget, "L2 WS unknown text message: {}", text);
        }
    }

    WsFeed& feed_;
    WsConnection& connection_;
    bool commands_open_ = true;  // until the queue reports closed
    std::uint64_t last_seq_ = 0;
};

// One connection from connect to its end; Continue means: log the disconnect and wait.
enum class Attempt { Disconnected, Retry, EndTask };

awaitable<Attempt> connect_and_stream(WsFeed& feed) {
    std::string url = feed.connect_url;
    auto change = feed.shutdown_rx.changed();
    auto connect = ws_connect(std::move(url));
    auto first = co_await (std::move(change) || std::move(connect));
    if (first.index() == 0) {
        logging::info(kTarget, "L2 WS task: shutdown during connect for {}", feed.symbol);
        co_return Attempt::EndTask;
    }
    auto opened = std::get<1>(std::move(first));
    if (!opened) {
        logging::warn(kTarget, "L2 WS connect failed ({}): {}", feed.log_url, opened.error());
        co_return Attempt::Disconnected;
    }
    WsConnection connection = std::move(*opened);

    std::string subscribe = subscribe_message(feed.symbol);
    if (auto error = co_await connection.send_text(std::move(subscribe))) {
        logging::warn(kTarget, "L2 WS subscribe send failed: {}", *error);
        if (co_await shutdown_within_delay(feed.shutdown_rx)) co_return Attempt::EndTask;
        co_return Attempt::Retry;
    }
    if (feed.luld_enabled) {
        std::string subscribe_luld = subscribe_luld_message(feed.symbol);
        if (auto error = co_await connection.send_text(std::move(subscribe_luld)))
            logging::warn(kTarget, "L2 WS LULD subscribe send failed: {}", *error);
    }
    logging::info(kTarget, "{} WS connected, subscribed to {}{}", "L2", feed.symbol,
                  feed.luld_enabled ? " (with LULD)" : "");
    // Logged first: whoever sees the flag can rely on the line being written.
    feed.connected->store(true);

    Session session(feed, connection);
    const Step end = co_await session.run();
    if (end == Step::EndTask) co_return Attempt::EndTask;
    feed.connected->store(false);
    co_return Attempt::Disconnected;
}

awaitable<void> ws_feed_task(WsFeed feed) {
    for (;;) {
        if (feed.shutdown_rx.get()) {
            logging::info(kTarget, "L2 WS task: shutdown before connect for {}", feed.symbol);
            co_return;
        }
        const Attempt attempt = co_await connect_and_stream(feed);
        if (attempt == Attempt::EndTask) co_return;
        if (attempt == Attempt::Retry) continue;
        logging::info(kTarget, "L2 WS disconnected for {}, reconnecting in 5s...", feed.symbol);
        if (co_await shutdown_within_delay(feed.shutdown_rx)) co_return;
    }
}

}  // namespace

pass::FeedHandle start_ws_client(const boost::asio::any_io_executor& executor, std::string url,
                                 std::string symbol, std::optional<std::string> api_key,
                                 bool luld_enabled, bool /*l1_only*/,
                                 runtime::WatchReceiver<bool> shutdown_rx) {
    auto channels = relay::make_relay_feed_channels();
    WsFeed feed;
    feed.connect_url = url_with_api_key(url, api_key);
    // A key the user wrote into the URL itself stays out of the log as well.
    feed.log_url = logging::redact_api_key(url);
    feed.symbol = std::move(symbol);
    feed.luld_enabled = luld_enabled;
    feed.shutdown_rx = std::move(shutdown_rx);
    feed.connected = channels.handle.connected;
    feed.senders = std::move(channels.senders);
    feed.command_rx = std::move(channels.command_rx);
    runtime::spawn_detached(executor, ws_feed_task(std::move(feed)));
    return std::move(channels.handle);
}

}  // namespace ladderscope::ws_client
