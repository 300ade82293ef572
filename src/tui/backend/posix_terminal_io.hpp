#pragma once

#include <optional>

#include <termios.h>
#include <unistd.h>

#include "tui/backend/terminal_io.hpp"

namespace ladderscope::tui::backend {

// The terminal on two file descriptors (they may be the same). Switches raw mode off again
// when destroyed with it still on.
class PosixTerminalIo final : public TerminalIo {
  public:
    explicit PosixTerminalIo(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO)
        : in_fd_(in_fd), out_fd_(out_fd) {}
    PosixTerminalIo(const PosixTerminalIo&) = delete;
    PosixTerminalIo& operator=(const PosixTerminalIo&) = delete;
    ~PosixTerminalIo() override;

    Status enable_raw_mode() override;
    Status disable_raw_mode() override;
    Status write(std::string_view bytes) override;
    Expected<TerminalSize, Error> size() override;
    Expected<bool, Error> wait_readable(std::chrono::milliseconds timeout) override;
    Expected<std::string, Error> read() override;

  private:
    int in_fd_;
    int out_fd_;
    std::optional<termios> saved_;  // set while raw mode is on
};

}  // namespace ladderscope::tui::backend
