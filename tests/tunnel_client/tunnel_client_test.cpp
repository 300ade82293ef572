/*
 * Exercises the tunnel accept loop end to end against a TunnelPeer relay, with plain TCP clients
 * on a loopback listener and the captured log and the relay's Record as the evidence. Each fixture
 * test calls make_peer, then either start or bind followed by run. Sessions share one QUIC
 * connection through the slot, so the tests count relay connections, auth lines and service
 * streams to show reuse, reconnection after loss, and that a failed connect stores nothing. The
 * other tests cover the shutdown watch: true ends the loop, false does not, and a dropped sender
 * ends it. Another test shows that the key in a URL is masked.
 */
#include "tunnel_client/tunnel_client.hpp"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel_client/tunnel_test_support.hpp"

namespace ladderscope::tunnel_client::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both directions of `conn`'s session ended with an error.
bool closed_with_errors(const std::string& log, const TcpConn& conn) {
    const std::regex pattern(
        "Tunnel closed: " + std::regex_replace(conn.local_text(), std::regex("\\."), "\\.") +
        R"( \(tcp->quic: Err\(.+\), quic->tcp: Err\(.+\)\)\n)");
    // A search, not a match, so the line may sit anywhere in the whole log.
    return std::regex_search(log, pattern);
}

TEST_F(TunnelTest, SessionsShareOneAuthenticatedConnection) {
    // The delay holds the first session in its connect, so the other four find the slot taken and
    // wait on it instead of connecting on their own.
    TunnelPeer::Options options;
    // Every local connection arrives while the first session is still connecting.
    options.reply_delay = 200ms;
    make_peer(options);
    start();
    std::vector<TcpConn> locals;
    for (int i = 0; i < 5; ++i) locals.push_back(connect_local());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(locals[i].send("payload-" + std::to_string(i)));
    // Nine bytes is exactly the length of each payload, from payload-0 to payload-4.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(locals[i].read(9), "payload-" + std::to_string(i));

    const PeerRecord record = peer().record();
    EXPECT_EQ(record.connections, 1u);
    EXPECT_EQ(record.auth_lines.size(), 1u);
    EXPECT_EQ(record.service_streams, 5u);
    EXPECT_EQ(count_of(log(), "Tunnel connecting to "), 1u);
    EXPECT_EQ(count_of(log(), "Tunnel authenticated with "), 1u);
    // true means the slot is free and still holds the shared connection.
    EXPECT_EQ(slot_holds_connection(), std::optional<bool>(true));
}

TEST_F(TunnelTest, NextSessionReconnectsAfterTheConnectionIsLost) {
    make_peer();
    start();
    TcpConn first = established();
    ASSERT_TRUE(first.send("one"));
    ASSERT_EQ(first.read(3), "one");

    // The call returns how many connections it closed; one shows all sessions so far shared a
    // single connection.
    ASSERT_EQ(peer().close_connections(7, "relay restart"), 1u);
    EXPECT_TRUE(first.ended());
    // Ending the write side lets tcp->quic finish as Ok(3), while quic->tcp has already failed on
    // the closed connection.
    first.shutdown_write();
    const std::string prefix =
        "Tunnel closed: " + first.local_text() + " (tcp->quic: Ok(3), " + "quic->tcp: Err(";
    ASSERT_TRUE(logged(prefix)) << log();
    // No session has looked at the slot since the close, so the loss is not logged yet.
    EXPECT_EQ(count_of(log(), "Tunnel QUIC connection lost"), 0u) << "noticed only on demand";

    TcpConn second = established();
    ASSERT_TRUE(second.send("two"));
    EXPECT_EQ(second.read(3), "two");
    // The second session finds the stored connection dead, logs the loss once and connects again.
    EXPECT_EQ(count_of(log(), line("INFO", "Tunnel QUIC connection lost, reconnecting...")), 1u);
    // The relay counts the first connection closed on its own thread, after the close itself.
    ASSERT_TRUE(peer().wait([](const PeerRecord& r) { return r.closes.size() == 1; }));
    const PeerRecord record = peer().record();
    EXPECT_EQ(record.connections, 2u);
    EXPECT_EQ(record.auth_lines.size(), 2u);
    // Two connections were made, but the first is closed and only the replacement stays open.
    EXPECT_EQ(record.open_connections, 1u);

    // The new connection is the shared one from now on.
    TcpConn third = established();
    EXPECT_EQ(peer().record().connections, 2u);
    EXPECT_EQ(count_of(log(), "Tunnel QUIC connection lost"), 1u);
}

// Inside the block the test CA is not trusted, so the first connect fails; after the block trust
// is back and the next session connects.
TEST_F(TunnelTest, FailedConnectLeavesTheSlotEmptyAndTheNextConnectionRetries) {
    make_peer();
    start();
    {
        // Without the test CA the relay's certificate is refused.
        quic::testing::TrustEnv untrusted(std::nullopt);
        TcpConn refused = connect_local();
        EXPECT_TRUE(
            logged(line_start("WARN", "Tunnel session from " + refused.local_text() + " ended: ")))
            << log();
        EXPECT_TRUE(refused.ended());
        // false: the slot is free and empty, because a failed connect stores nothing.
        EXPECT_EQ(slot_holds_connection(), std::optional<bool>(false));
    }
    TcpConn retried = established();
    ASSERT_TRUE(retried.send("again"));
    EXPECT_EQ(retried.read(5), "again");
    // Two connect attempts but one QUIC connection: the first failed before its QUIC handshake
    // completed, and nothing was stored, so nothing can be reported lost.
    EXPECT_EQ(count_of(log(), "Tunnel connecting to "), 2u);
    EXPECT_EQ(count_of(log(), "Tunnel QUIC connected to "), 1u);
    EXPECT_EQ(count_of(log(), "Tunnel QUIC connection lost"), 0u);
    EXPECT_EQ(peer().record().connections, 1u);
}

TEST_F(TunnelTest, AKeyInTheUrlsQueryNeverReachesTheLog) {
    make_peer();
    bind();
    // The path and query follow the port, so parsing the port fails and the error quotes that text
    // with the key replaced by ***.
    run(peer().url() + "/?api_key=" + kApiKey);
    TcpConn local = connect_local();
    EXPECT_TRUE(logged(
        line_start("WARN", "Tunnel session from " + local.local_text() + " ended: Invalid port '")))
        << log();
    EXPECT_TRUE(local.ended());
    EXPECT_THAT(log(), HasSubstr("/?api_key=***': invalid digit found in string\n"));
    // The tear-down finds no key in the log.
}

TEST_F(TunnelTest, ShutdownClosesTheSharedConnectionAndTheListener) {
    make_peer();
    start();
    TcpConn local = established();
    ASSERT_TRUE(local.send("abc"));
    ASSERT_EQ(local.read(3), "abc");

    shutdown_tx_.send(true);
    EXPECT_TRUE(logged(line("INFO", "Tunnel accept loop shutting down")));
    ASSERT_TRUE(peer().wait([](const PeerRecord& r) { return r.closes.size() == 1; }));
    const quic::CloseReason reason = peer().record().closes.at(0);
    // The relay sees the close coming from its peer, as an application close with code 0 and
    // reason shutdown.
    EXPECT_EQ(reason.kind, quic::CloseReason::Kind::Peer);
    EXPECT_TRUE(reason.application);
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "shutdown");

    // The relay-bound direction fails on the next bytes the local client sends.
    EXPECT_TRUE(local.ended());
    // The local write still succeeds; forwarding it into the closed connection is what turns
    // tcp->quic into an Err.
    ASSERT_TRUE(local.send("after the end"));
    EXPECT_TRUE(eventually([&] { return closed_with_errors(log(), local); })) << log();
    EXPECT_TRUE(port_closed());
    EXPECT_EQ(slot_holds_connection(), std::optional<bool>(false));
}

// A watched value of false wakes the loop but does not end it, so later clients are still served
// and the relay sees no close.
TEST_F(TunnelTest, ShutdownValueFalseKeepsAccepting) {
    make_peer();
    start();
    shutdown_tx_.send(false);
    TcpConn local = established();
    shutdown_tx_.send(false);
    TcpConn another = established();
    ASSERT_TRUE(another.send("still"));
    EXPECT_EQ(another.read(5), "still");
    EXPECT_FALSE(loop_ended());
    EXPECT_EQ(peer().record().closes.size(), 0u);
}

TEST_F(TunnelTest, ShutdownBeforeAnyConnectionClosesNothing) {
    make_peer();
    start();
    shutdown_tx_.send(true);
    EXPECT_TRUE(logged(line("INFO", "Tunnel accept loop shutting down")));
    EXPECT_TRUE(port_closed());
    EXPECT_EQ(slot_holds_connection(), std::optional<bool>(false));
    EXPECT_EQ(peer().record().connections, 0u);
    // No session ran, so no connect was ever attempted and the relay saw no connection.
    EXPECT_EQ(count_of(log(), "Tunnel connecting to "), 0u);
}

TEST_F(TunnelTest, ShutdownTakesPrecedenceOverAPendingConnection) {
    make_peer();
    bind();
    // Queued by the system before the loop looks at either.
    TcpConn pending = connect_local();
    shutdown_tx_.send(true);
    // The client is already queued and the shutdown is already true when the loop starts; the loop
    // never accepts it, and the client ends when the listener closes.
    run(peer().url());
    EXPECT_TRUE(logged(line("INFO", "Tunnel accept loop shutting down")));
    EXPECT_TRUE(pending.ended());
    EXPECT_TRUE(port_closed());
    EXPECT_EQ(count_of(log(), "Tunnel accepted TCP from "), 0u);
    EXPECT_EQ(peer().record().connections, 0u);
}

TEST_F(TunnelTest, ShutdownWhileASessionConnectsClosesTheConnectionItStores) {
    TunnelPeer::Options options;
    options.reply_delay = 500ms;
    make_peer(options);
    start();
    TcpConn local = connect_local();
    // The session holds the slot, waiting for the auth reply.
    ASSERT_TRUE(peer().wait([](const PeerRecord& r) { return r.auth_lines.size() == 1; }));
    shutdown_tx_.send(true);

    EXPECT_TRUE(
        logged(line_start("WARN", "Tunnel session from " + local.local_text() + " ended: ")))
        << log();
    EXPECT_TRUE(local.ended());
    ASSERT_TRUE(peer().wait([](const PeerRecord& r) { return r.closes.size() == 1; }));
    EXPECT_EQ(peer().record().closes.at(0).reason, "shutdown");
    const std::string text = log();
    const auto shutting_down = text.find("Tunnel accept loop shutting down");
    const auto authenticated = text.find("Tunnel authenticated with ");
    ASSERT_NE(authenticated, std::string::npos);
    // Shutdown is logged before authentication completes, yet the close reason is shutdown, so the
    // connection that was closed is the one the session stored after authenticating.
    EXPECT_LT(shutting_down, authenticated) << "the loop waited for the connect";
    // The loop lets go of the slot just after the close the relay saw.
    EXPECT_TRUE(eventually([&] { return slot_holds_connection() == std::optional<bool>(false); }));
}

TEST_F(TunnelTest, AcceptFailureEndsTheLoopWithoutRetry) {
    make_peer();
    // A socket that is bound but not listening makes every accept fail.
    bind(/*listen=*/false);
    run(peer().url());
    EXPECT_TRUE(logged(line("WARN", "Tunnel accept error: Invalid argument")));
    // The loop has already ended on the accept error, so this send reaches no receiver.
    shutdown_tx_.send(true);
    EXPECT_TRUE(eventually([&] { return shutdown_tx_.receiver_count() == 0; }))
        << "the loop let go of its signal";
    // One accept error and no shutdown line: the loop stopped on the first failure instead of
    // retrying.
    EXPECT_EQ(count_of(log(), "Tunnel accept error: "), 1u);
    EXPECT_EQ(count_of(log(), "Tunnel accept loop shutting down"), 0u);
}

class TunnelSenderGoneTest : public TunnelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TunnelSenderGoneTest, EndsTheLoopAsOnShutdown) {
    // When true, a false value is sent first to show that it does not mask the later loss of the
    // sender.
    const bool false_first = GetParam();
    make_peer();
    start();
    TcpConn local = established();
    // The next line moves the sender into a scope that ends at once, so the loop sees its sender
    // dropped.
    if (false_first) shutdown_tx_.send(false);
    { auto gone = std::move(shutdown_tx_); }

    EXPECT_TRUE(logged(line("INFO", "Tunnel accept loop shutting down")));
    EXPECT_TRUE(port_closed());
    ASSERT_TRUE(peer().wait([](const PeerRecord& r) { return r.closes.size() == 1; }));
    EXPECT_EQ(peer().record().closes.at(0).reason, "shutdown");
    EXPECT_TRUE(local.ended());
}

INSTANTIATE_TEST_SUITE_P(SenderGone, TunnelSenderGoneTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "AfterFalse" : "Directly");
});

// spawn_tunnel_accept_loop makes its own slot, which the test cannot reach, so it checks the
// relay's record and the log instead.
TEST(TunnelSpawn, StartsTheLoopWithAnEmptySlotOfItsOwn) {
    quic::testing::TrustEnv trust(ladderscope::testing::test_certs().ca_pem);
    ladderscope::testing::LogCapture log;
    runtime::ThreadPool pool(2);
    TunnelPeer peer;
    boost::asio::ip::tcp::acceptor listener(pool.get_executor(),
                                            {boost::asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    auto [tx, rx] = runtime::make_watch(false);
    spawn_tunnel_accept_loop(pool.get_executor(), std::move(listener), peer.url(), kApiKey, "ibkr",
                             std::move(rx));
    {
        // This client is closed at the end of its scope, so its one Tunnel closed line is already
        // on its way before the shutdown.
        TcpConn local = TcpConn::connect(port);
        ASSERT_TRUE(local.send("hi"));
        EXPECT_EQ(local.read(2), "hi");
    }
    EXPECT_EQ(peer.record().connections, 1u);
    tx.send(true);
    ASSERT_TRUE(peer.wait([](const PeerRecord& r) { return r.closes.size() == 1; }));
    EXPECT_EQ(peer.record().closes.at(0).reason, "shutdown");
    EXPECT_TRUE(eventually([&] { return count_of(log.text(), "Tunnel closed: ") == 1; }));
}

}  // namespace
}  // namespace ladderscope::tunnel_client::testing
