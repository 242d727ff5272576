// Relay allocations in the control store: the "allocateRelay" operation and
// the calls the control API strings around it (replay lookup, restore from
// the relay session registry, retention, rollback, and the release after a
// session report or a session's end). Every count and lookup reads an index
// entry of one account or one controller, never every record.
#include "relay/control/control_store.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include "relay/control/control_diagnostic_hash.hpp"
#include "relay/control/control_store_internal.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

using platform::error;
using platform::result;
using namespace storeDetail;

namespace {

const error errInvalidRestoredAllocation = platform::makeError("invalid restored commercial relay allocation");

// Accepts exactly 64 lowercase hex characters. releaseCommercialAllocation uses it to screen the
// account key before comparing it with a hash of a stored account ID.
bool validUsageKey(std::string_view key) { return platform::isLowerHex(key, 64); }

// The host account of a request: the grant owner's, else the signer's.
const std::string& hostAccountOf(const controlRequest& request) {
  // When a grant is present, the host may belong to another account. Lease lookup, replay records
  // and allocation records then key the host by the grant owner's account.
  return request.delegatedAuthorization ? request.delegatedAuthorization->ownerAccount.accountID
                                        : request.account.accountID;
}

}  // namespace

// Builds the stored record for one allocation. accountID is always the signer's account, and
// hostAccountID may be the grant owner's. Device and exchange IDs are lowercased here, so later
// lookups in commercialAllocationsForSession and rollbackRelayAllocation can match them with plain
// equality.
controlAllocationRecord controlStore::allocationRecordFor(const controlRequest& request, const requestFacts& facts,
                                                          const relayAllocation& allocation) {
  controlAllocationRecord record;
  record.accountID = request.account.accountID;
  record.hostAccountID = hostAccountOf(request);
  record.grantID = facts.grantID;
  record.controllerDeviceID = facts.signer.deviceID;
  record.hostDeviceID = lowerIdentifier(request.hostDeviceID);
  record.exchangeID = lowerIdentifier(request.exchangeID);
  record.expiresAt = timeFromMilliseconds(allocation.expiresAtMilliseconds);
  record.limits = allocation.limits;
  return record;
}

std::pair<std::size_t, std::size_t> controlStore::activeAllocationCountsLocked(
    const std::string& accountID, const std::string& controllerDeviceID, controlClock::time_point) const {
  // The caller pruned with the same clock reading, so every record left is
  // live and the index sizes are the counts.
  std::size_t controller = 0;
  std::size_t account = 0;
  // The controller index is keyed by account and device together, so the same device ID under
  // another account is counted separately. A missing index entry counts as zero.
  if (auto it = allocationsByController_.find(memberKey{accountID, controllerDeviceID});
      it != allocationsByController_.end())
    controller = it->second.size();
  if (auto it = allocationsByAccount_.find(accountID); it != allocationsByAccount_.end()) account = it->second.size();
  return {controller, account};
}

// Takes no lock itself, yet reads leases_ and writes the allocation indexes. It runs checks in
// this order: host lease (outside the relay role), issuer, delegated serial, capacity, issue. Each
// failure returns before anything is stored.
error controlStore::allocateRelayLocked(const controlRequest& request, const requestFacts& facts,
                                        controlRelayIssuer* issuer, controlClock::time_point now,
                                        controlResponse& answer) {
  const memberKey host{hostAccountOf(request), lowerIdentifier(request.hostDeviceID)};
  const bool relayRole = settings_.role == serviceRole::relay;
  const leaseEntry* lease = nullptr;
  // In the relay role the lease is never looked up, so lease stays null and the delegated serial
  // check below is skipped as well.
  if (!relayRole) {
    auto it = leases_.find(host);
    // A lease whose expiry equals now counts as offline, and so does one whose serial is revoked.
    if (it == leases_.end() || it->second.record.expiresAt <= now ||
        isRevokedLocked(host.accountID, host.deviceID, it->second.record.serialNumber))
      return errControlHostOffline;
    lease = &it->second;
  }
  // A missing issuer is checked only after the host passes, so an offline host reports offline
  // rather than recipient unknown.
  if (!issuer) return errControlRecipientUnknown;
  // The grant names the host certificate it targets. If the lease now carries a different serial,
  // the grant's host is treated as offline.
  if (lease && request.delegatedAuthorization &&
      !sameIdentifier(lease->record.serialNumber,
                      request.delegatedAuthorization->targetHostCertificate.claims.serialNumber))
    return errControlHostOffline;

  const auto [controllerCount, accountCount] =
      activeAllocationCountsLocked(request.account.accountID, facts.signer.deviceID, now);
  // Either limit alone refuses. With the controller maximum at N and N live allocations, the
  // request that would make N+1 fails. Checking before issue means no allocation is issued and
  // then thrown away.
  if (controllerCount >= controlMaximumControllerAllocations || accountCount >= controlMaximumAccountAllocations)
    return errControlAllocationCapacity;

  auto allocation = issuer->issue(now, request);
  // Issuer errors pass through unchanged and nothing is recorded.
  if (!allocation) return allocation.error();
  putAllocationLocked(allocation->allocationID, allocationRecordFor(request, facts, *allocation));
  answer.expiresAtMilliseconds = allocation->expiresAtMilliseconds;
  // The move comes after expiresAtMilliseconds and the stored record have read from the
  // allocation.
  answer.relayAllocation = std::move(*allocation);
  answer.message = "relay allocated";
  return {};
}

// Has three outcomes. An empty optional (no entry, or an expired one) lets the caller run the
// request fresh. errControlReplay means the key was reused with a different request body.
// Otherwise the caller gets a copy of the cached response.
result<std::optional<controlResponse>> controlStore::replayedResponse(const controlRequest& request,
                                                                      controlClock::time_point now) {
  // Facts, key and fingerprint are computed before locking, so the lock covers only pruning,
  // authorization and the lookup.
  const requestFacts facts = requestFactsOf(request, now);
  const std::string key = controlReplayKey(request);
  const std::string fingerprint = controlRequestFingerprint(request);
  retiredReplays retired;  // declared before the lock: freed after it is released
  std::lock_guard lock(mu_);
  pruneLocked(now, &retired);
  // A revoked or deleted signer gets not even a cached answer.
  if (error e = authorizeControlRequestLocked(request, now, facts)) return e;
  // The probe carries the precomputed hash, so the lookup does not hash the key again.
  const replayKeyText probe{key, stringHash{}(key)};
  auto it = replays_.find(probe);
  // An entry expiring exactly at now counts as gone.
  if (it == replays_.end() || it->second->record.expiresAt <= now) return std::optional<controlResponse>{};
  if (it->second->record.requestFingerprint != fingerprint) return errControlReplay;
  return std::optional<controlResponse>{cloneControlResponse(it->second->record.response)};
}

std::vector<std::string> controlStore::commercialAllocationsForSession(const controlRequest& request,
                                                                       controlClock::time_point now) {
  std::vector<std::string> ids;
  // Only session reports with a well-formed exchange and host ID are matched. Any other request
  // gets an empty list.
  if (request.operation != controlOperationName(controlOperation::reportSession) ||
      !isUUID(request.exchangeID) || !isUUID(request.hostDeviceID))
    return ids;
  // The controller comes from the certificate claim, lowercased, to match the controllerDeviceID
  // that allocationRecordFor stored.
  const memberKey controller{request.account.accountID, lowerIdentifier(request.deviceCertificate.claims.deviceID)};
  const std::string hostDevice = lowerIdentifier(request.hostDeviceID);
  const std::string exchange = lowerIdentifier(request.exchangeID);
  retiredReplays retired;  // declared before the lock: freed after it is released
  std::lock_guard lock(mu_);
  pruneLocked(now, &retired);
  auto it = allocationsByController_.find(controller);
  if (it == allocationsByController_.end()) return ids;
  for (const std::string& id : it->second) {
    // Relies on every ID in the controller index having a record in allocations_. at() throws if
    // one does not.
    const controlAllocationRecord& record = allocations_.at(id);
    if (record.hostDeviceID == hostDevice && record.exchangeID == exchange) ids.push_back(id);
  }
  return ids;
}

// Does not prune. A malformed ID, an unknown allocation or a mismatched account key each leave the
// store unchanged without reporting anything.
void controlStore::releaseCommercialAllocation(std::string_view allocationID, std::string_view accountKey) {
  if (!isUUID(allocationID) || !validUsageKey(accountKey)) return;
  // Lowercasing lets an uppercase UUID find the record stored under its lowercase form.
  const std::string id = lowerIdentifier(allocationID);
  std::lock_guard lock(mu_);
  auto it = allocations_.find(id);
  // The caller identifies the owner only by fullDiagnosticHash of the account ID, never by the raw
  // ID.
  if (it == allocations_.end() || fullDiagnosticHash(it->second.accountID) != accountKey) return;
  eraseAllocationLocked(id);
}

void controlStore::retainCommercialAllocations(std::string_view accountID, const std::vector<std::string>& tracked) {
  // Every allocation of the account that is not listed in tracked is erased. An empty tracked list
  // erases all of them. Matching is exact, so tracked IDs must be lowercase as stored.
  if (!platform::isLowerHex(accountID, 64)) return;
  // The set is built before locking. Its string_views point into tracked, which outlives the call.
  const boost::unordered_flat_set<std::string_view> keep(tracked.begin(), tracked.end());
  // IDs are gathered first because eraseAllocationLocked changes the account index being walked.
  std::vector<std::string> dropped;
  std::lock_guard lock(mu_);
  auto it = allocationsByAccount_.find(accountID);
  if (it == allocationsByAccount_.end()) return;
  for (const std::string& id : it->second)
    if (!keep.contains(id)) dropped.push_back(id);
  for (const std::string& id : dropped) eraseAllocationLocked(id);
}

void controlStore::rollbackRelayAllocation(const controlRequest& request, std::string_view allocationID) {
  // Undoes an allocateRelay. The cached replay and the allocation are each erased only if they
  // match, independently of each other, and nothing is pruned.
  if (request.operation != controlOperationName(controlOperation::allocateRelay) || !isUUID(allocationID)) return;
  const std::string key = controlReplayKey(request);
  const std::string fingerprint = controlRequestFingerprint(request);
  const std::string id = lowerIdentifier(allocationID);
  const std::string controller = lowerIdentifier(request.deviceCertificate.claims.deviceID);
  const std::string hostDevice = lowerIdentifier(request.hostDeviceID);
  retiredReplays retired;  // declared before the lock: freed after it is released
  std::lock_guard lock(mu_);
  const replayKeyText probe{key, stringHash{}(key)};
  if (auto it = replays_.find(probe); it != replays_.end()) {
    const controlReplayRecord& stored = it->second->record;
    // The replay is dropped only when it caches this exact request and names this allocation, so a
    // different request's answer under the same key survives.
    if (stored.requestFingerprint == fingerprint && stored.response.relayAllocation &&
        sameIdentifier(stored.response.relayAllocation->allocationID, id))
      eraseReplayLocked(*it->second, &retired);
  }
  // The allocation is erased only if its account, controller and host all match the request. The
  // comparison uses values lowercased the same way as at storage.
  if (auto it = allocations_.find(id); it != allocations_.end() && it->second.accountID == request.account.accountID &&
                                       it->second.controllerDeviceID == controller &&
                                       it->second.hostDeviceID == hostDevice)
    eraseAllocationLocked(id);
}

result<controlResponse> controlStore::restoreCommercialRelayReplay(const controlRequest& request,
                                                                   const relayAllocation& allocation,
                                                                   controlClock::time_point now) {
  // 1. Refused before anything is taken.
  const auto& limits = allocation.limits;
  // An allocation expiring in the current millisecond is refused. The request's expiry must be no
  // earlier than the allocation's, so the replay entry outlives the allocation it answers with.
  if (request.operation != controlOperationName(controlOperation::allocateRelay) ||
      !isUUID(allocation.allocationID) || limits.maximumBitrateBitsPerSecond == 0 ||
      limits.maximumSessionSeconds < 1 || limits.maximumSessionSeconds > maximumCommercialRelaySessionSeconds ||
      limits.maximumPacketsPerSecond == 0 || allocation.expiresAtMilliseconds <= unixMillisecondsOf(now) ||
      request.expiresAtMilliseconds < allocation.expiresAtMilliseconds)
    return errInvalidRestoredAllocation;

  const requestFacts facts = requestFactsOf(request, now);
  const std::string id = lowerIdentifier(allocation.allocationID);
  controlReplayRecord replayRecord;
  replayRecord.accountID = request.account.accountID;
  replayRecord.hostAccountID = hostAccountOf(request);
  replayRecord.grantID = facts.grantID;
  replayRecord.expiresAt = timeFromMilliseconds(request.expiresAtMilliseconds);
  replayRecord.requestFingerprint = controlRequestFingerprint(request);
  // The replay node is built before locking, and its response is filled in only after the
  // allocation is stored.
  replayNodePtr replay = newReplayNode(controlReplayKey(request), std::move(replayRecord));

  // 2.
  retiredReplays retired;  // declared before the lock: freed after it is released
  std::lock_guard lock(mu_);
  pruneLocked(now, &retired);
  if (error e = authorizeControlRequestLocked(request, now, facts)) return e;
  // 3.
  if (auto it = replays_.find(replayKeyOf(*replay)); it != replays_.end() && it->second->record.expiresAt > now) {
    // A live entry under this key wins. The same request gets its cached answer back and nothing
    // is stored; a different request is refused.
    if (it->second->record.requestFingerprint != replay->record.requestFingerprint) return errControlReplay;
    return cloneControlResponse(it->second->record.response);
  }
  // 4. The host is known by its device ID alone here: no lease names its serial.
  const auto& claims = request.deviceCertificate.claims;
  const std::string hostDevice = lowerIdentifier(request.hostDeviceID);
  // The controller is checked by its certificate serial, and the host by account and device ID.
  if (isRevokedLocked(request.account.accountID, facts.signer.deviceID, claims.serialNumber) ||
      isRevokedLocked(replay->record.hostAccountID, hostDevice, {}))
    return errControlRevoked;
  // 5.
  if (auto it = allocations_.find(id); it != allocations_.end()) {
    const controlAllocationRecord& existing = it->second;
    // An ID already held by another account, controller or host is refused. A matching record is
    // overwritten by the store below.
    if (existing.accountID != request.account.accountID || existing.controllerDeviceID != facts.signer.deviceID ||
        existing.hostDeviceID != hostDevice)
      return errControlReplay;
  }
  // 6.-9.
  touchMemberLocked(facts.signer, facts.serial, claims, now);
  putAllocationLocked(id, allocationRecordFor(request, facts, allocation));
  controlResponse answer;
  answer.version = controlProtocolVersion;
  answer.accepted = true;
  answer.serverTimeMilliseconds = unixMillisecondsOf(now);
  answer.expiresAtMilliseconds = allocation.expiresAtMilliseconds;
  answer.relayAllocation = allocation;
  answer.message = "relay allocated";
  // The cached copy is cloned, so the returned answer and the replay record never share state.
  replay->record.response = cloneControlResponse(answer);
  putReplayLocked(std::move(replay));
  return answer;
}

}  // namespace control
