// The relay session registry: the control node's account of relay sessions.
// Every relay allocation passes through one slot: reserved under the
// reserving request's replay key (at most `cap` slots per account), bound to
// the allocation the control store issued, active on one relay node under a
// lease of 90 s that heartbeats renew (never past the session deadline), and
// removed when the session ends, the allocation is released, the account is
// revoked, or the reservation or lease runs out.
//
// Contract:
//   - Thread-safe: one mutex (`mu_`) over everything, held by each operation
//     from its lookup to its return, store write included. Under it the
//     registry calls nothing but its store file; callers must not hold the
//     control store's mutex, a relay usage registry lock or a usage entry
//     lock when they call in (account data locks come before `mu_`).
//   - Arguments are checked before the mutex is taken; each operation has
//     its own refusal text.
//   - Every change that writes the store is undone in memory when the write
//     fails, so memory and file never disagree about a change reported as
//     failed, and the call may simply be retried.
//   - State expires lazily: the operations that prune remove the slots whose
//     end passed, touching only those (an index ordered by each slot's end
//     trails lease renewals). Per-account counts and allocation sets answer
//     the capacity rules and `trackedAllocations` without a walk.
//   - Built by `newPersistentCommercialSessionRegistry` (relay_session_store.hpp);
//     start-up owns it for the whole process. Not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/control/control_response.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/service/control_http_services.hpp"

namespace relayplane {

inline constexpr std::uint8_t commercialSessionMaximumCap = 4;
inline constexpr std::chrono::seconds commercialSessionLeaseDuration{90};
inline constexpr std::chrono::seconds commercialReservationMaximumLifetime{900};

// Argument refusals, one per operation.
extern const platform::error errInvalidCommercialRelayReservation;  // "invalid commercial relay reservation"
extern const platform::error
    errInvalidCommercialRelayAllocationSnapshot;  // "invalid commercial relay allocation snapshot"
extern const platform::error errInvalidCommercialRelayAllocationLookup;  // "invalid commercial relay allocation lookup"
extern const platform::error
    errInvalidCommercialRelayAllocationRelease;  // "invalid commercial relay allocation release"
extern const platform::error
    errInvalidCommercialRelayAccountRevocation;                   // "invalid commercial relay account revocation"
extern const platform::error errInvalidCommercialRelayAdmission;  // "invalid commercial relay admission"
extern const platform::error errInvalidCommercialRelayHeartbeat;  // "invalid commercial relay heartbeat"
extern const platform::error errInvalidCommercialRelayEnd;        // "invalid commercial relay end"
// State refusals (besides service::errRelaySession... and control::errControlReplay).
extern const platform::error errCommercialRelayReservationConflict;  // "commercial relay reservation conflict"
extern const platform::error
    errCommercialRelayAllocationExceedsReservation;                 // "commercial relay allocation exceeds reservation"
extern const platform::error errCommercialRelayAllocationConflict;  // "commercial relay allocation conflict"

// Unix milliseconds of a time (0 before the epoch), and back (saturating
// past the clock's range).
std::uint64_t sessionUnixMilliseconds(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point sessionTimeFromUnixMilliseconds(std::uint64_t milliseconds);

// One slot. Times are wall-clock; the zero time (the epoch) means unset.
struct commercialSessionRecord {
  using timePoint = std::chrono::system_clock::time_point;
  std::string reservationKey;      // the reserving request's controlReplayKey
  std::string requestFingerprint;  // its controlRequestFingerprint; set by binding
  std::string allocationID;        // lower-case UUID; empty until bound
  timePoint allocationExpiresAt{};
  control::relayAllocationLimits allocationLimits;
  std::string accountKey;                   // fullDiagnosticHash of the account ID
  std::string nodeID;                       // the node holding the active session; empty while inactive
  std::uint8_t maximumSessions = 0;         // the account's cap carried by the slot, 1..4
  std::chrono::seconds maximumDuration{0};  // the limits' session seconds; 0 until bound
  timePoint reservedUntil{};
  timePoint sessionDeadline{};
  timePoint leaseExpiresAt{};  // memory only
  bool active = false;

  friend bool operator==(const commercialSessionRecord&, const commercialSessionRecord&) = default;
};

class commercialSessionRegistry final : public service::relaySessionService {
 public:
  using clockFunction = std::function<timePoint()>;
  // Whether a hashed account key belongs to a deleted account (used on load).
  using accountDeletedFunction = std::function<bool(std::string_view)>;

  commercialSessionRegistry(const commercialSessionRegistry&) = delete;
  commercialSessionRegistry& operator=(const commercialSessionRegistry&) = delete;
  ~commercialSessionRegistry() override;

  // Holds a slot of the account under `reservationKey` until `reservedUntil`
  // (idempotent for the same account and cap). Writes on a new slot.
  platform::error reserve(std::string_view reservationKey, std::string_view accountKey, std::uint8_t cap,
                          timePoint reservedUntil, timePoint now) override;
  // Binds the issued allocation (ID lower-cased) to the reserved slot. Writes.
  platform::error bindAllocation(std::string_view reservationKey, std::string_view requestFingerprint, timePoint now,
                                 const control::relayAllocation& allocation) override;
  // The allocation bound to a retried request's slot; errControlReplay when
  // the slot was bound for another request under the same key.
  platform::result<boundLookup> boundAllocation(std::string_view reservationKey, std::string_view accountKey,
                                                std::string_view requestFingerprint, timePoint now) override;
  // Removes an inactive slot; an active one (or none) is left alone.
  platform::error releaseReservation(std::string_view reservationKey) override;
  // Removes the slot of the allocation when it is the account's.
  platform::error releaseAllocation(std::string_view allocationID, std::string_view accountKey) override;
  // Removes every slot of the account.
  platform::error revokeAccount(std::string_view accountKey) override;
  // The account's bound allocation IDs, sorted; empty for an invalid key.
  std::vector<std::string> trackedAllocations(std::string_view accountKey, timePoint now) override;
  // Makes the bound slot active on `nodeID` (or renews its lease there);
  // the lease expiry.
  platform::result<timePoint> admit(std::string_view nodeID, std::string_view allocationID, std::string_view accountKey,
                                    timePoint now) override;
  // Renews the lease of an active slot on its node; never writes.
  platform::result<timePoint> heartbeat(std::string_view nodeID, std::string_view allocationID,
                                        std::string_view accountKey, timePoint now) override;
  // Removes the slot (an inactive one from any node); none is success.
  platform::error end(std::string_view nodeID, std::string_view allocationID, std::string_view accountKey,
                      timePoint now) override;

  // Reads for start-up, tests and benchmarks; they do not prune.
  std::size_t size() const;
  std::optional<commercialSessionRecord> slot(std::string_view reservationKey) const;
  // Every slot, in reservation-key order.
  std::vector<commercialSessionRecord> slots() const;
  // The store file; empty for a memory-only registry.
  const std::string& path() const { return path_; }

 private:
  struct slotNode;
  using endIndex = std::set<std::pair<timePoint, slotNode*>>;
  struct slotNode {
    commercialSessionRecord record;
    endIndex::iterator endEntry;  // in byEnd_: at or before the slot's end (trails renewals)
    timePoint endTime{};          // endEntry's time (a copy: checking it reads no tree node)
    bool dirty = false;           // in dirty_ (store file only)
  };
  struct stringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  template <class T>
  using stringMap = std::unordered_map<std::string, T, stringHash, std::equal_to<>>;
  using slotMap = stringMap<slotNode>;  // owns the slots; nodes never move
  // A slot's record in the last encoded file (fileBuffer_).
  struct storedRecord {
    slotNode* node = nullptr;
    std::size_t offset = 0;
    std::size_t length = 0;
    bool fresh = false;  // the bytes at offset are the slot's record as it is
  };
  struct accountSlots {
    std::vector<slotNode*> slots;  // in any state (a handful: the cap is at most 4)
    std::size_t active = 0;
    std::set<std::string> allocations;  // bound allocation IDs
  };

  commercialSessionRegistry(std::string path, clockFunction now, accountDeletedFunction accountDeleted,
                            platform::fileSystem& fs);
  friend platform::result<std::unique_ptr<commercialSessionRegistry>> newPersistentCommercialSessionRegistry(
      std::string_view path, clockFunction now, accountDeletedFunction accountDeleted, platform::fileSystem& fs);

  static timePoint slotEnd(const commercialSessionRecord& record);
  void pruneLocked(timePoint now);
  // Adds the slot to byEnd_, byAllocation_ and accounts_, and removes it.
  void indexLocked(slotNode& node);
  void unindexLocked(slotNode& node);
  // The slot's allocation ID in byAllocation_ and its account's set; a
  // change of the ID goes between the two.
  void indexAllocationLocked(slotNode& node);
  void unindexAllocationLocked(slotNode& node);
  // Activates or deactivates the slot: its account's active count and its end.
  void setActiveLocked(slotNode& node, bool active);
  // Enters the slot's end entry at its end.
  void placeEndLocked(slotNode& node);
  // After a lease moved: the end entry moves only when it would come after the end.
  void trailLocked(slotNode& node);
  // `sortLater`: the caller puts stored_ in key order itself once it entered
  // every slot (the load).
  slotNode& insertLocked(commercialSessionRecord record, bool sortLater = false);
  slotMap::node_type eraseLocked(slotMap::iterator it);
  void restoreLocked(slotMap::node_type node);
  slotNode* byAllocationLocked(std::string_view lowerAllocationID);
  // The store file's view: a slot whose stored fields changed, and the
  // position of a reservation key in stored_.
  void markDirtyLocked(slotNode& node);
  void forgetNewDirtyLocked(slotNode& node);
  std::vector<storedRecord>::iterator storedPositionLocked(std::string_view reservationKey);

  // relay_session_store.cpp: fills the empty registry from its file, and
  // rewrites the file from memory (nothing for a memory-only registry).
  platform::error load();
  platform::error persistLocked();

  const std::string path_;
  const clockFunction now_;
  const accountDeletedFunction accountDeleted_;
  platform::fileSystem& fs_;

  mutable std::mutex mu_;
  slotMap byReservation_;  // guarded by mu_
  // The store file's view of the slots (a registry with a file only): every
  // slot by reservation key in byte order, the file's order, so a write
  // needs no sort and copies the records that did not change from the last
  // file in runs; and the slots changed since the last write.
  std::vector<storedRecord> stored_;   // guarded by mu_
  std::vector<slotNode*> dirty_;       // guarded by mu_
  stringMap<slotNode*> byAllocation_;  // guarded by mu_; bound slots only
  stringMap<accountSlots> accounts_;   // guarded by mu_; accounts with a slot
  endIndex byEnd_;                     // guarded by mu_; one entry per slot
  std::string fileBuffer_;             // guarded by mu_; the last encoded file
  std::string nextBuffer_;             // guarded by mu_; the next one, built (buffers are reused)
};

}  // namespace relayplane
