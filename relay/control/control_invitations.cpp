// Control store operations on invitations: creating, fetching, inspecting,
// redeeming and rejecting them, revoking a grant with the state it carried,
// and the pruning of invitations.
#include "relay/control/control_store.hpp"

#include <array>
#include <utility>
#include <vector>

#include "relay/control/control_store_internal.hpp"
#include "relay/platform/async/event.hpp"
#include "relay/platform/crypto.hpp"

namespace control {

using platform::error;
using namespace storeDetail;

void controlStore::pruneInvitationsLocked(controlClock::time_point now) {
  invitations_.prune(unixMillisecondsOf(now));
}

error controlStore::processInvitationLocked(const controlRequest& request, const requestFacts& facts,
                                            controlClock::time_point now, controlResponse& answer,
                                            revocationStoreWriter::sequence& written) {
  const invitationFacts& f = *facts.invitation;
  if (f.shapeError) return f.shapeError;
  const std::uint64_t nowMS = unixMillisecondsOf(now);
  const std::string& serviceID = settings_.serviceID;
  switch (*facts.op) {
    case controlOperation::createInvitation:
      return createInvitationLocked(request, nowMS, answer);
    case controlOperation::fetchInvitation: {
      const controlInvitation* invitation = invitations_.find(f.invitationID);
      // Only the creating controller sees its invitation.
      if (!invitation || !sameInvitationController(*invitation, request)) return errControlInvitationUnavailable;
      if (invitation->status == invitationRedeemed) {
        for (const auto& authorization : invitation->authorizations) {
          if (error e = delegatedAuthorizationStatusLocked(authorization, now)) return e;
        }
      }
      answer.invitation = cloneControlInvitation(invitation);
      return {};
    }
    case controlOperation::revokeControlGrant:
      return revokeControlGrantLocked(request, facts, now, answer, written);
    default:
      break;
  }

  // Inspect, redeem and reject find a pending invitation by its code.
  const std::string* found = invitations_.idForCode(controlInvitationCodeDigest(serviceID, f.code));
  const controlInvitation* invitation = found ? invitations_.find(*found) : nullptr;
  if (!invitation || invitation->status != invitationPending || nowMS >= invitation->expiresAtMilliseconds)
    return errControlInvitationUnavailable;
  const std::string invitationID = invitation->invitationID;  // the code entry goes when it settles
  if (*facts.op == controlOperation::rejectInvitation) {
    // Whoever holds the code may reject, the creator included.
    invitations_.settle(invitationID, invitationRejected);
    return {};
  }
  if (sameIdentifier(invitation->controllerCertificate.claims.deviceID, request.deviceCertificate.claims.deviceID))
    return errControlInvitationUnavailable;
  if (*facts.op == controlOperation::inspectInvitation) {
    answer.invitation = cloneControlInvitation(invitation);
    return {};
  }

  // Redemption: every authorization names this owner, this invitation's
  // controller and a host the signer may speak for.
  const auto& authorizations = f.redemption.authorizations;
  const bool authority = hasCapability(request.deviceCertificate.claims, capabilityEnrollmentAuthority);
  for (std::size_t i = 0; i < authorizations.size(); ++i) {
    const auto& authorization = authorizations[i];
    const bool hostIssued = authorization.grant.claims.issuer == grantIssuerTargetHost;
    if (!(authorization.ownerAccount == request.account) ||
        !(authorization.controllerAccount == invitation->controllerAccount) ||
        !(authorization.controllerCertificate == invitation->controllerCertificate) ||
        (hostIssued ? !(authorization.targetHostCertificate == request.deviceCertificate) : !authority)) {
      return errControlDelegationInvalid;
    }
    if (f.proofErrors[i]) return f.proofErrors[i];
    if (error e = delegatedAuthorizationStateLocked(authorization, lowerIdentifier(authorization.grant.claims.grantID)))
      return e;
  }
  if (management_) {
    if (error e = management_->observeVerifiedControl(now, request)) return e;
  }
  invitations_.settle(invitationID, invitationRedeemed, authorizations);
  return {};
}

error controlStore::createInvitationLocked(const controlRequest& request, std::uint64_t nowMS,
                                           controlResponse& answer) {
  if (invitations_.size() >= controlMaximumInvitations) return errControlInvitationCapacity;
  if (invitations_.pendingFor(request) >= controlMaximumDeviceInvitations) return errControlInvitationCapacity;
  // Code first, then ID; a collision of either is not retried.
  std::array<std::uint8_t, controlInvitationCodeLength> codeBytes{};
  std::array<std::uint8_t, 16> idBytes{};
  platform::fillRandom(codeBytes);
  platform::fillRandom(idBytes);
  std::string code = controlInvitationCodeFromBytes(codeBytes);
  std::string digest = controlInvitationCodeDigest(settings_.serviceID, code);
  if (invitations_.hasCode(digest)) return errControlInvitationCapacity;
  std::string id = platform::uuidFromBytes(idBytes);
  if (invitations_.find(id)) return errControlInvitationCapacity;

  controlInvitation invitation;
  invitation.version = 1;
  invitation.invitationID = std::move(id);
  invitation.serviceID = settings_.serviceID;
  invitation.controllerAccount = request.account;
  invitation.controllerCertificate = request.deviceCertificate;
  invitation.status = std::string(invitationPending);
  invitation.createdAtMilliseconds = nowMS;
  invitation.expiresAtMilliseconds =
      nowMS + static_cast<std::uint64_t>(controlInvitationLifetime.count());
  // Only the answer carries the code.
  answer.invitation = cloneControlInvitation(&invitation);
  answer.invitation->code = std::move(code);
  invitations_.addPending(std::move(invitation), std::move(digest));
  return {};
}

error controlStore::revokeControlGrantLocked(const controlRequest& request, const requestFacts& facts,
                                             controlClock::time_point now, controlResponse& answer,
                                             revocationStoreWriter::sequence& written) {
  const invitationFacts& f = *facts.invitation;
  const std::string& owner = request.account.accountID;
  const std::string& grantID = f.grantID;
  const auto& proof = f.revocation.authorization;
  if (proof && f.revocationProofError) return f.revocationProofError;
  // A host device may revoke only the grants that name it.
  if (!hasCapability(request.deviceCertificate.claims, capabilityEnrollmentAuthority) &&
      (!proof || !(proof->targetHostCertificate == request.deviceCertificate))) {
    return errControlDelegationInvalid;
  }
  auto grants = revokedGrants_.find(owner);
  const bool fresh = grants == revokedGrants_.end() || !grants->second.contains(grantID);
  if (fresh && grants != revokedGrants_.end() && grants->second.size() >= controlMaximumRevokedGrants)
    return errControlInvitationCapacity;
  // Refused before memory changes, so the store never holds what its file
  // could not carry to the next start.
  if (error e = revocationCapacityError(revocationViewLocked(), owner, false, false, fresh)) return e;
  recordRevokedGrantLocked(owner, grantID, now);  // a repeat renews the time
  removeDelegatedGrantStateLocked(owner, grantID);
  // A failed write keeps the revocation in memory; a retry writes it.
  written = revocations_.stageRewrite();
  answer.revokedControlGrantIDs = {grantID};
  answer.message = "control grant revoked";
  return {};
}

void controlStore::removeDelegatedGrantStateLocked(const std::string& ownerAccountID, const std::string& grantID) {
  const ownerGrant key{ownerAccountID, grantID};
  if (auto it = exchangesByGrant_.find(key); it != exchangesByGrant_.end()) {
    const auto exchanges = it->second;  // a copy: each erasure changes the index
    for (const auto& exchange : exchanges) eraseDelegatedExchangeLocked(exchange);
  }
  if (auto it = allocationsByGrant_.find(key); it != allocationsByGrant_.end()) {
    const auto allocations = it->second;
    for (const auto& id : allocations) eraseAllocationLocked(id);
  }
  // Also the cached answers that hand the grant out (a fetched invitation).
  if (auto it = replaysByGrant_.find(key); it != replaysByGrant_.end()) {
    const std::vector<const replayNode*> nodes(it->second.begin(), it->second.end());
    for (const replayNode* node : nodes) eraseReplayLocked(*node);
  }
  if (auto it = messagesByGrant_.find(key); it != messagesByGrant_.end()) {
    const auto messages = it->second;
    eraseMessagesLocked(messages);
  }
  // Every waiting long poll reads its mailbox again at once. One store-wide
  // wake-up that the polls also wait for does that without visiting every
  // mailbox; a poll that is not waiting would see nothing of a post anyway.
  if (grantRevocationWake_) {
    grantRevocationWake_->set();
    grantRevocationWake_.reset();
  }
}

}  // namespace control
