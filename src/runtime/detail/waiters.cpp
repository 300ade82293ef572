#include "runtime/detail/waiters.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace ladderscope::runtime::detail {

namespace {

namespace net = boost::asio;

// Resumes a parked coroutine through its own executor, never inline. Unlike net::post this keeps
// the executor's relationship: a relay strand marked as a continuation resumes on the waking
// worker's own queue instead of waking an idle worker for every value handed over.
template <class Executor, class Handler>
void resume_later(const Executor& executor, Handler handler, boost::system::error_code ec) {
    net::require(executor, net::execution::blocking.never)
        .execute([handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

// A parked coroutine's completion handler, taken from its waiter when the context shuts down.
// Owning it owns the coroutine: destroying it destroys the coroutine's frames, with everything
// they hold.
class ParkedHandler {
  public:
    virtual ~ParkedHandler() = default;
};

template <class Handler, class Work>
class HeldHandler final : public ParkedHandler {
  public:
    HeldHandler(Handler handler, Work work) : work_(std::move(work)), handler_(std::move(handler)) {}

  private:
    Work work_;
    Handler handler_;
};

class RegisteredWaiter;

// Every coroutine parked on a primitive of one execution context. A parked coroutine is held
// only by the wait list of the primitive it waits on, and its frame usually keeps that primitive
// alive: left alone, such a cycle outlives the context. So the context's shutdown destroys every
// handler still parked, as it destroys every pending I/O operation. The waiters form an intrusive
// list, so that parking allocates nothing beyond the waiter itself.
struct ParkRegistry {
    std::mutex mutex;
    RegisteredWaiter* first = nullptr;  // guarded by mutex

    void destroy_parked() noexcept;
};

// A waiter that holds its coroutine's handler until it is woken, or until its context shuts
// down and takes the handler away.
class RegisteredWaiter : public Waiter {
  public:
    RegisteredWaiter(std::shared_ptr<ParkRegistry> registry, void* payload)
        : Waiter(payload), registry_(std::move(registry)) {}

    // A waiter on a list always holds its handler, but for one whose context shut down.
    bool abandoned() const noexcept final {
        std::lock_guard lock(registry_->mutex);
        return !held_;
    }

    // Under the registry's lock, for the context's shutdown: the handler, to be destroyed once
    // the lock is released.
    std::unique_ptr<ParkedHandler> give_up_locked() {
        unlink_locked();
        return release_handler();
    }

  protected:
    // Called once the object is whole: from then on the shutdown may reach it.
    void link() {
        std::lock_guard lock(registry_->mutex);
        next_ = registry_->first;
        if (next_ != nullptr) next_->prev_ = this;
        registry_->first = this;
    }
    // True when this call took the handler: the caller then resumes it, outside the lock.
    bool take() noexcept {
        std::lock_guard lock(registry_->mutex);
        if (!held_) return false;
        unlink_locked();
        return true;
    }
    virtual std::unique_ptr<ParkedHandler> release_handler() = 0;

  private:
    void unlink_locked() noexcept {
        held_ = false;
        if (prev_ != nullptr)
            prev_->next_ = next_;
        else
            registry_->first = next_;
        if (next_ != nullptr) next_->prev_ = prev_;
        prev_ = next_ = nullptr;
    }

    std::shared_ptr<ParkRegistry> registry_;
    // Guarded by the registry's mutex.
    RegisteredWaiter* prev_ = nullptr;
    RegisteredWaiter* next_ = nullptr;
    bool held_ = true;
};

template <class Handler>
class ParkedWaiter final : public RegisteredWaiter {
  public:
    ParkedWaiter(std::shared_ptr<ParkRegistry> registry, Handler handler, void* payload)
        : RegisteredWaiter(std::move(registry), payload),
          work_(net::make_work_guard(handler)),
          handler_(std::move(handler)) {
        link();
    }
    ParkedWaiter(const ParkedWaiter&) = delete;
    ParkedWaiter& operator=(const ParkedWaiter&) = delete;
    // A list dropped with the waiter still in it: the coroutine learns it was abandoned.
    ~ParkedWaiter() override {
        if (take()) resume(net::error::operation_aborted);
    }

    void wake(boost::system::error_code ec) override {
        if (take()) resume(ec);
    }

  private:
    using Work = net::executor_work_guard<net::associated_executor_t<Handler>>;

    // Only the one that took the handler gets here, and the waiter's owner keeps it alive.
    void resume(boost::system::error_code ec) {
        resume_later(work_->get_executor(), std::move(*handler_), ec);
        handler_.reset();
        work_.reset();
    }

    std::unique_ptr<ParkedHandler> release_handler() override {
        auto held = std::make_unique<HeldHandler<Handler, Work>>(std::move(*handler_),
                                                                 std::move(*work_));
        handler_.reset();
        work_.reset();
        return held;
    }

    // Keeps the waiter's execution context running while it is parked.
    std::optional<Work> work_;
    std::optional<Handler> handler_;
};

void ParkRegistry::destroy_parked() noexcept {
    // One at a time: destroying one coroutine can release primitives, and with them waiters
    // that are still registered.
    for (;;) {
        std::unique_ptr<ParkedHandler> handler;
        {
            std::lock_guard lock(mutex);
            if (first == nullptr) return;
            handler = first->give_up_locked();
        }
    }
}

class ParkService final : public net::execution_context::service {
  public:
    using key_type = ParkService;
    static inline net::execution_context::id id;

    explicit ParkService(net::execution_context& context)
        : net::execution_context::service(context), registry_(std::make_shared<ParkRegistry>()) {}

    const std::shared_ptr<ParkRegistry>& registry() const noexcept { return registry_; }

  private:
    // Runs before the scheduler's own shutdown (services shut down newest first), so the
    // destroyed frames may still cancel I/O and post.
    void shutdown() override { registry_->destroy_parked(); }

    std::shared_ptr<ParkRegistry> registry_;
};

template <class Handler>
std::shared_ptr<ParkRegistry> registry_of(const Handler& handler) {
    auto executor = net::get_associated_executor(handler);
    auto& context = net::query(executor, net::execution::context);
    return net::use_service<ParkService>(context).registry();
}

// Installed in the parked coroutine's cancellation slot. It may fire after the
// waiter was woken, or after the primitive is gone; both are harmless.
class Canceller {
  public:
    Canceller(std::weak_ptr<void> mutex_owner, std::mutex* mutex, std::weak_ptr<void> list_owner,
              WaitList* list, std::uint64_t id)
        : mutex_owner_(std::move(mutex_owner)),
          mutex_(mutex),
          list_owner_(std::move(list_owner)),
          list_(list),
          id_(id) {}

    void operator()(net::cancellation_type_t type) {
        if (type == net::cancellation_type::none) return;
        auto mutex_owner = mutex_owner_.lock();
        auto list_owner = list_owner_.lock();
        if (!mutex_owner || !list_owner) return;
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(*mutex_);
            waiter = list_->remove(id_);
        }
        if (waiter) waiter->wake(net::error::operation_aborted);
    }

  private:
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
        auto registry = registry_of(handler);
        std::unique_lock lock(*mutex_);
        if (ready_()) {
            lock.unlock();
            auto executor = net::get_associated_executor(handler);
            resume_later(executor, std::move(handler), boost::system::error_code{});
            return;
        }
        auto slot = net::get_associated_cancellation_slot(handler);
        auto id = list_->push(
            std::make_unique<ParkedWaiter<Handler>>(std::move(registry), std::move(handler), payload_));
        // Installed before the lock is released: until then nobody can wake the
        // waiter and resume the coroutine, which would reuse the slot.
        if (slot.is_connected())
            slot.template emplace<Canceller>(mutex_owner_, mutex_, list_owner_, list_, id);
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

void WaitList::drop_abandoned_front() noexcept {
    auto live = std::find_if(entries_.begin(), entries_.end(),
                             [](const Entry& e) { return !e.waiter->abandoned(); });
    entries_.erase(entries_.begin(), live);
}

bool WaitList::empty() noexcept {
    drop_abandoned_front();
    return entries_.empty();
}

void* WaitList::front_payload() noexcept {
    drop_abandoned_front();
    return entries_.front().waiter->payload();
}

std::unique_ptr<Waiter> WaitList::pop_front() {
    drop_abandoned_front();
    auto waiter = std::move(entries_.front().waiter);
    entries_.erase(entries_.begin());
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
    if (!one_)
        one_ = std::move(waiter);
    else
        more_.push_back(std::move(waiter));
}

void Wakeups::take_all(WaitList& list) {
    for (auto& entry : list.entries_) add(std::move(entry.waiter));
    list.entries_.clear();
}

void Wakeups::wake_all() noexcept {
    auto one = std::move(one_);
    auto more = std::move(more_);
    more_.clear();
    if (one) one->wake({});
    for (auto& waiter : more) waiter->wake({});
}

net::awaitable<void> park(std::shared_ptr<void> mutex_owner, std::mutex& mutex,
                          std::shared_ptr<void> list_owner, WaitList& list, void* payload,
                          ReadyCheck ready) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(boost::system::error_code)>(
        ParkInitiation(std::move(mutex_owner), mutex, std::move(list_owner), list, payload, ready),
        net::use_awaitable);
}

net::awaitable<void> park(std::shared_ptr<WaitCore> core, WaitList& list, void* payload,
                          ReadyCheck ready) {
    auto& mutex = core->mutex;
    return park(core, mutex, core, list, payload, ready);
}

void throw_if_cancelled(const net::cancellation_state& state) {
    if (state.cancelled() != net::cancellation_type::none)
        throw boost::system::system_error(net::error::operation_aborted);
}

}  // namespace ladderscope::runtime::detail
