#pragma once

// The simulated relay on 127.0.0.1: over WebSocket the L2 feed at /api/ws/l2 and the LULD feed at
// /api/ws/luld, and, when asked for, the L2 feed over QUIC (ALPN "tidelark-l2", a certificate
// made at start-up for localhost and 127.0.0.1). Every connection gets its own market, so one
// client's requests never change what another sees.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ladderscope::relay_sim {

namespace detail {
struct ServerState;
}

inline constexpr const char* kL2Path = "/api/ws/l2";
inline constexpr const char* kLuldPath = "/api/ws/luld";

struct Options {
    // 0 lets the system pick a free port; Server::port() tells which.
    std::uint16_t port = 0;
    // Market messages per second on each subscribed L2 connection.
    std::uint32_t rate = 300;
    // When set, an upgrade whose query lacks api_key=<this> is refused with 401.
    std::optional<std::string> api_key;
    // Fault switches for the clients' tests; 0 turns each off. Counted in binary messages of one
    // connection.
    std::uint64_t gap_every = 0;        // skip one seq number after every N messages
    std::uint64_t malformed_every = 0;  // an undecodable binary frame after every N messages
    std::uint64_t drop_after = 0;       // cut the TCP connection after N messages
    // The same seed gives every connection the same market; absent, each draws its own.
    std::optional<std::uint64_t> seed;
    // {"type":"Ping"} text frames on both feeds.
    std::chrono::milliseconds ping_interval{5000};
    // LULD bands: "luld" messages on a subscribed L2 feed, "Luld" texts on the LULD feed.
    std::chrono::milliseconds luld_interval{3000};
    // The QUIC feed's UDP port (0: a free one); absent, there is no QUIC feed. Its auth line
    // is checked against `api_key` when that is set.
    std::optional<std::uint16_t> quic_port;
    // Every QUIC message on a unidirectional stream of its own, none as a datagram.
    bool quic_streams_only = false;
    // Each streamed Depth carries, as its exchange, the time it was made ready to send: the
    // steady clock's nanoseconds in decimal (the same clock as any other process's on this
    // machine), for measuring the road into a client's book.
    bool stamp_sends = false;
};

class Server {
  public:
    // Binds the listening sockets at once; throws std::system_error when the WebSocket one
    // cannot be bound, std::runtime_error when the QUIC feed cannot start.
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // 0 without a QUIC feed.
    std::uint16_t quic_port() const;
    // The PEM of the authority that signed the QUIC feed's certificate; empty without one.
    const std::string& quic_ca_pem() const;

    // Serves on the calling thread until stop() has closed every connection.
    void run();
    // Safe from any thread, also before run(): stops accepting, sends every WebSocket client a
    // close frame and closes every QUIC connection, and lets run() return once they are gone
    // (at the latest about 2 s later).
    void stop();

  private:
    std::unique_ptr<detail::ServerState> impl_;
};

}  // namespace ladderscope::relay_sim
