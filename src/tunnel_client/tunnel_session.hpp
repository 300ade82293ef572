#pragma once

// One tunnelled TCP connection: the shared QUIC connection (made and authenticated on demand),
// a bidirectional stream that names the service, then raw bytes both ways until both directions
// have ended.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "quic/connection.hpp"
#include "tunnel_client/tunnel_client.hpp"

namespace ladderscope::tunnel_client {

// Fails only before the copying starts; however the copying ends, the session succeeds. The
// outcome is noted before the local connection is closed, when it returns.
boost::asio::awaitable<Status> run_tunnel_session(boost::asio::ip::tcp::socket stream,
                                                  boost::asio::ip::tcp::endpoint peer,
                                                  QuicConnectionSlot slot, std::string quic_url,
                                                  std::string api_key, std::string service,
                                                  SessionOutcomeNote outcome);

// The slot's connection while it has not ended, else a new one stored in its place. The slot is
// locked for the whole check and connect; a failed connect leaves it as it was.
boost::asio::awaitable<Expected<quic::Connection, Error>> get_tunnel_connection(
    QuicConnectionSlot slot, std::string quic_url, std::string api_key);

// Connects, authenticates with the API key on the connection's first stream, and leaves that
// stream open and idle for as long as the connection lives.
boost::asio::awaitable<Expected<quic::Connection, Error>> connect_tunnel(std::string quic_url,
                                                                         std::string api_key);

}  // namespace ladderscope::tunnel_client
