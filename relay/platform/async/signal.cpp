#include "relay/platform/async/signal.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/platform/async/waiter_queue.hpp"
#include "relay/platform/adaptive_mutex.hpp"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct wakeWaiter {
  asyncDetail::waiter<bool> handler;
  // Present for waitFor(). Touched only under the signal's lock or after the
  // record left the queue; destroying it cancels the pending expiry.
  std::unique_ptr<asio::steady_timer> timer;
};

}  // namespace

struct signal::impl final : asyncDetail::abandonable, std::enable_shared_from_this<impl> {
  mutable platform::adaptiveMutex mu;
  bool pending = false;                              // guarded by mu
  asyncDetail::waiterQueue<wakeWaiter> waiters;      // guarded by mu
  bool closed = false;                               // guarded by mu: the signal object is gone

  static void finish(wakeWaiter w, error_code ec, bool woken) {
    w.timer.reset();
    std::move(w.handler).complete(ec, woken);
  }

  void abandon(std::uint64_t id) override { removeAndFinish(id, asio::error::operation_aborted); }

  void expire(std::uint64_t id) { removeAndFinish(id, {}); }

  void removeAndFinish(std::uint64_t id, error_code ec) {
    std::optional<wakeWaiter> w;
    {
      std::lock_guard lock(mu);
      w = waiters.take(id);
    }
    if (w) finish(std::move(*w), ec, false);
  }

  void abortAll() {
    std::vector<wakeWaiter> all;
    {
      std::lock_guard lock(mu);
      closed = true;
      all = waiters.takeAll();
    }
    for (auto& w : all) finish(std::move(w), asio::error::operation_aborted, false);
  }

  bool tryConsume() {
    std::lock_guard lock(mu);
    return std::exchange(pending, false);
  }

  // Takes the state by value: a wait coroutine that starts late does not
  // depend on the signal object still being there.
  static asio::awaitable<bool> waitFor(std::shared_ptr<impl> self,
                                       std::optional<std::chrono::steady_clock::duration> timeout) {
    if (self->tryConsume()) co_return true;
    if (timeout && *timeout <= std::chrono::steady_clock::duration::zero()) co_return false;
    const bool woken = co_await self->await(timeout);
    co_return woken;
  }

  static asio::awaitable<void> wait(std::shared_ptr<impl> self) {
    auto woken = waitFor(std::move(self), std::nullopt);
    (void)co_await std::move(woken);  // always true without a deadline
  }

  asio::awaitable<bool> await(std::optional<std::chrono::steady_clock::duration> timeout) {
    auto self = shared_from_this();
    return asio::async_initiate<decltype(asio::use_awaitable), void(error_code, bool)>(
        [self, timeout](auto handler) {
          auto executor = asio::any_io_executor(asio::get_associated_executor(handler));
          wakeWaiter w{asyncDetail::waiter<bool>(std::move(handler)), nullptr};
          if (timeout) w.timer = std::make_unique<asio::steady_timer>(executor, *timeout);
          auto slot = w.handler.slot();
          auto* timer = w.timer.get();
          std::unique_lock lock(self->mu);
          if (std::exchange(self->pending, false)) {
            lock.unlock();
            finish(std::move(w), {}, true);
            return;
          }
          if (self->closed) {
            lock.unlock();
            finish(std::move(w), asio::error::operation_aborted, false);
            return;
          }
          const auto id = self->waiters.push(std::move(w));
          // Armed only now, under the lock, so an expiry always finds the waiter queued.
          if (timer)
            timer->async_wait([self, id](error_code ec) {
              if (!ec) self->expire(id);
            });
          asyncDetail::watchCancellation(slot, self, id);
        },
        asio::use_awaitable);
  }
};

signal::signal() : impl_(std::make_shared<impl>()) {}

signal::~signal() { impl_->abortAll(); }

void signal::post() {
  std::optional<std::pair<std::uint64_t, wakeWaiter>> front;
  {
    std::lock_guard lock(impl_->mu);
    front = impl_->waiters.takeFront();
    if (!front) {
      impl_->pending = true;  // a second post while one is pending changes nothing
      return;
    }
  }
  impl::finish(std::move(front->second), {}, true);
}

asio::awaitable<bool> signal::waitFor(std::chrono::steady_clock::duration timeout) {
  return impl::waitFor(impl_, timeout);
}

asio::awaitable<void> signal::wait() { return impl::wait(impl_); }

std::size_t signal::waiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiters.size();
}

bool signal::pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pending;
}

}  // namespace platform
