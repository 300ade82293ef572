/*
 * Turns parsed arguments into a running mode loop. async_main overlays saved settings on the
 * arguments, rejects a missing symbol, opens the log file and builds the log filter, and only then
 * installs the logger, so a failure in either of the first two steps returns an Error before any
 * logging exists. It then logs one start-up line and hands the upper-cased symbol and the mode
 * text to the supplied callback. mode_of picks the mode once, and startup_line reads that same
 * text, so the logged mode and the loop's mode agree.
 */
#include "app/startup.hpp"

#include <ostream>

#include "common/symbol.hpp"
#include "logging/logging.hpp"
#include "settings/settings.hpp"

namespace ladderscope::app {

std::string mode_of(const args::Args& args) {
    return args.direct ? "direct" : args.protocol;
}

std::string startup_line(const args::Args& args, std::string_view mode) {
    using logging::redact_api_key;
    if (mode == "direct") {
        return fmt::format("Direct IBKR mode: {}:{} (client_id={})",
                           args.host.value_or("127.0.0.1"), args.port.value_or(4001),
                           args.client_id);
    }
    if (mode == "quic") return fmt::format("QUIC relay mode: {}", redact_api_key(args.quic_url));
    if (mode == "quic-tunnel") {
        return fmt::format("QUIC tunnel mode: {} -> {}", redact_api_key(args.tunnel_quic_url),
                           args.tunnel_ibkr_host.value_or("(not set)"));
    }
    // Any mode text other than direct, quic and quic-tunnel, ws included, is logged as the
    // WebSocket relay.
    return fmt::format("WebSocket relay mode: {}", redact_api_key(args.remote));
}

Status async_main(args::Args args, const EnterModeLoop& enter_mode_loop, std::ostream& warnings) {
    settings::apply_saved_settings(settings::load_settings(), args);
    if (!args.symbol) return unexpected(Error("Symbol is required. Usage: ladderscope-tui ABAT"));
    std::string symbol = uppercase_symbol(*args.symbol);

    auto file = logging::log_file_open(args.log_file);
    if (!file) return unexpected(Error(file.error().message()));
    const std::string directive = fmt::format("ladderscope={}", args.log_level);
    auto filter = logging::filter_from_environment(directive, warnings);
    if (!filter) return unexpected(Error(filter.error()));
    // A failed install throws a Fault instead of returning an Error, so it leaves as an exception
    // and not as a Status.
    if (!logging::install(std::move(filter.value()), std::move(file.value()))) {
        throw Fault("Unable to install global subscriber");
    }

    std::string mode = mode_of(args);
    logging::info("ladderscope_tui", "{}", startup_line(args, mode));
    return enter_mode_loop(std::move(args), std::move(symbol), std::move(mode));
}

}  // namespace ladderscope::app
