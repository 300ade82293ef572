#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/endpoint_text.hpp"
#include "logging/logging.hpp"
#include "quic/url.hpp"
#include "quic_client/control.hpp"
#include "runtime/thread_pool.hpp"
#include "tunnel_client/detail/log.hpp"
#include "tunnel_client/tunnel_session.hpp"

namespace ladderscope::tunnel_client {

namespace {

namespace net = boost::asio;
using detail::kTarget;
using net::awaitable;

constexpr std::string_view kAlpn = "tidelark-tunnel";

// The control stream is never written or read after the auth. Holding it keeps the relay's view
// of the session open; once the connection has ended there is nothing left to hold.
awaitable<void> hold_control_stream(quic::Connection connection,
                                    [[maybe_unused]] quic::BidiStream control) {
    while (!connection.close_reason()) {
        co_await connection.datagram_ready();
        // The tunnel carries no datagrams. One that a relay sends anyway is dropped, or the wait
        // would complete at once forever.
        for (;;) {
            auto datagram = connection.try_recv_datagram();
            if (!datagram || !*datagram) break;
        }
    }
}

}  // namespace

awaitable<Expected<quic::Connection, Error>> connect_tunnel(std::string quic_url,
                                                            std::string api_key) {
    auto parsed = quic::parse_quic_url(quic_url);
    if (!parsed) co_return unexpected(std::move(parsed.error()));
    const std::string address = endpoint_text(parsed->address);
    const std::string log_url = logging::redact_api_key(quic_url);
    const auto executor = co_await net::this_coro::executor;

    logging::info(kTarget, "Tunnel connecting to {} ({})", log_url, address);
    auto pending =
        quic::start_connect(executor, parsed->address, parsed->server_name, std::string(kAlpn));
    if (!pending) co_return unexpected(std::move(pending.error()));
    auto handshaken = co_await pending->handshake();
    if (!handshaken) co_return unexpected(std::move(handshaken.error()));
    const quic::Connection connection = std::move(*handshaken);
    logging::info(kTarget, "Tunnel QUIC connected to {}", address);

    auto opened = co_await connection.open_bidi_stream();
    if (!opened) co_return unexpected(std::move(opened.error()));
    quic::BidiStream control = std::move(*opened);

    std::string auth = quic_client::auth_line(api_key);
    if (Status written = co_await control.send.write_all(std::move(auth)); !written)
        co_return unexpected(std::move(written.error()));
    const quic_client::ByteReader read_byte = [&control] { return control.recv.read_byte(); };
    auto reply = co_await quic_client::read_response_line(read_byte);
    if (!reply) co_return unexpected(std::move(reply.error()));
    // A refused connection is dropped here with its control stream, which closes it.
    if (!quic_client::reply_is_ok(*reply))
        co_return unexpected(
            Error("Tunnel auth failed: " + logging::redact_secret(*reply, api_key)));
    logging::info(kTarget, "Tunnel authenticated with {}", log_url);

    runtime::spawn_detached(executor, hold_control_stream(connection, std::move(control)));
    co_return connection;
}

awaitable<Expected<quic::Connection, Error>> get_tunnel_connection(QuicConnectionSlot slot,
                                                                   std::string quic_url,
                                                                   std::string api_key) {
    // Declared after `slot`, so the lock goes before the session's slot reference does.
    auto guard = co_await slot->lock();
    std::optional<quic::Connection>& held = *guard;
    if (held) {
        if (!held->close_reason()) co_return *held;
        // Nothing watches the connection between sessions: a loss is found only here.
        logging::info(kTarget, "Tunnel QUIC connection lost, reconnecting...");
    }
    auto fresh = co_await connect_tunnel(std::move(quic_url), std::move(api_key));
    if (!fresh) co_return unexpected(std::move(fresh.error()));
    held = *fresh;
    co_return std::move(*fresh);
}

}  // namespace ladderscope::tunnel_client
