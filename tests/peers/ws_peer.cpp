/*
 * Serves WebSocket clients on a loopback port, with every coroutine running on one io_context
 * thread. accept_loop does one of three things with each accepted socket: it parks the socket when
 * stalling, or it wraps the socket in a StreamSession over plain TCP or over TLS. The session
 * reads the HTTP upgrade, accepts it and then reads frames into the shared Record. The latest
 * session to finish its upgrade becomes State::current. The send methods reach that session from
 * the test thread by spawning the write onto the io thread and blocking on a future. State::mutex
 * guards the record, current, the session list and the stalled sockets.
 */
#include "peers/ws_peer.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ladderscope::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::awaitable;
using net::ip::tcp;

namespace {

// Each await yields an (error_code, results...) tuple instead of throwing, so every failure is
// checked as a value where it happens.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// What the test thread asks a session to send; Close ignores the data and sends a close frame with
// the normal status.
enum class Out { Text, Binary, Ping, Close };

// Hides whether the stream below is plain or TLS, so current and sessions can hold either kind
// through one pointer type.
struct Session {
    virtual ~Session() = default;
    virtual awaitable<bool> write(Out kind, std::string data) = 0;
    virtual void drop() = 0;
};

}  // namespace

// WsPeer owns it alone; coroutines hold a raw pointer or reference to it, which stays valid
// because the destructor stops and joins the io thread before the state is freed.
struct WsPeer::State {
    net::io_context io;
    tcp::acceptor acceptor{io};
    // Set only when Options::tls is given; it decides both whether accepted sockets get a TLS
    // handshake and which scheme url() returns.
    std::optional<ssl::context> tls;
    bool stall = false;
    std::thread thread;

    mutable std::mutex mutex;
    Record record;
    // The session that most recently finished its upgrade; each new upgrade replaces it, and it is
    // not cleared when that session's reading ends.
    std::shared_ptr<Session> current;
    // Weak pointers, so this list never keeps an ended session alive; the destructor drops
    // whichever sessions still exist. Entries are only ever added.
    std::vector<std::weak_ptr<Session>> sessions;
    // Accepted sockets that are held open and never read, so a client's handshake hangs until the
    // destructor clears them.
    std::vector<tcp::socket> stalled;

    template <class F>
    void update(F f) {
        std::lock_guard lock(mutex);
        f(record);
    }
};

namespace {

// Next is the layer under the WebSocket, either tcp::socket or ssl_stream over one; run takes
// shared_from_this so the reading coroutine keeps its session alive.
template <class Next>
struct StreamSession final : Session, std::enable_shared_from_this<StreamSession<Next>> {
    template <class... A>
    explicit StreamSession(WsPeer::State& s, A&&... a) : state(s), ws(std::forward<A>(a)...) {}

    awaitable<bool> write(Out kind, std::string data) override {
        error_code ec;
        if (kind == Out::Text || kind == Out::Binary) {
            // Sets the opcode of the message written next, so one stream can send both text and
            // binary frames.
            ws.text(kind == Out::Text);
            auto [e, n] = co_await ws.async_write(net::buffer(data), kTuple);
            ec = e;
        } else if (kind == Out::Ping) {
            auto [e] =
                co_await ws.async_ping(websocket::ping_data(data.data(), data.size()), kTuple);
            ec = e;
        } else {
            // This await completes only once the close handshake is over, which is what close()
            // promises.
            auto [e] = co_await ws.async_close(websocket::close_code::normal, kTuple);
            ec = e;
        }
        co_return !ec;
    }
    // Closing the lowest layer, the TCP socket, ends the connection with no close frame and makes
    // the pending read fail.
    void drop() override {
        error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }

    awaitable<void> run(beast::flat_buffer buffer, http::request<http::string_body> request) {
        auto self = this->shared_from_this();
        // Pongs come through the control callback while async_read is waiting, not as read
        // results; the callback runs on the io thread and locks through update.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong)
                state.update([&](WsPeer::Record& r) { r.pongs.emplace_back(payload); });
        });
        // The upgrade request has already been read off the stream by serve or serve_tls, so it is
        // passed in rather than read again.
        auto [accept_ec] = co_await ws.async_accept(request, kTuple);
        if (accept_ec) co_return;
        {
            // Counting the upgrade and making this session current happen only after the accept
            // succeeds, so a failed handshake shows up in tcp_accepts alone.
            std::lock_guard lock(state.mutex);
            state.record.upgrades++;
            state.record.targets.emplace_back(request.target());
            state.current = self;
        }
        for (;;) {
            // Cleared on each pass so that each recorded text holds exactly one message.
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, kTuple);
            if (ec) {
                std::lock_guard lock(state.mutex);
                // closed means the client sent a close frame and the close handshake completed;
                // other errors, such as a dropped socket, only raise ended. close_frame_was_bare
                // can only go from true to false, so a single close that carries a code keeps it
                // false.
                if (ec == websocket::error::closed) {
                    state.record.close_frames++;
                    if (ws.reason().code != websocket::close_code::none)
                        state.record.close_frame_was_bare = false;
                }
                state.record.ended++;
                break;
            }
            // Binary messages are read but not recorded.
            if (ws.got_text())
                state.update([&](WsPeer::Record& r) {
                    r.texts.push_back(beast::buffers_to_string(buffer.data()));
                });
        }
    }

    WsPeer::State& state;
    websocket::stream<Next> ws;
};

// Plain path: reads the upgrade request from the raw socket and passes the buffer on, because it
// may hold bytes read past the request.
template <class Next>
awaitable<void> serve(std::shared_ptr<StreamSession<Next>> session) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(session->ws.next_layer(), buffer, request, kTuple);
    if (ec) co_return;
    co_await session->run(std::move(buffer), std::move(request));
}

// The TLS session is listed before its handshake, so the destructor can drop it even while the
// handshake or the request read is still pending.
awaitable<void> serve_tls(WsPeer::State* state, tcp::socket socket) {
    auto session = std::make_shared<StreamSession<beast::ssl_stream<tcp::socket>>>(
        *state, std::move(socket), *state->tls);
    state->update([&](WsPeer::Record&) { state->sessions.push_back(session); });
    auto [ec] = co_await session->ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_ec, n] =
        co_await http::async_read(session->ws.next_layer(), buffer, request, kTuple);
    if (read_ec) co_return;
    co_await session->run(std::move(buffer), std::move(request));
}

// Ends once the destructor closes the acceptor and the accept fails; every socket is counted
// before its path is chosen.
awaitable<void> accept_loop(WsPeer::State* state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(kTuple);
        if (ec) co_return;
        state->update([](WsPeer::Record& r) { r.tcp_accepts++; });
        if (state->stall) {
            std::lock_guard lock(state->mutex);
            state->stalled.push_back(std::move(socket));
        } else if (state->tls) {
            net::co_spawn(state->io, serve_tls(state, std::move(socket)), net::detached);
        } else {
            auto session = std::make_shared<StreamSession<tcp::socket>>(*state, std::move(socket));
            state->update([&](WsPeer::Record&) { state->sessions.push_back(session); });
            net::co_spawn(state->io, serve(std::move(session)), net::detached);
        }
    }
}

// The coroutine holds its own shared_ptr, so the session outlives the write even if current is
// replaced while the write is in flight.
awaitable<bool> write_on(std::shared_ptr<Session> session, Out kind, std::string data) {
    co_return co_await session->write(kind, std::move(data));
}

}  // namespace

// Everything here is set before the io thread starts, so none of it needs the mutex.
WsPeer::WsPeer(Options options) : state_(std::make_unique<State>()) {
    state_->stall = options.stall_handshake;
    if (options.tls) {
        state_->tls.emplace(ssl::context::tls_server);
        state_->tls->use_certificate_chain(
            net::buffer(options.tls->cert_pem.data(), options.tls->cert_pem.size()));
        state_->tls->use_private_key(
            net::buffer(options.tls->key_pem.data(), options.tls->key_pem.size()),
            ssl::context::pem);
    }
    // Port 0 lets the OS pick a free port; port() reads it back from the acceptor.
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(net::socket_base::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    net::co_spawn(state_->io, accept_loop(state_.get()), net::detached);
    // The only thread that runs io, so every coroutine and posted handler runs on it in turn.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

WsPeer::~WsPeer() {
    // Every connection ends with the peer, so a client sees it go.
    net::post(state_->io, net::use_future([state = state_.get()] {
                  error_code ignored;
                  state->acceptor.close(ignored);
                  std::lock_guard lock(state->mutex);
                  for (auto& weak : state->sessions)
                      if (auto session = weak.lock()) session->drop();
                  state->stalled.clear();
                  state->current.reset();
              }))
        .get();
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t WsPeer::port() const {
    return state_->acceptor.local_endpoint().port();
}

std::string WsPeer::url(std::string_view path) const {
    // With TLS the URL names the host localhost; without TLS it uses the loopback address.
    const std::string host = state_->tls ? "wss://localhost:" : "ws://127.0.0.1:";
    return host + std::to_string(port()) + std::string(path);
}

WsPeer::Record WsPeer::record() const {
    std::lock_guard lock(state_->mutex);
    return state_->record;
}

// The condition is tried before the deadline, so a condition that already holds returns true even
// with a zero limit. It runs on a copy of the record, without the mutex held.
bool WsPeer::wait(const std::function<bool(const Record&)>& condition,
                  std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition(record())) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

namespace {

bool write_current(WsPeer::State& state, Out kind, std::string data) {
    // The client may see its side of the upgrade done a moment before this side has
    // registered the session; give it a while before reporting no connection.
    std::shared_ptr<Session> session;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            std::lock_guard lock(state.mutex);
            session = state.current;
        }
        // Polls every 5 ms for up to 30 s. It gives up only if no session has ever upgraded; once
        // one has, a later send goes to that last session even if its client has gone, and then
        // fails in the write.
        if (session || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!session) return false;
    // The write is spawned onto the io thread, the only thread that touches the stream, and this
    // thread blocks on the future. So it must not be called from the io thread itself, which would
    // then wait on work only it could run.
    return net::co_spawn(state.io, write_on(session, kind, std::move(data)), net::use_future).get();
}

}  // namespace

bool WsPeer::send_text(std::string text) {
    return write_current(*state_, Out::Text, std::move(text));
}
bool WsPeer::send_binary(std::string bytes) {
    return write_current(*state_, Out::Binary, std::move(bytes));
}
bool WsPeer::send_ping(std::string payload) {
    return write_current(*state_, Out::Ping, std::move(payload));
}
bool WsPeer::close() {
    return write_current(*state_, Out::Close, {});
}

// Unlike the send methods this does not wait for a session: with none yet it returns at once.
// Otherwise it runs the drop on the io thread and waits for it.
void WsPeer::drop() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(state_->mutex);
        session = state_->current;
    }
    if (session) net::post(state_->io, net::use_future([session] { session->drop(); })).get();
}

}  // namespace ladderscope::testing
