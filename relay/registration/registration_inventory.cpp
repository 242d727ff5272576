/*
 * Keeps two views of the devices seen in verified lease requests: a durable history (legacy
 * records plus records filed under hashed account keys) that is written to the state file, and an
 * in-memory presence table indexed by last sighting and by lease end. A request is checked either
 * by prepareObservation, whose success is remembered per thread for one matching observeDevice, or
 * inside observeDevice itself. Only after that check does observeVerified take mu_ to migrate any
 * legacy record and update presence. Every history change bumps revision_, and flush writes the
 * file only when revision_ has moved past the last written value. counts reads presence through a
 * lease cursor instead of walking every device.
 */
#include "relay/registration/registration_inventory.hpp"

#include <iterator>
#include <limits>
#include <vector>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/state_files.hpp"
#include "relay/service/service_account_deletion.hpp"

namespace registration {

using platform::error;
using platform::result;

const error errRegistrationInventoryUnattributed =
    platform::namedError("registration history requires verified device attribution");
const error errRegistrationDeletionBarrier = platform::namedError("invalid registration deletion barrier");
const error errRegistrationObservation = platform::namedError("verified registration observation required");
const error errRegistrationAccountDeletion = platform::namedError("invalid registration account deletion");

namespace {

std::int64_t unixSeconds(inventoryClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

constexpr std::int64_t retentionSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(registrationPresenceRetention).count();

bool observedOperation(std::string_view op) {
  return op == "leaseUpsert" || op == "leaseHeartbeat" || op == "leaseRelease";
}

}  // namespace

registrationInventory::registrationInventory(std::string path, platform::fileSystem& fs, clockFunction clock)
    : path_(std::move(path)), fs_(fs), clock_(std::move(clock)) {}

error registrationInventory::flush() {
  std::lock_guard flushing(flushMu_);
  std::uint64_t noted = 0;
  // Copied flat under mu_ (the control store's mutex may be waiting for it);
  // sorted and encoded after it is released.
  std::vector<std::pair<std::string, registrationDeviceRecord>> devicesCopy;
  std::vector<std::pair<std::string, registrationDeviceMap>> accountsCopy;
  {
    std::lock_guard lock(mu_);
    // Nothing has changed since the last successful write, so no file is touched; on a fresh
    // inventory both revisions start at 0.
    if (revision_ == flushedRevision_) return {};
    // The revision is captured together with the copy. Marking this value, rather than revision_
    // at the end, leaves any change made during the write for the next flush.
    noted = revision_;
    devicesCopy.assign(devices_.begin(), devices_.end());
    accountsCopy.assign(accounts_.begin(), accounts_.end());
  }
  // Building ordered maps sorts the keys, which gives the file its byte-ordered layout without
  // holding mu_.
  const registrationDeviceMap devices(std::make_move_iterator(devicesCopy.begin()),
                                      std::make_move_iterator(devicesCopy.end()));
  const registrationAccountMap accounts(std::make_move_iterator(accountsCopy.begin()),
                                        std::make_move_iterator(accountsCopy.end()));
  const std::string text = encodeRegistrationInventory(devices, accounts);
  // Nothing is written and flushedRevision_ stays as it was, so each later flush tries again.
  if (text.size() > maximumRegistrationInventoryBytes) return errRegistrationInventoryFileBound;
  if (error e = platform::writePrivateStateFile(path_, platform::asBytes(text), registrationInventoryPattern, fs_))
    return e;
  std::lock_guard lock(mu_);
  // Reached only after a successful write; a failed one returns earlier, so the next flush writes
  // again.
  flushedRevision_ = noted;
  return {};
}

namespace {

bool observationValid(inventoryClock::time_point now, const control::controlRequest& request) {
  // Valid only when now is at least one second past the epoch, the operation is one of the three
  // lease operations, and validateControlRequest returns no error.
  return now >= inventoryClock::time_point{std::chrono::seconds(1)} && observedOperation(request.operation) &&
         !control::validateControlRequest(request, now);
}

// The request the calling thread's last prepareObservation accepted: the
// same object, unchanged (its signature), at the same time.
struct preparedObservation {
  const registrationInventory* inventory = nullptr;
  const control::controlRequest* request = nullptr;
  inventoryClock::time_point now;
  platform::bytes signature;
  std::string operation, accountID;
  platform::bytes deviceKey;

  bool matches(const registrationInventory* in, const control::controlRequest& r, inventoryClock::time_point t) const {
    return inventory == in && request == &r && now == t && signature == r.signature && operation == r.operation &&
           accountID == r.account.accountID && deviceKey == r.deviceCertificate.claims.deviceSigningPublicKey;
  }
};
// Kept per thread, so a preparation made on one thread is never used by an observeDevice on
// another. matches compares the request's address and also the copied signature, operation,
// account and device key, so an altered request at the same address fails to match.
thread_local preparedObservation prepared;

}  // namespace

error registrationInventory::prepareObservation(inventoryClock::time_point now,
                                                const control::controlRequest& request) {
  // Cleared first so that a failed check leaves no earlier preparation behind to be matched.
  prepared.inventory = nullptr;
  if (!observationValid(now, request)) return errRegistrationObservation;
  prepared.inventory = this;
  prepared.request = &request;
  prepared.now = now;
  prepared.signature = request.signature;
  prepared.operation = request.operation;
  prepared.accountID = request.account.accountID;
  prepared.deviceKey = request.deviceCertificate.claims.deviceSigningPublicKey;
  return {};
}

error registrationInventory::observeDevice(inventoryClock::time_point now, inventoryClock::time_point leaseUntil,
                                           const control::controlRequest& request) {
  // The inventory establishes validity itself, whatever the caller checked:
  // here, or just before in prepareObservation for this very request. Either
  // way the signature checks run before mu_, so the metrics and the
  // maintenance task never wait for them.
  const bool wasPrepared = prepared.matches(this, request, now);
  // Cleared whether or not it matched, so a second observeDevice of the same request runs the full
  // check again.
  prepared.inventory = nullptr;  // one observation per preparation
  if (!wasPrepared && !observationValid(now, request)) return errRegistrationObservation;
  // The device key is the hex text of the SHA-256 digest of the device signing key.
  const std::string deviceKey =
      platform::encodeHex(platform::sha256(request.deviceCertificate.claims.deviceSigningPublicKey));
  // Accounts are keyed by this hash of the account ID, which is the form deletedAccounts_ holds.
  const std::string accountKey = control::fullDiagnosticHash(request.account.accountID);
  return observeVerified(now, leaseUntil, deviceKey, accountKey);
}

error registrationInventory::observeVerified(inventoryClock::time_point now, inventoryClock::time_point leaseUntil,
                                             const std::string& deviceKey, const std::string& accountKey) {
  const std::int64_t seconds = unixSeconds(now);
  std::lock_guard lock(mu_);
  // Checked before the migration, so a deleted account never regains history or presence.
  if (deletedAccounts_.contains(accountKey)) return control::errControlAccountDeleted;

  if (auto legacy = devices_.find(deviceKey); legacy != devices_.end()) {
    // A legacy record moves under the account the first time its device is seen. If the account
    // already holds that device, the two records merge to the earliest first and the latest last
    // sighting, e.g. {100,500} and {300,900} become {100,900}.
    auto [slot, fresh] = accounts_[accountKey].try_emplace(deviceKey, legacy->second);
    if (!fresh) {
      slot->second.firstSeen = std::min(slot->second.firstSeen, legacy->second.firstSeen);
      slot->second.lastSeen = std::max(slot->second.lastSeen, legacy->second.lastSeen);
    }
    devices_.erase(legacy);
    // Only this migration changes history here; presence updates never bump the revision, so a new
    // device never causes a file write.
    ++revision_;
  }

  // Pruning first frees the room held by expired devices before the capacity check below.
  prunePresenceLocked(now);

  auto it = recentDevices_.find(deviceKey);
  if (it == recentDevices_.end()) {
    // Capacity is never an error: a device beyond it is simply not tracked.
    if (recentDevices_.size() >= maximumRegistrationDevices) return {};
    // Reached only while the table is below maximumRegistrationDevices; the migration above has
    // already happened even when the device goes untracked.
    insertPresenceLocked(deviceKey, seconds, leaseUntil);
    return {};
  }
  presenceEntry& entry = it->second;
  // lastSeen only moves forward, so a sighting with an earlier clock keeps the later time and its
  // place in the seen index.
  if (seconds > entry.record.lastSeen) {
    entry.record.lastSeen = seconds;
    bySeen_.erase(entry.seen);
    indexSeenLocked(*it, seconds);
  }
  // A changed lease end is re-keyed as a new lease-index entry, which also keeps the cursor count
  // in step.
  if (leaseUntil != entry.leaseUntil) {
    dropLeaseLocked(entry);
    addLeaseLocked(entry, leaseUntil);
  }
  return {};
}

void registrationInventory::insertPresenceLocked(const std::string& deviceKey, std::int64_t seconds,
                                                 inventoryClock::time_point leaseUntil) {
  // try_emplace default-constructs the entry; both index iterators are set just after, before
  // anything reads them.
  auto it = recentDevices_.try_emplace(deviceKey).first;
  presenceEntry& fresh = it->second;
  fresh.record = {seconds, seconds};
  indexSeenLocked(*it, seconds);
  addLeaseLocked(fresh, leaseUntil);
}

void registrationInventory::erasePresenceLocked(presenceMap::iterator it) {
  dropLeaseLocked(it->second);
  bySeen_.erase(it->second.seen);
  // Both index entries are removed first, while the iterator and the entry they point at are still
  // valid.
  recentDevices_.erase(it);
}

// The end() hint costs one comparison when wrong (the clock went back, a
// shorter lease) and saves the descent when right, which is the usual case.
void registrationInventory::indexSeenLocked(presenceMap::value_type& device, std::int64_t seconds) {
  // The sequence number makes each key unique, so two devices seen in the same second both get
  // entries. The stored pointer stays valid because unordered_map elements do not move on rehash.
  device.second.seen = bySeen_.emplace_hint(bySeen_.end(), std::pair{seconds, ++indexSequence_}, &device);
}

void registrationInventory::addLeaseLocked(presenceEntry& entry, inventoryClock::time_point leaseUntil) {
  // Lease keys are in clock ticks, not seconds, and share the sequence counter with the seen
  // index.
  const leaseKey lease{leaseUntil.time_since_epoch().count(), ++indexSequence_};
  entry.leaseUntil = leaseUntil;
  entry.lease = byLease_.emplace_hint(byLease_.end(), lease);
  // A lease that ends after the cursor time is counted. If it sorts before the current cursor
  // lease, or there is no cursor lease, it becomes the cursor, which keeps the cursor at the first
  // counted lease.
  if (lease.first > leaseCursorAt_) {
    ++leasesAfterCursor_;
    if (leaseCursor_ == byLease_.end() || lease < *leaseCursor_) leaseCursor_ = entry.lease;
  }
}

void registrationInventory::dropLeaseLocked(presenceEntry& entry) {
  // Mirrors addLeaseLocked: a counted lease leaves the count, and if it is the cursor, the cursor
  // steps to the next lease so that it does not point at the erased node.
  if (entry.lease->first > leaseCursorAt_) {
    --leasesAfterCursor_;
    if (entry.lease == leaseCursor_) ++leaseCursor_;
  }
  byLease_.erase(entry.lease);
}

std::uint64_t registrationInventory::leasesAfterLocked(inventoryClock::time_point now) {
  const auto t = now.time_since_epoch().count();
  // Every lease before the cursor ends by leaseCursorAt_, so the cursor goes
  // back only when the clock did (std::prev may descend the tree).
  while (t < leaseCursorAt_ && leaseCursor_ != byLease_.begin() && std::prev(leaseCursor_)->first > t) {
    --leaseCursor_;
    ++leasesAfterCursor_;
  }
  // Leases ending at or before now stop counting. Example: leases ending at 10, 20 and 30 with
  // cursor time 15 count 2 from the lease at 20. At now 25 the cursor passes 20 and the count
  // becomes 1. If now then goes back to 5, the loop above steps back over 20 and 10 and the count
  // becomes 3.
  while (leaseCursor_ != byLease_.end() && leaseCursor_->first <= t) {
    ++leaseCursor_;
    --leasesAfterCursor_;
  }
  // Recording t keeps the rule that the cursor is the first lease ending after leaseCursorAt_ and
  // that the count covers exactly those leases.
  leaseCursorAt_ = t;
  return leasesAfterCursor_;
}

void registrationInventory::prunePresenceLocked(inventoryClock::time_point now) {
  // Runs at most once per prune interval. After the clock goes back, pruning waits until the clock
  // passes the stored time again.
  if (now < nextPrune_) return;
  // A device whose last sighting is exactly 24 hours old is dropped: seen at 1000 and pruned at
  // 87400, the cutoff is 1000 and 1000 <= 1000.
  const std::int64_t cutoff = unixSeconds(now) - retentionSeconds;
  // bySeen_ is ordered by last sighting, so only the expired devices are visited.
  while (!bySeen_.empty() && bySeen_.begin()->first.first <= cutoff)
    erasePresenceLocked(recentDevices_.find(bySeen_.begin()->second->first));
  nextPrune_ = now + registrationPresencePruneInterval;
}

usage::registrationCounts registrationInventory::counts(inventoryClock::time_point now) {
  std::lock_guard lock(mu_);
  prunePresenceLocked(now);
  const std::int64_t cutoff = unixSeconds(now) - retentionSeconds;
  // Leases running past now, of every tracked device.
  std::uint64_t online = leasesAfterLocked(now);
  std::uint64_t registered = recentDevices_.size();
  // Devices aged out since the last pruning (at most a minute of them; none
  // after the clock went back) are no longer counted.
  for (auto seen = bySeen_.begin(); seen != bySeen_.end() && seen->first.first <= cutoff; ++seen) {
    --registered;
    // An aged-out device whose lease runs past now was counted by the cursor, so it leaves online
    // as well. E.g. 10 tracked and 6 online, with 2 aged out and one of them leased, gives
    // registered 8 and online 5.
    if (seen->second->second.leaseUntil > now) --online;
  }
  return {.registered = registered, .online = online, .activeDay = registered};
}

error registrationInventory::deletionReady() {
  std::lock_guard lock(mu_);
  // Any legacy record left blocks deletion, since deletion needs every history record filed under
  // an account.
  return devices_.empty() ? error{} : errRegistrationInventoryUnattributed;
}

error registrationInventory::deleteAccount(const std::string& accountID) {
  // An account ID for which serviceDeletionDigest gives no value is refused before any state
  // changes.
  if (!service::serviceDeletionDigest(accountID)) return errRegistrationAccountDeletion;
  if (error e = forgetAccount(control::fullDiagnosticHash(accountID))) return e;
  // The deletion reaches disk only when flush succeeds; after a failed write it stays in memory,
  // and the next flush writes it.
  return flush();
}

error registrationInventory::forgetAccount(const std::string& accountKey) {
  std::lock_guard lock(mu_);
  // The same legacy rule as deletionReady, checked again under mu_.
  if (!devices_.empty()) return errRegistrationInventoryUnattributed;
  // The mark also makes observeVerified refuse the account from now on; the presence table is left
  // as it is.
  deletedAccounts_.insert(accountKey);
  accounts_.erase(accountKey);
  // Even without history: the first deletion writes the file.
  ++revision_;
  return {};
}

result<std::shared_ptr<registrationInventory>> newRegistrationInventory(
    const std::string& path, const std::set<std::string>& deletedAccountKeys, platform::fileSystem& fs,
    registrationInventory::clockFunction clock) {
  // A single malformed key refuses the whole start before the file is read.
  for (const auto& key : deletedAccountKeys)
    if (!platform::isLowerHex(key, 64)) return errRegistrationDeletionBarrier;
  auto read = readRegistrationInventory(path, fs);
  if (!read) return read.error();

  auto inventory = std::make_shared<registrationInventory>(path, fs, std::move(clock));
  {
    // Taken although the inventory is not yet shared, since these fields are guarded by mu_.
    std::lock_guard lock(inventory->mu_);
    inventory->deletedAccounts_.insert(deletedAccountKeys.begin(), deletedAccountKeys.end());
    if (read->exists) {
      inventory->devices_.insert(read->file.devices->begin(), read->file.devices->end());
      // Legacy records cannot coexist with any deletion barrier, so the start fails.
      if (!inventory->devices_.empty() && !deletedAccountKeys.empty()) return errRegistrationInventoryUnattributed;
      for (auto& [account, records] : *read->file.accounts) {
        if (deletedAccountKeys.contains(account)) {
          // Each dropped account bumps the revision, so the flush below rewrites the file without
          // it.
          ++inventory->revision_;
          continue;
        }
        inventory->accounts_.emplace(account, std::move(records));
      }
    }
  }
  // When nothing was dropped the revision is still 0, so flush writes nothing and leaves an
  // unchanged or missing file as it is.
  if (error e = inventory->flush()) return e;
  return inventory;
}

}  // namespace registration
