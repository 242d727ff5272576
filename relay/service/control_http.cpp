/*
 * Builds the control API's handler and its route table. The handler keeps the service set and a
 * clock. Health and readiness answers are computed synchronously from these, and each is wrapped
 * in a coroutine route. The relay-events route is registered only when its three services exist,
 * and the router sits inside the security-header layer. The factories share one handler among the
 * routes; the metrics variant wraps the whole result, so it sees answers after the security
 * headers are added.
 */
#include "relay/service/control_http.hpp"

#include "relay/platform/http/router.hpp"
#include "relay/service/build_revision.hpp"
#include "relay/service/control_http_helpers.hpp"

namespace service {
namespace http = platform::http;

// An empty clock falls back to the system clock, so tests can inject a fixed time while start-up
// passes none.
controlHTTPHandler::controlHTTPHandler(controlHTTPServices services, clock now)
    : services_(services), now_(now ? std::move(now) : clock([] { return std::chrono::system_clock::now(); })) {}

bool controlHTTPHandler::relayEventsRouted() const {
  return services_.commercialSessions && services_.relayNodes && services_.usageLedger;
}

http::response controlHTTPHandler::health(const http::request&) const {
  controlHealthAnswer answer;
  answer.gitSha = std::string(buildRevision());
  answer.role = services_.store ? std::string(services_.store->serviceRole()) : std::string();
  answer.version = controlProtocolVersion;
  http::response w;
  writeControlJSON(w, 200, answer);
  return w;
}

http::response controlHTTPHandler::ready(const http::request&) const {
  const auto now = now_();
  // Relay capacity is asked of the issuer at the current time. Example: a store with role
  // "registration" and no issuer answers 200 with ok true and healthyRelayCapacityAvailable false.
  // Any other role needs capacity, and no store at all always gives 503.
  const bool relayCapacity = services_.issuer && services_.issuer->allocationAvailable(now);
  const bool registrationOnly = services_.store && services_.store->serviceRole() == "registration";
  const bool isReady = services_.store && (registrationOnly || relayCapacity);

  controlReadyAnswer answer;
  answer.commercialSessionLeasesEnabled = services_.commercialSessions != nullptr;
  answer.healthyRelayCapacityAvailable = relayCapacity;
  answer.ok = isReady;
  answer.relayAllocationAvailable = services_.issuer != nullptr;
  answer.relayEventCollectionEnabled = services_.relayNodes && services_.usageLedger;
  answer.sessionUsageCollectionEnabled = !registrationOnly && services_.usageLedger;
  answer.singlePrimaryFenceEnabled = services_.store && services_.store->primaryFenced();
  answer.usagePersistenceEnabled = services_.usageLedger != nullptr;
  http::response w;
  writeControlJSON(w, isReady ? 200 : 503, answer);
  return w;
}

http::handler controlHTTPRoutes(std::shared_ptr<controlHTTPHandler> h) {
  http::router routes;
  routes.handle("GET", "/healthz", [h](http::request& req) -> boost::asio::awaitable<http::response> {
    co_return h->health(req);
  });
  routes.handle("GET", "/readyz", [h](http::request& req) -> boost::asio::awaitable<http::response> {
    co_return h->ready(req);
  });
  // Without the three services the path is never registered, so requests to it fall to the
  // router's 404.
  if (h->relayEventsRouted())
    routes.handle("POST", "/internal/v1/relay-events",
                  [h](http::request& req) { return h->relayEvent(req); });
  routes.handle("POST", "/v2/control", [h](http::request& req) { return h->control(req); });
  return securityHeaders(routes.asHandler());
}

http::handler newControlHTTPHandlerWithCommercialState(controlHTTPServices services) {
  return controlHTTPRoutes(std::make_shared<controlHTTPHandler>(services));
}

http::handler newControlHTTPHandlerWithOperationalMetrics(controlHTTPServices services, http::layer metrics) {
  http::handler h = newControlHTTPHandlerWithCommercialState(services);
  // The metrics layer wraps outermost, so it also counts the router's own 404 and 405 answers.
  if (metrics) h = metrics(std::move(h));
  return h;
}

}  // namespace service
