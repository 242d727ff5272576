/*
 * Checks event on a four-thread ioPool. set() wakes every queued waiter once, later waits pass
 * without queueing, and concurrent sets wake each waiter once. Waiters resume, posted, on their
 * own strand, cancelled waits leave the queue, and destroying the event aborts queued and late
 * waits. Each test first waits for waiting() to reach the expected count, so set() or cancellation
 * meets queued waiters rather than ones still starting.
 */
#include "relay/platform/async/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/async/timers.hpp"

namespace platform {
namespace {

using namespace asyncTest;
using namespace boost::asio::experimental::awaitable_operators;

TEST(event, setWakesEveryWaiterAndLaterWaitersPassAtOnce) {
  ioPool pool;
  event e;
  std::atomic<int> woke{0};
  // Named, so the closure outlives the coroutines that use its captures.
  auto waitThenCount = [&]() -> asio::awaitable<void> {
    co_await e.wait();
    ++woke;
  };
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 16; ++i) waiters.push_back(pool.spawn(waitThenCount()));
  // Each spawn gets its own strand, so polling the queue count is the only way to know all sixteen
  // have queued.
  ASSERT_TRUE(waitUntil([&] { return e.waiting() == 16; }));
  EXPECT_EQ(woke.load(), 0);
  EXPECT_FALSE(e.isSet());

  e.set();
  EXPECT_TRUE(e.isSet());
  for (auto& w : waiters) {
    ASSERT_TRUE(ready(w));
    w.get();
  }
  EXPECT_EQ(woke.load(), 16);
  EXPECT_EQ(e.waiting(), 0u);

  // Once set, a wait passes without queueing.
  pool.run(e.wait());
  // A second set() sees the raised flag and returns at once, leaving nothing queued.
  e.set();
  EXPECT_TRUE(e.isSet());
  EXPECT_EQ(e.waiting(), 0u);
}

TEST(event, concurrentSetsWakeEachWaiterOnce) {
  ioPool pool;
  event e;
  std::atomic<int> woke{0};
  auto waitThenCount = [&]() -> asio::awaitable<void> {
    co_await e.wait();
    ++woke;
  };
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(pool.spawn(waitThenCount()));
  ASSERT_TRUE(waitUntil([&] { return e.waiting() == 8; }));
  std::vector<std::thread> setters;
  // Eight threads race set(); only the first to take the lock finds the flag clear and takes the
  // waiters, so woke reaches 8, not 64.
  for (int i = 0; i < 8; ++i) setters.emplace_back([&] { e.set(); });
  for (auto& t : setters) t.join();
  for (auto& w : waiters) {
    ASSERT_TRUE(ready(w));
    w.get();
  }
  EXPECT_EQ(woke.load(), 8);
}

TEST(event, waiterResumesOnItsOwnStrandNeverInsideSet) {
  ioPool pool;
  event e;
  auto strand = pool.newStrand();
  std::atomic<bool> resumed{false};
  std::atomic<bool> onOwnStrand{false};
  auto body = [&]() -> asio::awaitable<void> {
    co_await e.wait();
    onOwnStrand = strand.running_in_this_thread();
    resumed = true;
  };
  auto waiter = pool.spawnOn(strand, body());
  ASSERT_TRUE(waitUntil([&] { return e.waiting() == 1; }));

  // set() from the waiter's own strand: an inline resumption would show here.
  std::promise<bool> resumedInsideSet;
  asio::post(strand, [&] {
    e.set();
    // An inline resumption would have set resumed before this read; posting keeps it false until
    // this handler gives up the strand.
    resumedInsideSet.set_value(resumed.load());
  });
  EXPECT_FALSE(resumedInsideSet.get_future().get());
  ASSERT_TRUE(ready(waiter));
  waiter.get();
  EXPECT_TRUE(onOwnStrand.load());
}

TEST(event, cancelledWaiterLeavesTheQueue) {
  ioPool pool;
  event e;

  // Losing a race against a timer.
  auto race = [&]() -> asio::awaitable<std::size_t> {
    // The 5ms timer wins, giving index 1, and the losing wait() is cancelled through its slot;
    // waiting() of zero shows it left the queue.
    auto r = co_await (e.wait() || sleepFor(5ms));
    co_return r.index();
  };
  const auto outcome = pool.run(race());
  EXPECT_EQ(outcome, 1u);
  EXPECT_EQ(e.waiting(), 0u);

  // Cancelled through its own cancellation slot.
  auto& cancel = pool.newSignal();
  auto waiter = pool.spawnCancellable(cancel, e.wait());
  ASSERT_TRUE(waitUntil([&] { return e.waiting() == 1; }));
  // Reaches the waiter through the slot that spawnCancellable bound, so wait() throws
  // operation_aborted.
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(abortedWith(waiter));
  EXPECT_EQ(e.waiting(), 0u);

  // The event still works for the others.
  auto later = pool.spawn(e.wait());
  ASSERT_TRUE(waitUntil([&] { return e.waiting() == 1; }));
  e.set();
  ASSERT_TRUE(ready(later));
  later.get();
}

TEST(event, destroyingTheEventAbortsItsWaiters) {
  ioPool pool;
  auto e = std::make_unique<event>();
  auto waiter = pool.spawn(e->wait());
  ASSERT_TRUE(waitUntil([&] { return e->waiting() == 1; }));
  // The awaitable holds its own shared_ptr to the state, so spawning it after reset() still runs
  // and ends with operation_aborted instead of touching the freed event.
  auto late = e->wait();  // not started before the event goes
  e.reset();
  EXPECT_TRUE(abortedWith(waiter));
  auto lateWaiter = pool.spawn(std::move(late));
  EXPECT_TRUE(abortedWith(lateWaiter));
}

}  // namespace
}  // namespace platform
