#pragma once

// Bounded multi-producer, single-consumer FIFO channel for coroutines.
//
//   auto [tx, rx] = make_channel<DepthUpdate>(1000);
//   if (auto r = co_await tx.send(update); !r) { /* receiver gone; *r.rejected is the value */ }
//   while (auto v = co_await rx.recv()) { ... }   // nullopt: no sender left, queue drained
//
// A send waits while `capacity` values are queued and fails only once the
// receiver is gone. Every copy of a Sender is a sending end; destroying the last
// one closes the channel. Destroying the Receiver drops what is queued and fails
// every send. Ends may be used from any thread; a parked coroutine is resumed on
// its own executor. Waits honour per-operation cancellation (operation_aborted),
// so they can take part in `||` of awaitable operators. A wait that nothing can
// cancel (no branch of a parallel wait) takes what is queued at once, without a
// trip through the executor.

#include "runtime/detail/ring.hpp"
#include "runtime/detail/waiters.hpp"
#include "runtime/notifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace ladderscope::runtime {

enum class SendStatus { Sent, Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

// Outcome of a send: on anything but Sent the value is handed back.
template <class T>
struct SendResult {
    SendStatus status = SendStatus::Sent;
    std::optional<T> rejected;

    explicit operator bool() const noexcept { return status == SendStatus::Sent; }
};

namespace detail {

template <class T>
struct ChannelState : WaitCore {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    // Pushes unless the receiver is gone or the queue is full; wakes the receiver.
    SendStatus offer(T& value);
    bool has_value(bool& closed);
    // The next value, or nullopt when empty (then `closed` tells whether no sender is left).
    std::optional<T> take(bool& closed);

    Ring<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitList receiver_waiters;
    // Parked senders in arrival order; their payload is a SendSlot. The queue
    // is full whenever one is parked: a freed place goes to the first of them.
    WaitList sender_waiters;
    // Told of every queued value and of the close.
    std::shared_ptr<ReadyNotifier> notifier;
};

template <class T>
struct SendSlot {
    T* value;
    bool taken = false;
};

}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;  // no channel: every send reports Closed
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        state_.swap(other.state_);
        return *this;
    }
    ~Sender() { release(); }

    boost::asio::awaitable<SendResult<T>> send(T value);
    // Never waits: Full or Closed hand the value back.
    SendResult<T> try_send(T value);
    // True once the receiver is gone.
    bool is_closed() const;

  private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;  // no channel: recv reports closed at once
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // One call at a time. nullopt once no sender is left and the queue is empty.
    boost::asio::awaitable<std::optional<T>> recv();
    // Never waits: nullopt when nothing is queued (see is_closed for why).
    std::optional<T> try_recv();
    // True once no sender is left; queued values may still be waiting.
    bool is_closed() const;
    // `notifier` is told whenever a value is queued and when the last sender goes, so that the
    // receiving task may wait elsewhere and use try_recv; nullptr stops it.
    void set_notifier(std::shared_ptr<ReadyNotifier> notifier);

  private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---- implementation -------------------------------------------------------

namespace detail {

template <class T>
SendStatus ChannelState<T>::offer(T& value) {
    Notifications notifications;
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    if (!receiver_alive) return SendStatus::Closed;
    if (queue.size() >= capacity) return SendStatus::Full;
    queue.push_back(std::move(value));
    if (!receiver_waiters.empty()) wakeups.take_all(receiver_waiters);
    notifications.add(notifier);
    return SendStatus::Sent;
}

template <class T>
bool ChannelState<T>::has_value(bool& closed) {
    std::lock_guard lock(mutex);
    closed = senders == 0;
    return !queue.empty();
}

template <class T>
std::optional<T> ChannelState<T>::take(bool& closed) {
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    if (queue.empty()) {
        closed = senders == 0;
        return std::nullopt;
    }
    std::optional<T> value(queue.pop_front());
    if (!sender_waiters.empty()) {
        auto* slot = static_cast<SendSlot<T>*>(sender_waiters.front_payload());
        queue.push_back(std::move(*slot->value));
        slot->taken = true;
        wakeups.add(sender_waiters.pop_front());
    }
    return value;
}

}  // namespace detail

template <class T>
Sender<T>::Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

template <class T>
void Sender<T>::release() noexcept {
    if (!state_) return;
    {
        detail::Notifications notifications;
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) {
            wakeups.take_all(state_->receiver_waiters);
            notifications.add(state_->notifier);
        }
    }
    state_.reset();
}

template <class T>
boost::asio::awaitable<SendResult<T>> Sender<T>::send(T value) {
    auto state = state_;
    if (!state) co_return SendResult<T>{SendStatus::Closed, std::move(value)};
    detail::SendSlot<T> slot{&value};
    for (;;) {
        auto status = state->offer(value);
        if (status == SendStatus::Sent) co_return SendResult<T>{};
        if (status == SendStatus::Closed)
            co_return SendResult<T>{SendStatus::Closed, std::move(value)};
        co_await detail::park(state, state->sender_waiters, &slot, [&] {
            return !state->receiver_alive || state->queue.size() < state->capacity;
        });
        if (slot.taken) co_return SendResult<T>{};
    }
}

template <class T>
SendResult<T> Sender<T>::try_send(T value) {
    if (!state_) return {SendStatus::Closed, std::move(value)};
    auto status = state_->offer(value);
    if (status == SendStatus::Sent) return {};
    return {status, std::move(value)};
}

template <class T>
bool Sender<T>::is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
}

template <class T>
void Receiver<T>::release() noexcept {
    if (!state_) return;
    detail::Ring<T> dropped;
    std::shared_ptr<ReadyNotifier> notifier;
    {
        detail::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
        wakeups.take_all(state_->sender_waiters);
        notifier.swap(state_->notifier);
    }
    state_.reset();
}

template <class T>
boost::asio::awaitable<std::optional<T>> Receiver<T>::recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    const boost::asio::cancellation_state cancel_state =
        co_await boost::asio::this_coro::cancellation_state;
    // Nothing can cancel this wait (it is no branch of a parallel wait): take what is ready now.
    if (!cancel_state.slot().is_connected()) {
        bool closed = false;
        if (auto value = state->take(closed)) co_return std::move(value);
        if (closed) co_return std::nullopt;
    }
    for (;;) {
        bool closed = false;
        if (state->has_value(closed)) {
            // Take it only after a trip through the executor, so that a competing
            // branch of a parallel wait that is already done can cancel this one first.
            co_await boost::asio::post(boost::asio::use_awaitable);
        } else if (closed) {
            co_return std::nullopt;
        } else {
            co_await detail::park(state, state->receiver_waiters, nullptr,
                                  [&] { return !state->queue.empty() || state->senders == 0; });
        }
        detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
        if (auto value = state->take(closed)) co_return std::move(value);
    }
}

template <class T>
std::optional<T> Receiver<T>::try_recv() {
    if (!state_) return std::nullopt;
    bool closed = false;
    return state_->take(closed);
}

template <class T>
bool Receiver<T>::is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
}

template <class T>
void Receiver<T>::set_notifier(std::shared_ptr<ReadyNotifier> notifier) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // The old one leaves in `notifier`, to be released after the lock.
    state_->notifier.swap(notifier);
}

}  // namespace ladderscope::runtime
