// relay-sim: the relay's L2 WebSocket feed and LULD feed on loopback, with a synthetic market.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include "relay-sim/server.hpp"

int main(int argc, char** argv) {
    using ladderscope::relay_sim::Options;
    using ladderscope::relay_sim::Server;

    Options options;
    std::string api_key;
    std::uint64_t seed = 0;

    CLI::App app{"Simulated relay: serves /api/ws/l2 and /api/ws/luld on 127.0.0.1", "relay-sim"};
    app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")
        ->capture_default_str();
    app.add_option("--rate", options.rate, "Market messages per second on each L2 connection")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    auto* key_opt =
        app.add_option("--api-key", api_key, "Refuse upgrades (401) whose URL lacks api_key=KEY");
    app.add_option("--gap-every", options.gap_every, "Skip a seq number every N messages (0: off)")
        ->capture_default_str();
    app.add_option("--malformed-every", options.malformed_every,
                   "Send an undecodable binary frame every N messages (0: off)")
        ->capture_default_str();
    app.add_option("--drop-after", options.drop_after,
                   "Cut each L2 connection after N messages (0: off)")
        ->capture_default_str();
    auto* seed_opt = app.add_option("--seed", seed, "Seed for a deterministic market");
    CLI11_PARSE(app, argc, argv);
    if (*key_opt) options.api_key = api_key;
    if (*seed_opt) options.seed = seed;

    // Blocked before any thread exists, so only sigwait below ever sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::optional<Server> server;
    try {
        server.emplace(options);
    } catch (const std::exception& e) {
        std::cerr << "relay-sim: cannot listen on 127.0.0.1:" << options.port << ": " << e.what()
                  << std::endl;
        return 1;
    }
    std::cout << "relay-sim listening on 127.0.0.1:" << server->port() << std::endl;

    int status = 0;
    std::thread serving([&] {
        try {
            server->run();
        } catch (const std::exception& e) {
            std::cerr << "relay-sim: " << e.what() << std::endl;
            status = 1;
        }
        // Wakes the main thread when serving ended on its own.
        ::kill(::getpid(), SIGTERM);
    });
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server->stop();
    serving.join();
    return status;
}
