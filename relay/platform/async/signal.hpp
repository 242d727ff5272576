// signal: a wake-up channel of capacity one (a mailbox's "something arrived").
//
// post() never blocks and may be called with other locks held. When
// coroutines wait, it wakes exactly one of them, the longest waiting; when
// none waits it leaves one pending wake-up, and a post while one is already
// pending is dropped. The next wait consumes a pending wake-up at once.
//
// All members are safe to call from any thread. Woken waiters resume on their
// own executor, posted, never inside post()'s call stack.
//
// A waiter that times out or whose coroutine is cancelled leaves the queue, so
// it cannot swallow a later post. Cancellation makes wait()/waitFor() throw
// boost::system::system_error(operation_aborted). A wake-up handed to a waiter
// at the very moment it is cancelled is consumed by that waiter; callers that
// re-check their state before waiting (as a long poll does) lose nothing.
// Prefer waitFor() over racing wait() against a timer with `||`: waitFor()
// settles wake-up and timeout in one place, so a wake-up that arrives as the
// timer fires is never lost.
//
// Destroying the signal aborts the waiters still queued (operation_aborted),
// as well as waits awaited only after it is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace platform {

class signal {
 public:
  signal();
  ~signal();
  signal(const signal&) = delete;
  signal& operator=(const signal&) = delete;

  void post();

  // True when a wake-up was consumed (at once when one was pending), false
  // when `timeout` passed first. A timeout of zero or less only checks for a
  // pending wake-up.
  boost::asio::awaitable<bool> waitFor(std::chrono::steady_clock::duration timeout);

  // Waits without a deadline for the next wake-up.
  boost::asio::awaitable<void> wait();

  // Coroutines currently queued in wait()/waitFor().
  std::size_t waiting() const;
  // Whether a wake-up is stored for the next waiter.
  bool pending() const;

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace platform
