// Reverse control in the control store: a host asking for its former
// controller's presence, and offering that controller an invitation through
// its mailbox. The checks that depend on the request alone (decoding, the
// grant's issuer and signatures, the controller's certificate) were made
// before the mutex (invitationFactsOf); these add the store's state.
#include "relay/control/control_store.hpp"

#include <utility>

#include "relay/control/control_store_internal.hpp"

namespace control {

using platform::error;
using namespace storeDetail;

namespace {

// Equal field for field but for the code, which the store never keeps.
bool sameInvitationButCode(const controlInvitation& stored, const controlInvitation& offered) {
  // Compares every member the store keeps. offered.code is not compared because the lookup in
  // validateReverseControlLocked already matched it through its digest, and stored.code must be
  // empty.
  return stored.version == offered.version && stored.invitationID == offered.invitationID &&
         stored.serviceID == offered.serviceID && stored.controllerAccount == offered.controllerAccount &&
         stored.controllerCertificate == offered.controllerCertificate && stored.status == offered.status &&
         stored.createdAtMilliseconds == offered.createdAtMilliseconds &&
         stored.expiresAtMilliseconds == offered.expiresAtMilliseconds && stored.code.empty() &&
         stored.authorizations == offered.authorizations;
}

// The lease and mailbox key of the grant's controller: its account as carried and its
// certificate's device ID lower-cased, so case variants reach the same entry.
controlMemberKey controllerKeyOf(const delegatedControlAuthorization& proof) {
  return {proof.controllerAccount.accountID, lowerIdentifier(proof.controllerCertificate.claims.deviceID)};
}

}  // namespace

// Revoked grant IDs are grouped by owner account and looked up lower-cased, so a revocation given
// in upper case still matches; an owner with no group has no revoked grants.
bool controlStore::grantRevokedLocked(const std::string& ownerAccountID, std::string_view grantID) const {
  auto grants = revokedGrants_.find(ownerAccountID);
  return grants != revokedGrants_.end() && grants->second.contains(lowerIdentifier(grantID));
}

// Passes on any error found before the mutex. Otherwise it refuses with errControlRevoked when the
// owner revoked the grant or when isRevokedLocked reports the controller's device or serial. An
// empty error means the query may be answered.
error controlStore::validateControllerPresenceLocked(const invitationFacts& facts) const {
  if (facts.presenceError) return facts.presenceError;
  const auto& proof = facts.presence.authorization;
  if (grantRevokedLocked(proof.ownerAccount.accountID, proof.grant.claims.grantID)) return errControlRevoked;
  const auto& controller = proof.controllerCertificate.claims;
  if (isRevokedLocked(proof.controllerAccount.accountID, controller.deviceID, controller.serialNumber))
    return errControlRevoked;
  return {};
}

// The order fixes which error is returned: a revoked previous grant wins over a code error, and an
// unknown or changed invitation wins over an offline or reissued controller.
error controlStore::validateReverseControlLocked(const invitationFacts& facts, controlClock::time_point now) const {
  if (facts.reverseError) return facts.reverseError;
  const controlInvitation& offered = facts.reverse.invitation;
  const auto& previous = facts.reverse.previousAuthorization;
  if (grantRevokedLocked(previous.ownerAccount.accountID, previous.grant.claims.grantID)) return errControlRevoked;
  if (facts.reverseCodeError) return facts.reverseCodeError;
  // The code is looked up by its digest under this service's ID. An unknown digest, a record no
  // longer found, or any member that differs all give errControlInvitationUnavailable.
  const std::string* id = invitations_.idForCode(controlInvitationCodeDigest(settings_.serviceID, facts.reverseCode));
  const controlInvitation* stored = id ? invitations_.find(*id) : nullptr;
  if (!stored || !sameInvitationButCode(*stored, offered)) return errControlInvitationUnavailable;
  const controlMemberKey target = controllerKeyOf(previous);
  auto lease = leases_.find(target);
  // A missing lease counts as offline, and so does one expiring exactly at now.
  if (lease == leases_.end() || lease->second.record.expiresAt <= now) return errControlHostOffline;
  const auto& controller = previous.controllerCertificate.claims;
  // A live lease under another certificate serial is not the certificate the grant names, so it
  // counts as revoked rather than offline.
  if (!sameIdentifier(lease->second.record.serialNumber, controller.serialNumber)) return errControlRevoked;
  if (isRevokedLocked(target.accountID, target.deviceID, controller.serialNumber)) return errControlRevoked;
  return {};
}

error controlStore::deliverReverseControlLocked(const controlRequest& request, const invitationFacts& facts,
                                                controlClock::time_point now) {
  if (error e = validateReverseControlLocked(facts, now)) return e;
  const controlMemberKey target = controllerKeyOf(facts.reverse.previousAuthorization);
  // The mailbox stays even when the message is refused below.
  mailboxSlot& slot = mailboxLocked(target);
  const std::string messageID = lowerIdentifier(facts.reverse.invitation.invitationID);
  // A repeated request delivers once.
  if (slot.second.contains(messageID)) return {};
  // The limit is tested after the duplicate check, so a repeat still succeeds on a full mailbox.
  if (slot.second.size() >= controlMaximumMailboxMessages) return errControlMailboxFull;
  controlDescriptionEnvelope message;
  // The invitation ID serves as both message and exchange ID. The three delegation members stay
  // empty.
  message.messageID = messageID;
  message.exchangeID = messageID;
  message.hostDeviceID = target.deviceID;
  message.senderDeviceID = lowerIdentifier(request.deviceCertificate.claims.deviceID);
  message.recipientDeviceID = target.deviceID;
  // The message expires together with the request that carried it.
  message.expiresAtMilliseconds = request.expiresAtMilliseconds;
  message.payload = facts.reverseMessage;
  putMessageLocked(slot, std::move(message));
  // Marks the controller's signal pending once the message is stored.
  postSignalLocked(target);
  return {};
}

void controlStore::controllerPresenceLocked(const invitationFacts& facts, controlClock::time_point now,
                                            controlResponse& answer) {
  const auto& proof = facts.presence.authorization;
  const controlMemberKey controller = controllerKeyOf(proof);
  auto lease = leases_.find(controller);
  // No revocation test here: the validation made it.
  const bool online = lease != leases_.end() && lease->second.record.expiresAt > now &&
                      sameIdentifier(lease->second.record.serialNumber,
                                     proof.controllerCertificate.claims.serialNumber);
  // Online needs an unexpired lease taken with the grant's certificate serial. Otherwise the
  // answer is offline, with only the device ID, no name and a zero expiry.
  answer.presence = online ? livePresence(controller.deviceID, lease->second.record)
                           : controlPresence{false, controller.deviceID, {}, 0};
}

}  // namespace control
