#include "relay/platform/async/task_group.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "relay/platform/async/waiter_queue.hpp"

namespace platform {

namespace asio = boost::asio;
using asyncDetail::waiter;

namespace {

// One running task. `signal`, `cancelRequested` and `done` are touched only on
// `strand`: the cancellation signal is not thread-safe, so cancel() posts its
// emit there, serialised with the task itself.
struct taskRecord {
  explicit taskRecord(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool cancelRequested = false;
  bool done = false;

  void emitCancel() {
    if (done || cancelRequested) return;
    cancelRequested = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

bool isAbort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct taskGroup::impl final : asyncDetail::plainWaiters, std::enable_shared_from_this<impl> {
  explicit impl(exceptionObserver o) : observer(std::move(o)) {}

  const exceptionObserver observer;
  std::uint64_t nextTask = 1;                                  // guarded by mu
  std::map<std::uint64_t, std::shared_ptr<taskRecord>> tasks;  // guarded by mu
  bool cancelled = false;                                      // guarded by mu
  std::size_t exceptions = 0;                                  // guarded by mu
  std::exception_ptr first;                                    // guarded by mu

  // Runs on the task's strand once the task has ended.
  void finished(std::uint64_t id, taskRecord& record, std::exception_ptr e) {
    record.done = true;
    const bool counted = e && !(record.cancelRequested && isAbort(e));
    std::vector<waiter<>> ready;
    {
      std::lock_guard lock(mu);
      tasks.erase(id);
      if (counted && exceptions++ == 0) first = e;
      if (tasks.empty()) ready = waiters.takeAll();
    }
    if (counted && observer) observer(e);
    for (auto& w : ready) std::move(w).complete({});
  }

  // Takes the state by value: a wait() coroutine that starts late does not
  // depend on the group object still being there.
  static asio::awaitable<void> wait(std::shared_ptr<impl> self);
};

taskGroup::taskGroup() : taskGroup(exceptionObserver{}) {}

taskGroup::taskGroup(exceptionObserver observer)
    : impl_(std::make_shared<impl>(std::move(observer))) {}

taskGroup::~taskGroup() { impl_->abortAll(); }

void taskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto record = std::make_shared<taskRecord>(asio::make_strand(executor));
  std::uint64_t id = 0;
  bool cancelNow = false;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->nextTask++;
    impl_->tasks.emplace(id, record);
    cancelNow = impl_->cancelled;
  }
  auto slot = record->signal.slot();
  asio::co_spawn(record->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     slot, asio::bind_executor(record->strand,
                                               [self = impl_, id, record](std::exception_ptr e) {
                                                 self->finished(id, *record, std::move(e));
                                               })));
  // Queued behind the task's start on its strand, so the task sees it at its first wait.
  if (cancelNow) asio::post(record->strand, [record] { record->emitCancel(); });
}

asio::awaitable<void> taskGroup::wait() { return impl::wait(impl_); }

asio::awaitable<void> taskGroup::impl::wait(std::shared_ptr<impl> self) {
  bool none = false;
  {
    std::lock_guard lock(self->mu);
    none = self->tasks.empty();
  }
  if (none) co_return;
  // Built in a statement of its own: GCC 12 destroys an initiation object
  // created inside a co_await operand twice.
  auto queued = asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [self](auto handler) {
        waiter<> w(std::move(handler));
        auto slot = w.slot();
        std::unique_lock lock(self->mu);
        if (self->tasks.empty() || self->closed) {
          const bool ended = self->tasks.empty();
          lock.unlock();
          std::move(w).complete(ended ? boost::system::error_code()
                                      : boost::system::error_code(asio::error::operation_aborted));
          return;
        }
        const auto id = self->waiters.push(std::move(w));
        asyncDetail::watchCancellation(slot, self, id);
      },
      asio::use_awaitable);
  co_await std::move(queued);
}

void taskGroup::cancel() {
  std::vector<std::shared_ptr<taskRecord>> running;
  {
    std::lock_guard lock(impl_->mu);
    impl_->cancelled = true;
    for (auto& [id, record] : impl_->tasks) running.push_back(record);
  }
  for (auto& record : running) asio::post(record->strand, [record] { record->emitCancel(); });
}

bool taskGroup::cancelled() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cancelled;
}

std::size_t taskGroup::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tasks.size();
}

std::size_t taskGroup::exceptionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exceptions;
}

std::exception_ptr taskGroup::firstException() const {
  std::lock_guard lock(impl_->mu);
  return impl_->first;
}

}  // namespace platform
