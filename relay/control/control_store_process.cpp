// The control store's one entry for a verified request (`process`), the
// mailbox snapshot of the long poll, and the store-side authorization.
#include "relay/control/control_store.hpp"

#include <utility>

#include "relay/control/control_store_internal.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

using platform::error;
using platform::result;
using namespace storeDetail;

// ---------------------------------------------------------------- process

controlStore::requestFacts controlStore::requestFactsOf(const controlRequest& request,
                                                       controlClock::time_point now) const {
  requestFacts facts;
  facts.op = parseControlOperation(request.operation);
  const auto& claims = request.deviceCertificate.claims;
  facts.signer = memberKey{request.account.accountID, lowerIdentifier(claims.deviceID)};
  facts.serial = lowerIdentifier(claims.serialNumber);
  if (const auto& proof = request.delegatedAuthorization) {
    facts.grantID = lowerIdentifier(proof->grant.claims.grantID);
    // The signature checks cost the most, and depend on the request alone.
    facts.proofError = validateControlDelegatedShape(request, now);
    if (!facts.proofError) {
      // The shape check verified the proof against the grant's own service
      // ID; against that same ID it would verify the same way again.
      const std::string_view expected = expectedServiceID(proof->grant.claims);
      if (expected != proof->grant.claims.serviceID)
        facts.proofError = validateDelegatedAuthorization(*proof, expected, unixMillisecondsOf(now));
    }
  }
  if (facts.op && (isInvitationOperation(*facts.op) || isReverseControlOperation(*facts.op))) {
    // Decoded and verified once, here, without the mutex (a delegated one
    // fails the shape check).
    facts.invitation = invitationFactsOf(request, *facts.op, settings_.serviceID,
                                         settings_.role == serviceRole::relay, unixMillisecondsOf(now));
  }
  return facts;
}

result<controlResponse> controlStore::process(const controlRequest& request,
                                              controlClock::time_point now,
                                              controlRelayIssuer* issuer) {
  // What depends on the request alone is worked out before the mutex is
  // taken: keys, lower-cased IDs, the proof's signatures, the replay record
  // but for its answer, and the message a publish would store.
  const requestFacts facts = requestFactsOf(request, now);
  const std::string& accountID = request.account.accountID;
  replayNodePtr replay;
  {
    controlReplayRecord record;
    record.accountID = accountID;
    record.hostAccountID =
        request.delegatedAuthorization ? request.delegatedAuthorization->ownerAccount.accountID : accountID;
    record.grantID = facts.grantID;
    record.expiresAt = timeFromMilliseconds(request.expiresAtMilliseconds);
    record.requestFingerprint = controlRequestFingerprint(request);
    replay = newReplayNode(controlReplayKey(request), std::move(record));
  }
  std::optional<preparedPublish> publish;
  std::vector<std::string> acknowledged;
  retiredMessages retiredAcknowledged;  // declared before the lock: freed after it is released
  if (facts.op == controlOperation::publishDescription) {
    publish = preparePublish(request, facts);
  } else if (facts.op == controlOperation::acknowledgeMessages) {
    acknowledged.reserve(request.messageIDs.size());
    for (const auto& id : request.messageIDs) acknowledged.push_back(lowerIdentifier(id));
  }

  // The device observer's own checks run here too, not under mu_: they are
  // signature checks, and mu_ serialises every request of the service.
  std::shared_ptr<controlDeviceObserver> observer;
  error observation;
  if (facts.op && isLeaseOperation(*facts.op)) {
    {
      std::lock_guard peek(mu_);
      observer = deviceObserver_;
    }
    if (observer) observation = observer->prepareObservation(now, request);
  }

  retiredReplays retired;  // declared before the lock: freed after it is released
  std::unique_lock lock(mu_);
  pruneLocked(now, &retired);

  // Authorization comes before the replay lookup so a revoked or deleted
  // signer never gets even a cached answer.
  if (error e = authorizeControlRequestLocked(request, now, facts)) return e;

  if (auto it = replays_.find(replayKeyOf(*replay));
      it != replays_.end() && it->second->record.expiresAt > now) {
    const controlReplayRecord& stored = it->second->record;
    if (stored.requestFingerprint != replay->record.requestFingerprint) return errControlReplay;
    return cloneControlResponse(stored.response);
  }

  if (accountDeletedLocked(accountID)) return errControlAccountDeleted;
  const auto& claims = request.deviceCertificate.claims;
  const memberKey& signer = facts.signer;
  if (isRevokedLocked(accountID, signer.deviceID, claims.serialNumber)) return errControlRevoked;

  // The member record is refreshed even when the operation then fails.
  memberEntry& self = touchMemberLocked(signer, facts.serial, claims, now);

  controlResponse answer;
  answer.version = controlProtocolVersion;
  answer.accepted = true;
  answer.serverTimeMilliseconds = unixMillisecondsOf(now);
  answer.message = "ok";

  if (!facts.op) return unsupportedOperation();
  const controlOperation op = *facts.op;
  revocationStoreWriter::sequence written = 0;  // a revocation to have on disk first
  error failed;
  switch (op) {
    case controlOperation::leaseUpsert:
      failed = leaseUpsertLocked(request, facts, self, answer);
      break;
    case controlOperation::leaseHeartbeat:
      failed = leaseHeartbeatLocked(request, facts, self, now, answer);
      break;
    case controlOperation::leaseRelease:
      failed = leaseReleaseLocked(request, signer, answer);
      break;
    case controlOperation::queryPresence:
      queryPresenceLocked(request, now, answer);
      break;
    case controlOperation::publishDescription:
      failed = publishDescriptionLocked(request, facts, *publish, now, answer);
      break;
    case controlOperation::fetchDescriptions:
      answer.descriptions = descriptionsLocked(signer, request.exchangeID);
      answer.message = "mailbox";
      break;
    case controlOperation::acknowledgeMessages:
      acknowledgeMessagesLocked(acknowledged, signer, retiredAcknowledged);
      break;
    case controlOperation::revokeMembership:
      failed = revokeMembershipLocked(request, signer, now, answer, written);
      break;
    case controlOperation::reportSession:
      // The store keeps nothing of a report: the control API records it in
      // the usage ledger and releases the session's allocations.
      answer.message = "session usage recorded";
      break;
    case controlOperation::allocateRelay:
      failed = allocateRelayLocked(request, facts, issuer, now, answer);
      break;
    case controlOperation::createInvitation:
    case controlOperation::fetchInvitation:
    case controlOperation::inspectInvitation:
    case controlOperation::redeemInvitation:
    case controlOperation::rejectInvitation:
    case controlOperation::revokeControlGrant:
      failed = processInvitationLocked(request, facts, now, answer, written);
      break;
    case controlOperation::requestReverseControl:
      failed = deliverReverseControlLocked(request, *facts.invitation, now);
      break;
    case controlOperation::queryControllerPresence:
      failed = validateControllerPresenceLocked(*facts.invitation);
      if (!failed) controllerPresenceLocked(*facts.invitation, now, answer);
      break;
    default:
      // "deleteAccount" runs the deletion workflow in the control API instead.
      return unsupportedOperation();
  }
  if (failed) return failed;

  if (written != 0) {
    // The revocation is in force in memory already; the closing steps and the
    // answer wait for the revocation store, which is rewritten without mu_
    // so that no other request waits on the file system. A failed write
    // answers nothing (and records no replay), as before the rewrite.
    lock.unlock();
    if (error e = revocations_.flush(written)) return e;
    lock.lock();
  }

  if ((op == controlOperation::leaseUpsert || op == controlOperation::leaseHeartbeat) &&
      settings_.role != serviceRole::registration) {
    if (auto grants = revokedGrants_.find(accountID); grants != revokedGrants_.end()) {
      for (const auto& [grantID, when] : grants->second) answer.revokedControlGrantIDs.push_back(grantID);
    }
  }

  if (isLeaseOperation(op) && deviceObserver_) {
    if (observation && deviceObserver_ == observer) return observation;
    const bool online = answer.presence && answer.presence->online;
    const auto leaseEnd = online ? timeFromMilliseconds(answer.presence->leaseExpiresAtMilliseconds) : now;
    if (error e = deviceObserver_->observeDevice(now, leaseEnd, request)) return e;
  }
  if (management_ && op != controlOperation::redeemInvitation) {
    if (error e = management_->observeVerifiedControl(now, request)) return e;
  }

  replay->record.response = cloneControlResponse(answer);
  putReplayLocked(std::move(replay));
  return answer;
}

result<controlMailboxSnapshot> controlStore::mailboxSnapshot(const controlRequest& request,
                                                             controlClock::time_point now) {
  const requestFacts facts = requestFactsOf(request, now);
  retiredReplays retired;  // declared before the lock: freed after it is released
  std::lock_guard lock(mu_);
  pruneLocked(now, &retired);
  if (error e = authorizeControlRequestLocked(request, now, facts)) return e;
  const auto& claims = request.deviceCertificate.claims;
  const memberKey& signer = facts.signer;
  if (isRevokedLocked(signer.accountID, signer.deviceID, claims.serialNumber)) return errControlRevoked;
  if (!grantRevocationWake_) grantRevocationWake_ = std::make_shared<platform::event>();
  return controlMailboxSnapshot{descriptionsLocked(signer, request.exchangeID), signalLocked(signer),
                                grantRevocationWake_};
}

error controlStore::authorizeControlRequest(const controlRequest& request,
                                            controlClock::time_point now) {
  const requestFacts facts = requestFactsOf(request, now);
  std::lock_guard lock(mu_);
  return authorizeControlRequestLocked(request, now, facts);
}

// ---------------------------------------------------------------- authorization

bool controlStore::accountDeletedLocked(const std::string& accountID) const {
  return deletedAccounts_.contains(accountID);
}

bool controlStore::isRevokedLocked(const std::string& accountID, std::string_view deviceID,
                                   std::string_view serial) const {
  return revokedIn(revokedDevices_, revokedSerials_, accountID, deviceID, serial);
}

error controlStore::authorizeControlRequestLocked(const controlRequest& request,
                                                  controlClock::time_point now,
                                                  const requestFacts& facts) {
  const auto& claims = request.deviceCertificate.claims;
  if (accountDeletedLocked(request.account.accountID)) return errControlAccountDeleted;
  if (isRevokedLocked(request.account.accountID, claims.deviceID, claims.serialNumber)) {
    return errControlRevoked;
  }
  if (request.delegatedAuthorization) {
    if (facts.proofError) return facts.proofError;
    return delegatedAuthorizationStateLocked(*request.delegatedAuthorization, facts.grantID);
  }
  const auto& op = facts.op;
  if (!op) return {};
  if (isInvitationOperation(*op)) {
    if (!platform::isLowerHex(settings_.serviceID, 64)) return errControlInvitationUnavailable;
    const invitationFacts& f = *facts.invitation;
    if (f.shapeError) return f.shapeError;
    if (*op == controlOperation::redeemInvitation) {
      // Each authorization's signatures were checked before the mutex.
      const auto& authorizations = f.redemption.authorizations;
      for (std::size_t i = 0; i < authorizations.size(); ++i) {
        if (f.proofErrors[i]) return f.proofErrors[i];
        const auto& authorization = authorizations[i];
        if (error e = delegatedAuthorizationStateLocked(authorization,
                                                        lowerIdentifier(authorization.grant.claims.grantID)))
          return e;
      }
    }
    return {};
  }
  if (*op == controlOperation::requestReverseControl) return validateReverseControlLocked(*facts.invitation, now);
  if (*op == controlOperation::queryControllerPresence) return validateControllerPresenceLocked(*facts.invitation);
  return {};
}

std::string_view controlStore::expectedServiceID(const controlGrantClaims& grant) const {
  // An independent relay serves host-issued grants of any service.
  if (settings_.role == serviceRole::relay && grant.issuer == grantIssuerTargetHost) return grant.serviceID;
  return settings_.serviceID;
}

error controlStore::delegatedAuthorizationStatusLocked(const delegatedControlAuthorization& proof,
                                                       controlClock::time_point now) {
  const auto& grant = proof.grant.claims;
  if (error e = validateDelegatedAuthorization(proof, expectedServiceID(grant), unixMillisecondsOf(now))) {
    return e;
  }
  return delegatedAuthorizationStateLocked(proof, lowerIdentifier(grant.grantID));
}

error controlStore::delegatedAuthorizationStateLocked(const delegatedControlAuthorization& proof,
                                                      const std::string& grantID) const {
  const std::string& owner = proof.ownerAccount.accountID;
  const std::string& controller = proof.controllerAccount.accountID;
  if (accountDeletedLocked(owner) || accountDeletedLocked(controller)) return errControlAccountDeleted;
  const auto& controllerClaims = proof.controllerCertificate.claims;
  const auto& hostClaims = proof.targetHostCertificate.claims;
  if (isRevokedLocked(controller, controllerClaims.deviceID, controllerClaims.serialNumber) ||
      isRevokedLocked(owner, hostClaims.deviceID, hostClaims.serialNumber)) {
    return errControlRevoked;
  }
  if (auto grants = revokedGrants_.find(owner); grants != revokedGrants_.end()) {
    if (grants->second.contains(grantID)) return errControlRevoked;
  }
  return {};
}

}  // namespace control
