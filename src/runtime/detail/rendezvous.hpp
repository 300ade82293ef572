#pragma once

// How block_on hands a task's outcome from a worker to the blocked thread.

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ladderscope::runtime::detail {

// Hands the outcome of a task to the thread that blocks for it. The blocked
// thread ends up as the only owner of a thrown exception, so the exception is
// never released on one thread while another still reads it.
class Rendezvous {
  public:
    // The task's last touch of the rendezvous: the waiter may return at once.
    void finish(std::exception_ptr error) noexcept;
    // Blocks until finish(); rethrows the task's exception.
    void wait();

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::exception_ptr error_;
};

// Finishes the rendezvous with broken_promise if the task is dropped unfinished.
class RendezvousGuard {
  public:
    explicit RendezvousGuard(Rendezvous& r) noexcept : rendezvous_(&r) {}
    RendezvousGuard(const RendezvousGuard&) = delete;
    RendezvousGuard& operator=(const RendezvousGuard&) = delete;
    ~RendezvousGuard();
    void finish(std::exception_ptr error) noexcept {
        std::exchange(rendezvous_, nullptr)->finish(std::move(error));
    }

  private:
    Rendezvous* rendezvous_;
};

template <class T>
struct Outcome {
    Rendezvous rendezvous;
    std::optional<T> value;
};

template <>
struct Outcome<void> {
    Rendezvous rendezvous;
};

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, Outcome<T>* outcome) {
    RendezvousGuard guard(outcome->rendezvous);
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Outside the handler, so this thread holds no other reference to the exception.
    guard.finish(std::move(error));
}

}  // namespace ladderscope::runtime::detail
