#pragma once

// relay-sim as a child process of a feed benchmark, so that the CPU of the benchmark process is
// the client's alone; the child's own CPU is read from /proc to tell which side limits a rate.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay-sim/child_process.hpp"

namespace ladderscope::bench {

inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a child from /proc, in seconds.
inline double child_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Serves WebSocket and QUIC on free loopback ports, at its top rate unless `rate` says otherwise;
// `extra` goes at the end of its command line.
class RelaySimProcess {
  public:
    RelaySimProcess(bool streams_only, const std::string& ca_path,
                    const std::vector<std::string>& extra = {}, unsigned rate = 1000000)
        : child_(arguments(streams_only, ca_path, extra, rate), 2) {
        std::smatch m;
        const std::string& text = child_.output();
        if (!std::regex_match(text, m,
                              std::regex("relay-sim listening on 127\\.0\\.0\\.1:(\\d+)\n"
                                         "relay-sim QUIC listening on 127\\.0\\.0\\.1:(\\d+)\n")))
            throw std::runtime_error("relay-sim said: " + text);
        ws_port_ = m[1];
        quic_port_ = m[2];
    }
    ~RelaySimProcess() { child_.stop(SIGTERM); }
    RelaySimProcess(const RelaySimProcess&) = delete;
    RelaySimProcess& operator=(const RelaySimProcess&) = delete;

    std::string ws_url() const { return "ws://127.0.0.1:" + ws_port_ + "/api/ws/l2"; }
    std::string ws_port() const { return ws_port_; }
    std::string quic_url() const { return "quic://127.0.0.1:" + quic_port_; }
    double cpu_seconds() const { return child_cpu_seconds(child_.pid()); }

  private:
    static std::vector<std::string> arguments(bool streams_only, const std::string& ca_path,
                                              const std::vector<std::string>& extra,
                                              unsigned rate) {
        std::vector<std::string> args = {
            "--port", "0", "--quic-port",   "0",    "--rate", std::to_string(rate),
            "--seed", "3", "--quic-ca-out", ca_path};
        if (streams_only) args.push_back("--quic-streams-only");
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    relay_sim::ChildProcess child_;
    std::string ws_port_;
    std::string quic_port_;
};

}  // namespace ladderscope::bench
