#pragma once

// What the terminal backend needs of the operating system. Failures carry the system's own
// error text.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ladderscope::tui::backend {

struct TerminalSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

class TerminalIo {
  public:
    virtual ~TerminalIo() = default;

    // Keys arrive byte by byte, unechoed and unconverted, Ctrl+C included.
    virtual Status enable_raw_mode() = 0;
    // Back to the mode in force before enable_raw_mode; nothing when raw mode is off.
    virtual Status disable_raw_mode() = 0;
    // All of `bytes`, flushed to the terminal.
    virtual Status write(std::string_view bytes) = 0;
    virtual Expected<TerminalSize, Error> size() = 0;
    // True once input is ready to read, false when `timeout` passed first.
    virtual Expected<bool, Error> wait_readable(std::chrono::milliseconds timeout) = 0;
    // What input there is now, without waiting; empty when there is none (or at its end).
    virtual Expected<std::string, Error> read() = 0;
};

}  // namespace ladderscope::tui::backend
