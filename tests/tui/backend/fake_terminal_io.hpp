#pragma once

// A terminal that records what is written to it and replays queued input, with failures to
// order.

#include <deque>
#include <string>
#include <vector>

#include "tui/backend/terminal_io.hpp"

namespace ladderscope::tui::backend::testing {

class FakeTerminalIo final : public TerminalIo {
  public:
    // Every call in order: "raw on", "raw off", "write:<bytes>", "size".
    std::vector<std::string> calls;
    std::string written;  // every byte written
    TerminalSize terminal_size{20, 5};
    std::deque<std::string> input;  // one read returns one piece

    bool fail_raw_on = false;
    bool fail_raw_off = false;
    bool fail_size = false;
    // A write whose bytes contain this text fails (and writes nothing).
    std::string fail_write_containing;

    Status enable_raw_mode() override {
        calls.push_back("raw on");
        if (fail_raw_on) return unexpected(Error("Inappropriate ioctl for device"));
        return ok();
    }
    Status disable_raw_mode() override {
        calls.push_back("raw off");
        if (fail_raw_off) return unexpected(Error("Input/output error"));
        return ok();
    }
    Status write(std::string_view bytes) override {
        calls.push_back("write:" + std::string(bytes));
        if (!fail_write_containing.empty() &&
            bytes.find(fail_write_containing) != std::string_view::npos)
            return unexpected(Error("Broken pipe"));
        written.append(bytes);
        return ok();
    }
    Expected<TerminalSize, Error> size() override {
        calls.push_back("size");
        if (fail_size) return unexpected(Error("Inappropriate ioctl for device"));
        return terminal_size;
    }
    Expected<bool, Error> wait_readable(std::chrono::milliseconds) override {
        return !input.empty();
    }
    Expected<std::string, Error> read() override {
        if (input.empty()) return std::string();
        std::string piece = std::move(input.front());
        input.pop_front();
        return piece;
    }
};

}  // namespace ladderscope::tui::backend::testing
