#include "relay/service/control_rate_limiter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace service {
namespace {

using namespace std::chrono_literals;
using timePoint = controlRateLimiter::timePoint;

// A fixed wall-clock origin far from the epoch, so "the clock went back" tests
// stay after it.
const timePoint origin = timePoint{} + std::chrono::hours(24 * 365 * 50);

TEST(ControlRateLimiter, NewKeyStartsFullAndLeavesCapacityMinusOne) {
  controlRateLimiter limiter(60, 20);
  EXPECT_TRUE(limiter.allow("198.51.100.7", origin));
  EXPECT_EQ(limiter.tokens("198.51.100.7"), 59.0);
  EXPECT_EQ(limiter.tokens("198.51.100.8"), std::nullopt);
}

TEST(ControlRateLimiter, FractionalRateRefillsOneTokenPerTwelveSeconds) {
  controlRateLimiter limiter(6, 1.0 / 12);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limiter.allow("acct", origin)) << i;
  EXPECT_FALSE(limiter.allow("acct", origin));
  EXPECT_FALSE(limiter.allow("acct", origin + 11s));
  EXPECT_TRUE(limiter.allow("acct", origin + 12s));  // 11 s of refill was kept: 11/12 + 1/12 = 1
  EXPECT_FALSE(limiter.allow("acct", origin + 12s));
}

TEST(ControlRateLimiter, ElapsedCountsNanoseconds) {
  controlRateLimiter limiter(1, 2);  // one token every 500 ms
  EXPECT_TRUE(limiter.allow("k", origin));
  EXPECT_FALSE(limiter.allow("k", origin + 499ms));
  EXPECT_TRUE(limiter.allow("k", origin + 499ms + 500us + 500us));
}

TEST(ControlRateLimiter, RefillNeverExceedsCapacity) {
  controlRateLimiter limiter(3, 100);
  EXPECT_TRUE(limiter.allow("k", origin));
  EXPECT_TRUE(limiter.allow("k", origin + 500s));  // pruning interval passed, key still recent
  EXPECT_EQ(limiter.tokens("k"), 2.0);
}

TEST(ControlRateLimiter, RefusedRequestsKeepTheKeyAlive) {
  controlRateLimiter limiter(1, 0);  // never refills: every retry is refused
  EXPECT_TRUE(limiter.allow("busy", origin));
  EXPECT_TRUE(limiter.allow("idle", origin));
  // The busy key retries every 5 minutes; each refusal is a sighting.
  for (auto t = 300s; t <= 1200s; t += 300s) EXPECT_FALSE(limiter.allow("busy", origin + t));
  EXPECT_EQ(limiter.size(), 1u);  // "idle" was pruned after 600 s, "busy" never
  EXPECT_FALSE(limiter.allow("busy", origin + 1201s));
  // An untouched key that was pruned starts full again.
  EXPECT_TRUE(limiter.allow("idle", origin + 1201s));
}

TEST(ControlRateLimiter, PrunesOnlyAfterRetentionAndInterval) {
  struct testCase {
    std::string name;
    std::chrono::seconds lastSeenAgo;  // how long before the probe "old" was seen
    std::chrono::seconds probeAfterPrune;  // time since the previous pruning pass
    bool pruned;
  };
  const testCase cases[] = {
      {"retention exactly reached", 600s, 60s, true},
      {"just inside retention", 599s, 60s, false},
      {"interval not yet reached", 600s, 59s, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    controlRateLimiter limiter(5, 1);
    const timePoint probe = origin + 10000s;
    const timePoint lastPass = probe - tc.probeAfterPrune;
    EXPECT_TRUE(limiter.allow("old", probe - tc.lastSeenAgo));  // first call: pass at this time
    EXPECT_TRUE(limiter.allow("pass", lastPass));  // forces a pass at lastPass (>= 60 s later)
    ASSERT_EQ(limiter.size(), 2u);
    EXPECT_TRUE(limiter.allow("new", probe));
    EXPECT_EQ(limiter.tokens("old").has_value(), !tc.pruned);
  }
}

TEST(ControlRateLimiter, FullLimiterRefusesNewKeysButServesKnownOnes) {
  controlRateLimiter limiter(2, 1);
  for (std::size_t i = 0; i < controlMaximumRateBuckets; ++i)
    ASSERT_TRUE(limiter.allow("peer-" + std::to_string(i), origin));
  EXPECT_EQ(limiter.size(), controlMaximumRateBuckets);
  EXPECT_FALSE(limiter.allow("stranger", origin + 1s));
  EXPECT_EQ(limiter.tokens("stranger"), std::nullopt);  // nothing stored for it
  EXPECT_TRUE(limiter.allow("peer-0", origin + 1s));
  EXPECT_TRUE(limiter.allow("peer-9999", origin + 1s));
  EXPECT_EQ(limiter.size(), controlMaximumRateBuckets);
  // Once the buckets are idle long enough, the full limiter prunes at once.
  EXPECT_TRUE(limiter.allow("stranger", origin + 601s));
  EXPECT_EQ(limiter.size(), 1u);
}

TEST(ControlRateLimiter, ClockGoingBackAddsNoTokensAndPrunes) {
  controlRateLimiter limiter(2, 1);
  EXPECT_TRUE(limiter.allow("k", origin + 1000s));
  EXPECT_TRUE(limiter.allow("other", origin + 1000s));
  EXPECT_TRUE(limiter.allow("k", origin + 1000s));
  EXPECT_EQ(limiter.tokens("k"), 0.0);
  // The clock jumps back 500 s: no refill, and updatedAt moves back with it.
  EXPECT_FALSE(limiter.allow("k", origin + 500s));
  EXPECT_EQ(limiter.tokens("k"), 0.0);
  // One second after the new (earlier) time refills one token.
  EXPECT_TRUE(limiter.allow("k", origin + 501s));
  // A pass ran when the clock went back: nothing lay 600 s before it, so both stay.
  EXPECT_EQ(limiter.size(), 2u);
}

TEST(ControlRateLimiter, ClockGoingBackTriggersPruningPass) {
  controlRateLimiter limiter(2, 1);
  EXPECT_TRUE(limiter.allow("old", origin));
  EXPECT_TRUE(limiter.allow("recent", origin + 2000s));  // pass at +2000 s removes "old"
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_TRUE(limiter.allow("a", origin + 2010s));
  // Back to +1300 s: the going-back rule runs a pass, but "a" and "recent" lie
  // after the new time, so they stay.
  EXPECT_TRUE(limiter.allow("b", origin + 1300s));
  EXPECT_EQ(limiter.size(), 3u);
  // Forward again to +2620 s: 60 s since the last pass (at +1300 s) have passed;
  // "recent" (+2000 s) and "a" (+2010 s) are 620 s and 610 s old; "b" (+1300 s) too.
  EXPECT_TRUE(limiter.allow("c", origin + 2620s));
  EXPECT_EQ(limiter.size(), 1u);
}

}  // namespace
}  // namespace service

namespace service {
namespace {

// The maintenance pass: only idle buckets go, and a reading before the last
// pass or below 1 Unix millisecond does nothing at all.
TEST(ControlRateLimiter, MaintenancePrunesIdleBucketsAndRefusesBadReadings) {
  const timePoint epoch{};
  controlRateLimiter limiter(12, 1);
  EXPECT_TRUE(limiter.allow("old", origin));
  EXPECT_TRUE(limiter.allow("recent", origin + 500s));

  EXPECT_FALSE(limiter.pruneIdle(epoch));
  EXPECT_FALSE(limiter.pruneIdle(epoch + std::chrono::microseconds(999)));
  EXPECT_EQ(limiter.size(), 2u);

  EXPECT_TRUE(limiter.pruneIdle(origin + 599s));  // 599 s idle stays
  EXPECT_EQ(limiter.size(), 2u);
  EXPECT_TRUE(limiter.pruneIdle(origin + 600s));  // 600 s idle goes
  EXPECT_EQ(limiter.tokens("old"), std::nullopt);
  EXPECT_EQ(limiter.tokens("recent"), 11.0);

  // A reading before the last pass makes no pass.
  EXPECT_FALSE(limiter.pruneIdle(origin + 599s));
  EXPECT_EQ(limiter.size(), 1u);
  EXPECT_TRUE(limiter.pruneIdle(origin + 1100s));
  EXPECT_EQ(limiter.size(), 0u);
}

}  // namespace
}  // namespace service
