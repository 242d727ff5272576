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
//     held while the file is encoded or written, and the verification of an
//     observed request runs before `mu_` is taken.
//   - No call walks all devices: the presence table is indexed by last
//     sighting (pruning touches only what expires) and by lease end (an order
//     statistic answers "online"), and `counts` is exactly what a full walk
//     would give, also after the clock went back.
//   - File writes go through the file-system seam; a failed write leaves
//     memory as it is and the next flush writes again.
//   - Not copyable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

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

  // A verified "leaseUpsert", "leaseHeartbeat" or "leaseRelease" (checked
  // again here): migrates a legacy record of the device under the account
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

  // Order statistics over (lease end in clock ticks, entry sequence).
  using leaseKey = std::pair<inventoryClock::rep, std::uint64_t>;
  using leaseIndex = __gnu_pbds::tree<leaseKey, __gnu_pbds::null_type, std::less<leaseKey>,
                                      __gnu_pbds::rb_tree_tag, __gnu_pbds::tree_order_statistics_node_update>;
  using seenIndex = std::set<std::pair<std::int64_t, const std::string*>>;
  struct presenceEntry {
    registrationDeviceRecord record;
    inventoryClock::time_point leaseUntil;
    std::uint64_t sequence = 0;
    seenIndex::iterator seen;
  };

  // Drops every device last seen 24 h or more before `now`, at most once a
  // minute. Caller holds mu_.
  void prunePresenceLocked(inventoryClock::time_point now);
  void erasePresenceLocked(std::unordered_map<std::string, presenceEntry>::iterator it);

  const std::string path_;
  platform::fileSystem& fs_;
  const clockFunction clock_;

  std::mutex flushMu_;  // serialises file writes; taken before mu_
  std::mutex mu_;
  std::uint64_t revision_ = 0;         // guarded by mu_
  std::uint64_t flushedRevision_ = 0;  // guarded by mu_
  registrationDeviceMap devices_;      // guarded by mu_: legacy records
  registrationAccountMap accounts_;    // guarded by mu_: attributed history, no empty account
  std::set<std::string> deletedAccounts_;  // guarded by mu_
  // node-based: the indexes point at its keys
  std::unordered_map<std::string, presenceEntry> recentDevices_;  // guarded by mu_
  seenIndex bySeen_;                                              // guarded by mu_
  leaseIndex byLease_;                                            // guarded by mu_
  std::uint64_t presenceSequence_ = 0;                            // guarded by mu_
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
