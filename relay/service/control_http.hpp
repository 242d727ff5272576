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

#include "relay/control/control_account_locks.hpp"
#include "relay/platform/async/async_mutex.hpp"
#include "relay/platform/http/message.hpp"
#include "relay/platform/json.hpp"
#include "relay/service/control_http_services.hpp"
#include "relay/service/control_rate_limiter.hpp"

namespace service {

// The deletion readiness hook said no: the account stays tombstoned and a
// later run completes it.
extern const platform::error errServiceAccountDeletionPending;  // "temporary service data is still draining"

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
  // Writes exactly one answer, or none (a closed connection) when the client
  // went away while the request waited for its account locks or its mailbox.
  boost::asio::awaitable<platform::http::response> control(platform::http::request& req);
  // The account-data deletion workflow (control_http_pipeline_deletion.cpp):
  // every store of the process in a fixed order, then the completed
  // record's receipt. Errors come back unwrapped from the step that failed.
  // The caller holds the account's data lock for the whole run.
  platform::result<control::accountDeletionReceipt> deleteAccountData(const std::string& accountID,
                                                                      std::chrono::system_clock::time_point now);
  // POST "/internal/v1/relay-events" (control_http_relay_event.cpp).
  boost::asio::awaitable<platform::http::response> relayEvent(platform::http::request& req);

  controlRateLimiter remoteLimiter{controlRemoteRateCapacity, 20};
  controlRateLimiter deviceLimiter{controlDeviceRateCapacity, 4};
  controlRateLimiter invitationLimiter{6, 1.0 / 12};
  controlRateLimiter invitationRemoteLimiter{20, 1};
  // Serialises the "allocateRelay" path (replay lookup to binding) process-
  // wide. Asynchronous: the holder keeps it until its answer has been
  // written, which resumes on another thread, and waiting holds no thread.
  // Only requests holding account locks wait here, and at most that many
  // accounts have a holder, so the bound never refuses one they admitted.
  platform::asyncMutex commercialAllocationMu{control::maximumAccountDataEntries};
  // The deletion workflow's readiness hook: set only on the account-deletion
  // endpoint's own instance, before it serves; never on the control API's.
  std::function<bool(const control::accountDeletionRecord&, std::chrono::system_clock::time_point)>
      deletionReadiness;

 private:
  // The long poll of "fetchDescriptions": the signer's messages as soon as
  // there are any, none when `wait` passes first, or an error (the store's,
  // or the request's end). Holds no lock while it waits.
  boost::asio::awaitable<platform::result<std::vector<control::controlDescriptionEnvelope>>> waitForMailbox(
      platform::http::request& req, std::chrono::milliseconds wait, const control::controlRequest& request);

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
