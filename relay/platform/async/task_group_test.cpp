/*
 * Exercises taskGroup under gtest on a pool from the test support. The cases cover an empty wait,
 * several tasks with two waiters followed by reuse, and cancellation reaching tasks blocked in a
 * timer or a pipe read. They also check that cancel() stays in force for later spawns, that
 * escaping exceptions are counted, and what destroying the group does. Tasks are held on an event
 * or long sleeps so that wait() starts while they still run.
 */
#include "relay/platform/async/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <array>
#include <atomic>
#include <stdexcept>
#include <string>

#include "relay/platform/async/async_test_support.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/platform/async/timers.hpp"

namespace platform {
namespace {

using namespace asyncTest;

// With no task in the map, impl::wait co_returns before queueing anything.
TEST(taskGroup, waitWithoutTasksCompletesAtOnce) {
  ioPool pool;
  taskGroup group;
  EXPECT_EQ(group.running(), 0u);
  pool.run(group.wait());
  EXPECT_EQ(group.exceptionCount(), 0u);
  EXPECT_FALSE(group.firstException());
}

TEST(taskGroup, waitCompletesWhenEveryTaskHasEnded) {
  ioPool pool;
  taskGroup group;
  event release;
  std::atomic<int> finished{0};
  // Every task blocks on release first, so all five are still in the map when both waits start.
  // Their delays of 0 to 4 ms make them end one by one, and only the fifth removal completes both
  // waiters.
  auto task = [&](int delayMs) -> asio::awaitable<void> {
    co_await release.wait();
    co_await sleepFor(std::chrono::milliseconds(delayMs));
    ++finished;
  };
  for (int i = 0; i < 5; ++i) group.spawn(pool.executor(), task(i));
  EXPECT_EQ(group.running(), 5u);

  auto firstWaiter = pool.spawn(group.wait());
  auto secondWaiter = pool.spawn(group.wait());
  EXPECT_EQ(firstWaiter.wait_for(5ms), std::future_status::timeout);
  release.set();
  ASSERT_TRUE(ready(firstWaiter));
  firstWaiter.get();
  ASSERT_TRUE(ready(secondWaiter));
  secondWaiter.get();
  EXPECT_EQ(finished.load(), 5);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(group.exceptionCount(), 0u);

  // The group can be used again afterwards.
  group.spawn(pool.executor(), task(0));
  // Nothing marks the group finished: the map is simply empty again and cancelled is still false,
  // so a new wait waits for the sixth task.
  pool.run(group.wait());
  EXPECT_EQ(finished.load(), 6);
}

TEST(taskGroup, cancelWakesATaskBlockedOnALongTimer) {
  ioPool pool;
  taskGroup group;
  std::atomic<bool> started{false};
  std::atomic<bool> aborted{false};
  auto task = [&]() -> asio::awaitable<void> {
    started = true;
    try {
      co_await sleepFor(std::chrono::hours(1));
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  };
  group.spawn(pool.executor(), task());
  ASSERT_TRUE(waitUntil([&] { return started.load(); }));
  EXPECT_FALSE(group.cancelled());
  // The timer may not be armed yet when `started` shows; cancellation reaches it either way.
  group.cancel();
  EXPECT_TRUE(group.cancelled());
  // The task catches operation_aborted itself, so nothing escapes to finished() and the count
  // stays at zero.
  pool.run(group.wait());
  EXPECT_TRUE(aborted.load());
  EXPECT_EQ(group.exceptionCount(), 0u);
}

TEST(taskGroup, cancelWakesATaskBlockedInARead) {
  ioPool pool;
  taskGroup group;
  asio::readable_pipe reader(pool.context());
  asio::writable_pipe writer(pool.context());
  asio::connect_pipe(reader, writer);
  std::atomic<bool> aborted{false};
  auto task = [&]() -> asio::awaitable<void> {
    std::array<char, 16> buffer{};
    try {
      co_await reader.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  };
  group.spawn(pool.executor(), task());
  // cancel() may run before the task starts, but its emit is posted to the task's strand behind
  // the start, so it reaches the read.
  group.cancel();
  pool.run(group.wait());
  EXPECT_TRUE(aborted.load());
}

TEST(taskGroup, abortEscapingACancelledTaskIsNotCounted) {
  ioPool pool;
  taskGroup group;
  auto task = [&]() -> asio::awaitable<void> { co_await sleepFor(std::chrono::hours(1)); };
  // Neither task catches its timer's abort, but cancelRequested is set and isAbort matches, so
  // finished() counts neither.
  group.spawn(pool.executor(), task());
  group.spawn(pool.executor(), task());
  group.cancel();
  pool.run(group.wait());
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(group.exceptionCount(), 0u);
  EXPECT_FALSE(group.firstException());
}

TEST(taskGroup, taskSpawnedAfterCancelIsCancelledAtOnce) {
  ioPool pool;
  taskGroup group;
  // With no tasks, this only sets the sticky flag; spawn reads it under the lock and posts
  // emitCancel.
  group.cancel();
  std::atomic<bool> aborted{false};
  auto task = [&]() -> asio::awaitable<void> {
    try {
      co_await sleepFor(std::chrono::hours(1));
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  };
  group.spawn(pool.executor(), task());
  pool.run(group.wait());
  EXPECT_TRUE(aborted.load());
}

TEST(taskGroup, escapingExceptionsAreCountedAndTheFirstIsKept) {
  ioPool pool;
  std::atomic<int> observed{0};
  taskGroup group([&](std::exception_ptr e) {
    if (e) ++observed;
  });
  auto failing = [&](std::string text) -> asio::awaitable<void> {
    co_await sleepFor(0ms);
    throw std::runtime_error(text);
  };
  group.spawn(pool.executor(), failing("first failure"));
  pool.run(group.wait());
  group.spawn(pool.executor(), failing("second failure"));
  // An abort that escapes without cancel() is a failure like any other.
  auto aborting = [&]() -> asio::awaitable<void> {
    co_await sleepFor(0ms);
    throw boost::system::system_error(asio::error::operation_aborted);
  };
  group.spawn(pool.executor(), aborting());
  pool.run(group.wait());

  // Counts accumulate across waits: the first failure takes exceptions from 0 to 1 and is stored,
  // while the second failure and the abort take it to 3 without replacing it.
  EXPECT_EQ(group.exceptionCount(), 3u);
  EXPECT_EQ(observed.load(), 3);
  auto first = group.firstException();
  ASSERT_TRUE(first);
  try {
    std::rethrow_exception(first);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first failure");
  }
}

TEST(taskGroup, destroyingTheGroupAbortsItsWaitersButNotItsTasks) {
  ioPool pool;
  auto group = std::make_unique<taskGroup>();
  event release;
  std::atomic<bool> finished{false};
  auto task = [&]() -> asio::awaitable<void> {
    co_await release.wait();
    finished = true;
  };
  group->spawn(pool.executor(), task());
  auto strand = pool.newStrand();
  auto waiter = pool.spawnOn(strand, group->wait());
  // Runs behind the waiter's first steps on its strand: the waiter is queued by then.
  std::promise<void> queued;
  asio::post(strand, [&] { queued.set_value(); });
  queued.get_future().get();
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  auto late = group->wait();  // not started before the group goes
  // ~taskGroup calls abortAll, which sets closed and completes the queued waiter with
  // operation_aborted; the task's handler still holds the shared state.
  group.reset();
  EXPECT_TRUE(abortedWith(waiter));
  // late holds its own shared_ptr to the state; it finds a task still in the map and closed set,
  // so it completes with operation_aborted rather than queueing.
  auto lateWaiter = pool.spawn(std::move(late));
  EXPECT_TRUE(abortedWith(lateWaiter));
  release.set();
  // The task ends after its group is gone, and finished() runs on the state its handler keeps.
  ASSERT_TRUE(waitUntil([&] { return finished.load(); }));
}

}  // namespace
}  // namespace platform
