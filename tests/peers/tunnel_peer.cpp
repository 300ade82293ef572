// The relay tunnel service the tunnel tests talk to.
#include "peers/tunnel_peer.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "quic/server.hpp"

namespace ladderscope::testing {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using net::awaitable;
using net::ip::tcp;
using net::ip::udp;

struct TunnelPeer::State {
    State(Options o, net::any_io_executor e) : options(std::move(o)), executor(std::move(e)) {}

    Options options;
    net::any_io_executor executor;
    std::optional<quic::Server> server;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    Record record;
    std::vector<quic::Connection> open;

    template <class F>
    void update(F f) {
        std::lock_guard lock(mutex);
        f(record);
    }
};

namespace {

using State = TunnelPeer::State;

awaitable<void> pause(const State& state) {
    if (state.options.reply_delay.count() == 0) co_return;
    net::steady_timer timer(state.executor, state.options.reply_delay);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

// Up to the line feed, one byte at a time so that nothing after it is taken; nullopt when the
// stream ends or fails first.
awaitable<std::optional<std::string>> read_line(const quic::RecvStream& recv) {
    std::string line;
    for (;;) {
        auto byte = co_await recv.read_byte();
        if (!byte) co_return std::nullopt;
        if (*byte == '\n') co_return line;
        line.push_back(static_cast<char>(*byte));
    }
}

awaitable<void> drain(const quic::RecvStream& recv) {
    std::array<std::uint8_t, 4096> buffer{};
    const std::span<std::uint8_t> into(buffer);
    for (;;) {
        auto n = co_await recv.read_some(into);
        if (!n || *n == 0) co_return;
    }
}

awaitable<void> echo(const quic::BidiStream& stream) {
    std::array<std::uint8_t, 4096> buffer{};
    const std::span<std::uint8_t> into(buffer);
    for (;;) {
        auto n = co_await stream.recv.read_some(into);
        if (!n) {
            stream.send.reset(1);
            co_return;
        }
        if (*n == 0) break;
        std::string bytes(reinterpret_cast<const char*>(buffer.data()), *n);
        if (!co_await stream.send.write_all(std::move(bytes))) co_return;
    }
    (void)stream.send.finish();
}

awaitable<void> stream_to_tcp(const quic::RecvStream& from, tcp::socket& to) {
    std::array<std::uint8_t, 4096> buffer{};
    const std::span<std::uint8_t> into(buffer);
    for (;;) {
        auto n = co_await from.read_some(into);
        if (!n || *n == 0) break;
        auto [ec, written] = co_await net::async_write(to, net::buffer(buffer.data(), *n),
                                                       net::as_tuple(net::use_awaitable));
        if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> tcp_to_stream(tcp::socket& from, const quic::SendStream& to) {
    std::array<char, 4096> buffer{};
    for (;;) {
        auto [ec, n] =
            co_await from.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
        if (ec == net::error::eof) break;
        if (ec) {
            to.reset(1);
            co_return;
        }
        std::string bytes(buffer.data(), n);
        if (!co_await to.write_all(std::move(bytes))) co_return;
    }
    (void)to.finish();
}

awaitable<void> serve_service(std::shared_ptr<State> state, quic::BidiStream stream) {
    auto line = co_await read_line(stream.recv);
    if (!line) co_return;
    state->update([&](TunnelPeer::Record& r) { r.service_lines.push_back(*line); });
    co_await pause(*state);
    std::string reply = state->options.service_reply;
    if (!co_await stream.send.write_all(std::move(reply))) co_return;

    if (state->options.finish_after_service_reply) {
        (void)stream.send.finish();
        co_await drain(stream.recv);
        co_return;
    }
    if (!state->options.target) {
        co_await echo(stream);
        co_return;
    }
    tcp::socket gateway(state->executor);
    auto [ec] =
        co_await gateway.async_connect(*state->options.target, net::as_tuple(net::use_awaitable));
    if (ec) {
        stream.send.reset(1);
        stream.recv.stop(1);
        co_return;
    }
    auto down = stream_to_tcp(stream.recv, gateway);
    auto up = tcp_to_stream(gateway, stream.send);
    co_await (std::move(down) && std::move(up));
}

awaitable<void> serve(std::shared_ptr<State> state, quic::Connection connection) {
    {
        std::lock_guard lock(state->mutex);
        ++state->record.connections;
        ++state->record.open_connections;
        state->open.push_back(connection);
    }
    // Held, as the client holds its end, until the connection is gone.
    std::optional<quic::BidiStream> control;
    if (auto accepted = co_await connection.accept_bidi_stream()) {
        control = std::move(*accepted);
        if (auto line = co_await read_line(control->recv)) {
            std::optional<std::string> key;
            auto parsed = nlohmann::json::parse(*line, nullptr, false);
            if (parsed.is_object() && parsed.contains("api_key") && parsed["api_key"].is_string())
                key = parsed["api_key"].get<std::string>();
            state->update([&](TunnelPeer::Record& r) {
                r.auth_lines.push_back(*line);
                if (key) r.api_keys.push_back(*key);
            });
            co_await pause(*state);
            std::string reply = state->options.auth_reply;
            (void)co_await control->send.write_all(std::move(reply));
        }
        for (;;) {
            auto stream = co_await connection.accept_bidi_stream();
            if (!stream) break;
            state->update([](TunnelPeer::Record& r) { ++r.service_streams; });
            runtime::spawn_detached(state->executor, serve_service(state, std::move(*stream)));
        }
    }
    while (!connection.close_reason()) co_await connection.datagram_ready();
    auto reason = *connection.close_reason();
    std::lock_guard lock(state->mutex);
    --state->record.open_connections;
    state->record.closes.push_back(std::move(reason));
    auto& open = state->open;
    open.erase(std::remove_if(open.begin(), open.end(),
                              [&](const quic::Connection& c) {
                                  return c.remote_endpoint() == connection.remote_endpoint();
                              }),
               open.end());
}

awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
        auto connection = co_await state->server->accept();
        if (!connection) co_return;
        runtime::spawn_detached(state->executor, serve(state, std::move(*connection)));
    }
}

}  // namespace

TunnelPeer::TunnelPeer(Options options)
    : pool_(std::make_unique<runtime::ThreadPool>(2)),
      state_(std::make_shared<State>(std::move(options), pool_->get_executor())) {
    const udp::endpoint bind(net::ip::make_address_v4("127.0.0.1"), 0);
    auto server = quic::Server::start(state_->executor,
                                      {bind, state_->options.identity.cert_pem,
                                       state_->options.identity.key_pem, "tidelark-tunnel"});
    if (!server) throw std::runtime_error("tunnel peer: " + server.error().message());
    state_->server.emplace(std::move(*server));
    state_->port = state_->server->local_endpoint().port();
    runtime::spawn_detached(state_->executor, accept_loop(state_));
}

TunnelPeer::~TunnelPeer() {
    state_->server->stop();
    {
        std::lock_guard lock(state_->mutex);
        state_->open.clear();
    }
    // Tasks still running hold the state; they let go of it, and of what it drives, while the
    // pool drops them, before the pool's io_context goes.
    state_.reset();
    pool_.reset();
}

std::uint16_t TunnelPeer::port() const {
    return state_->port;
}

std::string TunnelPeer::url(std::string_view host) const {
    return "quic://" + std::string(host) + ":" + std::to_string(port());
}

TunnelPeer::Record TunnelPeer::record() const {
    std::lock_guard lock(state_->mutex);
    return state_->record;
}

bool TunnelPeer::wait(const std::function<bool(const Record&)>& condition,
                      std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition(record())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::size_t TunnelPeer::close_connections(std::uint64_t code, std::string_view reason) {
    std::vector<quic::Connection> open;
    {
        std::lock_guard lock(state_->mutex);
        open = state_->open;
    }
    std::size_t closed = 0;
    for (const auto& connection : open) {
        if (connection.close_reason()) continue;
        connection.close(code, reason);
        ++closed;
    }
    return closed;
}

}  // namespace ladderscope::testing
