#include "relay-sim/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string_view>

#include "relay-sim/encode.hpp"
#include "relay-sim/market.hpp"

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

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
using Ws = websocket::stream<beast::tcp_stream>;

// How often a connection looks at its clock to send what has fallen due.
constexpr auto kTick = 5ms;
// A stalled reader is not paid back with a burst: at most this much backlog is kept.
constexpr auto kMaxBacklog = 500ms;

struct Target {
    std::string_view path;
    std::string_view query;
};

Target split_target(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

// The key travels unescaped, so it is compared as written.
bool query_has_key(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        if (param.substr(0, 8) == "api_key=" && param.substr(8) == key) return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

void log_exception(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        std::cerr << "relay-sim: connection failed: " << x.what() << std::endl;
    }
}

}  // namespace

struct detail::ServerState {
    Options options;
    // Declared before the io_context: connections still parked in it unregister here while
    // the io_context is destroyed.
    std::map<std::uint64_t, std::function<void()>> live;
    std::uint64_t next_id = 0;
    bool stopping = false;
    std::random_device entropy;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer deadline{ioc};

    std::uint16_t port = 0;

    explicit ServerState(Options o) : options(std::move(o)) {
        const tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), options.port);
        acceptor.open(at.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(at);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }

    std::uint64_t connection_seed() {
        if (options.seed) return *options.seed;
        return (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy();
    }

    void begin_stop() {
        if (stopping) return;
        stopping = true;
        beast::error_code ec;
        acceptor.close(ec);
        if (live.empty()) return;
        // Copied: a closer may finish its connection before the loop is done.
        const auto closers = live;
        for (const auto& [id, close] : closers) close();
        deadline.expires_after(2s);
        deadline.async_wait([this](beast::error_code ec) {
            if (!ec) ioc.stop();
        });
    }
};

namespace {

// Registers how to end one open connection for the server's stop.
class LiveEntry {
  public:
    LiveEntry(detail::ServerState& impl, std::function<void()> close)
        : impl_(impl), id_(impl.next_id++) {
        impl_.live.emplace(id_, std::move(close));
    }
    ~LiveEntry() {
        impl_.live.erase(id_);
        if (impl_.stopping && impl_.live.empty()) impl_.deadline.cancel();
    }
    LiveEntry(const LiveEntry&) = delete;
    LiveEntry& operator=(const LiveEntry&) = delete;

    void replace(std::function<void()> close) { impl_.live[id_] = std::move(close); }

  private:
    detail::ServerState& impl_;
    std::uint64_t id_;
};

// What both feeds share: the reading half that turns client JSON into calls, a writing half
// that wakes every tick, and the way a connection ends.
class Session {
  public:
    Session(detail::ServerState& impl, Ws& ws) : impl_(impl), ws_(ws), timer_(ws.get_executor()) {}
    virtual ~Session() = default;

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
    virtual void on_request(const nlohmann::json& request) = 0;
    // Sends whatever has fallen due; false once the connection is done.
    virtual net::awaitable<bool> produce(Clock::time_point now) = 0;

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
    bool closing_ = false;

  private:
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
            co_await timer_.async_wait(use_tuple);
        }
        closing_ = true;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        beast::error_code ec;
        if (going_away_ && !dropped_ && ws_.is_open())
            co_await ws_.async_close(websocket::close_code::going_away,
                                     net::redirect_error(net::use_awaitable, ec));
        if (dropped_) socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    net::steady_timer timer_;
    bool going_away_ = false;
    bool dropped_ = false;
};

class L2Session final : public Session {
  public:
    L2Session(detail::ServerState& impl, Ws& ws)
        : Session(impl, ws), seed_(impl.connection_seed()) {}

  private:
    void on_request(const nlohmann::json& request) override {
        const std::string action = request.value("action", "");
        if (action == "subscribe") {
            const auto symbol = request.find("symbol");
            if (symbol != request.end() && symbol->is_string())
                subscribe_to_ = symbol->get<std::string>();
        } else if (action == "subscribe_luld") {
            luld_ = true;
            next_luld_ = Clock::now();
        } else if (action == "set_depth") {
            const auto depth = request.find("depth");
            if (depth == request.end() || !depth->is_number_integer()) return;
            // Outside 1..kMaxDepth a relay still keeps some book: the nearest allowed size.
            const auto wanted = depth->get<std::int64_t>();
            depth_ = static_cast<int>(std::clamp<std::int64_t>(wanted, 1, kMaxDepth));
            if (market_) market_->set_depth(depth_);
        }
        // "pong" and anything unknown need no answer.
    }

    net::awaitable<bool> produce(Clock::time_point now) override {
        if (subscribe_to_) {
            market_.emplace(std::move(*subscribe_to_), seed_, depth_);
            subscribe_to_.reset();
            if (!co_await send_opening()) co_return false;
            stream_start_ = Clock::now();
            streamed_ = 0;
            now = stream_start_;
        }
        if (!market_) co_return true;

        const double elapsed = std::chrono::duration<double>(now - stream_start_).count();
        const auto due = static_cast<std::uint64_t>(elapsed * impl_.options.rate);
        const auto backlog = static_cast<std::uint64_t>(
            std::chrono::duration<double>(kMaxBacklog).count() * impl_.options.rate);
        if (due > streamed_ + backlog) streamed_ = due - backlog;
        while (streamed_ < due && !closing_) {
            ++streamed_;
            l2::L2Message message = market_->next();
            if (!co_await send(message)) co_return false;
        }

        if (luld_ && now >= next_luld_ && !closing_) {
            next_luld_ = now + impl_.options.luld_interval;
            l2::L2Message bands = market_->luld();
            if (!co_await send(bands)) co_return false;
        }
        co_return true;
    }

    net::awaitable<bool> send_opening() {
        l2::L2Message info = market_->contract_info();
        if (!co_await send(info)) co_return false;
        l2::L2Message status = l2::DepthStatus{market_->symbol(), "Depth data active"};
        if (!co_await send(status)) co_return false;
        l2::L2Message snapshot = market_->snapshot();
        co_return co_await send(snapshot);
    }

    net::awaitable<bool> send(const l2::L2Message& message) {
        const Options& o = impl_.options;
        const std::string payload = encode_envelope(seq_, message);
        ++seq_;
        ++sent_;
        if (o.gap_every != 0 && sent_ % o.gap_every == 0) ++seq_;
        if (!co_await write_binary(payload)) co_return false;
        if (o.malformed_every != 0 && sent_ % o.malformed_every == 0) {
            const std::string bad = malformed_payload();
            if (!co_await write_binary(bad)) co_return false;
        }
        if (o.drop_after != 0 && sent_ >= o.drop_after) {
            drop();
            co_return false;
        }
        co_return true;
    }

    std::uint64_t seed_;
    std::optional<std::string> subscribe_to_;
    std::optional<Market> market_;
    int depth_ = kDefaultDepth;
    bool luld_ = false;
    Clock::time_point next_luld_{};
    Clock::time_point stream_start_{};
    std::uint64_t streamed_ = 0;
    std::uint64_t seq_ = 1;
    std::uint64_t sent_ = 0;
};

class LuldSession final : public Session {
  public:
    LuldSession(detail::ServerState& impl, Ws& ws)
        : Session(impl, ws), seed_(impl.connection_seed()) {}

  private:
    void on_request(const nlohmann::json& request) override {
        if (request.value("action", "") != "subscribe") return;
        const auto symbol = request.find("symbol");
        if (symbol == request.end() || !symbol->is_string()) return;
        market_.emplace(symbol->get<std::string>(), seed_);
        next_luld_ = Clock::now();
        banded_ = false;
    }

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

    stream.expires_never();
    Ws ws(std::move(stream));
    live.replace([&ws] { beast::get_lowest_layer(ws).close(); });
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 5s;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "relay-sim"); }));
    auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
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

net::awaitable<void> accept_loop(detail::ServerState& impl) {
    while (!impl.stopping) {
        auto [ec, socket] = co_await impl.acceptor.async_accept(use_tuple);
        if (ec) {
            if (impl.stopping || !impl.acceptor.is_open()) co_return;
            continue;
        }
        net::co_spawn(impl.ioc, serve_connection(impl, std::move(socket)), log_exception);
    }
}

}  // namespace

Server::Server(Options options)
    : impl_(std::make_unique<detail::ServerState>(std::move(options))) {}
Server::~Server() = default;

std::uint16_t Server::port() const {
    return impl_->port;
}

void Server::run() {
    net::co_spawn(impl_->ioc, accept_loop(*impl_), log_exception);
    impl_->ioc.run();
}

void Server::stop() {
    net::post(impl_->ioc, [impl = impl_.get()] { impl->begin_stop(); });
}

}  // namespace ladderscope::relay_sim
