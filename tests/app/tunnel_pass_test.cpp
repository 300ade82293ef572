// A quic-tunnel pass whose tunnel cannot reach the gateway, end to end: the shell's own services,
// the real tunnel client and the broker connect, against the relay's tunnel service.

#include <optional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/mode_loop.hpp"
#include "common/error.hpp"
#include "peers/feed_test_support.hpp"
#include "peers/log_capture.hpp"
#include "peers/test_certs.hpp"
#include "peers/tunnel_peer.hpp"
#include "quic/quic_support.hpp"
#include "runtime/thread_pool.hpp"

namespace ladderscope::app {
namespace {

using ladderscope::testing::count_of;
using ladderscope::testing::TunnelPeer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEarlyEof = "gateway closed the connection during the handshake (early eof)";
constexpr const char* kWrongKey = "sk-wrong-5e1d";
constexpr const char* kOk = "{\"status\":\"ok\"}\n";
constexpr const char* kConnected = "{\"status\":\"connected\"}\n";

struct TunnelFailureCase {
    const char* name;
    bool trusted;            // the test CA vouches for the relay
    std::string auth_reply;  // the relay's answer to the auth line
    std::string service_reply;
    std::string cause_start;  // how the cause of the pass's error begins

    friend void PrintTo(const TunnelFailureCase& c, std::ostream* os) { *os << c.name; }
};

class TunnelPassFailureTest : public ::testing::TestWithParam<TunnelFailureCase> {};

TEST_P(TunnelPassFailureTest, EndsWithTheTunnelsOwnFailureAsTheCause) {
    const TunnelFailureCase& c = GetParam();
    quic::testing::TrustEnv trust(
        c.trusted ? std::optional(ladderscope::testing::test_certs().ca_pem) : std::nullopt);
    ladderscope::testing::LogCapture log;
    runtime::ThreadPool pool(4);
    TunnelPeer::Options options;
    options.auth_reply = c.auth_reply;
    options.service_reply = c.service_reply;
    TunnelPeer relay(options);

    args::Args args;
    args.protocol = "quic-tunnel";
    args.tunnel_quic_url = relay.url();
    args.api_key = kWrongKey;
    args.tunnel_ibkr_host = "gw.example:4001";
    const Status status =
        run_mode_loop(args, "ABAT", "quic-tunnel", pool, live_pass_services(pool));

    ASSERT_FALSE(status);
    const Error& error = status.error();
    // The gateway client's own view is kept (with the reset, when the tunnel dropped bytes the
    // client had sent), and so is its retry.
    EXPECT_THAT(error.message(), ::testing::StartsWith(kEarlyEof));
    ASSERT_EQ(error.causes().size(), 1u) << error_report(error);
    EXPECT_THAT(error.causes()[0], ::testing::StartsWith(c.cause_start));
    EXPECT_THAT(error.causes()[0], Not(HasSubstr("early eof")));
    EXPECT_THAT(error_report(error), HasSubstr("\nCaused by:\n    " + c.cause_start));
    EXPECT_EQ(count_of(log.text(), "Connecting to IBKR at 127.0.0.1:"), 10u);
    EXPECT_EQ(count_of(log.text(), "in use, trying"), 9u);
    EXPECT_EQ(log.text().find(kWrongKey), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Tunnel, TunnelPassFailureTest,
    ::testing::Values(TunnelFailureCase{"AuthRefused", true, "{\"status\":\"denied\"}\n",
                                        kConnected, "Tunnel auth failed: {\"status\":\"denied\"}"},
                      TunnelFailureCase{"UntrustedRelay", false, kOk, kConnected,
                                        "TLS handshake failed: certificate verification failed"},
                      TunnelFailureCase{"ServiceRefused", true, kOk, "{\"status\":\"error\"}\n",
                                        "Tunnel handshake failed: {\"status\":\"error\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ladderscope::app
