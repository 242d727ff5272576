// Timer helpers for coroutines. Both run on the calling coroutine's executor
// and honour its cancellation (boost::system::system_error(operation_aborted)
// is thrown, as for any awaitable operation).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace platform {

// Suspends for `duration` (a duration of zero or less still yields once
// through the timer).
boost::asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration);

// Runs `operation` against a deadline: true when it ended first, false when
// `limit` passed first. On the deadline the operation is cancelled, and it has
// ended by the time this returns. An exception escaping the operation before
// the deadline propagates.
boost::asio::awaitable<bool> withTimeout(boost::asio::awaitable<void> operation,
                                         std::chrono::steady_clock::duration limit);

}  // namespace platform
