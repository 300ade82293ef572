#include "runtime/async_mutex.hpp"

namespace ladderscope::runtime::detail {

namespace {

// Lives in the frame of a waiting lock(): if the frame is destroyed after the
// lock was handed to it but before it resumed, the lock is passed on.
struct Grant {
    MutexCore* core;
    bool granted = false;
    bool kept = false;

    ~Grant() {
        if (granted && !kept) core->unlock();
    }
};

}  // namespace

bool MutexCore::try_lock() {
    std::lock_guard lock(mutex);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void MutexCore::unlock() noexcept {
    Wakeups wakeups;
    std::lock_guard lock(mutex);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    *static_cast<bool*>(waiters_.front_payload()) = true;
    wakeups.add(waiters_.pop_front());
}

boost::asio::awaitable<void> MutexCore::lock(std::shared_ptr<MutexCore> self) {
    if (self->try_lock()) co_return;
    Grant grant{self.get()};
    co_await park(self, self->waiters_, &grant.granted, [&] {
        if (self->locked_) return false;
        self->locked_ = true;
        grant.granted = true;
        return true;
    });
    grant.kept = true;
}

}  // namespace ladderscope::runtime::detail
