#pragma once

// Helpers that let runtime tests prove an ordering instead of sleeping.

#include "runtime/notifier.hpp"
#include "runtime/thread_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

namespace ladderscope::runtime::testing {

namespace net = boost::asio;
using Strand = net::strand<net::io_context::executor_type>;

// Starts `task` on the given strand rather than on a fresh one.
inline void spawn_on(Strand& strand, net::awaitable<void> task) {
    net::co_spawn(strand, std::move(task), net::detached);
}

// Returns once everything queued on `strand` before the call has run. A task on
// that strand known to be inside a step (it set a promise there) has then
// finished that step: it is parked or has ended.
inline void settle(Strand& strand) {
    net::post(strand, net::use_future).get();
}

template <class T>
bool is_ready(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Counts how often a channel or watch told it.
class CountingNotifier final : public ReadyNotifier {
  public:
    void notify() noexcept override { count.fetch_add(1); }
    std::atomic<int> count{0};
};

// Lets other handlers run before the calling coroutine goes on.
inline net::awaitable<void> yield() {
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
}

}  // namespace ladderscope::runtime::testing
