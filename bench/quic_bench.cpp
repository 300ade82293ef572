// Relay messages per second from relay-sim over loopback into the order book, over QUIC (as
// datagrams, and with every message on a stream of its own) against the same market over
// WebSocket in the same run, and the client's CPU per 10,000 messages.
//
// relay-sim runs as a child process at its highest rate, so the CPU of this process is the
// client's: the feed task, the transport and the consumers. The child's CPU is reported too, to
// tell which side limits the rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/logging.hpp"
#include "market/order_book.hpp"
#include "quic_client/quic_client.hpp"
#include "relay_sim_child.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"
#include "ws_client/ws_client.hpp"

namespace {

using namespace ladderscope;
using bench::process_cpu_seconds;
using bench::RelaySimProcess;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

enum class Transport { WebSocket, QuicDatagrams, QuicStreams };

constexpr std::uint64_t kBatch = 10'000;

// What a pass's forwarding tasks would do with the three busy queues, counting every record.
boost::asio::awaitable<void> consume_depth(runtime::Receiver<market::DepthUpdate> rx,
                                           std::atomic<std::uint64_t>& count) {
    market::OrderBook book = market::order_book_new("ABAT");
    for (;;) {
        auto update = co_await rx.recv();
        if (!update) co_return;
        market::apply_depth_update(book, std::move(*update));
        count.fetch_add(1, std::memory_order_relaxed);
    }
}

template <class T>
boost::asio::awaitable<void> consume(runtime::Receiver<T> rx, std::atomic<std::uint64_t>& count) {
    for (;;) {
        auto value = co_await rx.recv();
        if (!value) co_return;
        count.fetch_add(1, std::memory_order_relaxed);
    }
}

boost::asio::awaitable<void> consume_all(pass::FeedHandle feed, std::atomic<std::uint64_t>& count) {
    co_await (consume_depth(std::move(feed.depth_rx), count) &&
              consume(std::move(feed.trade_rx), count) &&
              consume(std::move(feed.volume_rx), count));
}

bool wait_for(const std::atomic<std::uint64_t>& count, std::uint64_t target,
              std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count.load(std::memory_order_relaxed) < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Messages the QUIC feed's gap warnings say it missed.
std::uint64_t missed_in(const std::string& log) {
    std::uint64_t missed = 0;
    const std::regex gap("seq gap: (\\d+) messages missed");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), gap); it != std::sregex_iterator();
         ++it)
        missed += std::stoull((*it)[1]);
    return missed;
}

void BM_RelayFeedIntoTheBook(benchmark::State& state, Transport transport) {
    char dir_template[] = "/tmp/quic_bench.XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string ca_path = dir + "/ca.pem";
    const std::string log_path = dir + "/log";
    std::optional<RelaySimProcess> sim;
    try {
        sim.emplace(transport == Transport::QuicStreams, ca_path);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    ::setenv("SSL_CERT_FILE", ca_path.c_str(), 1);
    std::ostringstream filter_warnings;
    auto filter = logging::build_filter(std::nullopt, "ladderscope=warn", filter_warnings);
    auto file = logging::log_file_open(log_path);
    if (filter && file) logging::install(std::move(*filter), std::move(*file));

    std::atomic<std::uint64_t> count{0};
    double sim_cpu = 0.0;
    double client_cpu = 0.0;
    {
        runtime::ThreadPool pool(2);
        auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
        pass::FeedHandle feed =
            transport == Transport::WebSocket
                ? ws_client::start_ws_client(pool.get_executor(), sim->ws_url(), "ABAT",
                                             std::nullopt, false, false, shutdown_rx)
                : quic_client::start_quic_client(pool.get_executor(), sim->quic_url(), "ABAT",
                                                 std::nullopt, false, shutdown_rx);
        std::thread consumers([&, handle = std::move(feed)]() mutable {
            runtime::block_on(pool, consume_all(std::move(handle), count));
        });
        // Connected, past the opening, streaming.
        const bool started = wait_for(count, 2 * kBatch, 10s);
        for (auto _ : state) {
            if (!started) break;
            const std::uint64_t from = count.load();
            const double cpu_before = process_cpu_seconds();
            const double sim_before = sim->cpu_seconds();
            if (!wait_for(count, from + kBatch, 10s)) {
                state.SkipWithError("the feed stalled");
                break;
            }
            client_cpu += process_cpu_seconds() - cpu_before;
            sim_cpu += sim->cpu_seconds() - sim_before;
        }
        if (!started) state.SkipWithError("the feed never started");
        shutdown_tx.send(true);
        consumers.join();
    }
    logging::uninstall();
    std::ifstream in(log_path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unsetenv("SSL_CERT_FILE");
    std::remove(ca_path.c_str());
    std::remove(log_path.c_str());
    ::rmdir(dir.c_str());

    const double batches = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    if (batches > 0) {
        state.counters["client_cpu_ms_per_10k"] = 1000.0 * client_cpu / batches;
        state.counters["sim_cpu_ms_per_10k"] = 1000.0 * sim_cpu / batches;
        // Over the whole run, start-up included; only datagrams can be lost.
        state.counters["missed_per_10k"] =
            static_cast<double>(missed_in(log)) / (static_cast<double>(count.load()) / kBatch);
    }
}

BENCHMARK_CAPTURE(BM_RelayFeedIntoTheBook, websocket, Transport::WebSocket)
    ->UseRealTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayFeedIntoTheBook, quic_datagrams, Transport::QuicDatagrams)
    ->UseRealTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RelayFeedIntoTheBook, quic_streams, Transport::QuicStreams)
    ->UseRealTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
