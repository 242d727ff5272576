// The locked halves of the monthly report and the experience statistics:
// what they copy out of the ledger while its lock is held. The ledger's
// `monthlyReport` and `sessionExperienceSnapshotForCohort` use them; the
// report benchmark times them alone to show how long a report holds the lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "relay/usage/usage_experience.hpp"
#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_report.hpp"

namespace usage {

// The figures of every retained record that ended within `month`, in end-time
// order. The caller holds `ledger.lockLedger()`.
monthlyUsageCopy copyMonthFiguresLocked(const usageLedger& ledger, const usageMonth& month);

// The samples of the records `sessionExperienceSelects` picks from the
// window starting at `windowStartMilliseconds`. The caller holds the lock.
std::vector<sessionExperienceSample> copyExperienceSamplesLocked(const usageLedger& ledger,
                                                                 std::int64_t windowStartMilliseconds,
                                                                 std::string_view cohort);

}  // namespace usage
