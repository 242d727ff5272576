/*
 * Drives the economics cache with a report source that counts its computations and a hand-set
 * monotonic clock. The cases check that freshness follows only the monotonic clock, the month
 * follows each call's wall time, failures are not remembered, and concurrent callers share one
 * computation.
 */
#include "relay/usage/economics_metrics_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usage {
namespace {

using clockPoint = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;
// The last millisecond of a UTC month: adding 1 ms moves the month, as the months asserted below
// show.
const clockPoint now{milliseconds(1709251199999)};  // 2024-02-29T23:59:59.999Z

// A report source that counts its computations and fails while told to.
struct countingLedger {
  std::atomic<int> computed{0};
  std::atomic<bool> fail{false};
  std::mutex mu;
  std::vector<std::string> months;  // guarded by mu
  // A delay before each computation, which keeps the first caller inside the cache's lock while
  // others arrive.
  std::chrono::milliseconds takes{0};

  monthlyReportFunction function() {
    return [this](std::string_view month) -> platform::result<monthlyUsageReport> {
      if (takes.count()) std::this_thread::sleep_for(takes);
      const int n = ++computed;
      {
        std::lock_guard lock(mu);
        months.emplace_back(month);
      }
      if (fail) return platform::error::fromErrno(EIO);
      monthlyUsageReport r;
      r.monthUTC = std::string(month);
      // Using the computation's number as the value lets each case tell which computation a
      // returned report came from.
      r.economics.p50RelayCostToRevenuePercent = n;  // tells the computations apart
      return r;
    };
  }
};

struct manualMonotonic {
  std::atomic<std::int64_t> ms{1000000};
  monotonicClock fn() {
    return [this] { return std::chrono::steady_clock::time_point(milliseconds(ms.load())); };
  }
};

TEST(RelayEconomicsMetricsCache, ComputesOncePerFiveMinutesOfTheMonotonicClock) {
  countingLedger ledger;
  manualMonotonic mono;
  relayEconomicsMetricsCache cache(mono.fn());
  auto first = cache.snapshot(ledger.function(), now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->p50RelayCostToRevenuePercent, 1);
  // 299999 ms is 1 ms short of the 300 s lifetime, so the report is still fresh.
  mono.ms += 299999;
  // The wall clock plays no part in freshness, only in the month.
  EXPECT_EQ(cache.snapshot(ledger.function(), now + std::chrono::hours(48))->p50RelayCostToRevenuePercent, 1);
  EXPECT_EQ(ledger.computed, 1);
  mono.ms += 1;  // 300 s: computed again, for the month of this call's `now`
  EXPECT_EQ(cache.snapshot(ledger.function(), now + milliseconds(1))->p50RelayCostToRevenuePercent, 2);
  EXPECT_EQ(ledger.computed, 2);
  // The clock now reads 4999 ms before the last attempt, giving a negative age.
  mono.ms -= 5000;  // a reading before the last attempt counts as fresh
  EXPECT_EQ(cache.snapshot(ledger.function(), now)->p50RelayCostToRevenuePercent, 2);
  // Only two computations ran, and the second used the month of now + 1 ms.
  EXPECT_EQ(ledger.months, (std::vector<std::string>{"2024-02", "2024-03"}));
}

TEST(RelayEconomicsMetricsCache, AFailureClearsTheReportAndTheNextCallComputes) {
  countingLedger ledger;
  manualMonotonic mono;
  relayEconomicsMetricsCache cache(mono.fn());
  ASSERT_TRUE(cache.snapshot(ledger.function(), now));
  mono.ms += 300000;
  ledger.fail = true;
  EXPECT_FALSE(cache.snapshot(ledger.function(), now));
  // The second failure is the third computation.
  EXPECT_FALSE(cache.snapshot(ledger.function(), now));  // not remembered: tried again at once
  EXPECT_EQ(ledger.computed, 3);
  ledger.fail = false;
  auto again = cache.snapshot(ledger.function(), now);
  ASSERT_TRUE(again);
  // The fourth computation's number shows a new report, not the first one.
  EXPECT_EQ(again->p50RelayCostToRevenuePercent, 4);
  EXPECT_EQ(ledger.computed, 4);
}

TEST(RelayEconomicsMetricsCache, WithoutLedgerNothingIsComputed) {
  relayEconomicsMetricsCache cache;
  EXPECT_FALSE(cache.snapshot(monthlyReportFunction{}, now));
  EXPECT_FALSE(cache.snapshot(static_cast<usageLedger*>(nullptr), relayEconomicsInputs{}, now));
}

// The default steady clock is used. The 100 ms build runs under the cache's lock, so the other
// three threads wait, then find a fresh report numbered 1.
TEST(RelayEconomicsMetricsCache, ConcurrentScrapesComputeOnce) {
  countingLedger ledger;
  ledger.takes = milliseconds(100);
  relayEconomicsMetricsCache cache;
  std::vector<std::thread> scrapes;
  std::atomic<int> served{0};
  for (int i = 0; i < 4; ++i)
    scrapes.emplace_back([&] {
      if (auto r = cache.snapshot(ledger.function(), now); r && r->p50RelayCostToRevenuePercent == 1) ++served;
    });
  for (auto& t : scrapes) t.join();
  EXPECT_EQ(ledger.computed, 1);
  EXPECT_EQ(served, 4);
}

}  // namespace
}  // namespace usage
