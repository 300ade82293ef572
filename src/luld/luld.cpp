/*
 * Runs the LULD band feed for one symbol. start_luld_client fills a LuldFeed with the connect URL
 * carrying the key, a redacted copy for logs, the shared flags, the band sender and the shutdown
 * watch, then spawns luld_feed_task detached. That task idles while show_luld is off and otherwise
 * races each connect against shutdown, sends a subscribe message, sets luld_active, and hands the
 * connection to stream. stream reads frames in one-second waits and passes text frames to on_text,
 * which answers Ping with a pong and forwards each Luld message as one LuldBands. On a failed
 * connect, a failed subscribe or a lost connection, the task waits five seconds and tries again.
 */
#include "luld/luld.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "runtime/thread_pool.hpp"
#include "ws_client/control.hpp"
#include "ws_client/ws_connection.hpp"

namespace ladderscope::luld {

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using net::awaitable;
using ws_client::WsConnection;
using ws_client::WsFrame;

constexpr std::string_view kTarget = "ladderscope::luld";
// While the display is off, show_luld is polled at this interval because nothing signals when it
// turns back on.
constexpr std::chrono::seconds kOffRecheck{1};
// Bounds each frame wait so the shutdown and show_luld checks at the top of stream run about once
// a second, even on a silent connection.
constexpr std::chrono::seconds kReadLimit{1};
constexpr std::chrono::seconds kRetryDelay{5};

struct LuldFeed {
    std::string connect_url;
    std::string log_url;
    std::string symbol;
    pass::SharedFlag show_luld;
    pass::SharedFlag luld_active;
    runtime::Sender<market::LuldBands> luld_tx;
    runtime::WatchReceiver<bool> shutdown_rx;
};

// What a completed wait on the shutdown signal means: `changed` false is a sender gone.
bool is_stop(const LuldFeed& feed, bool changed) {
    return !changed || feed.shutdown_rx.get();
}

// True when the pass stopped before `delay` ran out. A change to false is no stop.
awaitable<bool> stopped_within(LuldFeed& feed, std::chrono::seconds delay) {
    // The timer is created once, outside the loop, so a shutdown change to false, which loops
    // back, does not restart the delay.
    net::steady_timer timer(co_await net::this_coro::executor, delay);
    for (;;) {
        auto change = feed.shutdown_rx.changed();
        auto expiry = timer.async_wait(net::use_awaitable);
        // The operator cancels whichever side has not finished; index 1 means the timer expired
        // first.
        auto first = co_await (std::move(change) || std::move(expiry));
        if (first.index() == 1) co_return false;
        if (is_stop(feed, std::get<0>(first))) co_return true;
    }
}

// ReceiverGone is the only end after which luld_feed_task leaves luld_active as it was and skips
// the stop log.
enum class StreamEnd { ConnectionEnded, TurnedOff, ReceiverGone, Stopped };

// A text frame's handling. nullopt: go on reading.
awaitable<std::optional<StreamEnd>> on_text(LuldFeed& feed, WsConnection& connection,
                                            const std::string& text) {
    ws_client::BandText fields = ws_client::band_text_fields(text);
    if (!fields.type) co_return std::nullopt;
    const std::string& name = *fields.type;
    if (name == "Ping") {
        std::string pong = ws_client::pong_message();
        co_await connection.send_text(std::move(pong));
        co_return std::nullopt;
    }
    // A Luld message without data is ignored rather than forwarded as zero bands.
    if (name != "Luld" || !fields.has_data) co_return std::nullopt;
    market::LuldBands bands{fields.limit_up, fields.limit_down};
    // A false result from send is taken to mean the receiving end is gone, which ends the stream.
    if (co_await feed.luld_tx.send(std::move(bands))) co_return std::nullopt;
    logging::debug(kTarget, "LULD receiver dropped");
    co_return StreamEnd::ReceiverGone;
}

awaitable<StreamEnd> stream(LuldFeed& feed, WsConnection& connection) {
    for (;;) {
        if (feed.shutdown_rx.get()) {
            co_await connection.send_close();
            co_return StreamEnd::Stopped;
        }
        if (!feed.show_luld->load()) {
            co_await connection.send_close();
            co_return StreamEnd::TurnedOff;
        }
        // The frame, when one came, is kept by the connection even if the wait lost the race.
        const auto limit = std::chrono::steady_clock::duration(kReadLimit);
        auto change = feed.shutdown_rx.changed();
        auto wait = connection.wait_frame(limit);
        auto first = co_await (std::move(change) || std::move(wait));
        // Only a watch that reports no change, meaning the sender is gone, stops here. A change to
        // true falls through to take_frame and is caught by the get() check on the next pass.
        if (first.index() == 0 && !std::get<0>(first)) {
            co_await connection.send_close();
            co_return StreamEnd::Stopped;
        }
        auto frame = connection.take_frame();
        // No frame arrived within the limit, so the loop goes back to recheck shutdown and the
        // display flag.
        if (!frame) continue;
        switch (frame->kind) {
            case WsFrame::Kind::Text:
                if (auto end = co_await on_text(feed, connection, frame->data)) co_return *end;
                break;
            case WsFrame::Kind::Binary:
                break;
            case WsFrame::Kind::Error:
                logging::error(kTarget, "LULD WS error: {}", frame->data);
                co_return StreamEnd::ConnectionEnded;
            case WsFrame::Kind::Closed:
            case WsFrame::Kind::Ended:
                co_return StreamEnd::ConnectionEnded;
        }
    }
}

void log_stop(const LuldFeed& feed) {
    logging::info(kTarget, "LULD WS task: shutdown signal for {}, ending", feed.symbol);
}

awaitable<void> luld_feed_task(LuldFeed feed) {
    for (;;) {
        if (feed.shutdown_rx.get()) {
            feed.luld_active->store(false);
            log_stop(feed);
            co_return;
        }
        if (!feed.show_luld->load()) {
            feed.luld_active->store(false);
            if (co_await stopped_within(feed, kOffRecheck)) {
                log_stop(feed);
                co_return;
            }
            continue;
        }

        // A copy is made because ws_connect takes the URL by value, and connect_url must stay
        // intact for later reconnects.
        std::string url = feed.connect_url;
        auto change = feed.shutdown_rx.changed();
        auto connect = ws_client::ws_connect(std::move(url));
        auto first = co_await (std::move(change) || std::move(connect));
        // Shutdown changed before the connect finished, so the connect is abandoned. A change to
        // false retries at once, with no delay.
        if (first.index() == 0) {
            if (is_stop(feed, std::get<0>(first))) {
                log_stop(feed);
                co_return;
            }
            continue;
        }
        auto opened = std::get<1>(std::move(first));
        if (!opened) {
            // Only log_url, the redacted URL, appears in logs; connect_url carries the key.
            logging::warn(kTarget, "LULD WS connect failed ({}): {}", feed.log_url, opened.error());
        } else {
            WsConnection connection = std::move(*opened);
            std::string subscribe = ws_client::subscribe_message(feed.symbol);
            if (auto error = co_await connection.send_text(std::move(subscribe))) {
                logging::warn(kTarget, "LULD WS subscribe send failed: {}", *error);
                // The connection is destroyed when continue leaves its scope, so each retry opens
                // a fresh one.
                if (co_await stopped_within(feed, kRetryDelay)) {
                    log_stop(feed);
                    co_return;
                }
                continue;
            }
            logging::info(kTarget, "LULD WS connected, subscribed to {}", feed.symbol);
            // Logged first: whoever sees the flag can rely on the line being written.
            feed.luld_active->store(true);
            const StreamEnd end = co_await stream(feed, connection);
            if (end == StreamEnd::ReceiverGone) co_return;
            feed.luld_active->store(false);
            if (end == StreamEnd::Stopped) {
                log_stop(feed);
                co_return;
            }
            // Closed because the bands were turned off: no retry, even when they are already on
            // again by now.
            if (end == StreamEnd::TurnedOff) continue;
        }

        // Reached after a failed connect or ConnectionEnded. If the display is off by now, the
        // delay is skipped and the loop goes straight to the idle branch.
        if (!feed.show_luld->load()) continue;
        logging::info(kTarget, "LULD WS disconnected, reconnecting in 5s...");
        if (co_await stopped_within(feed, kRetryDelay)) {
            log_stop(feed);
            co_return;
        }
    }
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string luld_url_from_l2_url(std::string_view l2_url) {
    constexpr std::string_view kL2Path = "/api/ws/l2";
    constexpr std::string_view kLuldPath = "/api/ws/luld";
    if (ends_with(l2_url, kL2Path))
        return std::string(l2_url.substr(0, l2_url.size() - kL2Path.size())) +
               std::string(kLuldPath);
    if (ends_with(l2_url, "/l2")) return std::string(l2_url.substr(0, l2_url.size() - 2)) + "luld";
    const auto last = l2_url.find_last_not_of('/');
    const std::string_view trimmed =
        last == std::string_view::npos ? std::string_view() : l2_url.substr(0, last + 1);
    return std::string(trimmed) + std::string(kLuldPath);
}

runtime::Receiver<market::LuldBands> start_luld_client(const boost::asio::any_io_executor& executor,
                                                       std::string luld_url, std::string symbol,
                                                       pass::SharedFlag luld_active,
                                                       pass::SharedFlag show_luld,
                                                       std::optional<std::string> api_key,
                                                       runtime::WatchReceiver<bool> shutdown_rx) {
    // While the receiver keeps up to 50 bands queued, the next send in on_text waits, which also
    // holds up the frame reads.
    auto [luld_tx, luld_rx] = runtime::make_channel<market::LuldBands>(50);
    LuldFeed feed;
    feed.connect_url = ws_client::url_with_api_key(luld_url, api_key);
    feed.log_url = logging::redact_api_key(luld_url);
    feed.symbol = std::move(symbol);
    feed.show_luld = std::move(show_luld);
    feed.luld_active = std::move(luld_active);
    feed.luld_tx = std::move(luld_tx);
    feed.shutdown_rx = std::move(shutdown_rx);
    runtime::spawn_detached(executor, luld_feed_task(std::move(feed)));
    return std::move(luld_rx);
}

}  // namespace ladderscope::luld
