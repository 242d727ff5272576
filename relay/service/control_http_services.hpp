// What the control HTTP handler calls of the components built above this
// subsystem (relay plane, usage ledger and metrics) and of the control store,
// as small interfaces. Each is optional: a null pointer means the process has
// no such component, which is what the health, readiness and routing rules
// test. Start-up owns every component for the whole process; the handler
// keeps plain pointers and never outlives them.
//
// The request pipeline adds its calls here; a presence-only implementation
// keeps the defaults, which describe a component that holds nothing (an empty
// relay session registry) or cannot serve the call (a usage ledger that is
// not really there).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_response.hpp"
#include "relay/control/control_store.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/http/message.hpp"
#include "relay/service/client_rollout.hpp"
#include "relay/service/control_http_pipeline_locks.hpp"
#include "relay/service/control_http_pipeline_usage.hpp"
#include "relay/service/relay_node_health_snapshot.hpp"
#include "relay/usage/usage_record.hpp"

namespace service {

// A component asked for a call it cannot serve in this process.
extern const platform::error errControlServiceUnavailable;  // "control service component unavailable"

// The control store, as the health and readiness routes read it.
class controlStoreStatus {
 public:
  virtual ~controlStoreStatus() = default;
  // "registration", "relay" or "combined".
  virtual std::string_view serviceRole() const = 0;
  // True once start-up acquired the control primary lock.
  virtual bool primaryFenced() const = 0;
};

// What the relay session registry remembers of a bound allocation, so that a
// retried "allocateRelay" is answered with the same allocation.
struct commercialAllocationSnapshot {
  std::string AllocationID;
  std::chrono::system_clock::time_point ExpiresAt;
  control::relayAllocationLimits Limits;
  std::string RequestFingerprint;
};

// The relay credential issuer.
class relayIssuerService {
 public:
  virtual ~relayIssuerService() = default;
  // Whether an allocation could be issued at `now`: always without health
  // routing; with it, when the node health registry can select an endpoint.
  // Thread-safe.
  virtual bool allocationAvailable(std::chrono::system_clock::time_point now) const = 0;
  // The allocation a retried request was given before, rebuilt from the
  // registry's snapshot; "invalid durable relay allocation" when the
  // snapshot does not fit the request or the configuration. Thread-safe.
  virtual platform::result<control::relayAllocation> reissue(std::chrono::system_clock::time_point /*now*/,
                                                             const control::controlRequest& /*request*/,
                                                             const commercialAllocationSnapshot& /*snapshot*/) const {
    return errControlServiceUnavailable;
  }
};

// The relay session registry's named refusals, compared by identity.
extern const platform::error errRelaySessionCapacity;   // "commercial relay session capacity reached"
extern const platform::error errRelaySessionUnknown;    // "commercial relay session is unknown"
extern const platform::error errRelaySessionWrongNode;  // "commercial relay session belongs to another node"

// The relay session registry (always built by start-up). Keys are hashed
// account keys (`fullDiagnosticHash` of the account ID); reservation keys are
// `controlReplayKey`, fingerprints `controlRequestFingerprint` of the
// reserving request. Thread-safe. The defaults describe a registry that holds
// nothing and refuses every reservation.
class relaySessionService {
 public:
  using timePoint = std::chrono::system_clock::time_point;
  virtual ~relaySessionService() = default;

  // Holds one slot of the account's `cap` until `reservedUntil`.
  virtual platform::error reserve(std::string_view /*reservationKey*/, std::string_view /*accountKey*/,
                                  std::uint8_t /*cap*/, timePoint /*reservedUntil*/, timePoint /*now*/) {
    return errRelaySessionCapacity;
  }
  // Binds the issued allocation to the reserved slot.
  virtual platform::error bindAllocation(std::string_view /*reservationKey*/, std::string_view /*requestFingerprint*/,
                                         timePoint /*now*/, const control::relayAllocation& /*allocation*/) {
    return errRelaySessionUnknown;
  }
  // The allocation bound to the slot of a retried request: found or not, and
  // errControlReplay when the slot's request had other content.
  struct boundLookup {
    bool found = false;
    commercialAllocationSnapshot snapshot;
  };
  virtual platform::result<boundLookup> boundAllocation(std::string_view /*reservationKey*/,
                                                        std::string_view /*accountKey*/,
                                                        std::string_view /*requestFingerprint*/, timePoint /*now*/) {
    return boundLookup{};
  }
  // Undoes a reservation that was not used; an active slot stays.
  virtual platform::error releaseReservation(std::string_view /*reservationKey*/) { return {}; }
  // Removes every session slot of the account.
  virtual platform::error revokeAccount(std::string_view /*accountKey*/) { return {}; }
  // Frees the slot bound to the allocation when it belongs to the account.
  virtual platform::error releaseAllocation(std::string_view /*allocationID*/, std::string_view /*accountKey*/) {
    return {};
  }
  // The allocation IDs the registry still tracks for the account.
  virtual std::vector<std::string> trackedAllocations(std::string_view /*accountKey*/, timePoint /*now*/) {
    return {};
  }
  // A relay node's session events (the relay-event endpoint): the lease
  // expiry on admission and heartbeat.
  virtual platform::result<timePoint> admit(std::string_view /*nodeID*/, std::string_view /*allocationID*/,
                                            std::string_view /*accountKey*/, timePoint /*now*/) {
    return errRelaySessionUnknown;
  }
  virtual platform::result<timePoint> heartbeat(std::string_view /*nodeID*/, std::string_view /*allocationID*/,
                                                std::string_view /*accountKey*/, timePoint /*now*/) {
    return errRelaySessionUnknown;
  }
  virtual platform::error end(std::string_view /*nodeID*/, std::string_view /*allocationID*/,
                              std::string_view /*accountKey*/, timePoint /*now*/) {
    return {};
  }
};

// The node-to-node authenticator (present with the node-to-node secret).
// Thread-safe.
class relayNodeAuthenticatorService {
 public:
  virtual ~relayNodeAuthenticatorService() = default;
  // Whether a relay event request is signed with the shared secret, fresh and
  // not seen before: method and path as received, the exact body bytes read.
  // A true answer consumes the request's nonce.
  virtual bool authenticate(std::string_view /*method*/, std::string_view /*requestPath*/,
                            const platform::http::headerMap& /*headers*/, std::string_view /*body*/,
                            std::chrono::system_clock::time_point /*now*/) {
    return false;
  }
};

// The usage ledger (present when a ledger file is configured). Thread-safe.
class usageLedgerService {
 public:
  virtual ~usageLedgerService() = default;
  // Keeps one reported session durably (a duplicate event ID is success).
  virtual platform::error recordSession(const sessionUsageLogEvent& /*event*/) {
    return errControlServiceUnavailable;
  }
  // Removes every retained event of the account key and rewrites the ledger.
  virtual platform::error deleteAccount(std::string_view /*accountKey*/) { return errControlServiceUnavailable; }
  // Keeps one event durably: an exact duplicate and an event of a deleted
  // account are success; an end before the retention cutoff is
  // `usage::usageLedgerRetentionError`.
  virtual platform::error record(const usage::usageLedgerEvent& /*event*/) { return errControlServiceUnavailable; }
};

// A health report that cannot be stored (also every report while no real
// registry is installed).
extern const platform::error errInvalidRelayNodeHealth;  // "invalid relay node health"

// The relay node health registry (always built by start-up). Until a real
// registry is installed every report is refused as "invalid relay node
// health" and nothing is held.
class relayNodeHealthService {
 public:
  using timePoint = std::chrono::system_clock::time_point;
  virtual ~relayNodeHealthService() = default;
  // Stores the node's report for the observation time.
  virtual platform::error update(std::string_view /*nodeID*/, timePoint /*observedAt*/,
                                 const relayNodeHealthSnapshot& /*snapshot*/) {
    return errInvalidRelayNodeHealth;
  }
  // The live records by node ID, pruned with `now` under the registry's lock.
  virtual std::map<std::string, relayNodeHealthRecord> operationalSnapshot(timePoint /*now*/) const { return {}; }
};

// The control store as the request pipeline and the account-data deletion
// workflow use it, with the stores it references (registration inventory,
// management database). Requests handed in have passed
// `validateControlRequest`. Every method is thread-safe and takes the store's
// own locks itself, never across a wait; `lockAccountData` is the only one
// that waits asynchronously. The deletion steps and the "revokeMembership"
// processing block on the file system (journal and revocation store
// fsyncs), never with a store lock held: the pipeline runs them through
// `runBlocking`, never on a connection's thread.
class controlRequestStore {
 public:
  using timePoint = std::chrono::system_clock::time_point;
  virtual ~controlRequestStore() = default;

  // The role text ("" counts as "combined") and the relay access key file,
  // for the role permission.
  virtual std::string_view serviceRoleText() const = 0;
  virtual std::string_view relayAccessKeyPath() const = 0;

  // The account data locks of the request (an empty hold for operations that
  // take none). The wait ends early when the calling coroutine is cancelled.
  virtual boost::asio::awaitable<platform::result<controlAccountLockHold>> lockAccountData(
      const control::controlRequest& request) = 0;
  // The same hold when every lock is free now; nothing (the caller then
  // waits with lockAccountData) otherwise. Nothing by default.
  virtual std::optional<controlAccountLockHold> tryLockAccountData(const control::controlRequest&) {
    return std::nullopt;
  }

  virtual bool accountDeleted(const std::string& accountID) = 0;
  virtual platform::error authorizeControlRequest(const control::controlRequest& request, timePoint now) = 0;
  // Begins with the checks of accountDeleted and authorizeControlRequest, in
  // that order and with their errors (a deleted account gives
  // errControlAccountDeleted), under the same lock as the operation.
  virtual platform::result<control::controlResponse> process(const control::controlRequest& request,
                                                              timePoint now) = 0;
  virtual platform::result<control::controlMailboxSnapshot> mailboxSnapshot(const control::controlRequest& request,
                                                                             timePoint now) = 0;

  // "allocateRelay" around process. The defaults describe a store that
  // records no relay allocation.
  // The cached answer of a request sent again (nothing when none), after
  // the store-side authorization.
  virtual platform::result<std::optional<control::controlResponse>> replayedResponse(
      const control::controlRequest& /*request*/, timePoint /*now*/) {
    return std::optional<control::controlResponse>{};
  }
  // Installs an allocation the relay session registry bound to the request
  // and the issuer re-issued; the answer as "allocateRelay" gives it.
  virtual platform::result<control::controlResponse> restoreCommercialRelayReplay(
      const control::controlRequest& /*request*/, const control::relayAllocation& /*allocation*/,
      timePoint /*now*/) {
    return errControlServiceUnavailable;
  }
  // Drops the account's allocation records the registry no longer tracks.
  virtual void retainCommercialAllocations(const std::string& /*accountID*/,
                                           const std::vector<std::string>& /*tracked*/) {}
  // Undoes a processed "allocateRelay" whose binding failed.
  virtual void rollbackRelayAllocation(const control::controlRequest& /*request*/,
                                       std::string_view /*allocationID*/) {}

  // "reportSession": the allocations the report closes, and dropping one
  // allocation record of the account key.
  virtual std::vector<std::string> commercialAllocationsForSession(timePoint now,
                                                                   const control::controlRequest& request) = 0;
  virtual void releaseCommercialAllocation(std::string_view allocationID, std::string_view accountKey) = 0;

  // Relay usage of a node ("usageComplete"): whether the hashed account key
  // (used unchanged) belongs to a deleted account, and whether deletions are
  // written to a durable account-deletion journal. The defaults describe a
  // store without deletions and without a journal.
  virtual bool accountKeyDeleted(std::string_view /*accountKey*/) { return false; }
  virtual bool hasAccountDeletionJournal() const { return false; }

  // Account deletion: only a non-revoked enrollment authority of the account.
  virtual platform::error authorizeAccountDeletion(const std::string& accountID,
                                                   const control::membershipCertificate& certificate) = 0;
  // The deletion workflow's steps in the control store and the stores it
  // references; each succeeds doing nothing where its store is absent.
  virtual platform::error relayDeletionReady() = 0;
  virtual platform::error registrationDeletionReady() = 0;
  virtual platform::result<control::accountDeletionRecord> beginAccountDeletion(const std::string& accountID,
                                                                               timePoint now) = 0;
  virtual platform::error deleteRegistrationAccount(const std::string& accountID) = 0;
  virtual platform::error deleteManagementAccount(const std::string& accountID, timePoint deadline) = 0;
  virtual platform::result<control::accountDeletionRecord> completeAccountDeletion(const std::string& accountID,
                                                                                  timePoint now) = 0;

  // Runs `work` (which may block: files with fsync, another process's
  // database) where it holds no connection's thread, and resumes the caller
  // on its own executor once `work` has run. An error means `work` did not
  // run (too much such work waits already). Everything `work` refers to
  // must stay alive until then; the caller stays suspended meanwhile. By
  // default `work` runs inline, for stores that never block.
  virtual boost::asio::awaitable<platform::error> runBlocking(std::function<void()> work) {
    work();
    co_return platform::error{};
  }
};

struct controlHTTPServices {
  const controlStoreStatus* store = nullptr;
  const relayIssuerService* issuer = nullptr;
  usageLedgerService* usageLedger = nullptr;
  relaySessionService* commercialSessions = nullptr;
  // The registry rewrites its store file (with fsync) on every change: its
  // writing calls then run through `requests->runBlocking`, off the
  // connection's thread.
  bool commercialSessionsDurable = false;
  relayNodeAuthenticatorService* relayNodes = nullptr;
  relayNodeHealthService* relayHealth = nullptr;
  // What POST "/v2/control" needs of the store; without it the route answers
  // 503 "temporarily unavailable".
  controlRequestStore* requests = nullptr;
  // The issuer's client rollout configuration, when the relay control config
  // carries one (only consulted together with `issuer`).
  const clientRolloutConfiguration* clientRollout = nullptr;
};

}  // namespace service
