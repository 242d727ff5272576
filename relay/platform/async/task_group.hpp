// taskGroup: background coroutines that shutdown can cancel and wait for.
//
// spawn() starts a task on a strand of its own over the given executor (so
// the task's cancellation is delivered on the task's own strand), never
// inline. wait() completes when every spawned task has ended, at once when
// none runs. cancel() emits a terminal cancellation into every running task,
// so one blocked in a timer or socket operation is woken with
// operation_aborted; it is sticky: tasks spawned afterwards are cancelled as
// soon as they start.
//
// Tasks are expected to catch their own errors. An exception that escapes one
// is counted, the first is kept (firstException()) and the observer given to
// the constructor, if any, is called with it on the task's strand (it must
// not throw; it typically logs). An
// operation_aborted system_error escaping a task after cancel() is the normal
// end of a cancelled task and is not counted.
//
// All members are safe to call from any thread. Running tasks keep the
// group's shared state alive, so destroying the group does not harm them (but
// nobody can wait for them any more); waiters still queued in wait(), and
// waits awaited only after the group is gone, end with operation_aborted
// (thrown, as usual for awaitables).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace platform {

class taskGroup {
 public:
  using exceptionObserver = std::function<void(std::exception_ptr)>;

  taskGroup();
  explicit taskGroup(exceptionObserver observer);
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  boost::asio::awaitable<void> wait();

  void cancel();
  bool cancelled() const;

  std::size_t running() const;
  std::size_t exceptionCount() const;
  // The first exception that escaped a task; empty when none did.
  std::exception_ptr firstException() const;

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace platform
