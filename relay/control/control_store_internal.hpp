// Helpers the control store's source files share: time conversions, the
// operation families, and the upkeep of the indexes kept beside the maps.
// Internal to the store's implementation; nothing here takes a lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "relay/control/control_store.hpp"

namespace control::storeDetail {

using platform::error;

// The store's refusal of an operation it does not serve: a plain error, so the
// control API answers it as an internal failure.
inline error unsupportedOperation() { return platform::makeError("unsupported operation"); }

inline std::uint64_t unixMillisecondsOf(controlClock::time_point t) {
  const std::int64_t ms = unixMilliseconds(t);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Request times are validated to lie within minutes of the clock; the clamp
// only keeps a wild value from overflowing the clock's nanosecond count.
inline controlClock::time_point timeFromMilliseconds(std::uint64_t ms) {
  constexpr std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<controlClock::rep>::max() / 1000000 - 1);
  return controlClock::time_point(
      std::chrono::duration_cast<controlClock::duration>(std::chrono::milliseconds(std::min(ms, limit))));
}

inline bool isLeaseOperation(controlOperation op) {
  return op == controlOperation::leaseUpsert || op == controlOperation::leaseHeartbeat ||
         op == controlOperation::leaseRelease;
}

inline bool isInvitationOperation(controlOperation op) {
  switch (op) {
    case controlOperation::createInvitation:
    case controlOperation::fetchInvitation:
    case controlOperation::inspectInvitation:
    case controlOperation::redeemInvitation:
    case controlOperation::rejectInvitation:
    case controlOperation::revokeControlGrant:
      return true;
    default:
      return false;
  }
}

inline bool isReverseControlOperation(controlOperation op) {
  return op == controlOperation::requestReverseControl || op == controlOperation::queryControllerPresence;
}

inline controlPresence livePresence(const std::string& deviceID, const controlLeaseRecord& lease) {
  return controlPresence{true, deviceID, lease.deviceName, unixMillisecondsOf(lease.expiresAt)};
}

// Index upkeep for maps of sets: an emptied set leaves its map. Key and
// value are copied (or moved) only when they are stored.
template <class Index, class Key, class Value>
void addTo(Index& index, Key&& key, Value&& value) {
  index.try_emplace(std::forward<Key>(key)).first->second.insert(std::forward<Value>(value));
}
template <class Index, class Key, class Value>
void removeFrom(Index& index, const Key& key, const Value& value) {
  auto it = index.find(key);
  if (it == index.end()) return;
  it->second.erase(value);
  if (it->second.empty()) index.erase(it);
}

// Erases the entry `probe` finds, if any.
template <class Set, class Probe>
void eraseEntry(Set& set, const Probe& probe) {
  if (auto it = set.find(probe); it != set.end()) set.erase(it);
}

// Moves a (time, member) entry to `to` in place (no key copies); `entry` then
// names it in its new place.
template <class Set, class Entry>
void moveTimedEntry(Set& set, Entry& entry, controlClock::time_point to) {
  auto moved = set.extract(entry.at);
  moved.value().first = to;
  entry.at = set.insert(set.end(), std::move(moved));  // often the latest time; the hint only speeds that up
  entry.time = to;
}

// Adds the (time, member) entry that `entry` then names.
template <class Set, class Entry>
void addTimedEntry(Set& set, Entry& entry, controlClock::time_point time, const controlMemberKey& key) {
  entry.at = set.emplace(time, key).first;
  entry.time = time;
}

// Everything an index keyed by (account, device) holds for one account.
template <class Index, class Visit>
void forEachOfAccount(const Index& index, const std::string& accountID, Visit&& visit) {
  for (auto it = index.lower_bound(controlMemberKey{accountID, {}});
       it != index.end() && it->first.accountID == accountID; ++it)
    visit(it->first, it->second);
}

// The accounts a replay record belongs to, for the purge of any of them.
// An account may be visited twice; adding to and removing from an index
// twice is the same as once.
template <class Visit>
void forEachReplayAccount(const controlReplayRecord& record, Visit&& visit) {
  if (!record.accountID.empty()) visit(record.accountID);
  if (!record.hostAccountID.empty() && record.hostAccountID != record.accountID) visit(record.hostAccountID);
  if (const auto& invitation = record.response.invitation) {
    if (!invitation->controllerAccount.accountID.empty()) visit(invitation->controllerAccount.accountID);
    for (const auto& authorization : invitation->authorizations)
      if (!authorization.ownerAccount.accountID.empty()) visit(authorization.ownerAccount.accountID);
  }
}

// The (owner account, lower-cased grant ID) pairs a grant revocation finds a
// replay record under: its host account and grant, and each authorization of
// a cached invitation. A pair may be visited twice.
template <class Visit>
void forEachReplayGrant(const controlReplayRecord& record, Visit&& visit) {
  if (!record.grantID.empty() && !record.hostAccountID.empty()) visit(record.hostAccountID, record.grantID);
  if (const auto& invitation = record.response.invitation) {
    for (const auto& authorization : invitation->authorizations)
      visit(authorization.ownerAccount.accountID, lowerIdentifier(authorization.grant.claims.grantID));
  }
}

// The accounts a message's delegation names (none for a message inside one account).
template <class Visit>
void forEachDelegationAccount(const controlDescriptionEnvelope& message, Visit&& visit) {
  const std::string& owner = message.delegatedOwnerAccountID;
  const std::string& controller = message.delegatedControllerAccountID;
  if (!owner.empty()) visit(owner);
  if (!controller.empty() && controller != owner) visit(controller);
}


}  // namespace control::storeDetail
