// The loopback metrics listener: plain HTTP for the operator, bound to a
// loopback address only, with three read-only routes inside the security
// headers:
//
//   GET /metrics              the node's relay usage summary as JSON
//   GET /metrics/prometheus   the Prometheus text
//   GET /usage/monthly        the monthly usage and relay-economics report
//
// GET routes also answer HEAD; another method on these paths gets 405, any
// other path 404. Requests may run in parallel; the server keeps no state
// besides its economics cache.
//
// Life cycle as platform::http::server's: newRelayMetricsServer -> listen
// (optional) -> serve -> shutdown. The usage registry, the ledger and every
// source must outlive the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>

#include "relay/platform/error.hpp"
#include "relay/platform/http/server.hpp"
#include "relay/platform/json.hpp"
#include "relay/usage/economics_metrics_cache.hpp"
#include "relay/usage/operational_sources.hpp"
#include "relay/usage/usage_ledger.hpp"
#include "relay/usage/usage_report.hpp"

namespace relayplane {
class relayUsageRegistry;
}

namespace usage {

extern const platform::error errRelayMetricsUsageRequired;  // "relay usage registry required"
extern const platform::error errRelayMetricsAddress;        // "invalid metrics listen address"
extern const platform::error errRelayMetricsLoopback;       // "relay metrics may listen only on loopback"

inline constexpr std::string_view prometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// The address the listener binds for a checked metrics address: "localhost"
// (any letter case) as 127.0.0.1 itself, never through the resolver, so what
// is bound is what was checked; a loopback literal as written. Errors, in
// this order: errRelayMetricsAddress when it is no host and port pair,
// errRelayMetricsLoopback for an empty host, any name but "localhost" (never
// resolved), a zoned or a non-loopback address. The port is not examined.
platform::result<std::string> relayMetricsBindAddress(std::string_view address);

struct relayMetricsClocks {
  usageClock wall;             // none: the system clock
  monotonicClock monotonic;    // none: the steady clock
};

class relayMetricsServer {
 public:
  relayMetricsServer(const relayMetricsServer&) = delete;
  relayMetricsServer& operator=(const relayMetricsServer&) = delete;

  // The address the listener binds ("127.0.0.1:<port>" for "localhost").
  const std::string& bindAddress() const { return bindAddress_; }
  platform::error listen() { return server_->listen(); }
  std::uint16_t port() const { return server_->port(); }
  boost::asio::awaitable<platform::error> serve() { return server_->serve(); }
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace) { return server_->shutdown(grace); }
  void shutdownBlocking(std::chrono::milliseconds grace) { server_->shutdownBlocking(grace); }
  // The routes inside the security headers, as the listener serves them.
  const platform::http::handler& handler() const { return handler_; }

 private:
  friend platform::result<std::unique_ptr<relayMetricsServer>> newRelayMetricsServer(
      boost::asio::any_io_executor, std::string_view, const relayplane::relayUsageRegistry*, usageLedger*,
      relayEconomicsInputs, std::optional<relayOperationalSources>, relayMetricsClocks);
  relayMetricsServer() = default;

  std::string bindAddress_;
  platform::http::handler handler_;
  std::unique_ptr<platform::http::server> server_;
};

// Checks the registry and the address (relayMetricsBindAddress), then
// builds the not yet listening server with its own economics cache; no
// sources count as a record with every source absent. Server limits: 3 s for
// the request head, 5 s for the whole request, 5 s for the answer, 15 s idle,
// 8192 header bytes, no TLS.
platform::result<std::unique_ptr<relayMetricsServer>> newRelayMetricsServer(
    boost::asio::any_io_executor executor, std::string_view address, const relayplane::relayUsageRegistry* usage,
    usageLedger* ledger, relayEconomicsInputs economics, std::optional<relayOperationalSources> sources,
    relayMetricsClocks clocks = {});

}  // namespace usage
