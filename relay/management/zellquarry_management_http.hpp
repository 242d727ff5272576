// The management console's HTTP front inside the control listener's chain:
// the customer API (POST "/v1/customer", signed by a device of an account)
// and the admin route (every path beginning "/admin/"), with the security
// headers, the body bound and the per-peer limiter they share.
//
// Contract:
//   - Built once at start (`newManagementHTTP`) and shared by every request;
//     the management store and the control store must outlive it.
//   - `mu_` guards the replay cache and the staff sessions and is held only
//     around map work, never during a store or control-store call. The
//     limiters lock themselves.
//   - Store calls block: they run on the front's worker, never on a
//     connection's thread. A customer request holds its account's data lock
//     from step 7 until its answer has been written
//     (`response::heldUntilWritten`).
//   - The pairings overlay queries the database and lets the connection go
//     before it takes the control store's mutex (the lock order is control
//     store mutex, then database connection).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "relay/control/control_store.hpp"
#include "relay/management/zellquarry_console_worker.hpp"
#include "relay/management/zellquarry_customer_codec.hpp"
#include "relay/management/zellquarry_management_answers.hpp"
#include "relay/management/zellquarry_management_store.hpp"
#include "relay/platform/http/message.hpp"
#include "relay/service/control_rate_limiter.hpp"

namespace management {

inline constexpr std::string_view managementCustomerPath = "/v1/customer";
inline constexpr std::string_view managementAdminPrefix = "/admin/";
inline constexpr std::string_view managementContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
inline constexpr std::chrono::seconds managementRequestTimeLimit{10};
inline constexpr std::chrono::seconds managementSessionLifetime{28800};
inline constexpr std::size_t managementMaximumSessions = 20;
inline constexpr std::string_view managementSessionCookie = "__Host-zellquarry-admin";

extern const platform::error errManagementCredentialFile;   // "private management admin credential file required"
extern const platform::error errManagementCredentialText;   // "management credential must contain 32-128 characters"
extern const platform::error errManagementIdentity;         // "management requires signed registration identity"

// The edge probe view as the admin route sees it: its JSON answer (the
// monitor's snapshot, zellquarry_edge_probes.hpp), set after start.
class managementEdgeView {
 public:
  virtual ~managementEdgeView() = default;
  virtual std::string snapshotJSON() = 0;
};

struct managementSession {
  std::string csrf;
  std::chrono::system_clock::time_point expires;
};

class managementHTTP : public std::enable_shared_from_this<managementHTTP> {
 public:
  using clock = std::function<std::chrono::system_clock::time_point()>;

  managementHTTP(const managementHTTP&) = delete;
  managementHTTP& operator=(const managementHTTP&) = delete;

  // The layer start-up puts just inside the trusted-proxy front.
  platform::http::handler handler(platform::http::handler next);

  // The routes behind the front (headers set, peer limit taken).
  boost::asio::awaitable<platform::http::response> client(platform::http::request& req);
  boost::asio::awaitable<platform::http::response> admin(platform::http::request& req);

  // The store's pairings with the revocations of the control store applied.
  platform::result<std::vector<managementPairing>> pairings(const managementContext& ctx, std::string_view accountID,
                                                            std::int64_t offset, std::int64_t now);

  // Set after construction, before requests arrive; may stay absent.
  std::shared_ptr<managementEdgeView> edges;

  // The worker the console's store calls run on; the release recorder's
  // calls share it.
  consoleWorker& worker() { return worker_; }

  // Tests replace the clock before the first request.
  void setClock(clock now) { now_ = std::move(now); }
  std::size_t liveNonces() const;

 private:
  friend platform::result<std::shared_ptr<managementHTTP>> newManagementHTTP(
      std::shared_ptr<managementStore> store, control::controlStore* control, const std::string& secretPath);
  managementHTTP(std::shared_ptr<managementStore> store, control::controlStore& control,
                 std::array<std::uint8_t, 32> adminHash);

  // The customer route's steps after the lock, on the worker.
  void customerStepsBlocking(const managementRequest& request, platform::http::response& w, std::int64_t now,
                             const managementContext& ctx);
  void dispatchBlocking(const managementRequest& request, const managementPayload& payload,
                        platform::http::response& w, std::int64_t now, const managementContext& ctx);

  const std::shared_ptr<managementStore> store_;
  control::controlStore& control_;
  const std::array<std::uint8_t, 32> adminHash_;
  clock now_;
  service::controlRateLimiter remote_{60, 10};
  service::controlRateLimiter devices_{20, 1};
  service::controlRateLimiter login_{5, 0.05};
  mutable std::mutex mu_;
  customerReplayCache nonces_;                                  // guarded by mu_
  std::map<std::string, managementSession> sessions_;          // guarded by mu_
  consoleWorker worker_;  // last: its threads end before the rest goes
};

// Reads and checks the credential file and the identity, keeps the
// credential's digest and builds the limiters and the empty maps.
platform::result<std::shared_ptr<managementHTTP>> newManagementHTTP(std::shared_ptr<managementStore> store,
                                                                    control::controlStore* control,
                                                                    const std::string& secretPath);

// Answer writers: the JSON document (with "Content-Type"), the refusal
// {"error": code}, and a store outcome mapped to its status.
template <class T>
void managementJSON(platform::http::response& w, int status, const T& value) {
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = managementJSONText(value);
}
void managementError(platform::http::response& w, int status, std::string_view code);
// Without error 200 with the value; else the store error's status and code.
void respondError(platform::http::response& w, const platform::error& err);
template <class T>
void respond(platform::http::response& w, const T& value, const platform::error& err) {
  if (err) return respondError(w, err);
  managementJSON(w, 200, value);
}

}  // namespace management
