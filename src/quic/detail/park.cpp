#include "quic/detail/park.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace ladderscope::quic::detail {

namespace {

namespace net = boost::asio;

// A parked coroutine waits on a timer that never expires, and a wake cancels that wait. The
// I/O context thus owns the coroutine like any other pending operation: shutting the context
// down destroys a coroutine that is still parked, with what it holds, instead of leaving it in a
// wait list that the connection it keeps alive owns.
struct Parking {
    explicit Parking(const net::any_io_executor& executor)
        : timer(executor, net::steady_timer::time_point::max()) {}

    std::mutex mutex;
    net::steady_timer timer;
    bool waiting = false;  // the timer's wait is in flight
    bool woken = false;
    boost::system::error_code ec;

    // Wakes the coroutine with `code`, once; the first caller wins.
    void settle(boost::system::error_code code) {
        std::lock_guard lock(mutex);
        if (woken) return;
        woken = true;
        ec = code;
        if (waiting) timer.cancel();
    }
};

class ParkedWaiter final : public Waiter {
  public:
    ParkedWaiter(std::shared_ptr<Parking> parking, void* payload)
        : Waiter(payload), parking_(std::move(parking)) {}
    // A list dropped with the waiter still in it: the coroutine learns it was abandoned.
    ~ParkedWaiter() override { parking_->settle(net::error::operation_aborted); }

    void wake(boost::system::error_code ec) override { parking_->settle(ec); }

  private:
    std::shared_ptr<Parking> parking_;
};

// Completion of the timer's wait: passes a wake on to the coroutine, or, when the coroutine's
// own cancellation ended the wait, takes the waiter back out of its list. A waiter that a waker
// has already taken will be woken at once, and that wake counts: the waker may have handed it
// something.
template <class Handler>
class Resume {
  public:
    Resume(std::shared_ptr<Parking> parking, Handler handler, std::weak_ptr<void> mutex_owner,
           std::mutex* mutex, std::weak_ptr<void> list_owner, WaitList* list, std::uint64_t id)
        : parking_(std::move(parking)),
          handler_(std::move(handler)),
          mutex_owner_(std::move(mutex_owner)),
          mutex_(mutex),
          list_owner_(std::move(list_owner)),
          list_(list),
          id_(id) {}

    using executor_type = net::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return net::get_associated_executor(handler_); }

    // The coroutine may run inline in finish(): no lock is held there.
    void operator()(boost::system::error_code) {
        {
            std::unique_lock lock(parking_->mutex);
            parking_->waiting = false;
            if (parking_->woken) {
                const auto ec = parking_->ec;
                lock.unlock();
                return finish(ec);
            }
        }
        std::unique_ptr<Waiter> waiter;
        {
            auto mutex_owner = mutex_owner_.lock();
            auto list_owner = list_owner_.lock();
            if (mutex_owner && list_owner) {
                std::lock_guard lock(*mutex_);
                waiter = list_->remove(id_);
            }
        }
        if (waiter) {
            // Taken back before anyone woke it: the cancellation stands. Its own settle is
            // then a no-op.
            parking_->settle(net::error::operation_aborted);
            waiter.reset();
            return finish(net::error::operation_aborted);
        }
        const std::shared_ptr<Parking> parking = parking_;  // outlives the move below
        std::unique_lock lock(parking->mutex);
        if (parking->woken) {
            const auto ec = parking->ec;
            lock.unlock();
            return finish(ec);
        }
        // The waker is about to wake it: wait for that, no longer cancellable.
        parking->waiting = true;
        parking->timer.async_wait(std::move(*this));
    }

  private:
    void finish(boost::system::error_code ec) {
        net::dispatch(net::append(std::move(handler_), ec));
    }

    std::shared_ptr<Parking> parking_;
    Handler handler_;
    std::weak_ptr<void> mutex_owner_;
    std::mutex* mutex_;
    std::weak_ptr<void> list_owner_;
    WaitList* list_;
    std::uint64_t id_;
};

class ParkInitiation {
  public:
    ParkInitiation(std::shared_ptr<void> mutex_owner, std::mutex& mutex,
                   std::shared_ptr<void> list_owner, WaitList& list, void* payload,
                   ReadyCheck ready)
        : mutex_owner_(std::move(mutex_owner)),
          mutex_(&mutex),
          list_owner_(std::move(list_owner)),
          list_(&list),
          payload_(payload),
          ready_(ready) {}

    template <class Handler>
    void operator()(Handler handler) {
        std::unique_lock lock(*mutex_);
        if (ready_()) {
            lock.unlock();
            auto executor = net::get_associated_executor(handler);
            net::post(executor, net::append(std::move(handler), boost::system::error_code{}));
            return;
        }
        auto parking = std::make_shared<Parking>(net::get_associated_executor(handler));
        auto slot = net::get_associated_cancellation_slot(handler);
        const auto id = list_->push(std::make_unique<ParkedWaiter>(parking, payload_));
        // Started before the connection's lock is released: until then nobody can take the
        // waiter out and wake it.
        std::lock_guard parked(parking->mutex);
        parking->waiting = true;
        auto& timer = parking->timer;
        timer.async_wait(net::bind_cancellation_slot(
            slot, Resume<Handler>(parking, std::move(handler), mutex_owner_, mutex_, list_owner_,
                                  list_, id)));
    }

  private:
    std::shared_ptr<void> mutex_owner_;
    std::mutex* mutex_;
    std::shared_ptr<void> list_owner_;
    WaitList* list_;
    void* payload_;
    ReadyCheck ready_;
};

}  // namespace

net::awaitable<void> park(std::shared_ptr<void> mutex_owner, std::mutex& mutex,
                          std::shared_ptr<void> list_owner, WaitList& list, void* payload,
                          ReadyCheck ready) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(boost::system::error_code)>(
        ParkInitiation(std::move(mutex_owner), mutex, std::move(list_owner), list, payload, ready),
        net::use_awaitable);
}

}  // namespace ladderscope::quic::detail
