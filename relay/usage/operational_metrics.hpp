// Control HTTP metrics: requests the control listener's own routes and the
// account-deletion endpoint answered, by fixed route label and status class,
// with the handlers' cumulative time. In memory for the process; never reset.
//
// Thread safety: `observe` and `snapshot` may be called from any thread. `mu`
// is held only while one cell is updated or the cells are copied, never while
// a handler runs, and no other lock is taken under it.
//
// Ownership: start-up builds one object and shares it between the wrappers
// and the metrics renderer; it lives as long as they do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay/platform/http/message.hpp"

namespace usage {

struct controlHTTPMetricKey {
  std::string route;        // one of the six route labels
  std::string statusClass;  // "1xx".."5xx" or "unknown"
  // Byte order of the route, then of the class: the order samples print in.
  friend auto operator<=>(const controlHTTPMetricKey&, const controlHTTPMetricKey&) = default;
};

struct controlHTTPMetricValue {
  std::uint64_t count = 0;
  double durationSeconds = 0;
  friend bool operator==(const controlHTTPMetricValue&, const controlHTTPMetricValue&) = default;
};

using controlHTTPMetricCells = std::map<controlHTTPMetricKey, controlHTTPMetricValue>;

class controlHTTPMetrics {
 public:
  controlHTTPMetrics() = default;
  controlHTTPMetrics(const controlHTTPMetrics&) = delete;
  controlHTTPMetrics& operator=(const controlHTTPMetrics&) = delete;

  // Adds one request to the cell of (route, class of statusCode).
  void observe(std::string_view route, int statusCode, std::chrono::nanoseconds duration);
  // A copy of the cells.
  controlHTTPMetricCells snapshot() const;

 private:
  mutable std::mutex mu;
  controlHTTPMetricCells requests;  // guarded by mu; at most 36 cells
};

std::shared_ptr<controlHTTPMetrics> newControlHTTPMetrics();

// An absent object observes nothing and gives no cells.
void observe(controlHTTPMetrics* metrics, std::string_view route, int statusCode, std::chrono::nanoseconds duration);
std::optional<controlHTTPMetricCells> snapshot(const controlHTTPMetrics* metrics);

// The route label of a decoded request path, compared byte for byte:
// "readiness", "health", "control", "account_deletion", "relay_events", or
// "not_found" for any other path.
std::string_view controlMetricRoute(std::string_view path);
// "%dxx" for 100..599, else "unknown".
std::string controlMetricStatusClass(int statusCode);

using monotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Serves each request through `next`, then records it in `metrics`: the
// status the handler returned (an answer it never wrote, because its client
// went away, counts as 200: it wrote neither a status nor a body), the label
// of the path and the time from before `next` to its end, long-poll waits
// included, on the monotonic clock. Handlers return one answer, so the first
// status is the one sent and no later status exists to drop. Install it only
// with a metrics object, which must outlive the handler; no clock means the
// steady clock.
platform::http::handler instrumentControlHTTP(platform::http::handler next, controlHTTPMetrics* metrics,
                                              monotonicClock clock = {});
// The same as a layer of a handler chain; none without a metrics object.
platform::http::layer controlHTTPMetricsLayer(controlHTTPMetrics* metrics, monotonicClock clock = {});

}  // namespace usage
