#pragma once

// One client WebSocket connection ("ws" or "wss") as the relay feeds use it. Every wait here may
// be abandoned by a parallel wait (awaitable operators) without harming the connection or losing
// a frame: a read that was cut short stays pending, and a frame that arrived as the wait was
// abandoned is kept for take_frame().
//
// A task that reads every frame of the connection and has other sources besides (its commands,
// its shutdown signal) uses the held-frame reads instead: one read at a time, its frame held in
// the connection's own buffer until released, and one wait (wait_ready) that also wakes on the
// other sources through notifier(). Nothing there is ever cancelled. The two kinds of read are
// not mixed on one connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "runtime/notifier.hpp"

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

// A frame held by the connection; `data` lies in the connection's buffer.
struct WsFrameView {
    WsFrame::Kind kind = WsFrame::Kind::Ended;
    std::string_view data;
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

    // The held frame, if its read has completed; the first call starts the first read. `data`
    // stays valid until release_frame(), which starts the next read. After a Closed, Ended or
    // Error frame nothing more is read.
    std::optional<WsFrameView> held_frame();
    void release_frame();
    // Returns once a held frame's read has completed or the notifier was told, whichever comes
    // first, or at once when either happened since the last return. Runs on the connection's
    // executor.
    boost::asio::awaitable<void> wait_ready();
    // Wakes wait_ready(); may be told from any thread.
    std::shared_ptr<runtime::ReadyNotifier> notifier() const;

  private:
    std::shared_ptr<Impl> impl_;
};

// Resolves the URL's host, tries each address, then TLS for "wss" (TLS 1.2 or newer, the
// default trust store, host-name check, SNI) and the RFC 6455 handshake on the URL's path and
// query. No time limit. The error is the text to log. Abandoning the wait abandons the attempt.
// The connection's operations run on the calling coroutine's executor.
boost::asio::awaitable<Expected<WsConnection, std::string>> ws_connect(std::string url);

}  // namespace ladderscope::ws_client
