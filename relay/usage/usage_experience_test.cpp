/*
 * Tests the session-experience helpers through snapshotOf, which repeats the ledger's sequence:
 * compute the window start, select records and copy their samples, then summarise the copy. All
 * times are relative to a fixed now, and measured() builds each controller report. The cases cover
 * the window boundary, sessions that end in the future, unmeasured or relay records, cohort
 * filtering, counts and percentiles, and windows that are not positive or that overflow.
 */
#include "relay/usage/usage_experience.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace usage {
namespace {

using std::chrono::milliseconds;
using clockPoint = std::chrono::system_clock::time_point;

constexpr std::int64_t nowMs = 1706000000000;
const clockPoint now{milliseconds(nowMs)};
constexpr std::chrono::system_clock::duration day = std::chrono::hours(24);
// The same 24 hours as `day`, in milliseconds, for building end times.
constexpr std::int64_t dayMs = 86400000;

// A first frame of 0 yields a "failed" result and any other value yields "completed"; experience
// is always marked measured.
usageLedgerEvent measured(std::int64_t endedAt, std::uint64_t firstFrame, std::string cohort = "") {
  usageLedgerEvent e;
  e.version = 1;
  e.eventID = std::string(64, 'e');
  e.source = "clientSessionReport";
  e.accountKey = std::string(64, 'a');
  e.endedAtMilliseconds = static_cast<std::uint64_t>(endedAt);
  e.result = firstFrame ? "completed" : "failed";
  e.experienceMeasured = true;
  e.firstFrameMilliseconds = firstFrame;
  e.rolloutCohort = std::move(cohort);
  return e;
}

// What the ledger does: select and copy, then summarise the copy.
sessionExperienceSnapshot snapshotOf(const std::vector<usageLedgerEvent>& events,
                                     std::chrono::system_clock::duration window, std::string_view cohort = "") {
  auto start = sessionExperienceWindowStart(now, window);
  // A window that is not positive has no start, so the snapshot keeps every figure at zero.
  if (!start) return {};
  std::vector<sessionExperienceSample> samples;
  for (const auto& e : events)
    if (sessionExperienceSelects(e, *start, cohort)) samples.push_back(sessionExperienceSampleOf(e));
  return summarizeSessionExperience(samples);
}

TEST(SessionExperience, SelectsMeasuredClientRecordsOfTheWindow) {
  usageLedgerEvent unmeasured = measured(nowMs - 10, 0);
  unmeasured.experienceMeasured = false;
  unmeasured.result = "completed";
  usageLedgerEvent relay = measured(nowMs - 10, 0);
  relay.source = "relayDataPlane";
  relay.result.clear();
  relay.experienceMeasured = false;
  struct testCase {
    const char* name;
    usageLedgerEvent event;
    std::string_view cohort;
    bool selected;
  };
  const testCase cases[] = {
      {"ended exactly at the window start", measured(nowMs - dayMs, 10), "", true},
      {"one millisecond before it", measured(nowMs - dayMs - 1, 10), "", false},
      {"ended after now", measured(nowMs + 60000, 10), "", true},
      {"experience not measured", unmeasured, "", false},
      {"relay record", relay, "", false},
      {"no cohort, every cohort", measured(nowMs, 10), "", true},
      {"no cohort, named cohort", measured(nowMs, 10), "included", false},
      {"same cohort", measured(nowMs, 10, "included"), "included", true},
      {"other cohort", measured(nowMs, 10, "excluded"), "included", false},
      {"any cohort, every cohort", measured(nowMs, 10, "excluded"), "", true},
  };
  for (const auto& c : cases) {
    auto s = snapshotOf({c.event}, day, c.cohort);
    EXPECT_EQ(s.measuredSessions, c.selected ? 1u : 0u) << c.name;
  }
}

TEST(SessionExperience, CountsAndPercentiles) {
  std::vector<usageLedgerEvent> events;
  // A failed session without a first frame: measured and failed, no value.
  events.push_back(measured(nowMs - 1, 0));
  // The first frames are 100 to 1000 ms. p50 takes index ceil(5)-1 = 4, which is 500, and p95
  // takes index 9, which is 1000.
  for (std::uint64_t i = 1; i <= 10; ++i) events.push_back(measured(nowMs - 2, i * 100));
  // Three attempts, two of which recovered.
  events[1].recoveryAttemptCount = 3;
  events[1].recoveryDurationsMilliseconds = {400, 50};
  events[2].recoveryAttemptCount = 1;
  events[2].recoveryDurationsMilliseconds = {900};
  const sessionExperienceSnapshot s = snapshotOf(events, day);
  sessionExperienceSnapshot want;
  want.measuredSessions = 11;
  want.successfulConnections = 10;
  want.failedConnections = 1;
  want.firstFrameP50Milliseconds = 500;
  want.firstFrameP95Milliseconds = 1000;
  want.recoveryAttempts = 4;
  want.successfulRecoveries = 3;
  // The sorted durations are 50, 400 and 900. p50 takes index ceil(1.5)-1 = 1 and p95 takes index
  // ceil(2.85)-1 = 2.
  want.recoveryP50Milliseconds = 400;  // of 50, 400, 900
  want.recoveryP95Milliseconds = 900;
  EXPECT_EQ(s, want);
}

TEST(SessionExperience, CohortsSplitTheSessions) {
  const std::vector<usageLedgerEvent> events{measured(nowMs, 100), measured(nowMs, 200, "included"),
                                             measured(nowMs, 300, "excluded")};
  struct testCase {
    std::string_view cohort;
    std::uint64_t sessions;
    double p50;
  };
  // With no cohort, all three sessions count and p50 is the middle of 100, 200 and 300.
  const testCase cases[] = {{"", 3, 200}, {"included", 1, 200}, {"excluded", 1, 300}};
  for (const auto& c : cases) {
    auto s = snapshotOf(events, day, c.cohort);
    EXPECT_EQ(s.measuredSessions, c.sessions) << c.cohort;
    EXPECT_EQ(s.firstFrameP50Milliseconds, c.p50) << c.cohort;
  }
}

TEST(SessionExperience, WindowThatIsNotPositiveGivesZeros) {
  const std::vector<usageLedgerEvent> events{measured(nowMs, 100), measured(nowMs + 5, 0)};
  for (auto window : {std::chrono::system_clock::duration::zero(), -day}) {
    EXPECT_FALSE(sessionExperienceWindowStart(now, window));
    EXPECT_EQ(snapshotOf(events, window), sessionExperienceSnapshot{});
  }
  // A window longer than the time since the epoch reaches every record.
  auto start = sessionExperienceWindowStart(now, std::chrono::system_clock::duration::max());
  ASSERT_TRUE(start);
  EXPECT_LT(*start, 0);
  EXPECT_EQ(snapshotOf(events, std::chrono::system_clock::duration::max()).measuredSessions, 2u);
  EXPECT_EQ(sessionExperienceWindowStart(now, std::chrono::hours(24 * 7)), nowMs - 7 * dayMs);
}

}  // namespace
}  // namespace usage
