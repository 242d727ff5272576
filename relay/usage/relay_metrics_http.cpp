/*
 * Builds the loopback-only metrics listener. relayMetricsBindAddress checks the configured address
 * and turns "localhost" into 127.0.0.1. metricsRoutes holds the registry, ledger, economics
 * inputs, sources, its own economics cache and a wall clock, and serves the three GET routes.
 * newRelayMetricsServer checks its inputs, wraps the router in the security headers and builds the
 * HTTP server with fixed limits. Each route lambda holds a shared_ptr to the routes, so they live
 * as long as the handler.
 */
#include "relay/usage/relay_metrics_http.hpp"

#include "relay/platform/http/address.hpp"
#include "relay/platform/http/router.hpp"
#include "relay/platform/net.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/service/control_http_helpers.hpp"
#include "relay/usage/prometheus_metrics.hpp"
#include "relay/usage/usage_monthly_http.hpp"

namespace usage {

const platform::error errRelayMetricsUsageRequired = platform::namedError("relay usage registry required");
const platform::error errRelayMetricsAddress = platform::namedError("invalid metrics listen address");
const platform::error errRelayMetricsLoopback = platform::namedError("relay metrics may listen only on loopback");

namespace http = platform::http;

platform::result<std::string> relayMetricsBindAddress(std::string_view address) {
  auto split = http::splitHostPort(address);
  if (!split) return errRelayMetricsAddress;
  // Exact name, any letter case; "localhost." does not match and goes on to the literal check,
  // where it fails. The port is copied through unexamined.
  if (http::equalsIgnoreCase(split->host, "localhost")) return http::joinHostPort("127.0.0.1", split->port);
  auto ip = platform::ipAddress::parse(split->host);
  if (!ip || !ip->zone().empty() || !ip->unmapped().isLoopback()) return errRelayMetricsLoopback;
  return http::joinHostPort(split->host, split->port);
}

namespace {

// What the routes share; lives as long as the handler.
struct metricsRoutes {
  // Never null; newRelayMetricsServer refuses a null registry.
  const relayplane::relayUsageRegistry* usage;
  // May be null, and the monthly report then answers that the ledger is disabled.
  usageLedger* ledger;
  relayEconomicsInputs economics;
  relayOperationalSources sources;
  // This server's economics cache, driven by the monotonic clock; prometheus lends it out when the
  // sources name none.
  relayEconomicsMetricsCache cache;
  usageClock now;

  metricsRoutes(const relayplane::relayUsageRegistry* u, usageLedger* l, relayEconomicsInputs e,
                relayOperationalSources s, relayMetricsClocks clocks)
      : usage(u), ledger(l), economics(std::move(e)), sources(s), cache(std::move(clocks.monotonic)),
        now(clocks.wall ? std::move(clocks.wall) : usageClock([] { return std::chrono::system_clock::now(); })) {}

  http::response summary() const {
    const relayplane::relayUsageAggregate a = usage->aggregate();
    http::response w;
    // The aggregate's own form: the budget is left out when 0.
    service::writeControlJSON(w, 200, a);
    return w;
  }

  http::response prometheus() {
    // A copy per request, so a cache the caller put in the sources wins and the stored sources
    // never point at this cache; handing out &cache is why this method is not const.
    relayOperationalSources s = sources;
    if (!s.economicsCache) s.economicsCache = &cache;
    http::response w(200);
    w.headers.set("Content-Type", prometheusContentType);
    // The wall clock is read once per request, so a report uses a single time.
    w.body = renderRelayPrometheusMetrics(*usage, ledger, economics, s, now());
    return w;
  }

  http::response monthly(const http::request& req) const { return usageMonthlyResponse(req, ledger, economics, now()); }
};

// Each lambda captures the shared_ptr by value, keeping the routes alive for every copy of the
// handler.
http::handler metricsHandler(std::shared_ptr<metricsRoutes> routes) {
  http::router r;
  r.handle("GET", "/metrics", [routes](http::request&) -> boost::asio::awaitable<http::response> {
    co_return routes->summary();
  });
  r.handle("GET", "/metrics/prometheus", [routes](http::request&) -> boost::asio::awaitable<http::response> {
    co_return routes->prometheus();
  });
  r.handle("GET", "/usage/monthly", [routes](http::request& req) -> boost::asio::awaitable<http::response> {
    co_return routes->monthly(req);
  });
  // The headers wrap the router as a whole, so its own 404 and 405 answers carry them too.
  return service::securityHeaders(r.asHandler());
}

}  // namespace

platform::result<std::unique_ptr<relayMetricsServer>> newRelayMetricsServer(
    boost::asio::any_io_executor executor, std::string_view address, const relayplane::relayUsageRegistry* usage,
    usageLedger* ledger, relayEconomicsInputs economics, std::optional<relayOperationalSources> sources,
    relayMetricsClocks clocks) {
  // Checked before the address, so a null registry is reported even with an address that cannot be
  // split.
  if (!usage) return errRelayMetricsUsageRequired;
  auto bind = relayMetricsBindAddress(address);
  if (!bind) return bind.error();
  // The constructor is private and this function is a friend, hence new rather than make_unique.
  std::unique_ptr<relayMetricsServer> s(new relayMetricsServer());
  s->bindAddress_ = std::move(*bind);
  // The handler is stored before the server is built, so the listener and handler() share one set
  // of routes.
  s->handler_ = metricsHandler(std::make_shared<metricsRoutes>(usage, ledger, std::move(economics),
                                                               sources.value_or(relayOperationalSources{}),
                                                               std::move(clocks)));
  http::serverOptions options;
  options.listenAddress = s->bindAddress_;
  options.readHeaderTimeout = std::chrono::seconds(3);
  options.readTimeout = std::chrono::seconds(5);
  options.writeTimeout = std::chrono::seconds(5);
  options.idleTimeout = std::chrono::seconds(15);
  options.maxHeaderBytes = 8192;
  // Built but not listening; the caller calls listen or serve.
  auto server = http::newServer(std::move(executor), std::move(options), s->handler_);
  if (!server) return server.error();
  s->server_ = std::move(*server);
  return s;
}

}  // namespace usage
