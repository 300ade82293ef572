#pragma once

// Parking and waking of coroutines, shared by every runtime primitive. A
// primitive keeps its state behind one mutex (WaitCore) and lists of parked
// coroutines (WaitList); it takes waiters out under the lock and wakes them
// after releasing it (Wakeups), each through the waiter's own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace ladderscope::runtime::detail {

// A parked coroutine. `payload` points into the coroutine's frame, which stays
// alive until the waiter is woken: a primitive may hand data through it.
class Waiter {
  public:
    explicit Waiter(void* payload) noexcept : payload_(payload) {}
    virtual ~Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void* payload() const noexcept { return payload_; }

    // Resumes the coroutine later on its own executor, never inline.
    virtual void wake(boost::system::error_code ec) = 0;
    // True once the coroutine went with its execution context while still on a list: its payload
    // is gone with its frame, and nobody may hand it anything.
    virtual bool abandoned() const noexcept { return false; }

  private:
    void* payload_;
};

struct WaitCore {
    std::mutex mutex;
};

// Waiters in arrival order; guarded by the owning core's mutex.
class WaitList {
  public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // These three pass over abandoned waiters at the front, dropping them.
    bool empty() noexcept;
    void* front_payload() noexcept;
    std::unique_ptr<Waiter> pop_front();

    std::uint64_t push(std::unique_ptr<Waiter> waiter);
    // Null when the waiter was already taken out.
    std::unique_ptr<Waiter> remove(std::uint64_t id);

  private:
    friend class Wakeups;
    void drop_abandoned_front() noexcept;

    struct Entry {
        std::uint64_t id;
        std::unique_ptr<Waiter> waiter;
    };
    // A vector, not a deque: an empty list allocates nothing, and lists hold a waiter or two.
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 0;
};

// Waiters taken out under a lock and woken once it is released; declare it
// before the lock so that even an early return wakes them after unlocking.
class Wakeups {
  public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { wake_all(); }

    void add(std::unique_ptr<Waiter> waiter);
    void take_all(WaitList& list);
    void wake_all() noexcept;

  private:
    // Mostly one waiter: it needs no vector.
    std::unique_ptr<Waiter> one_;
    std::vector<std::unique_ptr<Waiter>> more_;
};

// A borrowed `bool()` callable: checked under the core's lock right before parking.
class ReadyCheck {
  public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ReadyCheck>>>
    ReadyCheck(F&& f) noexcept  // NOLINT(google-explicit-constructor)
        : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* c) {
              return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(c))());
          }) {}

    bool operator()() const { return call_(callable_); }

  private:
    void* callable_;
    bool (*call_)(void*);
};

// Parks the calling coroutine on `list` unless `ready` holds under the core's
// lock; resumes when a primitive wakes it. Throws operation_aborted when the
// coroutine's cancellation slot fires while it is parked, or when the list is
// dropped with the waiter still in it. `ready` must outlive the co_await (pass
// a lambda within the same full-expression). A coroutine still parked when its
// execution context shuts down is destroyed with the context's pending work.
boost::asio::awaitable<void> park(std::shared_ptr<WaitCore> core, WaitList& list, void* payload,
                                  ReadyCheck ready);

// The same for a list guarded by a mutex that another object owns: `mutex_owner`
// owns `mutex`, `list_owner` owns `list` (a list may go before its mutex). The
// caller keeps both alive until park returns; a later cancellation touches them
// only while both still exist.
boost::asio::awaitable<void> park(std::shared_ptr<void> mutex_owner, std::mutex& mutex,
                                  std::shared_ptr<void> list_owner, WaitList& list, void* payload,
                                  ReadyCheck ready);

// Throws operation_aborted when the coroutine owning `state` has been asked to
// stop. A primitive checks this right before it consumes anything (a value, a
// change), after at least one trip through its executor: on a strand, the
// branch of a parallel wait that lost has by then been told so, and leaves
// what it would have consumed in place.
void throw_if_cancelled(const boost::asio::cancellation_state& state);

}  // namespace ladderscope::runtime::detail
