#include "runtime/thread_pool.hpp"

#include "runtime/channel.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

// Asio releases the shared state of a type-erased executor (any strand held in
// an any_io_executor) with a release decrement followed by an acquire fence.
// ThreadSanitizer does not model fences and reports the delete as a race; the
// reference counting itself is sound. Read only when built with -fsanitize=thread.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::any_executor_base::destroy_shared\n";
}

namespace ladderscope::runtime {
namespace {

namespace net = boost::asio;

TEST(ThreadPoolTest, DefaultsToOneWorkerPerHardwareThread) {
    ThreadPool pool;
    EXPECT_EQ(pool.size(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(ThreadPool(0).size(), 1u);
}

net::awaitable<void> meet(std::latch& all_in, std::mutex& m, std::set<std::thread::id>& ids,
                          Sender<int> done) {
    {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
    }
    all_in.arrive_and_wait();  // blocks this worker until every task holds one
    co_await done.send(0);
}

TEST(ThreadPoolTest, RunsTasksOnItsOwnWorkersInParallel) {
    constexpr int kWorkers = 3;
    ThreadPool pool(kWorkers);
    std::latch all_in(kWorkers);
    std::mutex m;
    std::set<std::thread::id> ids;
    auto [done_tx, done] = make_channel<int>(kWorkers);
    for (int i = 0; i < kWorkers; ++i)
        spawn_detached(pool.get_executor(), meet(all_in, m, ids, done_tx));
    done_tx = {};
    while (block_on(pool, done.recv())) {
    }

    EXPECT_EQ(ids.size(), std::size_t{kWorkers});
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

net::awaitable<std::unique_ptr<int>> make_value(int v) {
    co_return std::make_unique<int>(v);
}

net::awaitable<int> fail(const char* what) {
    throw std::runtime_error(what);
    co_return 0;
}

net::awaitable<void> fail_void() {
    co_await fail("void task failed");
}

// Tasks spawned on one relay strand share it: however many workers there are, no two of them
// ever run at the same time, while a task spawned on the pool gets a strand of its own.
TEST(ThreadPoolTest, TasksOnARelayStrandRunOneAtATime) {
    ThreadPool pool(4);
    auto strand = make_relay_strand(pool.get_executor());
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto [done_tx, done] = make_channel<int>(8);
    auto busy = [&](Sender<int> tx) -> net::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::yield();
            inside.fetch_sub(1);
            co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
        }
        co_await tx.send(0);
    };
    for (int i = 0; i < 4; ++i) spawn_detached(strand, busy(done_tx));
    done_tx = {};
    int ended = 0;
    while (block_on(pool, done.recv())) ++ended;
    EXPECT_EQ(ended, 4);
    EXPECT_FALSE(overlapped.load());
}

TEST(ThreadPoolTest, BlockOnReturnsTheResultOrRethrows) {
    ThreadPool pool(2);
    EXPECT_EQ(*block_on(pool, make_value(42)), 42);
    try {
        block_on(pool, fail("task failed"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
    EXPECT_THROW(block_on(pool, fail_void()), std::runtime_error);
}

TEST(ThreadPoolTest, ExceptionEscapingADetachedTaskEndsOnlyThatTask) {
    ThreadPool pool(1);
    for (int i = 0; i < 3; ++i) spawn_detached(pool.get_executor(), fail_void());
    EXPECT_EQ(*block_on(pool, make_value(7)), 7);
}

net::awaitable<void> wait_forever(Sender<int> held, std::promise<void>& started) {
    net::steady_timer timer(co_await net::this_coro::executor, std::chrono::hours(24));
    started.set_value();
    co_await timer.async_wait(net::use_awaitable);
    held.try_send(0);
}

TEST(ThreadPoolTest, DestructionDropsTasksThatHaveNotEnded) {
    auto [tx, rx] = make_channel<int>(1);
    std::promise<void> started;
    {
        ThreadPool pool(2);
        spawn_detached(pool.get_executor(), wait_forever(std::move(tx), started));
        started.get_future().wait();
        EXPECT_FALSE(rx.is_closed());
    }
    // The dropped task released the sender it held.
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

net::awaitable<int> never_finish(std::promise<void>& started) {
    net::steady_timer timer(co_await net::this_coro::executor, std::chrono::hours(24));
    started.set_value();
    co_await timer.async_wait(net::use_awaitable);
    co_return 0;
}

// What block_on does, in the program's own order: the task is handed to the pool, and only then
// does the pool go, dropping it; the waiter learns that the task will never finish.
TEST(ThreadPoolTest, BlockOnReportsATaskThatThePoolDropped) {
    std::optional<ThreadPool> pool(std::in_place, 2);
    std::promise<void> started;
    detail::Outcome<int> outcome;
    spawn_detached(pool->get_executor(), detail::fulfil(never_finish(started), &outcome));
    started.get_future().wait();
    pool.reset();
    try {
        outcome.rendezvous.wait();
        ADD_FAILURE() << "the dropped task reported an outcome";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

// An object with a strand of its own, as a broker connection has, whose last owner is a task that
// starts while the context shuts down (a subscription released as its task's frame goes starts a
// cancel on the connection's strand).
struct StrandOwner {
    explicit StrandOwner(const net::any_io_executor& executor) : strand(executor) {}
    net::strand<net::any_io_executor> strand;
};

net::awaitable<void> hold(std::shared_ptr<StrandOwner> owner) {
    co_await net::post(owner->strand, net::use_awaitable);
}

struct SpawnOnDestruction {
    std::shared_ptr<StrandOwner> owner;
    ~SpawnOnDestruction() {
        if (!owner) return;
        const net::any_io_executor strand = owner->strand;
        spawn_detached(strand, hold(std::move(owner)));
    }
};

net::awaitable<void> spawn_when_dropped(SpawnOnDestruction) {
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
}

TEST(ThreadPoolTest, ATaskStartedOnAStrandWhileTheContextShutsDownGoesWithIt) {
    std::weak_ptr<StrandOwner> watch;
    {
        net::io_context context;  // never run: its shutdown drops everything queued
        auto owner = std::make_shared<StrandOwner>(net::any_io_executor(context.get_executor()));
        watch = owner;
        auto strand = owner->strand;
        spawn_detached(strand, spawn_when_dropped(SpawnOnDestruction{std::move(owner)}));
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ladderscope::runtime
