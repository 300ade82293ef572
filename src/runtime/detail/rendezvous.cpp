#include "runtime/detail/rendezvous.hpp"

#include <future>

namespace ladderscope::runtime::detail {

void Rendezvous::finish(std::exception_ptr error) noexcept {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    done_ = true;
    // Notified under the lock: once it is released the waiter may destroy *this.
    done_cv_.notify_one();
}

void Rendezvous::wait() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [this] { return done_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

RendezvousGuard::~RendezvousGuard() {
    if (rendezvous_)
        rendezvous_->finish(
            std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
}

}  // namespace ladderscope::runtime::detail
