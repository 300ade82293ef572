#pragma once

// The terminal interface of one mode pass: takes the terminal over, draws a frame at least
// every 100 ms and after every event, hands keys to the key handling, and gives the terminal
// back before it returns.

#include <functional>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "pass/market_state.hpp"
#include "tui/backend/terminal_io.hpp"
#include "tui/input/key_handling.hpp"

namespace ladderscope::tui {

// What a session runs on.
struct TuiDevices {
    backend::TerminalIo& io;
    input::SettingsStore settings;
    // Called first, before the terminal is touched.
    std::function<void()> install_crash_hook;
};

// Standard input and output, the user's settings file and the process-wide crash hook.
// Blocks until the user decides an exit action or a terminal operation fails; a failure to
// give the terminal back replaces whatever the session decided.
Expected<pass::ExitAction, Error> run_tui(pass::TuiContext context);

Expected<pass::ExitAction, Error> run_tui(pass::TuiContext context, const TuiDevices& devices);

}  // namespace ladderscope::tui
