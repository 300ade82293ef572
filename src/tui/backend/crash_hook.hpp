#pragma once

// The process-wide crash hook that gives the terminal back before the crash is reported, or
// before a request to end from outside ends the process.

#include <unistd.h>

namespace ladderscope::tui::backend {

// When the process crashes afterwards (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL on any thread,
// or std::terminate), the terminal on `in_fd` gets back the mode it has now, the cursor is
// shown and the alternate screen on `out_fd` left; then the handler or terminate handler that
// was installed before runs. Call it before raw mode is switched on. It is never removed, and
// each call wraps the hook installed before it, so a crash restores once per call, newest
// first. Cannot fail.
//
// A request to end from outside (SIGTERM, SIGINT, SIGHUP, SIGQUIT) restores the same way and
// then ends the process as the signal would have; one that was ignored when the hook went in
// stays ignored. Such a request is handled on the calling thread, the one that draws, wherever
// it landed, so no frame is written after the restore; that thread must live as long as the
// process (or else the request is handled where it landed).
void install_terminal_restore_hook(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO);

}  // namespace ladderscope::tui::backend
