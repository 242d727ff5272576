// Session-experience statistics: how the controller-reported sessions that
// ended within a recent window connected and recovered. Only
// "clientSessionReport" records that carry experience figures count.
//
// Plain computation without state or locks. The ledger's
// `sessionExperienceSnapshotForCohort` walks its end-time index from the
// window start under its lock, copies the selected records' samples
// (`sessionExperienceSelects`, `sessionExperienceSampleOf`), releases the lock
// and summarises the copy (`summarizeSessionExperience`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "relay/usage/usage_record.hpp"

namespace usage {

// The nine figures, in their documented order. Not serialised.
struct sessionExperienceSnapshot {
  std::uint64_t measuredSessions = 0;       // selected records
  std::uint64_t successfulConnections = 0;  // selected records with a first frame
  std::uint64_t failedConnections = 0;      // selected records without one
  double firstFrameP50Milliseconds = 0;
  double firstFrameP95Milliseconds = 0;
  std::uint64_t recoveryAttempts = 0;      // sum of recoveryAttemptCount
  std::uint64_t successfulRecoveries = 0;  // number of recovery durations
  double recoveryP50Milliseconds = 0;
  double recoveryP95Milliseconds = 0;

  friend bool operator==(const sessionExperienceSnapshot&, const sessionExperienceSnapshot&) = default;
};

// The first end time (Unix milliseconds, inclusive) of the window of `length`
// ending at `now`; none when the length is not positive (every figure is then
// 0). Records that end after `now` count too, so the window has no upper end.
std::optional<std::int64_t> sessionExperienceWindowStart(std::chrono::system_clock::time_point now,
                                                         std::chrono::system_clock::duration length);

// Whether `event` counts in a window starting at `windowStartMilliseconds`:
// a "clientSessionReport" with experience measured, ended at or after the
// start and, when `cohort` is not empty, of exactly that rollout cohort.
bool sessionExperienceSelects(const usageLedgerEvent& event, std::int64_t windowStartMilliseconds,
                              std::string_view cohort);

// What the statistics need of one selected record.
struct sessionExperienceSample {
  std::uint64_t firstFrameMilliseconds = 0;
  std::uint16_t recoveryAttemptCount = 0;
  std::vector<std::uint64_t> recoveryDurationsMilliseconds;
};
sessionExperienceSample sessionExperienceSampleOf(const usageLedgerEvent& event);

sessionExperienceSnapshot summarizeSessionExperience(std::span<const sessionExperienceSample> samples);

}  // namespace usage
