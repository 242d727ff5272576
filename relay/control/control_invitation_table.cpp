// The invitation table and its indexes, the invitation comparisons, and the
// checks an invitation or reverse-control request makes on its own.
#include "relay/control/control_invitations.hpp"

#include <utility>

namespace control {

using platform::error;

// Account, device ID, certificate serial number and signing key must all match, so another
// certificate for the same device does not match.
bool sameInvitationController(const controlInvitation& invitation, const controlRequest& request) {
  const auto& stored = invitation.controllerCertificate.claims;
  const auto& signer = request.deviceCertificate.claims;
  return invitation.controllerAccount == request.account && sameIdentifier(stored.deviceID, signer.deviceID) &&
         sameIdentifier(stored.serialNumber, signer.serialNumber) &&
         stored.deviceSigningPublicKey == signer.deviceSigningPublicKey;
}

// A null invitation contains nothing. The owner account must match exactly, while the grant ID is
// compared through sameIdentifier.
bool invitationContainsGrant(const controlInvitation* invitation, const std::string& ownerAccountID,
                             const std::string& grantID) {
  if (!invitation) return false;
  for (const auto& authorization : invitation->authorizations) {
    if (authorization.ownerAccount.accountID == ownerAccountID &&
        sameIdentifier(authorization.grant.claims.grantID, grantID))
      return true;
  }
  return false;
}

platform::boxed<controlInvitation> cloneControlInvitation(const controlInvitation* invitation) {
  // The record holds values only (strings, vectors, byte vectors): a copy
  // shares nothing with its source.
  if (!invitation) return {};
  return platform::boxed<controlInvitation>(*invitation);
}

// ---------------------------------------------------------------- table

const controlInvitation* invitationTable::find(const std::string& invitationID) const {
  auto it = byID_.find(invitationID);
  return it == byID_.end() ? nullptr : &it->second.invitation;
}

const std::string* invitationTable::idForCode(const std::string& codeDigest) const {
  auto it = codes_.find(codeDigest);
  return it == codes_.end() ? nullptr : &it->second;
}

// The index is keyed by account and lower-cased device ID. Each listed invitation is then compared
// in full, so only those made with the signer's current certificate count.
std::size_t invitationTable::pendingFor(const controlRequest& request) const {
  auto it = pendingByController_.find(
      storeState::memberKey{request.account.accountID, lowerIdentifier(request.deviceCertificate.claims.deviceID)});
  if (it == pendingByController_.end()) return 0;
  std::size_t count = 0;
  for (const auto& id : it->second) {
    if (sameInvitationController(byID_.at(id).invitation, request)) ++count;
  }
  return count;
}

void invitationTable::addPending(controlInvitation invitation, std::string codeDigest) {
  // Copied first because invitation is moved into the entry below.
  const std::string id = invitation.invitationID;
  auto [it, inserted] = byID_.try_emplace(id);
  entry& stored = it->second;
  stored.invitation = std::move(invitation);
  stored.codeDigest = std::move(codeDigest);
  // The controller key is stored with the entry, so leavePending later removes exactly the key
  // used here.
  stored.controller = storeState::memberKey{stored.invitation.controllerAccount.accountID,
                                            lowerIdentifier(stored.invitation.controllerCertificate.claims.deviceID)};
  // The indexes are: code digest to ID, two ordered (expiry, ID) sets read from the earliest, and
  // the controller's pending set. byExpiry_ holds every invitation; pendingByExpiry_ holds only
  // pending ones.
  codes_.emplace(stored.codeDigest, id);
  byExpiry_.emplace(stored.invitation.expiresAtMilliseconds, id);
  pendingByExpiry_.emplace(stored.invitation.expiresAtMilliseconds, id);
  pendingByController_[stored.controller].insert(id);
  listAccounts(stored);
}

// Removes every pending-only index but keeps byExpiry_, so a settled invitation stays until prune
// drops it. Its code no longer resolves through idForCode.
void invitationTable::leavePending(entry& stored) {
  const std::string& id = stored.invitation.invitationID;
  codes_.erase(stored.codeDigest);
  stored.codeDigest.clear();
  pendingByExpiry_.erase({stored.invitation.expiresAtMilliseconds, id});
  if (auto it = pendingByController_.find(stored.controller); it != pendingByController_.end()) {
    it->second.erase(id);
    // An emptied set is erased, so pendingFor finds no entry for that controller and returns 0.
    if (it->second.empty()) pendingByController_.erase(it);
  }
}

// Unknown IDs are ignored. The pending indexes are left only on the change away from pending. An
// empty authorization list keeps the current one; a non-empty list replaces it, and the account
// index is rebuilt around the new owners.
void invitationTable::settle(const std::string& invitationID, std::string_view status,
                             std::vector<delegatedControlAuthorization> authorizations) {
  auto it = byID_.find(invitationID);
  if (it == byID_.end()) return;
  entry& stored = it->second;
  if (stored.invitation.status == invitationPending) leavePending(stored);
  stored.invitation.status = std::string(status);
  if (!authorizations.empty()) {
    unlistAccounts(stored);
    stored.invitation.authorizations = std::move(authorizations);
    listAccounts(stored);
  }
}

// Indexes are cleared through the entry's fields before the entry itself is destroyed.
void invitationTable::erase(std::unordered_map<std::string, entry>::iterator it) {
  entry& stored = it->second;
  if (stored.invitation.status == invitationPending) leavePending(stored);
  byExpiry_.erase({stored.invitation.expiresAtMilliseconds, stored.invitation.invitationID});
  unlistAccounts(stored);
  byID_.erase(it);
}

void invitationTable::prune(std::uint64_t nowMilliseconds) {
  // Pending ones turn "expired" at their expiry; any goes 120 s after it.
  while (!pendingByExpiry_.empty() && pendingByExpiry_.begin()->first <= nowMilliseconds) {
    const std::string id = pendingByExpiry_.begin()->second;
    entry& stored = byID_.at(id);
    leavePending(stored);
    stored.invitation.status = std::string(invitationExpired);
  }
  // Testing expiry <= now first keeps the unsigned subtraction from wrapping. With a retention of
  // 120000, an expiry of 5000 is erased from now 125000 on, whatever its status.
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= nowMilliseconds &&
         nowMilliseconds - byExpiry_.begin()->first >= controlInvitationRetentionMilliseconds) {
    erase(byID_.find(byExpiry_.begin()->second));
  }
}

// Erases every invitation the account controls or owns a grant in, which removes it for the other
// accounts listed on it too.
void invitationTable::purgeAccount(const std::string& accountID) {
  auto listed = byAccount_.find(accountID);
  if (listed == byAccount_.end()) return;
  const std::set<std::string> ids = listed->second;  // a copy: each erasure changes the index
  for (const auto& id : ids) {
    if (auto it = byID_.find(id); it != byID_.end()) erase(it);
  }
}

// Lists the invitation under its controller and every authorization owner, so purgeAccount reaches
// it from any of them; a repeated account collapses in the set.
void invitationTable::listAccounts(const entry& stored) {
  const std::string& id = stored.invitation.invitationID;
  byAccount_[stored.invitation.controllerAccount.accountID].insert(id);
  for (const auto& authorization : stored.invitation.authorizations)
    byAccount_[authorization.ownerAccount.accountID].insert(id);
}

void invitationTable::unlistAccounts(const entry& stored) {
  const std::string& id = stored.invitation.invitationID;
  // Tolerates an account that is already gone, as happens when the controller also owns an
  // authorization.
  auto drop = [&](const std::string& account) {
    auto it = byAccount_.find(account);
    if (it == byAccount_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) byAccount_.erase(it);
  };
  drop(stored.invitation.controllerAccount.accountID);
  for (const auto& authorization : stored.invitation.authorizations) drop(authorization.ownerAccount.accountID);
}

// ---------------------------------------------------------------- request facts

namespace {

// The proof was issued by the asking host: a host-issued grant of the
// request's own account and certificate.
bool issuedBySigner(const delegatedControlAuthorization& proof, const controlRequest& request) {
  return proof.grant.claims.issuer == grantIssuerTargetHost && proof.ownerAccount == request.account &&
         proof.targetHostCertificate == request.deviceCertificate;
}

// Decoding, issuer and grant validity at the current time are checked in that order. query keeps
// the decoded payload even when a later check fails.
error presenceChecks(const controlRequest& request, const std::string& serviceID, std::uint64_t nowMS,
                     controllerPresenceQuery& query) {
  if (error e = decodeControlInvitationPayload(request.payload, query)) return e;
  if (!issuedBySigner(query.authorization, request)) return errControlInvitationUnavailable;
  // Bound to this service, as every other grant check is.
  return validateDelegatedAuthorization(query.authorization, serviceID, nowMS);
}

error reverseChecks(const controlRequest& request, const std::string& serviceID, std::uint64_t nowMS,
                    reverseControlRequest& reverse) {
  if (error e = decodeControlInvitationPayload(request.payload, reverse)) return e;
  const controlInvitation& invitation = reverse.invitation;
  const delegatedControlAuthorization& previous = reverse.previousAuthorization;
  if (!issuedBySigner(previous, request)) return errControlInvitationUnavailable;
  if (!hasCapability(previous.controllerCertificate.claims, capabilityControllable) ||
      !(invitation.controllerAccount == request.account) ||
      !(invitation.controllerCertificate == request.deviceCertificate) || invitation.serviceID != serviceID) {
    return errControlInvitationUnavailable;
  }
  // nowMS equal to the expiry already counts as too late.
  if (invitation.status != invitationPending || nowMS >= invitation.expiresAtMilliseconds)
    return errControlInvitationUnavailable;
  // The earlier grant as of its own issue time, for this service.
  if (error e = validateDelegatedAuthorization(previous, serviceID, previous.grant.claims.issuedAtMilliseconds))
    return e;
  return validateMembership(previous.controllerAccount, previous.controllerCertificate, nowMS);
}

}  // namespace

// Collects each check's result in its own field of f instead of stopping at the first failure.
// Presence and reverse-control requests skip the invitation shape check and return straight after
// their own checks.
invitationFacts invitationFactsOf(const controlRequest& request, controlOperation op,
                                  const std::string& serviceID, bool relayRole, std::uint64_t nowMS) {
  invitationFacts f;
  switch (op) {
    case controlOperation::queryControllerPresence:
      f.presenceError = presenceChecks(request, serviceID, nowMS, f.presence);
      return f;
    case controlOperation::requestReverseControl:
      f.reverseError = reverseChecks(request, serviceID, nowMS, f.reverse);
      if (!f.reverseError) {
        // Only a reverse request that passed its checks gets its encoded form and code. A code
        // that fails normalisation goes to reverseCodeError and leaves reverseError clear.
        f.reverseMessage = platform::toBytes(encodeControlRequest(request));
        auto code = normalizeControlInvitationCode(f.reverse.invitation.code);
        if (code) {
          f.reverseCode = std::move(*code);
        } else {
          f.reverseCodeError = code.error();
        }
      }
      return f;
    default:
      break;
  }
  // Every other operation, invitation or not, goes through the shape check; on failure only
  // shapeError is set.
  f.shapeError = validateControlInvitationRequestShape(request);
  if (f.shapeError) return f;
  // The shape check decoded and checked the payload already; these decodings
  // cannot fail.
  auto normalise = [&](const std::string& code) {
    auto normal = normalizeControlInvitationCode(code);
    if (!normal) {
      f.shapeError = normal.error();
    } else {
      f.code = std::move(*normal);
    }
  };
  switch (op) {
    case controlOperation::fetchInvitation: {
      controlInvitationLookupRequest lookup;
      f.shapeError = decodeControlInvitationPayload(request.payload, lookup);
      f.invitationID = lowerIdentifier(lookup.invitationID);
      break;
    }
    case controlOperation::inspectInvitation:
    case controlOperation::rejectInvitation: {
      controlInvitationCodeRequest code;
      f.shapeError = decodeControlInvitationPayload(request.payload, code);
      if (!f.shapeError) normalise(code.code);
      break;
    }
    case controlOperation::redeemInvitation: {
      f.shapeError = decodeControlInvitationPayload(request.payload, f.redemption);
      if (f.shapeError) break;
      normalise(f.redemption.code);
      // One result per authorization, in payload order, so entry i pairs with proofErrors[i].
      f.proofErrors.reserve(f.redemption.authorizations.size());
      for (const auto& authorization : f.redemption.authorizations) {
        const auto& grant = authorization.grant.claims;
        // In the relay role, a host-issued grant is checked against the service ID it names
        // itself; every other grant must be for this service.
        const std::string& expected =
            relayRole && grant.issuer == grantIssuerTargetHost ? grant.serviceID : serviceID;
        f.proofErrors.push_back(validateDelegatedAuthorization(authorization, expected, nowMS));
      }
      break;
    }
    case controlOperation::revokeControlGrant: {
      f.shapeError = decodeControlInvitationPayload(request.payload, f.revocation);
      f.grantID = lowerIdentifier(f.revocation.grantID);
      // The proof is optional, and without it revocationProofError stays clear. With it, the owner
      // must be the requesting account and its grant ID must be the one revoked.
      if (const auto& proof = f.revocation.authorization) {
        // An expired grant can still be revoked: its own issue time is the clock.
        if (!(proof->ownerAccount == request.account) || !sameIdentifier(proof->grant.claims.grantID, f.grantID) ||
            validateDelegatedAuthorization(*proof, serviceID, proof->grant.claims.issuedAtMilliseconds)) {
          f.revocationProofError = errControlDelegationInvalid;
        }
      }
      break;
    }
    default:
      break;
  }
  return f;
}

}  // namespace control
