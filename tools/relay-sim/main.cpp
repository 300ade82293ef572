// relay-sim: the relay's L2 WebSocket feed, LULD feed and L2 QUIC feed on loopback, with a
// synthetic market.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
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
    std::uint16_t quic_port = 0;
    std::string quic_ca_out;

    CLI::App app{
        "Simulated relay: serves /api/ws/l2 and /api/ws/luld, and the L2 feed over QUIC, on "
        "127.0.0.1",
        "relay-sim"};
    app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")
        ->capture_default_str();
    app.add_option("--rate", options.rate, "Market messages per second on each L2 connection")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    // --api-key, --seed and --quic-port are parsed into locals and copied into options only when
    // given, below.
    auto* key_opt =
        app.add_option("--api-key", api_key,
                       "Refuse upgrades (401) whose URL lacks api_key=KEY, and QUIC auth lines "
                       "with another key");
    app.add_option("--gap-every", options.gap_every, "Skip a seq number every N messages (0: off)")
        ->capture_default_str();
    app.add_option("--malformed-every", options.malformed_every,
                   "Send an undecodable binary frame every N messages (0: off)")
        ->capture_default_str();
    app.add_option("--drop-after", options.drop_after,
                   "Cut each L2 connection after N messages (0: off)")
        ->capture_default_str();
    auto* seed_opt = app.add_option("--seed", seed, "Seed for a deterministic market");
    auto* quic_opt =
        app.add_option("--quic-port", quic_port,
                       "Serve the L2 feed over QUIC on this UDP port; 0 picks a free one");
    // Accepted only together with --quic-port.
    app.add_option("--quic-ca-out", quic_ca_out,
                   "Write the PEM of the CA that signed the QUIC feed's certificate to this file "
                   "(for SSL_CERT_FILE)")
        ->needs(quic_opt);
    app.add_flag("--quic-streams-only", options.quic_streams_only,
                 "Send every QUIC message on a stream of its own, none as a datagram")
        ->needs(quic_opt);
    app.add_flag("--stamp-sends", options.stamp_sends,
                 "Put the send time (steady clock, ns) into each streamed Depth as its exchange");
    // On a parse error or a help request this returns from main with CLI11's exit code.
    CLI11_PARSE(app, argc, argv);
    // Copied only when the option appeared on the command line, so an absent option leaves the
    // Options field at its default.
    if (*key_opt) options.api_key = api_key;
    if (*seed_opt) options.seed = seed;
    if (*quic_opt) options.quic_port = quic_port;

    // Blocked before any thread exists, so only sigwait below ever sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::optional<Server> server;
    try {
        // If the Server constructor throws, the process exits with status 1 before any listening
        // line is printed.
        server.emplace(options);
    } catch (const std::exception& e) {
        std::cerr << "relay-sim: cannot listen on 127.0.0.1:" << options.port << ": " << e.what()
                  << std::endl;
        return 1;
    }
    // Written before the listening lines, so that whoever waits for them can trust it at once.
    if (!quic_ca_out.empty()) {
        std::ofstream out(quic_ca_out, std::ios::binary | std::ios::trunc);
        out << server->quic_ca_pem();
        // Closing before the check lets the failure test cover the final flush as well as the
        // write.
        out.close();
        if (!out) {
            std::cerr << "relay-sim: cannot write " << quic_ca_out << std::endl;
            return 1;
        }
    }
    // port() reports the bound port, which differs from options.port when 0 asked for a free one.
    std::cout << "relay-sim listening on 127.0.0.1:" << server->port() << std::endl;
    // Only on request: readers of the first line may take in whatever follows it.
    if (*quic_opt)
        std::cout << "relay-sim QUIC listening on 127.0.0.1:" << server->quic_port() << std::endl;

    int status = 0;
    // status is written only here, on an exception; the main thread reads it after join, which
    // orders the write before the read.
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
    // Returns on SIGINT or SIGTERM from outside, or on the SIGTERM the serving thread sends when
    // run returns.
    sigwait(&stop_signals, &signal_number);
    // Called before join, so that a run still in progress is ended and join can return.
    server->stop();
    serving.join();
    return status;
}
