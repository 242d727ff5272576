/*
 * Holds the reservation slots of commercial relay usage, keyed by reservation key, with three more
 * indexes: end time, account (slots, active count, allocation IDs) and allocation ID. Each
 * operation checks its arguments' shapes without the lock. It then takes `mu_`, and usually prunes
 * slots whose end has passed, before changing a record through the `...Locked` helpers that keep
 * the indexes in step. Operations that change stored fields call `persistLocked` last and undo
 * their change if it fails. When `path_` is set, `stored_` keeps the nodes sorted by reservation
 * key and `dirty_` lists the nodes changed since the last write.
 */
#include "relay/relayplane/relay_session_registry.hpp"

#include <algorithm>

#include "relay/control/control_protocol.hpp"
#include "relay/control/control_store.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/stable_identifier.hpp"
#include "relay/relayplane/relay_credentials.hpp"

namespace relayplane {

using platform::error;
using timePoint = std::chrono::system_clock::time_point;

// Argument-shape errors are returned before the mutex is taken. Their text is what `text()`
// reports, as in "invalid commercial relay end".
const error errInvalidCommercialRelayReservation = platform::namedError("invalid commercial relay reservation");
const error errInvalidCommercialRelayAllocationSnapshot =
    platform::namedError("invalid commercial relay allocation snapshot");
const error errInvalidCommercialRelayAllocationLookup =
    platform::namedError("invalid commercial relay allocation lookup");
const error errInvalidCommercialRelayAllocationRelease =
    platform::namedError("invalid commercial relay allocation release");
const error errInvalidCommercialRelayAccountRevocation =
    platform::namedError("invalid commercial relay account revocation");
const error errInvalidCommercialRelayAdmission = platform::namedError("invalid commercial relay admission");
const error errInvalidCommercialRelayHeartbeat = platform::namedError("invalid commercial relay heartbeat");
const error errInvalidCommercialRelayEnd = platform::namedError("invalid commercial relay end");
// The conflict errors depend on the registry's state and are returned under the lock.
const error errCommercialRelayReservationConflict = platform::namedError("commercial relay reservation conflict");
const error errCommercialRelayAllocationExceedsReservation =
    platform::namedError("commercial relay allocation exceeds reservation");
const error errCommercialRelayAllocationConflict = platform::namedError("commercial relay allocation conflict");

// Times before the epoch clamp to 0 rather than wrapping into a huge unsigned value.
std::uint64_t sessionUnixMilliseconds(timePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Millisecond counts beyond what `timePoint` can hold saturate to `timePoint::max()` instead of
// overflowing the signed conversion.
timePoint sessionTimeFromUnixMilliseconds(std::uint64_t ms) {
  constexpr auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timePoint::duration::max()).count();
  if (ms > static_cast<std::uint64_t>(limit)) return timePoint::max();
  return timePoint(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

namespace {

// The hashed account key form (64 lower-case hex characters).
bool validUsageKey(std::string_view text) { return platform::isLowerHex(text, 64); }

// The shared check of `admit`, `heartbeat` and `end`: a valid node ID, a UUID allocation ID and a
// 64-hex account key.
bool validNodeEvent(std::string_view nodeID, std::string_view allocationID, std::string_view accountKey) {
  return platform::validRelayNodeID(nodeID) && control::isUUID(allocationID) && validUsageKey(accountKey);
}

// A lease never outlives the session deadline: with 30 seconds left before the deadline, the lease
// ends at the deadline, not a full lease duration later.
timePoint leaseUntil(timePoint now, timePoint deadline) {
  return std::min(now + commercialSessionLeaseDuration, deadline);
}

}  // namespace

commercialSessionRegistry::commercialSessionRegistry(std::string path, clockFunction now,
                                                     accountDeletedFunction accountDeleted, platform::fileSystem& fs)
    : path_(std::move(path)), now_(std::move(now)), accountDeleted_(std::move(accountDeleted)), fs_(fs) {}

commercialSessionRegistry::~commercialSessionRegistry() = default;

// ---------------------------------------------------------------- indexes

timePoint commercialSessionRegistry::slotEnd(const commercialSessionRecord& record) {
  // An active slot lives until its lease or its deadline, whichever is earlier; an inactive slot
  // lives until its reservation runs out. Binding an allocation changes neither.
  if (record.active) return std::min(record.leaseExpiresAt, record.sessionDeadline);
  return record.reservedUntil;
}

// The node must not already be indexed. It creates the account entry on first use, which later
// `accounts_.find(...)->second` calls rely on.
void commercialSessionRegistry::indexLocked(slotNode& node) {
  const commercialSessionRecord& r = node.record;
  placeEndLocked(node);
  auto account = accounts_.find(r.accountKey);
  if (account == accounts_.end()) account = accounts_.emplace(r.accountKey, accountSlots{}).first;
  account->second.slots.push_back(&node);
  if (r.active) ++account->second.active;
  indexAllocationLocked(node);
}

// Reverses `indexLocked`. The account entry is dropped with its last slot, so `accounts_` only
// ever holds accounts that have slots.
void commercialSessionRegistry::unindexLocked(slotNode& node) {
  const commercialSessionRecord& r = node.record;
  byEnd_.erase(node.endEntry);
  unindexAllocationLocked(node);
  auto account = accounts_.find(r.accountKey);
  if (account == accounts_.end()) return;
  auto& slots = account->second.slots;
  slots.erase(std::find(slots.begin(), slots.end(), &node));
  if (r.active) --account->second.active;
  if (slots.empty()) accounts_.erase(account);
}

// The dirty mark comes before the empty-ID return, so binding or unbinding still marks a slot that
// has no allocation ID.
void commercialSessionRegistry::indexAllocationLocked(slotNode& node) {
  markDirtyLocked(node);  // every change of a stored field passes here or through setActiveLocked
  const commercialSessionRecord& r = node.record;
  if (r.allocationID.empty()) return;
  byAllocation_.emplace(r.allocationID, &node);
  accounts_.find(r.accountKey)->second.allocations.insert(r.allocationID);
}

void commercialSessionRegistry::unindexAllocationLocked(slotNode& node) {
  markDirtyLocked(node);
  const commercialSessionRecord& r = node.record;
  if (r.allocationID.empty()) return;
  if (auto account = accounts_.find(r.accountKey); account != accounts_.end()) {
    account->second.allocations.erase(r.allocationID);
  }
  // The entry is removed only if it points at this node, so a different slot indexed under the
  // same ID keeps its entry.
  if (auto it = byAllocation_.find(r.allocationID); it != byAllocation_.end() && it->second == &node) {
    byAllocation_.erase(it);
  }
}

// Moves the end entry because `slotEnd` switches between `reservedUntil` and the lease or deadline
// with the flag.
void commercialSessionRegistry::setActiveLocked(slotNode& node, bool active) {
  markDirtyLocked(node);
  node.record.active = active;
  auto& count = accounts_.find(node.record.accountKey)->second.active;
  if (active) {
    ++count;
  } else {
    --count;
  }
  byEnd_.erase(node.endEntry);
  placeEndLocked(node);
}

void commercialSessionRegistry::placeEndLocked(slotNode& node) {
  node.endTime = slotEnd(node.record);
  node.endEntry = byEnd_.emplace(node.endTime, &node).first;
}

// `pruneLocked` needs each entry at or before its slot's real end. An earlier end breaks that, so
// only an earlier end needs the move.
void commercialSessionRegistry::trailLocked(slotNode& node) {
  // A later end leaves the entry trailing; an earlier one must move it.
  const timePoint end = slotEnd(node.record);
  if (end >= node.endTime) return;
  byEnd_.erase(node.endEntry);
  placeEndLocked(node);
}

// Has no effect without a file, and puts each node on `dirty_` only once.
void commercialSessionRegistry::markDirtyLocked(slotNode& node) {
  if (path_.empty() || node.dirty) return;
  node.dirty = true;
  dirty_.push_back(&node);
}

void commercialSessionRegistry::forgetNewDirtyLocked(slotNode& node) {
  // A slot just entered has no fresh record in the file to mark stale; it
  // was the last one marked.
  if (!node.dirty) return;
  dirty_.pop_back();
  node.dirty = false;
}

// This is a binary search, so `stored_` must stay sorted by reservation key.
std::vector<commercialSessionRegistry::storedRecord>::iterator commercialSessionRegistry::storedPositionLocked(
    std::string_view reservationKey) {
  return std::lower_bound(stored_.begin(), stored_.end(), reservationKey,
                          [](const storedRecord& s, std::string_view k) { return s.node->record.reservationKey < k; });
}

// With `sortLater`, nodes are only appended, and `storedPositionLocked` needs the order set right
// before its next use. Otherwise a key above the current last is appended and any other key is
// inserted at its sorted place.
commercialSessionRegistry::slotNode& commercialSessionRegistry::insertLocked(commercialSessionRecord record,
                                                                             bool sortLater) {
  auto [it, inserted] = byReservation_.try_emplace(record.reservationKey);
  slotNode& node = it->second;
  node.record = std::move(record);
  if (!path_.empty()) {
    if (sortLater || stored_.empty() || stored_.back().node->record.reservationKey < node.record.reservationKey) {
      stored_.push_back(storedRecord{&node});
    } else {
      stored_.insert(storedPositionLocked(node.record.reservationKey), storedRecord{&node});
    }
  }
  indexLocked(node);
  // `indexLocked` marks the node dirty, and this undoes that for a slot that is new.
  forgetNewDirtyLocked(node);
  return node;
}

// Returns the extracted map node so a failed persist can put the same slot back with
// `restoreLocked`, without rebuilding its record.
commercialSessionRegistry::slotMap::node_type commercialSessionRegistry::eraseLocked(slotMap::iterator it) {
  slotNode& node = it->second;
  unindexLocked(node);
  if (!path_.empty()) {
    stored_.erase(storedPositionLocked(node.record.reservationKey));
    // A dirty node must leave `dirty_`, or the list would keep a pointer to a slot no longer in
    // the map.
    if (node.dirty) std::erase(dirty_, &node);
    node.dirty = false;
  }
  return byReservation_.extract(it);
}

// Re-enters an extracted node into the map, the stored order and every index, and clears the dirty
// mark that indexing set.
void commercialSessionRegistry::restoreLocked(slotMap::node_type removed) {
  auto placed = byReservation_.insert(std::move(removed));
  slotNode& node = placed.position->second;
  if (!path_.empty()) stored_.insert(storedPositionLocked(node.record.reservationKey), storedRecord{&node});
  indexLocked(node);
  forgetNewDirtyLocked(node);
}

commercialSessionRegistry::slotNode* commercialSessionRegistry::byAllocationLocked(std::string_view allocationID) {
  // Allocation IDs are indexed in lower case (`bindAllocation` lowers them), so lookups lower
  // theirs too.
  const std::string id = control::lowerIdentifier(allocationID);
  auto it = byAllocation_.find(id);
  return it == byAllocation_.end() ? nullptr : it->second;
}

void commercialSessionRegistry::pruneLocked(timePoint now) {
  // Every entry is at or before its slot's end, so the slots that ended are
  // all among the entries up to `now`; an entry that trails a renewal moves
  // to the slot's real end.
  while (!byEnd_.empty()) {
    auto first = byEnd_.begin();
    if (now < first->first) break;
    slotNode* node = first->second;
    const timePoint end = slotEnd(node->record);
    // A slot whose end is the zero time point is dropped whatever `now` is.
    if (end == timePoint{} || !(now < end)) {
      eraseLocked(byReservation_.find(node->record.reservationKey));
      continue;
    }
    // A trailing entry moves to the slot's later real end. Since that end is after `now`, the loop
    // still ends.
    byEnd_.erase(first);
    placeEndLocked(*node);
  }
}

// ---------------------------------------------------------------- operations

error commercialSessionRegistry::reserve(std::string_view reservationKey, std::string_view accountKey, std::uint8_t cap,
                                         timePoint reservedUntil, timePoint now) {
  // For example, `cap` must be 1 to `commercialSessionMaximumCap`, and `reservedUntil` strictly
  // after `now` but within the maximum reservation lifetime.
  if (!validUsageKey(reservationKey) || !validUsageKey(accountKey) || cap < 1 || cap > commercialSessionMaximumCap ||
      !(now < reservedUntil) || reservedUntil > now + commercialReservationMaximumLifetime) {
    return errInvalidCommercialRelayReservation;
  }
  std::lock_guard lock(mu_);
  pruneLocked(now);
  if (auto it = byReservation_.find(reservationKey); it != byReservation_.end()) {
    const commercialSessionRecord& held = it->second.record;
    // The same request again keeps its slot and its first reserved-until.
    if (held.accountKey == accountKey && held.maximumSessions == cap) return {};
    // The same key with another account or cap is refused, not overwritten.
    return errCommercialRelayReservationConflict;
  }
  // Every slot of the account counts, active or not, against the new request's cap. With cap 4 and
  // four slots held, a fifth reservation gets the capacity error.
  if (auto account = accounts_.find(accountKey); account != accounts_.end() && account->second.slots.size() >= cap) {
    return service::errRelaySessionCapacity;
  }
  commercialSessionRecord record;
  record.reservationKey = std::string(reservationKey);
  record.accountKey = std::string(accountKey);
  record.maximumSessions = cap;
  record.reservedUntil = reservedUntil;
  insertLocked(std::move(record));
  // The slot is already indexed; if the write fails, it is erased again so memory matches the
  // file.
  if (error err = persistLocked()) {
    eraseLocked(byReservation_.find(reservationKey));
    return err;
  }
  return {};
}

error commercialSessionRegistry::bindAllocation(std::string_view reservationKey, std::string_view requestFingerprint,
                                                timePoint now, const control::relayAllocation& allocation) {
  const std::int64_t nowMilliseconds = control::unixMilliseconds(now);
  // A pre-epoch `now` counts as before any expiry.
  const bool beforeExpiry =
      nowMilliseconds < 0 || static_cast<std::uint64_t>(nowMilliseconds) < allocation.expiresAtMilliseconds;
  if (!validUsageKey(reservationKey) || !validUsageKey(requestFingerprint) ||
      !control::isUUID(allocation.allocationID) || !validRelayAllocationLimits(allocation.limits) || !beforeExpiry) {
    return errInvalidCommercialRelayAllocationSnapshot;
  }
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto it = byReservation_.find(reservationKey);
  if (it == byReservation_.end()) return service::errRelaySessionUnknown;
  slotNode& node = it->second;
  const timePoint expiresAt = sessionTimeFromUnixMilliseconds(allocation.expiresAtMilliseconds);
  // An allocation may not outlive the reservation it is bound to.
  if (expiresAt > node.record.reservedUntil) return errCommercialRelayAllocationExceedsReservation;
  const std::string allocationID = control::lowerIdentifier(allocation.allocationID);
  // Rebinding this same slot to its own ID is allowed; only another slot holding the ID is a
  // conflict.
  if (auto other = byAllocation_.find(allocationID); other != byAllocation_.end() && other->second != &node) {
    return errCommercialRelayAllocationConflict;
  }
  // Binding changes neither the slot's end nor its account's counts.
  commercialSessionRecord before = node.record;
  unindexAllocationLocked(node);  // drops a former allocation ID
  commercialSessionRecord& r = node.record;
  r.requestFingerprint = std::string(requestFingerprint);
  r.allocationID = allocationID;
  r.allocationExpiresAt = expiresAt;
  r.allocationLimits = allocation.limits;
  r.maximumDuration = std::chrono::seconds(allocation.limits.maximumSessionSeconds);
  indexAllocationLocked(node);
  // The rollback swaps the index entries back with the record, so the index never names the failed
  // ID.
  if (error err = persistLocked()) {
    unindexAllocationLocked(node);
    node.record = std::move(before);
    indexAllocationLocked(node);  // re-enters the former allocation ID, if any
    return err;
  }
  return {};
}

// An empty lookup means nothing usable is bound: no slot, another account, no binding yet, or an
// expired allocation. A differing fingerprint for the same bound slot is a replay error instead.
platform::result<service::relaySessionService::boundLookup> commercialSessionRegistry::boundAllocation(
    std::string_view reservationKey, std::string_view accountKey, std::string_view requestFingerprint, timePoint now) {
  if (!validUsageKey(reservationKey) || !validUsageKey(accountKey) || !validUsageKey(requestFingerprint)) {
    return errInvalidCommercialRelayAllocationLookup;
  }
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto it = byReservation_.find(reservationKey);
  if (it == byReservation_.end()) return boundLookup{};
  const commercialSessionRecord& r = it->second.record;
  if (r.accountKey != accountKey || r.requestFingerprint.empty() || r.allocationExpiresAt == timePoint{}) {
    return boundLookup{};
  }
  if (r.requestFingerprint != requestFingerprint) return control::errControlReplay;
  if (!(now < r.allocationExpiresAt)) return boundLookup{};
  return boundLookup{true, {r.allocationID, r.allocationExpiresAt, r.allocationLimits, r.requestFingerprint}};
}

// No shape check and no prune. A missing key or an active slot both return success and leave the
// registry unchanged.
error commercialSessionRegistry::releaseReservation(std::string_view reservationKey) {
  std::lock_guard lock(mu_);
  auto it = byReservation_.find(reservationKey);
  if (it == byReservation_.end() || it->second.record.active) return {};
  auto removed = eraseLocked(it);
  if (error err = persistLocked()) {
    restoreLocked(std::move(removed));
    return err;
  }
  return {};
}

error commercialSessionRegistry::releaseAllocation(std::string_view allocationID, std::string_view accountKey) {
  if (!control::isUUID(allocationID) || !validUsageKey(accountKey)) return errInvalidCommercialRelayAllocationRelease;
  std::lock_guard lock(mu_);
  slotNode* node = byAllocationLocked(allocationID);
  // An allocation no slot holds releases with success.
  if (!node) return {};
  if (node->record.accountKey != accountKey) return service::errRelaySessionUnknown;
  auto removed = eraseLocked(byReservation_.find(node->record.reservationKey));
  if (error err = persistLocked()) {
    restoreLocked(std::move(removed));
    return err;
  }
  return {};
}

error commercialSessionRegistry::revokeAccount(std::string_view accountKey) {
  if (!validUsageKey(accountKey)) return errInvalidCommercialRelayAccountRevocation;
  std::lock_guard lock(mu_);
  auto account = accounts_.find(accountKey);
  if (account == accounts_.end()) return {};
  std::vector<std::string> keys;
  // The keys are copied first because each `eraseLocked` changes this account's slot list and
  // drops the account entry with its last slot, which would invalidate `account`.
  for (const slotNode* node : account->second.slots) keys.push_back(node->record.reservationKey);
  std::vector<slotMap::node_type> removed;
  for (const std::string& key : keys) removed.push_back(eraseLocked(byReservation_.find(key)));
  if (error err = persistLocked()) {
    // All removed slots come back together, so a failed write leaves the account as it was.
    for (auto& node : removed) restoreLocked(std::move(node));
    return err;
  }
  return {};
}

std::vector<std::string> commercialSessionRegistry::trackedAllocations(std::string_view accountKey, timePoint now) {
  // An invalid key yields an empty list rather than an error.
  if (!validUsageKey(accountKey)) return {};
  std::lock_guard lock(mu_);
  pruneLocked(now);
  auto account = accounts_.find(accountKey);
  if (account == accounts_.end()) return {};
  return {account->second.allocations.begin(), account->second.allocations.end()};
}

platform::result<timePoint> commercialSessionRegistry::admit(std::string_view nodeID, std::string_view allocationID,
                                                             std::string_view accountKey, timePoint now) {
  if (!validNodeEvent(nodeID, allocationID, accountKey)) return errInvalidCommercialRelayAdmission;
  std::lock_guard lock(mu_);
  pruneLocked(now);
  slotNode* node = byAllocationLocked(allocationID);
  // A slot with a maximum duration of zero or less (for instance one that was never bound) cannot
  // be admitted.
  if (!node || node->record.accountKey != accountKey || node->record.maximumDuration <= std::chrono::seconds{0}) {
    return service::errRelaySessionUnknown;
  }
  commercialSessionRecord& r = node->record;
  if (r.active) {
    if (r.nodeID != nodeID) return service::errRelaySessionWrongNode;
    // A repeat by the same node only renews the lease; nothing is stored.
    r.leaseExpiresAt = leaseUntil(now, r.sessionDeadline);
    trailLocked(*node);
    return r.leaseExpiresAt;
  }
  // The account's active sessions count against this slot's own cap.
  if (accounts_.find(accountKey)->second.active >= r.maximumSessions) return service::errRelaySessionCapacity;
  r.nodeID = std::string(nodeID);
  // The deadline is fixed at first admission; leases then renew only up to it.
  r.sessionDeadline = now + r.maximumDuration;
  r.leaseExpiresAt = leaseUntil(now, r.sessionDeadline);
  setActiveLocked(*node, true);
  // Every field set for the admission is cleared before the slot goes inactive again.
  if (error err = persistLocked()) {
    r.nodeID.clear();
    r.sessionDeadline = {};
    r.leaseExpiresAt = {};
    setActiveLocked(*node, false);
    return err;
  }
  return r.leaseExpiresAt;
}

platform::result<timePoint> commercialSessionRegistry::heartbeat(std::string_view nodeID, std::string_view allocationID,
                                                                 std::string_view accountKey, timePoint now) {
  if (!validNodeEvent(nodeID, allocationID, accountKey)) return errInvalidCommercialRelayHeartbeat;
  std::lock_guard lock(mu_);
  pruneLocked(now);
  slotNode* node = byAllocationLocked(allocationID);
  if (!node || !node->record.active || node->record.accountKey != accountKey) return service::errRelaySessionUnknown;
  commercialSessionRecord& r = node->record;
  if (r.nodeID != nodeID) return service::errRelaySessionWrongNode;
  // Heartbeats only extend the lease in memory; nothing is persisted.
  r.leaseExpiresAt = leaseUntil(now, r.sessionDeadline);
  trailLocked(*node);
  return r.leaseExpiresAt;
}

error commercialSessionRegistry::end(std::string_view nodeID, std::string_view allocationID,
                                     std::string_view accountKey, timePoint now) {
  if (!validNodeEvent(nodeID, allocationID, accountKey)) return errInvalidCommercialRelayEnd;
  std::lock_guard lock(mu_);
  pruneLocked(now);
  slotNode* node = byAllocationLocked(allocationID);
  // Ending an allocation the registry doesn't hold succeeds, so callers may release their own
  // records anyway.
  if (!node) return {};
  const commercialSessionRecord& r = node->record;
  // Another account also gets the wrong-node error. An inactive slot of the right account may be
  // ended from any node.
  if (r.accountKey != accountKey || (r.active && r.nodeID != nodeID)) return service::errRelaySessionWrongNode;
  auto removed = eraseLocked(byReservation_.find(r.reservationKey));
  if (error err = persistLocked()) {
    restoreLocked(std::move(removed));
    return err;
  }
  return {};
}

// ---------------------------------------------------------------- reads

std::size_t commercialSessionRegistry::size() const {
  // There is no prune here, so slots past their end still count until the next pruning operation.
  std::lock_guard lock(mu_);
  return byReservation_.size();
}

std::optional<commercialSessionRecord> commercialSessionRegistry::slot(std::string_view reservationKey) const {
  std::lock_guard lock(mu_);
  auto it = byReservation_.find(reservationKey);
  if (it == byReservation_.end()) return std::nullopt;
  return it->second.record;
}

// Copies every record under the lock and sorts them by reservation key, so callers get a stable
// order.
std::vector<commercialSessionRecord> commercialSessionRegistry::slots() const {
  std::lock_guard lock(mu_);
  std::vector<commercialSessionRecord> out;
  out.reserve(byReservation_.size());
  for (const auto& [key, node] : byReservation_) out.push_back(node.record);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.reservationKey < b.reservationKey; });
  return out;
}

}  // namespace relayplane
