// A hostile relay over QUIC: once the client is subscribed it opens 150 unidirectional streams
// that announce the largest payload (1,000,000 bytes), send the first 16 KB and stall. Measured:
// whether datagrams and later streams still reach the queues, and the client's resident memory
// before and after the stalled streams. The relay runs in this process too, on its own pool; its
// side of the stalled streams holds only the 16 KB it wrote to each.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/server.hpp"
#include "quic_client/quic_client.hpp"
#include "relay-sim/certs.hpp"
#include "relay-sim/encode.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"

namespace {

namespace net = boost::asio;
using namespace ladderscope;
using namespace std::chrono_literals;

constexpr int kStalledStreams = 150;
constexpr std::size_t kStalledBytes = 16 * 1024;
constexpr int kMessages = 1000;  // each way, before and after the stalled streams

double resident_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

std::string depth_message(std::uint64_t seq) {
    l2::Depth depth;
    depth.symbol = "ABAT";
    depth.position = static_cast<std::int32_t>(seq % 10);
    depth.side = "bid";
    depth.price = 10.0;
    depth.size = 100;
    depth.exchange = "NSDQ";
    return relay_sim::encode_envelope(seq, l2::L2Message(std::move(depth)));
}

std::string length_prefixed(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + payload;
}

// The relay's side of the control stream: the auth reply, then nothing but reading.
net::awaitable<void> answer_auth(quic::Connection connection) {
    auto control = co_await connection.accept_bidi_stream();
    if (!control) co_return;
    std::array<std::uint8_t, 1024> buffer{};
    auto n = co_await control->recv.read_some(buffer);
    if (!n) co_return;
    co_await control->send.write_all("{\"status\":\"ok\"}\n");
    // Keeps reading the subscribe lines so that the control stream never fills.
    for (;;) {
        n = co_await control->recv.read_some(buffer);
        if (!n || *n == 0) co_return;
    }
}

net::awaitable<bool> send_stream(quic::Connection connection, std::string bytes, bool finish,
                                 std::vector<quic::SendStream>* keep) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(co_await net::this_coro::executor, 10s);
    auto opening = connection.open_uni_stream();
    auto expiry = timer.async_wait(net::use_awaitable);
    auto first = co_await (std::move(opening) || std::move(expiry));
    if (first.index() == 1) co_return false;  // no stream credit left
    auto stream = std::get<0>(std::move(first));
    if (!stream || !co_await stream->write_all(std::move(bytes))) co_return false;
    if (finish) co_return static_cast<bool>(stream->finish());
    keep->push_back(std::move(*stream));
    co_return true;
}

// Sends kMessages datagrams and kMessages streams; true when each went out.
bool send_messages(runtime::ThreadPool& pool, const quic::Connection& connection,
                   std::uint64_t& seq) {
    for (int i = 0; i < kMessages; ++i) {
        // Datagrams may be dropped under load; the count below allows for it.
        (void)connection.send_datagram(depth_message(++seq));
        if (!runtime::block_on(pool, send_stream(connection, length_prefixed(depth_message(++seq)),
                                                 true, nullptr)))
            return false;
    }
    return true;
}

bool wait_for(const std::atomic<int>& count, int target, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count.load() < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

net::awaitable<void> count_depth(runtime::Receiver<market::DepthUpdate> rx,
                                 std::atomic<int>& count) {
    for (;;) {
        auto update = co_await rx.recv();
        if (!update) co_return;
        count.fetch_add(1);
    }
}

void BM_StalledStreams(benchmark::State& state) {
    const relay_sim::QuicCerts certs = relay_sim::make_quic_certs();
    char dir_template[] = "/tmp/quic_stall_bench.XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string ca_path = dir + "/ca.pem";
    std::ofstream(ca_path) << certs.ca_pem;
    ::setenv("SSL_CERT_FILE", ca_path.c_str(), 1);

    for (auto _ : state) {
        runtime::ThreadPool relay_pool(2);
        runtime::ThreadPool pool(2);
        auto server = quic::Server::start(relay_pool.get_executor(),
                                          {{net::ip::make_address_v4("127.0.0.1"), 0},
                                           certs.cert_pem,
                                           certs.key_pem,
                                           "tidelark-l2"});
        if (!server) {
            state.SkipWithError(server.error().message().c_str());
            break;
        }
        auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
        auto feed = quic_client::start_quic_client(
            pool.get_executor(),
            "quic://127.0.0.1:" + std::to_string(server->local_endpoint().port()), "ABAT",
            std::nullopt, false, shutdown_rx);
        std::atomic<int> depth_count{0};
        std::thread consumer([&, rx = std::move(feed.depth_rx)]() mutable {
            runtime::block_on(pool, count_depth(std::move(rx), depth_count));
        });

        auto accepted = runtime::block_on(relay_pool, server->accept());
        if (!accepted) {
            state.SkipWithError("no connection");
            shutdown_tx.send(true);
            consumer.join();
            break;
        }
        const quic::Connection connection = *accepted;
        runtime::spawn_detached(relay_pool.get_executor(), answer_auth(connection));
        while (!feed.connected->load()) std::this_thread::sleep_for(1ms);

        std::uint64_t seq = 0;
        const bool warm = send_messages(relay_pool, connection, seq);
        const bool warm_arrived = warm && wait_for(depth_count, kMessages, 20s);
        const double rss_before = resident_mb();

        std::vector<quic::SendStream> stalled;
        int opened = 0;
        std::string head = length_prefixed(std::string(1'000'000, 'x'));
        head.resize(4 + kStalledBytes);
        for (; opened < kStalledStreams; ++opened)
            if (!runtime::block_on(relay_pool, send_stream(connection, head, false, &stalled)))
                break;

        const int before = depth_count.load();
        const bool sent = send_messages(relay_pool, connection, seq);
        // Every stream message, and at least one datagram.
        const bool arrived = sent && wait_for(depth_count, before + kMessages + 1, 20s);
        const double rss_after = resident_mb();

        state.counters["warm_up_arrived"] = warm_arrived ? 1 : 0;
        state.counters["stalled_streams_opened"] = opened;
        state.counters["later_messages_arrived"] = depth_count.load() - before;
        state.counters["later_flowed"] = arrived ? 1 : 0;
        state.counters["rss_before_mb"] = rss_before;
        state.counters["rss_growth_mb"] = rss_after - rss_before;
        state.counters["still_connected"] = feed.connected->load() ? 1 : 0;

        // Closing the connection first also frees a loop that waits on a stalled stream.
        shutdown_tx.send(true);
        server->stop();
        consumer.join();
        stalled.clear();
    }
    ::unsetenv("SSL_CERT_FILE");
    std::remove(ca_path.c_str());
    ::rmdir(dir.c_str());
}

BENCHMARK(BM_StalledStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
