#pragma once

// A detached tmux server of its own that runs one shell command in a pane of a fixed size, so a
// test can read the screen a full-screen program draws and type at it like a user.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bin/run_binary.hpp"

extern char** environ;

namespace ladderscope::testing::e2e {

struct CommandResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program found on PATH with the current environment, minus the names in `drop` and
// plus the entries of `add` ("NAME=value"). posix_spawn, since the caller has threads running
// (the relay) and a forked child may only exec.
inline CommandResult run_command(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& add = {},
                                 const std::vector<std::string>& drop = {}) {
    std::vector<std::string> env_copy;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool dropped = false;
        for (const std::string& name : drop)
            dropped = dropped || (entry.size() > name.size() && entry.starts_with(name) &&
                                  entry[name.size()] == '=');
        for (const std::string& a : add)
            dropped = dropped || entry.substr(0, entry.find('=')) == a.substr(0, a.find('='));
        if (!dropped) env_copy.emplace_back(entry);
    }
    env_copy.insert(env_copy.end(), add.begin(), add.end());
    std::vector<char*> envp;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_copy = argv;
    std::vector<char*> args;
    for (std::string& a : arg_copy) args.push_back(a.data());
    args.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    CommandResult r;
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        r.err = std::strerror(spawned);
        return r;
    }
    drain_output(out_pipe[0], err_pipe[0], r.out, r.err);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}

// The text as one word for sh, whatever it holds.
inline std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

class TmuxSession {
  public:
    // The server's socket lives under `socket_dir`, with a name of its own, so that parallel
    // tests and the user's own tmux never meet. `command` is run by sh in the pane.
    TmuxSession(const std::filesystem::path& socket_dir, const std::string& command, int width,
                int height)
        : socket_dir_(socket_dir.string()), socket_(unique_socket_name()) {
        const CommandResult r =
            tmux({"-f", "/dev/null", "new-session", "-d", "-s", "e2e", "-x", std::to_string(width),
                  "-y", std::to_string(height), "-c", socket_dir_, command});
        if (r.status != 0) throw std::runtime_error("tmux new-session failed: " + r.err);
    }
    ~TmuxSession() { (void)tmux({"kill-server"}); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    // What the pane shows now, one line per row, without styles.
    std::string screen() const { return tmux({"capture-pane", "-p", "-t", "e2e"}).out; }

    // Key names as tmux knows them: "Escape", "Enter", "C-c", or a single character.
    void send_key(const std::string& key) const { (void)tmux({"send-keys", "-t", "e2e", key}); }
    // Every character of `text` as typed, none taken for a key name.
    void type(const std::string& text) const {
        (void)tmux({"send-keys", "-t", "e2e", "-l", "--", text});
    }

    // A pane format such as "#{alternate_on}", expanded.
    std::string pane_format(const std::string& format) const {
        std::string out = tmux({"display-message", "-p", "-t", "e2e", format}).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

  private:
    static std::string unique_socket_name() {
        static std::atomic<int> counter{0};
        return "ladderscope-e2e-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1));
    }

    CommandResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-L", socket_});
        // TMUX would point a nested client at the caller's own server.
        return run_command(args, {"TMUX_TMPDIR=" + socket_dir_}, {"TMUX", "TMUX_PANE"});
    }

    std::string socket_dir_;
    std::string socket_;
};

struct Waited {
    bool ok = false;
    std::chrono::milliseconds took{0};
};

// Polls `probe` until it holds or `timeout` has passed; at least one probe is always made.
inline Waited wait_until(const std::function<bool()>& probe, std::chrono::milliseconds timeout) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const bool ok = probe();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (ok || took >= timeout) return {ok, took};
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

// The screen is kept in `last`, so a failed wait can show what was on it.
inline Waited wait_for_screen(const TmuxSession& tmux,
                              const std::function<bool(const std::string&)>& predicate,
                              std::chrono::milliseconds timeout, std::string& last) {
    return wait_until(
        [&] {
            last = tmux.screen();
            return predicate(last);
        },
        timeout);
}

}  // namespace ladderscope::testing::e2e
