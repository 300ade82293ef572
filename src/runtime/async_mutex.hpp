#pragma once

// A mutex for coroutines: waiting for it parks the coroutine instead of
// blocking its worker thread. The lock passes to waiters in arrival order; an
// unlock hands it straight to the first one, so no newcomer can overtake.
//
//   AsyncMutex<Connection> connection{...};
//   auto guard = co_await connection.lock();   // unlocked when `guard` goes
//   guard->open_stream();
//
// The mutex must outlive its guards and waiters. lock() honours per-operation
// cancellation (operation_aborted) while it waits.

#include "runtime/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

namespace ladderscope::runtime {

namespace detail {

class MutexCore : public WaitCore {
  public:
    bool try_lock();
    void unlock() noexcept;
    static boost::asio::awaitable<void> lock(std::shared_ptr<MutexCore> self);

  private:
    bool locked_ = false;
    WaitList waiters_;  // payload: the waiter's "granted" flag
};

}  // namespace detail

template <class T>
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() noexcept = default;  // holds no lock
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }

        T& operator*() const noexcept { return mutex_->value_; }
        T* operator->() const noexcept { return &mutex_->value_; }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex& mutex) noexcept : mutex_(&mutex) {}
        void release() noexcept {
            if (mutex_) mutex_->core_->unlock();
            mutex_ = nullptr;
        }

        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() requires std::default_initializable<T>
    = default;
    explicit AsyncMutex(T value) : value_(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock() {
        co_await detail::MutexCore::lock(core_);
        co_return Guard(*this);
    }
    std::optional<Guard> try_lock() {
        if (!core_->try_lock()) return std::nullopt;
        return Guard(*this);
    }

  private:
    // Shared so that a cancellation arriving late never touches a dead mutex.
    std::shared_ptr<detail::MutexCore> core_ = std::make_shared<detail::MutexCore>();
    T value_{};
};

}  // namespace ladderscope::runtime
