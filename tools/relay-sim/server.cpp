/*
 * Serves the simulated relay: a TCP acceptor hands each connection to its own coroutine, which
 * reads one HTTP request, refuses it or upgrades it to a WebSocket, and runs an L2 or LULD
 * session; a QUIC accept loop does the same for the L2 feed after an auth line on a control
 * stream. Every session runs a reading loop and a writing loop side by side, sharing a closing
 * flag and a timer that wakes the writer every tick. All of this runs on the one io_context inside
 * ServerState, on the thread that calls Server::run(). Each open connection registers a closer in
 * ServerState::live, so that stop() can end them all and then wait at most 2 s.
 */
#include "relay-sim/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string_view>

#include "quic/server.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/l2_stream.hpp"
#include "relay-sim/market.hpp"
#include "relay-sim/quic_feed.hpp"

namespace ladderscope::relay_sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

// Awaits yield an (error_code, result) tuple instead of throwing, so every loop below checks the
// error itself.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using Ws = websocket::stream<beast::tcp_stream>;

// How often a connection looks at its clock to send what has fallen due.
constexpr auto kTick = 5ms;

// Both views point into the request's target, so they are valid only while that request lives.
struct Target {
    std::string_view path;
    std::string_view query;
};

// Splits at the first '?': "/api/ws/l2?api_key=k&x=1" gives path "/api/ws/l2" and query
// "api_key=k&x=1"; with no '?' the query is empty.
Target split_target(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

// The key travels unescaped, so it is compared as written.
bool query_has_key(std::string_view query, std::string_view key) {
    // Walks the '&'-separated parameters in order. For "a=1&api_key=k" and key "k", "a=1" fails,
    // the prefix up to the '&' is dropped, and "api_key=k" matches. An empty query returns false.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        if (param.substr(0, 8) == "api_key=" && param.substr(8) == key) return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

// The completion handler of every spawned coroutine; a null pointer means the coroutine ended
// normally.
void log_exception(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        std::cerr << "relay-sim: connection failed: " << x.what() << std::endl;
    }
}

}  // namespace

// Everything a Server owns; its member order also fixes the order of destruction.
struct detail::ServerState {
    Options options;
    // Declared before the io_context: connections still parked in it unregister here while
    // the io_context is destroyed.
    std::map<std::uint64_t, std::function<void()>> live;
    // The next id handed to a LiveEntry, one per connection, so ids in `live` never repeat.
    std::uint64_t next_id = 0;
    // Set only by begin_stop, and never cleared; the accept loops and the post-handshake checks
    // read it.
    bool stopping = false;
    std::random_device entropy;
    // Concurrency hint 1: all of the server's work runs on the single thread inside Server::run().
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    // Bounds the wait for connections to end during a stop; the last LiveEntry to go cancels it.
    net::steady_timer deadline{ioc};
    std::optional<quic::Server> quic;

    std::uint16_t port = 0;
    std::uint16_t quic_port = 0;
    std::string quic_ca_pem;

    // Binds on loopback only. A port of 0 makes the system pick one, which is read back from
    // local_endpoint().
    explicit ServerState(Options o) : options(std::move(o)) {
        const tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), options.port);
        acceptor.open(at.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(at);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // A QUIC port of 0 is still a request for a QUIC feed; only an absent one means no QUIC
        // feed.
        if (options.quic_port) start_quic(*options.quic_port);
    }

    // Makes new certificates on each start and runs the QUIC server on the same executor, so its
    // callbacks share the one thread.
    void start_quic(std::uint16_t wanted) {
        QuicCerts certs = make_quic_certs();
        quic::ServerConfig config{
            net::ip::udp::endpoint(net::ip::make_address_v4("127.0.0.1"), wanted),
            std::move(certs.cert_pem), std::move(certs.key_pem), kQuicAlpn};
        auto started = quic::Server::start(ioc.get_executor(), std::move(config));
        if (!started) {
            throw std::runtime_error("QUIC feed on 127.0.0.1:" + std::to_string(wanted) + ": " +
                                     started.error().message());
        }
        quic.emplace(std::move(*started));
        quic_port = quic->local_endpoint().port();
        // Kept so that a client can trust the certificate made above.
        quic_ca_pem = std::move(certs.ca_pem);
    }

    // With a configured seed every connection gets the same market. Otherwise two random_device
    // draws are combined, the first shifted into the high 32 bits and XORed with the second.
    std::uint64_t connection_seed() {
        if (options.seed) return *options.seed;
        return (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
    }

    // Runs on the io_context thread and only once. Closing the acceptor fails the pending
    // async_accept, which ends accept_loop. With no live connection, nothing else is armed, and
    // run() returns when the accept loops are done.
    void begin_stop() {
        if (stopping) return;
        stopping = true;
        beast::error_code ec;
        acceptor.close(ec);
        if (quic) quic->stop();
        if (live.empty()) return;
        // Copied: a closer may finish its connection before the loop is done.
        const auto closers = live;
        for (const auto& [id, close] : closers) close();
        deadline.expires_after(2s);
        // A cancelled wait (the last connection ended first) carries an error and leaves the
        // io_context running to finish on its own.
        deadline.async_wait([this](beast::error_code ec) {
            if (!ec) ioc.stop();
        });
    }
};

namespace {

// Registers how to end one open connection for the server's stop.
class LiveEntry {
  public:
    // The closer is registered at construction and erased at destruction, so `live` holds exactly
    // the connections whose coroutines are still running.
    LiveEntry(detail::ServerState& impl, std::function<void()> close)
        : impl_(impl), id_(impl.next_id++) {
        impl_.live.emplace(id_, std::move(close));
    }
    // When the last connection ends during a stop, the 2 s deadline is cancelled so run() can
    // return at once.
    ~LiveEntry() {
        impl_.live.erase(id_);
        if (impl_.stopping && impl_.live.empty()) impl_.deadline.cancel();
    }
    LiveEntry(const LiveEntry&) = delete;
    LiveEntry& operator=(const LiveEntry&) = delete;

    // A connection passes through stages (raw TCP stream, WebSocket, session). Each stage swaps in
    // its own closer under the same id.
    void replace(std::function<void()> close) { impl_.live[id_] = std::move(close); }

  private:
    detail::ServerState& impl_;
    std::uint64_t id_;
};

// What both feeds share: the reading half that turns client JSON into calls, a writing half
// that wakes every tick, and the way a connection ends.
class Session {
  public:
    // The timer runs on the WebSocket's executor, which is the server's io_context.
    Session(detail::ServerState& impl, Ws& ws) : impl_(impl), ws_(ws), timer_(ws.get_executor()) {}
    virtual ~Session() = default;

    // The && operator runs both loops at once and finishes when both have ended. Each loop ends
    // the other by setting closing_ and cancelling timer_, or by closing the socket under the
    // other's pending read.
    net::awaitable<void> run() {
        auto reading = read_loop();
        auto writing = write_loop();
        co_await (std::move(reading) && std::move(writing));
    }

    // The server is stopping: say goodbye with a close frame.
    void shutdown() {
        going_away_ = true;
        closing_ = true;
        timer_.cancel();
    }

  protected:
    // Receives only JSON objects; read_loop drops everything else.
    virtual void on_request(const nlohmann::json& request) = 0;
    // Sends whatever has fallen due; false once the connection is done.
    virtual net::awaitable<bool> produce(Clock::time_point now) = 0;

    // Any write error marks the connection closing, so both loops stop.
    net::awaitable<bool> write_text(const std::string& text) {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(text), use_tuple);
        if (ec) closing_ = true;
        co_return !ec;
    }

    net::awaitable<bool> write_binary(const std::string& bytes) {
        ws_.binary(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(bytes), use_tuple);
        if (ec) closing_ = true;
        co_return !ec;
    }

    // The connection just dies, as a relay that crashed or lost its network would.
    void drop() {
        dropped_ = true;
        closing_ = true;
    }

    detail::ServerState& impl_;
    Ws& ws_;
    // Shared by both loops; they run on one thread, so plain bool reads and writes suffice.
    bool closing_ = false;

  private:
    // Uses a fresh buffer per message. Binary frames are skipped, and text that fails to parse
    // yields a discarded value, which is not an object and is ignored.
    net::awaitable<void> read_loop() {
        while (!closing_) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
            if (ec) break;
            if (!ws_.got_text()) continue;
            const auto request =
                nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            if (request.is_object()) on_request(request);
        }
        closing_ = true;
        timer_.cancel();
    }

    // Each tick first sends what is due, then a ping if one is due. With a 5000 ms ping interval
    // and a 5 ms tick, that is a ping about every thousand ticks.
    net::awaitable<void> write_loop() {
        auto next_ping = Clock::now() + impl_.options.ping_interval;
        while (!closing_) {
            const auto now = Clock::now();
            if (!co_await produce(now)) break;
            if (now >= next_ping) {
                next_ping = now + impl_.options.ping_interval;
                const std::string ping = R"({"type":"Ping"})";
                if (!co_await write_text(ping)) break;
            }
            if (closing_) break;
            timer_.expires_after(kTick);
            // The error from a cancelled wait is ignored; the loop condition checks closing_
            // again.
            co_await timer_.async_wait(use_tuple);
        }
        closing_ = true;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        beast::error_code ec;
        // A close frame goes out only for a server stop, never after drop() or on an already
        // closed stream.
        if (going_away_ && !dropped_ && ws_.is_open())
            co_await ws_.async_close(websocket::close_code::going_away,
                                     net::redirect_error(net::use_awaitable, ec));
        if (dropped_) socket.shutdown(tcp::socket::shutdown_both, ec);
        // Closing the socket also fails the read_loop's pending async_read, which ends that loop.
        socket.close(ec);
    }

    net::steady_timer timer_;
    bool going_away_ = false;
    bool dropped_ = false;
};

// Hands each client request to its L2Stream and sends whatever the stream has due.
class L2Session final : public Session {
  public:
    L2Session(detail::ServerState& impl, Ws& ws)
        : Session(impl, ws), stream_(impl.options, impl.connection_seed()) {}

  private:
    void on_request(const nlohmann::json& request) override { stream_.on_request(request); }

    // Drains every payload due at `now` before the tick ends, so a burst never waits for the next
    // tick.
    net::awaitable<bool> produce(Clock::time_point now) override {
        while (!closing_) {
            auto payload = stream_.next_due(now);
            if (!payload) break;
            if (!co_await write_binary(payload->bytes)) co_return false;
            // The stream marks its last payload when the drop_after count is reached.
            if (payload->cut_after) {
                drop();
                co_return false;
            }
        }
        co_return true;
    }

    L2Stream stream_;
};

// Sends LULD bands for one symbol after a subscribe, from a Market seeded like an L2 connection's.
class LuldSession final : public Session {
  public:
    LuldSession(detail::ServerState& impl, Ws& ws)
        : Session(impl, ws), seed_(impl.connection_seed()) {}

  private:
    // Each valid subscribe builds a new Market and schedules bands for the next tick. A later
    // subscribe restarts from scratch, and anything without a string "symbol" is ignored.
    void on_request(const nlohmann::json& request) override {
        if (request.value("action", "") != "subscribe") return;
        const auto symbol = request.find("symbol");
        if (symbol == request.end() || !symbol->is_string()) return;
        market_.emplace(symbol->get<std::string>(), seed_);
        next_luld_ = Clock::now();
        banded_ = false;
    }

    // The first bands after a subscribe come from the new market as it is. Each later message
    // first advances the market luld_interval × rate steps, capped at 100000: 3000 ms at 300 per
    // second gives 900 steps.
    net::awaitable<bool> produce(Clock::time_point now) override {
        if (!market_ || now < next_luld_) co_return true;
        if (banded_) {
            // The bands follow the same market the L2 feed would show, moved on by the time
            // that has passed.
            const double seconds =
                std::chrono::duration<double>(impl_.options.luld_interval).count();
            const auto steps = std::min<std::uint64_t>(
                static_cast<std::uint64_t>(seconds * impl_.options.rate), 100000);
            for (std::uint64_t i = 0; i < steps; ++i) market_->next();
        }
        banded_ = true;
        // Counted from now, not from the previous due time, so a late tick does not bring a burst
        // of catch-up messages.
        next_luld_ = now + impl_.options.luld_interval;
        const l2::Luld bands = market_->luld();
        const nlohmann::json message = {
            {"type", "Luld"},
            {"data", {{"limit_up", bands.limit_up}, {"limit_down", bands.limit_down}}}};
        const std::string text = message.dump();
        co_return co_await write_text(text);
    }

    std::uint64_t seed_;
    std::optional<Market> market_;
    Clock::time_point next_luld_{};
    bool banded_ = false;
};

// Sends a plain-text refusal with keep_alive off, ignoring write errors, then shuts down the
// sending side so the client reads end-of-stream.
net::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, http::status status,
                            std::string body) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::server, "relay-sim");
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    // The client learns the refusal or nothing at all; either way the connection ends here.
    beast::error_code ec;
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Registers first, so a stop can close the connection even during the HTTP read, which must finish
// within 10 s. Checks run in order: upgrade, then path, then key, so a wrong path with a bad key
// gets 404, not 401.
net::awaitable<void> serve_connection(detail::ServerState& impl, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    LiveEntry live(impl, [&stream] { stream.close(); });

    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    stream.expires_after(10s);
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
    if (ec) co_return;

    const Target target = split_target(req.target());
    const bool l2 = target.path == kL2Path;
    const bool luld = target.path == kLuldPath;
    http::status refusal = http::status::ok;
    std::string why;
    if (!websocket::is_upgrade(req)) {
        refusal = http::status::bad_request;
        why = "expected a WebSocket upgrade\n";
    } else if (!l2 && !luld) {
        refusal = http::status::not_found;
        why = "no feed at this path\n";
    } else if (impl.options.api_key && !query_has_key(target.query, *impl.options.api_key)) {
        refusal = http::status::unauthorized;
        why = "missing or wrong api_key\n";
    }
    if (refusal != http::status::ok) {
        const unsigned version = req.version();
        co_await refuse(stream, version, refusal, std::move(why));
        co_return;
    }

    // Clears the 10 s deadline before the stream moves into the WebSocket, which keeps its own
    // timeouts.
    stream.expires_never();
    Ws ws(std::move(stream));
    // The TCP stream now lives inside `ws`, so the closer must reach it through ws.
    live.replace([&ws] { beast::get_lowest_layer(ws).close(); });
    // A 5 s handshake, no idle timeout and no protocol pings: silence never ends a connection, and
    // only the feed's own Ping texts are sent.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 5s;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "relay-sim"); }));
    auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
    // If a stop began during the handshake, no session is started.
    if (accept_ec || impl.stopping) co_return;

    if (l2) {
        L2Session session(impl, ws);
        live.replace([&session] { session.shutdown(); });
        co_await session.run();
    } else {
        LuldSession session(impl, ws);
        live.replace([&session] { session.shutdown(); });
        co_await session.run();
    }
}

// Accept errors other than a stop are retried. Each accepted socket gets its own coroutine, whose
// exception is logged without ending the loop.
net::awaitable<void> accept_loop(detail::ServerState& impl) {
    while (!impl.stopping) {
        auto [ec, socket] = co_await impl.acceptor.async_accept(use_tuple);
        if (ec) {
            if (impl.stopping || !impl.acceptor.is_open()) co_return;
            continue;
        }
        // Each message leaves as it falls due, not held back behind one still unacknowledged.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        net::co_spawn(impl.ioc, serve_connection(impl, std::move(socket)), log_exception);
    }
}

// ---- the L2 feed over QUIC ------------------------------------------------------------------

// A client that opens no control stream or sends no auth line within this is let go.
constexpr auto kAuthLimit = 10s;
// A refused client is given this long to read the refusal and leave by itself.
constexpr auto kRefusalGrace = 5s;
// A control line longer than this is no client of ours.
constexpr std::size_t kMaxControlLine = 64 * 1024;

// The next control line; nullopt once the stream or the connection ends, or on a line too long.
net::awaitable<std::optional<std::string>> next_control_line(const quic::RecvStream& stream,
                                                             LineSplitter& lines) {
    // Reads in 2048-byte chunks. A complete line already buffered is returned before any read, so
    // lines that arrived together come out one per call.
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
        if (auto line = lines.next_line()) co_return line;
        // Gives up once more than 64 KiB is buffered without a line feed.
        if (lines.partial_size() > kMaxControlLine) co_return std::nullopt;
        auto n = co_await stream.read_some(buffer);
        // A failed read or a read of zero bytes counts as the end of the stream.
        if (!n || *n == 0) co_return std::nullopt;
        lines.append(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
    }
}

// Ignores the wait's error, so cancelling it ends the sleep too; used as the losing side of ||
// races.
net::awaitable<void> sleep_for(Clock::duration how_long) {
    net::steady_timer timer(co_await net::this_coro::executor, how_long);
    co_await timer.async_wait(use_tuple);
}

// The QUIC counterpart of Session: requests come as lines on the control stream, and payloads go
// out as datagrams or unidirectional streams. It holds references to the connection and control
// stream owned by serve_quic_connection's frame.
class QuicL2Session {
  public:
    QuicL2Session(detail::ServerState& impl, const quic::Connection& connection,
                  const quic::BidiStream& control, LineSplitter lines)
        : impl_(impl),
          connection_(connection),
          control_(control),
          lines_(std::move(lines)),
          stream_(impl.options, impl.connection_seed()),
          timer_(impl.ioc) {}

    net::awaitable<void> run() {
        auto reading = read_loop();
        auto writing = write_loop();
        co_await (std::move(reading) && std::move(writing));
    }

    void shutdown() {
        going_away_ = true;
        closing_ = true;
        timer_.cancel();
    }

  private:
    // Each control line is parsed as JSON; lines that are not objects are ignored.
    net::awaitable<void> read_loop() {
        while (!closing_) {
            auto line = co_await next_control_line(control_.recv, lines_);
            if (!line) break;
            const auto request = nlohmann::json::parse(*line, nullptr, false);
            if (request.is_object()) stream_.on_request(request);
        }
        closing_ = true;
        timer_.cancel();
    }

    // Drains the payloads due at each tick. A failed send ends the session. A cut closes with code
    // 1 "dropped"; otherwise the close uses code 0, with "going away" after shutdown().
    net::awaitable<void> write_loop() {
        bool cut = false;
        while (!closing_ && !cut) {
            const auto now = Clock::now();
            while (!closing_) {
                auto payload = stream_.next_due(now);
                if (!payload) break;
                if (!co_await send(*payload)) {
                    closing_ = true;
                    break;
                }
                if (payload->cut_after) {
                    cut = true;
                    break;
                }
            }
            if (closing_ || cut) break;
            timer_.expires_after(kTick);
            co_await timer_.async_wait(use_tuple);
        }
        closing_ = true;
        // Ends the reading half's wait as well.
        if (cut)
            connection_.close(1, "dropped");
        else
            connection_.close(0, going_away_ ? "going away" : "");
    }

    // A datagram is tried only when quic_carrier chooses one. A refused one falls back to a new
    // unidirectional stream carrying the length-prefixed frame: a 10-byte payload becomes 14
    // bytes.
    net::awaitable<bool> send(const L2Stream::Payload& payload) {
        const auto carrier =
            quic_carrier(payload, connection_.max_datagram_size(), impl_.options.quic_streams_only);
        if (carrier == QuicCarrier::Datagram && connection_.send_datagram(payload.bytes))
            co_return true;
        // A datagram the connection refused goes on a stream, unless the connection is gone.
        if (connection_.close_reason()) co_return false;
        auto stream = co_await connection_.open_uni_stream();
        if (!stream) co_return false;
        std::string frame = stream_frame(payload.bytes);
        // Not awaited: the streams of one tick go out together, several to a packet.
        co_return static_cast<bool>(stream->send_last(std::move(frame)));
    }

    detail::ServerState& impl_;
    const quic::Connection& connection_;
    const quic::BidiStream& control_;
    LineSplitter lines_;
    L2Stream stream_;
    net::steady_timer timer_;
    bool closing_ = false;
    bool going_away_ = false;
};

// The closer holds its own copy of the connection. The client gets up to 10 s to open the control
// stream and another 10 s for its first line. The || race yields a variant whose index 0 holds the
// stream or line; index 1 means time ran out.
net::awaitable<void> serve_quic_connection(detail::ServerState& impl, quic::Connection connection) {
    LiveEntry live(impl, [connection] { connection.close(0, "going away"); });

    auto accepting = connection.accept_bidi_stream();
    auto limit = sleep_for(kAuthLimit);
    auto opened = co_await (std::move(accepting) || std::move(limit));
    if (opened.index() != 0 || !std::get<0>(opened)) co_return;
    const quic::BidiStream control = std::move(*std::get<0>(opened));

    LineSplitter lines;
    auto reading = next_control_line(control.recv, lines);
    auto auth_limit = sleep_for(kAuthLimit);
    auto first = co_await (std::move(reading) || std::move(auth_limit));
    if (first.index() != 0 || !std::get<0>(first)) co_return;
    AuthVerdict verdict = check_auth(*std::get<0>(first), impl.options.api_key);
    // The reply is written whatever the verdict. A failed write or a stop that began meanwhile
    // ends the connection.
    if (!co_await control.send.write_all(std::move(verdict.reply)) || impl.stopping) co_return;
    // After a refusal the send side is finished, and the connection is held until datagram_ready()
    // completes or the 5 s grace passes, whichever comes first.
    if (!verdict.accepted) {
        control.send.finish();
        auto gone = connection.datagram_ready();
        auto grace = sleep_for(kRefusalGrace);
        co_await (std::move(gone) || std::move(grace));
        co_return;
    }

    // The splitter moves into the session, so requests that arrived in the same read as the auth
    // line are not lost.
    QuicL2Session session(impl, connection, control, std::move(lines));
    live.replace([&session] { session.shutdown(); });
    co_await session.run();
}

// An empty result from accept() ends the loop, as does a stop between accepts.
net::awaitable<void> quic_accept_loop(detail::ServerState& impl) {
    while (!impl.stopping) {
        auto connection = co_await impl.quic->accept();
        if (!connection) co_return;
        net::co_spawn(impl.ioc, serve_quic_connection(impl, std::move(*connection)), log_exception);
    }
}

}  // namespace

// Builds the state, which binds the sockets and may throw, as server.hpp describes.
Server::Server(Options options)
    : impl_(std::make_unique<detail::ServerState>(std::move(options))) {}
Server::~Server() = default;

std::uint16_t Server::port() const {
    return impl_->port;
}

std::uint16_t Server::quic_port() const {
    return impl_->quic_port;
}

const std::string& Server::quic_ca_pem() const {
    return impl_->quic_ca_pem;
}

// Spawns the accept loops, then runs the io_context on this thread. It returns when no work is
// left, or when the stop deadline calls ioc.stop().
void Server::run() {
    net::co_spawn(impl_->ioc, accept_loop(*impl_), log_exception);
    if (impl_->quic) net::co_spawn(impl_->ioc, quic_accept_loop(*impl_), log_exception);
    impl_->ioc.run();
}

// Posted, so begin_stop always runs on the io_context's thread; called before run(), it waits in
// the queue until run() starts.
void Server::stop() {
    net::post(impl_->ioc, [impl = impl_.get()] { impl->begin_stop(); });
}

}  // namespace ladderscope::relay_sim
