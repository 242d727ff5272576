// The edge probe monitor: every minute it asks each configured entry point
// for this registration service's own health answer over TLS under the
// public control host name, keeps 24 hours of results per entry point in
// memory and summarises them for the admin route ("/admin/api/edges").
//
// Contract:
//   - Targets, the probe function and the configuration flag are fixed at
//     construction and read without a lock; `mu_` guards the samples only
//     and is never held across an await.
//   - `run` is one task on the shared context; each cycle starts one probe
//     task per target and waits for all of them. Cancelling `run` reaches
//     each probe, but the HTTP probe ends only at its own timeout (the
//     client's exchange does not follow the caller's cancellation); a
//     result is recorded only while `stop` is not requested.
//   - `record` and `snapshot` are thread-safe; the admin route calls
//     `snapshotJSON` from its request tasks.
//   - The monitor must outlive a running `run`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/management/zellquarry_edge_probe_codec.hpp"
#include "relay/management/zellquarry_management_http.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace management {

inline constexpr std::chrono::seconds edgeProbeInterval{60};
inline constexpr std::chrono::seconds edgeProbeTimeout{10};
inline constexpr std::chrono::hours edgeProbeWindow{24};
inline constexpr std::size_t edgeProbeRecentSamples = 60;
inline constexpr std::chrono::seconds edgeProbeFirstDelayBound{10};

struct edgeProbeSample {
  std::int64_t at = 0;  // Unix milliseconds
  bool ok = false;
  std::int64_t ms = 0;  // at least 1 on success, 0 on failure
  std::string error;    // "timeout", "connect", "tls", "http" or "response"
  friend bool operator==(const edgeProbeSample&, const edgeProbeSample&) = default;
};
constexpr auto jsonFields(const edgeProbeSample*) {
  using namespace platform::json;
  using s = edgeProbeSample;
  return std::tuple{field("at", &s::at), field("ok", &s::ok), field("ms", &s::ms, omitEmpty),
                    field("error", &s::error, omitEmpty)};
}

struct edgeProbeStatus {
  std::string name;
  std::string state = "unknown";  // "unknown", "down", "unstable" or "ok"
  std::int64_t lastCheckedAt = 0, lastOkAt = 0;
  std::string lastError;
  std::int64_t lastErrorAt = 0, latencyMs = 0, medianMs = 0;
  double availability = 0;
  std::int64_t samples = 0;
  std::optional<std::vector<edgeProbeSample>> recent = std::vector<edgeProbeSample>{};  // "[]" when empty
};
constexpr auto jsonFields(const edgeProbeStatus*) {
  using namespace platform::json;
  using s = edgeProbeStatus;
  return std::tuple{field("name", &s::name),
                    field("state", &s::state),
                    field("lastCheckedAt", &s::lastCheckedAt, omitEmpty),
                    field("lastOkAt", &s::lastOkAt, omitEmpty),
                    field("lastError", &s::lastError, omitEmpty),
                    field("lastErrorAt", &s::lastErrorAt, omitEmpty),
                    field("latencyMs", &s::latencyMs, omitEmpty),
                    field("medianMs", &s::medianMs, omitEmpty),
                    field("availability", &s::availability),
                    field("samples", &s::samples),
                    field("recent", &s::recent)};
}

struct edgeProbeSnapshot {
  bool configured = false;
  bool configError = false;
  std::int64_t intervalSeconds = edgeProbeInterval.count();
  std::optional<std::vector<edgeProbeStatus>> edges = std::vector<edgeProbeStatus>{};  // "[]" when empty
};
constexpr auto jsonFields(const edgeProbeSnapshot*) {
  using namespace platform::json;
  using s = edgeProbeSnapshot;
  return std::tuple{field("configured", &s::configured), field("configError", &s::configError, omitEmpty),
                    field("intervalSeconds", &s::intervalSeconds), field("edges", &s::edges)};
}

// One probe's result: the time from just before sending to the end of
// decoding, and the failure class (empty on success).
struct edgeProbeOutcome {
  std::chrono::steady_clock::duration elapsed{};
  std::string failure;
};
using edgeProbeFunction = std::function<boost::asio::awaitable<edgeProbeOutcome>(const edgeProbeTarget&)>;

class edgeProbeMonitor final : public managementEdgeView {
 public:
  using clock = std::function<std::chrono::system_clock::time_point()>;
  using sleeper = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

  // `now` and `sleep` default to the system clock and platform::sleepFor;
  // `firstDelay` to a uniform draw in [0, 10 s).
  edgeProbeMonitor(std::vector<edgeProbeTarget> targets, bool configError, edgeProbeFunction probe, clock now = {},
                   sleeper sleep = {}, std::function<std::chrono::steady_clock::duration()> firstDelay = {});
  edgeProbeMonitor(const edgeProbeMonitor&) = delete;
  edgeProbeMonitor& operator=(const edgeProbeMonitor&) = delete;

  // At once without targets; else after the first delay one cycle, then
  // another 60 s after each cycle's slowest probe returned, until cancelled
  // or `stop` is requested.
  boost::asio::awaitable<void> run(std::stop_token stop);
  // One cycle: a probe task per target, all awaited.
  boost::asio::awaitable<void> probeAll(std::stop_token stop);
  // One sample at the clock's time; samples older than the window go.
  void record(std::string_view name, std::chrono::steady_clock::duration elapsed, std::string_view failure);
  edgeProbeSnapshot snapshot() const;
  std::string snapshotJSON() override;

  const std::vector<edgeProbeTarget>& targets() const { return targets_; }
  bool configError() const { return configError_; }

 private:
  boost::asio::awaitable<void> probeOne(const edgeProbeTarget& target, std::stop_token stop);

  const std::vector<edgeProbeTarget> targets_;
  const bool configError_;
  const edgeProbeFunction probe_;
  const clock now_;
  const sleeper sleep_;
  const std::function<std::chrono::steady_clock::duration()> firstDelay_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<edgeProbeSample>, std::less<>> samples_;  // guarded by mu_
};

// The view of a monitor, or of none: not configured, no edges.
edgeProbeSnapshot edgeProbeSnapshotOf(const edgeProbeMonitor* monitor);
std::string edgeProbeSnapshotJSON(const edgeProbeSnapshot& snapshot);

// The list file: not a link, a regular owner-only file of at most 16384
// bytes, then decodeEdgeProbeTargets. A read error is returned unchanged.
platform::result<std::vector<edgeProbeTarget>> loadEdgeProbeTargets(const std::string& path);

// None for an empty path. An unusable list or control URL logs "edge probes
// disabled: invalid private entry list or control URL" and gives a monitor
// with `configError` and no targets. `makeProbe` receives the control host.
std::shared_ptr<edgeProbeMonitor> newEdgeProbeMonitor(const std::string& path, std::string_view controlURL,
                                                      const std::function<edgeProbeFunction(const std::string&)>& makeProbe);

// The probe over the platform client: each connection goes to the target's
// address, TLS 1.2 or later with `serverName` as server name, Host and the
// name the certificate must carry; `caFile` the trust roots (empty for the
// system's); GET "/healthz"; one connection per probe, closed at its end;
// `timeout` for the whole probe.
edgeProbeFunction newEdgeHTTPProbe(boost::asio::any_io_executor executor, std::string serverName,
                                   std::string caFile, std::chrono::steady_clock::duration timeout = edgeProbeTimeout);

// The class of a failed request: "timeout", "tls" or "connect".
std::string edgeProbeFailure(const platform::error& err);

}  // namespace management
