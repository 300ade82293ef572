#pragma once

// Parking of coroutines on the wait lists of a connection. The runtime's primitives keep each
// list beside the mutex that guards it; a connection guards the lists of all its streams with
// its own mutex, and a stream's list may go away before the connection does.

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/detail/waiters.hpp"

namespace ladderscope::quic::detail {

using runtime::detail::ReadyCheck;
using runtime::detail::Waiter;
using runtime::detail::WaitList;

// Parks the calling coroutine on `list` unless `ready` holds under `mutex`; it resumes once a
// Waiter taken from the list is woken. The waiter carries `payload`, for the one who wakes it.
// Throws operation_aborted when the coroutine's cancellation slot fires while it is parked.
// `mutex_owner` owns `mutex`, `list_owner` owns `list`; the caller keeps both alive until park
// returns. The cancellation handler, which may fire even after that, touches them only while both
// still exist. `ready` must outlive the co_await (pass a lambda within the same full-expression).
boost::asio::awaitable<void> park(std::shared_ptr<void> mutex_owner, std::mutex& mutex,
                                  std::shared_ptr<void> list_owner, WaitList& list, void* payload,
                                  ReadyCheck ready);

}  // namespace ladderscope::quic::detail
