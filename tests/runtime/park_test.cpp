// A coroutine parked on a runtime primitive when its runtime goes is destroyed with the runtime,
// with what its frames hold, as a pending I/O operation would be. Without that, a coroutine that
// holds its own primitive (a feed task holding the sending end it waits beside) would leak with
// everything it owns.

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/support.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ladderscope::runtime {
namespace {

namespace net = boost::asio;
using testing::settle;
using testing::spawn_on;

// What a case leaves outside the pool: the ends and mutexes the test thread still holds.
struct Outside {
    std::optional<Sender<int>> sender;
    std::optional<Receiver<int>> receiver;
    std::optional<WatchSender<int>> watch_sender;
    AsyncMutex<int> mutex;
    std::optional<AsyncMutex<int>::Guard> guard;
};

struct ParkCase {
    std::string name;
    // The parked task; `token` stands for whatever its frames own.
    std::function<net::awaitable<void>(Outside&, std::shared_ptr<int> token)> task;
};

net::awaitable<void> recv_holding_own_sender(std::shared_ptr<int> token) {
    auto [tx, rx] = make_channel<int>(1);
    co_await rx.recv();  // never: the task holds the only sender
    (void)token;
}

net::awaitable<void> send_into_full_own_channel(std::shared_ptr<int> token) {
    auto [tx, rx] = make_channel<int>(1);
    tx.try_send(1);
    co_await tx.send(2);  // never: the task holds the only receiver
    (void)token;
}

net::awaitable<void> watch_holding_own_sender(std::shared_ptr<int> token) {
    auto [tx, rx] = make_watch(0);
    co_await rx.changed();
    (void)token;
}

net::awaitable<void> recv_from_outside(Receiver<int> rx, std::shared_ptr<int> token) {
    co_await rx.recv();
    (void)token;
}

net::awaitable<void> send_to_outside(Sender<int> tx, std::shared_ptr<int> token) {
    co_await tx.send(2);
    (void)token;
}

net::awaitable<void> lock_held_outside(AsyncMutex<int>& mutex, std::shared_ptr<int> token) {
    auto guard = co_await mutex.lock();
    (void)token;
}

class ParkTest : public ::testing::TestWithParam<ParkCase> {};

TEST_P(ParkTest, AParkedTaskGoesWithItsRuntimeAndEndsHeldOutsideMayOutliveIt) {
    Outside outside;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watched = token;
    {
        std::optional<ThreadPool> pool(std::in_place, 2);
        {
            testing::Strand strand = net::make_strand(pool->get_executor());
            spawn_on(strand, GetParam().task(outside, std::move(token)));
            settle(strand);  // the task has run up to its wait and parked
        }
        EXPECT_FALSE(watched.expired());
        pool.reset();
    }
    EXPECT_TRUE(watched.expired()) << "the parked task outlived its runtime";
    // Releasing what the test thread still holds wakes nobody and touches no dead executor.
    outside.sender.reset();
    outside.receiver.reset();
    outside.watch_sender.reset();
    outside.guard.reset();
    EXPECT_TRUE(outside.mutex.try_lock().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Primitives, ParkTest,
    ::testing::Values(
        ParkCase{"RecvHoldingItsOwnSender",
                 [](Outside&, std::shared_ptr<int> t) { return recv_holding_own_sender(t); }},
        ParkCase{"SendIntoItsOwnFullChannel",
                 [](Outside&, std::shared_ptr<int> t) { return send_into_full_own_channel(t); }},
        ParkCase{"WatchHoldingItsOwnSender",
                 [](Outside&, std::shared_ptr<int> t) { return watch_holding_own_sender(t); }},
        ParkCase{"RecvWithTheSenderOutside",
                 [](Outside& o, std::shared_ptr<int> t) {
                     auto [tx, rx] = make_channel<int>(1);
                     o.sender.emplace(std::move(tx));
                     return recv_from_outside(std::move(rx), t);
                 }},
        ParkCase{"SendWithTheReceiverOutside",
                 [](Outside& o, std::shared_ptr<int> t) {
                     auto [tx, rx] = make_channel<int>(1);
                     tx.try_send(1);
                     o.receiver.emplace(std::move(rx));
                     return send_to_outside(std::move(tx), t);
                 }},
        ParkCase{"WatchWithTheSenderOutside",
                 [](Outside& o, std::shared_ptr<int> t) -> net::awaitable<void> {
                     auto [tx, rx] = make_watch(0);
                     o.watch_sender.emplace(std::move(tx));
                     return [](WatchReceiver<int> rx, std::shared_ptr<int> t) -> net::awaitable<void> {
                         co_await rx.changed();
                         (void)t;
                     }(std::move(rx), t);
                 }},
        ParkCase{"LockHeldOutside",
                 [](Outside& o, std::shared_ptr<int> t) {
                     o.guard = o.mutex.try_lock();
                     return lock_held_outside(o.mutex, t);
                 }}),
    [](const ::testing::TestParamInfo<ParkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ladderscope::runtime
