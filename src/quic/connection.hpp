#pragma once

// QUIC connections (TLS 1.3, one ALPN id) driven by Boost.Asio: the client's connect and the
// handles shared with the server side.
//
//   auto pending = start_connect(executor, address, "relay.example", "tidelark-l2");
//   auto conn = co_await pending->handshake();        // race it against shutdown with ||
//   auto stream = co_await conn->open_bidi_stream();
//   co_await stream->send.write_all(std::move(line));
//
// A Connection is a cheap handle: copies share one connection, which lives while any handle,
// stream or pending operation does; dropping the last of them closes it with application error
// 0. Handles and streams may be used from any thread. Every waiting operation honours
// per-operation cancellation (operation_aborted), so it can take part in `||` of awaitable
// operators. Consuming operations (recv_datagram, accept_*, reads) take nothing once
// cancelled, but a consumer that loses a race in `||` in the same instant as data arrives may
// still have taken it: a loop that waits on several sources should wait with the *_ready
// operations, which consume nothing, and then take with the try_* ones.
//
// Once the connection has ended, by either side, close_reason() says why and every pending or
// later operation fails with an Error carrying the reason's message; data that had already
// arrived is still handed out first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "runtime/notifier.hpp"

namespace ladderscope::quic {

namespace detail {
class Core;
struct StreamState;
struct Access;
}  // namespace detail

struct CloseReason {
    enum class Kind {
        Local,     // close() on this side
        Peer,      // the peer closed the connection
        TimedOut,  // idle, or the handshake took too long
        Reset,     // the peer no longer knows the connection (stateless reset)
        Failed,    // a TLS, protocol or internal failure on this side
    };
    Kind kind = Kind::Failed;
    bool application = false;  // `code` is an application error code, else a transport one
    std::uint64_t code = 0;
    std::string reason;   // the reason phrase sent with the close
    std::string message;  // what the connection's failing operations say
};

// The sending half of a stream; one write at a time. Dropping it before finish() or reset()
// finishes it.
class SendStream {
  public:
    SendStream() = default;
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&& other) noexcept;
    ~SendStream();

    // Completes once the transport has taken every byte (not when the peer has them), waiting
    // while flow control or congestion holds it back. A cancelled write stays queued.
    boost::asio::awaitable<Status> write_all(std::string data) const;
    // Queues `data` and the end of the stream without waiting for the transport to take them.
    // They go out once the calling handler is done, sharing packets with whatever else it
    // queued: a burst of small messages, each on a stream of its own, fills packets.
    Status send_last(std::string data) const;
    // Ends the sending half after what was written.
    Status finish() const;
    // Abandons the sending half: unsent bytes are dropped and the peer learns `code`.
    void reset(std::uint64_t code) const;

  private:
    friend struct detail::Access;
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::StreamState> stream_;  // released before core_
    void release() noexcept;
};

// The receiving half of a stream; one read at a time. Dropping it before the end asks the peer
// to stop sending (application error 0). A stream the peer opened keeps its place in the
// peer's stream allowance until this handle is dropped, so the peer never has more streams open
// than this side announced, however they end; one dropped before anything of it arrived (an id
// the peer skipped, so far) gives its place back then, and whatever comes for it later is
// dropped.
class RecvStream {
  public:
    RecvStream() = default;
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&& other) noexcept;
    ~RecvStream();

    // Exactly `size` bytes; an error when the stream ends early, is reset or the connection is
    // lost. What it read before a failure or a cancellation is gone.
    boost::asio::awaitable<Expected<std::string, Error>> read_exact(std::size_t size) const;
    boost::asio::awaitable<Expected<std::uint8_t, Error>> read_byte() const;
    // What has arrived, up to into.size() bytes, waiting for at least one; 0 at the end of the
    // stream.
    boost::asio::awaitable<Expected<std::size_t, Error>> read_some(
        std::span<std::uint8_t> into) const;
    // read_some without the wait: nullopt while nothing has arrived and the stream goes on.
    Expected<std::optional<std::size_t>, Error> try_read_some(std::span<std::uint8_t> into) const;
    // When bytes, the end or a reset of the stream last arrived, whether read yet or not, or when
    // the peer, which had used all the room it was given on the stream, was given more; before
    // any of that, when the stream came into being. The connection's room never holds a stream
    // back: it goes back as bytes arrive, read or not.
    std::chrono::steady_clock::time_point last_arrival() const;
    // Stops reading: the peer is asked to stop sending with `code`, and what still comes is
    // dropped. The stream keeps its place until the handle is dropped.
    void stop(std::uint64_t code) const;

  private:
    friend struct detail::Access;
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::StreamState> stream_;  // released before core_
    void release() noexcept;
};

struct BidiStream {
    SendStream send;
    RecvStream recv;
};

class Connection {
  public:
    Connection() = default;  // no connection: every operation fails

    boost::asio::ip::udp::endpoint remote_endpoint() const;
    // Set once the connection has ended, by either side.
    std::optional<CloseReason> close_reason() const;
    // Sends CONNECTION_CLOSE with an application error and ends the connection at once; it
    // neither waits nor fails. Nothing happens when the connection has already ended.
    void close(std::uint64_t app_error_code, std::string_view reason) const;

    // Waits while the peer allows no further stream.
    boost::asio::awaitable<Expected<BidiStream, Error>> open_bidi_stream() const;
    boost::asio::awaitable<Expected<SendStream, Error>> open_uni_stream() const;

    // Streams the peer opened: bidirectional ones in the order they arrived, unidirectional ones
    // in the order of their ids. A peer's stream opens every lower one of its kind, so one whose
    // first bytes were overtaken by a later stream's is still handed out first; it may then have
    // nothing to read yet.
    boost::asio::awaitable<Expected<BidiStream, Error>> accept_bidi_stream() const;
    boost::asio::awaitable<Expected<RecvStream, Error>> accept_uni_stream() const;
    // Completes when a unidirectional stream is waiting or the connection has ended.
    boost::asio::awaitable<void> uni_stream_ready() const;
    // nullopt: nothing waiting yet.
    Expected<std::optional<RecvStream>, Error> try_accept_uni_stream() const;

    boost::asio::awaitable<Expected<std::string, Error>> recv_datagram() const;
    // Completes when a datagram is waiting or the connection has ended.
    boost::asio::awaitable<void> datagram_ready() const;
    Expected<std::optional<std::string>, Error> try_recv_datagram() const;
    // Queues one datagram; an error when the peer takes none or it cannot fit in one packet
    // (see max_datagram_size).
    Status send_datagram(std::string_view payload) const;
    // The largest datagram payload that fits in one packet now; 0 when the peer takes none.
    std::size_t max_datagram_size() const;

    // `notifier` (null: none) is told, on the thread that received it, of everything that a
    // try_* operation of this connection or of its peer's streams may now take, and of the end of
    // the connection: a loop over several sources can then wait on one thing only.
    void set_notifier(std::shared_ptr<runtime::ReadyNotifier> notifier) const;

  private:
    friend struct detail::Access;
    std::shared_ptr<detail::Core> core_;
};

class PendingHandshake {
  public:
    PendingHandshake(PendingHandshake&&) noexcept = default;
    PendingHandshake& operator=(PendingHandshake&&) noexcept = default;
    ~PendingHandshake();

    // The connection, or the transport's or the TLS library's reason why it failed. Dropping
    // the PendingHandshake instead (after cancelling this) abandons the attempt.
    boost::asio::awaitable<Expected<Connection, Error>> handshake() const;

  private:
    friend struct detail::Access;
    PendingHandshake() = default;
    std::shared_ptr<detail::Core> core_;
};

// Starts a connection from a UDP socket of its own, bound to "0.0.0.0:0" ("[::]:0" for an IPv6
// remote). The server's certificate must chain to a trusted root (the PEM file named by
// SSL_CERT_FILE when set, else the system's roots) and be valid for `server_name`: a DNS name,
// or the text of an IP address, matched against the certificate's IP addresses. The server
// must agree on `alpn`. Errors of the set-up are returned at once.
Expected<PendingHandshake, Error> start_connect(const boost::asio::any_io_executor& executor,
                                                const boost::asio::ip::udp::endpoint& remote,
                                                std::string server_name, std::string alpn);

}  // namespace ladderscope::quic
