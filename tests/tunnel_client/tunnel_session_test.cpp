/*
 * Tests what a single tunnel session does once accepted. It sends an auth line and then a service
 * line, each answered by one relay reply ending in a line feed. After that it copies bytes both
 * ways, including half-closes, until both directions end. A TcpListener set as the peer's target
 * stands in for the far end so bytes can be checked there; without a target the peer echoes.
 * Table-driven cases decide which replies open the tunnel and which fail the session. They check
 * the failure in the log, in the SessionOutcome note and in whether the connection stays in the
 * slot.
 */
#include "tunnel_client/tunnel_session.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quic/detail/core.hpp"
#include "tunnel_client/tunnel_test_support.hpp"

namespace ladderscope::tunnel_client::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The same seed always gives the same bytes; each byte keeps the low eight bits of one generator
// output.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

TEST_F(TunnelTest, CarriesBytesBothWaysThroughTheRelay) {
    TcpListener gateway;
    TunnelPeer::Options options;
    // The reply waits, so the local client's first bytes are sent before the tunnel is up; the
    // relay's first bytes follow its reply's line feed in the same write.
    options.service_reply = "{\"status\":\"connected\"}\nWELCOME\r\n";
    // The delay means early-bytes is written before the handshake completes, so the session must
    // hold it until the stream is up.
    options.reply_delay = 100ms;
    options.target = gateway.endpoint();
    make_peer(options);
    start();

    TcpConn local = connect_local();
    ASSERT_TRUE(local.send("early-bytes"));
    auto remote = gateway.accept();
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->read(11), "early-bytes");
    ASSERT_TRUE(remote->send("from-gateway"));
    // 21 bytes: WELCOME\r\n sent after the reply's line feed (9) plus from-gateway (12); the
    // session passes on what followed the reply line.
    EXPECT_EQ(local.read(21), "WELCOME\r\nfrom-gateway");
    ASSERT_TRUE(local.send("more"));
    EXPECT_EQ(remote->read(4), "more");

    local.shutdown_write();
    EXPECT_EQ(remote->read_to_end(), "");
    remote->close();
    EXPECT_EQ(local.read_to_end(), "");
    // 15 bytes went up (early-bytes 11 plus more 4) and 21 came down.
    EXPECT_TRUE(logged(closed_line(local, "Ok(15)", "Ok(21)"))) << log();

    const std::string url = peer().url();
    // The log prints this address, the URL without its first seven characters, in parentheses
    // after the URL.
    const std::string address = url.substr(7);
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr(line("DEBUG", "Tunnel accepted TCP from " + local.local_text())));
    EXPECT_THAT(text,
                HasSubstr(line("INFO", "Tunnel connecting to " + url + " (" + address + ")")));
    EXPECT_THAT(text, HasSubstr(line("INFO", "Tunnel QUIC connected to " + address)));
    EXPECT_THAT(text, HasSubstr(line("INFO", "Tunnel authenticated with " + url)));
    EXPECT_THAT(text, HasSubstr(line("DEBUG", "Tunnel established: " + local.local_text() + " -> " +
                                                  url + " (service: ibkr)")));
    const PeerRecord record = peer().record();
    EXPECT_THAT(record.auth_lines,
                ElementsAre(std::string(R"({"action":"auth","api_key":")") + kApiKey + "\"}"));
    EXPECT_THAT(record.service_lines, ElementsAre(R"({"service":"ibkr"})"));
}

TEST_F(TunnelTest, CopiesLargeStreamsUnchangedInBothDirections) {
    make_peer();  // echoes
    start();
    TcpConn local = established();
    // 1 << 20 = 1048576 bytes, the count both directions report when closed.
    const std::string payload = random_bytes(1 << 20, 7);
    // The echo comes back while the rest still goes out: read it concurrently, or both
    // directions' windows fill up.
    std::string echoed;
    std::thread reader([&] { echoed = local.read(payload.size(), 30s); });
    EXPECT_TRUE(local.send(payload));
    reader.join();
    // A plain true check, so a failure prints only the size rather than a megabyte of diff.
    EXPECT_TRUE(echoed == payload) << "echo differs, " << echoed.size() << " bytes";
    local.shutdown_write();
    EXPECT_EQ(local.read_to_end(), "");
    EXPECT_TRUE(logged(closed_line(local, "Ok(1048576)", "Ok(1048576)"))) << log();
}

TEST_F(TunnelTest, LocalClientClosingFirstLeavesTheOtherDirectionOpen) {
    TcpListener gateway;
    TunnelPeer::Options options;
    options.target = gateway.endpoint();
    make_peer(options);
    start();
    TcpConn local = established();
    auto remote = gateway.accept();
    ASSERT_TRUE(remote);

    ASSERT_TRUE(local.send("request"));
    local.shutdown_write();
    // read_to_end returns only because the local half-close was passed on to the gateway as an end
    // of stream.
    EXPECT_EQ(remote->read_to_end(), "request");
    // The relay's side still carries bytes after the local side has ended.
    ASSERT_TRUE(remote->send("late answer"));
    EXPECT_EQ(local.read(11), "late answer");
    // With one direction still open the session has not ended.
    EXPECT_EQ(count_of(log(), "Tunnel closed: "), 0u);

    remote->close();
    EXPECT_EQ(local.read_to_end(), "");
    EXPECT_TRUE(logged(closed_line(local, "Ok(7)", "Ok(11)"))) << log();
}

TEST_F(TunnelTest, RelayFinishingFirstLeavesTheLocalClientSending) {
    TcpListener gateway;
    TunnelPeer::Options options;
    options.target = gateway.endpoint();
    make_peer(options);
    start();
    TcpConn local = established();
    auto remote = gateway.accept();
    ASSERT_TRUE(remote);

    ASSERT_TRUE(remote->send("bye"));
    remote->shutdown_write();
    EXPECT_EQ(local.read_to_end(), "bye");
    ASSERT_TRUE(local.send("still talking"));
    EXPECT_EQ(remote->read(13), "still talking");
    EXPECT_EQ(count_of(log(), "Tunnel closed: "), 0u);

    local.shutdown_write();
    EXPECT_EQ(remote->read_to_end(), "");
    // Counts are per direction: 13 bytes from the local client, 3 from the gateway.
    EXPECT_TRUE(logged(closed_line(local, "Ok(13)", "Ok(3)"))) << log();
}

TEST_F(TunnelTest, EscapesTheKeyAndTheServiceInTheirLines) {
    // The key holds a quote and a backslash, which the auth line must escape as \" and \\.
    api_key_ = "k\"ey\\with-quote";
    make_peer();
    start("ib\"kr");
    TcpConn local = established();
    const PeerRecord record = peer().record();
    EXPECT_THAT(record.auth_lines,
                ElementsAre(R"({"action":"auth","api_key":"k\"ey\\with-quote"})"));
    // The relay decodes the line back to the exact key.
    EXPECT_THAT(record.api_keys, ElementsAre(api_key_));
    EXPECT_THAT(record.service_lines, ElementsAre(R"({"service":"ib\"kr"})"));
}

// The relay's replies: which ones open the tunnel and how the others end the session.
struct ReplyCase {
    const char* name;
    std::string auth_reply;
    std::string service_reply;
    std::optional<std::string> failure;  // the session's error; none: the tunnel opens
    // On an auth failure the connection is dropped; on a service failure it stays in the slot for
    // later sessions.
    bool auth_fails;                     // the connection is dropped, not kept in the slot
};

class TunnelReplyTest : public TunnelTest, public ::testing::WithParamInterface<ReplyCase> {};

const std::string kOk = "{\"status\":\"ok\"}\n";
const std::string kConnected = "{\"status\":\"connected\"}\n";

// Replies pass if they contain the quoted "ok" or "connected" anywhere; unquoted words fail. A
// line may carry at most 4096 bytes before its line feed: 11 plus 4085 spaces is 4096 and passes,
// while 4097 fails. The key is shown as *** in failures, and a carriage return stays in the quoted
// reply.
const ReplyCase kReplyCases[] = {
    {"AuthOk", kOk, kConnected, std::nullopt, false},
    {"AuthOkInsideLongerObject", "{\"result\":{\"status\":\"ok\"},\"user\":7}\n", kConnected,
     std::nullopt, false},
    {"AuthOkUnquoted", "ok\n", kConnected, "Tunnel auth failed: ok", true},
    {"AuthRefused", "{\"status\":\"denied\"}\r\n", kConnected,
     "Tunnel auth failed: {\"status\":\"denied\"}\r", true},
    // The tear-down finds no key in the log.
    {"AuthRefusedQuotingTheKey", std::string("{\"denied\":\"") + kApiKey + "\"}\n", kConnected,
     "Tunnel auth failed: {\"denied\":\"***\"}", true},
    {"AuthTooLong", std::string(4097, 'o') + "\n", kConnected, "Response too large", true},
    {"AuthNotUtf8", "\"ok\"\xff\n", kConnected, "invalid utf-8 sequence of 1 bytes from index 4",
     true},
    {"ServiceConnectedAnywhere", kOk, "ready: \"connected\" (gateway 1)\n", std::nullopt, false},
    {"ServiceConnectedUnquoted", kOk, "{\"status\":connected}\n",
     "Tunnel handshake failed: {\"status\":connected}", false},
    {"ServiceRefused", kOk, "{\"status\":\"error\",\"message\":\"no gateway\"}\n",
     "Tunnel handshake failed: {\"status\":\"error\",\"message\":\"no gateway\"}", false},
    {"ServiceRefusedQuotingTheKey", kOk,
     std::string("{\"error\":\"no gateway for ") + kApiKey + "\",\"key\":\"" + kApiKey + "\"}\n",
     "Tunnel handshake failed: {\"error\":\"no gateway for ***\",\"key\":\"***\"}", false},
    {"ServiceTooLong", kOk, std::string(5000, 'c') + "\n", "Response too large", false},
    {"ServiceExactlyAtTheLimit", kOk, "\"connected\"" + std::string(4085, ' ') + "\n", std::nullopt,
     false},
};

TEST_P(TunnelReplyTest, OpensOnlyOnAcceptedReplies) {
    const ReplyCase& c = GetParam();
    TunnelPeer::Options options;
    options.auth_reply = c.auth_reply;
    options.service_reply = c.service_reply;
    make_peer(options);
    start();
    TcpConn local = connect_local();

    if (!c.failure) {
        const std::string prefix = "Tunnel established: " + local.local_text();
        ASSERT_TRUE(logged(prefix)) << log();
        ASSERT_TRUE(local.send("ping"));
        EXPECT_EQ(local.read(4), "ping");
        EXPECT_FALSE(outcome_->latest_failure());
        return;
    }
    EXPECT_TRUE(logged(ended_line(local, *c.failure))) << log();
    EXPECT_TRUE(local.ended());
    // Noted before the local end closed, so a client that saw the close finds it.
    const auto noted = outcome_->latest_failure();
    ASSERT_TRUE(noted);
    EXPECT_NE(noted->message().find(*c.failure), std::string::npos) << noted->message();
    // The failure note masks the key as well as the log does.
    EXPECT_EQ(noted->message().find(api_key_), std::string::npos) << noted->message();
    EXPECT_EQ(count_of(log(), "Tunnel established: "), 0u);
    // The slot is free on either path; it still holds the connection only when authentication
    // succeeded.
    EXPECT_EQ(slot_holds_connection(), std::optional<bool>(!c.auth_fails));
    if (c.auth_fails) {
        // Dropped, which closes it with application error 0.
        EXPECT_TRUE(peer().wait([](const PeerRecord& r) { return r.closes.size() == 1; }));
        EXPECT_TRUE(peer().record().closes.at(0).application);
        EXPECT_EQ(peer().record().closes.at(0).code, 0u);
        EXPECT_EQ(count_of(log(), "Tunnel authenticated with "), 0u);
    } else {
        // The connection stays for the next session, which opens a stream of its own on it.
        TcpConn next = connect_local();
        EXPECT_TRUE(logged(ended_line(next, *c.failure))) << log();
        const PeerRecord record = peer().record();
        EXPECT_EQ(record.connections, 1u);
        EXPECT_EQ(record.service_streams, 2u);
        EXPECT_EQ(record.open_connections, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, TunnelReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelTest, ServiceStreamEndingBeforeItsLineFeedFailsTheSession) {
    TunnelPeer::Options options;
    // No line feed, and the stream ends after the reply, so reading the reply line fails.
    options.service_reply = "{\"status\":\"connected\"}";
    options.finish_after_service_reply = true;
    make_peer(options);
    start();
    TcpConn local = connect_local();
    EXPECT_TRUE(logged(line_start(
        "WARN", "Tunnel session from " + local.local_text() + " ended: read_line failed: ")))
        << log();
    EXPECT_TRUE(local.ended());
}

TEST_F(TunnelTest, MalformedUrlFailsEachSessionWithTheParsersMessage) {
    // No peer is needed, because the URL fails to parse before any connect.
    bind();
    run("quic://127.0.0.1");
    TcpConn local = connect_local();
    EXPECT_TRUE(logged(ended_line(local, "QUIC URL must include port: 127.0.0.1"))) << log();
    EXPECT_TRUE(local.ended());
    EXPECT_EQ(slot_holds_connection(), std::optional<bool>(false));
}

// Whether a session holds the shared connection and waits for the relay to allow a stream.
bool a_stream_open_waits(const QuicConnectionSlot& slot) {
    // A failed try_lock means another holder has the slot, which counts as no waiting session.
    auto guard = slot->try_lock();
    if (!guard || !(**guard)) return false;
    // Access reaches the connection's internal core, whose open_waiters lists stream opens waiting
    // for the relay's allowance.
    const auto& core = quic::detail::Access::core(***guard);
    std::lock_guard lock(core->mutex);
    return !core->open_waiters.empty();
}

TEST_F(TunnelTest, StreamThatCannotOpenReportsOnlyTheOutermostMessage) {
    // The relay allows 100 streams at a time and the control stream is one of them: the last
    // session here waits for a stream until the relay closes the connection.
    make_peer();
    start();
    std::vector<TcpConn> open;
    // 99 sessions plus the control stream use all 100 streams the relay allows.
    for (int i = 0; i < 99; ++i) open.push_back(connect_local());
    ASSERT_TRUE(logged("Tunnel established: ", 99)) << log();
    TcpConn waiting = connect_local();
    ASSERT_TRUE(logged("Tunnel accepted TCP from " + waiting.local_text()));
    // The relay closes only once the session has taken the connection and waits for a stream.
    ASSERT_TRUE(eventually([&] { return a_stream_open_waits(slot_); }));
    EXPECT_EQ(peer().close_connections(9, "going away"), 1u);

    // The matched line must end right after this message, so no inner causes are appended to it.
    EXPECT_TRUE(logged(ended_line(waiting, "Failed to open tunnel stream"))) << log();
    EXPECT_TRUE(waiting.ended());
    for (auto& conn : open) EXPECT_TRUE(conn.ended());
    // The connection closed while sessions were using it, so nothing later found it lost.
    EXPECT_EQ(count_of(log(), "Tunnel QUIC connection lost"), 0u);
}

}  // namespace
}  // namespace ladderscope::tunnel_client::testing
