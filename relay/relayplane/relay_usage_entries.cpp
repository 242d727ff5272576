// Entry lookup and creation, and the pruning of idle entries.
#include <vector>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_replay.hpp"
#include "relay/relayplane/relay_usage.hpp"
#include "relay/relayplane/relay_usage_username.hpp"

namespace relayplane {

namespace {

// Stateless records use this value as account, controller and host ID, so stateless usernames
// without their own key share one account key.
constexpr const char* statelessIdentity = "stateless";

// True when any one limit is strictly above its bound; equal values pass, so with the bitrate
// bound at 64000, 64001 is refused.
bool exceeds(const control::relayAllocationLimits& wanted, const control::relayAllocationLimits& bound) {
  return wanted.maximumBitrateBitsPerSecond > bound.maximumBitrateBitsPerSecond ||
         wanted.maximumSessionSeconds > bound.maximumSessionSeconds ||
         wanted.maximumPacketsPerSecond > bound.maximumPacketsPerSecond;
}

}  // namespace

// Returns the entry with true when it may be used and a null entry with false when refused; an
// existing entry is returned with false once it is deleted. The map is checked under mu, the store
// is asked without it, and the map is checked again before inserting, because another thread may
// have made the same entry in between.
std::pair<std::shared_ptr<relayUsageEntry>, bool> relayUsageRegistry::entryForUsername(std::string_view username,
                                                                                       relayUsageTime now) {
  const std::pair<std::shared_ptr<relayUsageEntry>, bool> refused{nullptr, false};
  const auto allocationID = turnUsernameAllocationID(username);
  // A username with no allocation ID, or a registry without a store, is refused.
  if (!allocationID || !store) return refused;
  bool stateless;
  control::relayAllocationLimits bound;
  {
    std::lock_guard lock(mu);
    // An existing entry is returned without comparing the username's key or limits against it.
    if (auto it = entries.find(*allocationID); it != entries.end()) return {it->second, !entryDeleted(*it->second)};
    // Copied under the lock so they can be used after it is released.
    stateless = allowStateless;
    bound = statelessLimits;
  }

  // The store's lookup runs without the registry's mutex.
  auto [record, live] = store->allocationRecord(*allocationID, now);
  if (!live) {
    if (!stateless) return refused;
    record = control::controlAllocationRecord{.accountID = statelessIdentity,
                                              .controllerDeviceID = statelessIdentity,
                                              .hostDeviceID = statelessIdentity,
                                              .limits = bound};
  }
  std::string accountKey = control::fullDiagnosticHash(record.accountID);
  const auto usernameKey = turnUsernameAccountKey(username);
  const auto usernameLimits = turnUsernameLimits(username);
  std::string ownerAccountKey;
  if (live) {
    // A live record wins: a username key or limits that differ from it refuse the entry instead of
    // overriding it.
    if (usernameKey && *usernameKey != accountKey) return refused;
    if (usernameLimits && *usernameLimits != record.limits) return refused;
    // The owner is the host's account, so a delegated grant is charged to the host.
    ownerAccountKey = control::fullDiagnosticHash(record.hostAccount());
  } else {
    // Without a record the username's key replaces the shared stateless key, and its limits may
    // only lower the stateless bounds.
    if (usernameKey) accountKey = *usernameKey;
    if (usernameLimits) {
      if (exceeds(*usernameLimits, bound)) return refused;
      record.limits = *usernameLimits;
    }
    ownerAccountKey = accountKey;
  }

  std::lock_guard lock(mu);
  if (auto it = entries.find(*allocationID); it != entries.end()) return {it->second, !entryDeleted(*it->second)};
  // While any usage write is pending, no new entry is made; entries already in the map are still
  // returned above.
  if (pendingUsageWrites.load() > 0) return refused;
  // Pruning runs only once the threshold is reached, and the hard cap is checked after it.
  if (entries.size() >= relayUsagePruneThreshold) pruneIdleLocked(now);
  if (entries.size() >= relayUsageMaximumEntries) return refused;

  auto e = std::make_shared<relayUsageEntry>(*allocationID, accountKey, ownerAccountKey);
  e->accountHash = control::shortDiagnosticHash(record.accountID);
  e->controllerHash = control::shortDiagnosticHash(record.controllerDeviceID);
  e->hostHash = control::shortDiagnosticHash(record.hostDeviceID);
  e->region = region;
  e->limits = record.limits;
  e->startedAt = e->lastActivityAt = e->lastRefillAt = now;
  // Both buckets start full with one second's worth: 64000 bits/s gives 8000 bytes, and the packet
  // limit gives that many packets.
  e->byteTokens = static_cast<double>(record.limits.maximumBitrateBitsPerSecond) / 8.0;
  e->packetTokens = static_cast<double>(record.limits.maximumPacketsPerSecond);
  // Inserted under the store's mutex, so a deletion racing with this call
  // either refuses the entry here or finds it when it collects.
  if (!store->insertUnlessRelayAccountsDeleted(e->accountKey, e->ownerAccountKey, [&] { putEntryLocked(e); }))
    return refused;
  return {e, true};
}

// Runs with mu held. It walks only the front of idleEntries, which is ordered by time, up to the
// cutoff, collects those entries under idleMu, then checks each one under its own lock.
void relayUsageRegistry::pruneIdleLocked(relayUsageTime now) {
  const relayUsageTime cutoff = now - relayUsageIdleLimit;
  std::vector<relayUsageEntry*> reached;
  {
    std::lock_guard idleLock(idleMu);
    for (auto it = idleEntries.begin(); it != idleEntries.end() && it->first < cutoff; ++it)
      reached.push_back(it->second);
  }
  for (relayUsageEntry* e : reached) {
    bool idle;
    {
      std::lock_guard entryLock(e->mu);
      const bool quiet = e->activeAllocations == 0 && !e->pendingUsage && e->resources.empty();
      // Strictly older than the cutoff: an entry idle for exactly the limit stays.
      idle = quiet && e->lastActivityAt < cutoff;
      if (!idle) {
        std::lock_guard idleLock(idleMu);
        idleEntries.erase({*e->idleKey, e});
        e->idleKey.reset();
        // A quiet entry that was active since it was listed keeps its place
        // under its newer activity; a busy one is listed again when it
        // becomes quiet.
        if (quiet) {
          e->idleKey = e->lastActivityAt;
          idleEntries.emplace(e->lastActivityAt, e);
        }
      }
    }
    // Removal happens after the entry's lock is released.
    if (idle) removeEntryLocked(e->allocationID);
  }
}

}  // namespace relayplane
