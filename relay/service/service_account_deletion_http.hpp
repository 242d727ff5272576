// The account-deletion endpoint of a "registration" service or an
// independent "relay" node: POST "/v1/account-deletion" with a signed request
// from the account owner's device, answered with a receipt signed by the
// service identity or with a small status object whose code tells the client
// what to do. Clients see only those codes; nothing is logged here.
//
// Contract:
//   - Built once by start-up (`newServiceAccountDeletionHTTP`), shared by the
//     handler it returns from `handler`, closed once at shutdown. The control
//     store and the workflow's services must outlive it.
//   - Each request runs in its own task. The two limiters have one mutex each
//     (their own), shared with the maintenance thread; the 16 slots are an
//     atomic count. The account's data lock is held from its acquisition
//     until the answer has been written (`response::heldUntilWritten`), so
//     requests of one account run one after another and after the control
//     API's changes of it.
//   - The deletion workflow blocks on files and other stores: it runs through
//     the workflow store's `runBlocking`, never on a connection's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "relay/control/control_store.hpp"
#include "relay/platform/http/message.hpp"
#include "relay/platform/json.hpp"
#include "relay/service/control_http.hpp"
#include "relay/service/control_rate_limiter.hpp"
#include "relay/service/service_account_deletion.hpp"
#include "relay/service/service_info.hpp"

namespace service {

inline constexpr std::string_view serviceAccountDeletionPath = "/v1/account-deletion";
inline constexpr std::size_t serviceAccountDeletionInflight = 16;
inline constexpr std::uint16_t serviceAccountDeletionRetrySeconds = 5;
inline constexpr std::chrono::seconds serviceAccountDeletionMaintenanceInterval{60};

// The first-pairing rendezvous front as this endpoint sees it (the
// registration subsystem sits above this one and provides it).
class serviceAccountDeletionPairing {
 public:
  virtual ~serviceAccountDeletionPairing() = default;
  // Whether the front has its rendezvous store, and that store's service ID.
  virtual bool hasStore() const = 0;
  virtual std::string_view serviceID() const = 0;
  // Whether the rendezvous holds nothing of the account's from before its
  // tombstone any more. Thread-safe.
  virtual bool accountDeletionReady(const control::accountDeletionRecord& record,
                                    std::chrono::system_clock::time_point now) = 0;
};

// Every answer but the receipt; keys in alphabetical order.
struct serviceAccountDeletionStatus {
  std::string code;
  std::uint16_t retryAfterSeconds = 0;  // only in the pending answer
  std::string status;
  std::uint16_t version = 1;
};
constexpr auto jsonFields(const serviceAccountDeletionStatus*) {
  using namespace platform::json;
  using s = serviceAccountDeletionStatus;
  return std::tuple{field("code", &s::code), field("retryAfterSeconds", &s::retryAfterSeconds, omitEmpty),
                    field("status", &s::status), field("version", &s::version)};
}

class serviceAccountDeletionHTTP : public std::enable_shared_from_this<serviceAccountDeletionHTTP> {
 public:
  using timePoint = std::chrono::system_clock::time_point;

  serviceAccountDeletionHTTP(const serviceAccountDeletionHTTP&) = delete;
  serviceAccountDeletionHTTP& operator=(const serviceAccountDeletionHTTP&) = delete;
  // Closes when start-up did not.
  ~serviceAccountDeletionHTTP();

  // The layer start-up puts in front of `next`: security headers on every
  // request that reaches it, the exact path to the endpoint (inside the
  // metrics wrapper when `metrics` is set by then), 405 for a method other
  // than "POST", everything else to `next`.
  platform::http::handler handler(platform::http::handler next);
  // Answers one POST request.
  boost::asio::awaitable<platform::http::response> deleteRequest(platform::http::request& req);
  // One maintenance pass over both limiters (`pruneIdle` rules).
  void pruneIdleLimiters(timePoint now);
  // Stops the maintenance thread and waits until it has ended. Once only;
  // later calls return at once.
  void close();

  // The limiters' buckets, for tests.
  std::size_t remoteBuckets() const { return remoteLimiter_.size(); }
  std::size_t accountBuckets() const { return accountLimiter_.size(); }

  // The control HTTP metrics wrapper; set by start-up after construction and
  // before `handler`.
  platform::http::layer metrics;

 private:
  friend platform::result<std::shared_ptr<serviceAccountDeletionHTTP>> newServiceAccountDeletionHTTP(
      control::controlStore* store, std::shared_ptr<controlHTTPHandler> workflow, const serviceInfoSigner* signer,
      serviceAccountDeletionPairing* pairing);
  serviceAccountDeletionHTTP(control::controlStore& store, std::shared_ptr<controlHTTPHandler> workflow,
                             serviceDeletionSigningIdentity signer);

  void runMaintenance();

  control::controlStore& store_;
  // In the order of their roles: the reduced handler that runs the deletion
  // workflow, the private copy of the identity, the two limiters, the slots.
  const std::shared_ptr<controlHTTPHandler> workflow_;
  const serviceDeletionSigningIdentity signer_;
  controlRateLimiter remoteLimiter_{12, 1};
  controlRateLimiter accountLimiter_{6, 0.2};
  std::atomic<std::size_t> inflight_{0};
  // The maintenance thread's stop request and its end.
  std::mutex maintenanceMu_;
  std::condition_variable maintenanceWake_;
  bool cancelled_ = false;  // guarded by maintenanceMu_
  std::once_flag closeOnce_;
  std::thread maintenance_;  // joined by close(): that is `done`
};

// Checks the workflow, its store and identity, copies the identity, installs
// the rendezvous's readiness as the workflow's hook (ready for every account
// without a rendezvous) and starts the maintenance thread. Errors: "service
// deletion requires a complete service identity and workflow", "service
// deletion requires matching independent identity and durable stores".
platform::result<std::shared_ptr<serviceAccountDeletionHTTP>> newServiceAccountDeletionHTTP(
    control::controlStore* store, std::shared_ptr<controlHTTPHandler> workflow, const serviceInfoSigner* signer,
    serviceAccountDeletionPairing* pairing);

}  // namespace service
