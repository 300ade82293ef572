/*
 * Tests the command-line parser through its entry points. parse_args_from takes the words after
 * the program name and returns either an Args record or an ArgsExit holding a status, a stream
 * choice and the text to print. try_parse_args does the same from argc/argv, and parse_args ends
 * the process with that status. Accepted cases compare whole records and rejected cases check
 * status, stream and text, while help, version and the underlying CLI11 pair get tests of their
 * own.
 */
#include "args/args.hpp"

#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

namespace ladderscope::args {

// GoogleTest finds this overload by argument-dependent lookup and uses it whenever an Args appears
// in a failure message, so a mismatching record shows every field rather than raw bytes.
void PrintTo(const Args& a, std::ostream* os) {
    // Renders one optional field: "<absent>" when empty, quoted when it holds a string,
    // std::to_string otherwise, so an empty host prints as "" and is told apart from an absent
    // one.
    auto opt = [](const auto& v) {
        if (!v) return std::string{"<absent>"};
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
            return "\"" + *v + "\"";
        } else {
            return std::to_string(*v);
        }
    };
    *os << "{symbol=" << opt(a.symbol) << " host=" << opt(a.host) << " port=" << opt(a.port)
        << " client_id=" << a.client_id << " ibkr_rows=" << a.ibkr_rows << " depth=" << a.depth
        << " luld_enabled=" << a.luld_enabled << " chart=" << a.chart << " remote=" << a.remote
        << " api_key=" << opt(a.api_key) << " direct=" << a.direct << " quic_url=" << a.quic_url
        << " protocol=" << a.protocol << " tunnel_quic_url=" << a.tunnel_quic_url
        << " tunnel_ibkr_host=" << opt(a.tunnel_ibkr_host) << " log_level=" << a.log_level
        << " log_file=" << a.log_file << "}";
}

namespace {

using Words = std::vector<std::string>;

TEST(ArgsDefaults, EmptyCommandLineGivesEveryDefaultAndNoSymbol) {
    // The list holds only the user's words and never the program name, so an empty list stands for
    // a bare invocation.
    auto parsed = parse_args_from({});
    ASSERT_TRUE(parsed.has_value());
    const Args& a = *parsed;
    EXPECT_FALSE(a.symbol);
    EXPECT_FALSE(a.host);
    EXPECT_FALSE(a.port);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 10u);
    EXPECT_FALSE(a.luld_enabled);
    EXPECT_FALSE(a.chart);
    EXPECT_EQ(a.remote, "wss://relay.tidelark.example/api/ws/l2");
    EXPECT_FALSE(a.api_key);
    EXPECT_FALSE(a.direct);
    EXPECT_EQ(a.quic_url, "quic://relay.tidelark.example:4433");
    EXPECT_EQ(a.protocol, "quic");
    EXPECT_EQ(a.tunnel_quic_url, "quic://relay.tidelark.example:4433");
    EXPECT_FALSE(a.tunnel_ibkr_host);
    EXPECT_EQ(a.log_level, "info");
    EXPECT_EQ(a.log_file, "/tmp/ladderscope-tui.log");
    // The record's own initialisers agree with the parser's defaults.
    EXPECT_EQ(a, Args{});
}

// One accepted command line: its words, and a change applied to a default Args that yields the
// record the parser must return, so a case names only the fields it sets and every other field
// must stay at its default.
struct Accepted {
    Words words;
    std::function<void(Args&)> expect;  // applied to the defaults
};

void PrintTo(const Accepted& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.words);
}

class AcceptedCommandLine : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedCommandLine, GivesTheseFields) {
    const auto& c = GetParam();
    Args expected;
    c.expect(expected);
    auto parsed = parse_args_from(c.words);
    // The streamed error text is evaluated only when the assertion fails, which is when the result
    // holds an ArgsExit, so reading error() there is on the right arm.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(*parsed, expected);
}

// The table pins the number rules: port takes 0 to 65535 with a leading plus, leading zeros or
// "-0", client-id spans the full 32-bit signed range, and depth takes any unsigned 64-bit value.
// Texts such as protocol and log level are stored as typed, with no case folding.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedCommandLine,
    ::testing::Values(
        Accepted{{"abat"}, [](Args& a) { a.symbol = "abat"; }},
        Accepted{{" abat"}, [](Args& a) { a.symbol = " abat"; }},
        Accepted{{"--port", "0"}, [](Args& a) { a.port = 0; }},
        Accepted{{"--port", "65535"}, [](Args& a) { a.port = 65535; }},
        Accepted{{"--port=+4002"}, [](Args& a) { a.port = 4002; }},
        Accepted{{"--port", "-0"}, [](Args& a) { a.port = 0; }},
        Accepted{{"--port", "00065535"}, [](Args& a) { a.port = 65535; }},
        Accepted{{"--client-id", "0"}, [](Args& a) { a.client_id = 0; }},
        Accepted{{"--client-id", "-5"}, [](Args& a) { a.client_id = -5; }},
        Accepted{{"--client-id=-2147483648"}, [](Args& a) { a.client_id = -2147483648; }},
        Accepted{{"--client-id", "+2147483647"}, [](Args& a) { a.client_id = 2147483647; }},
        Accepted{{"--ibkr-rows", "-3"}, [](Args& a) { a.ibkr_rows = -3; }},
        Accepted{{"--ibkr-rows", "0"}, [](Args& a) { a.ibkr_rows = 0; }},
        Accepted{{"--depth", "0"}, [](Args& a) { a.depth = 0; }},
        Accepted{{"--depth", "+12"}, [](Args& a) { a.depth = 12; }},
        Accepted{{"--depth", "007"}, [](Args& a) { a.depth = 7; }},
        Accepted{{"--depth", "18446744073709551615"},
                 [](Args& a) { a.depth = 18446744073709551615u; }},
        Accepted{{"--luld-enabled"}, [](Args& a) { a.luld_enabled = true; }},
        Accepted{{"--chart"}, [](Args& a) { a.chart = true; }},
        Accepted{{"--direct"}, [](Args& a) { a.direct = true; }},
        Accepted{{"--protocol", "QUIC"}, [](Args& a) { a.protocol = "QUIC"; }},
        Accepted{{"--log-level", "Debug"}, [](Args& a) { a.log_level = "Debug"; }},
        // Texts are kept exactly, also when empty, whichever way the value is written.
        Accepted{{"--host", ""}, [](Args& a) { a.host = ""; }},
        Accepted{{"--api-key="}, [](Args& a) { a.api_key = ""; }},
        Accepted{{"--api-key=", "abat"}, [](Args& a) {
                     // The joined form ends the key at the empty string, so the following "abat"
                     // is still the symbol.
                     a.api_key = "";
                     a.symbol = "abat";
                 }},
        Accepted{{"--remote", " ws://x/l2 "}, [](Args& a) { a.remote = " ws://x/l2 "; }},
        Accepted{{"--api-key", "k=v?x"}, [](Args& a) { a.api_key = "k=v?x"; }},
        Accepted{{"--host", "[a,b]"}, [](Args& a) { a.host = "[a,b]"; }},
        // A value option takes the next word whatever it looks like, unless it names an option;
        // negative numbers stay values.
        Accepted{{"--api-key", "-abc"}, [](Args& a) { a.api_key = "-abc"; }},
        Accepted{{"--api-key=-abc"}, [](Args& a) { a.api_key = "-abc"; }},
        Accepted{{"--host", "--"}, [](Args& a) { a.host = "--"; }},
        Accepted{{"--ibkr-rows", "-1"}, [](Args& a) { a.ibkr_rows = -1; }},
        Accepted{{"--client-id", "-5", "--chart"}, [](Args& a) {
                     // "-5" is taken as a negative number for client-id, and "--chart" after it is
                     // still read as the switch.
                     a.client_id = -5;
                     a.chart = true;
                 }},
        Accepted{{"--log-file", "--charts"}, [](Args& a) { a.log_file = "--charts"; }},
        // Joined by "=", the value is the user's own word.
        Accepted{{"--log-file=--chart"}, [](Args& a) { a.log_file = "--chart"; }},
        // After "--" every word is positional.
        Accepted{{"--", "--chart"}, [](Args& a) { a.symbol = "--chart"; }},
        Accepted{{"--chart", "--", "-x"}, [](Args& a) {
                     // The switch before "--" is still an option; only the word after it becomes
                     // the symbol, even though it looks like a short option.
                     a.chart = true;
                     a.symbol = "-x";
                 }},
        Accepted{{"-5"}, [](Args& a) { a.symbol = "-5"; }},
        Accepted{{"--log-level", "debug", "msft", "--direct", "--host", "10.0.0.2", "--port",
                  "4002", "--client-id", "7", "--ibkr-rows", "20", "--depth", "5",
                  "--luld-enabled", "--chart", "--remote", "ws://r/api/ws/l2", "--api-key", "K",
                  "--quic-url", "quic://q:1", "--protocol", "ws", "--tunnel-quic-url",
                  "quic://t:2", "--tunnel-ibkr-host", "gw:4001", "--log-file", "/tmp/x.log"},
                 [](Args& a) {
                     a.symbol = "msft";
                     a.host = "10.0.0.2";
                     a.port = 4002;
                     a.client_id = 7;
                     a.ibkr_rows = 20;
                     a.depth = 5;
                     a.luld_enabled = true;
                     a.chart = true;
                     a.remote = "ws://r/api/ws/l2";
                     a.api_key = "K";
                     a.direct = true;
                     a.quic_url = "quic://q:1";
                     a.protocol = "ws";
                     a.tunnel_quic_url = "quic://t:2";
                     a.tunnel_ibkr_host = "gw:4001";
                     a.log_level = "debug";
                     a.log_file = "/tmp/x.log";
                 }}));

// One rejected command line and a piece of text the message must contain, usually the option or
// word at fault.
struct Rejected {
    Words words;
    std::string names;  // what the message must point at
};

void PrintTo(const Rejected& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.words);
}

class RejectedCommandLine : public ::testing::TestWithParam<Rejected> {};

// Every rejection must end with status 2, go to standard error and carry the usage line besides
// the case's own text.
TEST_P(RejectedCommandLine, EndsWithStatusTwoAndTheMessageOnStderr) {
    const auto& c = GetParam();
    auto parsed = parse_args_from(c.words);
    // The record is streamed, through the PrintTo above, only on failure, and then the result does
    // hold an Args.
    ASSERT_FALSE(parsed.has_value()) << ::testing::PrintToString(*parsed);
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_TRUE(parsed.error().to_stderr);
    EXPECT_THAT(parsed.error().text, ::testing::HasSubstr(c.names));
    EXPECT_THAT(parsed.error().text, ::testing::HasSubstr("Usage: ladderscope [OPTIONS] [SYMBOL]"));
}

// "--log-file --charts" was accepted above because "--charts" names no option, while "--log-file
// --chart" here leaves the value missing. The range limits sit next to the accepted extremes:
// 65536 and -1 for port, 2147483648 and -2147483649 for client-id. Depth rejects "-0" although
// port takes it.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectedCommandLine,
    ::testing::Values(
        // Unknown options: no case folding, no '_' for '-', no abbreviations.
        Rejected{{"--bogus"}, "--bogus"}, Rejected{{"--Host", "x"}, "--Host"},
        Rejected{{"--client_id", "5"}, "--client_id"}, Rejected{{"--hos", "x"}, "--hos"},
        Rejected{{"-x"}, "-x"}, Rejected{{"abat", "msft"}, "msft"},
        Rejected{{"abat", "--", "msft"}, "msft"},
        // Repeats, also with the same value, and of switches.
        Rejected{{"--port", "1", "--port", "2"}, "--port"},
        Rejected{{"--host", "a", "--host=a"}, "--host"},
        Rejected{{"--chart", "--chart"}, "--chart"}, Rejected{{"--direct", "--direct"}, "--direct"},
        Rejected{{"--luld-enabled", "abat", "--luld-enabled"}, "--luld-enabled"},
        // Missing values, also where the next word names an option: it is never a value.
        Rejected{{"--port"}, "--port: 1 required PORT missing"},
        Rejected{{"abat", "--api-key"}, "--api-key: 1 required API_KEY missing"},
        Rejected{{"--log-file", "--chart", "abat"}, "--log-file: 1 required LOG_FILE missing"},
        Rejected{{"--api-key", "--direct", "--port", "1", "a"},
                 "--api-key: 1 required API_KEY missing"},
        Rejected{{"--host", "--port=4001"}, "--host: 1 required HOST missing"},
        Rejected{{"--client-id", "--ibkr-rows", "5"}, "--client-id: 1 required CLIENT_ID missing"},
        Rejected{{"--port", "--port", "1"}, "--port: 1 required PORT missing"},
        Rejected{{"--remote", "--version"}, "--remote: 1 required REMOTE missing"},
        Rejected{{"--log-file", "--help"}, "--log-file: 1 required LOG_FILE missing"},
        Rejected{{"--log-file", "-h"}, "--log-file: 1 required LOG_FILE missing"},
        // Values given to switches.
        Rejected{{"--chart=yes"}, "--chart"}, Rejected{{"--chart=true"}, "--chart"},
        Rejected{{"--direct=false"}, "--direct"}, Rejected{{"--luld-enabled="}, "--luld-enabled"},
        Rejected{{"--chart={}"}, "--chart"},
        // Numbers out of range.
        Rejected{{"--port", "65536"}, "--port"}, Rejected{{"--port", "-1"}, "--port"},
        Rejected{{"--client-id", "2147483648"}, "--client-id"},
        Rejected{{"--client-id", "-2147483649"}, "--client-id"},
        Rejected{{"--ibkr-rows", "99999999999999999999999"}, "--ibkr-rows"},
        Rejected{{"--depth", "18446744073709551616"}, "--depth"},
        // Forms the rules do not take.
        Rejected{{"--depth", "-1"}, "--depth"}, Rejected{{"--depth", "-0"}, "--depth"},
        Rejected{{"--depth", "+"}, "--depth"}, Rejected{{"--depth="}, "--depth"},
        Rejected{{"--depth", "0x10"}, "--depth"}, Rejected{{"--depth", "1e3"}, "--depth"},
        Rejected{{"--depth", "1_000"}, "--depth"}, Rejected{{"--depth", " 1"}, "--depth"},
        Rejected{{"--depth", "1 "}, "--depth"}, Rejected{{"--depth", "++1"}, "--depth"},
        Rejected{{"--port", "4001.0"}, "--port"}, Rejected{{"--port", "-"}, "--port"},
        Rejected{{"--port", "+-1"}, "--port"}, Rejected{{"--port", "1,000"}, "--port"},
        Rejected{{"--client-id", "abc"}, "--client-id"},
        Rejected{{"--client-id", "--5"}, "--client-id"},
        Rejected{{"--ibkr-rows", "0b11"}, "--ibkr-rows"},
        Rejected{{"--port", "\xd9\xa3"}, "--port"}));  // ARABIC-INDIC DIGIT THREE

// The help text must open with the description and contain the usage line. It must list the symbol
// and every option in this order, each help text directly after its own entry.
TEST(ArgsHelp, ListsTheSymbolAndTheOptionsInDeclarationOrderWithTheirHelpTexts) {
    // Each pair: how the argument is named in the listing, then its help text.
    const std::vector<std::pair<std::string, std::string>> listing = {
        {"SYMBOL", "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted"},
        {"--host HOST", "IBKR host (only needed for direct/quic-tunnel modes)"},
        {"--port PORT", "IBKR port (only needed for direct/quic-tunnel modes)"},
        {"--client-id CLIENT_ID", "IBKR client ID"},
        {"--ibkr-rows IBKR_ROWS", "Number of depth rows to request from IBKR"},
        {"--depth DEPTH", "Initial display depth (runtime-adjustable with +/- keys)"},
        {"--luld-enabled", "Enable LULD price band display on startup"},
        {"--chart", "Enable price chart on startup"},
        {"--remote REMOTE", "Remote WebSocket URL for L2 relay"},
        {"--api-key API_KEY",
         "API key for tidelark-api WebSocket endpoints (LULD and remote L2) Can also embed in the "
         "URL as ?api_key=<key>"},
        {"--direct",
         "Connect directly to IBKR TWS/Gateway instead of via the tidelark-api relay. Use this "
         "when the relay is unavailable"},
        {"--quic-url QUIC_URL", "QUIC URL for L2 relay (quic://host:port)"},
        {"--protocol PROTOCOL",
         "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" "
         "(IBKR)"},
        {"--tunnel-quic-url TUNNEL_QUIC_URL",
         "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol "
         "quic-tunnel"},
        {"--tunnel-ibkr-host TUNNEL_IBKR_HOST",
         "Backend IBKR host for tunnel (e.g. gateway.tidelark.example:4001) \u2014 required for "
         "--protocol quic-tunnel"},
        {"--log-level LOG_LEVEL", "Log level (trace, debug, info, warn, error)"},
        {"--log-file LOG_FILE", "Log file path"},
    };
    // Help wins wherever it appears, also after a symbol, and "-h" is its short form; all three
    // must give the same listing.
    for (const Words& words : {Words{"--help"}, Words{"-h"}, Words{"abat", "--help"}}) {
        auto parsed = parse_args_from(words);
        ASSERT_FALSE(parsed.has_value());
        // Help comes back on the exit arm with status 0 and to_stderr false, so the caller prints
        // it to standard output and ends successfully.
        const ArgsExit& end = parsed.error();
        EXPECT_EQ(end.status, 0);
        EXPECT_FALSE(end.to_stderr);
        const std::string& help = end.text;
        EXPECT_EQ(help.rfind("Level II market depth viewer\n", 0), 0u) << help;
        EXPECT_THAT(help, ::testing::HasSubstr("Usage: ladderscope [OPTIONS] [SYMBOL]\n"));
        // The search position is carried across entries, so each entry must be found after the
        // text of the one before it, which enforces declaration order.
        std::size_t at = 0;
        for (const auto& [name, text] : listing) {
            const auto name_at = help.find("\n  " + name, at);
            ASSERT_NE(name_at, std::string::npos) << name << " after " << at << " in\n" << help;
            // Searching from the entry's own position and including the newline makes the help
            // text end its line, not merely start a longer one.
            const auto text_at = help.find(text + "\n", name_at);
            ASSERT_NE(text_at, std::string::npos) << text;
            // The text belongs to this entry: no other entry starts between them.
            const auto between = help.substr(name_at + 1, text_at - name_at - 1);
            // A line starting with two spaces and a dash would be another option's entry lying
            // between this name and its text.
            EXPECT_EQ(between.find("\n  -"), std::string::npos) << name;
            at = text_at;
        }
        // Defaults are shown joined to the value name by "=", as with the client id default of
        // 1100.
        EXPECT_THAT(help, ::testing::HasSubstr("--client-id CLIENT_ID=1100"));
        EXPECT_THAT(help,
                    ::testing::HasSubstr("--remote REMOTE=wss://relay.tidelark.example/api/ws/l2"));
        EXPECT_THAT(help, ::testing::HasSubstr("--version"));
    }
}

// Version is also an exit with status 0 to standard output; its text is the program name, a space,
// the version and a newline.
TEST(ArgsVersion, PrintsNameAndVersionToStdout) {
    auto parsed = parse_args_from({"--version"});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_FALSE(parsed.error().to_stderr);
    EXPECT_EQ(parsed.error().text, "ladderscope 0.9.181\n");
}

// build_arg_parser yields a CLI::App that the test drives directly, and args_from_matches turns
// its parsed state into an Args.
TEST(ArgsParser, IsNamedLadderscopeAndParsesThroughArgsFromMatches) {
    auto app = build_arg_parser();
    EXPECT_EQ(app->get_name(), "ladderscope");
    EXPECT_EQ(app->get_description(), "Level II market depth viewer");
    // Read from the back, these words are the command line "abat --port 4002", which gives the
    // symbol and port checked below.
    app->parse(std::vector<std::string>{"4002", "--port", "abat"});  // CLI11 reads it last first
    const Args a = args_from_matches(*app);
    EXPECT_EQ(a.symbol, "abat");
    EXPECT_EQ(a.port, 4002);
    EXPECT_EQ(a.depth, 10u);
}

// Were the program path not skipped, the rule against a second positional would reject this
// command line, so acceptance shows the first element is dropped.
TEST(ArgsTryParse, SkipsTheProgramName) {
    const char* argv[] = {"/usr/bin/ladderscope-tui", "abat", "--depth", "3"};
    auto parsed = try_parse_args(4, argv);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->symbol, "abat");
    EXPECT_EQ(parsed->depth, 3u);
}

// The tests below run parse_args, which ends the process, inside death tests; the threadsafe style
// runs each child by re-executing the test binary instead of forking the running process.
class ArgsProcessExit : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ArgsProcessExit, HelpExitsZeroAndRejectionExitsTwo) {
    const char* help[] = {"ladderscope-tui", "--help"};
    EXPECT_EXIT(parse_args(2, help), ::testing::ExitedWithCode(0), "");
    const char* bad[] = {"ladderscope-tui", "--port", "65536"};
    // The pattern is matched against the child's standard error, so the rejection text must name
    // the option and quote the value.
    EXPECT_EXIT(parse_args(3, bad), ::testing::ExitedWithCode(2), "--port: invalid value '65536'");
}

TEST_F(ArgsProcessExit, AClosedStdoutKeepsTheStatus) {
    const char* version[] = {"ladderscope-tui", "--version"};
    // The read end is closed before the write end replaces standard output, so the version text
    // reaches no reader; the process must still end with status 0 rather than by a signal or a
    // failure status.
    EXPECT_EXIT(
        {
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(99);
            ::close(fds[0]);
            ::dup2(fds[1], STDOUT_FILENO);
            parse_args(2, version);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ladderscope::args
