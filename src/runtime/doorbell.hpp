#pragma once

// The one wait of a loop that looks at several sources in its own order: every source rings it
// (as a ReadyNotifier) when it may have become ready, and the loop, once woken, looks at them all
// again. A ring while nobody waits is kept; one is enough, however many came.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/notifier.hpp"

namespace ladderscope::runtime {

class Doorbell final : public ReadyNotifier {
  public:
    explicit Doorbell(const boost::asio::any_io_executor& executor) : rings_(executor, 1) {}

    void notify() noexcept override { rings_.try_send(boost::system::error_code{}); }
    // Completes at once when a ring is kept. Cancelling it only ends the wait.
    boost::asio::awaitable<void> wait() {
        co_await rings_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

  private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> rings_;
};

}  // namespace ladderscope::runtime
