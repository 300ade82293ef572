/*
 * Opens one client WebSocket over plain TCP or TLS and offers two ways to read it. ws_connect
 * parses the URL and builds a PlainImpl or TlsImpl on the caller's executor. A detached task then
 * resolves the host and runs the handshakes, and its outcome comes back over a one-slot channel,
 * so a caller that abandons the wait drops the attempt through AbandonGuard. Cancellable reads go
 * through wait_frame, which spawns at most one detached read into the Impl's frame channel and
 * parks the frame in `kept`. Held reads instead fill the Impl's own buffer and ring its doorbell.
 * All state lives in the shared Impl, which detached tasks and read handlers keep alive after the
 * WsConnection is gone.
 */
#include "ws_client/ws_connection.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "runtime/channel.hpp"
#include "runtime/doorbell.hpp"

namespace ladderscope::ws_client {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace net::experimental::awaitable_operators;
using boost::system::error_code;
using net::awaitable;
using net::ip::tcp;

// Completion token that hands back the error code and results as a tuple instead of throwing, so
// every failure below becomes a value the code can inspect.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
// How long a close frame of ours waits for the peer's answer before the socket goes anyway.
constexpr std::chrono::seconds kCloseGrace{1};

// The parts of a ws or wss URL that resolution, TLS and the handshake need. Only parse_ws_url
// fills it.
struct WsUrl {
    bool tls = false;
    std::string host;         // without the brackets of an IPv6 literal
    std::string port;         // decimal
    std::string host_header;  // as written in the URL, with the port when it names one
    std::string target;       // path and query
};

// The texts name no part of the URL: the URL may carry the API key.
Expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return unexpected(std::string("invalid URL"));
    std::string scheme(url.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    WsUrl out;
    if (scheme == "wss") {
        out.tls = true;
    } else if (scheme != "ws") {
        return unexpected(std::string("URL scheme is not ws or wss"));
    }
    // The fragment never goes on the wire, so it is cut off before the authority and target are
    // split.
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('#'));
    const auto authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view target =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // Any user-info up to the last '@' is dropped, so it reaches neither the resolver nor the Host
    // header.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);

    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 literal: "[::1]:8080" gives host "::1" and port "8080". Anything after ']'
    // other than ':port' fails.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return unexpected(std::string("invalid URL host"));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return unexpected(std::string("invalid URL host"));
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return unexpected(std::string("URL has no host"));
    // Only digits are allowed. The range is checked before each multiply, so the value stays
    // within 32 bits. "65536" gets through the loop and fails at the check after it. Leading zeros
    // are dropped: "0080" becomes "80".
    if (!port.empty()) {
        std::uint32_t value = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || value > 65535)
                return unexpected(std::string("invalid port in URL"));
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (value > 65535) return unexpected(std::string("invalid port in URL"));
        out.port = std::to_string(value);
    } else {
        // With no port, the scheme's default applies: 443 for wss, 80 for ws.
        out.port = out.tls ? "443" : "80";
    }
    out.host = std::string(host);
    // The Host header keeps the authority as written, including brackets and any port.
    out.host_header = std::string(authority);
    out.target = target.empty() ? std::string("/") : std::string(target);
    if (out.target.front() == '?') out.target.insert(0, "/");
    return out;
}

// True when the host parses as an IPv4 or IPv6 address. TLS sends a server name only when this is
// false.
bool is_ip_literal(const std::string& host) {
    error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// State shared by a connection, its detached open and read tasks and its read handlers. It is held
// by shared_ptr so all of them can outlive the WsConnection. Subclasses supply the stream for
// plain or TLS transport.
struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
    explicit Impl(net::any_io_executor ex)
        : executor(std::move(ex)),
          resolver(executor),
          doorbell(std::make_shared<runtime::Doorbell>(executor)) {
        // The capacity is one because at most one read is pending, so its frame fits without the
        // sender having to wait.
        std::tie(frame_tx, frame_rx) = runtime::make_channel<WsFrame>(1);
    }
    virtual ~Impl() = default;

    virtual awaitable<error_code> open(const WsUrl& url, tcp::resolver::results_type endpoints) = 0;
    virtual awaitable<error_code> write_text(const std::string& text) = 0;
    virtual awaitable<void> close() = 0;
    virtual awaitable<WsFrame> read_one() = 0;
    // Reads the next frame into `held_buffer`, then calls on_held_read on the executor.
    virtual void start_held_read() = 0;
    void on_held_read(error_code ec, bool text);
    // Ends whatever is under way; pending operations complete with an error.
    virtual void drop() noexcept = 0;

    net::any_io_executor executor;
    tcp::resolver resolver;
    // Set while a run_read task is outstanding, so wait_frame never starts a second read on the
    // stream.
    bool read_pending = false;
    // Where the one pending read leaves its frame.
    runtime::Sender<WsFrame> frame_tx;
    runtime::Receiver<WsFrame> frame_rx;
    // A frame taken from the pending read and not yet handed out.
    std::optional<WsFrame> kept;

    // Held-frame reads.
    std::shared_ptr<runtime::Doorbell> doorbell;
    beast::flat_buffer held_buffer;
    // The first held_frame() call starts the first read; every later read starts in
    // release_frame().
    bool held_started = false;
    bool held_reading = false;  // a read is pending
    bool held_last = false;     // the held frame ends the stream
    std::optional<WsFrameView> held;
    std::string held_error;
};

namespace {

template <class Ws>
WsFrame frame_from_read(Ws& ws, error_code ec, beast::flat_buffer& buffer) {
    if (!ec)
        return {ws.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                beast::buffers_to_string(buffer.data())};
    if (ec == websocket::error::closed) return {WsFrame::Kind::Closed, {}};
    if (ec == net::error::eof) return {WsFrame::Kind::Ended, {}};
    return {WsFrame::Kind::Error, ec.message()};
}

// The handler keeps the connection's state alive until the read has completed, also after a
// drop, which makes it complete with an error.
template <class Ws>
void held_read(Ws& ws, WsConnection::Impl& impl) {
    // The previous frame's view into this buffer was already dropped by release_frame, so clearing
    // it here loses nothing and keeps frames from piling up.
    impl.held_buffer.clear();
    ws.async_read(impl.held_buffer,
                  net::bind_executor(impl.executor, [&ws, self = impl.shared_from_this()](
                                                        error_code ec, std::size_t) {
                      // got_text is consulted only when the read succeeded; a failed read reports
                      // non-text.
                      self->on_held_read(ec, !ec && ws.got_text());
                  }));
}

template <class Ws>
awaitable<void> close_ws(Ws& ws, const net::any_io_executor& executor) {
    // Whichever operation finishes first ends the wait and the other is cancelled, so a silent
    // peer delays the close by at most kCloseGrace.
    net::steady_timer grace(executor, kCloseGrace);
    const websocket::close_reason no_reason{};
    co_await (ws.async_close(no_reason, kUseTuple) || grace.async_wait(kUseTuple));
}

class PlainImpl final : public WsConnection::Impl {
  public:
    explicit PlainImpl(net::any_io_executor ex) : Impl(ex), ws_(ex) {}

    // Connects to the first resolved endpoint that accepts, then upgrades with the URL's Host
    // header and target.
    awaitable<error_code> open(const WsUrl& url, tcp::resolver::results_type endpoints) override {
        auto [ec, endpoint] = co_await net::async_connect(ws_.next_layer(), endpoints, kUseTuple);
        if (ec) co_return ec;
        auto [hs] = co_await ws_.async_handshake(url.host_header, url.target, kUseTuple);
        co_return hs;
    }
    awaitable<error_code> write_text(const std::string& text) override {
        // Text mode is set before every write because the stream's message type persists between
        // writes.
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(text), kUseTuple);
        co_return ec;
    }
    awaitable<void> close() override { co_await close_ws(ws_, executor); }
    awaitable<WsFrame> read_one() override {
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, kUseTuple);
        co_return frame_from_read(ws_, ec, buffer_);
    }
    void start_held_read() override { held_read(ws_, *this); }
    // Cancels a pending resolve and closes the socket, so any connect, handshake or read in flight
    // completes with an error. Close errors are ignored because drop must not throw.
    void drop() noexcept override {
        error_code ignored;
        resolver.cancel();
        ws_.next_layer().close(ignored);
    }

  private:
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

// A client context that refuses anything older than TLS 1.2 and verifies the peer against the
// system's default trust store.
ssl::context make_tls_context() {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    error_code ignored;  // without a default store nothing verifies, which the handshake reports
    context.set_default_verify_paths(ignored);
    context.set_verify_mode(ssl::verify_peer);
    return context;
}

class TlsImpl final : public WsConnection::Impl {
  public:
    // context_ is declared before ws_, so it is built first and the stream can take a reference to
    // it.
    explicit TlsImpl(net::any_io_executor ex)
        : Impl(ex), context_(make_tls_context()), ws_(ex, context_) {}

    awaitable<error_code> open(const WsUrl& url, tcp::resolver::results_type endpoints) override {
        auto& tls = ws_.next_layer();
        auto [ec, endpoint] =
            co_await net::async_connect(beast::get_lowest_layer(ws_), endpoints, kUseTuple);
        if (ec) co_return ec;
        // Host-name verification is installed for this connection before the TLS handshake checks
        // the certificate.
        tls.set_verify_callback(ssl::host_name_verification(url.host));
        // Server names are host names; an address literal goes without one.
        if (!is_ip_literal(url.host) &&
            !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
            co_return error_code(static_cast<int>(::ERR_get_error()),
                                 net::error::get_ssl_category());
        // The TLS handshake comes first, then the WebSocket upgrade inside it; an error from
        // either ends the open.
        auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kUseTuple);
        if (tls_ec) co_return tls_ec;
        auto [hs] = co_await ws_.async_handshake(url.host_header, url.target, kUseTuple);
        co_return hs;
    }
    awaitable<error_code> write_text(const std::string& text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(text), kUseTuple);
        co_return ec;
    }
    awaitable<void> close() override { co_await close_ws(ws_, executor); }
    awaitable<WsFrame> read_one() override {
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, kUseTuple);
        co_return frame_from_read(ws_, ec, buffer_);
    }
    void start_held_read() override { held_read(ws_, *this); }
    // Closes the TCP socket under the TLS layer without a TLS shutdown, so pending operations fail
    // at once.
    void drop() noexcept override {
        error_code ignored;
        resolver.cancel();
        beast::get_lowest_layer(ws_).close(ignored);
    }

  private:
    ssl::context context_;
    websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
    beast::flat_buffer buffer_;
};

using OpenResult = std::optional<std::string>;  // the error text, or nullopt when open

// Resolves the host, then opens, and sends one result on `done`: nullopt on success or the error
// text. ws_connect waits on that value.
awaitable<void> run_open(std::shared_ptr<WsConnection::Impl> impl, WsUrl url,
                         runtime::Sender<OpenResult> done) {
    OpenResult result;
    auto [resolve_ec, endpoints] =
        co_await impl->resolver.async_resolve(url.host, url.port, kUseTuple);
    if (resolve_ec) {
        result = resolve_ec.message();
    } else if (auto ec = co_await impl->open(url, endpoints)) {
        result = ec.message();
    }
    co_await done.send(std::move(result));
}

// Runs detached, so the stream read itself survives a cancelled wait_frame. Its frame waits in the
// channel for a later keep_next_frame.
awaitable<void> run_read(std::shared_ptr<WsConnection::Impl> impl) {
    WsFrame frame = co_await impl->read_one();
    co_await impl->frame_tx.send(std::move(frame));
}

// Keeps the frame itself rather than returning it: a parallel wait may drop the result of a
// branch that completed just after the winner, but not what the branch stored.
awaitable<void> keep_next_frame(std::shared_ptr<WsConnection::Impl> impl) {
    // A closed channel yields no frame; that case is stored as Ended.
    auto frame = co_await impl->frame_rx.recv();
    impl->read_pending = false;
    impl->kept = frame ? std::move(*frame) : WsFrame{WsFrame::Kind::Ended, {}};
}

// Drops the attempt unless disarmed, also when the waiting coroutine is abandoned.
struct AbandonGuard {
    // ws_connect clears this on success; while it is set, the destructor drops the attempt.
    std::shared_ptr<WsConnection::Impl> impl;
    ~AbandonGuard() {
        if (impl) impl->drop();
    }
};

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
// The connection being replaced is dropped first, closing its socket, before this one takes over
// the other's state.
WsConnection& WsConnection::operator=(WsConnection&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->drop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
WsConnection::~WsConnection() {
    // Dropping the transport makes the detached tasks that still hold the Impl finish with errors.
    if (impl_) impl_->drop();
}

awaitable<std::optional<std::string>> WsConnection::send_text(std::string text) {
    // Returns the error text on failure, or nullopt once the whole frame is written.
    if (auto ec = co_await impl_->write_text(text)) co_return ec.message();
    co_return std::nullopt;
}

awaitable<void> WsConnection::send_close() {
    co_await impl_->close();
}

awaitable<void> WsConnection::wait_frame(std::chrono::steady_clock::duration limit) {
    // A frame kept by an earlier wait must be taken first, so no new read starts.
    if (impl_->kept) co_return;
    // The read itself is never cancelled (that would leave the stream unusable); only this wait
    // for its frame is.
    if (!impl_->read_pending) {
        impl_->read_pending = true;
        net::co_spawn(impl_->executor, run_read(impl_), net::detached);
    }
    // Races the frame against the timer. If the timer wins, only keep_next_frame's receive is
    // abandoned. The read and its channel slot stay for the next call, which picks the frame up.
    net::steady_timer timer(impl_->executor, limit);
    auto keep = keep_next_frame(impl_);
    auto expiry = timer.async_wait(net::use_awaitable);
    co_await (std::move(keep) || std::move(expiry));
}

std::optional<WsFrame> WsConnection::take_frame() {
    // Moving out of an optional leaves it engaged, holding a moved-from frame, so it is reset
    // explicitly.
    auto frame = std::move(impl_->kept);
    impl_->kept.reset();
    return frame;
}

void WsConnection::Impl::on_held_read(error_code ec, bool text) {
    // The handler is bound to the executor in held_read, so these fields change on the executor
    // and not on the I/O thread.
    held_reading = false;
    WsFrameView frame;
    if (!ec) {
        // The view points into held_buffer and stays valid until release_frame starts the next
        // read, which clears the buffer.
        const auto data = held_buffer.cdata();
        frame = {text ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                 std::string_view(static_cast<const char*>(data.data()), data.size())};
    } else if (ec == websocket::error::closed) {
        frame.kind = WsFrame::Kind::Closed;
    } else if (ec == net::error::eof) {
        frame.kind = WsFrame::Kind::Ended;
    } else {
        // The message is stored in the Impl so the frame's view of it stays valid after this call
        // returns.
        held_error = ec.message();
        frame = {WsFrame::Kind::Error, held_error};
    }
    // Anything other than a data frame ends held reading; release_frame starts no further read
    // after it.
    held_last = frame.kind != WsFrame::Kind::Text && frame.kind != WsFrame::Kind::Binary;
    held = frame;
    doorbell->notify();
}

std::optional<WsFrameView> WsConnection::held_frame() {
    // The first call only starts the read and returns nothing yet. The caller then waits on
    // wait_ready for the frame.
    if (!impl_->held_started) {
        impl_->held_started = true;
        impl_->held_reading = true;
        impl_->start_held_read();
    }
    return impl_->held;
}

void WsConnection::release_frame() {
    // With nothing held there is nothing to release, and no read is started.
    if (!impl_->held) return;
    impl_->held.reset();
    // No read is started after a final frame, nor while one is already pending.
    if (impl_->held_last || impl_->held_reading) return;
    impl_->held_reading = true;
    impl_->start_held_read();
}

awaitable<void> WsConnection::wait_ready() {
    // Copies the doorbell pointer, so the doorbell stays alive for the whole wait even if the
    // connection is moved or destroyed meanwhile.
    auto doorbell = impl_->doorbell;
    co_await doorbell->wait();
}

std::shared_ptr<runtime::ReadyNotifier> WsConnection::notifier() const {
    return impl_->doorbell;
}

// A parse error returns before any Impl or network work exists.
awaitable<Expected<WsConnection, std::string>> ws_connect(std::string url) {
    auto parsed = parse_ws_url(url);
    if (!parsed) co_return unexpected(std::move(parsed.error()));
    auto executor = co_await net::this_coro::executor;
    std::shared_ptr<WsConnection::Impl> impl;
    if (parsed->tls)
        impl = std::make_shared<TlsImpl>(executor);
    else
        impl = std::make_shared<PlainImpl>(executor);

    // One-slot channel that carries the open result from the detached run_open.
    auto [done_tx, done_rx] = runtime::make_channel<OpenResult>(1);
    // Armed before the open starts. If this coroutine is abandoned while waiting, the guard's
    // destructor drops the Impl and the pending resolve or connect fails fast.
    AbandonGuard guard{impl};
    WsUrl target = std::move(*parsed);
    net::co_spawn(executor, run_open(impl, std::move(target), std::move(done_tx)), net::detached);
    auto result = co_await done_rx.recv();
    // A channel that closes without a value is reported as an error.
    if (!result) co_return unexpected(std::string("connect ended"));
    if (*result) co_return unexpected(std::move(**result));
    // Disarmed only on success, so a failed open also closes its socket.
    guard.impl.reset();
    co_return WsConnection(std::move(impl));
}

}  // namespace ladderscope::ws_client
