#pragma once

// Latest-value broadcast with change notification: one sender, any number of
// receivers (copy a receiver to get another; the copy has seen what the
// original has seen).
//
//   auto [tx, rx] = make_watch(false);
//   tx.send(true);                    // false, storing nothing, once no receiver is left
//   bool changed = co_await rx.changed();   // false: sender gone and nothing unseen
//   if (changed && rx.get()) ...
//
// Destroying the sender closes the watch and wakes every waiting receiver.
// changed() honours per-operation cancellation (operation_aborted); a wait that
// nothing can cancel takes an unseen value at once, without a trip through the
// executor.

#include "runtime/detail/waiters.hpp"
#include "runtime/notifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ladderscope::runtime {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

namespace detail {

template <class T>
struct WatchState : WaitCore {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    // Whether a version later than `seen` is stored; `open` tells whether the sender is left.
    bool unseen(std::uint64_t seen, bool& open) {
        std::lock_guard lock(mutex);
        open = sender_alive;
        return version != seen;
    }
    // Brings `seen` up to date; true when it was behind.
    bool mark_seen(std::uint64_t& seen) {
        std::lock_guard lock(mutex);
        return std::exchange(seen, version) != version;
    }

    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 1;
    WaitList waiters;
    // Told of every send and of the sender's end.
    std::vector<std::shared_ptr<ReadyNotifier>> notifiers;

    void notify_all(Notifications& out) const {
        for (const auto& n : notifiers) out.add(n);
    }
};

}  // namespace detail

template <class T>
class WatchSender {
  public:
    WatchSender() = default;  // no watch: every send fails
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Stores `value` and wakes the waiting receivers; false when none is left.
    bool send(T value);
    std::size_t receiver_count() const;

  private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
  public:
    WatchReceiver() = default;  // no watch: reports closed
    WatchReceiver(const WatchReceiver& other);
    WatchReceiver(WatchReceiver&& other) noexcept
        : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        state_.swap(other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() { release(); }

    // A copy of the current value; does not mark it seen. Needs a watch (not a
    // default-constructed receiver).
    T get() const;
    // True when a value this receiver has not seen is stored.
    bool has_changed() const;
    // True once the sender is gone.
    bool is_closed() const;
    // `notifier` is told of every send and of the sender's end, until removed, so that a task may
    // wait elsewhere and look with has_changed() and get().
    void add_notifier(std::shared_ptr<ReadyNotifier> notifier);
    void remove_notifier(const std::shared_ptr<ReadyNotifier>& notifier);
    // Waits for an unseen value and marks it seen (true), or for the sender to
    // go with nothing unseen left (false). One call at a time per receiver.
    boost::asio::awaitable<bool> changed();

  private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

// ---- implementation -------------------------------------------------------

template <class T>
bool WatchSender<T>::send(T value) {
    if (!state_) return false;
    detail::Notifications notifications;
    detail::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->notify_all(notifications);
    // The old value leaves in `value`, to be destroyed after the lock is released.
    using std::swap;
    swap(state_->value, value);
    ++state_->version;
    wakeups.take_all(state_->waiters);
    return true;
}

template <class T>
std::size_t WatchSender<T>::receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
}

template <class T>
void WatchSender<T>::release() noexcept {
    if (!state_) return;
    {
        detail::Notifications notifications;
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        wakeups.take_all(state_->waiters);
        state_->notify_all(notifications);
    }
    state_.reset();
}

template <class T>
WatchReceiver<T>::WatchReceiver(const WatchReceiver& other)
    : state_(other.state_), seen_(other.seen_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
}

template <class T>
void WatchReceiver<T>::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }
    state_.reset();
}

template <class T>
T WatchReceiver<T>::get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

template <class T>
bool WatchReceiver<T>::has_changed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
}

template <class T>
bool WatchReceiver<T>::is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
}

template <class T>
void WatchReceiver<T>::add_notifier(std::shared_ptr<ReadyNotifier> notifier) {
    if (!state_ || !notifier) return;
    std::lock_guard lock(state_->mutex);
    state_->notifiers.push_back(std::move(notifier));
}

template <class T>
void WatchReceiver<T>::remove_notifier(const std::shared_ptr<ReadyNotifier>& notifier) {
    if (!state_) return;
    std::shared_ptr<ReadyNotifier> removed;  // released after the lock
    std::lock_guard lock(state_->mutex);
    auto& list = state_->notifiers;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == notifier) {
            removed = std::move(*it);
            list.erase(it);
            break;
        }
    }
}

template <class T>
boost::asio::awaitable<bool> WatchReceiver<T>::changed() {
    auto state = state_;
    if (!state) co_return false;
    const boost::asio::cancellation_state cancel_state =
        co_await boost::asio::this_coro::cancellation_state;
    // Nothing can cancel this wait (it is no branch of a parallel wait): take what is ready now.
    if (!cancel_state.slot().is_connected()) {
        bool open = false;
        if (state->unseen(seen_, open)) {
            state->mark_seen(seen_);
            co_return true;
        }
        if (!open) co_return false;
    }
    for (;;) {
        bool open = false;
        if (state->unseen(seen_, open)) {
            // Mark it seen only after a trip through the executor, so that a competing
            // branch of a parallel wait that is already done can cancel this one first.
            co_await boost::asio::post(boost::asio::use_awaitable);
        } else if (!open) {
            co_return false;
        } else {
            co_await detail::park(state, state->waiters, nullptr,
                                  [&] { return state->version != seen_ || !state->sender_alive; });
        }
        detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
        if (state->mark_seen(seen_)) co_return true;
    }
}

}  // namespace ladderscope::runtime
