/*
 * Tests a single-value watch. make_watch returns a sender and a receiver; each receiver remembers
 * whether it has seen the latest value, and copies of a receiver start from what the original has
 * seen. changed() is awaited to completion on the pool through block_on. It yields true while an
 * unseen value exists and false once the sender is gone and nothing is left to see. Coroutines
 * parked on the fixture's strand check wake-ups, and notifiers check callbacks on send and on the
 * sender's end.
 */
#include "runtime/watch.hpp"

#include "runtime/channel.hpp"
#include "runtime/support.hpp"
#include "runtime/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <utility>

namespace ladderscope::runtime {
namespace {

namespace net = boost::asio;
using testing::settle;
using testing::spawn_on;

// Three pool threads; coroutines spawned on the strand run one at a time, which settle relies on
// to know both followers are parked.
class WatchTest : public ::testing::Test {
  protected:
    ThreadPool pool{3};
    testing::Strand strand = net::make_strand(pool.get_executor());
};

TEST_F(WatchTest, SendMakesAChangeThatChangedConsumes) {
    auto [tx, rx] = make_watch(0);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.get(), 0);

    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(rx.has_changed());
    // Awaiting changed() consumes the change, so has_changed turns false below without any further
    // send.
    EXPECT_TRUE(block_on(pool, rx.changed()));
    EXPECT_EQ(rx.get(), 1);
    EXPECT_FALSE(rx.has_changed());

    // Values sent between two waits collapse into one change: the latest.
    EXPECT_TRUE(tx.send(2));
    EXPECT_TRUE(tx.send(3));
    EXPECT_TRUE(block_on(pool, rx.changed()));
    EXPECT_EQ(rx.get(), 3);
    EXPECT_FALSE(rx.has_changed());
}

TEST_F(WatchTest, ReceiverCopiesStartFromWhatTheOriginalHasSeen) {
    auto [tx, rx] = make_watch(0);
    ASSERT_TRUE(tx.send(1));
    auto unseen = rx;
    ASSERT_TRUE(block_on(pool, rx.changed()));
    auto seen = rx;
    // Every receiver copy is counted: rx, unseen and seen make 3.
    EXPECT_EQ(tx.receiver_count(), 3u);

    EXPECT_TRUE(unseen.has_changed());
    EXPECT_FALSE(seen.has_changed());
    EXPECT_FALSE(rx.has_changed());

    // Assigning an empty receiver drops the copy's registration, so the count falls from 3 to 2.
    unseen = {};
    EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST_F(WatchTest, SendWithNoReceiverLeftFailsAndKeepsNothing) {
    auto [tx, rx] = make_watch(std::shared_ptr<int>());
    auto copy = rx;
    rx = {};
    copy = {};
    EXPECT_EQ(tx.receiver_count(), 0u);

    auto value = std::make_shared<int>(5);
    EXPECT_FALSE(tx.send(value));
    // A use_count of 1 shows the failed send kept no reference to the value it was given.
    EXPECT_EQ(value.use_count(), 1);
}

TEST_F(WatchTest, DroppedSenderClosesAfterTheLastUnseenValue) {
    auto [tx, rx] = make_watch(0);
    ASSERT_TRUE(tx.send(1));
    tx = {};
    // The unseen 1 still yields true once, then the closed watch yields false on every later wait.
    EXPECT_TRUE(block_on(pool, rx.changed()));
    EXPECT_EQ(rx.get(), 1);
    EXPECT_FALSE(block_on(pool, rx.changed()));
    EXPECT_FALSE(block_on(pool, rx.changed()));
}

// Reports every value it is woken for, then -1 once the watch is closed.
net::awaitable<void> follow(WatchReceiver<int> rx, Sender<int> events,
                            std::promise<void>& reached) {
    // Set before the first await, so the test knows the coroutine has started before it settles
    // the strand.
    reached.set_value();
    for (;;) {
        bool changed = co_await rx.changed();
        if (!changed) break;
        co_await events.send(rx.get());
    }
    co_await events.send(-1);
}

TEST_F(WatchTest, ParkedReceiversWakeOnSendAndOnSenderDrop) {
    auto [tx, rx] = make_watch(0);
    auto [events_tx, events] = make_channel<int>(8);
    std::promise<void> first, second;
    // The first follower gets copies and the second the originals, so once both finish no sender
    // of events is left and recv() returns nullopt.
    spawn_on(strand, follow(rx, events_tx, first));
    spawn_on(strand, follow(std::move(rx), std::move(events_tx), second));
    first.get_future().wait();
    second.get_future().wait();
    settle(strand);

    // Both parked receivers wake for the single send, so 7 arrives twice.
    ASSERT_TRUE(tx.send(7));
    EXPECT_EQ(block_on(pool, events.recv()), 7);
    EXPECT_EQ(block_on(pool, events.recv()), 7);
    settle(strand);  // both are parked again

    tx = {};
    EXPECT_EQ(block_on(pool, events.recv()), -1);
    EXPECT_EQ(block_on(pool, events.recv()), -1);
    EXPECT_EQ(block_on(pool, events.recv()), std::nullopt);
}

}  // namespace
}  // namespace ladderscope::runtime

namespace ladderscope::runtime {
namespace {

TEST_F(WatchTest, NotifiersHearOfSendsAndOfTheSendersEndUntilRemoved) {
    auto [tx, rx] = make_watch(0);
    auto copy = rx;
    auto first = std::make_shared<testing::CountingNotifier>();
    auto second = std::make_shared<testing::CountingNotifier>();
    rx.add_notifier(first);
    copy.add_notifier(second);

    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(first->count.load(), 1);
    EXPECT_EQ(second->count.load(), 1);

    copy.remove_notifier(second);
    // A use_count of 1 shows remove_notifier released the watch's reference to the notifier.
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_FALSE(rx.is_closed());
    { auto gone = std::move(tx); }
    EXPECT_EQ(first->count.load(), 2);
    EXPECT_EQ(second->count.load(), 1);
    EXPECT_TRUE(rx.is_closed());
    // The unseen value still counts as a change after the close.
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(block_on(pool, rx.changed()));
    EXPECT_FALSE(block_on(pool, rx.changed()));
}

}  // namespace
}  // namespace ladderscope::runtime
