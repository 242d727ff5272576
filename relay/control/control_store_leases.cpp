// Control store operations on presence: lease upsert, heartbeat and release,
// and the presence query.
#include "relay/control/control_store.hpp"

#include "relay/control/control_store_internal.hpp"

namespace control {

using platform::error;
using platform::result;
using namespace storeDetail;

// ---------------------------------------------------------------- leases and presence

error controlStore::leaseUpsertLocked(const controlRequest& request, const requestFacts& facts,
                                      memberEntry& self, controlResponse& answer) {
  // Creates or refreshes the signer's lease. With no lease on the member entry, a new record is
  // stored from the certificate's serial and device name. With one, the record is overwritten only
  // when this request's issue time is not older. Either way the answer reports the stored lease.
  // For example, if the stored lease was issued at 1000 and this request at 900, nothing changes
  // and the answer carries the expiry from the 1000 request.
  const memberKey& signer = facts.signer;
  const auto& claims = request.deviceCertificate.claims;
  const auto expiresAt = timeFromMilliseconds(request.expiresAtMilliseconds);
  leaseEntry* stored = self.lease;
  if (!stored) {
    stored = &setLeaseLocked(signer, controlLeaseRecord{facts.serial, claims.deviceName, expiresAt,
                                                        request.issuedAtMilliseconds});
  } else if (stored->record.lastIssuedAtMilliseconds <= request.issuedAtMilliseconds) {
    // A stored lease wins only when strictly newer; an equal issue time
    // replaces it (in place: only an earlier expiry moves in its index).
    controlLeaseRecord& lease = stored->record;
    lease.serialNumber = facts.serial;
    lease.deviceName = claims.deviceName;
    setLeaseExpiryLocked(*stored, expiresAt);
    lease.lastIssuedAtMilliseconds = request.issuedAtMilliseconds;
  }
  const controlLeaseRecord& lease = stored->record;
  answer.expiresAtMilliseconds = unixMillisecondsOf(lease.expiresAt);
  answer.presence = livePresence(signer.deviceID, lease);
  return {};
}

// Refreshes a lease that is still live; it never creates or revives one. The request fails as
// host-offline when there is no lease, when the lease was taken under another certificate serial,
// or when it has expired at now.
error controlStore::leaseHeartbeatLocked(const controlRequest& request, const requestFacts& facts,
                                         const memberEntry& self, controlClock::time_point now,
                                         controlResponse& answer) {
  const memberKey& signer = facts.signer;
  const auto& claims = request.deviceCertificate.claims;
  leaseEntry* stored = self.lease;
  if (!stored || stored->record.serialNumber != facts.serial || stored->record.expiresAt <= now) {
    return errControlHostOffline;
  }
  controlLeaseRecord& lease = stored->record;
  // A heartbeat issued before the last accepted request leaves the record as it is, but still
  // answers with the lease's current expiry and presence.
  if (request.issuedAtMilliseconds >= lease.lastIssuedAtMilliseconds) {
    setLeaseExpiryLocked(*stored, timeFromMilliseconds(request.expiresAtMilliseconds));
    lease.deviceName = claims.deviceName;
    lease.lastIssuedAtMilliseconds = request.issuedAtMilliseconds;
  }
  answer.expiresAtMilliseconds = unixMillisecondsOf(lease.expiresAt);
  answer.presence = livePresence(signer.deviceID, lease);
  return {};
}

// Keeps the lease when a stored lease was issued strictly after this release. For example, a
// stored issue time of 2000 and a release issued at 1500 answer online with a note. Otherwise the
// answer is offline whether or not a lease existed, so a repeated release gets the same answer.
error controlStore::leaseReleaseLocked(const controlRequest& request, const memberKey& signer,
                                       controlResponse& answer) {
  auto it = leases_.find(signer);
  if (it != leases_.end() && it->second.record.lastIssuedAtMilliseconds > request.issuedAtMilliseconds) {
    answer.presence = livePresence(signer.deviceID, it->second.record);
    answer.message = "newer lease remains online";
    return {};
  }
  answer.presence = controlPresence{false, signer.deviceID, {}, 0};
  answer.message = "offline";
  if (it == leases_.end()) return {};

  // Releasing a lease also drops the host's mailbox and every relay allocation listed under it as
  // host.
  eraseLeaseLocked(signer);
  eraseMailboxLocked(signer);
  postSignalLocked(signer);  // wakes the host's own long poll
  if (auto hosted = allocationsByHost_.find(signer); hosted != allocationsByHost_.end()) {
    // The ID set is copied because eraseAllocationLocked removes each ID from allocationsByHost_,
    // which would invalidate iteration over the stored set.
    const std::set<std::string> ids = hosted->second;
    for (const auto& id : ids) eraseAllocationLocked(id);
  }
  return {};
}

// The host is looked up in the proof owner's account for a delegated query, and in the caller's
// account otherwise. Online needs a lease that is unexpired at now and whose device and serial are
// not revoked.
void controlStore::queryPresenceLocked(const controlRequest& request, controlClock::time_point now,
                                       controlResponse& answer) {
  const auto& delegated = request.delegatedAuthorization;
  const memberKey host{delegated ? delegated->ownerAccount.accountID : request.account.accountID,
                       lowerIdentifier(request.hostDeviceID)};
  bool online = false;
  auto it = leases_.find(host);
  if (it != leases_.end() && it->second.record.expiresAt > now &&
      !isRevokedLocked(host.accountID, host.deviceID, it->second.record.serialNumber)) {
    // Under delegation the lease must also come from the host certificate the proof names. A host
    // now leasing under another serial therefore shows offline to that controller.
    online = !delegated || sameIdentifier(it->second.record.serialNumber,
                                          delegated->targetHostCertificate.claims.serialNumber);
  }
  // it is dereferenced only when online, which requires that the lease was found.
  answer.presence = online ? livePresence(host.deviceID, it->second.record)
                           : controlPresence{false, host.deviceID, {}, 0};
  answer.message = online ? "online" : "offline";
}

}  // namespace control
