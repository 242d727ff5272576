// The control API's handler: one record built once by start-up, its four
// rate limiters, and the routes of the control listener's innermost layer.
//
//   GET  /healthz                    health (always)
//   GET  /readyz                     ready (always)
//   POST /internal/v1/relay-events   relayEvent (only with the relay session
//                                    registry, the node authenticator and the
//                                    usage ledger all present)
//   POST /v2/control                 control (always)
//
// GET routes also answer HEAD; another method on a known path gets 405 with
// "Allow", any other path 404; every answer carries the security headers.
//
// The record is read-only after construction apart from the limiters' and
// the mutex's own state, so one handler serves every connection at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>

#include "relay/platform/http/message.hpp"
#include "relay/platform/json.hpp"
#include "relay/service/control_http_services.hpp"
#include "relay/service/control_rate_limiter.hpp"

namespace service {

inline constexpr double controlRemoteRateCapacity = 60;
inline constexpr double controlDeviceRateCapacity = 20;

// GET "/healthz": members in sorted order.
struct controlHealthAnswer {
  std::string gitSha;
  bool ok = true;
  std::string role;
  std::uint16_t version = 0;
};
constexpr auto jsonFields(const controlHealthAnswer*) {
  using namespace platform::json;
  return std::tuple{field("gitSha", &controlHealthAnswer::gitSha), field("ok", &controlHealthAnswer::ok),
                    field("role", &controlHealthAnswer::role), field("version", &controlHealthAnswer::version)};
}

// GET "/readyz": eight flags in sorted order.
struct controlReadyAnswer {
  bool commercialSessionLeasesEnabled = false;
  bool healthyRelayCapacityAvailable = false;
  bool ok = false;
  bool relayAllocationAvailable = false;
  bool relayEventCollectionEnabled = false;
  bool sessionUsageCollectionEnabled = false;
  bool singlePrimaryFenceEnabled = false;
  bool usagePersistenceEnabled = false;
};
constexpr auto jsonFields(const controlReadyAnswer*) {
  using namespace platform::json;
  using r = controlReadyAnswer;
  return std::tuple{field("commercialSessionLeasesEnabled", &r::commercialSessionLeasesEnabled),
                    field("healthyRelayCapacityAvailable", &r::healthyRelayCapacityAvailable),
                    field("ok", &r::ok),
                    field("relayAllocationAvailable", &r::relayAllocationAvailable),
                    field("relayEventCollectionEnabled", &r::relayEventCollectionEnabled),
                    field("sessionUsageCollectionEnabled", &r::sessionUsageCollectionEnabled),
                    field("singlePrimaryFenceEnabled", &r::singlePrimaryFenceEnabled),
                    field("usagePersistenceEnabled", &r::usagePersistenceEnabled)};
}

class controlHTTPHandler {
 public:
  using clock = std::function<std::chrono::system_clock::time_point()>;

  explicit controlHTTPHandler(controlHTTPServices services, clock now = {});
  controlHTTPHandler(const controlHTTPHandler&) = delete;
  controlHTTPHandler& operator=(const controlHTTPHandler&) = delete;

  const controlHTTPServices& services() const { return services_; }
  std::chrono::system_clock::time_point now() const { return now_(); }
  // Whether POST "/internal/v1/relay-events" is served.
  bool relayEventsRouted() const;

  platform::http::response health(const platform::http::request& req) const;
  platform::http::response ready(const platform::http::request& req) const;
  // POST "/v2/control" (control_http_pipeline.cpp).
  boost::asio::awaitable<platform::http::response> control(platform::http::request& req);
  // POST "/internal/v1/relay-events" (control_http_relay_event.cpp).
  boost::asio::awaitable<platform::http::response> relayEvent(platform::http::request& req);

  controlRateLimiter remoteLimiter{controlRemoteRateCapacity, 20};
  controlRateLimiter deviceLimiter{controlDeviceRateCapacity, 4};
  controlRateLimiter invitationLimiter{6, 1.0 / 12};
  controlRateLimiter invitationRemoteLimiter{20, 1};
  // Serialises the admission of "allocateRelay" requests.
  std::mutex commercialAllocationMu;

 private:
  const controlHTTPServices services_;
  const clock now_;
};

// The routes of `h` on a method-and-path router inside the security headers.
// The handler is shared by the returned function.
platform::http::handler controlHTTPRoutes(std::shared_ptr<controlHTTPHandler> h);

platform::http::handler newControlHTTPHandlerWithCommercialState(controlHTTPServices services);

// As above, wrapped in `metrics` (the control HTTP metrics instrumentation,
// owned by the metrics side) when given, so every answer is counted, the
// router's own 404 and 405 included.
platform::http::handler newControlHTTPHandlerWithOperationalMetrics(controlHTTPServices services,
                                                                    platform::http::layer metrics);

}  // namespace service
