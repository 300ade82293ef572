/*
 * Checks the bounded Sender/Receiver channel. The cases cover a try_send that reports Full or
 * Closed and hands the value back, FIFO order while storage grows, a refused capacity of zero, a
 * sender parked at capacity, and a receiver that reads closed only after the last sender copy
 * goes. Further cases show that dropping the receiver fails parked senders and frees queued
 * values, that a recv losing a select leaves the channel intact, and that the notifier is called
 * for each queued value and for the close. Single-case tests use a promise plus settle to know a
 * task has parked. The stress tests mix several producers with selects on a watch, and check each
 * producer's sequence through per-id counters.
 */
#include "runtime/channel.hpp"

#include "runtime/support.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace ladderscope::runtime {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using ::testing::ElementsAre;
using testing::is_ready;
using testing::settle;
using testing::spawn_on;

// The strand lets a test spawn one coroutine and use settle to learn that it has parked.
class ChannelTest : public ::testing::Test {
  protected:
    ThreadPool pool{3};
    testing::Strand strand = net::make_strand(pool.get_executor());
};

// Takes values with try_recv until it returns empty, without ever waiting. It is used only once
// nothing more can arrive.
template <class T>
std::vector<T> drain(Receiver<T>& rx) {
    std::vector<T> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v));
    return out;
}

TEST_F(ChannelTest, TrySendReportsFullAndHandsTheValueBack) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(2);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));

    // Capacity 2 is full, so the third value comes back in rejected. A move-only value is never
    // lost to a failed send.
    auto full = tx.try_send(std::make_unique<int>(3));
    EXPECT_EQ(full.status, SendStatus::Full);
    ASSERT_TRUE(full.rejected && *full.rejected);
    EXPECT_EQ(**full.rejected, 3);

    EXPECT_EQ(*rx.try_recv().value(), 1);
    // Taking value 1 freed one place, so this send fits, and the order stays 1, 2, 4.
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(4)));
    EXPECT_EQ(*rx.try_recv().value(), 2);
    EXPECT_EQ(*rx.try_recv().value(), 4);
    EXPECT_FALSE(rx.try_recv());
    // An empty queue is not closed. Only the going of an end closes the channel.
    EXPECT_FALSE(rx.is_closed());
    EXPECT_FALSE(tx.is_closed());
}

// The queue's storage grows while its oldest value sits in the middle of it, more than once.
TEST_F(ChannelTest, KeepsTheOrderWhileTheQueueGrowsAroundItsEnd) {
    // With a capacity of 100, try_send never reports Full. At most 25 values are queued at once
    // (3−2+5−1+20), so only the internal storage grows.
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(100);
    std::vector<int> got;
    int next = 0;
    // Values are numbered consecutively from next, so the 28 sent (3+5+20) must come back as
    // exactly 0…27.
    const auto send = [&, &tx = tx](int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(next++)));
    };
    const auto take = [&, &rx = rx](int n) {
        for (int i = 0; i < n; ++i) got.push_back(*rx.try_recv().value());
    };
    send(3);
    take(2);
    send(5);  // wraps around the first storage, then outgrows it
    take(1);
    send(20);
    take(25);
    EXPECT_FALSE(rx.try_recv());
    std::vector<int> expected(28);
    for (int i = 0; i < 28; ++i) expected[i] = i;
    EXPECT_EQ(got, expected);
}

TEST_F(ChannelTest, ZeroCapacityIsRejected) {
    // The channel refuses a capacity of zero with invalid_argument rather than building it.
    EXPECT_THROW(make_channel<int>(0), std::invalid_argument);
}

net::awaitable<void> send_three(Sender<int> tx, std::promise<void>& before_third,
                                std::vector<int>& sent, std::promise<void>& done) {
    for (int i = 0; i < 3; ++i) {
        // The promise is set just before the third send, so the test knows the task has reached
        // it.
        if (i == 2) before_third.set_value();
        co_await tx.send(i);
        // sent records only sends that have finished, so a parked send is visible as a missing
        // entry.
        sent.push_back(i);
    }
    done.set_value();
}

TEST_F(ChannelTest, SenderWaitsAtCapacityUntilOneValueIsReceived) {
    auto [tx, rx] = make_channel<int>(2);
    std::promise<void> before_third, done;
    std::vector<int> sent;  // written on the strand, read after settle/done
    spawn_on(strand, send_three(std::move(tx), before_third, sent, done));

    before_third.get_future().wait();
    settle(strand);
    EXPECT_THAT(sent, ElementsAre(0, 1));  // the third send is parked

    // Taking 0 frees a place, which wakes the parked third send. After that, 1 and 2 are left
    // queued.
    EXPECT_EQ(rx.try_recv(), 0);
    done.get_future().wait();
    EXPECT_THAT(sent, ElementsAre(0, 1, 2));
    EXPECT_THAT(drain(rx), ElementsAre(1, 2));
}

net::awaitable<void> send_sequence(Sender<std::pair<int, int>> tx, int id, int count) {
    for (int seq = 0; seq < count; ++seq) co_await tx.send({id, seq});
}

// Collects until recv returns empty, which happens only when the channel is closed and drained.
net::awaitable<std::vector<std::pair<int, int>>> collect(Receiver<std::pair<int, int>> rx) {
    std::vector<std::pair<int, int>> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
}

TEST_F(ChannelTest, KeepsEachSendersOrderAndClosesAfterTheLastCopy) {
    constexpr int kSenders = 4;
    constexpr int kEach = 300;
    auto [tx, rx] = make_channel<std::pair<int, int>>(8);
    for (int id = 0; id < kSenders; ++id)
        spawn_detached(pool.get_executor(), send_sequence(tx, id, kEach));
    // Each task holds its own copy, so after the test drops its copy the channel closes when the
    // fourth sender ends.
    tx = {};

    auto got = block_on(pool, collect(std::move(rx)));
    ASSERT_EQ(got.size(), std::size_t{kSenders * kEach});
    std::map<int, int> next;
    // map::operator[] starts each id at 0. Every seq must equal the count already seen from its
    // sender, which checks each sender's order while leaving the interleaving free.
    for (auto [id, seq] : got) EXPECT_EQ(seq, next[id]++) << "sender " << id;
    for (int id = 0; id < kSenders; ++id) EXPECT_EQ(next[id], kEach);
}

TEST_F(ChannelTest, DeliversWhatWasQueuedAfterTheLastSenderWentThenReportsClosed) {
    auto [tx, rx] = make_channel<int>(4);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i));
    tx = {};
    // The channel reads closed as soon as the last sender goes, even with three values still
    // queued.
    EXPECT_TRUE(rx.is_closed());

    for (int expected : {1, 2, 3}) EXPECT_EQ(block_on(pool, rx.recv()), expected);
    // Once drained, a closed channel keeps returning empty instead of parking.
    EXPECT_EQ(block_on(pool, rx.recv()), std::nullopt);
    EXPECT_EQ(block_on(pool, rx.recv()), std::nullopt);
}

TEST_F(ChannelTest, SendFailsOnceTheReceiverIsGoneAndHandsTheValueBack) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(4);
    rx = {};
    EXPECT_TRUE(tx.is_closed());

    // With no receiver, send returns at once with Closed and gives the value back, rather than
    // parking.
    auto sent = block_on(pool, tx.send(std::make_unique<int>(7)));
    EXPECT_EQ(sent.status, SendStatus::Closed);
    ASSERT_TRUE(sent.rejected && *sent.rejected);
    EXPECT_EQ(**sent.rejected, 7);

    auto tried = tx.try_send(std::make_unique<int>(8));
    EXPECT_EQ(tried.status, SendStatus::Closed);
    EXPECT_EQ(**tried.rejected, 8);
}

TEST_F(ChannelTest, DestroyingTheReceiverReleasesQueuedValues) {
    auto value = std::make_shared<int>(1);
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(4);
    ASSERT_TRUE(tx.try_send(value));
    // The count of 2 shows the queue holds its own copy of the pointer.
    EXPECT_EQ(value.use_count(), 2);
    rx = {};
    // Dropping the receiver releases the queued copy even though the sender is still alive.
    EXPECT_EQ(value.use_count(), 1);
}

using Parcel = std::unique_ptr<int>;

net::awaitable<void> send_parked(Sender<Parcel> tx, std::promise<void>& reached,
                                 std::promise<SendResult<Parcel>>& result) {
    reached.set_value();
    result.set_value(co_await tx.send(std::make_unique<int>(42)));
}

TEST_F(ChannelTest, ParkedSenderFailsWhenTheReceiverIsDestroyed) {
    // The single place is filled first, so send_parked's send must park.
    auto [tx, rx] = make_channel<Parcel>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    std::promise<void> reached;
    std::promise<SendResult<Parcel>> result;
    auto outcome = result.get_future();
    spawn_on(strand, send_parked(tx, reached, result));

    reached.get_future().wait();
    settle(strand);
    EXPECT_FALSE(is_ready(outcome));

    // Dropping the receiver must wake the parked sender with Closed and return its 42.
    rx = {};
    auto sent = outcome.get();
    EXPECT_EQ(sent.status, SendStatus::Closed);
    ASSERT_TRUE(sent.rejected && *sent.rejected);
    EXPECT_EQ(**sent.rejected, 42);
}

TEST_F(ChannelTest, ParkedSenderIsServedBeforeLaterTrySends) {
    auto [tx, rx] = make_channel<Parcel>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    std::promise<void> reached;
    std::promise<SendResult<Parcel>> result;
    auto outcome = result.get_future();
    spawn_on(strand, send_parked(tx, reached, result));
    reached.get_future().wait();
    settle(strand);

    // The place this recv frees is given to the parked sender, so the newcomer below finds the
    // channel full.
    EXPECT_EQ(*rx.try_recv().value(), 1);
    // The freed place went to the parked sender, not to a newcomer.
    EXPECT_EQ(tx.try_send(std::make_unique<int>(2)).status, SendStatus::Full);
    // A successful SendResult tests true.
    EXPECT_TRUE(outcome.get());
    EXPECT_EQ(*rx.try_recv().value(), 42);
}

// rx is borrowed by reference, so the receiver stays the test's own.
net::awaitable<void> recv_parked(Receiver<int>& rx, std::promise<void>& reached,
                                 std::promise<std::optional<int>>& result) {
    reached.set_value();
    result.set_value(co_await rx.recv());
}

TEST_F(ChannelTest, ParkedReceiverSeesClosedOnlyWhenTheLastSenderCopyGoes) {
    auto [tx, rx] = make_channel<int>(4);
    // The second Sender copy keeps the channel open after tx is dropped.
    auto copy = tx;
    std::promise<void> reached;
    std::promise<std::optional<int>> result;
    auto outcome = result.get_future();
    spawn_on(strand, recv_parked(rx, reached, result));
    reached.get_future().wait();
    settle(strand);

    tx = {};
    // The settle gives any wrongful wake-up time to run before the check.
    settle(strand);
    EXPECT_FALSE(is_ready(outcome));
    EXPECT_FALSE(rx.is_closed());

    copy = {};
    // The last copy going wakes the parked recv with an empty result.
    EXPECT_EQ(outcome.get(), std::nullopt);
}

TEST_F(ChannelTest, ParkedReceiverWakesForAValueSentFromAnotherThread) {
    auto [tx, rx] = make_channel<int>(4);
    std::promise<void> reached;
    std::promise<std::optional<int>> result;
    auto outcome = result.get_future();
    spawn_on(strand, recv_parked(rx, reached, result));
    reached.get_future().wait();
    settle(strand);

    // A try_send from the test thread must wake a receiver parked on the strand.
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(outcome.get(), 5);
}

net::awaitable<void> select_then_recv(WatchReceiver<bool> stop, Receiver<int>& rx,
                                      std::promise<void>& reached, std::promise<int>& winner,
                                      std::promise<std::optional<int>>& next) {
    reached.set_value();
    // Both branches wait at once. The one that loses is cancelled.
    auto first = co_await (stop.changed() || rx.recv());
    winner.set_value(static_cast<int>(first.index()));
    next.set_value(co_await rx.recv());
}

TEST_F(ChannelTest, RecvThatLosesASelectLeavesTheChannelIntact) {
    auto [stop_tx, stop_rx] = make_watch(false);
    auto [tx, rx] = make_channel<int>(4);
    std::promise<void> reached;
    std::promise<int> winner;
    std::promise<std::optional<int>> next;
    auto next_value = next.get_future();
    spawn_on(strand, select_then_recv(stop_rx, rx, reached, winner, next));
    reached.get_future().wait();
    settle(strand);

    ASSERT_TRUE(stop_tx.send(true));
    // Index 0 is the watch. The cancelled recv must neither take a value nor leave a stale waiter,
    // so 9 must still reach the plain recv that follows.
    EXPECT_EQ(winner.get_future().get(), 0);
    ASSERT_TRUE(tx.try_send(9));
    EXPECT_EQ(next_value.get(), 9);
}

// ---- stress ----

net::awaitable<void> produce(Sender<std::pair<int, int>> tx, int id, int count) {
    for (int seq = 0; seq < count; ++seq) {
        auto sent = co_await tx.send({id, seq});
        // The consumer runs until the channel closes, so every send should succeed.
        EXPECT_TRUE(sent);
    }
}

net::awaitable<void> consume(Receiver<std::pair<int, int>> rx,
                             std::promise<std::map<int, int>> out) {
    std::map<int, int> next;
    bool in_order = true;
    while (auto v = co_await rx.recv()) in_order = in_order && v->second == next[v->first]++;
    // An empty map fails the size check below, which reports disorder.
    if (!in_order) next.clear();
    out.set_value(std::move(next));
}

TEST(ChannelStress, ManyProducersAndConsumersLoseAndReorderNothing) {
    constexpr int kChannels = 3, kProducers = 4, kEach = 500;
    ThreadPool pool(4);
    std::vector<std::future<std::map<int, int>>> results;
    for (int c = 0; c < kChannels; ++c) {
        // A capacity of 3 against four producers keeps senders parking and waking throughout.
        auto [tx, rx] = make_channel<std::pair<int, int>>(3);
        std::promise<std::map<int, int>> out;
        results.push_back(out.get_future());
        spawn_detached(pool.get_executor(), consume(std::move(rx), std::move(out)));
        // Each producer gets its own copy. The loop's tx goes at the end of the iteration, so each
        // channel closes when its four producers end.
        for (int p = 0; p < kProducers; ++p)
            spawn_detached(pool.get_executor(), produce(tx, p, kEach));
    }
    for (auto& result : results) {
        auto counts = result.get();
        ASSERT_EQ(counts.size(), std::size_t{kProducers}) << "lost or reordered values";
        for (auto [id, n] : counts) EXPECT_EQ(n, kEach) << "producer " << id;
    }
}

// tx is held by value, so the watch sender goes when the task ends and changed() then returns
// false.
net::awaitable<void> tick(WatchSender<int> tx, int count) {
    for (int i = 1; i <= count; ++i) {
        tx.send(i);
        // The yield lets the consumer's select race each change.
        co_await testing::yield();
    }
}

struct SelectOutcome {
    std::map<int, int> counts;  // empty when a value was lost or came out of order
    int last_tick = 0;
};

net::awaitable<void> select_consume(WatchReceiver<int> ticks, Receiver<std::pair<int, int>> rx,
                                    std::promise<SelectOutcome> out) {
    SelectOutcome outcome;
    auto& next = outcome.counts;
    bool in_order = true;
    bool ticking = true;
    bool receiving = true;
    // An empty value means the channel is closed and drained, so the loop stops receiving from it.
    auto take = [&](const std::optional<std::pair<int, int>>& v) {
        if (!v) {
            receiving = false;
            return;
        }
        in_order = in_order && v->second == next[v->first]++;
    };
    while (ticking || receiving) {
        if (ticking && receiving) {
            // Index 0 is the watch, whose bool is false once its sender has gone. Index 1 is the
            // channel.
            auto r = co_await (ticks.changed() || rx.recv());
            if (r.index() == 0) {
                ticking = std::get<0>(r);
                // Changes may merge, so the latest value is read with get after each one.
                if (ticking) outcome.last_tick = ticks.get();
            } else {
                take(std::get<1>(r));
            }
        } else if (ticking) {
            ticking = co_await ticks.changed();
            if (ticking) outcome.last_tick = ticks.get();
        } else {
            take(co_await rx.recv());
        }
    }
    if (!in_order) next.clear();
    out.set_value(std::move(outcome));
}

TEST(ChannelStress, RecvRacingAWatchInsideASelectLosesNoValue) {
    constexpr int kProducers = 2, kEach = 1000, kTicks = 2000;
    ThreadPool pool(4);
    auto [tick_tx, tick_rx] = make_watch(0);
    // A capacity of 2 makes producers park often while their values race the ticks inside the
    // select.
    auto [tx, rx] = make_channel<std::pair<int, int>>(2);
    std::promise<SelectOutcome> out;
    auto result = out.get_future();
    spawn_detached(pool.get_executor(),
                   select_consume(std::move(tick_rx), std::move(rx), std::move(out)));
    spawn_detached(pool.get_executor(), tick(std::move(tick_tx), kTicks));
    for (int p = 0; p < kProducers; ++p) spawn_detached(pool.get_executor(), produce(tx, p, kEach));
    // The channel closes once both producers have ended.
    tx = {};

    auto outcome = result.get();
    ASSERT_EQ(outcome.counts.size(), std::size_t{kProducers}) << "lost or reordered values";
    for (auto [id, n] : outcome.counts) EXPECT_EQ(n, kEach) << "producer " << id;
    // Changes may merge, but the last one is never swallowed by a lost race.
    EXPECT_EQ(outcome.last_tick, kTicks);
}

}  // namespace
}  // namespace ladderscope::runtime

namespace ladderscope::runtime {
namespace {

TEST_F(ChannelTest, NotifierHearsOfEveryQueuedValueAndOfTheCloseUntilRemoved) {
    auto [tx, rx] = make_channel<int>(2);
    // The notifier counts every notify call the channel makes.
    auto notifier = std::make_shared<testing::CountingNotifier>();
    rx.set_notifier(notifier);

    // One queued value gives one notification.
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(notifier->count.load(), 1);
    // A refused value is no news.
    EXPECT_TRUE(tx.try_send(2));
    // The refused third send leaves the count at 2.
    EXPECT_EQ(tx.try_send(3).status, SendStatus::Full);
    EXPECT_EQ(notifier->count.load(), 2);

    auto copy = tx;
    { auto gone = std::move(copy); }
    EXPECT_EQ(notifier->count.load(), 2);  // a sender is still left
    { auto last = std::move(tx); }
    // The last sender going reports the close as the third notification.
    EXPECT_EQ(notifier->count.load(), 3);
    EXPECT_THAT(drain(rx), ElementsAre(1, 2));

    auto [tx2, rx2] = make_channel<int>(2);
    rx2.set_notifier(notifier);
    // Clearing the notifier stops any further calls, so the send below leaves the count at 3.
    rx2.set_notifier(nullptr);
    EXPECT_TRUE(tx2.try_send(1));
    EXPECT_EQ(notifier->count.load(), 3);
    // Neither channel holds the notifier any longer: the one removed it, the other lost its
    // receiver.
    { auto gone = std::move(rx); }
    EXPECT_EQ(notifier.use_count(), 1);
}

// A detached task, which nothing can cancel, takes queued values in order and, after the last
// sender went, reports closed; the same holds on a strand that it shares with the sender.
TEST_F(ChannelTest, UncancellableRecvTakesWhatIsQueuedInOrderOnASharedStrand) {
    // Consumer and producer share this single relay strand, so neither runs while the other is
    // running.
    auto relay_strand = make_relay_strand(pool.get_executor());
    auto [tx, rx] = make_channel<int>(4);
    std::promise<std::vector<int>> got;
    auto result = got.get_future();
    // The lambda captures nothing, and a coroutine's parameters are moved into its frame, so rx
    // and done live as long as the task.
    auto consume = [](Receiver<int> rx,
                      std::promise<std::vector<int>> done) -> net::awaitable<void> {
        std::vector<int> seen;
        while (auto v = co_await rx.recv()) seen.push_back(*v);
        done.set_value(std::move(seen));
    };
    auto produce = [](Sender<int> tx) -> net::awaitable<void> {
        for (int i = 0; i < 100; ++i) co_await tx.send(i);
    };
    // On one strand, progress depends on the producer parking once 4 values are queued and on recv
    // giving control back to it.
    spawn_detached(relay_strand, consume(std::move(rx), std::move(got)));
    spawn_detached(relay_strand, produce(std::move(tx)));
    // The 30-second bound turns a hang into a failure instead of a stuck test.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(result.get(), expected);
}

}  // namespace
}  // namespace ladderscope::runtime
