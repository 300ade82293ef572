#pragma once

// The relay-sim program run as a child process, for the tests of the program itself and for the
// feed benchmark, which keeps the simulator's CPU out of its own.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ladderscope::relay_sim {

class ChildProcess {
  public:
    // Starts the built relay-sim with `args` and reads its standard output until `lines` lines
    // have come, it closes it, or 5 s pass without output. Throws std::runtime_error when it
    // cannot be started.
    ChildProcess(std::vector<std::string> args, int lines);
    // A child still running is killed.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // What it printed, up to the awaited lines.
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }
    // Sends `signal` and waits up to 5 s: the wait status, or nullopt when it did not end then
    // (it is killed).
    std::optional<int> stop(int signal);

  private:
    pid_t pid_ = 0;
    bool reaped_ = false;
    std::string output_;
};

}  // namespace ladderscope::relay_sim
