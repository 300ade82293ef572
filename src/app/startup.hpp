#pragma once

// Start-up between the parsed command line and the mode loop.

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include "args/args.hpp"
#include "common/error.hpp"

namespace ladderscope::app {

// A violated internal expectation on the main thread; the entry reports it
// and exits with status 101.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using EnterModeLoop = std::function<Status(args::Args args, std::string symbol, std::string mode)>;

// Settings overlay, symbol check, log file, filter, logger, start-up line,
// then the mode loop, whose result this returns. Unparsable parts of the
// filter variable are reported on `warnings`.
Status async_main(args::Args args, const EnterModeLoop& enter_mode_loop, std::ostream& warnings);

// "direct" when the direct flag is set, else the protocol text.
std::string mode_of(const args::Args& args);

// The one INFO line that names the mode and where it connects.
std::string startup_line(const args::Args& args, std::string_view mode);

}  // namespace ladderscope::app
