#pragma once

// The tunnel under test: its accept loop on a loopback listener of the test's pool, talking to
// a TunnelPeer that the test CA vouches for, with plain TCP clients on the local side.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "peers/feed_test_support.hpp"
#include "peers/log_capture.hpp"
#include "peers/test_certs.hpp"
#include "peers/tunnel_peer.hpp"
#include "quic/quic_support.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"
#include "tunnel_client/tcp_support.hpp"
#include "tunnel_client/tunnel_client.hpp"

namespace ladderscope::tunnel_client::testing {

using ladderscope::testing::count_of;
using ladderscope::testing::eventually;
using ladderscope::testing::TunnelPeer;
using PeerRecord = TunnelPeer::Record;
using namespace std::chrono_literals;

inline constexpr const char* kApiKey = "sk-tunnel-7f3a9c41";

// The start of a log line of the tunnel's target, up to the end of `message`.
inline std::string line_start(std::string_view level, std::string_view message) {
    return " " + std::string(level) + " ladderscope::tunnel_client: " + std::string(message);
}
// One whole log line.
inline std::string line(std::string_view level, std::string_view message) {
    return line_start(level, message) + "\n";
}

class TunnelTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (loop_started_ && !loop_ended()) {
            shutdown_tx_.send(true);
            EXPECT_TRUE(loop_ended_in_time());
        }
        // Every session that started has ended once the shared connection is gone and the
        // test's local clients are closed.
        EXPECT_TRUE(eventually([&] {
            const std::string text = log();
            return count_of(text, "Tunnel accepted TCP from ") ==
                   count_of(text, "Tunnel closed: ") + count_of(text, "Tunnel session from ");
        })) << log();
        peer_.reset();
        EXPECT_EQ(log().find(api_key_), std::string::npos) << "the API key reached the log";
    }

    TunnelPeer& make_peer(TunnelPeer::Options options = {}) {
        peer_ = std::make_unique<TunnelPeer>(std::move(options));
        return *peer_;
    }
    TunnelPeer& peer() { return *peer_; }

    // The listener alone, so that a test can act before the loop runs. Without `listen` it is
    // bound only, and every accept on it fails.
    void bind(bool listen = true) {
        namespace net = boost::asio;
        const net::ip::tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
        listener_.emplace(pool_.get_executor());
        listener_->open(loopback.protocol());
        listener_->bind(loopback);
        if (listen) listener_->listen();
        port_ = listener_->local_endpoint().port();
        auto [tx, rx] = runtime::make_watch(false);
        shutdown_tx_ = std::move(tx);
        shutdown_rx_ = std::move(rx);
    }
    void run(std::string url, std::string service = "ibkr") {
        slot_ = make_quic_connection_slot();
        loop_started_ = true;
        runtime::spawn_detached(
            pool_.get_executor(),
            run_tunnel_accept_loop(std::move(*listener_), std::move(url), api_key_,
                                   std::move(service), slot_, std::move(shutdown_rx_), outcome_));
        listener_.reset();
    }
    // Bound and running against the peer made last.
    void start(std::string service = "ibkr") {
        bind();
        run(peer_->url(), std::move(service));
    }

    TcpConn connect_local() { return TcpConn::connect(port_); }
    // A local client whose tunnel is ready to carry bytes.
    TcpConn established() {
        TcpConn conn = connect_local();
        const std::string prefix = "Tunnel established: " + conn.local_text() + " -> ";
        EXPECT_TRUE(eventually([&] { return count_of(log(), prefix) == 1; })) << log();
        return conn;
    }

    std::string log() const { return log_.text(); }
    bool logged(const std::string& text, std::size_t times = 1) const {
        return eventually([&] { return count_of(log(), text) >= times; });
    }
    std::string closed_line(const TcpConn& conn, const std::string& up,
                            const std::string& down) const {
        return line("DEBUG", "Tunnel closed: " + conn.local_text() + " (tcp->quic: " + up +
                                 ", quic->tcp: " + down + ")");
    }
    std::string ended_line(const TcpConn& conn, const std::string& message) const {
        return line("WARN", "Tunnel session from " + conn.local_text() + " ended: " + message);
    }

    bool loop_ended() const {
        const std::string text = log();
        return count_of(text, "Tunnel accept loop shutting down") > 0 ||
               count_of(text, "Tunnel accept error: ") > 0;
    }
    bool loop_ended_in_time() const {
        return eventually([&] { return loop_ended(); });
    }
    bool port_closed() const {
        return eventually([&] { return !TcpConn::try_connect(port_).has_value(); });
    }
    // nullopt while a session holds the slot.
    std::optional<bool> slot_holds_connection() {
        auto guard = slot_->try_lock();
        if (!guard) return std::nullopt;
        return (**guard).has_value();
    }

    std::string api_key_ = kApiKey;
    quic::testing::TrustEnv trust_{ladderscope::testing::test_certs().ca_pem};
    ladderscope::testing::LogCapture log_;
    runtime::ThreadPool pool_{4};
    std::unique_ptr<TunnelPeer> peer_;
    std::optional<boost::asio::ip::tcp::acceptor> listener_;
    std::uint16_t port_ = 0;
    runtime::WatchSender<bool> shutdown_tx_;
    runtime::WatchReceiver<bool> shutdown_rx_;
    QuicConnectionSlot slot_;
    SessionOutcomeNote outcome_ = std::make_shared<SessionOutcome>();
    bool loop_started_ = false;
};

}  // namespace ladderscope::tunnel_client::testing
