// A relay message from relay-sim's socket into the order book, in the binary's own configuration:
// the runtime as main builds it (one worker per processor), the feed task of the live pass
// services and the six forwarding tasks of a relay pass writing into a pass's market state.
// relay-sim runs as a child process at its top rate, so this process's CPU is the client's.
//
// Baselines in the same run: one thread with a blocking Beast client that reads, decodes and
// applies to an OrderBook; one thread with an Asio coroutine client that only reads.
//
// Per depth update that reaches the book (the counters say "per message"):
//   cpu_us       client CPU (this process, less what it burns idle)
//   allocs       global operator new calls
//   throws       C++ exceptions raised (thrown or rethrown) and unwound
//   csw          voluntary and involuntary context switches of every thread
// Latency: relay send (stamped into each Depth's exchange text by relay-sim --stamp-sends) to
// the update applied to the book, at 3000 messages a second.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "app/mode_loop.hpp"
#include "pass/feeds.hpp"
#include "pass/market_state.hpp"
#include "args/args.hpp"
#include "l2/decode.hpp"
#include "logging/logging.hpp"
#include "market/order_book.hpp"
#include "relay_sim_child.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"

// ---- counting hooks ---------------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_raises{0};

void* counted_alloc(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    return std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_alloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_alloc(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = counted_aligned_alloc(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = counted_aligned_alloc(size, align)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

// Every throw, rethrow and std::rethrow_exception ends up here before it unwinds.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* exception) {
    using Raise = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
    static const auto real = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    g_raises.fetch_add(1, std::memory_order_relaxed);
    return real(exception);
}

// ---- the benchmark ----------------------------------------------------------------------------

namespace {

using namespace ladderscope;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;

constexpr std::uint64_t kBatch = 10'000;
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

std::uint64_t context_switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
}

struct Sample {
    double wall = 0, cpu = 0, sim_cpu = 0;
    std::uint64_t allocations = 0, raises = 0, switches = 0;

    static Sample now(const bench::RelaySimProcess& sim) {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                    .count(),
                bench::process_cpu_seconds(),
                sim.cpu_seconds(),
                g_allocations.load(std::memory_order_relaxed),
                g_raises.load(std::memory_order_relaxed),
                context_switches()};
    }
};

// Sums the deltas of every measured batch and turns them into the counters.
class Totals {
  public:
    explicit Totals(double idle_cpu_per_second) : idle_(idle_cpu_per_second) {}

    void add(const Sample& from, const Sample& to) {
        wall_ += to.wall - from.wall;
        cpu_ += to.cpu - from.cpu;
        sim_cpu_ += to.sim_cpu - from.sim_cpu;
        allocations_ += to.allocations - from.allocations;
        raises_ += to.raises - from.raises;
        switches_ += to.switches - from.switches;
    }

    void report(benchmark::State& state, std::uint64_t messages) const {
        if (messages == 0) return;
        const double n = static_cast<double>(messages);
        state.SetItemsProcessed(static_cast<std::int64_t>(messages));
        state.counters["msgs_per_s"] = n / wall_;
        state.counters["cpu_us"] = 1e6 * std::max(0.0, cpu_ - idle_ * wall_) / n;
        state.counters["sim_cpu_us"] = 1e6 * sim_cpu_ / n;
        state.counters["allocs"] = static_cast<double>(allocations_) / n;
        state.counters["throws"] = static_cast<double>(raises_) / n;
        state.counters["csw"] = static_cast<double>(switches_) / n;
    }

  private:
    double idle_;
    double wall_ = 0, cpu_ = 0, sim_cpu_ = 0;
    std::uint64_t allocations_ = 0, raises_ = 0, switches_ = 0;
};

// relay-sim with a temporary folder of its own (its CA file, the run's log); both go with it.
class SimRun {
  public:
    SimRun(bool streams_only, const std::vector<std::string>& extra, unsigned rate)
        : dir_(make_dir()) {
        sim.emplace(streams_only, ca_path(), extra, rate);
    }
    ~SimRun() {
        sim.reset();
        std::remove(ca_path().c_str());
        ::rmdir(dir_.c_str());
    }
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    std::string ca_path() const { return dir_ + "/ca.pem"; }
    std::string log_path() const { return dir_ + "/log"; }

    std::optional<bench::RelaySimProcess> sim;

  private:
    static std::string make_dir() {
        char dir_template[] = "/tmp/feed_bench.XXXXXX";
        return ::mkdtemp(dir_template);
    }
    std::string dir_;
};

// Null, with the benchmark skipped, when relay-sim does not start.
std::unique_ptr<SimRun> start_sim(benchmark::State& state, bool streams_only = false,
                                  const std::vector<std::string>& extra = {},
                                  unsigned rate = 1000000) {
    try {
        return std::make_unique<SimRun>(streams_only, extra, rate);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// Only warnings and errors, into a file of the run's own.
class QuietLog {
  public:
    explicit QuietLog(const std::string& path) : path_(path) {
        std::ostringstream filter_warnings;
        auto filter = logging::build_filter(std::nullopt, "ladderscope=warn", filter_warnings);
        auto file = logging::log_file_open(path);
        if (filter && file) logging::install(std::move(*filter), std::move(*file));
    }
    ~QuietLog() {
        logging::uninstall();
        if (std::getenv("FEED_BENCH_KEEP_LOG") == nullptr) std::remove(path_.c_str());
    }

  private:
    std::string path_;
};

// Each iteration waits for `batch` more messages after a warm-up of twice that, and the totals
// of all iterations are reported.
template <class Count>
void measure(benchmark::State& state, const bench::RelaySimProcess& sim, Count count,
             double idle_cpu_per_second, std::uint64_t batch = kBatch) {
    const auto deadline_for = [](std::chrono::seconds limit) {
        return std::chrono::steady_clock::now() + limit;
    };
    auto wait_for = [&](std::uint64_t target, std::chrono::seconds limit) {
        const auto deadline = deadline_for(limit);
        while (count() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    };
    Totals totals(idle_cpu_per_second);
    std::uint64_t messages = 0;
    // Connected, past the opening, streaming.
    if (!wait_for(2 * batch, 20s)) {
        state.SkipWithError("the feed never started");
        return;
    }
    for (auto _ : state) {
        const std::uint64_t from = count();
        const Sample before = Sample::now(sim);
        if (!wait_for(from + batch, 20s)) {
            state.SkipWithError("the feed stalled");
            return;
        }
        const std::uint64_t to = count();
        totals.add(before, Sample::now(sim));
        messages += to - from;
    }
    totals.report(state, messages);
}

// What the measuring thread's polling costs on its own, per second.
double idle_cpu_per_second() {
    const double cpu = bench::process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 300ms) std::this_thread::sleep_for(2ms);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (bench::process_cpu_seconds() - cpu) / wall;
}

enum class Feed { WebSocket, QuicDatagrams, QuicStreams };

// Where the pass's forwarding tasks run in the binary.
net::any_io_executor forwarding_executor(runtime::ThreadPool& pool, const pass::FeedHandle& feed) {
    return feed.executor ? feed.executor : net::any_io_executor(pool.get_executor());
}

// The binary's configuration: the pool main builds, the live feed starter, the relay pass's
// forwarding tasks, a pass's market state. Messages are depth updates counted by the book.
void BM_Runtime(benchmark::State& state, Feed which) {
    auto run = start_sim(state, which == Feed::QuicStreams);
    if (!run) return;
    auto& sim = run->sim;
    ::setenv("SSL_CERT_FILE", run->ca_path().c_str(), 1);
    {
        QuietLog log(run->log_path());
        runtime::ThreadPool pool;  // one worker per processor, as main builds it
        state.counters["workers"] = static_cast<double>(pool.size());
        const double idle = idle_cpu_per_second();
        app::PassServices services = app::live_pass_services(pool);
        args::Args args;
        pass::MarketState market = pass::make_market_state("ABAT", args);
        auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
        const auto& start =
            which == Feed::WebSocket ? services.start_ws_client : services.start_quic_client;
        pass::FeedHandle feed = start(which == Feed::WebSocket ? sim->ws_url() : sim->quic_url(),
                                     "ABAT", std::nullopt, false, false, std::move(shutdown_rx));
        app::spawn_relay_forwarders(forwarding_executor(pool, feed), market, feed);
        auto book = market.book;
        // relay-sim ends a QUIC connection that falls behind its top rate within seconds (the
        // feed reconnects 3 s later), so QUIC is measured in smaller batches.
        measure(
            state, *sim, [&] { return book.lock()->update_count; }, idle,
            which == Feed::WebSocket ? kBatch : kBatch / 5);
        shutdown_tx.send(true);
        { auto command_tx = std::move(feed.command_tx); }
        { auto last = std::move(shutdown_tx); }
    }
    ::unsetenv("SSL_CERT_FILE");
}

const std::string kSubscribe = R"({"action":"subscribe","symbol":"ABAT"})";

// One thread, blocking reads, our decoder, the book; no runtime, no queues. With `latencies_us`
// it also times stamped depth updates from their send to the book, like forward_and_time.
class BlockingClient {
  public:
    explicit BlockingClient(const bench::RelaySimProcess& sim,
                            std::vector<double>* latencies_us = nullptr)
        : port_(sim.ws_port()), latencies_us_(latencies_us) {}
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    // Once the relay is gone.
    void join() { thread_.join(); }

    std::atomic<std::uint64_t> depth{0};
    std::atomic<std::uint64_t> messages{0};

  private:
    void run() {
        net::io_context io;
        websocket::stream<tcp::socket> ws(io);
        tcp::resolver resolver(io);
        net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port_));
        ws.handshake("127.0.0.1", "/api/ws/l2");
        ws.text(true);
        ws.write(net::buffer(kSubscribe));
        market::OrderBook book = market::order_book_new("ABAT");
        beast::flat_buffer buffer;
        for (;;) {
            beast::error_code ec;
            buffer.clear();
            ws.read(buffer, ec);
            if (ec) break;
            if (ws.got_text()) continue;
            const auto data = buffer.cdata();
            auto envelope = l2::decode_l2_envelope(
                std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
            if (!envelope) continue;
            messages.fetch_add(1, std::memory_order_relaxed);
            auto* d = std::get_if<l2::Depth>(&envelope->body);
            if (!d) continue;
            std::int64_t sent = 0;
            const bool stamped =
                latencies_us_ &&
                std::from_chars(d->exchange.data(), d->exchange.data() + d->exchange.size(), sent)
                        .ec == std::errc();
            market::apply_depth_update(
                book, market::DepthUpdate{d->position, market::operation_from_int(d->operation),
                                          market::side_from_relay_text(d->side), d->price, d->size,
                                          std::move(d->exchange)});
            depth.store(book.update_count, std::memory_order_relaxed);
            if (stamped && latencies_us_->size() < latencies_us_->capacity()) {
                const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
                latencies_us_->push_back(static_cast<double>(now - sent) / 1000.0);
            }
        }
        beast::error_code ignored;
        ws.next_layer().close(ignored);
    }

    std::string port_;
    std::vector<double>* latencies_us_;
    std::thread thread_;
};

// Baseline: the blocking client at relay-sim's top rate.
void BM_BlockingBaseline(benchmark::State& state) {
    auto run = start_sim(state);
    if (!run) return;
    auto& sim = run->sim;
    BlockingClient client(*sim);
    const double idle = idle_cpu_per_second();
    client.start();
    measure(
        state, *sim, [&] { return client.depth.load(std::memory_order_relaxed); }, idle);
    sim.reset();  // ends the blocked read
    client.join();
    const double total = static_cast<double>(client.messages.load());
    if (total > 0) state.counters["depth_share"] = static_cast<double>(client.depth.load()) / total;
}

// Baseline: one thread, an Asio coroutine that reads frames and counts them; nothing is decoded.
// Messages are frames here.
void BM_CoroutineReadBaseline(benchmark::State& state) {
    auto run = start_sim(state);
    if (!run) return;
    auto& sim = run->sim;
    std::atomic<std::uint64_t> frames{0};
    net::io_context io(1);
    auto reader = [&]() -> net::awaitable<void> {
        websocket::stream<tcp::socket> ws(io);
        tcp::resolver resolver(io);
        auto [rec, endpoints] =
            co_await resolver.async_resolve("127.0.0.1", sim->ws_port(), kUseTuple);
        if (rec) co_return;
        auto [cec, ep] = co_await net::async_connect(ws.next_layer(), endpoints, kUseTuple);
        if (cec) co_return;
        auto [hec] = co_await ws.async_handshake("127.0.0.1", "/api/ws/l2", kUseTuple);
        if (hec) co_return;
        ws.text(true);
        auto [wec, wn] = co_await ws.async_write(net::buffer(kSubscribe), kUseTuple);
        if (wec) co_return;
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [ec, n] = co_await ws.async_read(buffer, kUseTuple);
            if (ec) co_return;
            if (!ws.got_text()) frames.fetch_add(1, std::memory_order_relaxed);
        }
    };
    const double idle = idle_cpu_per_second();
    net::co_spawn(io, reader(), net::detached);
    std::thread runner([&] { io.run(); });
    measure(
        state, *sim, [&] { return frames.load(std::memory_order_relaxed); }, idle);
    sim.reset();
    runner.join();
}

// The depth forwarding task's work (lock the book, apply), plus the time since the update's
// stamp once it is applied.
net::awaitable<void> forward_and_time(runtime::Receiver<market::DepthUpdate> rx,
                                      pass::Shared<market::OrderBook> book,
                                      std::vector<double>& latencies_us, std::mutex& mutex) {
    while (auto update = co_await rx.recv()) {
        std::int64_t sent = 0;
        const std::string& stamp = update->exchange;
        const bool stamped =
            std::from_chars(stamp.data(), stamp.data() + stamp.size(), sent).ec == std::errc();
        market::apply_depth_update(*book.lock(), std::move(*update));
        if (!stamped) continue;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::lock_guard lock(mutex);
        if (latencies_us.size() < latencies_us.capacity())
            latencies_us.push_back(static_cast<double>(now - sent) / 1000.0);
    }
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

void report_latencies(benchmark::State& state, const std::vector<double>& latencies_us) {
    state.counters["samples"] = static_cast<double>(latencies_us.size());
    state.counters["p50_us"] = percentile(latencies_us, 0.50);
    state.counters["p90_us"] = percentile(latencies_us, 0.90);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
}

// Relay send -> book applied at 3000 messages a second, over WebSocket, in the binary's
// configuration; one iteration is a 10 s window after 2 s of warm-up.
void BM_LatencyAt3000(benchmark::State& state) {
    auto run = start_sim(state, false, {"--stamp-sends"}, 3000);
    if (!run) return;
    auto& sim = run->sim;
    std::vector<double> latencies_us;
    std::mutex mutex;
    double cpu = 0, wall = 0;
    {
        QuietLog log(run->log_path());
        runtime::ThreadPool pool;
        app::PassServices services = app::live_pass_services(pool);
        args::Args args;
        pass::MarketState market = pass::make_market_state("ABAT", args);
        auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
        pass::FeedHandle feed = services.start_ws_client(sim->ws_url(), "ABAT", std::nullopt, false,
                                                        false, std::move(shutdown_rx));
        const auto executor = forwarding_executor(pool, feed);
        auto depth_rx = std::move(feed.depth_rx);
        app::spawn_relay_forwarders(executor, market, feed);
        latencies_us.reserve(1'000'000);
        runtime::spawn_detached(
            executor, forward_and_time(std::move(depth_rx), market.book, latencies_us, mutex));
        std::this_thread::sleep_for(2s);
        {
            std::lock_guard lock(mutex);
            latencies_us.clear();
        }
        for (auto _ : state) {
            const double cpu_before = bench::process_cpu_seconds();
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(10s);
            cpu += bench::process_cpu_seconds() - cpu_before;
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        shutdown_tx.send(true);
        { auto command_tx = std::move(feed.command_tx); }
        { auto last = std::move(shutdown_tx); }
    }
    std::lock_guard lock(mutex);
    report_latencies(state, latencies_us);
    state.counters["cpu_pct_of_core"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
}

// Baseline of the latency: the blocking client at the same 3000 messages a second.
void BM_LatencyAt3000BlockingBaseline(benchmark::State& state) {
    auto run = start_sim(state, false, {"--stamp-sends"}, 3000);
    if (!run) return;
    auto& sim = run->sim;
    std::vector<double> latencies_us;
    latencies_us.reserve(1'000'000);
    BlockingClient client(*sim, &latencies_us);
    client.start();
    // The client thread alone writes the samples until it is joined.
    std::this_thread::sleep_for(12s);
    for (auto _ : state) {
    }
    sim.reset();
    client.join();
    // The first 2 s are the warm-up, as in the runtime's run: 3000/s * depth share.
    const std::size_t skip = std::min<std::size_t>(latencies_us.size(), 2 * 2600);
    latencies_us.erase(latencies_us.begin(),
                       latencies_us.begin() + static_cast<std::ptrdiff_t>(skip));
    report_latencies(state, latencies_us);
}

BENCHMARK(BM_BlockingBaseline)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoroutineReadBaseline)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Runtime, websocket, Feed::WebSocket)
    ->UseRealTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Runtime, quic_datagrams, Feed::QuicDatagrams)
    ->UseRealTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Runtime, quic_streams, Feed::QuicStreams)
    ->UseRealTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyAt3000BlockingBaseline)
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyAt3000)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
