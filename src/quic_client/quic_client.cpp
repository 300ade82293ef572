#include "quic_client/quic_client.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "l2/decode.hpp"
#include "logging/logging.hpp"
#include "quic/connection.hpp"
#include "quic/url.hpp"
#include "quic_client/control.hpp"
#include "quic_client/relay_streams.hpp"
#include "relay/dispatch.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::quic_client {

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using net::awaitable;

constexpr std::string_view kTarget = "ladderscope::quic_client";
constexpr std::string_view kAlpn = "tidelark-l2";
constexpr std::chrono::seconds kReconnectDelay{3};

struct QuicFeed {
    std::string quic_url;
    std::string symbol;
    std::optional<std::string> api_key;
    bool luld_enabled = false;
    runtime::WatchReceiver<bool> shutdown_rx;
    pass::SharedFlag connected;
    relay::RelaySenders senders;
    runtime::Receiver<std::int32_t> command_rx;
};

Status failure(const Error& error) {
    return unexpected(Error(error.message()));
}

// True when the shutdown signal changed (any value, or its sender gone) before the delay ran out.
awaitable<bool> shutdown_within_delay(runtime::WatchReceiver<bool>& shutdown_rx) {
    net::steady_timer timer(co_await net::this_coro::executor, kReconnectDelay);
    auto change = shutdown_rx.changed();
    auto delay = timer.async_wait(net::use_awaitable);
    auto first = co_await (std::move(change) || std::move(delay));
    co_return first.index() == 0;
}

// Rings the session's doorbell once the oldest stream being read may count as stalled, so that
// a parked loop gives it up in time and the streams behind it go on. Used on the session's
// strand only.
class StallAlarm {
  public:
    StallAlarm(const net::any_io_executor& executor, std::shared_ptr<runtime::Doorbell> doorbell)
        : state_(std::make_shared<State>(executor)), doorbell_(std::move(doorbell)) {}
    ~StallAlarm() { state_->timer.cancel(); }
    StallAlarm(const StallAlarm&) = delete;
    StallAlarm& operator=(const StallAlarm&) = delete;

    // An alarm that is set for earlier already stays: when it rings early, the loop looks again
    // and sets it anew.
    void ring_by(std::chrono::steady_clock::time_point deadline) {
        if (state_->set && state_->timer.expiry() <= deadline) return;
        state_->set = true;
        state_->timer.expires_at(deadline);
        state_->timer.async_wait(
            [state = state_, doorbell = doorbell_](boost::system::error_code ec) {
                if (ec) return;
                state->set = false;
                doorbell->notify();
            });
    }

  private:
    struct State {
        explicit State(const net::any_io_executor& executor) : timer(executor) {}
        net::steady_timer timer;
        bool set = false;  // until it rings
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<runtime::Doorbell> doorbell_;
};

// While it lives, the shutdown signal, the command queue and the connection ring the session's
// one wait.
class SourceNotifiers {
  public:
    SourceNotifiers(QuicFeed& feed, const quic::Connection& connection,
                    std::shared_ptr<runtime::ReadyNotifier> notifier)
        : feed_(feed), connection_(connection), notifier_(std::move(notifier)) {
        feed_.shutdown_rx.add_notifier(notifier_);
        feed_.command_rx.set_notifier(notifier_);
        connection_.set_notifier(notifier_);
    }
    ~SourceNotifiers() {
        connection_.set_notifier(nullptr);
        feed_.command_rx.set_notifier(nullptr);
        feed_.shutdown_rx.remove_notifier(notifier_);
    }
    SourceNotifiers(const SourceNotifiers&) = delete;
    SourceNotifiers& operator=(const SourceNotifiers&) = delete;

  private:
    QuicFeed& feed_;
    const quic::Connection& connection_;
    std::shared_ptr<runtime::ReadyNotifier> notifier_;
};

// The subscribed part of one connection: its sources looked at in a fixed order, one message
// handled at a time. Only when none is ready does it park, on one wait that every source rings,
// so nothing is cancelled on the way and nothing one source delivers is lost to another.
class Session {
  public:
    Session(QuicFeed& feed, const quic::Connection& connection, const quic::SendStream& control,
            const net::any_io_executor& executor)
        : feed_(feed),
          connection_(connection),
          control_(control),
          doorbell_(std::make_shared<runtime::Doorbell>(executor)),
          stall_alarm_(executor, doorbell_) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    awaitable<Status> run() {
        SourceNotifiers notifiers(feed_, connection_, doorbell_);
        for (;;) {
            if (auto end = co_await handle_first_ready()) co_return std::move(*end);
            if (handled_) continue;
            co_await doorbell_->wait();
        }
    }

  private:
    // Takes the first ready source in the fixed order and handles it; `handled_` tells whether
    // one was ready. A value means the connection ends.
    awaitable<std::optional<Status>> handle_first_ready() {
        handled_ = true;
        auto& shutdown = feed_.shutdown_rx;
        // Seen here, so that the wait before a reconnect looks only at later changes.
        if (shutdown.has_changed()) co_await shutdown.changed();
        // Also when the signal's sender is gone: it can never turn true any more.
        if (shutdown.get() || shutdown.is_closed()) {
            logging::info(kTarget, "L2 QUIC: shutdown signal for {}", feed_.symbol);
            connection_.close(0, "shutdown");
            co_return ok();
        }

        if (commands_open_) {
            if (auto depth = feed_.command_rx.try_recv()) {
                co_await send_depth(*depth);
                co_return std::nullopt;
            }
            if (feed_.command_rx.is_closed()) {
                // Whatever was queued before the last sender left still goes out.
                if (auto depth = feed_.command_rx.try_recv()) {
                    co_await send_depth(*depth);
                    co_return std::nullopt;
                }
                logging::debug(kTarget, "L2 QUIC: command channel closed for {}", feed_.symbol);
                commands_open_ = false;
                co_return std::nullopt;
            }
        }

        auto datagram = connection_.try_recv_datagram();
        if (!datagram) {
            const std::string& why = datagram.error().message();
            logging::error(kTarget, "QUIC datagram read error: {}", why);
            co_return unexpected(Error("QUIC datagram read error: " + why));
        }
        if (*datagram) {
            if (co_await deliver(**datagram, Carrier::Datagram)) co_return ok();
            co_return std::nullopt;
        }

        if (auto payload = streams_.next_message()) {
            if (co_await deliver(*payload, Carrier::Stream)) co_return ok();
            co_return std::nullopt;
        }
        auto stream = connection_.try_accept_uni_stream();
        if (!stream) {
            const std::string& why = stream.error().message();
            logging::error(kTarget, "QUIC uni stream accept error: {}", why);
            co_return unexpected(Error("QUIC uni stream accept error: " + why));
        }
        if (*stream) {
            if (auto payload = streams_.add(std::move(**stream))) {
                if (co_await deliver(*payload, Carrier::Stream)) co_return ok();
            }
            co_return std::nullopt;
        }

        // Nothing is ready: what arrived on later streams is taken now, so that their credit goes
        // back to the relay while the oldest one is still coming in.
        streams_.read_later();
        if (auto deadline = streams_.stall_deadline()) stall_alarm_.ring_by(*deadline);
        handled_ = false;
        co_return std::nullopt;
    }

    awaitable<void> send_depth(std::int32_t depth) {
        std::string line = set_depth_line(feed_.symbol, depth);
        const Status written = co_await control_.write_all(std::move(line));
        if (written)
            logging::debug(kTarget, "L2 QUIC: sent set_depth {} for {}", depth, feed_.symbol);
        else
            logging::warn(kTarget, "L2 QUIC: failed to send set_depth: {}",
                          written.error().message());
    }

    enum class Carrier { Datagram, Stream };

    // True when a receiver is gone and the connection must end.
    awaitable<bool> deliver(const std::string& payload, Carrier carrier) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(payload.data());
        auto envelope = l2::decode_l2_envelope(std::span(data, payload.size()));
        if (!envelope) {
            if (carrier == Carrier::Datagram)
                logging::debug(kTarget, "Failed to decode QUIC datagram: {}",
                               envelope.error().text);
            else
                logging::debug(kTarget, "Failed to decode QUIC stream payload: {}",
                               envelope.error().text);
            co_return false;
        }
        relay::check_quic_seq_gap(envelope->seq, last_seq_);
        l2::L2Message message = std::move(envelope->body);
        co_return co_await relay::dispatch_l2_message(std::move(message), feed_.senders);
    }

    QuicFeed& feed_;
    const quic::Connection& connection_;
    const quic::SendStream& control_;
    std::shared_ptr<runtime::Doorbell> doorbell_;
    // Dropped with the session, with every stream still being read, so that none keeps the
    // connection alive after it.
    RelayStreams streams_;
    StallAlarm stall_alarm_;
    bool commands_open_ = true;  // until the queue reports closed
    bool handled_ = false;
    std::uint64_t last_seq_ = 0;
};

// Success: the shutdown signal ended it, or a receiver is gone.
awaitable<Status> run_quic_connection(QuicFeed& feed) {
    auto parsed = quic::parse_quic_url(feed.quic_url);
    if (!parsed) co_return failure(parsed.error());
    auto pending = quic::start_connect(co_await net::this_coro::executor, parsed->address,
                                       parsed->server_name, std::string(kAlpn));
    if (!pending) co_return failure(pending.error());

    if (feed.shutdown_rx.has_changed()) co_return ok();
    auto change = feed.shutdown_rx.changed();
    auto handshake = pending->handshake();
    auto first = co_await (std::move(change) || std::move(handshake));
    if (first.index() == 0) co_return ok();
    auto handshaken = std::get<1>(std::move(first));
    if (!handshaken) co_return failure(handshaken.error());
    const quic::Connection connection = std::move(*handshaken);
    logging::info(kTarget, "L2 QUIC: connected to {}", endpoint_text(parsed->address));

    auto opened = co_await connection.open_bidi_stream();
    if (!opened) co_return failure(opened.error());
    // The receiving half is kept open, unread after the reply, for as long as the connection.
    const quic::BidiStream control = std::move(*opened);

    std::string auth = auth_line(feed.api_key);
    if (Status written = co_await control.send.write_all(std::move(auth)); !written)
        co_return failure(written.error());
    const ByteReader read_byte = [&control] { return control.recv.read_byte(); };
    auto reply = co_await read_response_line(read_byte);
    if (!reply) co_return failure(reply.error());
    if (!reply_is_ok(*reply))
        co_return unexpected(Error("QUIC auth failed: " +
                                   logging::redact_secret(*reply, feed.api_key.value_or(""))));

    std::string subscribe = subscribe_line(feed.symbol);
    if (Status written = co_await control.send.write_all(std::move(subscribe)); !written)
        co_return failure(written.error());
    if (feed.luld_enabled) {
        std::string subscribe_luld = subscribe_luld_line(feed.symbol);
        if (Status written = co_await control.send.write_all(std::move(subscribe_luld)); !written)
            co_return failure(written.error());
    }
    logging::info(kTarget, "{} QUIC: authenticated and subscribed to {}{}", "L2", feed.symbol,
                  feed.luld_enabled ? " (with LULD)" : "");
    // Logged first: whoever sees the flag can rely on the line being written.
    feed.connected->store(true);

    Session session(feed, connection, control.send, co_await net::this_coro::executor);
    co_return co_await session.run();
}

awaitable<void> quic_feed_task(QuicFeed feed) {
    for (;;) {
        if (feed.shutdown_rx.get()) {
            logging::info(kTarget, "L2 QUIC task: shutdown before connect for {}", feed.symbol);
            co_return;
        }
        const Status result = co_await run_quic_connection(feed);
        if (result)
            logging::info(kTarget, "L2 QUIC: clean disconnect for {}", feed.symbol);
        else
            logging::warn(kTarget, "L2 QUIC connection error for {}: {}", feed.symbol,
                          result.error().message());
        feed.connected->store(false);
        if (feed.shutdown_rx.get()) co_return;
        logging::info(kTarget, "L2 QUIC disconnected for {}, reconnecting in 3s...", feed.symbol);
        if (co_await shutdown_within_delay(feed.shutdown_rx)) co_return;
    }
}

}  // namespace

pass::FeedHandle start_quic_client(const boost::asio::any_io_executor& executor,
                                   std::string quic_url, std::string symbol,
                                   std::optional<std::string> api_key, bool luld_enabled,
                                   runtime::WatchReceiver<bool> shutdown_rx) {
    auto channels = relay::make_relay_feed_channels();
    QuicFeed feed;
    feed.quic_url = std::move(quic_url);
    feed.symbol = std::move(symbol);
    feed.api_key = std::move(api_key);
    feed.luld_enabled = luld_enabled;
    feed.shutdown_rx = std::move(shutdown_rx);
    feed.connected = channels.handle.connected;
    feed.senders = std::move(channels.senders);
    feed.command_rx = std::move(channels.command_rx);
    // On a strand (the given one, when it is one, which the pass's forwarding tasks share): the
    // loop and its stall sweep share state without a lock, and a message's road stays on one
    // thread at a time.
    runtime::spawn_detached(executor, quic_feed_task(std::move(feed)));
    return std::move(channels.handle);
}

}  // namespace ladderscope::quic_client
