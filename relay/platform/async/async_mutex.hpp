// asyncMutex: a lock for coroutines with a bounded FIFO queue of waiters.
//
// One holder at a time. lock() takes the lock at once when it is free and
// nobody queues, otherwise it queues; the lock passes from each holder
// directly to the longest waiter, so a newcomer never overtakes a waiter. When
// the holder and the waiters would exceed `maximumHoldersAndWaiters`, lock()
// fails at once with errAsyncMutexQueueFull and nothing is held.
//
// A queued waiter gives up when its coroutine is cancelled (its operation's
// cancellation slot: the request ended, or it lost a `||` race against a
// timer): it leaves the queue and lock() throws
// boost::system::system_error(operation_aborted), the usual awaitable
// behaviour. A coroutine already cancelled when it calls lock() gets the same
// exception and takes nothing. The lock is delivered inside the completion as
// a guard, so a lock handed over at the very moment its waiter is cancelled
// is never lost: a result nobody takes is destroyed, and that unlocks.
//
// Every member is safe to call from any thread. A waiter resumes on its own
// executor, posted, never inside the unlocking call stack or under the
// mutex's internal lock. Guards and tickets keep the shared state alive, so
// they may outlive the asyncMutex: destroying it changes nothing for them,
// and the lock keeps passing along the queue until its last user is gone.
//
// Per-key tables of mutexes. lock() runs only when it is awaited, so a table
// that drops idle entries under its own std::mutex must join the queue while
// it still holds that mutex: call join() (synchronous) there, release the
// table's mutex, then co_await the ticket's acquire(). After the guard is
// released (or acquire() threw), take the table's mutex again and erase the
// entry when idle(). holdersAndWaiters() counts granted tickets and tickets
// still queued, so an entry somebody has joined never looks idle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "relay/platform/error.hpp"

namespace platform {

// lock() would exceed the holders-and-waiters bound. Callers wrap it with
// their own text.
extern const error errAsyncMutexQueueFull;  // "lock queue full"

class asyncMutex {
  struct impl;

 public:
  // Ownership of the lock. Movable, not copyable; the destructor or unlock()
  // hands the lock to the next waiter. An empty guard (default-constructed or
  // moved from) holds nothing.
  class guard {
   public:
    guard() = default;
    guard(guard&& other) noexcept = default;
    guard& operator=(guard&& other) noexcept;
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    ~guard();

    // Releases early; a second call does nothing.
    void unlock();
    bool ownsLock() const { return owner_ != nullptr; }
    explicit operator bool() const { return ownsLock(); }

   private:
    friend struct impl;
    explicit guard(std::shared_ptr<impl> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<impl> owner_;
  };

  // A place in the queue taken synchronously by join(). It counts as a
  // waiter (or as the holder, when the lock was free) until acquire() turns
  // it into a guard; destroying an unused ticket gives the place (or the
  // lock) back.
  class ticket {
   public:
    ticket(ticket&& other) noexcept;
    ticket& operator=(ticket&& other) noexcept;
    ticket(const ticket&) = delete;
    ticket& operator=(const ticket&) = delete;
    ~ticket();

    // Waits for the lock. The returned awaitable owns the ticket from this
    // call on (dropping it unawaited gives the place back). Completes at once
    // when the lock was already granted to the ticket. Throws
    // system_error(operation_aborted) when the waiting coroutine is cancelled;
    // the ticket's place is then given up.
    boost::asio::awaitable<guard> acquire() &&;

   private:
    friend class asyncMutex;
    friend struct impl;
    ticket(std::shared_ptr<impl> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    static boost::asio::awaitable<guard> acquireTicket(ticket held);
    void giveUp();
    std::shared_ptr<impl> owner_;
    std::uint64_t id_ = 0;  // 0: empty or consumed
  };

  // `maximumHoldersAndWaiters` counts the holder too (64 allows 63 waiters);
  // 0 refuses everybody.
  explicit asyncMutex(std::size_t maximumHoldersAndWaiters);
  ~asyncMutex();
  asyncMutex(const asyncMutex&) = delete;
  asyncMutex& operator=(const asyncMutex&) = delete;

  boost::asio::awaitable<result<guard>> lock();

  // Joins the queue now, without suspending; fails with errAsyncMutexQueueFull.
  result<ticket> join();

  // The lock now, when it is free and nobody queues; otherwise nothing.
  std::optional<guard> tryLock();

  // The holder (0 or 1) plus every waiter, joined tickets included.
  std::size_t holdersAndWaiters() const;
  bool idle() const { return holdersAndWaiters() == 0; }

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace platform
