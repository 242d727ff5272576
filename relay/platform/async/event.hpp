// event: a "close once" flag that coroutines can wait for.
//
// set() raises the flag for good (idempotent); every waiter, present and
// future, then passes. All members are safe to call from any thread. Waiters
// resume on their own executor, posted, never inside set()'s call stack.
//
// A waiting coroutine that is cancelled (its operation's cancellation slot,
// e.g. the losing side of `||`) leaves at once and wait() throws
// boost::system::system_error(operation_aborted). Destroying the event aborts
// the waiters still queued the same way, and so ends a wait() awaited only
// after the event is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace platform {

class event {
 public:
  event();
  ~event();
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  void set();
  bool isSet() const;

  // Completes at once when set, otherwise when set() is called.
  boost::asio::awaitable<void> wait();

  // Coroutines currently queued in wait().
  std::size_t waiting() const;

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace platform
