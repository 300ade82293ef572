#include "runtime/thread_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

void spawn_detached(const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
                          boost::asio::detached);
}

}  // namespace ladderscope::runtime
