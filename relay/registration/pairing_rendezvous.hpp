// The first-pairing rendezvous front: the HTTPS entry on the control
// listener. It takes every request whose path begins "/v2/pairing-rendezvous",
// admits a bounded number of connections per network peer, checks the
// upgrade request, takes the connection over with a fixed 101 answer, sends
// the signed service proof and runs the session of the requested role. It
// owns the rendezvous store and its maintenance task.
//
// Contract:
//   - Built once at start-up (`newPairingRendezvousHTTP`), placed in the
//     chain by `handler`, closed once by `Close` before the control server
//     shuts down. `Close` blocks until every request holding a slot has
//     returned: call it from a thread that runs no connection and no pool.
//   - Lock order: the front's `mu_` before the store's `mu`, never after it.
//     No lock is held across a co_await. Nothing here logs.
//   - Times come from the clock given at construction (Unix milliseconds of
//     the wall clock); stream deadlines are converted to the steady clock
//     when they are set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "relay/control/control_persistence.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/platform/http/duplex_stream.hpp"
#include "relay/platform/http/message.hpp"
#include "relay/registration/pairing_rendezvous_request.hpp"
#include "relay/registration/pairing_rendezvous_store.hpp"
#include "relay/service/service_account_deletion_http.hpp"
#include "relay/service/service_info.hpp"

namespace registration {

inline constexpr std::size_t pairingRendezvousMaximumConnections = 256;
inline constexpr std::size_t pairingRendezvousMaximumHandshakes = 64;
inline constexpr std::size_t pairingRendezvousMaximumPeerSlots = 8;
inline constexpr std::size_t pairingRendezvousMaximumPeerHandshakes = 4;
inline constexpr std::chrono::seconds pairingRendezvousMaintenanceInterval{30};

using connection = std::shared_ptr<platform::http::duplexStream>;

// Runs its action when it goes out of scope. A class with a constructor
// rather than an aggregate: GCC 12 may destroy a brace-initialised aggregate
// local of a coroutine twice.
class onScopeExit {
 public:
  explicit onScopeExit(std::function<void()> action) : action_(std::move(action)) {}
  ~onScopeExit() {
    if (action_) action_();
  }
  onScopeExit(const onScopeExit&) = delete;
  onScopeExit& operator=(const onScopeExit&) = delete;
  // Runs the action now instead of at the end of the scope.
  void run() {
    std::function<void()> action = std::move(action_);
    action_ = nullptr;
    if (action) action();
  }

 private:
  std::function<void()> action_;
};

// Callbacks run once when the scope is cancelled. Thread-safe.
class pairingRendezvousScope {
 public:
  using id = std::uint64_t;
  // Registers `onCancel`; when the scope is already cancelled it runs at once
  // and 0 is returned.
  id add(std::function<void()> onCancel);
  void remove(id which);
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;                           // guarded by mu_
  id next_ = 1;                                      // guarded by mu_
  std::map<id, std::function<void()>> callbacks_;    // guarded by mu_
};

struct pairingRendezvousHTTPSlot {
  std::int64_t openedAt = 0;
  std::string peer;
  bool admitted = false;  // guarded by the front's mu_
  connection conn;        // guarded by the front's mu_
};
using slotRef = std::shared_ptr<pairingRendezvousHTTPSlot>;

struct pairingRendezvousOffer {
  pairingRendezvousAdmission admission;
  connection controller;
};

struct pairingRendezvousWaiter {
  std::shared_ptr<pairingRendezvousLease> lease;
  std::optional<pairingRendezvousOffer> offer;  // guarded by the front's mu_; room for one
  platform::event offered;                      // set once `offer` is filled
  platform::event done;                         // set when the host session ends
};

class pairingRendezvousHTTP final : public service::serviceAccountDeletionPairing {
 public:
  using clockFunction = std::function<std::chrono::system_clock::time_point()>;

  pairingRendezvousHTTP(const pairingRendezvousHTTP&) = delete;
  pairingRendezvousHTTP& operator=(const pairingRendezvousHTTP&) = delete;
  // Closes when start-up did not.
  ~pairingRendezvousHTTP() override;

  platform::http::handler handler(platform::http::handler next);
  boost::asio::awaitable<platform::http::response> ServeHTTP(platform::http::request& req);
  void Close();

  // The deletion endpoint's view.
  bool hasStore() const override { return true; }
  std::string_view serviceID() const override { return store_->serviceID(); }
  bool accountDeletionReady(const control::accountDeletionRecord& record,
                            std::chrono::system_clock::time_point now) override;

  // One maintenance pass (a tick of the maintenance task).
  void pruneIdleState(std::int64_t now);

  // Slot admission, also driven by tests with their own times.
  result<slotRef> acquire(const std::string& peer, std::int64_t now);
  // The same at the front's clock, read under its lock: requests on other
  // threads that read the clock a moment later cannot make this one look
  // like the clock went back.
  result<slotRef> acquireNow(const std::string& peer);
  void release(const slotRef& slot);
  // The slot's registration or claim succeeded: it no longer counts as a
  // handshake. Takes the front's lock.
  void admitted(const slotRef& slot);

  pairingRendezvousStore& store() { return *store_; }
  const std::string& authority() const { return authority_; }
  std::size_t slotCount() const;
  std::size_t handshakeCount() const;
  std::size_t waiterCount() const;

 private:
  friend result<std::shared_ptr<pairingRendezvousHTTP>> newPairingRendezvousHTTP(
      const service::serviceInfoSigner* identity, boost::asio::any_io_executor executor, clockFunction now);
  pairingRendezvousHTTP(std::unique_ptr<pairingRendezvousStore> store, pairingRendezvousSigner signer,
                        std::string authority, clockFunction now);

  std::int64_t nowMilliseconds() const;
  std::chrono::steady_clock::time_point steadyAt(std::int64_t unixMilliseconds) const;

  result<slotRef> acquireLocked(const std::string& peer, std::int64_t now);
  bool ingressAttemptLocked(const std::string& peer, std::int64_t now);
  bool pruneIngressLocked(std::int64_t now);
  void admittedLocked(pairingRendezvousHTTPSlot& slot);
  void taskEndedLocked();

  boost::asio::awaitable<void> runMaintenance(boost::asio::any_io_executor executor);
  boost::asio::awaitable<void> host(connection conn, slotRef slot, platform::bytes challenge, std::string peer);
  boost::asio::awaitable<void> controller(connection conn, slotRef slot, platform::bytes challenge,
                                          std::string peer);
  boost::asio::awaitable<void> runHost(connection conn, const std::shared_ptr<pairingRendezvousWaiter>& waiter,
                                       const pairingRendezvousBinding& binding);
  // The code roles (pairing_code_http.cpp): one request frame, one answer.
  boost::asio::awaitable<void> publishCode(connection conn, platform::bytes challenge, std::string peer);
  boost::asio::awaitable<void> readCode(connection conn, platform::bytes challenge, std::string peer);
  boost::asio::awaitable<void> publishCodeAlias(connection conn, platform::bytes challenge, std::string peer);
  boost::asio::awaitable<void> readCodeAlias(connection conn, platform::bytes challenge, std::string peer);
  // Front's lock held: whether a host session waits under `requestID`.
  bool hostWaitingLocked(const std::string& requestID) const;

  const std::unique_ptr<pairingRendezvousStore> store_;
  const pairingRendezvousSigner signer_;
  const std::string authority_;
  const clockFunction now_;
  pairingRendezvousScope scope_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // with mu_: `tasks_` reached 0
  bool closed_ = false;           // guarded by mu_
  std::size_t tasks_ = 0;         // guarded by mu_: the maintenance task and every slot
  std::set<slotRef> slots_;       // guarded by mu_
  std::map<std::string, std::shared_ptr<pairingRendezvousWaiter>> waiters_;  // guarded by mu_
  std::size_t handshakes_ = 0;                                               // guarded by mu_
  std::map<std::string, pairingRendezvousAttemptWindow> attempts_;           // guarded by mu_
  pairingRendezvousAttemptWindow globalAttempts_;                            // guarded by mu_
  std::int64_t lastNow_ = 0;                                                 // guarded by mu_
};

// Checks the identity (its key pair and service ID), derives the accepted
// authority from its control URL, builds the store and starts the
// maintenance task on `executor`. Any failure is errPairingRendezvousUnavailable.
result<std::shared_ptr<pairingRendezvousHTTP>> newPairingRendezvousHTTP(
    const service::serviceInfoSigner* identity, boost::asio::any_io_executor executor,
    pairingRendezvousHTTP::clockFunction now = [] { return std::chrono::system_clock::now(); });

// The readiness predicate with or without a front: none is always ready.
bool pairingRendezvousAccountDeletionReady(pairingRendezvousHTTP* front, const control::accountDeletionRecord& record,
                                           std::chrono::system_clock::time_point now);

// The 503 answer of every refusal before the upgrade.
platform::http::response pairingRendezvousHTTPUnavailable();

// The fixed 101 answer (158 bytes).
std::string_view pairingRendezvousSwitchingProtocols();

// Frames over an upgraded connection. `write` encodes first and writes
// nothing when the body is empty or over `limit`; `read` reads exactly one
// frame (nothing beyond it) and decodes it strictly.
boost::asio::awaitable<platform::error> writePairingRendezvousFrame(platform::http::duplexStream& out,
                                                                    const bytes& frame);
boost::asio::awaitable<result<std::string>> readPairingRendezvousBody(platform::http::duplexStream& in,
                                                                      std::size_t limit);

template <class T>
boost::asio::awaitable<platform::error> writePairingRendezvousMessage(platform::http::duplexStream& out,
                                                                      const T& value,
                                                                      std::size_t limit = pairingRendezvousMessageLimit) {
  auto frame = encodePairingRendezvousMessage(value, limit);
  if (!frame) co_return frame.error();
  co_return co_await writePairingRendezvousFrame(out, *frame);
}

template <class T>
boost::asio::awaitable<platform::error> readPairingRendezvousMessage(platform::http::duplexStream& in, T* target,
                                                                     std::size_t limit = pairingRendezvousMessageLimit) {
  auto body = co_await readPairingRendezvousBody(in, limit);
  if (!body) co_return body.error();
  co_return decodeBoundedPairingRendezvousJSON(*body, target, limit);
}

// The code frames of up to 147456 bytes: the publication a code publisher
// sends (its buffer allocated only once the announced length passed the
// bound) and the envelope a code reader receives.
boost::asio::awaitable<platform::error> readPairingCodePublication(platform::http::duplexStream& in,
                                                                   pairingCodePublication* publication);
boost::asio::awaitable<platform::error> writePairingCodeEnvelope(platform::http::duplexStream& out,
                                                                 const pairingCodeEnvelope& envelope);

}  // namespace registration
