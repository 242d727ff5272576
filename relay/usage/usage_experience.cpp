/*
 * Turns ledger records into session-experience figures in three separate steps.
 * sessionExperienceWindowStart gives the inclusive lower bound on end time.
 * sessionExperienceSelects and sessionExperienceSampleOf choose the records and copy what each one
 * needs. summarizeSessionExperience then counts connections and recoveries and takes nearest-rank
 * p50 and p95 through distribution.
 */
#include "relay/usage/usage_experience.hpp"

#include <limits>

#include "relay/usage/usage_report.hpp"

namespace usage {

std::optional<std::int64_t> sessionExperienceWindowStart(std::chrono::system_clock::time_point now,
                                                         std::chrono::system_clock::duration length) {
  if (length <= std::chrono::system_clock::duration::zero()) return std::nullopt;
  std::chrono::system_clock::rep start = 0;
  // A window reaching before the clock's range starts at its beginning.
  if (__builtin_sub_overflow(now.time_since_epoch().count(), length.count(), &start))
    return std::numeric_limits<std::int64_t>::min();
  return unixMilliseconds(std::chrono::system_clock::time_point(std::chrono::system_clock::duration(start)));
}

bool sessionExperienceSelects(const usageLedgerEvent& e, std::int64_t windowStartMilliseconds,
                              std::string_view cohort) {
  if (e.source != usageSourceClientSessionReport || !e.experienceMeasured) return false;
  // End times are unsigned, so a start of zero or below would wrap when cast; such a start
  // therefore selects every end time.
  if (windowStartMilliseconds > 0 && e.endedAtMilliseconds < static_cast<std::uint64_t>(windowStartMilliseconds))
    return false;
  return cohort.empty() || e.rolloutCohort == cohort;
}

sessionExperienceSample sessionExperienceSampleOf(const usageLedgerEvent& e) {
  return {e.firstFrameMilliseconds, e.recoveryAttemptCount, e.recoveryDurationsMilliseconds};
}

sessionExperienceSnapshot summarizeSessionExperience(std::span<const sessionExperienceSample> samples) {
  sessionExperienceSnapshot s;
  std::vector<double> firstFrames, recoveries;
  for (const sessionExperienceSample& sample : samples) {
    ++s.measuredSessions;
    // A first-frame time of zero counts as a failed connection and adds no value to the
    // first-frame distribution.
    if (sample.firstFrameMilliseconds > 0) {
      ++s.successfulConnections;
      firstFrames.push_back(static_cast<double>(sample.firstFrameMilliseconds));
    } else {
      ++s.failedConnections;
    }
    s.recoveryAttempts += sample.recoveryAttemptCount;
    // Each recorded duration is one successful recovery, while the attempt counts are added on
    // their own, so attempts can exceed successes.
    s.successfulRecoveries += sample.recoveryDurationsMilliseconds.size();
    for (std::uint64_t d : sample.recoveryDurationsMilliseconds) recoveries.push_back(static_cast<double>(d));
  }
  const usageDistribution frames = distribution(firstFrames);
  const usageDistribution recovered = distribution(recoveries);
  s.firstFrameP50Milliseconds = frames.p50;
  s.firstFrameP95Milliseconds = frames.p95;
  s.recoveryP50Milliseconds = recovered.p50;
  s.recoveryP95Milliseconds = recovered.p95;
  return s;
}

}  // namespace usage
