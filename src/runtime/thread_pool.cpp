#include "runtime/thread_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace ladderscope::runtime {

namespace {

void serve(boost::asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            // A handler outside any task threw; the other tasks still need this worker.
        }
    }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threads)
    : context_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      work_(context_.get_executor()) {
    threads = std::max<std::size_t>(threads, 1);
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back(serve, std::ref(context_));
    } catch (...) {
        context_.stop();
        for (auto& worker : workers_) worker.join();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) worker.join();
}

std::size_t ThreadPool::default_thread_count() noexcept {
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace net = boost::asio;
using PoolStrand = net::strand<net::io_context::executor_type>;

void spawn_detached(const net::any_io_executor& executor, net::awaitable<void> task) {
    // A strand made here while the context shuts down would never be drained: its queue would
    // keep the task, and the task the strand, for good. Reusing a given strand leaves the
    // context's shutdown to destroy the task.
    if (executor.target<PoolStrand>() != nullptr ||
        executor.target<net::strand<net::any_io_executor>>() != nullptr) {
        net::co_spawn(executor, std::move(task), net::detached);
        return;
    }
    net::co_spawn(net::make_strand(executor), std::move(task), net::detached);
}

net::any_io_executor make_relay_strand(const net::any_io_executor& executor) {
    if (const auto* pool = executor.target<net::io_context::executor_type>()) {
        // A continuation goes to the posting worker's own queue, which it runs next; the
        // strand re-posts itself with the properties of the executor under it.
        return PoolStrand(net::prefer(*pool, net::execution::relationship.continuation));
    }
    return net::make_strand(executor);
}

}  // namespace ladderscope::runtime
