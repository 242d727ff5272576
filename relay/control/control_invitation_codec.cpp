/*
 * Turns typed invitation codes into a canonical 12-character form, builds codes from random bytes,
 * hashes a code with its service ID into a hex digest, and checks the shape of the invitation
 * operations. validateControlInvitationRequestShape applies the rules shared by every invitation
 * operation first. It then parses the operation name and strictly decodes that operation's
 * payload, returning the first error found. normalizeControlInvitationCode serves both here and in
 * later processing, so a code accepted by the shape check normalises the same way again.
 */
#include "relay/control/control_invitation_codec.hpp"

#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

// Returned for nearly every refusal here; only bad redemption entries and the grant-revocation
// rules give errControlDelegationInvalid.
const platform::error errControlInvitationUnavailable =
    platform::namedError("invitation unavailable");

namespace {

bool inAlphabet(char c) { return controlInvitationCodeAlphabet.find(c) != std::string_view::npos; }

// The rules every invitation operation shares.
bool commonShapeHolds(const controlRequest& r) {
  // A request carried under a delegated authorization is never accepted as an invitation
  // operation.
  if (r.delegatedAuthorization) return false;
  const membershipClaims& signer = r.deviceCertificate.claims;
  if (!hasCapability(signer, capabilityController) || !sameIdentifier(r.hostDeviceID, signer.deviceID))
    return false;
  // Message, target and probe fields belong to other operations; any one of them being set rejects
  // the request.
  if (!r.exchangeID.empty() || !r.messageID.empty() || !r.messageIDs.empty() ||
      !r.recipientDeviceID.empty() || !r.targetDeviceID.empty() ||
      !r.targetMembershipSerialNumber.empty() || r.directProbeCount != 0 ||
      r.directProbeElapsedMilliseconds != 0)
    return false;
  // Unsigned on purpose: an expiry before the issue time wraps and fails.
  return r.expiresAtMilliseconds - r.issuedAtMilliseconds <= controlInvitationMaxRequestLifeMilliseconds;
}

// Granting control, for redemption and revocation, needs enrollmentAuthority or controllable on
// top of controller.
bool mayGrant(const membershipClaims& signer) {
  return hasCapability(signer, capabilityEnrollmentAuthority) ||
         hasCapability(signer, capabilityControllable);
}

platform::error checkRedemption(const controlRequest& r) {
  controlInvitationRedemptionRequest redemption;
  if (platform::error e = decodeControlInvitationPayload(r.payload, redemption)) return e;
  // Signer, entry count (1 to 16) and code are checked before any entry, so a bad code with bad
  // entries still gives errControlInvitationUnavailable.
  if (!mayGrant(r.deviceCertificate.claims) || redemption.authorizations.empty() ||
      redemption.authorizations.size() > controlMaximumInvitationAuthorizations ||
      !normalizeControlInvitationCode(redemption.code))
    return errControlInvitationUnavailable;
  // IDs are compared lower-cased, so one UUID written in two letter cases counts as a repeat.
  std::set<std::string> grants;
  std::set<std::string> hosts;
  for (const delegatedControlAuthorization& a : redemption.authorizations) {
    std::string grantID = lowerIdentifier(a.grant.claims.grantID);
    std::string hostID = lowerIdentifier(a.grant.claims.targetHostDeviceID);
    if (!isUUID(grantID) || !isUUID(hostID)) return errControlDelegationInvalid;
    if (!grants.insert(std::move(grantID)).second || !hosts.insert(std::move(hostID)).second)
      return errControlDelegationInvalid;
  }
  return {};
}

}  // namespace

// Walks the input one UTF-8 code point at a time with ICU, so multi-byte spaces are dropped too.
// Example: "abcd-efgh-jkmn" loses two dashes and yields "ABCDEFGHJKMN".
platform::result<std::string> normalizeControlInvitationCode(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  while (i < value.size()) {
    auto at = static_cast<std::int32_t>(i);
    UChar32 cp = 0;
    U8_NEXT(data, at, length, cp);
    // U8_NEXT yields a negative code point for a malformed sequence, such as a lone 0xFF byte.
    if (cp < 0) return errControlInvitationUnavailable;  // never an alphabet character
    i = static_cast<std::size_t>(at);
    if (cp == '-' || u_isUWhiteSpace(cp)) continue;
    const UChar32 upper = u_toupper(cp);
    // Only ASCII can be in the alphabet; "ſ" upper-cases to "S" and counts.
    if (upper >= 0x80 || !inAlphabet(static_cast<char>(upper))) return errControlInvitationUnavailable;
    out += static_cast<char>(upper);
    // Stopping at the 13th kept character bounds the work on long input.
    if (out.size() > controlInvitationCodeLength) return errControlInvitationUnavailable;
  }
  if (out.size() != controlInvitationCodeLength) return errControlInvitationUnavailable;
  return out;
}

std::string controlInvitationCodeFromBytes(
    std::span<const std::uint8_t, controlInvitationCodeLength> random) {
  std::string code;
  code.reserve(controlInvitationCodeLength);
  // The mask keeps the low five bits, an index 0 to 31 into the 32-character alphabet, so 0x01 and
  // 0x21 both give "3".
  for (std::uint8_t b : random) code += controlInvitationCodeAlphabet[b & 0x1F];
  return code;
}

std::string controlInvitationCodeDigest(std::string_view serviceID, std::string_view code) {
  // The newline between service ID and code stops a pair from hashing like another pair with the
  // boundary moved.
  std::string text = "VeltHarrowInvitationCode/v1\n";
  text += serviceID;
  text += '\n';
  text += code;
  return platform::encodeHex(platform::sha256(platform::asBytes(text)));
}

platform::error validateControlInvitationRequestShape(const controlRequest& request) {
  // Shared rules run first, so a bad signer or lifetime fails before the operation name is parsed.
  if (!commonShapeHolds(request)) return errControlInvitationUnavailable;
  const std::optional<controlOperation> operation = parseControlOperation(request.operation);
  if (!operation) return errControlInvitationUnavailable;
  switch (*operation) {
    case controlOperation::createInvitation:
      // createInvitation takes no payload at all; even "{}" is refused.
      return request.payload.empty() ? platform::error{} : errControlInvitationUnavailable;
    case controlOperation::fetchInvitation: {
      controlInvitationLookupRequest lookup;
      if (platform::error e = decodeControlInvitationPayload(request.payload, lookup)) return e;
      return isUUID(lookup.invitationID) ? platform::error{} : errControlInvitationUnavailable;
    }
    case controlOperation::inspectInvitation:
    case controlOperation::rejectInvitation: {
      controlInvitationCodeRequest code;
      if (platform::error e = decodeControlInvitationPayload(request.payload, code)) return e;
      return normalizeControlInvitationCode(code.code) ? platform::error{}
                                                       : errControlInvitationUnavailable;
    }
    case controlOperation::redeemInvitation:
      return checkRedemption(request);
    case controlOperation::revokeControlGrant: {
      controlGrantRevocationRequest revocation;
      if (platform::error e = decodeControlInvitationPayload(request.payload, revocation)) return e;
      // Both a malformed grant ID and a signer that may not grant give
      // errControlDelegationInvalid. The optional authorization proof is not examined here.
      if (!isUUID(revocation.grantID) || !mayGrant(request.deviceCertificate.claims))
        return errControlDelegationInvalid;
      return {};
    }
    default:
      return errControlInvitationUnavailable;
  }
}

}  // namespace control
