#pragma once

// Parking of coroutines on the wait lists of a connection. A connection guards the lists of all
// its streams with its own mutex, and a stream's list may go away before the connection does:
// the runtime's park for lists with separate owners covers both.

#include "runtime/detail/waiters.hpp"

namespace ladderscope::quic::detail {

using runtime::detail::park;
using runtime::detail::ReadyCheck;
using runtime::detail::Waiter;
using runtime::detail::WaitList;

}  // namespace ladderscope::quic::detail
