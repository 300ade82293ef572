#include "quic_client/quic_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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

// A stream that gets no byte for this long is dropped: that gives its stream credit back, so
// that streams which stall can never use it all up. The sweep looks once a second.
constexpr std::chrono::seconds kStreamStallLimit{5};
constexpr std::chrono::seconds kStallSweep{1};
// The first read of a payload takes at most this much room; later ones double what has arrived,
// so a stream that announces a large length and stalls holds no more than it sent.
constexpr std::size_t kFirstPayloadChunk = 16 * 1024;

// One unidirectional stream: one length-prefixed message, read as its bytes arrive. Whatever
// follows the message is never read.
struct StreamReader {
    explicit StreamReader(quic::RecvStream s) : stream(std::move(s)) {}

    quic::RecvStream stream;
    std::array<std::uint8_t, 4> prefix{};
    std::size_t prefix_have = 0;
    std::string payload;
    std::size_t have = 0;
    std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();

    std::size_t received() const { return prefix_have + have; }
};

enum class ReadState { Waiting, Complete, Ended };

// Takes what has arrived without waiting. A stream that breaks off costs only its own message,
// without a log line.
ReadState read_arrived(StreamReader& r) {
    // Bytes read into `into`, or the state the reader is left in.
    const auto read_into = [&r](std::span<std::uint8_t> into) -> Expected<std::size_t, ReadState> {
        auto got = r.stream.try_read_some(into);
        if (!got || (*got && **got == 0)) return unexpected(ReadState::Ended);
        if (!*got) return unexpected(ReadState::Waiting);
        r.last_progress = std::chrono::steady_clock::now();
        return **got;
    };
    if (r.prefix_have < r.prefix.size()) {
        while (r.prefix_have < r.prefix.size()) {
            auto got = read_into(std::span(r.prefix).subspan(r.prefix_have));
            if (!got) return got.error();
            r.prefix_have += *got;
        }
        if (stream_payload_length(r.prefix) > kMaxStreamPayload) {
            logging::warn(kTarget, "QUIC reliable stream payload too large: {} bytes",
                          stream_payload_length(r.prefix));
            return ReadState::Ended;
        }
    }
    const std::size_t length = stream_payload_length(r.prefix);
    while (r.have < length) {
        const std::size_t room =
            std::min<std::size_t>(length - r.have, std::max(r.have, kFirstPayloadChunk));
        r.payload.resize(r.have + room);
        auto* at = reinterpret_cast<std::uint8_t*>(r.payload.data()) + r.have;
        auto got = read_into(std::span(at, room));
        if (!got) {
            r.payload.resize(r.have);
            return got.error();
        }
        r.have += *got;
        r.payload.resize(r.have);
    }
    return ReadState::Complete;
}

// The unidirectional streams of one connection being read, shared with the stall sweep. Used on
// the connection's strand only.
struct StreamReaders {
    explicit StreamReaders(const net::any_io_executor& executor) : sweep(executor) {}

    std::list<StreamReader> readers;   // oldest first
    std::deque<std::string> complete;  // payloads in the order their streams completed
    net::steady_timer sweep;
    bool session_over = false;
};

// Drops every stream that has stalled; ends with the session.
awaitable<void> drop_stalled_streams(std::shared_ptr<StreamReaders> shared) {
    for (;;) {
        shared->sweep.expires_after(kStallSweep);
        co_await shared->sweep.async_wait(net::as_tuple(net::use_awaitable));
        if (shared->session_over) co_return;
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(shared->readers, [now](const StreamReader& reader) {
            if (now - reader.last_progress < kStreamStallLimit) return false;
            logging::warn(kTarget, "QUIC reliable stream stalled for {}s, dropped after {} bytes",
                          kStreamStallLimit.count(), reader.received());
            return true;
        });
    }
}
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
          streams_(std::make_shared<StreamReaders>(executor)) {
        net::co_spawn(executor, drop_stalled_streams(streams_), [](std::exception_ptr) {});
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Every stream still being read is dropped with the session, so that none keeps the
    // connection alive after it.
    ~Session() {
        streams_->session_over = true;
        streams_->sweep.cancel();
        streams_->readers.clear();
    }

    awaitable<Status> run() {
        SourceNotifiers notifiers(feed_, connection_, doorbell_);
        for (;;) {
            if (auto end = co_await handle_first_ready()) co_return std::move(*end);
            if (handled_) continue;
            co_await doorbell_->wait();
            streams_due_ = true;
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

        if (streams_->complete.empty() && streams_due_) read_streams();
        if (!streams_->complete.empty()) {
            std::string payload = std::move(streams_->complete.front());
            streams_->complete.pop_front();
            if (co_await deliver(payload, Carrier::Stream)) co_return ok();
            co_return std::nullopt;
        }
        auto stream = connection_.try_accept_uni_stream();
        if (!stream) {
            const std::string& why = stream.error().message();
            logging::error(kTarget, "QUIC uni stream accept error: {}", why);
            co_return unexpected(Error("QUIC uni stream accept error: " + why));
        }
        if (*stream) {
            // Its message has usually arrived with it; only a stream that has not sent it all
            // yet joins the ones being read.
            StreamReader reader(std::move(**stream));
            if (!read_to_done(reader)) streams_->readers.push_back(std::move(reader));
            co_return std::nullopt;
        }

        handled_ = false;
        co_return std::nullopt;
    }

    // Moves what arrived on every stream being read.
    void read_streams() {
        streams_due_ = false;
        std::erase_if(streams_->readers,
                      [this](StreamReader& reader) { return read_to_done(reader); });
    }

    // Takes what arrived on the stream; true once the reader is done with, its message (when it
    // was read whole) in `complete`.
    bool read_to_done(StreamReader& reader) {
        switch (read_arrived(reader)) {
            case ReadState::Waiting:
                return false;
            case ReadState::Complete:
                streams_->complete.push_back(std::move(reader.payload));
                return true;
            case ReadState::Ended:
                return true;
        }
        return true;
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
    std::shared_ptr<StreamReaders> streams_;
    bool commands_open_ = true;  // until the queue reports closed
    bool handled_ = false;
    bool streams_due_ = false;  // something may have arrived on a stream being read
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
