#pragma once

// The program's command line and the Args record it turns into.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace CLI {
class App;
}

namespace ladderscope::args {

inline constexpr std::string_view kCommandName = "ladderscope";
inline constexpr std::string_view kVersion = "0.9.181";
inline constexpr std::string_view kAbout = "Level II market depth viewer";

// A reserved .example name, so that no real host is contacted unless the user names one.
inline constexpr std::string_view kDefaultRelayHost = "relay.tidelark.example";
inline constexpr std::string_view kDefaultRemote = "wss://relay.tidelark.example/api/ws/l2";
inline constexpr std::string_view kDefaultQuicUrl = "quic://relay.tidelark.example:4433";
inline constexpr std::string_view kDefaultTunnelQuicUrl = kDefaultQuicUrl;
inline constexpr std::string_view kExampleTunnelGateway = "gateway.tidelark.example:4001";

inline constexpr std::int32_t kDefaultClientId = 1100;
inline constexpr std::int32_t kDefaultIbkrRows = 10;
inline constexpr std::uint64_t kDefaultDepth = 10;
inline constexpr std::string_view kDefaultProtocol = "quic";
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr std::string_view kDefaultLogFile = "/tmp/ladderscope-tui.log";

struct Args {
    std::optional<std::string> symbol;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::int32_t client_id = kDefaultClientId;
    std::int32_t ibkr_rows = kDefaultIbkrRows;
    std::uint64_t depth = kDefaultDepth;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote{kDefaultRemote};
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url{kDefaultQuicUrl};
    std::string protocol{kDefaultProtocol};
    std::string tunnel_quic_url{kDefaultTunnelQuicUrl};
    std::optional<std::string> tunnel_ibkr_host;
    std::string log_level{kDefaultLogLevel};
    std::string log_file{kDefaultLogFile};

    bool operator==(const Args&) const = default;
};

std::unique_ptr<CLI::App> build_arg_parser();
CLI::App& define_arguments(CLI::App& app);
// `app` must have parsed a command line without error.
Args args_from_matches(const CLI::App& app);

// How the process ends instead of returning Args: help and version (status 0, stdout) or a
// rejected command line (status 2, stderr).
struct ArgsExit {
    int status = 0;
    std::string text;
    bool to_stderr = false;
};

// `args` are the words after the program name.
Expected<Args, ArgsExit> parse_args_from(std::vector<std::string> args);
Expected<Args, ArgsExit> try_parse_args(int argc, const char* const* argv);
// Prints and ends the process where try_parse_args gives an ArgsExit.
Args parse_args(int argc, const char* const* argv);

}  // namespace ladderscope::args
