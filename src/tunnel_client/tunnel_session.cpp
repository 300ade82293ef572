/*
 * Runs one tunnelled TCP connection from start to end. get_tunnel_connection supplies the shared
 * QUIC connection, and a new bidirectional stream carries a one-line JSON service request. A reply
 * line containing the quoted word connected starts the copy. Two coroutines then copy TCP to QUIC
 * and QUIC to TCP at once; each half-closes its far side when its source ends, and their byte
 * counts or errors are logged together. run_tunnel_session wraps all this and notes any failure
 * from before the copy in the pass's SessionOutcome.
 */
#include "tunnel_client/tunnel_session.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/endpoint_text.hpp"
#include "logging/logging.hpp"
#include "quic_client/control.hpp"
#include "tunnel_client/detail/log.hpp"

namespace ladderscope::tunnel_client {

namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using detail::kTarget;
using net::awaitable;
using net::ip::tcp;

// Size of each direction's read buffer; each copy coroutine holds its own in its frame.
constexpr std::size_t kCopyBuffer = 8192;

// Builds the request as compact JSON ending in a line feed; for service "db" the line is
// {"service":"db"} and then "\n". The replace handler turns invalid UTF-8 in the name into a
// replacement character instead of throwing.
std::string service_line(std::string_view service) {
    nlohmann::ordered_json object;
    object["service"] = service;
    std::string out = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out += '\n';
    return out;
}

// Accepts any reply with "connected" in quotes anywhere in the line.
bool reply_is_connected(std::string_view reply) {
    return reply.find("\"connected\"") != std::string_view::npos;
}

// How one direction of the copy ended: the bytes it wrote, or what stopped it.
struct CopyOutcome {
    std::uint64_t bytes = 0;
    std::optional<std::string> error;

    std::string text() const {
        return error ? "Err(" + *error + ")" : fmt::format("Ok({})", bytes);
    }
};

// The local peer's orderly end (eof) counts as success, and any other read error or failed write
// ends the loop with its message. bytes counts only chunks written in full.
awaitable<CopyOutcome> copy_tcp_to_quic(tcp::socket& from, const quic::SendStream& to) {
    std::array<char, kCopyBuffer> buffer{};
    CopyOutcome outcome;
    for (;;) {
        auto [ec, n] =
            co_await from.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
        if (ec == net::error::eof) break;
        if (ec) {
            outcome.error = ec.message();
            break;
        }
        // write_all takes a string, so each read is copied out of the reused buffer before the
        // next read overwrites it.
        std::string chunk(buffer.data(), n);
        if (Status written = co_await to.write_all(std::move(chunk)); !written) {
            outcome.error = written.error().message();
            break;
        }
        outcome.bytes += n;
    }
    // The relay learns of the end either way; a stream that already failed has nothing to finish.
    (void)to.finish();
    co_return outcome;
}

// A read of zero bytes is the relay's end of stream. Either way, the socket's send side is shut
// down afterwards, so the TCP peer sees end of data while it can still write.
awaitable<CopyOutcome> copy_quic_to_tcp(const quic::RecvStream& from, tcp::socket& to) {
    std::array<std::uint8_t, kCopyBuffer> buffer{};
    const std::span<std::uint8_t> into(buffer);
    CopyOutcome outcome;
    for (;;) {
        auto n = co_await from.read_some(into);
        if (!n) {
            outcome.error = n.error().message();
            break;
        }
        if (*n == 0) break;
        auto [ec, written] = co_await net::async_write(to, net::buffer(buffer.data(), *n),
                                                       net::as_tuple(net::use_awaitable));
        // Added before the error check, because async_write reports the bytes that went out before
        // a failure.
        outcome.bytes += written;
        if (ec) {
            outcome.error = ec.message();
            break;
        }
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return outcome;
}

// Each step before the copy can return an error; once the reply is accepted, the result is ok
// whatever the two copies report.
awaitable<Status> start_and_copy(tcp::socket& stream, const tcp::endpoint& peer,
                                 QuicConnectionSlot slot, const std::string& quic_url,
                                 const std::string& api_key, const std::string& service,
                                 SessionOutcome& outcome) {
    auto connection = co_await get_tunnel_connection(std::move(slot), quic_url, api_key);
    if (!connection) co_return unexpected(std::move(connection.error()));

    auto opened = co_await connection->open_bidi_stream();
    if (!opened)
        co_return unexpected(Error::context("Failed to open tunnel stream", opened.error()));
    const quic::BidiStream tunnel = std::move(*opened);

    std::string request = service_line(service);
    if (Status written = co_await tunnel.send.write_all(std::move(request)); !written)
        co_return unexpected(Error::context("Failed to send service request", written.error()));
    // One byte per read: whatever the relay sends after the line feed belongs to the copy.
    const quic_client::ByteReader read_byte = [&tunnel] { return tunnel.recv.read_byte(); };
    auto reply = co_await quic_client::read_response_line(read_byte);
    if (!reply) co_return unexpected(std::move(reply.error()));
    // A relay may quote the key back; this error is logged and shown.
    if (!reply_is_connected(*reply))
        co_return unexpected(
            Error("Tunnel handshake failed: " + logging::redact_secret(*reply, api_key)));
    // Recorded before any byte is copied, so a session that reached the service counts as such
    // even if its copy later errors.
    outcome.reached_service();

    const std::string peer_text = endpoint_text(peer);
    logging::debug(kTarget, "Tunnel established: {} -> {} (service: {})", peer_text,
                   logging::redact_api_key(quic_url), service);

    // Both directions in this task; neither's end stops the other, as with a half-closed TCP
    // connection.
    auto upstream = copy_tcp_to_quic(stream, tunnel.send);
    auto downstream = copy_quic_to_tcp(tunnel.recv, stream);
    // The && operator waits for both copies and yields their outcomes as a pair; copy errors come
    // back as values, not exceptions.
    const auto [up, down] = co_await (std::move(upstream) && std::move(downstream));
    logging::debug(kTarget, "Tunnel closed: {} (tcp->quic: {}, quic->tcp: {})", peer_text,
                   up.text(), down.text());
    co_return ok();
}

}  // namespace

// Takes the socket by value, so it closes when this coroutine ends, after failed() has run.
awaitable<Status> run_tunnel_session(tcp::socket stream, tcp::endpoint peer,
                                     QuicConnectionSlot slot, std::string quic_url,
                                     std::string api_key, std::string service,
                                     SessionOutcomeNote outcome) {
    Status result = co_await start_and_copy(stream, peer, std::move(slot), quic_url, api_key,
                                            service, *outcome);
    if (!result) outcome->failed(result.error());
    co_return result;
}

}  // namespace ladderscope::tunnel_client
