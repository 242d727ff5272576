/*
 * Tests sleepFor and withTimeout on a test pool: the minimum sleep length, which of operation and
 * deadline ends first, and that an operation's own exception reaches the caller.
 */
#include "relay/platform/async/timers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "relay/platform/async/async_test_support.hpp"

namespace platform {
namespace {

using namespace asyncTest;

TEST(timers, sleepForLastsAtLeastItsDuration) {
  ioPool pool;
  const auto start = std::chrono::steady_clock::now();
  pool.run(sleepFor(5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  // The expiry already lies in the past, so the timer's wait completes at once.
  pool.run(sleepFor(-1ms));  // already due: returns
}

TEST(timers, withTimeoutReportsWhichCameFirst) {
  ioPool pool;
  std::atomic<bool> finished{false};
  auto quick = [&]() -> asio::awaitable<void> {
    co_await sleepFor(0ms);
    finished = true;
  };
  EXPECT_TRUE(pool.run(withTimeout(quick(), std::chrono::hours(1))));
  EXPECT_TRUE(finished.load());

  std::atomic<bool> cancelled{false};
  auto slow = [&]() -> asio::awaitable<void> {
    try {
      co_await sleepFor(std::chrono::hours(1));
    } catch (const boost::system::system_error& e) {
      cancelled = e.code() == asio::error::operation_aborted;
      throw;
    }
  };
  // The timer ends first, so order[0] is 1 and timerError is empty; withTimeout returns false and
  // drops the abort that slow rethrew when it was cancelled.
  EXPECT_FALSE(pool.run(withTimeout(slow(), 5ms)));
  EXPECT_TRUE(cancelled.load());  // the operation has ended when withTimeout returns
}

TEST(timers, withTimeoutPassesTheOperationsExceptionOn) {
  ioPool pool;
  auto failing = [&]() -> asio::awaitable<void> {
    co_await sleepFor(0ms);
    throw std::runtime_error("operation failed");
  };
  EXPECT_THROW(pool.run(withTimeout(failing(), std::chrono::hours(1))), std::runtime_error);
}

}  // namespace
}  // namespace platform
