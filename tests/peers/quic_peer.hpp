#pragma once

// A scripted QUIC relay on 127.0.0.1 for the QUIC feed's tests, on the transport's own server:
// it records the control lines a client writes and the way each connection ended, answers the
// first line with a given reply, and sends datagrams and unidirectional streams on the latest
// connection when a test tells it to. It can also be a UDP socket that never answers, for a
// handshake that never completes. Runs on its own threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/test_certs.hpp"
#include "quic/connection.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::testing {

class QuicPeer {
  public:
    struct Options {
        TlsIdentity identity = test_certs().localhost;
        // Written once the first control line has arrived, as it is (line feed included).
        std::string auth_reply = "{\"status\":\"ok\"}\n";
        // A bare UDP socket that reads and drops every packet.
        bool silent = false;
    };

    explicit QuicPeer(Options options);
    QuicPeer() : QuicPeer(Options{}) {}
    ~QuicPeer();
    QuicPeer(const QuicPeer&) = delete;
    QuicPeer& operator=(const QuicPeer&) = delete;

    std::uint16_t port() const;
    // "quic://HOST:PORT".
    std::string url(std::string_view host = "127.0.0.1") const;

    struct Record {
        std::size_t packets = 0;  // silent: UDP packets received
        std::vector<std::chrono::steady_clock::time_point> connected_at;  // per connection
        std::vector<std::string> lines;  // control lines without their line feed, every connection
        std::vector<quic::CloseReason> closes;  // how each connection ended, as this side saw it
    };
    Record record() const;
    // Polls `condition` on the record until it holds or `limit` passes.
    bool wait(const std::function<bool(const Record&)>& condition,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // On the latest connection; false when there is none or it failed.
    bool send_datagram(std::string_view payload);
    // Opens a unidirectional stream, writes `bytes` as they are and finishes it. False when the
    // client allows no further stream within `open_limit`, or takes not all the bytes within
    // `write_limit`.
    bool send_stream(std::string bytes,
                     std::chrono::milliseconds open_limit = std::chrono::seconds(60),
                     std::chrono::milliseconds write_limit = std::chrono::seconds(60));
    // Opens a unidirectional stream for each of `streams`, in order, then writes them all at once
    // and finishes each. False when the client allows not all of them, or takes not all their
    // bytes, within `limit`.
    bool send_streams_together(std::vector<std::string> streams,
                               std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Opens a unidirectional stream and resets it before any byte of it goes out.
    bool send_reset_stream();
    // Opens a unidirectional stream, writes `bytes` and leaves it open, unfinished, for as long
    // as the peer lives. False when the client allows no further stream within `limit`.
    bool send_stalled_stream(std::string bytes,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Writes `rest` on the `index`th stalled stream (in the order they were opened) and finishes
    // it.
    bool complete_stalled_stream(std::size_t index, std::string rest);
    // Writes `more` on the `index`th stalled stream and leaves it open. False when the client
    // took not all of it within `limit`.
    bool extend_stalled_stream(std::size_t index, std::string more,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));
    bool close(std::uint64_t code, std::string_view reason);
    // How many more unidirectional streams the client allows on the latest connection now.
    std::uint64_t uni_streams_left() const;

    struct State;

  private:
    std::unique_ptr<runtime::ThreadPool> pool_;
    std::shared_ptr<State> state_;
};

// A 4-byte big-endian length and then the payload, for send_stream.
std::string length_prefixed(std::string_view payload);

}  // namespace ladderscope::testing
