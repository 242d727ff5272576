// The control store: the single in-memory control state of a control node
// (members, presence leases, mailboxes and their wake-up signals,
// revocations, deletion marks, replay records, relay allocation records,
// revoked grants and delegated exchanges) and `process`, the one entry
// through which a verified control request changes that state and gets its
// answer.
//
// Contract:
//   - One mutex, `mu_`, guards every changeable field. Public methods take
//     it themselves and release it on every way out (none may be called with
//     it held); methods named `...Locked` expect it held. The store never
//     holds it across a wait: mailbox signals are posted under it without
//     blocking, and a long poll waits on the signal `mailboxSnapshot` hands
//     out, without it. The deletion neighbours (registration inventory,
//     management store, relay plane) are called without it.
//   - Lock order: account data locks (a table inside the store with a lock of
//     its own), the usage ledger's and relay usage registries' locks come
//     before `mu_`. Under `mu_` the store takes only the observers' own locks
//     (registration inventory, management database) and writes its files.
//   - Requests given to `process` and `mailboxSnapshot` have passed
//     `validateControlRequest`; the store does the store-side authorization
//     (deleted accounts, revocations, grant state) itself.
//   - State expires lazily: `process`, `mailboxSnapshot`, `allocationRecord`,
//     `allocationActive`, `replayedResponse`, `commercialAllocationsForSession`
//     and `restoreCommercialRelayReplay` prune first; there is no timer. Every expiry has
//     an index ordered by time (for replay records a heap whose dropped
//     entries go when their time comes; for leases and idle members one that
//     trails renewals), so a call touches only what it changes or what
//     expires, never every record, and a record goes exactly at its time.
//   - Answers are plain values owned by the caller; the replay cache keeps
//     its own copies.
//   - Observers, the deletion neighbours and the relay issuer are owned
//     elsewhere and must outlive their use by the store (they are held as
//     shared pointers).
//   - Durable state: revocations and deletion marks are written to the
//     revocation store and the account-deletion journal (see
//     control_persistence.hpp), never under `mu_`. A journal line is
//     appended, under the journal's own lock, before memory changes; every
//     change of the revocation tables is staged with the revocation store's
//     writer under `mu_` and rewritten from the writer's snapshot after `mu_`
//     is released (control_persistence_writer.hpp). A method that writes
//     returns only once its change is on disk, so it blocks its caller on
//     the file system (without `mu_`): callers on a connection's thread run
//     it elsewhere. A revocation or a deletion is refused before memory
//     changes when the files could not hold it. Operations do not roll back:
//     what changed before a failed write stays in memory.
//   - Account deletion, as the deletion workflow drives it (the caller holds
//     the account's data lock from `lockAccountData` or `accountLocks()`):
//       relayDeletionReady, registrationDeletionReady -> beginAccountDeletion
//       -> deleteRegistrationAccount -> deleteManagementAccount -> (other
//       stores) -> completeAccountDeletion.
//     Every step may be repeated; a repeat keeps the first receipt ID and
//     tombstone time. `beginAccountDeletion` stops the account's relay
//     traffic after it has released `mu_`, on every way out. Two steps of one
//     account never overlap (the data lock); a step that finds one under way
//     is refused with errAccountDeletionInProgress.
//   - Not copyable.
#pragma once

#include <array>
#include <chrono>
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
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "relay/platform/adaptive_mutex.hpp"
#include "relay/control/control_account_locks.hpp"
#include "relay/control/control_invitations.hpp"
#include "relay/control/control_membership.hpp"
#include "relay/control/control_persistence.hpp"
#include "relay/control/control_persistence_writer.hpp"
#include "relay/control/control_protocol.hpp"
#include "relay/control/control_replay.hpp"
#include "relay/control/control_response.hpp"
#include "relay/control/control_store_state.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"

namespace platform {
class event;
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
// The longest session a restored allocation may carry.
inline constexpr std::uint32_t maximumCommercialRelaySessionSeconds = 28800;
// A member without lease or mailbox is forgotten this long after its last request.
inline constexpr std::chrono::hours controlMemberRetention{24};

// The role the service runs in; decides what host presence and grants mean.
enum class serviceRole { combined, registration, relay };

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
  // Set when a grant is revoked: every waiting poll then reads its mailbox
  // again (null from stores that never revoke grants).
  std::shared_ptr<platform::event> grantRevoked;
};

// The registration inventory as the store sees it. Called under the store's
// mutex after every successful lease operation; an error fails the request.
class controlDeviceObserver {
 public:
  virtual ~controlDeviceObserver() = default;
  // Work on the lease request alone (the observer's own signature checks),
  // called before the store takes its mutex, on the thread that then calls
  // observeDevice for the same request. Its error fails the request at the
  // observer's step, in place of observeDevice.
  virtual platform::error prepareObservation(controlClock::time_point, const controlRequest&) { return {}; }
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

// The registration inventory's part in account deletion. Called without the
// store's mutex; an absent inventory counts as success.
class controlRegistrationDeletion {
 public:
  virtual ~controlRegistrationDeletion() = default;
  // Refuses while the inventory holds device records without a verified account.
  virtual platform::error deletionReady() = 0;
  // Forgets the account's device records and marks its hashed key deleted.
  virtual platform::error deleteAccount(const std::string& accountID) = 0;
};

// The management store's part in account deletion. Called without the
// store's mutex; an absent management store counts as success.
class controlManagementDeletion {
 public:
  virtual ~controlManagementDeletion() = default;
  // Removes the account's records in one transaction, giving up at `deadline`.
  virtual platform::error deleteAccount(const std::string& accountID,
                                        controlClock::time_point deadline) = 0;
};

// "registration history requires verified device attribution": the
// registration inventory still holds device records without a verified
// account, so a deletion could not find all of the account's history.
extern const platform::error errRegistrationInventoryUnattributed;
// "account deletion requires locally attributed relay allocations": a relay
// usage registry meters allocations this process did not issue.
extern const platform::error errRelayDeletionUnattributed;

// A relay usage registry of the relay plane, as account deletion reaches it.
// Each registry enters itself when it is built (addRelayUsageRegistry); the
// store keeps it weakly. Called without the store's mutex; the registry's
// own calls may take it (its mutex comes before the store's).
class controlRelayUsageRegistry {
 public:
  virtual ~controlRelayUsageRegistry() = default;
  // Whether the registry accepts allocations this process did not issue;
  // read under the registry's own mutex.
  virtual bool allowsStatelessAllocations() const = 0;
  // Stops every entry whose controller or owner account has the hashed key,
  // and returns when all of them have stopped.
  virtual void stopAccountEntries(const std::string& accountKey) = 0;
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

// Invalid arguments of the deletion steps, and a completion without a begun deletion.
extern const platform::error errInvalidAccountDeletion;            // "invalid account deletion"
extern const platform::error errInvalidAccountDeletionCompletion;  // "invalid account deletion completion"
extern const platform::error errAccountDeletionTombstoneMissing;   // "account deletion tombstone missing"
// A deletion step of an account while another step of it is being journalled.
extern const platform::error errAccountDeletionInProgress;         // "account deletion in progress"

class controlStore;

// The parties of one pairing as a console lists it (IDs as stored).
struct pairingParties {
  std::string grantID, ownerAccountID, controllerAccountID, hostDeviceID, controllerDeviceID;
};

// The store with its durable state: checks the two paths (blank ones are left
// out), loads the revocation store and the journal, creates the journal at the
// first start, marks every recorded deletion and purges it, and with a
// journal rewrites the revocation store once. `settings` gives the rest of the
// configuration; its two path fields are replaced by the cleaned paths. Every
// error is meant to stop the start. `fs` must outlive the store.
platform::result<std::unique_ptr<controlStore>> newPersistentControlStoreWithDeletionJournal(
    std::string_view revocationPath, std::string_view accountDeletionJournalPath,
    controlStoreSettings settings = {}, platform::fileSystem& fs = platform::realFileSystem());

class controlStore {
 public:
  // A store whose revocations and deletions live in memory only: the two path
  // fields of `settings` are cleared. Durable stores come from
  // `newPersistentControlStoreWithDeletionJournal`.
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
  void setRegistrationDeletion(std::shared_ptr<controlRegistrationDeletion> inventory);
  void setManagementDeletion(std::shared_ptr<controlManagementDeletion> management);
  // A relay usage registry joins the set that account deletion reaches.
  void addRelayUsageRegistry(const std::shared_ptr<controlRelayUsageRegistry>& registry);

  // Runs one verified request: authorization, replay lookup, deletion and
  // revocation checks, member record, the operation, then the closing steps
  // (revoked grant list, observers, replay record). On error nothing is
  // answered; what the operation changed before failing stays.
  // "revokeMembership" releases the mutex while the revocation store is
  // rewritten and takes it again for the closing steps, so it blocks on the
  // file system; every other operation stays in memory.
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

  // ---- relay allocations as the control API strings them together
  // (control_store_allocations.cpp). The first three prune first; release,
  // retention and rollback do not, and do nothing for malformed arguments.

  // The cached answer of a request sent again (nothing when none is live),
  // after the store-side authorization; errControlReplay for a reused nonce.
  platform::result<std::optional<controlResponse>> replayedResponse(const controlRequest& request,
                                                                    controlClock::time_point now);
  // The "allocateRelay" records the session report closes: of the signer's
  // account and device, the request's host device and exchange. Empty for
  // another operation or a malformed host device or exchange ID.
  std::vector<std::string> commercialAllocationsForSession(const controlRequest& request,
                                                           controlClock::time_point now);
  // Drops the record under the ID (any case) when `fullDiagnosticHash` of its
  // account is `accountKey`.
  void releaseCommercialAllocation(std::string_view allocationID, std::string_view accountKey);
  // Installs an allocation the relay session registry bound to this request
  // and the issuer re-issued: member, allocation and replay records, without
  // presence, caps or observers. Errors: "invalid restored commercial relay
  // allocation" (nothing changes), the authorization's, errControlReplay
  // (another request's key or another owner's allocation), errControlRevoked.
  platform::result<controlResponse> restoreCommercialRelayReplay(const controlRequest& request,
                                                                 const relayAllocation& allocation,
                                                                 controlClock::time_point now);
  // Undoes a processed "allocateRelay" whose binding failed: its replay record
  // (when it carries this allocation) and its allocation record (when it is
  // the request's), each on its own condition.
  void rollbackRelayAllocation(const controlRequest& request, std::string_view allocationID);
  // Drops the account's own allocation records whose IDs are not in
  // `tracked` (those the relay session registry still holds); records of
  // which the account is only the host stay.
  void retainCommercialAllocations(std::string_view accountID, const std::vector<std::string>& tracked);

  // ---- account data locks (taken before the store's mutex, never under it)

  // The locks the request's operation needs (see control::lockAccountData):
  // an empty release for operations that take none. `request` must stay
  // alive until the returned awaitable has completed.
  boost::asio::awaitable<platform::result<accountDataRelease>> lockAccountData(
      const controlRequest& request) {
    return control::lockAccountData(accountDataLocks_, request);
  }
  // The table itself, for callers that lock one account by its hashed key
  // (the account-deletion endpoint, the customer API).
  control::accountDataLocks& accountLocks() { return accountDataLocks_; }

  // ---- deletion marks and revocations

  // True for a deleted account, and for any text that is not a valid account
  // ID (fail closed).
  bool accountDeleted(std::string_view accountID) const;
  // Whether the hashed account key (used unchanged) belongs to a deleted account.
  bool accountKeyDeleted(std::string_view accountKey) const;
  // A copy of the hashed keys of every deleted account; later deletions do
  // not change it.
  std::set<std::string> deletedAccountKeySnapshot() const;
  // Succeeds only for a certificate of `accountID` (byte for byte) carrying
  // "enrollmentAuthority" whose device ID and serial are not revoked; else
  // errControlRevoked. The signature is the caller's to have verified.
  platform::error authorizeAccountDeletion(std::string_view accountID,
                                           const membershipCertificate& certificate) const;
  // For each pairing, under the mutex for the whole list and changing
  // nothing: revoked when its owner revoked the (lower-cased) grant ID, or
  // when the host device of the owner or the controller device of the
  // controller account is revoked.
  std::vector<bool> revokedPairings(const std::vector<pairingParties>& pairings) const;

  // ---- account deletion steps (the caller holds the account's data lock)

  // The registered relay usage registries that still exist, copied under
  // the mutex (in no particular order).
  std::vector<std::shared_ptr<controlRelayUsageRegistry>> relayRegistries() const;
  // Whether either hashed key (a usage entry's controller and owner
  // accounts) belongs to a deleted account; one look under the mutex.
  bool relayAccountKeysDeleted(std::string_view accountKey, std::string_view ownerAccountKey) const;
  // The same look, and when neither key is deleted `insert` runs under the
  // mutex: a deletion that marks the account afterwards finds what it
  // inserted when it collects. `insert` must take no lock the store's mutex
  // comes before. False (nothing run) for a deleted key.
  bool insertUnlessRelayAccountsDeleted(std::string_view accountKey, std::string_view ownerAccountKey,
                                        const std::function<void()>& insert);

  // The relay plane's and the registration inventory's preconditions;
  // success when the neighbour is absent. Change nothing. The relay one
  // refuses with errRelayDeletionUnattributed while any registry accepts
  // stateless allocations (each read under that registry's own mutex).
  platform::error relayDeletionReady();
  platform::error registrationDeletionReady();
  // Marks the account deleted (journal line first, then memory, then the
  // revocation store), purges its control state and gives its record; a
  // repeat gives the first record and persists and purges again. Errors:
  // errInvalidAccountDeletion (malformed ID, clock below 1 Unix millisecond),
  // errAccountDeletionCapacity (100000 accounts already deleted, or a journal
  // without room for both of the deletion's lines; nothing journalled),
  // errAccountDeletionInProgress, a journal error (nothing marked) or a
  // revocation store error (marked, not purged). Stops the account's relay
  // traffic on every way out, after releasing the mutex. Blocks on the file
  // system, never with the mutex held.
  platform::result<accountDeletionRecord> beginAccountDeletion(std::string_view accountID,
                                                               controlClock::time_point now);
  // The neighbours' deletion of the account; success when absent.
  platform::error deleteRegistrationAccount(const std::string& accountID);
  platform::error deleteManagementAccount(const std::string& accountID,
                                          controlClock::time_point deadline);
  // Records the completion at max(now, tombstone) (journal line first) and
  // rewrites the revocation store; an already completed record stays as it
  // is and is only persisted again. Errors: errInvalidAccountDeletionCompletion,
  // errAccountDeletionTombstoneMissing, errAccountDeletionInProgress, a
  // journal or revocation store error. Blocks as beginAccountDeletion does.
  platform::result<accountDeletionRecord> completeAccountDeletion(std::string_view accountID,
                                                                  controlClock::time_point now);
  // Stops the relay traffic of a deleted account (nothing for a live one):
  // registry after registry, each stopping the account's entries before the
  // next is asked. Takes the mutex itself, only to read; must not be called
  // with it held, nor from a thread of the pool the registries stop on.
  void stopAccountRelay(const std::string& accountID);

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
  friend platform::result<std::unique_ptr<controlStore>> newPersistentControlStoreWithDeletionJournal(
      std::string_view, std::string_view, controlStoreSettings, platform::fileSystem&);

  controlStore(controlStoreSettings settings, platform::fileSystem& fs);

  // The state's own types (control_store_state.hpp).
  template <class V>
  using memberMap = storeState::memberMap<V>;
  using memberKey = storeState::memberKey;
  using mailbox = storeState::mailbox;
  using mailboxSlot = storeState::mailboxSlot;
  using messageRef = storeState::messageRef;
  using messageRefHash = storeState::messageRefHash;
  using messageDeadline = storeState::messageDeadline;
  using messageDeadlineLess = storeState::messageDeadlineLess;
  using memberKeyView = storeState::memberKeyView;
  using memberKeyLookupHash = storeState::memberKeyLookupHash;
  using memberKeyLookupEqual = storeState::memberKeyLookupEqual;
  using timedMemberLess = storeState::timedMemberLess;
  using timedMembers = storeState::timedMembers;
  using timedEntry = storeState::timedEntry;
  using leaseEntry = storeState::leaseEntry;
  using memberEntry = storeState::memberEntry;
  using stringHash = storeState::stringHash;
  using replayNode = storeState::replayNode;
  using accountReplays = storeState::accountReplays;
  using replayNodePtr = storeState::replayNodePtr;
  using replayKey = storeState::replayKey;
  using replayKeyText = storeState::replayKeyText;
  using replayKeyHash = storeState::replayKeyHash;
  using replayKeyEqual = storeState::replayKeyEqual;
  using replayMap = storeState::replayMap;
  using replayDeadline = storeState::replayDeadline;
  using laterDeadline = storeState::laterDeadline;
  using retiredReplays = storeState::retiredReplays;
  using retiredMessages = storeState::retiredMessages;
  // Replay and message nodes are made, and replay keys hashed, before mu_ is taken.
  static replayKeyText replayKeyOf(const replayNode& node) { return {node.key, node.keyHash}; }
  static replayNodePtr newReplayNode(std::string key, controlReplayRecord record);
  static mailbox::node_type newMessageNode(controlDescriptionEnvelope message);

  // What a request alone decides, worked out before mu_ is taken.
  struct requestFacts {
    std::optional<controlOperation> op;
    memberKey signer;        // (account ID as carried, lower-cased certificate device ID)
    std::string serial;      // lower-cased certificate serial
    std::string grantID;     // lower-cased grant ID of the request's proof; empty without one
    platform::error proofError;  // the proof's shape, then its soundness for this store
    // Invitation and reverse-control operations: shape, payload, signatures.
    std::optional<invitationFacts> invitation;
  };
  requestFacts requestFactsOf(const controlRequest& request, controlClock::time_point now) const;

  // A "publishDescription" as far as the request alone decides it.
  struct preparedPublish {
    memberKey recipient;  // a host's answer may go to another account, found under mu_
    bool toHost = false;  // the recipient is the request's host
    // The signer is the host: the delegated exchange its answer may belong to.
    std::optional<delegatedExchangeKey> answerRoute;
    // A delegated offer: the exchange it opens or carries on.
    std::optional<std::pair<delegatedExchangeKey, delegatedExchangeRecord>> delegatedRoute;
    // A node holding the message: everything but the delegation fields of a
    // host's answer to another account.
    mailbox::node_type message;
  };
  static preparedPublish preparePublish(const controlRequest& request, const requestFacts& facts);

  // ---- common steps
  // Expired replay records go to `retired` when given, else are freed here.
  void pruneLocked(controlClock::time_point now, retiredReplays* retired = nullptr);
  platform::error authorizeControlRequestLocked(const controlRequest& request,
                                                controlClock::time_point now,
                                                const requestFacts& facts);
  platform::error delegatedAuthorizationStatusLocked(const delegatedControlAuthorization& proof,
                                                     controlClock::time_point now);
  // The store-state part of the above, for a proof already found sound.
  platform::error delegatedAuthorizationStateLocked(const delegatedControlAuthorization& proof,
                                                    const std::string& grantID) const;
  std::string_view expectedServiceID(const controlGrantClaims& grant) const;
  bool isRevokedLocked(const std::string& accountID, std::string_view deviceID,
                       std::string_view serial) const;
  bool accountDeletedLocked(const std::string& accountID) const;

  // ---- revocations and deletions
  // Records the revocation and stages it; `written` gets the change the
  // answer must wait for.
  platform::error revokeMembershipLocked(const controlRequest& request, const memberKey& signer,
                                         controlClock::time_point now, controlResponse& answer,
                                         revocationStoreWriter::sequence& written);
  // The revocation tables change only here (and at start-up), so that the
  // revocation store's writer sees every change. IDs lower-cased.
  void recordRevokedDeviceLocked(const std::string& accountID, const std::string& deviceID,
                                 controlClock::time_point now);
  void recordRevokedSerialLocked(const std::string& accountID, const std::string& serial,
                                 controlClock::time_point now);
  void recordRevokedGrantLocked(const std::string& ownerAccountID, const std::string& grantID,
                                controlClock::time_point now);
  // Drops the state of the account's members that are the device or carry
  // the serial (lower-case; serial may be empty): member records, leases,
  // mailboxes, the messages they sent within the account or under a
  // delegation naming the account, and their relay allocations. Signals stay.
  void removeRevokedStateLocked(const std::string& accountID, const std::string& deviceID,
                                const std::string& serial);
  void setAccountDeletionLocked(const std::string& accountID, const accountDeletionRecord& record);
  void purgeAccountControlStateLocked(const std::string& accountID);
  revocationTablesView revocationViewLocked() const {
    return {revokedDevices_, revokedSerials_, revokedGrants_, deletedAccounts_};
  }
  // Appends one journal line under journalMu_; called without mu_.
  platform::error appendAccountDeletionJournal(const std::string& accountID,
                                               const accountDeletionRecord& record);
  // Whether the journal can take a new deletion's two lines besides what
  // it holds and has promised.
  bool journalHasRoomLocked(std::size_t bytes) const {
    return journalCommittedBytes_ + bytes <= journalCapacityBytes_;
  }

  // ---- invitations and reverse control (control_invitations.cpp,
  // control_reverse_control.cpp)
  platform::error processInvitationLocked(const controlRequest& request, const requestFacts& facts,
                                          controlClock::time_point now, controlResponse& answer,
                                          revocationStoreWriter::sequence& written);
  platform::error createInvitationLocked(const controlRequest& request, std::uint64_t nowMS,
                                         controlResponse& answer);
  platform::error revokeControlGrantLocked(const controlRequest& request, const requestFacts& facts,
                                           controlClock::time_point now, controlResponse& answer,
                                           revocationStoreWriter::sequence& written);
  // Exchanges, allocations, replay records (also those whose cached
  // invitation carries the grant) and messages of the grant; wakes every
  // waiting long poll. `grantID` lower-cased.
  void removeDelegatedGrantStateLocked(const std::string& ownerAccountID, const std::string& grantID);
  void pruneInvitationsLocked(controlClock::time_point now);
  bool grantRevokedLocked(const std::string& ownerAccountID, std::string_view grantID) const;
  platform::error validateControllerPresenceLocked(const invitationFacts& facts) const;
  platform::error validateReverseControlLocked(const invitationFacts& facts, controlClock::time_point now) const;
  platform::error deliverReverseControlLocked(const controlRequest& request, const invitationFacts& facts,
                                              controlClock::time_point now);
  void controllerPresenceLocked(const invitationFacts& facts, controlClock::time_point now,
                                controlResponse& answer);

  // ---- operations
  platform::error allocateRelayLocked(const controlRequest& request, const requestFacts& facts,
                                      controlRelayIssuer* issuer, controlClock::time_point now,
                                      controlResponse& answer);
  // Live records of the account (as `accountID`) and of the account's device
  // as controller. Exact after pruning with `now`, which removed every other.
  std::pair<std::size_t, std::size_t> activeAllocationCountsLocked(const std::string& accountID,
                                                                   const std::string& controllerDeviceID,
                                                                   controlClock::time_point now) const;
  // The allocation record "allocateRelay" and a restore write.
  static controlAllocationRecord allocationRecordFor(const controlRequest& request, const requestFacts& facts,
                                                     const relayAllocation& allocation);
  // `self`: the signer's member record.
  platform::error leaseUpsertLocked(const controlRequest& request, const requestFacts& facts,
                                    memberEntry& self, controlResponse& answer);
  platform::error leaseHeartbeatLocked(const controlRequest& request, const requestFacts& facts,
                                       const memberEntry& self, controlClock::time_point now,
                                       controlResponse& answer);
  platform::error leaseReleaseLocked(const controlRequest& request, const memberKey& signer,
                                     controlResponse& answer);
  void queryPresenceLocked(const controlRequest& request, controlClock::time_point now,
                           controlResponse& answer);
  platform::error publishDescriptionLocked(const controlRequest& request, const requestFacts& facts,
                                           preparedPublish& publish, controlClock::time_point now,
                                           controlResponse& answer);
  // `messageIDs`: the request's, lower-cased. The messages go to `retired`.
  void acknowledgeMessagesLocked(const std::vector<std::string>& messageIDs, const memberKey& signer,
                                 retiredMessages& retired);

  // Settles publish.recipient's account.
  platform::error descriptionRecipientLocked(const requestFacts& facts, preparedPublish& publish,
                                             controlClock::time_point now);
  platform::error rememberDelegatedExchangeLocked(preparedPublish& publish);
  bool delegatedExchangeRevokedLocked(const delegatedExchangeKey& key,
                                      const delegatedExchangeRecord& route) const;
  std::vector<controlDescriptionEnvelope> descriptionsLocked(const memberKey& key,
                                                             std::string_view exchangeID) const;

  // ---- bookkeeping that keeps the indexes in step with the maps
  // `serial`: the certificate's, lower-cased.
  memberEntry& touchMemberLocked(const memberKey& key, const std::string& serial,
                                 const membershipClaims& claims, controlClock::time_point now);
  void eraseMemberLocked(const memberKey& key);  // the record only; lease, mailbox, signal stay
  void refreshMemberIndexLocked(const memberKey& key);
  // The same, once a lease or mailbox has just appeared under the key.
  void markMemberBusyLocked(const memberKey& key);
  // Keeps devicesByAccount_ in step after a member, mailbox or signal went.
  void forgetDeviceIfGoneLocked(const memberKey& key);
  void eraseSignalLocked(const memberKey& key);
  leaseEntry& setLeaseLocked(const memberKey& key, controlLeaseRecord lease);
  // Moves a stored lease's expiry; its (trailing) index entry only when the
  // new expiry comes before it.
  void setLeaseExpiryLocked(leaseEntry& lease, controlClock::time_point expiresAt);
  void eraseLeaseLocked(const memberKey& key);
  void eraseLeaseLocked(memberMap<leaseEntry>::iterator lease);
  mailboxSlot& mailboxLocked(const memberKey& key);  // created empty when missing
  void putMessageLocked(mailboxSlot& box, controlDescriptionEnvelope message);
  void putMessageLocked(mailboxSlot& box, mailbox::node_type message);
  // The message's node goes to `retired` when given, else is freed here.
  void eraseMessageLocked(mailboxSlot& box, mailbox::iterator message, retiredMessages* retired = nullptr);
  void indexMessageLocked(mailboxSlot& box, const controlDescriptionEnvelope& message);
  void unindexMessageLocked(mailboxSlot& box, const controlDescriptionEnvelope& message);
  // Removes the listed messages wherever they still are; mailboxes stay.
  void eraseMessagesLocked(const std::set<std::pair<memberKey, std::string>>& messages);
  void eraseMailboxLocked(const memberKey& key);
  void postSignalLocked(const memberKey& key);
  // The same for a member found already.
  void postSignalLocked(const memberKey& key, memberEntry& member);
  std::shared_ptr<platform::signal> signalLocked(const memberKey& key);
  // The same without a copy of the pointer (for a post under mu_).
  const std::shared_ptr<platform::signal>& signalSlotLocked(const memberKey& key);
  void putReplayLocked(std::string key, controlReplayRecord record);
  void putReplayLocked(replayNodePtr replay);
  // Erases the record before its time; its heap entry stays behind, dead.
  void eraseReplayLocked(const replayNode& node, retiredReplays* retired = nullptr);
  // Takes the record and its account index entries out (its heap entry is
  // the caller's to have popped or marked dead).
  void retireReplayLocked(replayMap::iterator it, retiredReplays* retired);
  // Lists the stored node under the accounts its record names / takes it off them.
  void listReplayLocked(replayNode& node);
  void unlistReplayLocked(replayNode& node);
  void putAllocationLocked(const std::string& allocationID, controlAllocationRecord record);
  void eraseAllocationLocked(const std::string& allocationID);
  void putDelegatedExchangeLocked(const delegatedExchangeKey& key, delegatedExchangeRecord record);
  void eraseDelegatedExchangeLocked(const delegatedExchangeKey& key);
  // Revocations, deletions and grant revocations can make remembered
  // exchanges revoked; the next pruning then sweeps them once.
  void noteRevocationsChangedLocked() { exchangesNeedRevocationSweep_ = true; }

  controlStoreSettings settings_;  // fixed once serving starts; read without the lock
  platform::fileSystem& fs_;       // the durable files' seam; fixed

  // The revocation store's writer: its own locks, taken under mu_ (staging)
  // or without it (flush).
  revocationStoreWriter revocations_;
  // Serialises journal appends; never taken with mu_ held, nor mu_ under it.
  std::mutex journalMu_;

  // Its own lock; taken before mu_, never under it.
  control::accountDataLocks accountDataLocks_;

  mutable platform::adaptiveMutex mu_;
  std::shared_ptr<controlDeviceObserver> deviceObserver_;      // guarded by mu_
  std::shared_ptr<controlManagementObserver> management_;      // guarded by mu_
  std::shared_ptr<controlRegistrationDeletion> registrationDeletion_;  // guarded by mu_
  std::shared_ptr<controlManagementDeletion> managementDeletion_;      // guarded by mu_
  // the relay usage registries; expired ones are dropped when one joins
  std::vector<std::weak_ptr<controlRelayUsageRegistry>> relayUsageRegistries_;  // guarded by mu_

  memberMap<memberEntry> members_;                             // guarded by mu_
  memberMap<leaseEntry> leases_;                               // guarded by mu_
  memberMap<mailbox> mailboxes_;                               // guarded by mu_
  memberMap<std::shared_ptr<platform::signal>> mailboxSignals_;  // guarded by mu_

  // account ID -> lower-cased serial / device ID -> time of revocation
  revocationTable revokedSerials_;          // guarded by mu_
  revocationTable revokedDevices_;          // guarded by mu_
  accountDeletionTable deletedAccounts_;    // guarded by mu_
  // hashed keys of deleted accounts; only grows
  std::set<std::string> deletedAccountKeys_;  // guarded by mu_
  // owner account ID -> lower-cased grant ID -> time of revocation (kept sorted:
  // lease answers list them in byte order)
  revocationTable revokedGrants_;           // guarded by mu_

  replayMap replays_;                                                     // guarded by mu_
  std::unordered_map<std::string, controlAllocationRecord> allocations_;   // guarded by mu_
  std::map<delegatedExchangeKey, delegatedExchangeRecord> delegatedExchanges_;  // guarded by mu_
  invitationTable invitations_;                                            // guarded by mu_
  // Set and dropped by a grant revocation; long polls wait for it too.
  std::shared_ptr<platform::event> grantRevocationWake_;                    // guarded by mu_

  // ---- indexes, each guarded by mu_ and kept in step with its map
  timedMembers leaseExpiry_;  // trailing (see leaseEntry)                 // guarded by mu_
  std::set<messageDeadline, messageDeadlineLess> messageExpiry_;          // guarded by mu_
  // owners of empty mailboxes (the keys in mailboxes_ themselves)
  boost::unordered_flat_set<const memberKey*> emptyMailboxes_;            // guarded by mu_
  std::size_t messageCount_ = 0;                                          // guarded by mu_
  // members without lease and mailbox, oldest request first (trailing, see memberEntry)
  timedMembers idleMembers_;                                              // guarded by mu_
  // Min-heap (laterDeadline) of replay expiries: a push costs no allocation
  // and no search. Exactly one entry per live record carries the record's
  // sequence number; the others are dead and listed in deadReplayDeadlines_
  // (normally empty) until pruning pops them.
  std::vector<replayDeadline> replayDeadlines_;                           // guarded by mu_
  boost::unordered_flat_set<std::uint64_t> deadReplayDeadlines_;          // guarded by mu_
  std::uint64_t replaySequence_ = 0;                                      // guarded by mu_
  std::set<std::pair<controlClock::time_point, std::string>> allocationExpiry_;  // guarded by mu_
  // host account and host device -> allocation IDs (a lease release drops them)
  std::map<memberKey, std::set<std::string>> allocationsByHost_;          // guarded by mu_
  // controller account (`accountID`) and controller device -> allocation IDs
  std::map<memberKey, std::set<std::string>> allocationsByController_;    // guarded by mu_
  // controller account (`accountID`) -> allocation IDs (caps and retention)
  std::map<std::string, std::set<std::string>, std::less<>> allocationsByAccount_;  // guarded by mu_
  // account -> devices with a member record, a mailbox or a signal (purges
  // read it in no particular order)
  boost::unordered_flat_map<std::string, boost::unordered_flat_set<std::string, stringHash, std::equal_to<>>,
                            stringHash, std::equal_to<>>
      devicesByAccount_;                                                  // guarded by mu_
  // (account, lower-cased serial) -> devices whose member record carries it
  std::map<memberKey, std::set<std::string>> membersBySerial_;            // guarded by mu_
  // (mailbox account, sender device) -> the messages (looked up by exact key only)
  boost::unordered_flat_map<memberKey, boost::unordered_flat_set<messageRef, messageRefHash>,
                            memberKeyLookupHash, memberKeyLookupEqual>
      messagesBySender_;                                                  // guarded by mu_
  // (account a delegation names as owner or controller, sender device) -> messages
  std::map<memberKey, std::set<std::pair<memberKey, std::string>>> delegatedMessages_;  // guarded by mu_
  // account (a view of the list's own accountID) -> the records naming it
  // (see replayNode::accounts). Only account purges read the lists, in no
  // particular order; a list goes when its last record does.
  boost::unordered_flat_map<std::string_view, std::unique_ptr<accountReplays>, stringHash, std::equal_to<>>
      replaysByAccount_;                                                  // guarded by mu_
  // controller account -> delegated exchanges (owners: the map's own order)
  std::map<std::string, std::set<delegatedExchangeKey>> exchangesByController_;  // guarded by mu_
  std::set<std::pair<controlClock::time_point, delegatedExchangeKey>> exchangeExpiry_;  // guarded by mu_
  bool exchangesNeedRevocationSweep_ = false;                             // guarded by mu_
  // (owner account, lower-cased grant ID) -> what a grant revocation removes:
  // exchanges, allocations (owner: the host account), replay records (of the
  // host account, or caching an invitation with the grant), messages.
  using ownerGrant = std::pair<std::string, std::string>;
  std::map<ownerGrant, std::set<delegatedExchangeKey>> exchangesByGrant_;  // guarded by mu_
  std::map<ownerGrant, std::set<std::string>> allocationsByGrant_;        // guarded by mu_
  std::map<ownerGrant, std::set<const replayNode*>> replaysByGrant_;      // guarded by mu_
  std::map<ownerGrant, std::set<std::pair<memberKey, std::string>>> messagesByGrant_;  // guarded by mu_

  // ---- deletions being journalled, and the journal's room
  // accounts whose deletion step is appending its journal line
  std::set<std::string> deletionsInFlight_;                                // guarded by mu_
  // The journal's bytes, those of the lines in flight, and room kept for
  // the completion line of every begun deletion.
  std::uint64_t journalCommittedBytes_ = 0;                                // guarded by mu_
  // The journal's byte bound (a test lowers it through the test peer).
  std::uint64_t journalCapacityBytes_ = maximumAccountDeletionJournalBytes;  // guarded by mu_
};

}  // namespace control
