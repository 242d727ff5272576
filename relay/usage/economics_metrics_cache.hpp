// The current month's relay-economics report as the Prometheus text reads it:
// computed at most once per 5 minutes of the monotonic clock, so scrapes do
// not rebuild the monthly report each time.
//
// Thread safety: `snapshot` may be called from any thread. `mu` is held
// across the report computation, so a second caller waits for the first and
// then finds its report. Lock order: `mu`, then the ledger's lock inside the
// report; nothing takes them the other way round.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "relay/usage/operational_metrics.hpp"
#include "relay/usage/usage_monthly_http.hpp"
#include "relay/usage/usage_report.hpp"

namespace usage {

class usageLedger;

inline constexpr std::chrono::seconds relayEconomicsCacheLifetime{300};

class relayEconomicsMetricsCache {
 public:
  // No clock means the steady clock.
  explicit relayEconomicsMetricsCache(monotonicClock clock = {});
  relayEconomicsMetricsCache(const relayEconomicsMetricsCache&) = delete;
  relayEconomicsMetricsCache& operator=(const relayEconomicsMetricsCache&) = delete;

  // The report of `now`'s UTC month: the cached copy while it is younger
  // than 300 s, else a new computation (remembered on success; a failure
  // clears the cache, so the next call computes again). None without a
  // report function (no ledger) or when the report fails.
  std::optional<relayEconomicsReport> snapshot(const monthlyReportFunction& report,
                                               std::chrono::system_clock::time_point now);
  // The same over the ledger (or none) and the economics inputs.
  std::optional<relayEconomicsReport> snapshot(usageLedger* ledger, const relayEconomicsInputs& economics,
                                               std::chrono::system_clock::time_point now);

 private:
  const monotonicClock clock_;
  std::mutex mu;
  // guarded by mu: the last attempt's wall-clock reading (the month's source)
  // and its monotonic one (the age's).
  std::optional<std::chrono::system_clock::time_point> generatedAt;
  std::chrono::steady_clock::time_point generatedAtMonotonic;
  std::optional<relayEconomicsReport> report;  // guarded by mu
};

}  // namespace usage
