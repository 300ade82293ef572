/*
 * The handle types here are thin holders of shared pointers to one Core and, for streams, one
 * StreamState. A stream's send and receive halves share that StreamState. Every operation takes
 * the core's mutex, reads or changes that state, and asks the core to flush now or soon, leaving
 * packet sending to the core. Operations that must wait park on one of the core's waiter lists
 * with a predicate, then recheck the state under the lock once woken. start_connect builds the
 * socket and core and returns a pending handle whose handshake() does the waiting. Dropping a
 * stream handle finishes or releases its side of the stream.
 */
#include "quic/connection.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "quic/detail/core.hpp"
#include "quic/url.hpp"

namespace ladderscope::quic {

namespace {

namespace net = boost::asio;
using detail::Core;
using detail::Phase;
using detail::StreamState;
using runtime::detail::throw_if_cancelled;

Error no_connection() {
    return Error("no QUIC connection");
}

Error no_stream() {
    return Error("no QUIC stream");
}

// Uses the recorded close reason's message when there is one, so every call failing on a closed
// connection reports the same cause.
Error ended(const Core& core) {
    return Error(core.close_reason ? core.close_reason->message : "connection closed");
}

// Why a write cannot go on; nullopt while it can.
std::optional<Error> send_failure(const Core& core, const StreamState& s) {
    // The checks run in this order, so a closed connection wins over a reset, and a reset wins
    // over a recorded library error.
    if (core.phase == Phase::Closed) return ended(core);
    if (s.tx_reset) return Error("stream was reset");
    if (s.tx_error) return Error(*s.tx_error);
    // Nothing written to a stream the library has forgotten would ever go out.
    if (s.closed && s.has_tx) return Error("stream closed");
    return std::nullopt;
}

// True whenever a waiting reader must look again, not only when bytes are there. An end, a reset,
// a stop or a closed connection also makes it true, so the read can return.
bool readable(const Core& core, const StreamState& s) {
    return s.rx_available() > 0 || s.rx_fin || s.rx_reset || s.rx_released ||
           core.phase == Phase::Closed;
}

// Why a read with nothing left to take ends; nullopt at the stream's clean end.
std::optional<Error> read_failure(const Core& core, const StreamState& s) {
    // A peer reset is reported even when the FIN was also seen. After that a FIN is the clean end,
    // and callers turn it into 0 bytes rather than an error.
    if (s.rx_reset) {
        return Error("stream reset by peer with error code " + std::to_string(*s.rx_reset));
    }
    if (s.rx_fin) return std::nullopt;
    if (s.rx_released) return Error("stream was stopped");
    return ended(core);
}

// Moves up to `size` bytes out of the stream and gives their credit back.
std::size_t take(Core& core, StreamState& s, std::uint8_t* into, std::size_t size) {
    // For example, with 100 bytes asked and 30 unread, n is 30, so a read never takes more than is
    // buffered.
    const std::size_t n = std::min(size, s.rx_available());
    std::memcpy(into, s.rx.data() + s.rx_pos, n);
    s.rx_pos += n;
    if (s.rx_pos == s.rx.size()) {
        s.clear_rx();
    } else if (s.rx_pos >= 64 * 1024 && s.rx_pos * 2 >= s.rx.size()) {
        s.rx.erase(0, s.rx_pos);
        s.rx_pos = 0;
    }
    core.give_credit(s, n);
    // The credit goes out with whatever else the reading handler frees.
    core.flush_soon();
    return n;
}

net::awaitable<void> wait_readable(const std::shared_ptr<Core>& core,
                                   const std::shared_ptr<StreamState>& s) {
    // Waits on this stream's reader list until readable is true. That includes every kind of
    // ending, so the caller must still check what it found.
    co_await detail::park(core, core->mutex, s, s->readers, nullptr,
                          [&] { return readable(*core, *s); });
}

template <class Queue>
bool queued_or_ended(const Core& core, const Queue& queue) {
    // Closing counts as ready, so waiters on an incoming queue end once the connection is gone
    // instead of waiting forever.
    return !queue.empty() || core.phase == Phase::Closed;
}

}  // namespace

// ---- handles ----------------------------------------------------------------------------------

namespace detail {

// These factories fill the private pointers of a default-constructed handle. A handle without a
// core fails or does nothing on each call.
Connection Access::connection(std::shared_ptr<Core> core) {
    Connection c;
    c.core_ = std::move(core);
    return c;
}

SendStream Access::send_stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> stream) {
    SendStream s;
    s.core_ = std::move(core);
    s.stream_ = std::move(stream);
    return s;
}

RecvStream Access::recv_stream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> stream) {
    RecvStream s;
    s.core_ = std::move(core);
    s.stream_ = std::move(stream);
    return s;
}

PendingHandshake Access::pending(std::shared_ptr<Core> core) {
    PendingHandshake p;
    p.core_ = std::move(core);
    return p;
}

}  // namespace detail

// ---- SendStream -------------------------------------------------------------------------------

SendStream& SendStream::operator=(SendStream&& other) noexcept {
    // Self-assignment is skipped, since release would otherwise finish this very stream. The old
    // stream is finished before the new one is taken over.
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

SendStream::~SendStream() {
    release();
}

// Dropping a send handle ends a healthy stream with a FIN, unless one was already asked for or the
// stream is closed. Failed or reset streams are left as they are.
void SendStream::release() noexcept {
    if (!core_) return;
    {
        Core::Lock lock(*core_);
        auto& s = *stream_;
        if (!s.fin_wanted && !send_failure(*core_, s) && !s.closed) {
            s.fin_wanted = true;
            core_->queue_for_sending(stream_);
            core_->flush();
        }
    }
    // The pointers are reset only after the lock's block closes, so the lock never outlives a core
    // that this handle may have been the last owner of.
    stream_.reset();
    core_.reset();
}

namespace {

// Why nothing more can be written to the stream; nullopt while it can.
std::optional<Error> write_failure(const Core& core, const StreamState& s) {
    // Adds to send_failure the rule that a stream with a FIN already queued takes no more data.
    // finish skips this check, so it may be called again.
    if (auto failure = send_failure(core, s)) return failure;
    if (s.fin_wanted) return Error("stream already finished");
    return std::nullopt;
}

// Queues `data`, and the end of the stream after it when `last`, for the library (mutex held).
void enqueue(Core& core, const std::shared_ptr<StreamState>& s, std::string data, bool last) {
    // tx_end counts every byte ever queued on the stream, and write_all waits on that offset. An
    // empty piece only sets the FIN flag. fin_wanted is false on entry because write_failure
    // rejects a finished stream.
    s->tx_end += data.size();
    if (!data.empty()) s->tx.push_back(std::move(data));
    s->fin_wanted = last;
    core.queue_for_sending(s);
}

}  // namespace

net::awaitable<Status> SendStream::write_all(std::string data) const {
    // Local copies of the pointers keep core and stream alive for the whole coroutine, even if
    // this handle is moved from or destroyed while it waits.
    auto core = core_;
    auto s = stream_;
    if (!core) co_return unexpected(no_stream());
    std::uint64_t end = 0;
    {
        Core::Lock lock(*core);
        if (auto failure = write_failure(*core, *s)) co_return unexpected(std::move(*failure));
        if (data.empty()) co_return ok();
        enqueue(*core, s, std::move(data), false);
        // end is the offset just past this write's last byte. With 1000 bytes queued before and
        // 500 added, end is 1500, and the wait ends once tx_taken reaches 1500.
        end = s->tx_end;
        core->flush();
    }
    // The lock is dropped before parking. The wait ends when the library has taken the bytes or
    // the stream can no longer send.
    co_await detail::park(core, core->mutex, s, s->writers, &end,
                          [&] { return s->tx_taken >= end || send_failure(*core, *s); });
    Core::Lock lock(*core);
    // Checked again under the lock. Bytes fully taken count as success even if the stream failed
    // afterwards; otherwise the wait ended on a send failure, which is returned.
    if (s->tx_taken >= end) co_return ok();
    co_return unexpected(*send_failure(*core, *s));
}

// Queues the data with the FIN and returns without waiting for the library to take it. Empty data
// only ends the stream.
Status SendStream::send_last(std::string data) const {
    if (!core_) return unexpected(no_stream());
    Core::Lock lock(*core_);
    if (auto failure = write_failure(*core_, *stream_)) return unexpected(std::move(*failure));
    enqueue(*core_, stream_, std::move(data), true);
    core_->flush_soon();
    return ok();
}

Status SendStream::finish() const {
    if (!core_) return unexpected(no_stream());
    Core::Lock lock(*core_);
    if (auto failure = send_failure(*core_, *stream_)) return unexpected(std::move(*failure));
    // A second finish, or one after send_last, changes nothing and still reports success.
    if (!stream_->fin_wanted) {
        stream_->fin_wanted = true;
        core_->queue_for_sending(stream_);
        core_->flush();
    }
    return ok();
}

void SendStream::reset(std::uint64_t code) const {
    if (!core_) return;
    Core::Lock lock(*core_);
    auto& s = *stream_;
    // Only the first reset acts; later calls return at once.
    if (s.tx_reset) return;
    s.tx_reset = true;
    // Writers are woken before the library is told. A pending write_all therefore returns the
    // reset error even when the connection or stream is already closed and no shutdown goes out.
    core_->wake_all(s.writers);
    if (core_->phase == Phase::Closed || s.closed) return;
    ngtcp2_conn_shutdown_stream_write(core_->conn, 0, s.id, code);
    core_->flush();
}

// ---- RecvStream -------------------------------------------------------------------------------

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

RecvStream::~RecvStream() {
    release();
}

void RecvStream::release() noexcept {
    if (!core_) return;
    {
        Core::Lock lock(*core_);
        core_->release_rx(*stream_);
    }
    stream_.reset();
    core_.reset();
}

net::awaitable<Expected<std::size_t, Error>> RecvStream::read_some(
    std::span<std::uint8_t> into) const {
    auto core = core_;
    auto s = stream_;
    if (!core) co_return unexpected(no_stream());
    // An empty buffer returns 0 at once without waiting, the same value a clean end of stream
    // gives.
    if (into.empty()) co_return std::size_t{0};
    for (;;) {
        co_await wait_readable(core, s);
        // Cancellation is checked after every wake and before any bytes are taken, so a cancelled
        // read consumes nothing.
        throw_if_cancelled(co_await net::this_coro::cancellation_state);
        Core::Lock lock(*core);
        if (s->rx_available() > 0) co_return take(*core, *s, into.data(), into.size());
        // The state may have changed between the wake and this lock, so the wait starts over.
        if (!readable(*core, *s)) continue;
        if (auto failure = read_failure(*core, *s)) co_return unexpected(std::move(*failure));
        // A clean FIN with nothing left reads as 0 bytes.
        co_return std::size_t{0};
    }
}

// Never waits. An empty optional means nothing can be read yet, 0 means the clean end, and a
// failure comes back as an error.
Expected<std::optional<std::size_t>, Error> RecvStream::try_read_some(
    std::span<std::uint8_t> into) const {
    if (!core_) return unexpected(no_stream());
    if (into.empty()) return std::optional<std::size_t>(0);
    Core::Lock lock(*core_);
    auto& s = *stream_;
    if (s.rx_available() > 0)
        return std::optional<std::size_t>(take(*core_, s, into.data(), into.size()));
    if (!readable(*core_, s)) return std::optional<std::size_t>();
    if (auto failure = read_failure(*core_, s)) return unexpected(std::move(*failure));
    return std::optional<std::size_t>(0);
}

std::chrono::steady_clock::time_point RecvStream::last_arrival() const {
    // Without a stream, the default time_point is returned.
    if (!core_) return {};
    Core::Lock lock(*core_);
    return stream_->last_arrival;
}

net::awaitable<Expected<std::string, Error>> RecvStream::read_exact(std::size_t size) const {
    auto core = core_;
    auto s = stream_;
    if (!core) co_return unexpected(no_stream());
    // A size of 0 returns an empty string without waiting. Otherwise the loop fills out in place
    // with whatever each wake makes available.
    std::string out(size, '\0');
    std::size_t have = 0;
    while (have < size) {
        co_await wait_readable(core, s);
        throw_if_cancelled(co_await net::this_coro::cancellation_state);
        Core::Lock lock(*core);
        if (s->rx_available() > 0) {
            have +=
                take(*core, *s, reinterpret_cast<std::uint8_t*>(out.data()) + have, size - have);
            continue;
        }
        if (!readable(*core, *s)) continue;
        if (auto failure = read_failure(*core, *s)) co_return unexpected(std::move(*failure));
        // A clean FIN before the buffer is full is still an error here. For example, 3 bytes read
        // of 8 gives "stream finished early (3 of 8 bytes)".
        co_return unexpected(Error("stream finished early (" + std::to_string(have) + " of " +
                                   std::to_string(size) + " bytes)"));
    }
    co_return out;
}

net::awaitable<Expected<std::uint8_t, Error>> RecvStream::read_byte() const {
    const std::size_t one = 1;
    // Any failure of the one-byte read comes back as an error, including a clean end.
    auto byte = co_await read_exact(one);
    if (!byte) co_return unexpected(byte.error());
    co_return static_cast<std::uint8_t>(byte.value()[0]);
}

void RecvStream::stop(std::uint64_t code) const {
    if (!core_) return;
    Core::Lock lock(*core_);
    core_->stop_rx(*stream_, code);
}

// ---- Connection -------------------------------------------------------------------------------

net::ip::udp::endpoint Connection::remote_endpoint() const {
    // With no core, the default unspecified endpoint is returned.
    return core_ ? core_->remote : net::ip::udp::endpoint();
}

std::optional<CloseReason> Connection::close_reason() const {
    if (!core_) return std::nullopt;
    Core::Lock lock(*core_);
    return core_->close_reason;
}

void Connection::close(std::uint64_t app_error_code, std::string_view reason) const {
    if (!core_) return;
    Core::Lock lock(*core_);
    core_->close_locally(app_error_code, reason);
}

namespace {

// Opens a stream of our own, waiting while the peer allows none.
net::awaitable<Expected<std::shared_ptr<StreamState>, Error>> open_stream(
    std::shared_ptr<Core> core, bool bidi) {
    for (;;) {
        {
            Core::Lock lock(*core);
            // Checked on every pass, so a close during the wait ends the call with the close
            // reason.
            if (core->phase == Phase::Closed) co_return unexpected(ended(*core));
            std::int64_t id = 0;
            const int rv = bidi ? ngtcp2_conn_open_bidi_stream(core->conn, &id, nullptr)
                                : ngtcp2_conn_open_uni_stream(core->conn, &id, nullptr);
            // On success the id is registered with the core, and its new state is returned.
            if (rv == 0) co_return core->add_local_stream(id, bidi);
            // Only a stream limit is worth waiting for. Any other error from the library fails the
            // call with its text.
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                co_return unexpected(
                    Error(std::string("cannot open stream: ") + ngtcp2_strerror(rv)));
            }
        }
        // Parks on the core's open list until the peer allows another stream of this kind or the
        // connection closes. The loop then tries the open again and may park again if it is still
        // blocked.
        co_await detail::park(core, core->mutex, core, core->open_waiters, nullptr, [&] {
            if (core->phase == Phase::Closed) return true;
            return (bidi ? ngtcp2_conn_get_streams_bidi_left(core->conn)
                         : ngtcp2_conn_get_streams_uni_left(core->conn)) > 0;
        });
    }
}

// Takes the next stream the peer opened; nullopt when none is waiting and the connection is
// still up.
Expected<std::optional<std::shared_ptr<StreamState>>, Error> take_incoming(
    Core& core, std::deque<std::shared_ptr<StreamState>>& queue) {
    Core::Lock lock(core);
    // Queued streams are handed out even after the connection has closed. The close error comes
    // only once the queue is empty.
    if (!queue.empty()) {
        auto s = std::move(queue.front());
        queue.pop_front();
        return std::optional<std::shared_ptr<StreamState>>(std::move(s));
    }
    if (core.phase == Phase::Closed) return unexpected(ended(core));
    return std::optional<std::shared_ptr<StreamState>>();
}

net::awaitable<Expected<std::shared_ptr<StreamState>, Error>> accept_stream(
    std::shared_ptr<Core> core, bool bidi) {
    // These references into the core stay valid for the whole loop, because core keeps the Core
    // alive.
    auto& queue = bidi ? core->incoming_bidi : core->incoming_uni;
    auto& waiters = bidi ? core->bidi_waiters : core->uni_waiters;
    for (;;) {
        co_await detail::park(core, core->mutex, core, waiters, nullptr,
                              [&] { return queued_or_ended(*core, queue); });
        throw_if_cancelled(co_await net::this_coro::cancellation_state);
        auto taken = take_incoming(*core, queue);
        if (!taken) co_return unexpected(taken.error());
        // An empty result after a wake means the queue emptied again before this lock, so the wait
        // repeats.
        if (*taken) co_return std::move(**taken);
    }
}

}  // namespace

net::awaitable<Expected<BidiStream, Error>> Connection::open_bidi_stream() const {
    auto core = core_;
    if (!core) co_return unexpected(no_connection());
    const bool bidi = true;
    auto s = co_await open_stream(core, bidi);
    if (!s) co_return unexpected(s.error());
    // Both halves are built on the same StreamState, so the send half can finish and the receive
    // half can release independently.
    co_return BidiStream{detail::Access::send_stream(core, *s),
                         detail::Access::recv_stream(core, *s)};
}

net::awaitable<Expected<SendStream, Error>> Connection::open_uni_stream() const {
    auto core = core_;
    if (!core) co_return unexpected(no_connection());
    const bool bidi = false;
    auto s = co_await open_stream(core, bidi);
    if (!s) co_return unexpected(s.error());
    co_return detail::Access::send_stream(core, std::move(*s));
}

net::awaitable<Expected<BidiStream, Error>> Connection::accept_bidi_stream() const {
    auto core = core_;
    if (!core) co_return unexpected(no_connection());
    const bool bidi = true;
    auto s = co_await accept_stream(core, bidi);
    if (!s) co_return unexpected(s.error());
    co_return BidiStream{detail::Access::send_stream(core, *s),
                         detail::Access::recv_stream(core, *s)};
}

net::awaitable<Expected<RecvStream, Error>> Connection::accept_uni_stream() const {
    auto core = core_;
    if (!core) co_return unexpected(no_connection());
    const bool bidi = false;
    auto s = co_await accept_stream(core, bidi);
    if (!s) co_return unexpected(s.error());
    co_return detail::Access::recv_stream(core, std::move(*s));
}

// Waits without taking anything, and also returns on close without reporting it.
// try_accept_uni_stream then takes the stream or gives the close error.
net::awaitable<void> Connection::uni_stream_ready() const {
    auto core = core_;
    if (!core) co_return;
    co_await detail::park(core, core->mutex, core, core->uni_waiters, nullptr,
                          [&] { return queued_or_ended(*core, core->incoming_uni); });
}

Expected<std::optional<RecvStream>, Error> Connection::try_accept_uni_stream() const {
    if (!core_) return unexpected(no_connection());
    auto taken = take_incoming(*core_, core_->incoming_uni);
    if (!taken) return unexpected(taken.error());
    if (!*taken) return std::optional<RecvStream>();
    return std::optional<RecvStream>(detail::Access::recv_stream(core_, std::move(**taken)));
}

namespace {

// datagram_bytes tracks the bytes still queued, so it drops by each payload handed out. As with
// streams, queued datagrams are delivered before the close error.
Expected<std::optional<std::string>, Error> take_datagram(Core& core) {
    Core::Lock lock(core);
    if (!core.datagrams.empty()) {
        std::string payload = std::move(core.datagrams.front());
        core.datagrams.pop_front();
        core.datagram_bytes -= payload.size();
        return std::optional<std::string>(std::move(payload));
    }
    if (core.phase == Phase::Closed) return unexpected(ended(core));
    return std::optional<std::string>();
}

}  // namespace

net::awaitable<Expected<std::string, Error>> Connection::recv_datagram() const {
    auto core = core_;
    if (!core) co_return unexpected(no_connection());
    for (;;) {
        co_await detail::park(core, core->mutex, core, core->datagram_waiters, nullptr,
                              [&] { return queued_or_ended(*core, core->datagrams); });
        throw_if_cancelled(co_await net::this_coro::cancellation_state);
        auto taken = take_datagram(*core);
        if (!taken) co_return unexpected(taken.error());
        if (*taken) co_return std::move(**taken);
    }
}

net::awaitable<void> Connection::datagram_ready() const {
    auto core = core_;
    if (!core) co_return;
    co_await detail::park(core, core->mutex, core, core->datagram_waiters, nullptr,
                          [&] { return queued_or_ended(*core, core->datagrams); });
}

Expected<std::optional<std::string>, Error> Connection::try_recv_datagram() const {
    if (!core_) return unexpected(no_connection());
    return take_datagram(*core_);
}

Status Connection::send_datagram(std::string_view payload) const {
    if (!core_) return unexpected(no_connection());
    Core::Lock lock(*core_);
    if (core_->phase == Phase::Closed) return unexpected(ended(*core_));
    // A limit of 0 means the peer accepts no datagrams. Bigger payloads are refused, not split.
    const std::size_t limit = core_->max_datagram_size();
    if (limit == 0) return unexpected(Error("the peer does not accept datagrams"));
    if (payload.size() > limit) {
        return unexpected(Error("datagram of " + std::to_string(payload.size()) +
                                " bytes does not fit in one packet (at most " +
                                std::to_string(limit) + " bytes)"));
    }
    core_->datagrams_out.emplace_back(payload);
    core_->datagram_out_bytes += payload.size();
    // The oldest datagrams are dropped while the queued bytes exceed kDatagramBuffer, but the
    // newest one always stays, even when it alone is over that size. A call can therefore succeed
    // while its datagram is later dropped by another send.
    while (core_->datagram_out_bytes > detail::kDatagramBuffer && core_->datagrams_out.size() > 1) {
        core_->datagram_out_bytes -= core_->datagrams_out.front().size();
        core_->datagrams_out.pop_front();
    }
    // Sent once the calling handler is done, with whatever else it queued.
    core_->flush_soon();
    return ok();
}

void Connection::set_notifier(std::shared_ptr<runtime::ReadyNotifier> notifier) const {
    if (!core_) return;
    std::shared_ptr<runtime::ReadyNotifier> previous;  // released after the lock
    // Declared after previous, so this lock is released first when the function returns, and the
    // old notifier goes without the core's mutex held.
    Core::Lock lock(*core_);
    previous = std::exchange(core_->notifier, std::move(notifier));
}

std::size_t Connection::max_datagram_size() const {
    // No connection gives 0, the same as a peer that accepts no datagrams.
    if (!core_) return 0;
    Core::Lock lock(*core_);
    return core_->max_datagram_size();
}

// ---- connecting -------------------------------------------------------------------------------

PendingHandshake::~PendingHandshake() = default;

net::awaitable<Expected<Connection, Error>> PendingHandshake::handshake() const {
    auto core = core_;
    if (!core) co_return unexpected(no_connection());
    // Waits only for the phase to leave Handshaking; the outcome is read afterwards.
    co_await detail::park(core, core->mutex, core, core->handshake_waiters, nullptr,
                          [&] { return core->phase != Phase::Handshaking; });
    {
        Core::Lock lock(*core);
        // Leaving that phase without handshake_done means the connection closed during the
        // handshake, and that is reported with its close reason.
        if (!core->handshake_done) co_return unexpected(ended(*core));
    }
    // The pending handle keeps its own pointer. Awaiting handshake() again returns at once with
    // another Connection to the same core.
    co_return detail::Access::connection(std::move(core));
}

Expected<PendingHandshake, Error> start_connect(const net::any_io_executor& executor,
                                                const net::ip::udp::endpoint& remote,
                                                std::string server_name, std::string alpn) {
    // Port 0 or an unspecified address cannot be a destination, and either is refused before any
    // TLS setup.
    if (remote.port() == 0 || remote.address().is_unspecified()) {
        return unexpected(Error("invalid remote address: " + remote.address().to_string() + ":" +
                                std::to_string(remote.port())));
    }
    // Credentials are built first, then a TLS session for server_name and alpn. The first failure
    // is returned as it is.
    auto credentials = detail::client_credentials();
    if (!credentials) return unexpected(credentials.error());
    auto tls = detail::client_session(std::move(credentials.value()), server_name, alpn);
    if (!tls) return unexpected(tls.error());

    // The socket's family follows the remote's: an IPv4 socket cannot reach an IPv6 address.
    const std::string local_text = remote.address().is_v6() ? "[::]:0" : "0.0.0.0:0";
    // Port 0 lets the operating system pick the local port.
    const auto local = parse_socket_address(local_text);
    if (!local) return unexpected(Error("invalid local address " + local_text));
    // The socket and the endpoint run on one strand of the given executor, so their handlers never
    // run at the same time.
    auto strand = net::make_strand(executor);
    net::ip::udp::socket socket(strand);
    boost::system::error_code ec;
    socket.open(local->protocol(), ec);
    // Each step runs only if the one before succeeded, so ec holds the first failure.
    if (!ec) socket.bind(*local, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
        return unexpected(Error("cannot bind UDP socket to " + local_text + ": " + ec.message()));
    }
    auto endpoint =
        std::make_shared<detail::Endpoint>(detail::Strand(std::move(strand)), std::move(socket));
    auto core = Core::client(endpoint, remote, std::move(tls.value()), std::move(alpn));
    if (!core) {
        // The socket is closed before the core's error is returned.
        endpoint->close();
        return unexpected(core.error());
    }
    // Nothing waits here; the caller awaits handshake() on the returned handle.
    core.value()->start_client();
    return detail::Access::pending(std::move(core.value()));
}

}  // namespace ladderscope::quic
