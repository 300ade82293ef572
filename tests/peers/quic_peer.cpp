/*
 * Runs the scripted QUIC relay on a two-thread pool whose coroutines accept connections, read each
 * one's control stream line by line and record how it closed. They share a State, held by
 * shared_ptr, with the peer. The test-facing send calls run a coroutine on the pool with block_on
 * and return its bool, always acting on the latest accepted connection, which is read under the
 * mutex. Time limits come from racing each operation against a steady timer. In silent mode there
 * is no QUIC server, only a UDP socket whose receive loop counts packets.
 */
#include "peers/quic_peer.hpp"

#include <array>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/detail/core.hpp"
#include "quic/server.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::testing {

namespace net = boost::asio;
using net::awaitable;
using net::ip::udp;

// Held by the peer and by every coroutine it spawns, so tasks still running after the destructor's
// reset keep it alive. record, latest and stalled are guarded by mutex; server, silent and port
// are set in the constructor and only read afterwards.
struct QuicPeer::State {
    State(Options o, net::any_io_executor e) : options(std::move(o)), executor(std::move(e)) {}

    Options options;
    net::any_io_executor executor;
    std::optional<quic::Server> server;
    std::optional<udp::socket> silent;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    Record record;
    // Overwritten by each accepted connection, so the send calls target the newest one;
    // default-constructed until the first arrives.
    quic::Connection latest;
    // An index is the push order; taking a stream out leaves its slot in place, so the indexes of
    // later streams do not shift.
    std::vector<quic::SendStream> stalled;  // never finished

    // Runs f under the mutex, so f must not call anything else that takes it.
    template <class F>
    void update(F f) {
        std::lock_guard lock(mutex);
        f(record);
    }
    quic::Connection current() const {
        std::lock_guard lock(mutex);
        return latest;
    }
};

namespace {

// Only counts each datagram, so a client's handshake never gets an answer. It ends on the first
// receive error, such as the abort caused by the destructor closing the socket.
awaitable<void> drop_packets(std::shared_ptr<QuicPeer::State> state) {
    std::array<char, 2048> buffer{};
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await state->silent->async_receive_from(
            net::buffer(buffer), from, net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        state->update([](QuicPeer::Record& r) { ++r.packets; });
    }
}

awaitable<void> serve(std::shared_ptr<QuicPeer::State> state, quic::Connection connection) {
    {
        // Recorded before any stream is read, so a test sees the connection even when no control
        // stream follows.
        std::lock_guard lock(state->mutex);
        state->record.connected_at.push_back(std::chrono::steady_clock::now());
        state->latest = connection;
    }
    // Only the first bidirectional stream counts as control. If accepting it fails, the task goes
    // straight to waiting for the close.
    if (auto control = co_await connection.accept_bidi_stream()) {
        std::string pending;
        bool replied = false;
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            auto n = co_await control->recv.read_some(buffer);
            // A failed or zero-length read ends the loop; bytes after the last line feed are then
            // never recorded.
            if (!n || *n == 0) break;
            pending.append(reinterpret_cast<const char*>(buffer.data()), *n);
            // Takes every complete line in the buffer. For example, reading "a\nb" records "a" and
            // keeps "b" until a later read brings its line feed.
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                state->update([&](QuicPeer::Record& r) { r.lines.push_back(std::move(line)); });
                // The reply goes out once per connection, after the first complete line, however
                // many lines follow.
                if (!replied) {
                    replied = true;
                    std::string reply = state->options.auth_reply;
                    co_await control->send.write_all(std::move(reply));
                }
            }
        }
    }
    // The client never sends datagrams: this wakes only when the connection has ended.
    while (!connection.close_reason()) co_await connection.datagram_ready();
    // The loop above exits only when close_reason has a value.
    auto reason = *connection.close_reason();
    state->update([&](QuicPeer::Record& r) { r.closes.push_back(std::move(reason)); });
}

// Each connection gets its own detached serve task, so one long-lived control stream does not hold
// up accepting. An empty accept result ends the loop.
awaitable<void> accept_loop(std::shared_ptr<QuicPeer::State> state) {
    for (;;) {
        auto connection = co_await state->server->accept();
        if (!connection) co_return;
        runtime::spawn_detached(state->executor, serve(state, std::move(*connection)));
    }
}

// `operation`'s result, or nullopt when `limit` passed first.
template <class T>
awaitable<std::optional<T>> within(awaitable<T> operation, std::chrono::milliseconds limit) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    // The losing branch is cancelled, and the result is a variant: index 0 holds the operation's
    // T, index 1 the timer's. For example, a write still pending when a 60 s limit runs out gives
    // index 1, and so nullopt.
    auto first = co_await (std::move(operation) || timer.async_wait(net::use_awaitable));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

awaitable<bool> write_within(quic::SendStream stream, std::string bytes,
                             std::chrono::milliseconds limit) {
    const auto written = co_await within(stream.write_all(std::move(bytes)), limit);
    // Empty means the limit passed; false inside means write_all itself failed. The return value
    // ignores finish's result.
    if (!written || !*written) co_return false;
    // The client may stop the stream as soon as it has read its one message; the end of the
    // stream is then refused, but the message is there.
    (void)stream.finish();
    co_return true;
}

awaitable<bool> open_and_write(quic::Connection connection, std::string bytes,
                               std::chrono::milliseconds open_limit,
                               std::chrono::milliseconds write_limit) {
    auto stream = co_await within(connection.open_uni_stream(), open_limit);
    // Outer empty: the client granted no stream before open_limit. Inner false: the open failed.
    if (!stream || !*stream) co_return false;
    co_return co_await write_within(std::move(**stream), std::move(bytes), write_limit);
}

// The streams, opened one after the other; fewer when the client allows no further one within
// `limit`.
awaitable<std::vector<quic::SendStream>> open_streams(quic::Connection connection,
                                                      std::size_t count,
                                                      std::chrono::milliseconds limit) {
    std::vector<quic::SendStream> streams;
    // Streams are opened one at a time, so the size of the vector shows how many the client's
    // stream limit allowed before one open timed out.
    while (streams.size() < count) {
        auto stream = co_await within(connection.open_uni_stream(), limit);
        if (!stream || !*stream) break;
        streams.push_back(std::move(**stream));
    }
    co_return streams;
}

// Waits for a stream with no time limit, then resets it with code 0 before writing anything.
awaitable<bool> open_and_reset(quic::Connection connection) {
    auto stream = co_await connection.open_uni_stream();
    if (!stream) co_return false;
    stream->reset(0);
    co_return true;
}

awaitable<bool> open_and_stall(std::shared_ptr<QuicPeer::State> state, quic::Connection connection,
                               std::string bytes, std::chrono::milliseconds limit) {
    auto stream = co_await within(connection.open_uni_stream(), limit);
    if (!stream || !*stream) co_return false;
    // Unlike send_stream, this write has no time limit. The stream is then parked in stalled, so
    // it stays open and unfinished until it is completed or the destructor clears the list.
    if (!co_await (*stream)->write_all(std::move(bytes))) co_return false;
    std::lock_guard lock(state->mutex);
    state->stalled.push_back(std::move(**stream));
    co_return true;
}

awaitable<bool> complete_stalled(std::shared_ptr<QuicPeer::State> state, std::size_t index,
                                 std::string rest) {
    quic::SendStream stream;
    {
        std::lock_guard lock(state->mutex);
        if (index >= state->stalled.size()) co_return false;
        // Not put back, so the slot keeps a moved-from stream.
        stream = std::move(state->stalled[index]);
    }
    // Written with no time limit, and finished only if every byte was taken.
    if (!co_await stream.write_all(std::move(rest))) co_return false;
    (void)stream.finish();
    co_return true;
}

awaitable<bool> extend_stalled(std::shared_ptr<QuicPeer::State> state, std::size_t index,
                               std::string more, std::chrono::milliseconds limit) {
    quic::SendStream stream;
    {
        std::lock_guard lock(state->mutex);
        if (index >= state->stalled.size()) co_return false;
        stream = std::move(state->stalled[index]);
    }
    const auto written = co_await within(stream.write_all(std::move(more)), limit);
    const bool taken = written && *written;
    std::lock_guard lock(state->mutex);
    // Put back whether or not the write finished in time, so a later call can still extend or
    // complete the same index.
    state->stalled[index] = std::move(stream);
    co_return taken;
}

}  // namespace

// The pool is built first because State takes its executor; pool_ is declared before state_, so
// this order holds. Port 0 lets the OS pick a free port, which port() then reports.
QuicPeer::QuicPeer(Options options)
    : pool_(std::make_unique<runtime::ThreadPool>(2)),
      state_(std::make_shared<State>(std::move(options), pool_->get_executor())) {
    const udp::endpoint bind(net::ip::make_address_v4("127.0.0.1"), 0);
    if (state_->options.silent) {
        state_->silent.emplace(state_->executor, bind);
        state_->port = state_->silent->local_endpoint().port();
        runtime::spawn_detached(state_->executor, drop_packets(state_));
        // In silent mode no accept loop runs, so latest stays default and the send calls have no
        // connection to use.
        return;
    }
    auto server = quic::Server::start(
        state_->executor,
        {bind, state_->options.identity.cert_pem, state_->options.identity.key_pem, "tidelark-l2"});
    // A failed start throws, with the transport's error message.
    if (!server) throw std::runtime_error("quic peer: " + server.error().message());
    state_->server.emplace(std::move(*server));
    state_->port = state_->server->local_endpoint().port();
    runtime::spawn_detached(state_->executor, accept_loop(state_));
}

QuicPeer::~QuicPeer() {
    // Stopping the server ends accept_loop.
    if (state_->server) state_->server->stop();
    if (state_->silent) {
        auto& socket = *state_->silent;
        // The socket is closed on the pool's executor, where drop_packets uses it, and the
        // destructor waits for that to finish.
        net::post(state_->executor, net::use_future([&socket] {
                      boost::system::error_code ec;
                      socket.close(ec);
                  }))
            .wait();
    }
    {
        // Drops the peer's own handles to the latest connection and to the stalled streams, so
        // only running tasks still hold any.
        std::lock_guard lock(state_->mutex);
        state_->latest = quic::Connection();
        state_->stalled.clear();
    }
    // Tasks still running hold the state; they let go of it, and of what it drives, while the
    // pool drops them, before the pool's io_context goes.
    state_.reset();
    pool_.reset();
}

std::uint16_t QuicPeer::port() const {
    return state_->port;
}

std::string QuicPeer::url(std::string_view host) const {
    return "quic://" + std::string(host) + ":" + std::to_string(port());
}

QuicPeer::Record QuicPeer::record() const {
    // Returns a copy, so callers inspect it without holding the mutex.
    std::lock_guard lock(state_->mutex);
    return state_->record;
}

bool QuicPeer::wait(const std::function<bool(const Record&)>& condition,
                    std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls a fresh copy every 2 ms. The condition is checked at least once, even with a zero
    // limit.
    while (!condition(record())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool QuicPeer::send_datagram(std::string_view payload) {
    // The connection is copied under the lock and used outside it.
    const quic::Connection connection = state_->current();
    return static_cast<bool>(connection.send_datagram(payload));
}

bool QuicPeer::send_stream(std::string bytes, std::chrono::milliseconds open_limit,
                           std::chrono::milliseconds write_limit) {
    return runtime::block_on(
        *pool_, open_and_write(state_->current(), std::move(bytes), open_limit, write_limit));
}

bool QuicPeer::send_streams_together(std::vector<std::string> streams,
                                     std::chrono::milliseconds limit) {
    auto opened = runtime::block_on(*pool_, open_streams(state_->current(), streams.size(), limit));
    // All streams are opened before any byte is written, so a client limit below streams.size()
    // fails the call before anything is sent.
    if (opened.size() != streams.size()) return false;
    // Each written by a task of its own, so that the transport sends them side by side.
    std::vector<std::future<bool>> writes;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        // Each task runs on the pool's threads while this thread waits on the futures.
        writes.push_back(net::co_spawn(
            state_->executor, write_within(std::move(opened[i]), std::move(streams[i]), limit),
            net::use_future));
    }
    bool all = true;
    // get() comes first in the &&, so every future is waited on even after a false; with all
    // first, one failure would skip the rest.
    for (auto& write : writes) all = write.get() && all;
    return all;
}

bool QuicPeer::send_reset_stream() {
    return runtime::block_on(*pool_, open_and_reset(state_->current()));
}

bool QuicPeer::send_stalled_stream(std::string bytes, std::chrono::milliseconds limit) {
    return runtime::block_on(*pool_,
                             open_and_stall(state_, state_->current(), std::move(bytes), limit));
}

bool QuicPeer::complete_stalled_stream(std::size_t index, std::string rest) {
    return runtime::block_on(*pool_, complete_stalled(state_, index, std::move(rest)));
}

bool QuicPeer::extend_stalled_stream(std::size_t index, std::string more,
                                     std::chrono::milliseconds limit) {
    return runtime::block_on(*pool_, extend_stalled(state_, index, std::move(more), limit));
}

bool QuicPeer::close(std::uint64_t code, std::string_view reason) {
    const quic::Connection connection = state_->current();
    // False when the latest connection already has a close reason, so a second call does not close
    // it again.
    if (connection.close_reason()) return false;
    connection.close(code, reason);
    return true;
}

std::uint64_t QuicPeer::uni_streams_left() const {
    const quic::Connection connection = state_->current();
    // Reads ngtcp2's count directly, under the core's lock. It is 0 when there is no core or the
    // connection is closed.
    const auto& core = quic::detail::Access::core(connection);
    if (!core) return 0;
    quic::detail::Core::Lock lock(*core);
    if (core->phase == quic::detail::Phase::Closed) return 0;
    return ngtcp2_conn_get_streams_uni_left(core->conn);
}

// Most significant byte first. For example, a 300-byte payload gets 0x00 0x00 0x01 0x2C in front
// of it.
std::string length_prefixed(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    out.append(payload);
    return out;
}

}  // namespace ladderscope::testing
