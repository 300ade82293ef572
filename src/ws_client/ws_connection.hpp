#pragma once

// One client WebSocket connection ("ws" or "wss") as the relay feeds use it. Every wait here may
// be abandoned by a parallel wait (awaitable operators) without harming the connection or losing
// a frame: a read that was cut short stays pending, and a frame that arrived as the wait was
// abandoned is kept for take_frame().

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"

namespace ladderscope::ws_client {

struct WsFrame {
    enum class Kind {
        Text,
        Binary,
        Closed,  // the peer's close frame
        Ended,   // the stream ended without one
        Error,   // `data` holds the error text
    };
    Kind kind = Kind::Ended;
    std::string data;
};

class WsConnection {
  public:
    struct Impl;
    explicit WsConnection(std::shared_ptr<Impl> impl) noexcept;
    WsConnection(WsConnection&&) noexcept;
    WsConnection& operator=(WsConnection&&) noexcept;
    // Closes the socket without a close frame.
    ~WsConnection();

    // The error text, or nullopt once the frame is written.
    boost::asio::awaitable<std::optional<std::string>> send_text(std::string text);
    // A close frame without status code or reason. Waits a short while for the peer's answer;
    // the outcome is not reported.
    boost::asio::awaitable<void> send_close();
    // Waits at most `limit` for the next frame and keeps it; returns at once while one is kept.
    // Pings are answered with their own payload by the connection itself and never show as
    // frames, nor do pongs.
    boost::asio::awaitable<void> wait_frame(std::chrono::steady_clock::duration limit);
    // The kept frame, if any.
    std::optional<WsFrame> take_frame();

  private:
    std::shared_ptr<Impl> impl_;
};

// Resolves the URL's host, tries each address, then TLS for "wss" (TLS 1.2 or newer, the
// default trust store, host-name check, SNI) and the RFC 6455 handshake on the URL's path and
// query. No time limit. The error is the text to log. Abandoning the wait abandons the attempt.
// The connection's operations run on the calling coroutine's executor.
boost::asio::awaitable<Expected<WsConnection, std::string>> ws_connect(std::string url);

}  // namespace ladderscope::ws_client
