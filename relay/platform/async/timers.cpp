#include "relay/platform/async/timers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace asio = boost::asio;

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> withTimeout(asio::awaitable<void> operation,
                                  std::chrono::steady_clock::duration limit) {
  // Not `operation || sleepFor(limit)`: `||` waits for the first success, so
  // a failing operation would be reported as a timeout once the timer fired.
  auto executor = co_await asio::this_coro::executor;
  // Each step in a statement of its own: GCC 12 mishandles temporaries of a
  // co_await operand.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(operation), asio::deferred),
      asio::co_spawn(executor, sleepFor(limit), asio::deferred));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, operationError, timerError] = co_await std::move(both);
  if (order[0] == 0) {
    if (operationError) std::rethrow_exception(operationError);
    co_return true;
  }
  // The timer ended first: by expiring, or because the caller was cancelled.
  if (timerError) std::rethrow_exception(timerError);
  co_return false;
}

}  // namespace platform
