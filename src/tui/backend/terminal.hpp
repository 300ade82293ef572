#pragma once

// The full-screen terminal: set-up and restore, frames written as the cells that changed,
// and key events read with a time-out.

#include <chrono>
#include <deque>
#include <optional>

#include "common/error.hpp"
#include "tui/backend/detail/ansi.hpp"
#include "tui/backend/keys.hpp"
#include "tui/backend/terminal_io.hpp"
#include "tui/buffer/buffer.hpp"

namespace ladderscope::tui::backend {

// Enter or leave the alternate screen, flushed.
Status enter_alternate_screen(TerminalIo& io);
Status leave_alternate_screen(TerminalIo& io);

// `io` must outlive the terminal.
class Terminal {
  public:
    // In this order: raw mode on, alternate screen entered, size read, screen cleared. When a
    // step fails, what the earlier ones did is undone (failures of that ignored) and the
    // step's error is returned.
    static Expected<Terminal, Error> open(TerminalIo& io);

    Terminal(Terminal&& other) noexcept;
    Terminal& operator=(Terminal&&) = delete;
    ~Terminal();  // closes, ignoring errors, unless closed already

    // Raw mode off; then the alternate screen left, even when that failed; the first error is
    // the result. Then the cursor is shown again if a frame hid it; a failure of that goes to
    // standard error only.
    Status close();

    // A blank buffer of the terminal's current size, read anew each time. After a change of
    // size the next draw clears the screen and writes every cell.
    Expected<buffer::Buffer, Error> begin_frame();
    // Writes the cells that differ from the last drawn frame and hides the cursor. A frame
    // equal to the last writes nothing at all.
    Status draw(const buffer::Buffer& frame);

    // The next event, waiting up to `timeout` for one; nothing when none came. A lone ESC is
    // the Esc key when nothing follows it shortly.
    Expected<std::optional<Event>, Error> poll_event(std::chrono::milliseconds timeout);

  private:
    explicit Terminal(TerminalIo& io, TerminalSize size);

    TerminalIo* io_;
    TerminalSize size_;
    buffer::Buffer previous_;
    detail::WriterState writer_;
    bool clear_pending_ = false;
    bool cursor_hidden_ = false;
    KeyDecoder decoder_;
    std::deque<Event> events_;
};

}  // namespace ladderscope::tui::backend
