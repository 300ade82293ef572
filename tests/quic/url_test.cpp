/*
 * Checks parse_quic_url and parse_socket_address against tables of inputs. Each UrlCase expects
 * either success, with an address, port and server name, or failure, with an error message.
 * Messages are compared exactly, except for resolver failures: there only the fixed prefix is
 * checked, because the resolver's own text follows it. Every failure is also checked to never
 * contain the literal query key. parse_socket_address is shown to take only literal addresses with
 * plain ports.
 */
#include "quic/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ladderscope::quic {
namespace {

using ::testing::StartsWith;

// A case expects failure exactly when address is nullopt, and error is read only in that branch.
struct UrlCase {
    std::string url;
    // Success: the address's text (empty: any loopback address), port and server name.
    std::optional<std::string> address;
    // Failure cases leave port at 0 and name empty, because neither is checked when parsing fails.
    unsigned short port = 0;
    std::string name;
    // Failure: the error's message (or its beginning, for resolver texts).
    std::string error = {};
};

class ParseQuicUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseQuicUrlTest, GivesAddressAndServerNameOrTheExactError) {
    const UrlCase& c = GetParam();
    auto parsed = parse_quic_url(c.url);
    if (!c.address) {
        // The streamed address is evaluated only when the assertion fails, meaning parsing
        // succeeded, so dereferencing parsed is valid there.
        ASSERT_FALSE(parsed) << parsed->address;
        EXPECT_THAT(parsed.error().message(), StartsWith(c.error));
        // Applies to every failure case, so the api_key cases prove that the key is masked
        // wherever the URL text is echoed.
        EXPECT_EQ(parsed.error().message().find("SECRET"), std::string::npos);
        // Resolver messages go on with text this test does not fix, so only the prefix checked
        // above holds for them. All other messages must match in full.
        if (!c.error.starts_with("DNS")) {
            EXPECT_EQ(parsed.error().message(), c.error);
        }
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    // localhost may come back as either loopback family, so an empty expected address accepts any
    // loopback rather than one literal.
    if (c.address->empty()) {
        EXPECT_TRUE(parsed->address.address().is_loopback()) << parsed->address;
    } else {
        EXPECT_EQ(parsed->address.address().to_string(), *c.address);
    }
    EXPECT_EQ(parsed->address.port(), c.port);
    EXPECT_EQ(parsed->server_name, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseQuicUrlTest,
    ::testing::Values(
        UrlCase{"quic://127.0.0.1:4433", "127.0.0.1", 4433, "127.0.0.1"},
        UrlCase{"quic://[::1]:4433", "::1", 4433, "::1"},
        UrlCase{"quic://localhost:4433", "", 4433, "localhost"},
        // Not a socket address as written, so the host goes through the resolver and is
        // kept as text.
        UrlCase{"quic://127.0.0.1:+4433", "127.0.0.1", 4433, "127.0.0.1"},
        UrlCase{"quic://localhost:+4433", "", 4433, "localhost"},
        UrlCase{"quic://localhost:0", "", 0, "localhost"},
        UrlCase{"quic://127.0.0.1:65535", "127.0.0.1", 65535, "127.0.0.1"},
        UrlCase{"QUIC://127.0.0.1:4433", std::nullopt, 0, "", "QUIC URL must start with quic://"},
        UrlCase{"quic:/", std::nullopt, 0, "", "QUIC URL must start with quic://"},
        UrlCase{"", std::nullopt, 0, "", "QUIC URL must start with quic://"},
        UrlCase{"quic://localhost", std::nullopt, 0, "", "QUIC URL must include port: localhost"},
        UrlCase{"quic://", std::nullopt, 0, "", "QUIC URL must include port: "},
        UrlCase{"quic://localhost:", std::nullopt, 0, "",
                "Invalid port '': cannot parse integer from empty string"},
        UrlCase{"quic://localhost:65536", std::nullopt, 0, "",
                "Invalid port '65536': number too large to fit in target type"},
        UrlCase{"quic://127.0.0.1:99999", std::nullopt, 0, "",
                "Invalid port '99999': number too large to fit in target type"},
        // Digits are read left to right: the overflow comes before the stray letter.
        UrlCase{"quic://localhost:999999x", std::nullopt, 0, "",
                "Invalid port '999999x': number too large to fit in target type"},
        UrlCase{"quic://localhost:4433/l2", std::nullopt, 0, "",
                "Invalid port '4433/l2': invalid digit found in string"},
        UrlCase{"quic://[::1]", std::nullopt, 0, "",
                "Invalid port '1]': invalid digit found in string"},
        UrlCase{"quic://localhost:+", std::nullopt, 0, "",
                "Invalid port '+': invalid digit found in string"},
        UrlCase{"quic://localhost:-", std::nullopt, 0, "",
                "Invalid port '-': invalid digit found in string"},
        UrlCase{"quic://localhost:-1", std::nullopt, 0, "",
                "Invalid port '-1': invalid digit found in string"},
        UrlCase{"quic://localhost:++1", std::nullopt, 0, "",
                "Invalid port '++1': invalid digit found in string"},
        UrlCase{"quic://a:b:4433", std::nullopt, 0, "", "DNS resolution failed for 'a:b': "},
        UrlCase{"quic://[::1]:+4433", std::nullopt, 0, "", "DNS resolution failed for '[::1]': "},
        // A key typed into the URL's query never shows in the error; the rest of the text does.
        UrlCase{"quic://127.0.0.1:4433/?api_key=SECRET", std::nullopt, 0, "",
                "Invalid port '4433/?api_key=***': invalid digit found in string"},
        UrlCase{"quic://relay.example/?api_key=SECRET", std::nullopt, 0, "",
                "QUIC URL must include port: relay.example/?api_key=***"},
        UrlCase{"quic://relay.invalid/?api_key=SECRET&x=1:4433", std::nullopt, 0, "",
                "DNS resolution failed for 'relay.invalid/?api_key=***&x=1': "}));

// A name under .invalid never resolves, so this reaches the resolver's real failure text rather
// than a parse error.
TEST(ParseQuicUrl, ResolverFailureCarriesTheResolversText) {
    auto parsed = parse_quic_url("quic://no-such-host.invalid:4433");
    ASSERT_FALSE(parsed);
    const std::string prefix = "DNS resolution failed for 'no-such-host.invalid': ";
    EXPECT_THAT(parsed.error().message(), StartsWith(prefix));
    // Strictly longer than the prefix, so the resolver's own text really follows it.
    EXPECT_GT(parsed.error().message().size(), prefix.size());
}

TEST(ParseSocketAddress, TakesOnlyLiteralAddressesWithPlainPorts) {
    auto any = parse_socket_address("0.0.0.0:0");
    ASSERT_TRUE(any);
    EXPECT_TRUE(any->address().is_unspecified());
    EXPECT_TRUE(any->address().is_v4());
    EXPECT_EQ(any->port(), 0);
    auto v6 = parse_socket_address("[::]:0");
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->address().is_v6());
    // Rejected in turn: a name, a missing port, a signed port, an overflowing port, unbracketed
    // IPv6, a scope id, and a leading zero in an octet.
    for (const char* text : {"localhost:1", "1.2.3.4", "1.2.3.4:+1", "1.2.3.4:65536", "::1:5",
                             "[::1]", "[fe80::1%lo]:5", "01.2.3.4:5"}) {
        EXPECT_FALSE(parse_socket_address(text)) << text;
    }
}

}  // namespace
}  // namespace ladderscope::quic
