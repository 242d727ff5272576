#include "relay/platform/async/async_mutex.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "relay/platform/async/waiter_queue.hpp"
#include "relay/platform/adaptive_mutex.hpp"

namespace platform {

namespace asio = boost::asio;
using boost::system::error_code;

const error errAsyncMutexQueueFull = namedError("lock queue full");

struct asyncMutex::impl final : asyncDetail::abandonable, std::enable_shared_from_this<impl> {
  using lockWaiter = asyncDetail::waiter<guard>;

  explicit impl(std::size_t bound) : bound(bound) {}

  const std::size_t bound;
  mutable platform::adaptiveMutex mu;
  // The lock is taken, by a guard or by a granted ticket. Guarded by mu.
  bool held = false;
  // The ticket that holds the lock but has not turned it into a guard yet
  // (0: none). Guarded by mu.
  std::uint64_t grantedTicket = 0;
  // Waiters in arrival order; an empty record is a joined ticket nobody awaits
  // yet. Guarded by mu.
  asyncDetail::waiterQueue<std::optional<lockWaiter>> queue;

  std::size_t holdersAndWaitersLocked() const { return (held ? 1 : 0) + queue.size(); }

  result<ticket> join() {
    std::lock_guard lock(mu);
    if (holdersAndWaitersLocked() >= bound) return errAsyncMutexQueueFull;
    const std::uint64_t id = queue.newId();
    if (!held) {
      held = true;
      grantedTicket = id;
    } else {
      queue.insert(id, std::nullopt);
    }
    return ticket(shared_from_this(), id);
  }

  std::optional<guard> tryLock() {
    std::lock_guard lock(mu);
    if (held || !queue.empty() || bound == 0) return std::nullopt;
    held = true;
    return guard(shared_from_this());
  }

  // Passes the lock to the longest waiter, or frees it. Returns the waiter to
  // complete once mu is released.
  std::optional<lockWaiter> handOverLocked() {
    auto front = queue.takeFront();
    if (!front) {
      held = false;
      return std::nullopt;
    }
    if (!front->second) {  // a joined ticket not awaited yet keeps it until acquire()
      grantedTicket = front->first;
      return std::nullopt;
    }
    return std::move(front->second);
  }

  void deliver(std::optional<lockWaiter> next) {
    if (next) std::move(*next).complete({}, guard(shared_from_this()));
  }

  void unlock() {
    std::optional<lockWaiter> next;
    {
      std::lock_guard lock(mu);
      next = handOverLocked();
    }
    deliver(std::move(next));
  }

  void abandon(std::uint64_t id) override {
    std::optional<lockWaiter> gone;
    {
      std::lock_guard lock(mu);
      auto* record = queue.find(id);
      if (!record || !*record) return;
      gone = queue.take(id).value();
    }
    std::move(*gone).complete(asio::error::operation_aborted, guard());
  }

  // A ticket dropped without acquire(): give back its place, or the lock.
  void giveUp(std::uint64_t id) {
    std::optional<lockWaiter> next;
    std::optional<std::optional<lockWaiter>> record;
    {
      std::lock_guard lock(mu);
      if (grantedTicket == id) {
        grantedTicket = 0;
        next = handOverLocked();
      } else {
        record = queue.take(id);
      }
    }
    deliver(std::move(next));
  }

  asio::awaitable<guard> acquire(std::uint64_t id);

  // Takes the state by value: a lock() coroutine that starts late does not
  // depend on the asyncMutex object still being there.
  static asio::awaitable<result<guard>> lock(std::shared_ptr<impl> self);
};

asio::awaitable<asyncMutex::guard> asyncMutex::impl::acquire(std::uint64_t id) {
  auto self = shared_from_this();
  bool granted = false;
  {
    std::lock_guard lock(mu);
    if (grantedTicket == id) {
      grantedTicket = 0;
      granted = true;
    }
  }
  if (granted) co_return guard(self);
  // Built in a statement of its own: GCC 12 destroys an initiation object
  // created inside a co_await operand twice.
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(error_code, guard)>(
      [self, id](auto handler) {
        lockWaiter w(std::move(handler));
        auto slot = w.slot();
        std::unique_lock lock(self->mu);
        if (self->grantedTicket == id) {  // granted since the check above
          self->grantedTicket = 0;
          lock.unlock();
          std::move(w).complete({}, guard(self));
          return;
        }
        auto* record = self->queue.find(id);
        if (!record) {  // cannot happen: only this coroutine removes a ticket's place
          lock.unlock();
          std::move(w).complete(asio::error::operation_aborted, guard());
          return;
        }
        *record = std::move(w);
        asyncDetail::watchCancellation(slot, self, id);
      },
      asio::use_awaitable);
  guard g = co_await std::move(wait);
  co_return g;
}

// guard

asyncMutex::guard& asyncMutex::guard::operator=(guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

asyncMutex::guard::~guard() { unlock(); }

void asyncMutex::guard::unlock() {
  if (auto owner = std::move(owner_)) owner->unlock();
}

// ticket

asyncMutex::ticket::ticket(ticket&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

asyncMutex::ticket& asyncMutex::ticket::operator=(ticket&& other) noexcept {
  if (this != &other) {
    giveUp();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

asyncMutex::ticket::~ticket() { giveUp(); }

void asyncMutex::ticket::giveUp() {
  if (id_ != 0 && owner_) owner_->giveUp(std::exchange(id_, 0));
  owner_.reset();
}

asio::awaitable<asyncMutex::guard> asyncMutex::ticket::acquire() && {
  return acquireTicket(std::move(*this));
}

// `held` lives in the coroutine frame for the whole wait, so a wait that ends
// without a guard (cancelled before it began, aborted, or never awaited)
// gives the ticket's place back.
asio::awaitable<asyncMutex::guard> asyncMutex::ticket::acquireTicket(ticket held) {
  auto owner = held.owner_;
  const auto id = held.id_;
  if (!owner || id == 0) throw boost::system::system_error(asio::error::invalid_argument);
  guard g = co_await owner->acquire(id);
  held.id_ = 0;  // consumed: the place became the lock
  held.owner_.reset();
  co_return g;
}

// asyncMutex

asyncMutex::asyncMutex(std::size_t maximumHoldersAndWaiters)
    : impl_(std::make_shared<impl>(maximumHoldersAndWaiters)) {}

asyncMutex::~asyncMutex() = default;

result<asyncMutex::ticket> asyncMutex::join() { return impl_->join(); }
std::optional<asyncMutex::guard> asyncMutex::tryLock() { return impl_->tryLock(); }

asio::awaitable<result<asyncMutex::guard>> asyncMutex::lock() { return impl::lock(impl_); }

asio::awaitable<result<asyncMutex::guard>> asyncMutex::impl::lock(std::shared_ptr<impl> self) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  auto joined = self->join();
  if (!joined) co_return joined.error();
  guard g = co_await std::move(*joined).acquire();
  co_return g;
}

std::size_t asyncMutex::holdersAndWaiters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->holdersAndWaitersLocked();
}

}  // namespace platform
