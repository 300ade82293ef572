/*
 * Runs the built relay-sim binary as a child with its standard output piped to the parent. The
 * constructor spawns it and reads until the awaited number of lines, end of output, or 5 s of
 * silence, then closes the pipe. stop signals the child and polls for up to 5 s before killing it;
 * reaped_ keeps the destructor from signalling a process already waited for.
 */
#include "relay-sim/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

// The child gets the parent's environment.
extern char** environ;

namespace ladderscope::relay_sim {

ChildProcess::ChildProcess(std::vector<std::string> args, int lines) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("relay-sim: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's write end becomes the child's stdout, and the child drops the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = RELAY_SIM_BINARY;
    // argv[0] is the program path.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent then closes its write end, so read returns 0 once the child's copy is gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // Newlines are counted over all output so far; one 256-byte read can carry more lines than
    // awaited.
    while (std::count(output_.begin(), output_.end(), '\n') < lines) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        output_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
}

ChildProcess::~ChildProcess() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::optional<int> ChildProcess::stop(int signal) {
    if (reaped_) return std::nullopt;
    ::kill(pid_, signal);
    int status = 0;
    // 50 polls 100 ms apart give the 5 s limit; the raw wait status is returned.
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return std::nullopt;
}

}  // namespace ladderscope::relay_sim
