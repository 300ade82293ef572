/*
 * Checks that AsyncMutex lets one task in at a time under contention, hands the lock to parked
 * waiters in the order they arrived, and passes over a waiter whose lock() lost a select. No test
 * sleeps to get its order. Before it acts, each test waits for a promise that a coroutine sets
 * just before it parks, then calls settle on the shared strand. Channels report progress back to
 * the test thread, and each test drops its own sender copy so the channel closes once every task
 * has ended.
 */
#include "runtime/async_mutex.hpp"

#include "runtime/channel.hpp"
#include "runtime/support.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <vector>

namespace ladderscope::runtime {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using ::testing::ElementsAre;
using testing::settle;
using testing::spawn_on;

// Four workers give real contention, while the single strand serialises the waiters so that their
// arrival order can be fixed by settle.
class AsyncMutexTest : public ::testing::Test {
  protected:
    ThreadPool pool{4};
    testing::Strand strand = net::make_strand(pool.get_executor());
};

struct Tally {
    int count = 0;  // deliberately not atomic: the mutex alone must order the writers
};

// Each round holds the lock across a yield between reading and writing count. If two tasks ever
// got in together, overlaps would count it, or an update would be lost and the final total would
// fall short.
net::awaitable<void> hammer(AsyncMutex<Tally>& mutex, std::atomic<int>& inside,
                            std::atomic<int>& overlaps, int rounds, Sender<int> done) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        int before = guard->count;
        co_await testing::yield();  // invite another task in while the lock is held
        guard->count = before + 1;
        inside.fetch_sub(1);
    }
    // done is taken by value, so this task's sender copy goes when its frame ends.
    co_await done.send(0);
}

TEST_F(AsyncMutexTest, ExcludesTasksUnderContention) {
    constexpr int kTasks = 6, kRounds = 200;
    AsyncMutex<Tally> mutex;
    std::atomic<int> inside{0}, overlaps{0};
    auto [done_tx, done] = make_channel<int>(kTasks);
    for (int t = 0; t < kTasks; ++t)
        spawn_detached(pool.get_executor(), hammer(mutex, inside, overlaps, kRounds, done_tx));
    // The test drops its own sender here so the channel closes once all six tasks have ended.
    // Without it, recv would never return empty and the loop below would never end.
    done_tx = {};
    // block_on returns an empty optional only when the channel is closed and drained, so this loop
    // ends after the last hammer task has finished.
    while (block_on(pool, done.recv())) {
    }

    EXPECT_EQ(overlaps.load(), 0);
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    // 6 tasks × 200 rounds gives 1200 increments if none was lost.
    EXPECT_EQ((*guard)->count, kTasks * kRounds);
}

// Takes the lock, reports `id`, and holds the lock until `release` yields a value.
net::awaitable<void> take_in_turn(AsyncMutex<int>& mutex, int id, std::promise<void>& reached,
                                  Sender<int> events, Receiver<int> release) {
    reached.set_value();
    auto guard = co_await mutex.lock();
    co_await events.send(id);
    co_await release.recv();
}

TEST_F(AsyncMutexTest, HandsTheLockToWaitersInArrivalOrder) {
    AsyncMutex<int> mutex;
    // The test holds the lock from the start, so every waiter below parks inside lock().
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto [events_tx, events] = make_channel<int>(8);
    auto [first_go, first_release] = make_channel<int>(1);
    std::promise<void> reached[3];
    for (int id = 0; id < 3; ++id) {
        // Only waiter 0 waits for the test's go-ahead. Waiters 1 and 2 get an empty Receiver, and
        // the test relies on their recv returning, so each releases the lock right after
        // reporting.
        auto release = id == 0 ? std::move(first_release) : Receiver<int>();
        spawn_on(strand, take_in_turn(mutex, id, reached[id], events_tx, std::move(release)));
        // Waiting on the promise and then settling ensures waiter id is parked in lock() before
        // the next one spawns, which fixes the arrival order to 0, 1, 2.
        reached[id].get_future().wait();
        settle(strand);
    }
    events_tx = {};

    // Dropping the test's guard must hand the lock to waiter 0.
    held.reset();
    // The lock went straight to the first waiter: a newcomer cannot take it.
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_EQ(block_on(pool, events.recv()), 0);
    // Waiter 0 keeps the lock until this value reaches its release receiver. The capacity of 1
    // makes try_send succeed.
    ASSERT_TRUE(first_go.try_send(1));

    // Waiter 0's event was already taken above, so the list starts with it.
    std::vector<int> order{0};
    while (auto id = block_on(pool, events.recv())) order.push_back(*id);
    EXPECT_THAT(order, ElementsAre(0, 1, 2));
    EXPECT_TRUE(mutex.try_lock());
}

net::awaitable<void> lock_or_stop(AsyncMutex<int>& mutex, WatchReceiver<bool> stop,
                                  std::promise<void>& reached, std::promise<int>& winner) {
    reached.set_value();
    // The task parks on both branches at once. Whichever finishes first cancels the other.
    auto r = co_await (mutex.lock() || stop.changed());
    winner.set_value(static_cast<int>(r.index()));
}

net::awaitable<void> lock_and_report(AsyncMutex<int>& mutex, std::promise<void>& reached,
                                     std::promise<void>& locked) {
    reached.set_value();
    auto guard = co_await mutex.lock();
    locked.set_value();
}

TEST_F(AsyncMutexTest, CancelledWaiterIsSkippedAtHandOver) {
    AsyncMutex<int> mutex;
    auto held = mutex.try_lock();
    auto [stop_tx, stop_rx] = make_watch(false);
    std::promise<void> reached_first, reached_second, second_locked;
    std::promise<int> winner;
    spawn_on(strand, lock_or_stop(mutex, stop_rx, reached_first, winner));
    reached_first.get_future().wait();
    settle(strand);
    spawn_on(strand, lock_and_report(mutex, reached_second, second_locked));
    reached_second.get_future().wait();
    settle(strand);

    ASSERT_TRUE(stop_tx.send(true));
    // Index 1 means the watch won, so the lock() branch was cancelled while still queued behind
    // the test's guard.
    EXPECT_EQ(winner.get_future().get(), 1);

    // If the hand-over went to the cancelled waiter, second_locked would never be set and the wait
    // below would hang.
    held.reset();
    second_locked.get_future().wait();
    // The settle lets lock_and_report finish and drop its guard before the final try_lock.
    settle(strand);
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace ladderscope::runtime
