// The registration inventory: the registration service's record of the
// devices it has seen. Two halves with different lives:
//   - the durable history (the inventory file, see
//     registration_inventory_file.hpp): legacy records without an account,
//     and the records moved under their account once the device was seen
//     again in a verified lease operation. New devices never enter it; only
//     such moves, accounts dropped at start and account deletions change it;
//   - the presence table, in memory only: every device seen in a verified
//     lease operation during the last 24 hours with its sightings and the end
//     of its presence lease. It feeds the device gauges and starts empty.
//
// Contract:
//   - Built by `newRegistrationInventory` and attached to the control store
//     as its device observer and registration deletion neighbour; the
//     metrics read `counts`. Every method is thread-safe.
//   - Two locks: `flushMu_` serialises file writes and is taken before
//     `mu_`, which guards every other changeable field. The control store's
//     mutex comes before `mu_` (observations arrive under it); `mu_` is never
//     held while the file is encoded or written. The verification of an
//     observed request runs before `mu_` is taken, and before the control
//     store's mutex when the store prepares the observation.
//   - No call walks all devices: the presence table is indexed by last
//     sighting (pruning touches only what expires) and by lease end, with a
//     cursor at the last counted time and the number of leases after it, so
//     a count touches only the leases that ended (or, after the clock went
//     back, began again) since the last one. `counts` is exactly what a full
//     walk would give. An entry holds its places in both indexes, and while
//     the clock goes forward and leases keep their length, new keys go in at
//     the end: an observation descends neither tree.
//   - File writes go through the file-system seam; a failed write leaves
//     memory as it is and the next flush writes again.
//   - Not copyable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_store.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/filesystem.hpp"
#include "relay/registration/registration_inventory_file.hpp"
#include "relay/usage/operational_sources.hpp"

namespace registration {

using inventoryClock = control::controlClock;

inline constexpr std::chrono::seconds registrationInventoryInterval{60};
inline constexpr std::chrono::seconds registrationPresencePruneInterval{60};
// Temporary names of the file's rewrite, in its own directory.
inline constexpr const char* registrationInventoryPattern = ".registration-inventory-*";

// "registration history requires verified device attribution"
extern const platform::error errRegistrationInventoryUnattributed;
extern const platform::error errRegistrationDeletionBarrier;  // "invalid registration deletion barrier"
extern const platform::error errRegistrationObservation;      // "verified registration observation required"
extern const platform::error errRegistrationAccountDeletion;  // "invalid registration account deletion"

class registrationInventoryTestPeer;

class registrationInventory final : public control::controlDeviceObserver,
                                    public control::controlRegistrationDeletion,
                                    public usage::registrationCountsSource {
 public:
  using clockFunction = std::function<inventoryClock::time_point()>;

  registrationInventory(std::string path, platform::fileSystem& fs, clockFunction clock);
  registrationInventory(const registrationInventory&) = delete;
  registrationInventory& operator=(const registrationInventory&) = delete;

  // Writes the file when the revision moved since the last write.
  platform::error flush();

  // The maintenance task: every `interval` prunes the presence table and
  // flushes; a failed flush ends it with that error. When `ctx` stops it
  // flushes once more and ends with that result. Blocks its thread.
  platform::error run(std::stop_token ctx, std::chrono::milliseconds interval = registrationInventoryInterval);

  // The check of observeDevice's step 1 (the request's two signatures among
  // it), which the control store runs before its mutex. Its success is
  // remembered for the calling thread's next observeDevice of the very same
  // request at the same `now`, which then skips the check.
  platform::error prepareObservation(inventoryClock::time_point now, const control::controlRequest& request) override;

  // A verified "leaseUpsert", "leaseHeartbeat" or "leaseRelease" (checked
  // again here unless prepared): migrates a legacy record of the device under the account
  // and notes the device in the presence table until `leaseUntil`. Refuses a
  // deleted account with errControlAccountDeleted.
  platform::error observeDevice(inventoryClock::time_point now, inventoryClock::time_point leaseUntil,
                                const control::controlRequest& request) override;

  // Devices seen during the 24 hours before `now`, and those of them whose
  // lease runs past `now`. `registered` and `activeDay` are the same number.
  usage::registrationCounts counts(inventoryClock::time_point now) override;

  // errRegistrationInventoryUnattributed while any legacy record remains.
  platform::error deletionReady() override;
  // Marks the account deleted, drops its history and writes the file.
  platform::error deleteAccount(const std::string& accountID) override;

  const std::string& path() const { return path_; }

 private:
  friend class registrationInventoryTestPeer;
  friend platform::result<std::shared_ptr<registrationInventory>> newRegistrationInventory(
      const std::string&, const std::set<std::string>&, platform::fileSystem&, clockFunction);

  // Index keys are (time, insertion sequence): unique, and a key made now is
  // normally the largest, so it goes in at the end without a descent.
  using leaseKey = std::pair<inventoryClock::rep, std::uint64_t>;  // lease end in clock ticks
  using leaseIndex = std::set<leaseKey>;
  struct presenceEntry;
  // last sighting in seconds -> the device, an element of the presence map
  // (node-based: its elements never move)
  using seenIndex = std::map<std::pair<std::int64_t, std::uint64_t>, std::pair<const std::string, presenceEntry>*>;
  struct presenceEntry {
    registrationDeviceRecord record;
    inventoryClock::time_point leaseUntil;
    seenIndex::iterator seen;
    leaseIndex::iterator lease;
  };
  using presenceMap = std::unordered_map<std::string, presenceEntry>;

  // observeDevice once the request passed: the deleted-account check, the
  // migration and the presence update.
  platform::error observeVerified(inventoryClock::time_point now, inventoryClock::time_point leaseUntil,
                                  const std::string& deviceKey, const std::string& accountKey);
  // deleteAccount's change in memory; the caller flushes afterwards.
  platform::error forgetAccount(const std::string& accountKey);

  // Drops every device last seen 24 h or more before `now`, at most once a
  // minute. Caller holds mu_.
  void prunePresenceLocked(inventoryClock::time_point now);
  void insertPresenceLocked(const std::string& deviceKey, std::int64_t seconds,
                            inventoryClock::time_point leaseUntil);
  void erasePresenceLocked(presenceMap::iterator it);
  // The indexes (and the lease cursor) kept in step with an entry.
  void indexSeenLocked(presenceMap::value_type& device, std::int64_t seconds);
  void addLeaseLocked(presenceEntry& entry, inventoryClock::time_point leaseUntil);
  void dropLeaseLocked(presenceEntry& entry);
  // Leases ending after `now`, moving the cursor there.
  std::uint64_t leasesAfterLocked(inventoryClock::time_point now);

  const std::string path_;
  platform::fileSystem& fs_;
  const clockFunction clock_;

  std::mutex flushMu_;  // serialises file writes; taken before mu_
  std::mutex mu_;
  std::uint64_t revision_ = 0;         // guarded by mu_
  std::uint64_t flushedRevision_ = 0;  // guarded by mu_
  // Hashed for flat cost; a flush sorts its copy outside mu_.
  std::unordered_map<std::string, registrationDeviceRecord> devices_;  // guarded by mu_: legacy records
  // attributed history; no account without a device
  std::unordered_map<std::string, registrationDeviceMap> accounts_;  // guarded by mu_
  std::unordered_set<std::string> deletedAccounts_;                  // guarded by mu_
  // node-based: the seen index points at its elements
  presenceMap recentDevices_;  // guarded by mu_
  seenIndex bySeen_;           // guarded by mu_
  leaseIndex byLease_;         // guarded by mu_
  // The first lease ending after leaseCursorAt_, and how many end after it.
  leaseIndex::iterator leaseCursor_ = byLease_.end();                                     // guarded by mu_
  inventoryClock::rep leaseCursorAt_ = std::numeric_limits<inventoryClock::rep>::min();  // guarded by mu_
  std::uint64_t leasesAfterCursor_ = 0;                                                  // guarded by mu_
  std::uint64_t indexSequence_ = 0;                               // guarded by mu_
  inventoryClock::time_point nextPrune_{};                        // guarded by mu_
};

// Loads the file at `path` and applies the deletion barrier: every key of
// `deletedAccountKeys` must be 64 lower-case hex; legacy records together
// with any deleted account refuse the start; accounts of the set are dropped
// (and the file rewritten). An unchanged file is left untouched.
platform::result<std::shared_ptr<registrationInventory>> newRegistrationInventory(
    const std::string& path, const std::set<std::string>& deletedAccountKeys,
    platform::fileSystem& fs = platform::realFileSystem(),
    registrationInventory::clockFunction clock = [] { return inventoryClock::now(); });

}  // namespace registration
