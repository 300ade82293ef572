#pragma once

// The relay's tunnel service on 127.0.0.1 for the tunnel client's tests, on the transport's own
// server: it answers the auth line on each connection's first stream and the service line on
// every later one, then forwards the stream's bytes to a TCP target (or echoes them when there
// is none), finishing each direction as it ends. Replies, delays and closes are the test's to
// choose; what the clients sent is recorded. Runs on its own threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "peers/test_certs.hpp"
#include "quic/connection.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::testing {

class TunnelPeer {
  public:
    struct Options {
        TlsIdentity identity = test_certs().localhost;
        // Written as they are (line feed included) once the auth line or the service line has
        // arrived. Bytes after the service reply's line feed reach the client as tunnel data.
        std::string auth_reply = "{\"status\":\"ok\"}\n";
        std::string service_reply = "{\"status\":\"connected\"}\n";
        // Before each reply.
        std::chrono::milliseconds reply_delay{0};
        // Service streams are joined to a new TCP connection to this address; without one the
        // peer echoes what arrives.
        std::optional<boost::asio::ip::tcp::endpoint> target;
        // Finish the service stream right after the reply instead of carrying data.
        bool finish_after_service_reply = false;
    };

    explicit TunnelPeer(Options options);
    TunnelPeer() : TunnelPeer(Options{}) {}
    ~TunnelPeer();
    TunnelPeer(const TunnelPeer&) = delete;
    TunnelPeer& operator=(const TunnelPeer&) = delete;

    std::uint16_t port() const;
    // "quic://HOST:PORT".
    std::string url(std::string_view host = "127.0.0.1") const;

    struct Record {
        std::size_t connections = 0;
        std::vector<std::string> auth_lines;  // without their line feed, every connection
        std::vector<std::string> api_keys;    // from the auth lines that parsed
        std::size_t service_streams = 0;      // streams after the first, every connection
        std::vector<std::string> service_lines;
        std::size_t open_connections = 0;
        std::vector<quic::CloseReason> closes;  // how each connection ended, as this side saw it
    };
    Record record() const;
    // Polls `condition` on the record until it holds or `limit` passes.
    bool wait(const std::function<bool(const Record&)>& condition,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // Closes every open connection; the number closed.
    std::size_t close_connections(std::uint64_t code, std::string_view reason);

    struct State;

  private:
    std::unique_ptr<runtime::ThreadPool> pool_;
    std::shared_ptr<State> state_;
};

}  // namespace ladderscope::testing
