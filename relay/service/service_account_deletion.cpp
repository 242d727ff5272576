/*
 * Checks and signs service account deletions. A request is decoded from JSON, bounded in size, and
 * validated: its scope and service, its lifetime and clock skew, the device's account membership
 * and capability, and the device's Ed25519 signature over a newline-joined signing text. After
 * deletion completes, newServiceAccountDeletionReceipt checks the signing identity against its
 * service ID, validates the request again, and signs a receipt. The receipt binds the request
 * through a fingerprint that digests the request's signed text together with its signature. Each
 * failure maps to one of the named errors, so callers can tell which stage refused.
 */
#include "relay/service/service_account_deletion.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace service {

const platform::error errServiceDeletionEncoding = platform::namedError("invalid service deletion encoding");
const platform::error errServiceDeletionScope = platform::namedError("invalid service deletion scope");
const platform::error errServiceDeletionLifetime = platform::namedError("invalid service deletion lifetime");
const platform::error errServiceDeletionOwner = platform::namedError("invalid service deletion owner");
const platform::error errServiceDeletionNotOwner = platform::namedError("service deletion requires account owner");
const platform::error errServiceDeletionSignature = platform::namedError("invalid service deletion signature");
const platform::error errServiceDeletionIdentityRequired =
    platform::namedError("service deletion signing identity required");
const platform::error errServiceDeletionIdentityMismatch =
    platform::namedError("service deletion signing identity mismatch");
const platform::error errServiceDeletionIncomplete = platform::namedError("service account deletion is not complete");

namespace {

// Puts a newline between lines and none at the end, so the signing text never ends in '\n'.
void appendLine(std::string& out, std::string_view line) {
  if (!out.empty()) out += '\n';
  out += line;
}

// The clock in Unix milliseconds; a reading before the epoch counts as 0,
// which every check below refuses.
std::uint64_t millisecondsOf(std::chrono::system_clock::time_point now) {
  // The account membership check and the returned milliseconds both use this clamped value.
  const std::int64_t ms = control::unixMilliseconds(now);
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Exactly 64 lowercase hex characters, the form of a SHA-256 hex digest such as fingerprint()
// returns.
bool serviceDeletionDigest(std::string_view value) { return platform::isLowerHex(value, 64); }

// Identifiers are lowercased and byte fields written in base64, so identifiers that differ only in
// case give the same text and the same signature.
std::string serviceAccountDeletionRequest::signingPayload() const {
  std::string out;
  appendLine(out, serviceAccountDeletionDomain);
  appendLine(out, fmt::format("{}", version));
  appendLine(out, serviceID);
  appendLine(out, account.accountID);
  appendLine(out, control::lowerIdentifier(deviceCertificate.claims.deviceID));
  appendLine(out, control::lowerIdentifier(deviceCertificate.claims.serialNumber));
  appendLine(out, platform::encodeBase64(deviceCertificate.accountSignature));
  appendLine(out, control::lowerIdentifier(requestID));
  appendLine(out, fmt::format("{}", issuedAtMilliseconds));
  appendLine(out, fmt::format("{}", expiresAtMilliseconds));
  appendLine(out, platform::encodeBase64(nonce));
  return out;
}

std::string serviceAccountDeletionRequest::fingerprint() const {
  // The digest covers the raw signature bytes as well, so two requests with the same fields but
  // different signatures get different fingerprints.
  std::string covered = signingPayload();
  covered.append(platform::asText(signature));
  const auto digest = platform::sha256(platform::asBytes(covered));
  return platform::encodeHex(digest);
}

platform::error serviceAccountDeletionRequest::validate(std::string_view expectedServiceID,
                                                        std::chrono::system_clock::time_point now) const {
  // The service ID must be both a 64-hex digest and equal to the one expected, and the nonce must
  // have its exact length.
  if (version != serviceAccountDeletionVersion || !serviceDeletionDigest(serviceID) ||
      serviceID != expectedServiceID || !control::isUUID(requestID))
    return errServiceDeletionScope;
  if (nonce.size() != serviceAccountDeletionNonceBytes) return errServiceDeletionScope;

  const std::uint64_t nowMs = millisecondsOf(now);
  // For example, issued at 1,000 with the maximum lifetime expires at 1,000 plus that maximum; a
  // nowMs at or past the expiry is refused, as is an expiry not after issue.
  if (nowMs < 1 || issuedAtMilliseconds == 0 || expiresAtMilliseconds <= issuedAtMilliseconds ||
      expiresAtMilliseconds - issuedAtMilliseconds > serviceAccountDeletionMaximumLifetimeMilliseconds ||
      nowMs >= expiresAtMilliseconds)
    return errServiceDeletionLifetime;
  // Taken as an absolute difference in whichever order avoids unsigned underflow, so an issue time
  // slightly in the future passes as well.
  const std::uint64_t skew = issuedAtMilliseconds > nowMs ? issuedAtMilliseconds - nowMs : nowMs - issuedAtMilliseconds;
  if (skew > serviceAccountDeletionMaximumSkewMilliseconds) return errServiceDeletionLifetime;

  // validateMembership gives an error on failure, so a true result here means the device is not a
  // valid account member at nowMs.
  if (control::validateMembership(account, deviceCertificate, nowMs)) return errServiceDeletionOwner;
  if (!control::isUUID(deviceCertificate.claims.deviceID) ||
      !control::hasCapability(deviceCertificate.claims, control::capabilityEnrollmentAuthority))
    return errServiceDeletionNotOwner;
  // Checked last, after every cheaper check; the size is tested first so that verify receives only
  // a full-length signature.
  if (signature.size() != platform::ed25519SignatureSize ||
      !platform::ed25519Verify(deviceCertificate.claims.deviceSigningPublicKey, platform::asBytes(signingPayload()),
                               signature))
    return errServiceDeletionSignature;
  return {};
}

decodedServiceAccountDeletion decodeServiceAccountDeletionRequest(std::string_view data, std::string_view serviceID,
                                                                  std::chrono::system_clock::time_point now) {
  decodedServiceAccountDeletion out;
  // Empty or oversized input is refused before any parsing.
  if (data.empty() || data.size() > serviceAccountDeletionMaximumBytes) {
    out.error = errServiceDeletionEncoding;
    return out;
  }
  bool trailing = false;
  auto tree = platform::json::parseFirst(data, serviceAccountDeletionMaximumBytes, trailing);
  if (!tree) {
    out.error = tree.error();
    return out;
  }
  // The parse error keeps its own text, but trailing data after an object that decoded is reported
  // as an encoding error.
  if ((out.error = platform::json::decodeValue(*tree, out.request))) return out;
  if (trailing) {
    out.error = errServiceDeletionEncoding;
    return out;
  }
  // out.request stays filled even when this validation fails, so callers must check out.error
  // before using it.
  out.error = out.request.validate(serviceID, now);
  return out;
}

// Covers the completed deletion receipt and the request fingerprint, tying the service's receipt
// to one signed request.
std::string serviceAccountDeletionReceipt::signingPayload() const {
  std::string out;
  appendLine(out, serviceAccountDeletionReceiptDomain);
  appendLine(out, fmt::format("{}", version));
  appendLine(out, serviceID);
  appendLine(out, accountID);
  appendLine(out, requestFingerprint);
  appendLine(out, fmt::format("{}", receipt.version));
  appendLine(out, receipt.receiptID);
  appendLine(out, fmt::format("{}", receipt.tombstoneAtMilliseconds));
  appendLine(out, fmt::format("{}", receipt.completedAtMilliseconds));
  appendLine(out, fmt::format("{}", issuedAtMilliseconds));
  return out;
}

platform::result<serviceAccountDeletionReceipt> newServiceAccountDeletionReceipt(
    const serviceAccountDeletionRequest& request, const serviceDeletionSigningIdentity* signer,
    const control::accountDeletionReceipt& completed, std::chrono::system_clock::time_point now) {
  // The 64-byte private key is taken as a 32-byte seed followed by the public key, which the check
  // below enforces.
  if (!signer || signer->privateKey.size() != 64 || signer->publicKey.size() != platform::ed25519PublicKeySize)
    return errServiceDeletionIdentityRequired;
  const platform::byteView secondHalf = platform::byteView(signer->privateKey).subspan(32);
  // The service ID must be the hex SHA-256 of the public key, so a signer cannot claim a different
  // service's ID.
  if (platform::encodeHex(platform::sha256(signer->publicKey)) != signer->serviceID ||
      !std::equal(secondHalf.begin(), secondHalf.end(), signer->publicKey.begin()))
    return errServiceDeletionIdentityMismatch;
  // Validated against the signer's own service ID, so a request aimed at another service cannot
  // receive a receipt.
  if (auto err = request.validate(signer->serviceID, now)) return err;
  const std::uint64_t nowMs = millisecondsOf(now);
  // The completed deletion must be version 1, have a digest-form ID, a nonzero tombstone time, and
  // a completion time between the tombstone and now.
  if (completed.version != 1 || !serviceDeletionDigest(completed.receiptID) || completed.tombstoneAtMilliseconds == 0 ||
      completed.completedAtMilliseconds < completed.tombstoneAtMilliseconds || completed.completedAtMilliseconds > nowMs)
    return errServiceDeletionIncomplete;

  serviceAccountDeletionReceipt r;
  r.version = serviceAccountDeletionVersion;
  r.serviceID = signer->serviceID;
  r.accountID = request.account.accountID;
  r.requestFingerprint = request.fingerprint();
  r.receipt = completed;
  r.issuedAtMilliseconds = nowMs;
  // Signs with the 32-byte seed only; a signing failure is reported as an identity mismatch.
  auto signature = platform::ed25519Sign(platform::byteView(signer->privateKey).first(32),
                                         platform::asBytes(r.signingPayload()));
  if (!signature) return errServiceDeletionIdentityMismatch;
  r.signature = std::move(*signature);
  return r;
}

}  // namespace service
