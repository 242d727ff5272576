// Control store operations on mailboxes: publishing a description (and the
// delegated exchange it opens or answers), fetching and acknowledging.
#include "relay/control/control_store.hpp"

#include <algorithm>
#include <tuple>

#include "relay/control/control_store_internal.hpp"

namespace control {

using platform::error;
using platform::result;
using namespace storeDetail;

// ---------------------------------------------------------------- mailboxes

controlStore::preparedPublish controlStore::preparePublish(const controlRequest& request,
                                                           const requestFacts& facts) {
  // Builds everything a publish needs from the request alone, so process can call it before taking
  // mu_. The recipient is placed in the proof owner's account for a delegated request and in the
  // signer's account otherwise. IDs are lower-cased so later keys and comparisons ignore case.
  preparedPublish publish;
  const auto& delegated = request.delegatedAuthorization;
  publish.recipient = memberKey{delegated ? delegated->ownerAccount.accountID : request.account.accountID,
                                lowerIdentifier(request.recipientDeviceID)};
  // Marks a message addressed to the exchange's host; publishDescriptionLocked then requires that
  // host to hold a live lease.
  publish.toHost = sameIdentifier(request.recipientDeviceID, request.hostDeviceID);
  controlDescriptionEnvelope message;
  message.messageID = lowerIdentifier(request.messageID);
  message.exchangeID = lowerIdentifier(request.exchangeID);
  message.hostDeviceID = lowerIdentifier(request.hostDeviceID);
  message.senderDeviceID = facts.signer.deviceID;
  message.recipientDeviceID = publish.recipient.deviceID;
  message.expiresAtMilliseconds = request.expiresAtMilliseconds;
  message.payload = request.payload;
  if (delegated) {
    const auto& proof = *delegated;
    message.delegatedOwnerAccountID = proof.ownerAccount.accountID;
    message.delegatedControllerAccountID = proof.controllerAccount.accountID;
    message.delegatedGrantID = facts.grantID;
    // The exchange record expires at the earlier of the message expiry and the grant expiry. For
    // example, a message at 5000 under a grant ending at 4000 gives 4000. A grant without an
    // expiry leaves the message's own.
    std::uint64_t expiry = request.expiresAtMilliseconds;
    if (proof.grant.claims.expiresAtMilliseconds && *proof.grant.claims.expiresAtMilliseconds < expiry) {
      expiry = *proof.grant.claims.expiresAtMilliseconds;
    }
    // Keyed by owner, host, controller device (the signer) and exchange. The record keeps the
    // authorization digest so that the same exchange cannot later be continued under a different
    // grant.
    publish.delegatedRoute.emplace(
        delegatedExchangeKey{proof.ownerAccount.accountID, message.hostDeviceID, facts.signer.deviceID,
                             message.exchangeID},
        delegatedExchangeRecord{proof.controllerAccount.accountID,
                                lowerIdentifier(proof.controllerCertificate.claims.serialNumber),
                                lowerIdentifier(proof.targetHostCertificate.claims.serialNumber),
                                facts.grantID, delegatedAuthorizationDigest(proof),
                                timeFromMilliseconds(expiry)});
  } else if (sameIdentifier(request.deviceCertificate.claims.deviceID, request.hostDeviceID)) {
    // A non-delegated sender whose certificate device is the host itself is answering. Its route
    // key mirrors the delegated one, with the recipient in the controller slot, so that
    // descriptionRecipientLocked can find the exchange the controller opened.
    publish.answerRoute = delegatedExchangeKey{request.account.accountID, message.hostDeviceID,
                                               publish.recipient.deviceID, message.exchangeID};
  }
  publish.message = newMessageNode(std::move(message));
  return publish;
}


error controlStore::descriptionRecipientLocked(const requestFacts& facts, preparedPublish& publish,
                                               controlClock::time_point now) {
  // A host answering: a controller of another account reached it under a grant.
  if (!publish.answerRoute) return {};
  // With no stored exchange the recipient stays in the host's own account. A stored exchange that
  // has expired, names another host serial, or is revoked makes the publish fail as revoked.
  const delegatedExchangeKey& key = *publish.answerRoute;
  auto it = delegatedExchanges_.find(key);
  if (it == delegatedExchanges_.end()) return {};
  if (now < it->second.expiresAt && facts.serial == it->second.hostSerial &&
      !delegatedExchangeRevokedLocked(key, it->second)) {
    publish.recipient.accountID = it->second.controllerAccountID;
    return {};
  }
  return errControlRevoked;
}

// Records the delegated exchange. A new key is refused once the table already holds
// controlMaximumDelegatedExchanges records. An existing key is accepted only under the same
// authorization digest, and its record is then passed to putDelegatedExchangeLocked again.
error controlStore::rememberDelegatedExchangeLocked(preparedPublish& publish) {
  if (!publish.delegatedRoute) return {};
  auto& [key, route] = *publish.delegatedRoute;
  auto it = delegatedExchanges_.find(key);
  if (it == delegatedExchanges_.end() && delegatedExchanges_.size() >= controlMaximumDelegatedExchanges) {
    return errControlInvitationCapacity;
  }
  // One exchange cannot be carried on under another grant.
  if (it != delegatedExchanges_.end() && it->second.authorizationDigest != route.authorizationDigest) {
    return errControlReplay;
  }
  putDelegatedExchangeLocked(key, std::move(route));
  return {};
}

// An exchange counts as revoked when either account is deleted, when its grant is revoked under
// the owner, or when either device's recorded serial is revoked.
bool controlStore::delegatedExchangeRevokedLocked(const delegatedExchangeKey& key,
                                                  const delegatedExchangeRecord& route) const {
  if (accountDeletedLocked(key.ownerAccountID) || accountDeletedLocked(route.controllerAccountID)) return true;
  if (auto grants = revokedGrants_.find(key.ownerAccountID); grants != revokedGrants_.end()) {
    if (grants->second.contains(route.grantID)) return true;
  }
  return isRevokedLocked(key.ownerAccountID, key.hostDeviceID, route.hostSerial) ||
         isRevokedLocked(route.controllerAccountID, key.controllerDeviceID, route.controllerSerial);
}

error controlStore::publishDescriptionLocked(const controlRequest& request, const requestFacts& facts,
                                             preparedPublish& publish, controlClock::time_point now,
                                             controlResponse& answer) {
  if (error e = descriptionRecipientLocked(facts, publish, now)) return e;
  const memberKey& recipient = publish.recipient;
  const memberKey& signer = facts.signer;
  const auto& delegated = request.delegatedAuthorization;

  // The recipient, which may have just been moved to the controller's account, must be a known
  // member whose current serial is not revoked.
  auto member = members_.find(recipient);
  if (member == members_.end() ||
      isRevokedLocked(recipient.accountID, recipient.deviceID, member->second.record.serialNumber)) {
    return errControlRecipientUnknown;
  }
  if (publish.toHost) {
    const leaseEntry* lease = member->second.lease;
    // Under delegation the host must also be leasing with the certificate the proof targets;
    // otherwise it is reported as unknown rather than offline.
    if (!lease || lease->record.expiresAt <= now) return errControlHostOffline;
    if (delegated && !sameIdentifier(lease->record.serialNumber,
                                     delegated->targetHostCertificate.claims.serialNumber)) {
      return errControlRecipientUnknown;
    }
  }

  // The mailbox exists from here on, even when the message is refused below;
  // the next pruning removes it if it stays empty.
  mailboxSlot& slot = mailboxLocked(recipient);
  const mailbox& box = slot.second;
  controlDescriptionEnvelope& message = publish.message.mapped();
  // A message ID already in the mailbox is accepted only as an identical resend, meaning the same
  // exchange, sender, host, expiry and payload; anything else is a replay. Because the capacity
  // check applies to new IDs only, a full mailbox still takes such a resend.
  auto existing = box.find(message.messageID);
  if (existing == box.end() && box.size() >= controlMaximumMailboxMessages) return errControlMailboxFull;
  if (existing != box.end()) {
    const auto& old = existing->second;
    if (old.exchangeID != message.exchangeID || old.senderDeviceID != message.senderDeviceID ||
        old.hostDeviceID != message.hostDeviceID ||
        old.expiresAtMilliseconds != message.expiresAtMilliseconds || old.payload != message.payload) {
      return errControlReplay;
    }
  }
  // The exchange is recorded only after every recipient and mailbox check has passed, so a refused
  // message leaves no route behind.
  if (error e = rememberDelegatedExchangeLocked(publish)) return e;

  // A delegated message carries its proof's accounts and grant already.
  if (!delegated && recipient.accountID != signer.accountID) {
    message.delegatedOwnerAccountID = signer.accountID;
    message.delegatedControllerAccountID = recipient.accountID;
    if (publish.answerRoute) {
      if (auto route = delegatedExchanges_.find(*publish.answerRoute); route != delegatedExchanges_.end()) {
        message.delegatedGrantID = route->second.grantID;
      }
    }
  }
  putMessageLocked(slot, std::move(publish.message));
  // Signals the recipient after the message is stored, as a release does for the host.
  postSignalLocked(recipient, member->second);
  answer.expiresAtMilliseconds = request.expiresAtMilliseconds;
  return {};
}

// Removes the given IDs from the signer's own mailbox only, and silently skips IDs it does not
// hold. process has already lower-cased the IDs. Erased messages go to retired, which process
// frees after mu_ is released.
void controlStore::acknowledgeMessagesLocked(const std::vector<std::string>& messageIDs,
                                             const memberKey& signer, retiredMessages& retired) {
  auto box = mailboxes_.find(signer);
  if (box == mailboxes_.end()) return;
  for (const auto& id : messageIDs) {
    auto message = box->second.find(id);
    // An emptied mailbox stays until the next pruning; no one is woken.
    if (message != box->second.end()) eraseMessageLocked(*box, message, &retired);
  }
}

// Returns copies of the messages in the mailbox, or only one exchange's messages when exchangeID
// is non-empty. They are ordered by expiry, then by message ID. For example, (300,b), (100,c),
// (100,a) come out as a, c, b.
std::vector<controlDescriptionEnvelope> controlStore::descriptionsLocked(
    const memberKey& key, std::string_view exchangeID) const {
  std::vector<controlDescriptionEnvelope> out;
  auto box = mailboxes_.find(key);
  if (box == mailboxes_.end()) return out;
  // Sorted by reference, so each message is copied once, into its place.
  std::vector<const controlDescriptionEnvelope*> matching;
  matching.reserve(box->second.size());
  for (const auto& [id, message] : box->second) {
    if (exchangeID.empty() || sameIdentifier(message.exchangeID, exchangeID)) matching.push_back(&message);
  }
  std::sort(matching.begin(), matching.end(), [](const auto* a, const auto* b) {
    return std::tie(a->expiresAtMilliseconds, a->messageID) < std::tie(b->expiresAtMilliseconds, b->messageID);
  });
  out.reserve(matching.size());
  for (const auto* message : matching) out.push_back(*message);
  return out;
}

}  // namespace control
