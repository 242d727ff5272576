/*
 * Holds one relay-economics report and rebuilds it through a report function once the last attempt
 * is 300 s old on the injected monotonic clock. The wall-clock time only picks the month. The
 * ledger overload wraps the ledger's monthly report in such a function and shares the same cache.
 */
#include "relay/usage/economics_metrics_cache.hpp"

#include "relay/usage/usage_ledger.hpp"

namespace usage {

relayEconomicsMetricsCache::relayEconomicsMetricsCache(monotonicClock clock)
    : clock_(clock ? std::move(clock) : monotonicClock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<relayEconomicsReport> relayEconomicsMetricsCache::snapshot(const monthlyReportFunction& build,
                                                                         std::chrono::system_clock::time_point now) {
  if (!build) return std::nullopt;
  std::lock_guard lock(mu);
  const auto monotonicNow = clock_();
  // A clock reading before the last attempt counts as fresh.
  if (report && generatedAt && monotonicNow - generatedAtMonotonic < relayEconomicsCacheLifetime) return report;
  auto built = build(usageMonthOf(now));
  // Both readings are stamped even when the build fails.
  generatedAt = now;
  generatedAtMonotonic = monotonicNow;
  if (!built) {
    report.reset();
    return std::nullopt;
  }
  report = built->economics;
  return report;
}

std::optional<relayEconomicsReport> relayEconomicsMetricsCache::snapshot(usageLedger* ledger,
                                                                         const relayEconomicsInputs& economics,
                                                                         std::chrono::system_clock::time_point now) {
  if (!ledger) return std::nullopt;
  // Capturing `economics` by reference holds up because the function runs inside this call and is
  // not kept.
  return snapshot([ledger, &economics](std::string_view month) { return ledger->monthlyReport(month, economics); },
                  now);
}

}  // namespace usage
