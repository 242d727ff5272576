/*
 * Drives asyncMutex through coroutines on an ioPool, checking exclusion, FIFO hand-over, the
 * bound, cancellation, tickets, tryLock and lifetime. Most tests park waiters behind a guard taken
 * with pool.run. They use waitUntil on holdersAndWaiters to be sure each waiter has queued before
 * going on, then release the lock and check results through futures. The lockOnce, lockGuard and
 * lockError helpers turn lock()'s result<guard> into a bool, a guard or an error. Race tests
 * repeat for hundreds of rounds and require the mutex to be idle after each one.
 */
#include "relay/platform/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/async/timers.hpp"

namespace platform {
namespace {

using namespace asyncTest;
using namespace boost::asio::experimental::awaitable_operators;

// Counts coroutines inside a critical section; any overlap is a broken lock.
struct exclusionProbe {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  void enter() {
    // fetch_add returns the count from before entering, so any nonzero value means another
    // coroutine is already inside.
    if (inside.fetch_add(1) != 0) ++overlaps;
  }
  void leave() { inside.fetch_sub(1); }
};

// True only when lock() succeeded and the guard owns the lock. The guard is destroyed on return,
// so the lock passes on at once.
asio::awaitable<bool> lockOnce(asyncMutex& m) {
  auto g = co_await m.lock();
  co_return g.has_value() && g->ownsLock();
}

// co_spawn cannot carry a result<> (it default-constructs its value on
// failure), so tests that run a lock() from the test thread unwrap it here.
asio::awaitable<asyncMutex::guard> lockGuard(asyncMutex& m) {
  auto g = co_await m.lock();
  if (!g) throw std::runtime_error(g.error().text());
  co_return std::move(*g);
}

// An empty error means the lock was taken. The guard is released when the coroutine ends.
asio::awaitable<error> lockError(asyncMutex& m) {
  auto g = co_await m.lock();
  co_return g ? error() : g.error();
}

TEST(asyncMutex, freeLockIsTakenAtOnceAndTheGuardReleasesIt) {
  ioPool pool;
  asyncMutex m(4);
  EXPECT_TRUE(m.idle());
  auto g = pool.run(lockGuard(m));
  EXPECT_TRUE(g.ownsLock());
  EXPECT_TRUE(static_cast<bool>(g));
  EXPECT_EQ(m.holdersAndWaiters(), 1u);
  EXPECT_FALSE(m.idle());
  g.unlock();
  EXPECT_FALSE(g.ownsLock());
  EXPECT_TRUE(m.idle());
  g.unlock();
  EXPECT_TRUE(m.idle());
  EXPECT_TRUE(pool.run(lockOnce(m)));
  EXPECT_TRUE(m.idle());
}

TEST(asyncMutex, waitersGetTheLockInArrivalOrderOneAtATime) {
  ioPool pool;
  asyncMutex m(64);
  exclusionProbe probe;
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  auto worker = [&](int index) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    if (!g) throw std::runtime_error(g.error().text());
    probe.enter();
    {
      std::lock_guard lock(mu);
      order.push_back(index);
    }
    // Holding the lock across a suspension gives other workers a chance to run, so a failure of
    // exclusion would show in the probe.
    co_await sleepFor(0ms);  // hold the lock across a suspension
    probe.leave();
  };

  auto holder = pool.run(lockGuard(m));
  constexpr int count = 32;
  std::vector<std::future<void>> workers;
  for (int i = 0; i < count; ++i) {
    workers.push_back(pool.spawn(worker(i)));
    // Each worker must be counted before the next is spawned, or spawn order would not fix queue
    // order. i + 2 is the holder plus workers 0 through i.
    ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == static_cast<std::size_t>(i + 2); }));
  }
  // Worker 0 gets the lock. Each worker's guard ends with its coroutine and passes the lock to the
  // next worker in order.
  holder.unlock();
  for (auto& w : workers) {
    ASSERT_TRUE(ready(w));
    w.get();
  }
  std::vector<int> expected(count);
  std::iota(expected.begin(), expected.end(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(probe.overlaps.load(), 0);
  EXPECT_TRUE(m.idle());
}

TEST(asyncMutex, lockBeyondTheBoundIsRefusedAtOnce) {
  ioPool pool;
  asyncMutex m(3);
  auto holder = pool.run(lockGuard(m));
  auto first = pool.spawn(lockOnce(m));
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 2; }));
  auto second = pool.spawn(lockOnce(m));
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 3; }));

  // With bound 3, the holder and two waiters fill the mutex, so this lock() fails without queuing.
  const auto refused = pool.run(lockError(m));
  EXPECT_TRUE(refused.is(errAsyncMutexQueueFull));
  EXPECT_EQ(refused.text(), "lock queue full");
  // A wrapped refusal still matches errAsyncMutexQueueFull under is().
  const auto wrapped = wrap(refused, "account operation queue full");
  EXPECT_TRUE(wrapped.is(errAsyncMutexQueueFull));
  // join() is refused by the same bound check as lock().
  auto joined = m.join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is(errAsyncMutexQueueFull));
  EXPECT_EQ(m.holdersAndWaiters(), 3u);  // the refusals left nothing behind

  holder.unlock();
  ASSERT_TRUE(ready(first));
  EXPECT_TRUE(first.get());
  ASSERT_TRUE(ready(second));
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(m.idle());
}

TEST(asyncMutex, cancelledWaiterLeavesAndTheNextGetsTheLock) {
  ioPool pool;
  asyncMutex m(8);
  auto holder = pool.run(lockGuard(m));
  auto& cancel = pool.newSignal();
  auto leaving = pool.spawnCancellable(cancel, lockOnce(m));
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 2; }));
  auto staying = pool.spawn(lockOnce(m));
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 3; }));

  // Terminal cancellation makes the queued waiter abandon its record, so the count drops from 3 to
  // 2 while the holder keeps the lock.
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(abortedWith(leaving));
  EXPECT_EQ(m.holdersAndWaiters(), 2u);
  // Cancelling another waiter frees nothing, so staying must still be waiting.
  EXPECT_EQ(staying.wait_for(0s), std::future_status::timeout);

  holder.unlock();
  ASSERT_TRUE(ready(staying));
  EXPECT_TRUE(staying.get());
  EXPECT_TRUE(m.idle());
}

TEST(asyncMutex, waiterThatLosesARaceAgainstATimerLeaves) {
  ioPool pool;
  asyncMutex m(8);
  auto holder = pool.run(lockGuard(m));
  auto race = [&]() -> asio::awaitable<std::size_t> {
    // The holder never releases, so the 5 ms timer wins. The || operator cancels the losing
    // lock(), which leaves the queue. That gives index 1 and a count of 1.
    auto r = co_await (m.lock() || sleepFor(5ms));
    co_return r.index();
  };
  EXPECT_EQ(pool.run(race()), 1u);
  EXPECT_EQ(m.holdersAndWaiters(), 1u);
  holder.unlock();
  EXPECT_TRUE(m.idle());
  EXPECT_TRUE(pool.run(lockOnce(m)));
}

TEST(asyncMutex, coroutineAlreadyCancelledTakesNothing) {
  ioPool pool;
  asyncMutex m(4);
  auto& cancel = pool.newSignal();
  std::atomic<bool> pastSleep{false};
  auto body = [&]() -> asio::awaitable<bool> {
    // Turning off throw_if_cancelled lets the body keep running after the emit, so lock() is
    // reached with the cancellation already recorded.
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      co_await sleepFor(hangLimit);
    } catch (const boost::system::system_error&) {
    }
    pastSleep = true;
    try {
      (void)co_await m.lock();
    } catch (const boost::system::system_error& e) {
      // lock() throws operation_aborted from its own cancellation check before joining, so nothing
      // is taken and the mutex stays idle.
      co_return e.code() == asio::error::operation_aborted;
    }
    co_return false;
  };
  auto f = pool.spawnCancellable(cancel, body());
  // Repeated until the sleep is woken: an emit before the timer is armed is not seen by it.
  ASSERT_TRUE(waitUntil([&] {
    cancel.emit(asio::cancellation_type::terminal);
    return pastSleep.load();
  }));
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(m.idle());
}

// The holder releases while the waiter's timer fires: whichever wins, the
// lock is held by at most one and is free once both have finished.
TEST(asyncMutex, handOverRacingATimerNeverLeaksTheLock) {
  ioPool pool;
  asyncMutex m(8);
  exclusionProbe probe;
  std::atomic<int> acquired{0};
  std::atomic<int> gaveUp{0};
  auto holder = [&](std::chrono::microseconds hold) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    if (!g) throw std::runtime_error(g.error().text());
    probe.enter();
    co_await sleepFor(hold);
    probe.leave();
  };
  auto impatient = [&](std::chrono::microseconds patience) -> asio::awaitable<void> {
    auto r = co_await (m.lock() || sleepFor(patience));
    if (r.index() == 1) {
      ++gaveUp;
      co_return;
    }
    auto& g = std::get<0>(r);
    if (!g) throw std::runtime_error(g.error().text());
    probe.enter();
    ++acquired;
    probe.leave();
  };
  std::minstd_rand random(3);
  constexpr int rounds = 300;
  for (int i = 0; i < rounds; ++i) {
    // Hold and patience times below 200 microseconds let the release and the timer land in either
    // order. Seed 3 keeps the runs repeatable.
    auto h = pool.spawn(holder(std::chrono::microseconds(random() % 200)));
    auto w = pool.spawn(impatient(std::chrono::microseconds(random() % 200)));
    ASSERT_TRUE(ready(h));
    h.get();
    ASSERT_TRUE(ready(w));
    w.get();
    // Idle after every round shows that a lock delivered to a waiter that lost the race was
    // released by its discarded guard.
    ASSERT_TRUE(m.idle()) << "round " << i;
  }
  // Each round ends in exactly one of the two outcomes.
  EXPECT_EQ(acquired.load() + gaveUp.load(), rounds);
  EXPECT_EQ(probe.overlaps.load(), 0);
  // A final successful lock() confirms nothing is left held.
  EXPECT_TRUE(pool.run(lockError(m)).ok());
}

// The holder releases on one thread while the waiter is cancelled on another.
TEST(asyncMutex, handOverRacingACancellationNeverLeaksTheLock) {
  ioPool pool;
  asyncMutex m(8);
  int acquired = 0;
  int aborted = 0;
  constexpr int rounds = 300;
  for (int i = 0; i < rounds; ++i) {
    auto holder = pool.run(lockGuard(m));
    auto& cancel = pool.newSignal();
    auto waiter = pool.spawnCancellable(cancel, lockOnce(m));
    ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 2; }));
    // unlock() on another thread races the emit on this one. The waiter must either get the guard
    // or be aborted, and the lock must be free afterwards.
    std::thread releaser([&] { holder.unlock(); });
    cancel.emit(asio::cancellation_type::terminal);
    releaser.join();
    ASSERT_TRUE(ready(waiter));
    try {
      if (waiter.get()) ++acquired;
    } catch (const boost::system::system_error& e) {
      ASSERT_EQ(e.code(), asio::error::operation_aborted);
      ++aborted;
    }
    ASSERT_TRUE(m.idle()) << "round " << i;
  }
  EXPECT_EQ(acquired + aborted, rounds);
  EXPECT_TRUE(pool.run(lockError(m)).ok());
}

TEST(asyncMutex, guardMovedOutOfItsScopeKeepsTheLock) {
  ioPool pool;
  asyncMutex m(4);
  auto take = [&]() -> asio::awaitable<asyncMutex::guard> {
    auto r = co_await m.lock();
    if (!r) throw std::runtime_error(r.error().text());
    co_return std::move(*r);
  };
  asyncMutex::guard outer;
  EXPECT_FALSE(outer.ownsLock());
  {
    auto inner = pool.run(take());
    EXPECT_TRUE(inner.ownsLock());
    // Move assignment first releases whatever outer held, which is nothing here, then takes
    // inner's owner.
    outer = std::move(inner);
    EXPECT_FALSE(inner.ownsLock());
  }
  EXPECT_TRUE(outer.ownsLock());
  EXPECT_EQ(m.holdersAndWaiters(), 1u);

  auto next = pool.spawn(lockOnce(m));
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 2; }));
  // Move construction transfers ownership, leaving outer empty.
  asyncMutex::guard moved(std::move(outer));
  outer = asyncMutex::guard();  // assigning to a moved-from guard releases nothing
  EXPECT_EQ(next.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(m.holdersAndWaiters(), 2u);

  moved = asyncMutex::guard();  // releases the lock it held
  ASSERT_TRUE(ready(next));
  EXPECT_TRUE(next.get());
  EXPECT_TRUE(m.idle());
}

TEST(asyncMutex, lockHandedToAWaiterThatDiscardsItIsReleased) {
  ioPool pool;
  asyncMutex m(4);
  auto holder = pool.run(lockGuard(m));
  // The result, and with it the guard, is dropped as soon as the lock is delivered. Its
  // destruction must pass the lock on to after.
  auto discard = [&]() -> asio::awaitable<void> { (void)co_await m.lock(); };
  auto discarding = pool.spawn(discard());
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 2; }));
  auto after = pool.spawn(lockOnce(m));
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 3; }));
  holder.unlock();
  ASSERT_TRUE(ready(discarding));
  discarding.get();
  ASSERT_TRUE(ready(after));
  EXPECT_TRUE(after.get());
  EXPECT_TRUE(m.idle());
}

TEST(asyncMutex, waiterResumesOnItsOwnStrandNeverInsideUnlock) {
  ioPool pool;
  asyncMutex m(4);
  auto holder = pool.run(lockGuard(m));
  auto strand = pool.newStrand();
  std::atomic<bool> resumed{false};
  std::atomic<bool> onOwnStrand{false};
  auto body = [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    // Checked right after resuming: the waiter must run on the strand it was spawned on.
    onOwnStrand = strand.running_in_this_thread() && g.has_value();
    resumed = true;
  };
  auto waiter = pool.spawnOn(strand, body());
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 2; }));
  std::promise<bool> resumedInsideUnlock;
  // unlock() runs on the waiter's own strand. If resumed is still false when unlock() returns,
  // completion was posted rather than run inline.
  asio::post(strand, [&] {
    holder.unlock();
    resumedInsideUnlock.set_value(resumed.load());
  });
  EXPECT_FALSE(resumedInsideUnlock.get_future().get());
  ASSERT_TRUE(ready(waiter));
  waiter.get();
  EXPECT_TRUE(onOwnStrand.load());
  EXPECT_TRUE(m.idle());
}

TEST(asyncMutex, joinedTicketsHoldTheirPlaceUntilUsedOrDropped) {
  ioPool pool;
  asyncMutex m(4);
  // Bound 4: first is granted the free lock, second queues as an empty record, and third is a real
  // waiter, making the count 3.
  auto first = m.join();  // free: granted at once
  ASSERT_TRUE(first.has_value());
  auto second = m.join();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(m.holdersAndWaiters(), 2u);
  auto third = pool.spawn(lockOnce(m));
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 3; }));

  { auto unused = std::move(*first); }  // a granted ticket dropped unused passes the lock on
  // The drop handed the lock to second's unawaited record, so the count is the granted second plus
  // third.
  EXPECT_EQ(m.holdersAndWaiters(), 2u);
  // second was already granted by that hand-over, so acquire() completes at once without queuing.
  auto g = pool.run(std::move(*second).acquire());
  EXPECT_TRUE(g.ownsLock());
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  g.unlock();
  ASSERT_TRUE(ready(third));
  EXPECT_TRUE(third.get());
  EXPECT_TRUE(m.idle());

  auto holding = m.join();
  ASSERT_TRUE(holding.has_value());
  auto queued = m.join();
  ASSERT_TRUE(queued.has_value());
  { auto unused = std::move(*queued); }  // a queued ticket dropped unused leaves
  EXPECT_EQ(m.holdersAndWaiters(), 1u);
  auto alsoQueued = m.join();
  ASSERT_TRUE(alsoQueued.has_value());
  { auto neverAwaited = std::move(*alsoQueued).acquire(); }  // the awaitable owned the ticket
  // Destroying the unawaited awaitable destroyed its coroutine frame and the ticket inside it,
  // which gave the place back.
  EXPECT_EQ(m.holdersAndWaiters(), 1u);
  { auto unused = std::move(*holding); }
  // Dropping the granted holding ticket with an empty queue frees the lock.
  EXPECT_TRUE(m.idle());
}

TEST(asyncMutex, tryLockTakesOnlyAFreeLockAndNeverOvertakesAWaiter) {
  ioPool pool;
  asyncMutex m(4);
  auto g = m.tryLock();
  ASSERT_TRUE(g && g->ownsLock());
  EXPECT_FALSE(m.tryLock()) << "held";
  auto waiter = pool.spawn(lockOnce(m));
  ASSERT_TRUE(waitUntil([&] { return m.holdersAndWaiters() == 2; }));
  g->unlock();  // handed to the waiter, not freed
  ASSERT_TRUE(ready(waiter));
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(m.idle());

  auto ticket = m.join();  // a joined ticket holds the free lock
  ASSERT_TRUE(ticket.has_value());
  // A granted ticket counts as held, so tryLock fails.
  EXPECT_FALSE(m.tryLock());
  { auto unused = std::move(*ticket); }
  // The temporary guard is destroyed at the end of the statement, so the mutex is idle again.
  EXPECT_TRUE(m.tryLock().has_value());
  EXPECT_TRUE(m.idle()) << "the guard above was released";
  EXPECT_FALSE(asyncMutex(0).tryLock()) << "a mutex that refuses everybody";
}

TEST(asyncMutex, holdersAndWaitersOutliveTheMutexObject) {
  ioPool pool;
  auto m = std::make_unique<asyncMutex>(4);
  auto holder = pool.run(lockGuard(*m));
  auto waiter = pool.spawn(lockOnce(*m));
  ASSERT_TRUE(waitUntil([&] { return m->holdersAndWaiters() == 2; }));
  // lock() only builds the awaitable. Its body has not run, but it holds the shared state rather
  // than the mutex object.
  auto late = m->lock();  // not started before the mutex object goes
  m.reset();
  // Hand-over still works after the asyncMutex is destroyed, because the guard and the queued
  // waiter keep the state alive.
  holder.unlock();
  ASSERT_TRUE(ready(waiter));
  EXPECT_TRUE(waiter.get());
  auto discardLate = [](asio::awaitable<result<asyncMutex::guard>> lock) -> asio::awaitable<bool> {
    auto g = co_await std::move(lock);
    co_return g.has_value() && g->ownsLock();
  };
  // The late lock runs now on the orphaned state. Nobody holds or queues, so it takes the lock at
  // once and releases it on return.
  EXPECT_TRUE(pool.run(discardLate(std::move(late))));
}

}  // namespace
}  // namespace platform
