/*
 * Builds the canonical texts that grants and proofs are signed or identified by, and checks
 * delegated control proofs. The signing payload is a fixed order of newline-joined claim fields.
 * The binding digest hashes that payload together with the grant's signature, and the proof digest
 * hashes the accounts, both certificates and that binding digest. `validateDelegatedAuthorization`
 * runs the cheap field, identity, capability and lifetime checks before the membership and Ed25519
 * checks. `validateControlDelegatedShape` limits which operations may carry a proof, ties the
 * proof to the request, and then runs the full check.
 */
#include "relay/control/control_delegation.hpp"

#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

// Every failing check in this file returns this one error, so a caller cannot tell which rule
// rejected a proof.
const platform::error errControlDelegationInvalid =
    platform::namedError("invalid delegated authorization");

namespace {

void appendLine(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

// Hashing the account signature gives each certificate a short, fixed-length entry in the proof
// digest.
std::string certificateSignatureDigest(const membershipCertificate& certificate) {
  return platform::encodeBase64(platform::sha256(certificate.accountSignature));
}

// For example, "once" issued at 1000 and expiring at 1801000 spans exactly
// grantOnceMaxMilliseconds, so it holds until now reaches 1801000. "untilRevoked" holds only
// without an expiry, whatever the time is, and any other lifetime fails.
bool lifetimeHolds(const controlGrantClaims& claims, std::uint64_t nowMS) {
  const bool once = claims.lifetime == grantLifetimeOnce;
  const bool today = claims.lifetime == grantLifetimeToday;
  if (claims.lifetime == grantLifetimeUntilRevoked) return !claims.expiresAtMilliseconds;
  if (!once && !today) return false;
  if (!claims.expiresAtMilliseconds) return false;
  const std::uint64_t expires = *claims.expiresAtMilliseconds;
  // Rejecting an expiry at or before the issue time also keeps the unsigned subtraction below from
  // wrapping.
  if (nowMS >= expires || claims.issuedAtMilliseconds >= expires) return false;
  return expires - claims.issuedAtMilliseconds <=
         (once ? grantOnceMaxMilliseconds : grantTodayMaxMilliseconds);
}

}  // namespace

// Identifiers are lower-cased, so case variants of one grant sign the same bytes.
std::string controlGrantSigningPayload(const controlGrantClaims& claims) {
  std::string out;
  out.reserve(512);
  appendLine(out, "VeltHarrowControlGrant/v1");
  appendLine(out, std::to_string(claims.version));
  appendLine(out, lowerIdentifier(claims.grantID));
  appendLine(out, claims.serviceID);
  appendLine(out, claims.ownerAccountID);
  appendLine(out, claims.controllerAccountID);
  appendLine(out, lowerIdentifier(claims.controllerDeviceID));
  appendLine(out, lowerIdentifier(claims.controllerMembershipSerialNumber));
  appendLine(out, lowerIdentifier(claims.targetHostDeviceID));
  appendLine(out, lowerIdentifier(claims.targetHostMembershipSerialNumber));
  appendLine(out, claims.lifetime);
  appendLine(out, std::to_string(claims.issuedAtMilliseconds));
  // The last line has no newline, and a missing expiry is written as 0.
  out += std::to_string(claims.expiresAtMilliseconds.value_or(0));
  if (claims.issuer == grantIssuerTargetHost) out += "\ntargetHost";
  return out;
}

std::array<std::uint8_t, 32> controlGrantBindingDigest(const controlGrant& grant) {
  std::string text = "VeltHarrowControlGrantBinding/v1\n";
  text += controlGrantSigningPayload(grant.claims);
  text += '\n';
  text += platform::encodeBase64(grant.ownerSignature);
  return platform::sha256(platform::asBytes(text));
}

// The grant enters only through its binding digest, and each certificate only through its
// signature digest.
std::array<std::uint8_t, 32> delegatedAuthorizationDigest(
    const delegatedControlAuthorization& proof) {
  const membershipClaims& controller = proof.controllerCertificate.claims;
  const membershipClaims& host = proof.targetHostCertificate.claims;
  std::string text;
  text.reserve(512);
  appendLine(text, "VeltHarrowDelegatedAuthorization/v1");
  appendLine(text, proof.ownerAccount.accountID);
  appendLine(text, proof.controllerAccount.accountID);
  appendLine(text, lowerIdentifier(controller.deviceID));
  appendLine(text, lowerIdentifier(controller.serialNumber));
  appendLine(text, certificateSignatureDigest(proof.controllerCertificate));
  appendLine(text, lowerIdentifier(host.deviceID));
  appendLine(text, lowerIdentifier(host.serialNumber));
  appendLine(text, certificateSignatureDigest(proof.targetHostCertificate));
  text += platform::encodeBase64(controlGrantBindingDigest(proof.grant));
  return platform::sha256(platform::asBytes(text));
}

platform::error validateDelegatedAuthorization(const delegatedControlAuthorization& proof,
                                               std::string_view expectedServiceID,
                                               std::uint64_t nowMilliseconds) {
  const platform::error invalid = errControlDelegationInvalid;
  const controlGrantClaims& claims = proof.grant.claims;
  const membershipClaims& controller = proof.controllerCertificate.claims;
  const membershipClaims& host = proof.targetHostCertificate.claims;

  if (claims.version != controlGrantVersion || !isUUID(claims.grantID)) return invalid;
  if (!platform::isLowerHex(expectedServiceID, 64) || claims.serviceID != expectedServiceID)
    return invalid;
  if (claims.ownerAccountID != proof.ownerAccount.accountID ||
      claims.controllerAccountID != proof.controllerAccount.accountID)
    return invalid;
  // Inside one account membership already opens every host; a grant there
  // means something only when the host itself signed it.
  if (claims.ownerAccountID == claims.controllerAccountID && claims.issuer != grantIssuerTargetHost)
    return invalid;
  // A device cannot hold a grant over itself.
  if (sameIdentifier(claims.controllerDeviceID, claims.targetHostDeviceID)) return invalid;
  if (!isUUID(claims.controllerDeviceID) || !isUUID(claims.controllerMembershipSerialNumber) ||
      !isUUID(claims.targetHostDeviceID) || !isUUID(claims.targetHostMembershipSerialNumber))
    return invalid;
  if (!sameIdentifier(claims.controllerDeviceID, controller.deviceID) ||
      !sameIdentifier(claims.controllerMembershipSerialNumber, controller.serialNumber) ||
      !sameIdentifier(claims.targetHostDeviceID, host.deviceID) ||
      !sameIdentifier(claims.targetHostMembershipSerialNumber, host.serialNumber))
    return invalid;
  if (!hasCapability(controller, capabilityController) ||
      !hasCapability(host, capabilityControllable))
    return invalid;
  if (!claims.issuer.empty() && claims.issuer != grantIssuerAccountOwner &&
      claims.issuer != grantIssuerTargetHost)
    return invalid;
  // The subtraction runs only when the issue time is ahead of now, so it cannot underflow. With
  // now at 1000, an issue time of 301000 passes, while 301001 fails.
  if (claims.issuedAtMilliseconds > nowMilliseconds &&
      claims.issuedAtMilliseconds - nowMilliseconds > grantMaxIssueAheadMilliseconds)
    return invalid;
  if (!lifetimeHolds(claims, nowMilliseconds)) return invalid;
  // The signature checks come last: they cost the most.
  if (validateMembership(proof.controllerAccount, proof.controllerCertificate, nowMilliseconds) ||
      validateMembership(proof.ownerAccount, proof.targetHostCertificate, nowMilliseconds))
    return invalid;
  // A host-issued grant is checked with the device key from the host certificate just validated.
  // Any other issuer is checked with the owner account's key.
  const platform::bytes& key = claims.issuer == grantIssuerTargetHost
                                   ? host.deviceSigningPublicKey
                                   : proof.ownerAccount.signingPublicKey;
  const std::string payload = controlGrantSigningPayload(claims);
  if (!platform::ed25519Verify(key, platform::asBytes(payload), proof.grant.ownerSignature))
    return invalid;
  return {};
}

platform::error validateControlDelegatedShape(const controlRequest& request,
                                              std::chrono::system_clock::time_point now) {
  // A request without a proof is not delegated, so nothing here applies to it.
  if (!request.delegatedAuthorization) return {};
  const delegatedControlAuthorization& proof = *request.delegatedAuthorization;
  const std::optional<controlOperation> operation = parseControlOperation(request.operation);
  // publishDescription is delegable only when its recipient is the host the grant targets.
  const bool delegable =
      operation == controlOperation::allocateRelay || operation == controlOperation::queryPresence ||
      operation == controlOperation::reportSession ||
      (operation == controlOperation::publishDescription &&
       sameIdentifier(request.recipientDeviceID, request.hostDeviceID));
  if (!delegable) return errControlDelegationInvalid;
  // The proof must be carried by the very account and certificate that make the request, and it
  // must target the request's host.
  if (!(proof.controllerAccount == request.account) ||
      !(proof.controllerCertificate == request.deviceCertificate) ||
      !sameIdentifier(proof.grant.claims.targetHostDeviceID, request.hostDeviceID))
    return errControlDelegationInvalid;
  // A clock before the Unix epoch is clamped to 0 rather than cast to a huge unsigned time.
  const std::int64_t ms = unixMilliseconds(now);
  // Passing the grant's own service ID makes the equality check trivially true, so at this point
  // only its 64-hex form is enforced.
  return validateDelegatedAuthorization(proof, proof.grant.claims.serviceID,
                                        ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

}  // namespace control
