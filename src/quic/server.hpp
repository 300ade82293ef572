#pragma once

// A QUIC server on one UDP socket: TLS 1.3 with a given certificate, one ALPN id. It hands out
// connections whose handshake is complete; they offer the same operations as a client's.
//
//   auto server = Server::start(executor, {bind, cert_pem, key_pem, "tidelark-l2"});
//   auto conn = co_await server->accept();
//
// Stopping the server (or destroying it) closes every connection it accepted or is still
// setting up, with application error 0, and its socket; it does not wait for anything.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "quic/connection.hpp"

namespace ladderscope::quic {

namespace detail {
class ServerState;
}

struct ServerConfig {
    boost::asio::ip::udp::endpoint bind;  // port 0: one the system chooses
    std::string cert_pem;                 // the certificate chain, leaf first
    std::string key_pem;
    std::string alpn;  // the one protocol id it agrees on
};

class Server {
  public:
    static Expected<Server, Error> start(const boost::asio::any_io_executor& executor,
                                         ServerConfig config);
    Server(Server&&) noexcept = default;
    Server& operator=(Server&& other) noexcept;
    ~Server();

    boost::asio::ip::udp::endpoint local_endpoint() const;
    // The next connection whose handshake completed; an error once the server is stopped.
    boost::asio::awaitable<Expected<Connection, Error>> accept() const;
    void stop() const;

  private:
    explicit Server(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ServerState> state_;
};

}  // namespace ladderscope::quic
