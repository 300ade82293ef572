#pragma once

// The TCP-over-QUIC tunnel of quic-tunnel mode: a loopback listener whose every accepted TCP
// connection is carried on a stream of its own over one QUIC connection to the relay's tunnel
// service. The accept loop owns the pass's shared connection and closes it when the pass ends.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"
#include "quic/connection.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/watch.hpp"

namespace ladderscope::tunnel_client {

// The pass's shared connection: empty until the first session connects, and again once the
// accept loop has closed it at shutdown. It may hold a connection that has ended meanwhile; the
// next session replaces it.
using QuicConnectionSlot = std::shared_ptr<runtime::AsyncMutex<std::optional<quic::Connection>>>;

QuicConnectionSlot make_quic_connection_slot();

// How the latest session of a pass got on: its failure when it failed before the copying began,
// nothing once it reached its service. A gateway client going through the tunnel sees only its
// socket closing; this names why. Sessions write it before they close their local connection.
class SessionOutcome {
  public:
    void failed(Error error);
    void reached_service();
    std::optional<Error> latest_failure() const;

  private:
    mutable std::mutex mutex_;
    std::optional<Error> failure_;
};
using SessionOutcomeNote = std::shared_ptr<SessionOutcome>;

// Accepts local connections and runs one detached session for each, until the shutdown value
// turns true or its sender goes (the shared connection is then closed with code 0 and reason
// "shutdown"), or an accept fails. Ending releases the listener. Every session reports to
// `outcome`.
boost::asio::awaitable<void> run_tunnel_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                                    std::string quic_url, std::string api_key,
                                                    std::string service, QuicConnectionSlot slot,
                                                    runtime::WatchReceiver<bool> shutdown_rx,
                                                    SessionOutcomeNote outcome);

// Starts the accept loop on `executor` with an empty slot of its own; returns at once with the
// loop's session outcome. Sessions run on the listener's executor.
std::shared_ptr<const SessionOutcome> spawn_tunnel_accept_loop(
    const boost::asio::any_io_executor& executor, boost::asio::ip::tcp::acceptor listener,
    std::string tunnel_quic_url, std::string api_key, std::string service_name,
    runtime::WatchReceiver<bool> shutdown_rx);

}  // namespace ladderscope::tunnel_client
