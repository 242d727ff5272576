#include "relay/platform/adaptive_mutex.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(adaptiveMutex, excludesAndHandsOverUnderContention) {
  adaptiveMutex mu;
  long counter = 0;  // guarded by mu; lost updates would show as a short count
  int inside = 0, overlaps = 0;
  constexpr int threads = 8, rounds = 20000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard lock(mu);
        if (++inside != 1) ++overlaps;
        ++counter;
        // Now and then a holder outlasts the spinning, so waiters sleep and
        // are woken.
        if (i % 4096 == t) std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(counter, long{threads} * rounds);
  EXPECT_EQ(overlaps, 0);
}

TEST(adaptiveMutex, tryLockTakesOnlyAFreeLock) {
  adaptiveMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::thread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace platform
