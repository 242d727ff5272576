#include "relay/platform/async/event.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/async/waiter_queue.hpp"

namespace platform {

namespace asio = boost::asio;
using asyncDetail::waiter;

struct event::impl final : asyncDetail::plainWaiters, std::enable_shared_from_this<impl> {
  std::atomic<bool> raised{false};  // written under mu, read anywhere

  // Takes the state by value: a wait() coroutine that starts late does not
  // depend on the event object still being there.
  static asio::awaitable<void> wait(std::shared_ptr<impl> self);
};

event::event() : impl_(std::make_shared<impl>()) {}

event::~event() { impl_->abortAll(); }

void event::set() {
  std::vector<waiter<>> all;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->raised.load(std::memory_order_relaxed)) return;
    impl_->raised.store(true, std::memory_order_release);
    all = impl_->waiters.takeAll();
  }
  for (auto& w : all) std::move(w).complete({});
}

bool event::isSet() const { return impl_->raised.load(std::memory_order_acquire); }

std::size_t event::waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiters.size();
}

asio::awaitable<void> event::wait() { return impl::wait(impl_); }

asio::awaitable<void> event::impl::wait(std::shared_ptr<impl> self) {
  if (self->raised.load(std::memory_order_acquire)) co_return;
  // Built in a statement of its own: GCC 12 destroys an initiation object
  // created inside a co_await operand twice.
  auto queued = asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [self](auto handler) {
        waiter<> w(std::move(handler));
        auto slot = w.slot();
        std::unique_lock lock(self->mu);
        if (self->raised.load(std::memory_order_relaxed) || self->closed) {
          const bool raised = self->raised.load(std::memory_order_relaxed);
          lock.unlock();
          std::move(w).complete(raised ? boost::system::error_code()
                                       : boost::system::error_code(asio::error::operation_aborted));
          return;
        }
        const auto id = self->waiters.push(std::move(w));
        asyncDetail::watchCancellation(slot, self, id);
      },
      asio::use_awaitable);
  co_await std::move(queued);
}

}  // namespace platform
