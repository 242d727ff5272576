// The ledger's report and statistics calls: the lock is held only to expire
// (reports), to copy what the window holds through the end-time index and to
// read the retained count; grouping, sorting and economics run on the copy.
#include "relay/usage/usage_ledger_reports.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace usage {

namespace {

std::uint64_t indexBound(std::int64_t milliseconds) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, milliseconds));
}

}  // namespace

monthlyUsageCopy copyMonthFiguresLocked(const usageLedger& ledger, const usageMonth& month) {
  monthlyUsageCopy figures;
  ledger.forEachEndedLocked(indexBound(month.startMilliseconds), indexBound(month.endMilliseconds),
                            [&](const usageLedgerEvent& e) { figures.add(e); });
  return figures;
}

std::vector<sessionExperienceSample> copyExperienceSamplesLocked(const usageLedger& ledger,
                                                                 std::int64_t windowStartMilliseconds,
                                                                 std::string_view cohort) {
  std::vector<sessionExperienceSample> samples;
  // Records that end after now count too: the window is open above.
  ledger.forEachEndedLocked(indexBound(windowStartMilliseconds), std::numeric_limits<std::uint64_t>::max(),
                            [&](const usageLedgerEvent& e) {
                              if (sessionExperienceSelects(e, windowStartMilliseconds, cohort))
                                samples.push_back(sessionExperienceSampleOf(e));
                            });
  return samples;
}

platform::result<monthlyUsageReport> usageLedger::monthlyReport(std::string_view month,
                                                                const relayEconomicsInputs& inputs) {
  auto interval = parseUsageMonth(month);
  if (!interval) return interval.error();
  if (platform::error err = validateRelayEconomicsInputs(inputs)) return err;

  monthlyLedgerState state;
  monthlyUsageCopy figures;
  {
    auto lock = lockLedger();
    const std::int64_t now = nowMilliseconds();
    // A failure here has been counted as a write error already.
    if (platform::error err = dailyExpiryLocked(now)) return err;
    state.generatedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(now));
    figures = copyMonthFiguresLocked(*this, *interval);
    state.retainedEvents = static_cast<std::int64_t>(retainedEventCountLocked());
    state.retention = retention();
  }
  state.duplicateEvents = duplicateEvents();
  state.writeErrors = writeErrors();
  return buildMonthlyUsageReport(std::string(month), state, inputs, figures);
}

usage::sessionExperienceSnapshot usageLedger::sessionExperienceSnapshotForCohort(
    std::chrono::system_clock::time_point now, std::chrono::milliseconds window, std::string_view cohort) {
  auto start = sessionExperienceWindowStart(now, window);
  if (!start) return {};
  std::vector<sessionExperienceSample> samples;
  {
    auto lock = lockLedger();
    samples = copyExperienceSamplesLocked(*this, *start, cohort);
  }
  return summarizeSessionExperience(samples);
}

usage::sessionExperienceSnapshot usageLedger::sessionExperienceSnapshot(std::chrono::system_clock::time_point now,
                                                                       std::chrono::milliseconds window) {
  return sessionExperienceSnapshotForCohort(now, window, "");
}

}  // namespace usage
