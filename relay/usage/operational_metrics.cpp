/*
 * Counts control HTTP requests into cells keyed by route label and status class, adding up each
 * handler's time. The wrapper reads a monotonic clock around the next handler and records one
 * observation per request. The layer form adds it to a handler chain. The free functions accept a
 * null object, so callers without metrics need no checks.
 */
#include "relay/usage/operational_metrics.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "relay/service/control_http_helpers.hpp"

namespace usage {

void controlHTTPMetrics::observe(std::string_view route, int statusCode, std::chrono::nanoseconds duration) {
  // The key's strings are built before the lock, so mu covers only the map update.
  controlHTTPMetricKey key{std::string(route), controlMetricStatusClass(statusCode)};
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // Whole seconds and leftover nanoseconds are converted apart: 2 s plus 500000000 ns gives 2 +
  // 0.5 = 2.5.
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;
  std::lock_guard lock(mu);
  // operator[] creates a zeroed cell on a key's first use.
  controlHTTPMetricValue& cell = requests[std::move(key)];
  ++cell.count;
  cell.durationSeconds += seconds;
}

controlHTTPMetricCells controlHTTPMetrics::snapshot() const {
  std::lock_guard lock(mu);
  return requests;
}

std::shared_ptr<controlHTTPMetrics> newControlHTTPMetrics() { return std::make_shared<controlHTTPMetrics>(); }

void observe(controlHTTPMetrics* metrics, std::string_view route, int statusCode, std::chrono::nanoseconds duration) {
  if (metrics) metrics->observe(route, statusCode, duration);
}

std::optional<controlHTTPMetricCells> snapshot(const controlHTTPMetrics* metrics) {
  if (!metrics) return std::nullopt;
  return metrics->snapshot();
}

std::string_view controlMetricRoute(std::string_view path) {
  // Compared whole and byte for byte: a trailing slash, other case, longer path or query string
  // all fall to "not_found".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> routes{{
      {"/readyz", "readiness"},
      {"/healthz", "health"},
      {"/v2/control", "control"},
      {"/v1/account-deletion", "account_deletion"},
      {"/internal/v1/relay-events", "relay_events"},
  }};
  for (const auto& [p, label] : routes)
    if (path == p) return label;
  return "not_found";
}

std::string controlMetricStatusClass(int statusCode) {
  if (statusCode < 100 || statusCode > 599) return "unknown";
  // Integer division picks the hundred: 429 / 100 = 4, giving "4xx".
  return fmt::format("{}xx", statusCode / 100);
}

platform::http::handler instrumentControlHTTP(platform::http::handler next, controlHTTPMetrics* metrics,
                                              monotonicClock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return [next = std::move(next), metrics, clock = std::move(clock)](
             platform::http::request& req) -> boost::asio::awaitable<platform::http::response> {
    const auto start = clock();
    platform::http::response w = co_await next(req);
    // An answer the handler never wrote is recorded as 200.
    const int status = service::unanswered(w) ? 200 : w.status;
    // The label comes from req.path(); the tests show it has no query and its escapes decoded.
    observe(metrics, controlMetricRoute(req.path()), status,
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - start));
    co_return w;
  };
}

platform::http::layer controlHTTPMetricsLayer(controlHTTPMetrics* metrics, monotonicClock clock) {
  // An empty layer lets start-up leave the wrapper out when there is no metrics object.
  if (!metrics) return nullptr;
  return [metrics, clock = std::move(clock)](platform::http::handler next) {
    return instrumentControlHTTP(std::move(next), metrics, clock);
  };
}

}  // namespace usage
