// Hostile relays over QUIC, in this process on a pool of their own.
//
// BM_StalledStreams: once the client is subscribed the relay opens 150 unidirectional streams
// that announce the largest payload (1,000,000 bytes), send the first 16 KB and stall. Measured:
// whether datagrams and later streams still reach the queues, and the client's resident memory
// before and after the stalled streams. The relay's side of the stalled streams holds only the
// 16 KB it wrote to each.
//
// BM_TricklingStream: the relay keeps its oldest stream alive with a byte every 2 s and for 10 s
// opens as many whole streams of the given size behind it as the client lets it, sending a
// datagram every 50 ms. Measured: the streams and bytes the client took, the datagrams that
// reached the book, and the peak growth of the client's resident memory.
//
// BM_Burst: the relay opens the given number of unidirectional streams at once and writes a
// snapshot of about 900 kB on each, all together. Measured: how many of their rows reached the
// depth queue and the time until the last did, whether the relay finished writing every stream,
// and the peak growth of the process's resident memory (the relay's messages are made before it
// is first read).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "pass/feeds.hpp"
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

// `operation`'s result, or nullopt when `limit` passed first.
template <class T>
net::awaitable<std::optional<T>> within(net::awaitable<T> operation,
                                        std::chrono::milliseconds limit) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    auto first = co_await (std::move(operation) || timer.async_wait(net::use_awaitable));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

// A stream with `bytes`, finished or kept open in `keep`; false when the client allows no further
// stream within `open_limit` or takes not all the bytes within `write_limit`.
net::awaitable<bool> send_stream(quic::Connection connection, std::string bytes, bool finish,
                                 std::vector<quic::SendStream>* keep,
                                 std::chrono::milliseconds open_limit = 10s,
                                 std::chrono::milliseconds write_limit = 1h) {
    auto stream = co_await within(connection.open_uni_stream(), open_limit);
    if (!stream || !*stream) co_return false;  // no stream credit left
    auto written = co_await within((*stream)->write_all(std::move(bytes)), write_limit);
    if (!written || !*written) co_return false;
    // The client may stop the stream as soon as its one message is in, before the end of it:
    // the end is then refused, but the message is there.
    if (finish) {
        (void)(*stream)->finish();
        co_return true;
    }
    keep->push_back(std::move(**stream));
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

// Waits until `count` has not moved for 200 ms: the warm-up's late datagrams are in.
void settle(const std::atomic<int>& count) {
    int seen = count.load();
    for (;;) {
        std::this_thread::sleep_for(200ms);
        const int now = count.load();
        if (now == seen) return;
        seen = now;
    }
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

// The client's feed subscribed to a relay of this process, warmed up with kMessages datagrams
// and kMessages streams; `ok()` is false, with the reason set on `state`, when that failed.
class HostileRelay {
  public:
    explicit HostileRelay(benchmark::State& state)
        : server_(quic::Server::start(relay_pool.get_executor(),
                                      {{net::ip::make_address_v4("127.0.0.1"), 0},
                                       certs().cert_pem,
                                       certs().key_pem,
                                       "tidelark-l2"})) {
        if (!server_) {
            state.SkipWithError(server_.error().message().c_str());
            return;
        }
        auto [tx, rx] = runtime::make_watch(false);
        shutdown_tx_ = std::move(tx);
        feed = quic_client::start_quic_client(
            pool.get_executor(),
            "quic://127.0.0.1:" + std::to_string(server_->local_endpoint().port()), "ABAT",
            std::nullopt, false, std::move(rx));
        consumer_ = std::thread([this, rx = std::move(feed.depth_rx)]() mutable {
            runtime::block_on(pool, count_depth(std::move(rx), depth_count));
        });
        auto accepted = runtime::block_on(relay_pool, server_->accept());
        if (!accepted) {
            state.SkipWithError("no connection");
            return;
        }
        connection = *accepted;
        runtime::spawn_detached(relay_pool.get_executor(), answer_auth(connection));
        while (!feed.connected->load()) std::this_thread::sleep_for(1ms);
        warm_up_arrived =
            send_messages(relay_pool, connection, seq) && wait_for(depth_count, kMessages, 20s);
        ok_ = true;
    }
    // Closing the connection first also frees a loop that waits on a stalled stream.
    ~HostileRelay() {
        shutdown_tx_.send(true);
        if (server_) server_->stop();
        if (consumer_.joinable()) consumer_.join();
    }
    HostileRelay(const HostileRelay&) = delete;
    HostileRelay& operator=(const HostileRelay&) = delete;

    bool ok() const { return ok_; }

    static const relay_sim::QuicCerts& certs() {
        static const relay_sim::QuicCerts made = relay_sim::make_quic_certs();
        return made;
    }

    runtime::ThreadPool relay_pool{2};
    runtime::ThreadPool pool{2};
    pass::FeedHandle feed;
    quic::Connection connection;
    std::atomic<int> depth_count{0};
    std::uint64_t seq = 0;
    bool warm_up_arrived = false;

  private:
    Expected<quic::Server, Error> server_;
    runtime::WatchSender<bool> shutdown_tx_;
    std::thread consumer_;
    bool ok_ = false;
};

// Trusts the relay's own CA through SSL_CERT_FILE while it lives.
class TrustRelayCa {
  public:
    TrustRelayCa() {
        char dir_template[] = "/tmp/quic_stall_bench.XXXXXX";
        dir_ = ::mkdtemp(dir_template);
        ca_path_ = dir_ + "/ca.pem";
        std::ofstream(ca_path_) << HostileRelay::certs().ca_pem;
        ::setenv("SSL_CERT_FILE", ca_path_.c_str(), 1);
    }
    ~TrustRelayCa() {
        ::unsetenv("SSL_CERT_FILE");
        std::remove(ca_path_.c_str());
        ::rmdir(dir_.c_str());
    }
    TrustRelayCa(const TrustRelayCa&) = delete;
    TrustRelayCa& operator=(const TrustRelayCa&) = delete;

  private:
    std::string dir_;
    std::string ca_path_;
};

void BM_StalledStreams(benchmark::State& state) {
    const TrustRelayCa trust;
    for (auto _ : state) {
        HostileRelay relay(state);
        if (!relay.ok()) break;
        const double rss_before = resident_mb();

        std::vector<quic::SendStream> stalled;
        int opened = 0;
        std::string head = length_prefixed(std::string(1'000'000, 'x'));
        head.resize(4 + kStalledBytes);
        for (; opened < kStalledStreams; ++opened)
            if (!runtime::block_on(relay.relay_pool,
                                   send_stream(relay.connection, head, false, &stalled)))
                break;

        const int before = relay.depth_count.load();
        const bool sent = send_messages(relay.relay_pool, relay.connection, relay.seq);
        // Every stream message, and at least one datagram.
        const bool arrived = sent && wait_for(relay.depth_count, before + kMessages + 1, 20s);
        const double rss_after = resident_mb();

        state.counters["warm_up_arrived"] = relay.warm_up_arrived ? 1 : 0;
        state.counters["stalled_streams_opened"] = opened;
        state.counters["later_messages_arrived"] = relay.depth_count.load() - before;
        state.counters["later_flowed"] = arrived ? 1 : 0;
        state.counters["rss_before_mb"] = rss_before;
        state.counters["rss_growth_mb"] = rss_after - rss_before;
        state.counters["still_connected"] = relay.feed.connected->load() ? 1 : 0;
    }
}

BENCHMARK(BM_StalledStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A byte every 2 s until the connection ends.
net::awaitable<void> trickle(quic::SendStream stream) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        timer.expires_after(2s);
        co_await timer.async_wait(net::use_awaitable);
        if (!co_await stream.write_all("x")) co_return;
    }
}

void BM_TricklingStream(benchmark::State& state) {
    const auto stream_size = static_cast<std::size_t>(state.range(0));
    const TrustRelayCa trust;
    for (auto _ : state) {
        HostileRelay relay(state);
        if (!relay.ok()) break;
        const quic::Connection& connection = relay.connection;
        settle(relay.depth_count);
        const double rss_before = resident_mb();

        std::vector<quic::SendStream> oldest;
        std::string head = length_prefixed(std::string(1000, 'x'));
        head.resize(4 + 10);
        if (runtime::block_on(relay.relay_pool, send_stream(connection, head, false, &oldest)))
            runtime::spawn_detached(relay.relay_pool.get_executor(),
                                    trickle(std::move(oldest.front())));

        std::atomic<bool> sampling{true};
        int datagrams_sent = 0;
        double rss_peak = rss_before;
        std::thread sampler([&] {
            while (sampling) {
                rss_peak = std::max(rss_peak, resident_mb());
                if (connection.send_datagram(depth_message(++relay.seq))) ++datagrams_sent;
                std::this_thread::sleep_for(50ms);
            }
        });
        const int depth_before = relay.depth_count.load();
        const std::string bulk = length_prefixed(std::string(stream_size, 'x'));
        int taken = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (runtime::block_on(relay.relay_pool,
                                  send_stream(connection, bulk, true, nullptr, 2000ms, 2000ms)))
                ++taken;
        }
        sampling = false;
        sampler.join();

        state.counters["warm_up_arrived"] = relay.warm_up_arrived ? 1 : 0;
        state.counters["streams_taken"] = taken;
        state.counters["mb_taken"] = static_cast<double>(taken) * bulk.size() / 1e6;
        state.counters["datagrams_sent"] = datagrams_sent;
        state.counters["datagrams_arrived"] = relay.depth_count.load() - depth_before;
        state.counters["rss_before_mb"] = rss_before;
        state.counters["rss_peak_growth_mb"] = rss_peak - rss_before;
        state.counters["still_connected"] = relay.feed.connected->load() ? 1 : 0;
    }
}

BENCHMARK(BM_TricklingStream)
    ->Arg(200'000)
    ->Arg(900'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The streams, opened one after the other; fewer when the client allows no further one.
net::awaitable<std::vector<quic::SendStream>> open_streams(quic::Connection connection,
                                                           std::size_t count) {
    std::vector<quic::SendStream> streams;
    while (streams.size() < count) {
        auto stream = co_await within(connection.open_uni_stream(), 10s);
        if (!stream || !*stream) break;
        streams.push_back(std::move(**stream));
    }
    co_return streams;
}

net::awaitable<bool> write_whole(quic::SendStream stream, std::string bytes) {
    auto written = co_await within(stream.write_all(std::move(bytes)), 60s);
    if (!written || !*written) co_return false;
    (void)stream.finish();
    co_return true;
}

// A snapshot of about `bytes` bytes, all bid rows.
std::string snapshot_message(std::uint64_t seq, std::size_t bytes, int& rows) {
    l2::Snapshot snapshot;
    snapshot.symbol = "ABAT";
    const std::string one = relay_sim::encode_envelope(seq, l2::L2Message(snapshot));
    snapshot.bids.push_back({0, "bid", 10.25, 100, "ARCA"});
    const std::size_t row =
        relay_sim::encode_envelope(seq, l2::L2Message(snapshot)).size() - one.size();
    rows = static_cast<int>((bytes - one.size()) / row);
    for (int i = 1; i < rows; ++i) snapshot.bids.push_back({i % 100, "bid", 10.25, 100, "ARCA"});
    return relay_sim::encode_envelope(seq, l2::L2Message(std::move(snapshot)));
}

void BM_Burst(benchmark::State& state) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    const TrustRelayCa trust;
    for (auto _ : state) {
        HostileRelay relay(state);
        if (!relay.ok()) break;
        settle(relay.depth_count);
        std::vector<std::string> messages;
        int rows = 0;
        double bytes = 0;
        for (std::size_t i = 0; i < streams; ++i) {
            messages.push_back(length_prefixed(snapshot_message(++relay.seq, 900'000, rows)));
            bytes += static_cast<double>(messages.back().size());
        }
        const double rss_before = resident_mb();
        std::atomic<bool> sampling{true};
        double rss_peak = rss_before;
        std::thread sampler([&] {
            while (sampling) {
                rss_peak = std::max(rss_peak, resident_mb());
                std::this_thread::sleep_for(5ms);
            }
        });

        const int before = relay.depth_count.load();
        const int expected = rows * static_cast<int>(streams);
        const auto started = std::chrono::steady_clock::now();
        auto opened = runtime::block_on(relay.relay_pool, open_streams(relay.connection, streams));
        std::vector<std::future<bool>> writes;
        for (std::size_t i = 0; i < opened.size(); ++i) {
            writes.push_back(net::co_spawn(
                relay.relay_pool.get_executor(),
                write_whole(std::move(opened[i]), std::move(messages[i])), net::use_future));
        }
        const bool arrived = wait_for(relay.depth_count, before + expected, 60s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        int written = 0;
        for (auto& write : writes) written += write.get() ? 1 : 0;
        sampling = false;
        sampler.join();

        state.counters["warm_up_arrived"] = relay.warm_up_arrived ? 1 : 0;
        state.counters["mb_sent"] = bytes / 1e6;
        state.counters["streams_opened"] = static_cast<double>(opened.size());
        state.counters["streams_written"] = written;
        state.counters["rows_arrived"] = relay.depth_count.load() - before;
        state.counters["rows_sent"] = expected;
        state.counters["all_arrived"] = arrived ? 1 : 0;
        state.counters["seconds_to_last"] = seconds;
        state.counters["rss_before_mb"] = rss_before;
        state.counters["rss_peak_growth_mb"] = rss_peak - rss_before;
        state.counters["still_connected"] = relay.feed.connected->load() ? 1 : 0;
    }
}

BENCHMARK(BM_Burst)->Arg(32)->Arg(99)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
