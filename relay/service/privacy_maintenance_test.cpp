/*
 * Exercises startPrivacyMaintenance and runPrivacyMaintenance with counting actions and intervals
 * of a few milliseconds. The tests check that a first-run failure comes back unchanged, that ticks
 * continue until stop or parent stop, that a runner failure is posted once and wrapped, that a
 * failure which follows a stop is not posted, and that runs never overlap. postedErrors records
 * what the poster receives and lets a test block until n errors have arrived. eventually polls a
 * condition, because the runner thread gives no other signal, and the timing checks compare run
 * counts across sleeps rather than expecting exact counts.
 */
#include "relay/service/privacy_maintenance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace service {
namespace {

using namespace std::chrono_literals;

const platform::error errJob = platform::namedError("job failed");

// Collects what the runner posts to the service-error queue.
struct postedErrors {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::error> values;  // guarded by mu

  serviceErrorPoster poster() {
    return [this](platform::error e) {
      std::lock_guard<std::mutex> lock(mu);
      values.push_back(std::move(e));
      cv.notify_all();
    };
  }
  // Returns false if fewer than n errors have arrived once limit passes; the predicate form
  // rechecks the count after every wakeup, spurious ones included.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return values.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return values.size();
  }
};

// Returns true as soon as p holds; it returns false only once the deadline has passed with p still
// false, so a check may land about a millisecond late.
template <class P>
bool eventually(P p, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// With a 1 ms interval, a runner would have run many times during the 30 ms sleep, so runs staying
// at 1 with nothing posted shows that none started.
TEST(PrivacyMaintenance, FirstRunFailureIsReturnedAndNoRunnerStarts) {
  std::atomic<int> runs{0};
  postedErrors posted;
  auto started = startPrivacyMaintenance({}, posted.poster(), [&](std::stop_token) {
    ++runs;
    return errJob;
  }, 1ms);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().is(errJob));
  EXPECT_EQ(started.error().text(), "job failed");  // returned as it came, not wrapped
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(posted.size(), 0u);
}

// EXPECT_GE right after start holds because the first run finishes on the caller's thread before
// the runner exists; once stop() has joined the thread, the count must not grow.
TEST(PrivacyMaintenance, RunsAtOnceThenOnEveryTickUntilStopped) {
  std::atomic<int> runs{0};
  postedErrors posted;
  auto started = startPrivacyMaintenance({}, posted.poster(), [&](std::stop_token) {
    ++runs;
    return platform::error{};
  }, 5ms);
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(runs.load(), 1);
  EXPECT_TRUE(eventually([&] { return runs.load() >= 4; }));
  (*started)->stop();
  const int atStop = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), atStop);
  (*started)->stop();  // idempotent
  EXPECT_EQ(posted.size(), 0u);
}

// The third run fails, so the runner posts once and ends; runs stays at 3 through the later sleep.
TEST(PrivacyMaintenance, FirstRunnerFailureIsPostedWrappedOnceAndEndsTheRunner) {
  std::atomic<int> runs{0};
  postedErrors posted;
  auto started = startPrivacyMaintenance({}, posted.poster(), [&](std::stop_token) {
    return ++runs >= 3 ? errJob : platform::error{};
  }, 2ms);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(posted.waitFor(1, 5s));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 3);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted.values[0].text(), "privacy maintenance failed: job failed");
  // is() still finds errJob beneath the added prefix.
  EXPECT_TRUE(posted.values[0].is(errJob));
  (*started)->stop();
}

// The second run, on the runner thread, blocks until stop is requested and then fails; because
// stop came first, the poster must receive nothing.
TEST(PrivacyMaintenance, FailureAfterStopIsNotPosted) {
  std::atomic<int> runs{0};
  std::atomic<bool> inRunner{false};
  postedErrors posted;
  auto started = startPrivacyMaintenance({}, posted.poster(), [&](std::stop_token stop) {
    if (++runs == 1) return platform::error{};
    inRunner = true;
    // A job that notices the stop and gives up with an error.
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return errJob;
  }, 2ms);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(eventually([&] { return inRunner.load(); }));
  (*started)->stop();
  EXPECT_EQ(posted.size(), 0u);
}

// The first 20 ms sleep lets a run that was under way at parent stop finish; only after that must
// the count stay fixed.
TEST(PrivacyMaintenance, ParentStopEndsTheRunner) {
  std::stop_source parent;
  std::atomic<int> runs{0};
  postedErrors posted;
  auto started = startPrivacyMaintenance(parent.get_token(), posted.poster(), [&](std::stop_token) {
    ++runs;
    return platform::error{};
  }, 2ms);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(eventually([&] { return runs.load() >= 2; }));
  parent.request_stop();
  std::this_thread::sleep_for(20ms);
  const int after = runs.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after);
  (*started)->stop();
}

// Calls the loop directly on a plain thread, with each run taking 40 ms against a 2 ms interval;
// most holds the peak number of runs active at once. For example, after 200 ms elapsed the test
// allows at most 7 runs.
TEST(PrivacyMaintenance, RunsNeverOverlapAndMissedTicksCollapse) {
  std::atomic<int> active{0}, most{0}, runs{0};
  std::stop_source stop;
  std::thread runner([&] {
    runPrivacyMaintenance(stop.get_token(), 2ms, [&](std::stop_token) {
      const int now = ++active;
      most = std::max(most.load(), now);
      ++runs;
      std::this_thread::sleep_for(40ms);  // twenty ticks pass meanwhile
      --active;
      return platform::error{};
    });
  });
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return runs.load() >= 4; }));
  stop.request_stop();
  runner.join();
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(most.load(), 1);
  // One run per 40 ms at most (plus the one in progress): the missed ticks
  // did not queue up a run each.
  EXPECT_LE(runs.load(), elapsed / 40ms + 2);
}

// The token is default and never stops, so the loop ends only because run 2 fails; it returns
// errJob without the runner's prefix.
TEST(PrivacyMaintenance, LoopReturnsTheActionsErrorUnwrapped) {
  std::atomic<int> runs{0};
  platform::error err = runPrivacyMaintenance({}, 1ms, [&](std::stop_token) {
    return ++runs == 2 ? errJob : platform::error{};
  });
  EXPECT_EQ(err.text(), "job failed");
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace service
