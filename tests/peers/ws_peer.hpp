#pragma once

// A scripted WebSocket server on 127.0.0.1 for the feed clients' tests: it records what a client
// sends and sends what a test tells it to, on the current (latest) connection. Plain ws, or wss
// with a given identity. Runs on its own thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/test_certs.hpp"

namespace ladderscope::testing {

class WsPeer {
  public:
    struct Options {
        std::optional<TlsIdentity> tls;
        // Accept TCP connections but never answer their handshake.
        bool stall_handshake = false;
    };

    explicit WsPeer(Options options);
    WsPeer() : WsPeer(Options{}) {}
    ~WsPeer();
    WsPeer(const WsPeer&) = delete;
    WsPeer& operator=(const WsPeer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:PORT" + path, or "wss://localhost:PORT" + path with TLS.
    std::string url(std::string_view path = "/api/ws/l2") const;

    // What the clients did so far, over every connection.
    struct Record {
        std::size_t tcp_accepts = 0;
        std::size_t upgrades = 0;          // handshakes answered
        std::vector<std::string> targets;  // request target of each upgrade
        std::vector<std::string> texts;    // text messages received
        std::vector<std::string> pongs;    // pong payloads received
        std::size_t close_frames = 0;      // close frames received
        bool close_frame_was_bare = true;  // every close frame had no status code
        std::size_t ended = 0;             // connections whose reading ended
    };
    Record record() const;
    // Polls `condition` on the record until it holds or `limit` passes.
    bool wait(const std::function<bool(const Record&)>& condition,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // To the latest connection; each returns once the frame is written (false: no connection or
    // the write failed).
    bool send_text(std::string text);
    bool send_binary(std::string bytes);
    bool send_ping(std::string payload);
    // A close frame with status 1000; returns once the close handshake is over.
    bool close();
    // Ends the TCP connection without a close frame.
    void drop();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace ladderscope::testing
