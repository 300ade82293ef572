/*
 * Checks the QUIC client's TLS setup end to end over loopback: the signature schemes it offers,
 * handshakes that succeed by host name and by IP literal, handshakes that certificate verification
 * refuses, an ALPN mismatch, errors that start_connect reports before any packet, and what a
 * cancelled handshake leaves behind. The fixture tests use QuicTest's pool, trusted test CA and
 * localhost server. The refusal cases build their own pool, trust setting and server for each
 * parameter. SilentPeer is a plain blocking UDP socket that plays a server that never answers, so
 * the cancelled attempt's first datagram and the closing of its socket can be observed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "quic/detail/tls.hpp"
#include "quic/quic_support.hpp"

namespace ladderscope::quic::testing {
namespace {

using ladderscope::testing::test_certs;
using ladderscope::testing::TlsIdentity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ElementsAre matches both count and order, so adding, dropping or reordering a scheme fails the
// test.
TEST(ClientTls, AnnouncesTheSignatureSchemesInOrder) {
    EXPECT_THAT(
        detail::client_signature_schemes(),
        ElementsAre("RSA-SHA256", "RSA-SHA384", "RSA-SHA512", "ECDSA-SECP256R1-SHA256",
                    "ECDSA-SECP384R1-SHA384", "ECDSA-SECP521R1-SHA512", "RSA-PSS-RSAE-SHA256",
                    "RSA-PSS-RSAE-SHA384", "RSA-PSS-RSAE-SHA512", "EdDSA-Ed25519", "EdDSA-Ed448"));
}

class HandshakeTest : public QuicTest {};

TEST_F(HandshakeTest, TrustedServerIsReachedByNameAndByIpLiteral) {
    // Each name gets its own connection pair, destroyed when `pair` leaves scope at the end of the
    // iteration, so the two handshakes run one after the other on fresh connections.
    for (const char* name : {"localhost", "127.0.0.1"}) {
        auto pair = run(connect_pair(server_, name));
        EXPECT_EQ(pair.client.remote_endpoint(), server_.local_endpoint()) << name;
        // An empty close reason on both sides means neither peer ended the connection during or
        // after the handshake.
        EXPECT_FALSE(pair.client.close_reason()) << name;
        EXPECT_FALSE(pair.server.close_reason()) << name;
        // The server is bound to IPv4 loopback, so in both iterations the client it sees must come
        // from 127.0.0.1.
        EXPECT_EQ(pair.server.remote_endpoint().address(), net::ip::address_v4::loopback());
    }
}

// One refused handshake. `what` labels failures, `identity` is the certificate the server
// presents, `server_name` is what the client verifies it against, `ipv6` picks the loopback the
// server binds, and `error` is the finding the message must contain.
struct Refusal {
    const char* what;
    std::optional<std::string> trust;  // SSL_CERT_FILE's content; nullopt: the system's roots
    const TlsIdentity* identity;
    std::string server_name;
    bool ipv6 = false;
    std::string error;
};

// This fixture is not derived from QuicTest, so no test CA is trusted beforehand and each case's
// TrustEnv alone decides SSL_CERT_FILE.
class RefusedHandshakeTest : public ::testing::TestWithParam<Refusal> {
  protected:
    runtime::ThreadPool pool_{2};
};

TEST_P(RefusedHandshakeTest, FailsWithTheVerificationFinding) {
    const Refusal& r = GetParam();
    // TrustEnv lives for the whole test body, so the trust setting holds while the server starts
    // and the client verifies, and it is undone afterwards.
    TrustEnv trust(r.trust);
    const auto loopback = r.ipv6 ? net::ip::address(net::ip::address_v6::loopback())
                                 : net::ip::address(net::ip::address_v4::loopback());
    Server server = start_server(pool_, *r.identity, kAlpn, udp::endpoint(loopback, 0));
    // connect_to dials the server's own bound endpoint, so an IPv6 case reaches ::1 and
    // `server_name` only drives verification.
    auto result = run(pool_, connect_to(server, r.server_name));
    ASSERT_FALSE(result) << r.what;
    // Two checks: a prefix shared by every verification failure, then the case's own finding.
    EXPECT_THAT(result.error().message(),
                HasSubstr("TLS handshake failed: certificate verification failed"))
        << r.what;
    EXPECT_THAT(result.error().message(), HasSubstr(r.error)) << r.what;
}

// The first case trusts a leaf certificate instead of the CA. The second unsets SSL_CERT_FILE, so
// only the system's roots apply. The rest trust the CA and fail on the name, the address or the
// certificate's permitted use.
INSTANTIATE_TEST_SUITE_P(
    Certificates, RefusedHandshakeTest,
    ::testing::Values(Refusal{"issuer not in SSL_CERT_FILE", test_certs().wrong_name.cert_pem,
                              &test_certs().localhost, "localhost", false, "issuer is unknown"},
                      Refusal{"test CA not among the system roots", std::nullopt,
                              &test_certs().localhost, "localhost", false, "issuer is unknown"},
                      Refusal{"certificate for another name", test_certs().ca_pem,
                              &test_certs().wrong_name, "localhost", false, "does not match"},
                      Refusal{"IP literal without that IP address in the certificate",
                              test_certs().ca_pem, &test_certs().wrong_name, "127.0.0.1", false,
                              "does not match"},
                      Refusal{"IPv6 literal only the DNS names could match", test_certs().ca_pem,
                              &test_certs().localhost, "::1", true, "does not match"},
                      Refusal{"certificate for client authentication only, by name",
                              test_certs().ca_pem, &test_certs().client_auth_only, "localhost",
                              false, "does not match the intended purpose"},
                      Refusal{"certificate for client authentication only, by address",
                              test_certs().ca_pem, &test_certs().client_auth_only, "127.0.0.1",
                              false, "does not match the intended purpose"}));

TEST_F(HandshakeTest, ServerOfAnotherProtocolIsRefused) {
    // Only the ALPN differs from kAlpn, so the TLS alert, not certificate verification, must be
    // what ends the handshake.
    Server tunnel = start_server(pool_, test_certs().localhost, "tidelark-tunnel");
    auto result = run(connect_to(tunnel, "localhost"));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(),
                HasSubstr("TLS alert: No supported application protocol could be negotiated"));
}

// An empty `cert_file` leaves SSL_CERT_FILE as it is; otherwise the test points it at that path.
struct SetupFailure {
    const char* what;
    std::string cert_file;
    udp::endpoint remote;
    std::string error;
};

// start_connect is called without awaiting anything, so these errors must come back from the call
// itself rather than from handshake().
TEST_F(HandshakeTest, SetUpErrorsAreReturnedAtOnce) {
    const udp::endpoint good = server_.local_endpoint();
    const SetupFailure cases[] = {
        {"unreadable trust file", "/nonexistent/ca.pem", good,
         "cannot load trusted certificates from /nonexistent/ca.pem: "},
        {"port 0", "", udp::endpoint(net::ip::address_v4::loopback(), 0),
         "invalid remote address: 127.0.0.1:0"},
        {"unspecified address", "", udp::endpoint(net::ip::address_v4::any(), 4433),
         "invalid remote address: 0.0.0.0:4433"},
    };
    for (const auto& c : cases) {
        // Overwrites the fixture's trust path. The fixture's TrustEnv destructor later restores
        // the value that was set before the fixture.
        if (!c.cert_file.empty()) ::setenv("SSL_CERT_FILE", c.cert_file.c_str(), 1);
        auto pending = start_connect(pool_.get_executor(), c.remote, "localhost", kAlpn);
        ASSERT_FALSE(pending) << c.what;
        // StartsWith, because the trust-file message continues after the colon with the system's
        // reason.
        EXPECT_THAT(pending.error().message(), ::testing::StartsWith(c.error)) << c.what;
    }
}

// A UDP socket that reads what arrives and never answers.
class SilentPeer {
  public:
    // Port 0 lets the kernel pick a free loopback port. io_ is declared before socket_ so it is
    // built first; it is never run, because the class uses only blocking calls.
    SilentPeer() : socket_(io_, udp::endpoint(net::ip::address_v4::loopback(), 0)) {}
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    // The size of the first datagram and who sent it, waiting up to `limit`.
    std::optional<std::pair<std::size_t, udp::endpoint>> first_datagram(
        std::chrono::milliseconds limit) {
        // The microseconds must stay below a second, or the limit is refused and never applies.
        ::timeval tv{static_cast<long>(limit.count() / 1000),
                     static_cast<long>(limit.count() % 1000) * 1000};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // With the timeout set, a silent wait ends in an error and returns nullopt. For 30 s the
        // timeval is {30, 0}; for 1500 ms it is {1, 500000}.
        std::array<char, 2048> buffer;
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = socket_.receive_from(net::buffer(buffer), from, 0, ec);
        if (ec) return std::nullopt;
        return std::make_pair(n, from);
    }
    // Whether `port` refuses datagrams now (nothing bound to it any more).
    bool refused(const udp::endpoint& to) {
        // Each probe uses a fresh socket. Connecting it makes the kernel report an ICMP
        // port-unreachable for `to` as connection_refused on the next receive.
        udp::socket probe(io_, udp::endpoint(net::ip::address_v4::loopback(), 0));
        probe.connect(to);
        probe.send(net::buffer("x", 1));
        ::timeval tv{0, 200'000};
        ::setsockopt(probe.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        boost::system::error_code ec;
        // If something is still bound to `to`, nothing answers, the receive times out after 200 ms
        // with another error, and the result is false.
        probe.receive(net::buffer(&byte, 1), 0, ec);
        return ec == net::error::connection_refused;
    }

  private:
    net::io_context io_;
    udp::socket socket_;
};

TEST_F(HandshakeTest, CancelledHandshakeEndsPromptlyAndReleasesItsSocket) {
    SilentPeer peer;
    // The endpoint is passed as an argument rather than captured, because the coroutine may
    // outlive the lambda object.
    const bool timer_won = run([](udp::endpoint to) -> net::awaitable<bool> {
        auto pending = start_connect(co_await net::this_coro::executor, to, "localhost", kAlpn);
        if (!pending) co_return false;
        const auto patience = 100ms;
        // The || operator cancels whichever side loses. Index 1 means the 100 ms timer finished
        // first, since the silent peer never answers.
        auto result = co_await (pending->handshake() || sleep_for(patience));
        co_return result.index() == 1;
    }(peer.endpoint()));
    EXPECT_TRUE(timer_won);

    // The attempt got as far as its first flight, which QUIC pads to a full packet.
    auto first = peer.first_datagram(30s);
    ASSERT_TRUE(first);
    EXPECT_GE(first->first, 1200u);
    // Abandoned: its socket closes.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // `first->second` is the address of the client's own socket, the target the probes below
    // check.
    bool closed = false;
    // Each probe can take 200 ms, so the loop keeps probing until the cancelled client's socket is
    // gone or 30 s have passed.
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        closed = peer.refused(first->second);
    }
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace ladderscope::quic::testing
