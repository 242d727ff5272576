// The control store: the single in-memory control state of a control node
// (members, presence leases, mailboxes and their wake-up signals,
// revocations, deletion marks, replay records, relay allocation records,
// revoked grants and delegated exchanges) and `process`, the one entry
// through which a verified control request changes that state and gets its
// answer.
//
// Contract:
//   - One mutex, `mu_`, guards every changeable field. Every public method
//     takes it for its whole run and releases it on every way out; methods
//     named `...Locked` expect it held. The store never holds it across a
//     wait: mailbox signals are posted under it without blocking, and a long
//     poll waits on the signal `mailboxSnapshot` hands out, without it.
//   - Lock order: account data locks, the usage ledger's and relay usage
//     registries' locks come before `mu_`. Under `mu_` the store takes only
//     the observers' own locks (registration inventory, management database).
//   - Requests given to `process` and `mailboxSnapshot` have passed
//     `validateControlRequest`; the store does the store-side authorization
//     (deleted accounts, revocations, grant state) itself.
//   - State expires lazily: `process`, `mailboxSnapshot`, `allocationRecord`
//     and `allocationActive` prune first; there is no timer. Every expiry has
//     an ordered index, so a call touches only what it changes or what
//     expires, never every record.
//   - Answers are plain values owned by the caller; the replay cache keeps
//     its own copies.
//   - Observers and the relay issuer are owned elsewhere and must outlive
//     their use by the store (they are held as shared pointers).
//   - Not copyable.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_replay.hpp"
#include "relay/control/control_response.hpp"
#include "relay/platform/error.hpp"

namespace platform {
class signal;
}

namespace control {

// Store error values (texts as the control API's error mapping expects them).
extern const platform::error errControlReplay;              // "request replayed"
extern const platform::error errControlAccountDeleted;      // "account deleted"
extern const platform::error errControlRevoked;             // "membership revoked"
extern const platform::error errControlHostOffline;         // "host offline"
extern const platform::error errControlRecipientUnknown;    // "recipient unavailable"
extern const platform::error errControlMailboxFull;         // "mailbox full"
extern const platform::error errControlAllocationCapacity;  // "relay allocation capacity reached"
// "invitation capacity reached"
extern const platform::error errControlInvitationCapacity;

inline constexpr std::size_t controlMaximumMailboxMessages = 32;
inline constexpr std::size_t controlMaximumDelegatedExchanges = 4096;
inline constexpr std::size_t controlMaximumControllerAllocations = 2;
inline constexpr std::size_t controlMaximumAccountAllocations = 4;
// A member without lease or mailbox is forgotten this long after its last request.
inline constexpr std::chrono::hours controlMemberRetention{24};

// The role the service runs in; decides what host presence and grants mean.
enum class serviceRole { combined, registration, relay };

// (account ID as carried, lower-cased device ID): keys members, leases,
// mailboxes and signals.
struct controlMemberKey {
  std::string accountID;
  std::string deviceID;

  friend auto operator<=>(const controlMemberKey&, const controlMemberKey&) = default;
  friend bool operator==(const controlMemberKey&, const controlMemberKey&) = default;
};

struct controlMemberKeyHash {
  std::size_t operator()(const controlMemberKey& key) const noexcept;
};

struct controlMemberRecord {
  std::string serialNumber;  // lower-cased serial of the certificate last seen
  std::string deviceName;
  std::vector<std::string> capabilities;
  controlClock::time_point lastSeen;
};

struct controlLeaseRecord {
  std::string serialNumber;  // lower-cased serial of the certificate that set the lease
  std::string deviceName;
  controlClock::time_point expiresAt;
  std::uint64_t lastIssuedAtMilliseconds = 0;  // orders competing lease requests
};

// Written when a deletion begins and completed when it ends; never removed.
struct accountDeletionRecord {
  std::string receiptID;
  std::uint64_t tombstoneAtMilliseconds = 0;
  std::uint64_t completedAtMilliseconds = 0;
};

// A controller's offer sent under a grant, remembered so the host's answer
// finds its way back to the controller's account.
struct delegatedExchangeKey {
  std::string ownerAccountID;
  std::string hostDeviceID;        // lower-cased
  std::string controllerDeviceID;  // lower-cased
  std::string exchangeID;          // lower-cased

  friend auto operator<=>(const delegatedExchangeKey&, const delegatedExchangeKey&) = default;
  friend bool operator==(const delegatedExchangeKey&, const delegatedExchangeKey&) = default;
};

struct delegatedExchangeRecord {
  std::string controllerAccountID;
  std::string controllerSerial;  // lower-cased
  std::string hostSerial;        // lower-cased
  std::string grantID;           // lower-cased
  std::array<std::uint8_t, 32> authorizationDigest{};
  controlClock::time_point expiresAt;
};

// What the long poll of "fetchDescriptions" needs: the messages now, and the
// signal to wait on (shared, so it stays valid after the store lets go of it).
struct controlMailboxSnapshot {
  std::vector<controlDescriptionEnvelope> descriptions;
  std::shared_ptr<platform::signal> signal;
};

// The registration inventory as the store sees it. Called under the store's
// mutex after every successful lease operation; an error fails the request.
class controlDeviceObserver {
 public:
  virtual ~controlDeviceObserver() = default;
  // `leaseEnd` is the lease's expiry when the answer says online, else `now`.
  virtual platform::error observeDevice(controlClock::time_point now,
                                        controlClock::time_point leaseEnd,
                                        const controlRequest& request) = 0;
};

// The management store as the control store sees it. Called under the store's
// mutex after every successful request but "redeemInvitation"; an error fails
// the request.
class controlManagementObserver {
 public:
  virtual ~controlManagementObserver() = default;
  virtual platform::error observeVerifiedControl(controlClock::time_point now,
                                                 const controlRequest& request) = 0;
};

// The relay credential issuer as the store sees it.
class controlRelayIssuer {
 public:
  virtual ~controlRelayIssuer() = default;
  virtual platform::result<relayAllocation> issue(controlClock::time_point now,
                                                  const controlRequest& request) = 0;
};

// Fixed at construction and read without the mutex.
struct controlStoreSettings {
  std::string serviceID;  // 64 lower-case hex, or empty without a service identity
  serviceRole role = serviceRole::combined;
  bool primaryFenced = false;
  std::string relayAccessKeyPath;
  std::string revocationPath;              // empty: revocations in memory only
  std::string accountDeletionJournalPath;  // empty: no journal
};

class controlStore {
 public:
  explicit controlStore(controlStoreSettings settings = {});
  ~controlStore();
  controlStore(const controlStore&) = delete;
  controlStore& operator=(const controlStore&) = delete;

  const controlStoreSettings& settings() const { return settings_; }
  // Start-up only, before any request is processed: the service identity is
  // loaded after the store is built.
  void setServiceID(std::string serviceID) { settings_.serviceID = std::move(serviceID); }

  // Attach or detach (null) the neighbours the store reports to.
  void setDeviceObserver(std::shared_ptr<controlDeviceObserver> observer);
  void setManagementObserver(std::shared_ptr<controlManagementObserver> observer);

  // Runs one verified request: authorization, replay lookup, deletion and
  // revocation checks, member record, the operation, then the closing steps
  // (revoked grant list, observers, replay record). On error nothing is
  // answered; what the operation changed before failing stays.
  platform::result<controlResponse> process(const controlRequest& request,
                                            controlClock::time_point now,
                                            controlRelayIssuer* issuer = nullptr);

  // The signer's messages (filtered by the request's exchange ID) and its
  // mailbox signal, created when missing. Changes nothing else.
  platform::result<controlMailboxSnapshot> mailboxSnapshot(const controlRequest& request,
                                                           controlClock::time_point now);

  // The store-side authorization on its own, under the mutex.
  platform::error authorizeControlRequest(const controlRequest& request,
                                          controlClock::time_point now);

  // The allocation under `allocationID` (any case) and whether it is live.
  std::pair<controlAllocationRecord, bool> allocationRecord(std::string_view allocationID,
                                                            controlClock::time_point now);
  bool allocationActive(std::string_view allocationID, controlClock::time_point now);

  // Counts for tests, benchmarks and metrics (no pruning).
  struct sizes {
    std::size_t members = 0;
    std::size_t leases = 0;
    std::size_t mailboxes = 0;
    std::size_t messages = 0;
    std::size_t signals = 0;
    std::size_t replays = 0;
    std::size_t allocations = 0;
    std::size_t delegatedExchanges = 0;
  };
  sizes stateSizes() const;

 private:
  friend class controlStoreTestPeer;

  using memberKey = controlMemberKey;
  template <class V>
  using memberMap = std::unordered_map<memberKey, V, controlMemberKeyHash>;

  struct memberEntry {
    controlMemberRecord record;
    bool idle = false;  // in idleMembers_: neither lease nor mailbox
  };
  using mailbox = std::map<std::string, controlDescriptionEnvelope>;  // by message ID

  // ---- common steps
  void pruneLocked(controlClock::time_point now);
  platform::error authorizeControlRequestLocked(const controlRequest& request,
                                                controlClock::time_point now);
  platform::error delegatedAuthorizationStatusLocked(const delegatedControlAuthorization& proof,
                                                     controlClock::time_point now);
  bool isRevokedLocked(const std::string& accountID, std::string_view deviceID,
                       std::string_view serial) const;
  bool accountDeletedLocked(const std::string& accountID) const;

  // ---- operations
  platform::error leaseUpsertLocked(const controlRequest& request, const memberKey& signer,
                                    controlResponse& answer);
  platform::error leaseHeartbeatLocked(const controlRequest& request, const memberKey& signer,
                                       controlClock::time_point now, controlResponse& answer);
  platform::error leaseReleaseLocked(const controlRequest& request, const memberKey& signer,
                                     controlResponse& answer);
  void queryPresenceLocked(const controlRequest& request, controlClock::time_point now,
                           controlResponse& answer);
  platform::error publishDescriptionLocked(const controlRequest& request,
                                           const memberKey& signer,
                                           controlClock::time_point now,
                                           controlResponse& answer);
  void acknowledgeMessagesLocked(const controlRequest& request, const memberKey& signer);

  platform::result<memberKey> descriptionRecipientLocked(const controlRequest& request,
                                                         controlClock::time_point now);
  platform::error rememberDelegatedExchangeLocked(const controlRequest& request);
  bool delegatedExchangeRevokedLocked(const delegatedExchangeKey& key,
                                      const delegatedExchangeRecord& route) const;
  std::vector<controlDescriptionEnvelope> descriptionsLocked(const memberKey& key,
                                                             std::string_view exchangeID) const;

  // ---- bookkeeping that keeps the indexes in step with the maps
  void touchMemberLocked(const memberKey& key, const controlRequest& request,
                         controlClock::time_point now);
  void refreshMemberIndexLocked(const memberKey& key);
  void setLeaseLocked(const memberKey& key, controlLeaseRecord lease);
  void eraseLeaseLocked(const memberKey& key);
  mailbox& mailboxLocked(const memberKey& key);  // created empty when missing
  void putMessageLocked(const memberKey& key, mailbox& box, controlDescriptionEnvelope message);
  void eraseMessageLocked(const memberKey& key, mailbox& box, mailbox::iterator message);
  void eraseMailboxLocked(const memberKey& key);
  void postSignalLocked(const memberKey& key);
  std::shared_ptr<platform::signal> signalLocked(const memberKey& key);
  void putReplayLocked(const std::string& key, controlReplayRecord record);
  void eraseReplayLocked(const std::string& key);
  void putAllocationLocked(const std::string& allocationID, controlAllocationRecord record);
  void eraseAllocationLocked(const std::string& allocationID);
  void putDelegatedExchangeLocked(const delegatedExchangeKey& key, delegatedExchangeRecord record);
  void eraseDelegatedExchangeLocked(const delegatedExchangeKey& key);
  // Revocations, deletions and grant revocations can make remembered
  // exchanges revoked; the next pruning then sweeps them once.
  void noteRevocationsChangedLocked() { exchangesNeedRevocationSweep_ = true; }

  controlStoreSettings settings_;  // fixed once serving starts; read without the lock

  mutable std::mutex mu_;
  std::shared_ptr<controlDeviceObserver> deviceObserver_;      // guarded by mu_
  std::shared_ptr<controlManagementObserver> management_;      // guarded by mu_

  memberMap<memberEntry> members_;                             // guarded by mu_
  memberMap<controlLeaseRecord> leases_;                       // guarded by mu_
  memberMap<mailbox> mailboxes_;                               // guarded by mu_
  memberMap<std::shared_ptr<platform::signal>> mailboxSignals_;  // guarded by mu_

  // account ID -> lower-cased serial / device ID -> time of revocation
  std::unordered_map<std::string, std::map<std::string, controlClock::time_point>>
      revokedSerials_;  // guarded by mu_
  std::unordered_map<std::string, std::map<std::string, controlClock::time_point>>
      revokedDevices_;  // guarded by mu_
  std::unordered_map<std::string, accountDeletionRecord> deletedAccounts_;  // guarded by mu_
  std::set<std::string> deletedAccountKeys_;                                // guarded by mu_
  // owner account ID -> lower-cased grant ID -> time of revocation (kept sorted:
  // lease answers list them in byte order)
  std::unordered_map<std::string, std::map<std::string, controlClock::time_point>>
      revokedGrants_;  // guarded by mu_

  std::unordered_map<std::string, controlReplayRecord> replays_;           // guarded by mu_
  std::unordered_map<std::string, controlAllocationRecord> allocations_;   // guarded by mu_
  std::map<delegatedExchangeKey, delegatedExchangeRecord> delegatedExchanges_;  // guarded by mu_

  // ---- indexes, each guarded by mu_ and kept in step with its map
  std::set<std::pair<controlClock::time_point, memberKey>> leaseExpiry_;  // guarded by mu_
  // (expiry ms, mailbox owner, message ID)
  std::set<std::tuple<std::uint64_t, memberKey, std::string>> messageExpiry_;  // guarded by mu_
  std::set<memberKey> emptyMailboxes_;                                    // guarded by mu_
  std::size_t messageCount_ = 0;                                          // guarded by mu_
  // members without lease and mailbox, oldest request first
  std::set<std::pair<controlClock::time_point, memberKey>> idleMembers_;  // guarded by mu_
  std::set<std::pair<controlClock::time_point, std::string>> replayExpiry_;  // guarded by mu_
  std::set<std::pair<controlClock::time_point, std::string>> allocationExpiry_;  // guarded by mu_
  // host account and host device -> allocation IDs (a lease release drops them)
  std::map<memberKey, std::set<std::string>> allocationsByHost_;          // guarded by mu_
  std::set<std::pair<controlClock::time_point, delegatedExchangeKey>> exchangeExpiry_;  // guarded by mu_
  bool exchangesNeedRevocationSweep_ = false;                             // guarded by mu_
};

}  // namespace control
