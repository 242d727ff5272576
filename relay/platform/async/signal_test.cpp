/*
 * Checks signal on an ioPool. A post with no waiter is stored once and a second is dropped, and
 * each post wakes one waiter in queue order. Timed-out and cancelled waiters leave the queue
 * without eating a later post, and wake-ups are posted to the waiter's strand. A randomized
 * ping-pong shows no wake-up is lost to a racing timeout, and destroying the signal aborts queued
 * and late waits.
 */
#include "relay/platform/async/signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/async/timers.hpp"

namespace platform {
namespace {

using namespace asyncTest;
using namespace boost::asio::experimental::awaitable_operators;

TEST(signal, postWithoutWaiterIsKeptOnceAndSecondPostIsDropped) {
  ioPool pool;
  signal s;
  EXPECT_FALSE(s.pending());
  s.post();
  // Finds pending already true and no waiter, so it changes nothing; the single waitFor(0ms) below
  // consumes the only wake-up.
  s.post();
  EXPECT_TRUE(s.pending());
  EXPECT_TRUE(pool.run(s.waitFor(0ms)));
  EXPECT_FALSE(s.pending());
  // With nothing pending, a zero timeout returns false without queueing, while 5ms queues and then
  // expires to false.
  EXPECT_FALSE(pool.run(s.waitFor(0ms)));
  EXPECT_FALSE(pool.run(s.waitFor(5ms)));

  s.post();
  pool.run(s.wait());
  EXPECT_FALSE(s.pending());
}

TEST(signal, eachPostWakesExactlyOneWaiterInArrivalOrder) {
  ioPool pool;
  signal s;
  std::mutex mu;
  std::vector<int> order;  // guarded by mu
  auto waitThenRecord = [&](int index) -> asio::awaitable<bool> {
    const bool woken = co_await s.waitFor(hangLimit);
    std::lock_guard lock(mu);
    order.push_back(index);
    co_return woken;
  };
  constexpr int count = 6;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < count; ++i) {
    waiters.push_back(pool.spawn(waitThenRecord(i)));
    // Each spawn gets its own strand, so waiting for each to queue before the next fixes the queue
    // order.
    ASSERT_TRUE(waitUntil([&] { return s.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  for (int i = 0; i < count; ++i) {
    s.post();
    // post() takes the front waiter under the lock before returning, so the count drops at once
    // even though the waiter resumes later.
    EXPECT_EQ(s.waiting(), static_cast<std::size_t>(count - i - 1));
    ASSERT_TRUE(ready(waiters[i]));
    EXPECT_TRUE(waiters[i].get());
  }
  EXPECT_FALSE(s.pending());
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(signal, timedOutWaiterDoesNotEatALaterPost) {
  ioPool pool;
  signal s;
  EXPECT_FALSE(pool.run(s.waitFor(5ms)));
  EXPECT_EQ(s.waiting(), 0u);
  s.post();
  EXPECT_TRUE(s.pending());
  EXPECT_TRUE(pool.run(s.waitFor(0ms)));

  // A short waiter ahead of a long one times out; the next post goes to the
  // long one. One strand keeps their order: both queue before the expiry runs.
  auto strand = pool.newStrand();
  auto shortWaiter = pool.spawnOn(strand, s.waitFor(5ms));
  auto longWaiter = pool.spawnOn(strand, s.waitFor(hangLimit));
  ASSERT_TRUE(ready(shortWaiter));
  EXPECT_FALSE(shortWaiter.get());
  // Only the long waiter remains queued, so the post below goes to it instead of becoming pending.
  EXPECT_EQ(s.waiting(), 1u);
  s.post();
  ASSERT_TRUE(ready(longWaiter));
  EXPECT_TRUE(longWaiter.get());
  EXPECT_FALSE(s.pending());
}

TEST(signal, cancelledWaiterDoesNotEatALaterPost) {
  ioPool pool;
  signal s;
  auto& cancel = pool.newSignal();
  auto waiter = pool.spawnCancellable(cancel, s.waitFor(hangLimit));
  ASSERT_TRUE(waitUntil([&] { return s.waiting() == 1; }));
  // The cancelled waiter is removed from the queue, so the post below finds no waiter and is
  // stored as pending.
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(abortedWith(waiter));
  EXPECT_EQ(s.waiting(), 0u);
  s.post();
  EXPECT_TRUE(s.pending());

  // The same through `||`: the wait that lost to the timer has left.
  EXPECT_TRUE(pool.run(s.waitFor(0ms)));
  auto race = [&]() -> asio::awaitable<std::size_t> {
    // Nothing posts, so the timer wins; the cancelled wait() has left, and the next post is stored
    // rather than handed to it.
    auto r = co_await (s.wait() || sleepFor(5ms));
    co_return r.index();
  };
  EXPECT_EQ(pool.run(race()), 1u);
  EXPECT_EQ(s.waiting(), 0u);
  s.post();
  EXPECT_TRUE(s.pending());
}

TEST(signal, waiterResumesOnItsOwnStrandNeverInsidePost) {
  ioPool pool;
  signal s;
  auto strand = pool.newStrand();
  std::atomic<bool> resumed{false};
  std::atomic<bool> onOwnStrand{false};
  auto body = [&]() -> asio::awaitable<void> {
    co_await s.wait();
    onOwnStrand = strand.running_in_this_thread();
    resumed = true;
  };
  auto waiter = pool.spawnOn(strand, body());
  ASSERT_TRUE(waitUntil([&] { return s.waiting() == 1; }));
  std::promise<bool> resumedInsidePost;
  asio::post(strand, [&] {
    s.post();
    resumedInsidePost.set_value(resumed.load());
  });
  EXPECT_FALSE(resumedInsidePost.get_future().get());
  ASSERT_TRUE(ready(waiter));
  waiter.get();
  EXPECT_TRUE(onOwnStrand.load());
}

// Ping-pong between a posting thread and a waiter whose deadlines keep
// expiring around the posts: a post lost to a timed-out waiter would hang.
TEST(signal, noWakeUpIsLostWhileTimeoutsRaceThePosts) {
  ioPool pool;
  signal s;
  constexpr int rounds = 400;
  std::atomic<int> posted{0};
  std::atomic<int> seen{0};
  auto consumer = [&]() -> asio::awaitable<void> {
    std::minstd_rand random(7);
    while (seen.load() < rounds) {
      // Timeouts of 1 to 300 microseconds against posts spaced 0 to 299 apart make expiries land
      // around posts; fixed seeds repeat the sequence.
      const auto timeout = std::chrono::microseconds(1 + random() % 300);
      // seen advances only on a true result, so a wake-up swallowed by a timing-out waiter would
      // leave seen behind and stall the round.
      if (co_await s.waitFor(timeout)) seen = posted.load();
    }
  };
  auto done = pool.spawn(consumer());
  std::minstd_rand random(11);
  for (int i = 1; i <= rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    posted = i;
    s.post();
    // Waiting for the consumer to see this post keeps at most one wake-up outstanding at a time.
    ASSERT_TRUE(waitUntil([&] { return seen.load() == i; })) << "round " << i;
  }
  ASSERT_TRUE(ready(done));
  done.get();
  EXPECT_EQ(s.waiting(), 0u);
}

TEST(signal, destroyingTheSignalAbortsItsWaiters) {
  ioPool pool;
  auto s = std::make_unique<signal>();
  auto waiter = pool.spawn(s->waitFor(hangLimit));
  ASSERT_TRUE(waitUntil([&] { return s->waiting() == 1; }));
  // late already holds the shared state, so spawning it after reset() ends with operation_aborted
  // instead of touching the freed signal.
  auto late = s->wait();  // not started before the signal goes
  s.reset();
  EXPECT_TRUE(abortedWith(waiter));
  auto lateWaiter = pool.spawn(std::move(late));
  EXPECT_TRUE(abortedWith(lateWaiter));
}

}  // namespace
}  // namespace platform
