// The TCP-TLS data plane: hosts register with one JSON line carrying their
// allocation's access token and wait; a controller's TLS ClientHello names
// the allocation and route tag in its server name, is paired with the
// waiting host and spliced to it, metered (tcp_splice.hpp). TLS is never
// terminated here. Start, accept loop and close (tcp_tls_data_plane.cpp),
// host registration (tcp_tls_registration.cpp), controller pairing
// (tcp_tls_controller.cpp), slots and their account resource
// (tcp_tls_slots.cpp).
//
// Contract:
//   - `mu` is a leaf: no read, write, wait, registry, issuer or store call
//     runs under it; the only I/O under it is posting closes.
//   - A host's connection belongs to its registration handler until the
//     slot's `answered` latch fires (after "WAIT\n" was written or failed),
//     then to the controller that paired it, which moves it onto its own
//     executor; a controller's connection belongs to its handler.
//   - Every wait is awaited on the connection threads; only `close` blocks,
//     and only the main thread calls it, once, after which the plane may be
//     destroyed. The issuer, store and registry must outlive the plane.
//   - `sizes` and `pendingHandshakes` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/control/control_store.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/tcp/buffered_reader.hpp"
#include "relay/platform/tcp/connection.hpp"
#include "relay/platform/tcp/listener.hpp"
#include "relay/relayplane/legacy_relay_tasks.hpp"
#include "relay/relayplane/relay_access_token.hpp"
#include "relay/relayplane/relay_credentials.hpp"
#include "relay/relayplane/relay_plane_metrics.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/tcp_tls_route.hpp"

namespace relayplane {

inline constexpr std::size_t maximumTCPPendingHandshakes = 1024;
inline constexpr std::size_t maximumTCPHostSlots = 2048;
inline constexpr std::size_t maximumTCPActiveConnections = 4096;

extern const platform::error errIncompleteTCPTLSConfiguration;  // "incomplete TCP TLS data-plane configuration"

struct tcpTLSDataPlaneOptions {
  // The connection threads; each accepted connection goes to the next one
  // in turn. Empty: the listener's executor.
  std::vector<boost::asio::any_io_executor> executors;
  std::chrono::milliseconds firstByte{8000};
  std::chrono::milliseconds hostLine{8000};
  // The whole first record after its first byte: a controller that stops
  // sending must not hold a handler token (and shutdown) for ever.
  std::chrono::milliseconds clientHello{8000};
  std::chrono::milliseconds registrationTTL{45000};
  std::size_t maximumPendingHandshakes = maximumTCPPendingHandshakes;
  std::size_t maximumHostSlots = maximumTCPHostSlots;
  std::size_t maximumActiveConnections = maximumTCPActiveConnections;
  // Test seam: awaited by a registration after its slot entered the table
  // and before "WAIT\n" is written.
  std::function<boost::asio::awaitable<void>()> afterSlotPublished;
};

class tcpTLSDataPlane;

// One registered host. The slot is its own account resource: `stop` is
// stopSlot, `wait` returns once `registrationDone` and then `activeDone`
// have fired.
class tcpTLSHostSlot final : public relayAccountResource {
 public:
  tcpTLSHostSlot(tcpTLSDataPlane& plane, std::shared_ptr<platform::tcp::connection> connection,
                 relayCredentialClaims claims, std::string routeTag, relayUsageTime expiresAt,
                 std::shared_ptr<relayUsageEntry> entry);
  tcpTLSHostSlot(const tcpTLSHostSlot&) = delete;
  tcpTLSHostSlot& operator=(const tcpTLSHostSlot&) = delete;

  void stop() override;
  boost::asio::awaitable<void> wait() override;

  // Fires activeDone at most once.
  void fireActiveDone();

  tcpTLSDataPlane& plane;
  const relayCredentialClaims claims;
  const std::string key;  // the lower-cased allocation ID
  const std::string routeTag;
  const relayUsageTime expiresAt;
  const std::shared_ptr<relayUsageEntry> entry;
  // Shared so that a wait outlives nothing it reads.
  const std::shared_ptr<platform::event> registrationDone = std::make_shared<platform::event>();
  const std::shared_ptr<platform::event> activeDone = std::make_shared<platform::event>();
  // Fired once the registration has written "WAIT\n" or failed to; a
  // paired controller waits for it before it touches the host connection.
  platform::event answered;
  std::atomic<bool> activeDoneOnce{false};

  std::shared_ptr<platform::tcp::connection> connection;    // guarded by plane.mu once published
  std::shared_ptr<platform::tcp::connection> controller;    // guarded by plane.mu
  bool stopped = false;                                     // guarded by plane.mu
  std::unique_ptr<boost::asio::steady_timer> timer;         // guarded by plane.mu
};

class tcpTLSDataPlane final : public tcpDataPlaneMetrics, public std::enable_shared_from_this<tcpTLSDataPlane> {
 public:
  ~tcpTLSDataPlane() override;
  tcpTLSDataPlane(const tcpTLSDataPlane&) = delete;
  tcpTLSDataPlane& operator=(const tcpTLSDataPlane&) = delete;

  // The accept loop: no error once the listener is closed, any other accept
  // error unchanged.
  boost::asio::awaitable<platform::error> serve();
  // Shutdown: closes the listener, refuses later registrations, closes the
  // waiting hosts and every paired session and returns once every handler
  // has finished. Blocks; the main thread only, never on a pool thread.
  platform::error close();
  std::string address() const;

  tcpDataPlaneSizes sizes() const override;
  std::uint64_t pendingHandshakes() const override { return pending_.load(); }

 private:
  friend class tcpTLSHostSlot;
  friend class tcpTLSDataPlaneTestPeer;
  friend platform::result<std::shared_ptr<tcpTLSDataPlane>> startTCPTLSDataPlane(
      boost::asio::any_io_executor, const std::string&, const relayCredentialIssuer*, control::controlStore*,
      std::shared_ptr<relayUsageRegistry>, bool, tcpTLSDataPlaneOptions);
  tcpTLSDataPlane(std::unique_ptr<platform::tcp::listener> listener, boost::asio::any_io_executor executor,
                  const relayCredentialIssuer* issuer, control::controlStore* store,
                  std::shared_ptr<relayUsageRegistry> usage, bool requireLocalControlAllocation,
                  tcpTLSDataPlaneOptions options);

  boost::asio::awaitable<void> handle(std::shared_ptr<platform::tcp::connection> conn);
  boost::asio::awaitable<void> handleHostRegistration(std::shared_ptr<platform::tcp::connection> conn,
                                                      std::shared_ptr<platform::tcp::bufferedReader> reader);
  bool claimsAllowed(relayUsageTime now, const relayCredentialClaims& claims) const;
  boost::asio::awaitable<void> handleController(platform::tcp::bufferedConnection client);
  // Steps after pairing: the host's connection, "GO\n", admission, splice.
  boost::asio::awaitable<void> runPairedSession(std::shared_ptr<tcpTLSHostSlot> slot,
                                                platform::tcp::bufferedConnection client, relayUsageTime now,
                                                std::string allocationIDAsWritten);
  // The pairing end of a session: runs however the session ended.
  boost::asio::awaitable<void> endPairing(std::shared_ptr<tcpTLSHostSlot> slot,
                                          std::shared_ptr<platform::tcp::connection> controller);

  // Takes `mu`; the caller holds no lock.
  void stopSlot(tcpTLSHostSlot& slot);
  void stopSlotLocked(tcpTLSHostSlot& slot);
  boost::asio::awaitable<void> removeSlot(std::string key, std::shared_ptr<tcpTLSHostSlot> slot);
  // stop, wait for and detach a slot that left the table.
  boost::asio::awaitable<void> retireSlot(std::shared_ptr<tcpTLSHostSlot> slot);
  // Detaches the slot's resource; when an account deletion may still hold
  // it, keeps the slot until that deletion has finished.
  static boost::asio::awaitable<void> detachSlot(std::shared_ptr<tcpTLSHostSlot> slot);
  // Runs removeSlot when the slot's time, seen from `now`, is up.
  void armTimerLocked(const std::shared_ptr<tcpTLSHostSlot>& slot, relayUsageTime now);
  void releasePendingHandshake();

  std::unique_ptr<platform::tcp::listener> listener_;
  boost::asio::any_io_executor executor_;  // timers, retirements at close
  const relayCredentialIssuer* issuer_;
  control::controlStore* store_;
  std::shared_ptr<relayUsageRegistry> usage_;
  const bool requireLocalControlAllocation_;
  const tcpTLSDataPlaneOptions options_;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<tcpTLSHostSlot>> slots_;  // guarded by mu
  std::set<std::shared_ptr<platform::tcp::connection>> active_;   // guarded by mu
  bool closed_ = false;                                           // guarded by mu

  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> nextExecutor_{0};
  // Running handlers and armed slot timers; close waits for none.
  legacyTaskCounter wg_;
  std::atomic<bool> closing_{false};
};

// Binds `listenAddress` (trimmed; empty, or a missing issuer, store or
// registry, gives errIncompleteTCPTLSConfiguration; a listen error comes
// back unchanged). The listener and the timers live on `executor`.
platform::result<std::shared_ptr<tcpTLSDataPlane>> startTCPTLSDataPlane(
    boost::asio::any_io_executor executor, const std::string& listenAddress, const relayCredentialIssuer* issuer,
    control::controlStore* store, std::shared_ptr<relayUsageRegistry> usage, bool requireLocalControlAllocation,
    tcpTLSDataPlaneOptions options = {});

}  // namespace relayplane
