#include "runtime/detail/waiters.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

namespace ladderscope::runtime::detail {

namespace {

namespace net = boost::asio;

template <class Handler>
class HandlerWaiter final : public Waiter {
  public:
    HandlerWaiter(Handler handler, void* payload)
        : Waiter(payload), work_(net::make_work_guard(handler)), handler_(std::move(handler)) {}

    void wake(boost::system::error_code ec) override {
        auto executor = work_.get_executor();
        net::post(executor, net::append(std::move(handler_), ec));
        work_.reset();
    }

  private:
    // Keeps the waiter's execution context running while it is parked.
    net::executor_work_guard<net::associated_executor_t<Handler>> work_;
    Handler handler_;
};

// Installed in the parked coroutine's cancellation slot. It may fire after the
// waiter was woken, or after the primitive is gone; both are harmless.
class Canceller {
  public:
    Canceller(std::weak_ptr<WaitCore> core, WaitList* list, std::uint64_t id)
        : core_(std::move(core)), list_(list), id_(id) {}

    void operator()(net::cancellation_type_t type) {
        if (type == net::cancellation_type::none) return;
        auto core = core_.lock();
        if (!core) return;
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(core->mutex);
            waiter = list_->remove(id_);
        }
        if (waiter) waiter->wake(net::error::operation_aborted);
    }

  private:
    std::weak_ptr<WaitCore> core_;
    WaitList* list_;
    std::uint64_t id_;
};

class ParkInitiation {
  public:
    ParkInitiation(std::shared_ptr<WaitCore> core, WaitList& list, void* payload, ReadyCheck ready)
        : core_(std::move(core)), list_(&list), payload_(payload), ready_(ready) {}

    template <class Handler>
    void operator()(Handler handler) {
        std::unique_lock lock(core_->mutex);
        if (ready_()) {
            lock.unlock();
            auto executor = net::get_associated_executor(handler);
            net::post(executor, net::append(std::move(handler), boost::system::error_code{}));
            return;
        }
        auto slot = net::get_associated_cancellation_slot(handler);
        auto id =
            list_->push(std::make_unique<HandlerWaiter<Handler>>(std::move(handler), payload_));
        // Installed before the lock is released: until then nobody can wake the
        // waiter and resume the coroutine, which would reuse the slot.
        if (slot.is_connected()) slot.template emplace<Canceller>(core_, list_, id);
    }

  private:
    std::shared_ptr<WaitCore> core_;
    WaitList* list_;
    void* payload_;
    ReadyCheck ready_;
};

}  // namespace

std::unique_ptr<Waiter> WaitList::pop_front() {
    auto waiter = std::move(entries_.front().waiter);
    entries_.pop_front();
    return waiter;
}

std::uint64_t WaitList::push(std::unique_ptr<Waiter> waiter) {
    auto id = next_id_++;
    entries_.push_back({id, std::move(waiter)});
    return id;
}

std::unique_ptr<Waiter> WaitList::remove(std::uint64_t id) {
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return nullptr;
    auto waiter = std::move(it->waiter);
    entries_.erase(it);
    return waiter;
}

void Wakeups::add(std::unique_ptr<Waiter> waiter) {
    waiters_.push_back(std::move(waiter));
}

void Wakeups::take_all(WaitList& list) {
    for (auto& entry : list.entries_) waiters_.push_back(std::move(entry.waiter));
    list.entries_.clear();
}

void Wakeups::wake_all() noexcept {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) waiter->wake({});
}

net::awaitable<void> park(std::shared_ptr<WaitCore> core, WaitList& list, void* payload,
                          ReadyCheck ready) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(boost::system::error_code)>(
        ParkInitiation(std::move(core), list, payload, ready), net::use_awaitable);
}

void throw_if_cancelled(const net::cancellation_state& state) {
    if (state.cancelled() != net::cancellation_type::none)
        throw boost::system::system_error(net::error::operation_aborted);
}

}  // namespace ladderscope::runtime::detail
