#pragma once

// The async runtime: one io_context served by a fixed set of worker threads.
// The thread that owns the pool is not one of them. Destroying the pool stops
// the workers and destroys every task that has not ended, also one parked on a
// channel, watch or mutex; ends that a thread outside the pool holds may
// outlive it. No thread may be inside a call on the pool while it goes.
//
// Nor may a thread outside the pool call a channel, watch or async mutex that
// tasks of the pool wait on while the pool is being destroyed: a send or an
// unlock there may wake a parked task's waiter just as the shutdown frees it.
// Such a call is safe before the destruction starts and after it has ended.

#include "runtime/detail/rendezvous.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <thread>
#include <type_traits>
#include <vector>

namespace ladderscope::runtime {

class ThreadPool {
  public:
    // Throws std::system_error when a worker thread cannot be started.
    explicit ThreadPool(std::size_t threads = default_thread_count());
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    boost::asio::io_context::executor_type get_executor() noexcept {
        return context_.get_executor();
    }
    std::size_t size() const noexcept { return workers_.size(); }

    // One worker per hardware thread, at least one.
    static std::size_t default_thread_count() noexcept;

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

// Starts `task` as a detached task on its own strand of `executor`, so that the
// branches of its parallel waits (awaitable operators) run one at a time; on
// `executor` itself when that is a strand already (see make_relay_strand), which
// it then shares with the other tasks there. An exception that escapes the task
// ends only that task.
void spawn_detached(const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> task);

// A strand of the pool for a task that hands work to other tasks at a high rate
// (a feed and the tasks it fills): what it posts to itself is run next by the
// worker that posted it, instead of waking an idle worker and moving there, so
// one message's road stays on one thread. The other workers still take the
// strand when that thread is busy elsewhere.
boost::asio::any_io_executor make_relay_strand(const boost::asio::any_io_executor& executor);

// Runs `task` on the pool and blocks the calling thread for its result,
// rethrowing what it threw. Not for use on one of the pool's own workers.
// Throws std::future_error (broken_promise) when the pool drops the task.
template <class T>
T block_on(ThreadPool& pool, boost::asio::awaitable<T> task) {
    detail::Outcome<T> outcome;
    spawn_detached(pool.get_executor(), detail::fulfil(std::move(task), &outcome));
    outcome.rendezvous.wait();
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace ladderscope::runtime
