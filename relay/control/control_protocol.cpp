/*
 * Validates signed control requests and builds the exact text each signature covers.
 * validateControlRequest checks, in order, the envelope, the server clock, clock skew, membership,
 * device identifiers and expiry. It then checks the operation's shape, verifying the ed25519
 * signature last. The shape check dispatches on the operation name to one rule per operation. The
 * rules read shared facts computed once in requestFacts. It also decodes session usage reports and
 * enforces their numeric bounds, both for reportSession and for direct callers.
 */
#include "relay/control/control_protocol.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/unicode.hpp"

namespace control {

using platform::error;
using platform::namedError;

const error errControlInvalidEnvelope = namedError("invalid envelope");
const error errControlInvalidServerClock = namedError("invalid server clock");
const error errControlExpiredRequest = namedError("expired request");
const error errControlInvalidDeviceIdentifier = namedError("invalid device identifier");
const error errControlRequestAlreadyExpired = namedError("request already expired");
const error errControlInvalidRequestLifetime = namedError("invalid request lifetime");
const error errControlUnsupportedOperation = namedError("unsupported operation");
const error errControlInvalidHostLease = namedError("invalid host lease");
const error errControlInvalidHostLeaseRelease = namedError("invalid host lease release");
const error errControlInvalidPresenceQuery = namedError("invalid presence query");
const error errControlInvalidConnectivityDescription = namedError("invalid connectivity description");
const error errControlInvalidDescriptionDirection = namedError("invalid description direction");
const error errControlInvalidMailboxFetch = namedError("invalid mailbox fetch");
const error errControlInvalidMailboxAcknowledgement = namedError("invalid mailbox acknowledgement");
const error errControlInvalidAcknowledgedMessage = namedError("invalid acknowledged message");
const error errControlInvalidRelayAllocationRequest = namedError("invalid relay allocation request");
const error errControlInvalidSessionUsageReport = namedError("invalid session usage report");
const error errControlInvalidMembershipRevocation = namedError("invalid membership revocation");
const error errControlInvalidAccountDeletion = namedError("invalid account deletion");
const error errControlInvalidReverseControlRequest = namedError("invalid reverse control request");
const error errControlInvalidDeviceSignature = namedError("invalid device signature");

namespace {

// The index is the controlOperation value: parse casts the index to the enum and the name lookup
// indexes by the enum. The order must match the enum.
constexpr std::array<std::string_view, 19> operationNames = {
    "leaseUpsert",       "leaseHeartbeat",    "leaseRelease",          "queryPresence",
    "publishDescription", "fetchDescriptions", "acknowledgeMessages",  "allocateRelay",
    "reportSession",     "revokeMembership",  "deleteAccount",         "createInvitation",
    "fetchInvitation",   "inspectInvitation", "redeemInvitation",      "rejectInvitation",
    "revokeControlGrant", "requestReverseControl", "queryControllerPresence",
};

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Folds only A–Z, so the ASCII fast paths never depend on locale.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A clock reading before the epoch becomes 0, so the unsigned comparisons below never see a
// negative value.
std::uint64_t clampedMilliseconds(controlClock::time_point now) {
  const std::int64_t ms = unixMilliseconds(now);
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The facts the operation table asks about, computed once.
struct requestFacts {
  // Holds references into the request, so a requestFacts must not outlive the request it was built
  // from.
  const controlRequest& r;
  const std::string& signer;
  bool hostSigned;
  std::uint64_t lifetime;  // valid once the lifetime rule passed

  explicit requestFacts(const controlRequest& request)
      : r(request),
        signer(request.deviceCertificate.claims.deviceID),
        hostSigned(sameIdentifier(request.deviceCertificate.claims.deviceID, request.hostDeviceID)),
        lifetime(request.expiresAtMilliseconds - request.issuedAtMilliseconds) {}

  bool has(std::string_view capability) const {
    return hasCapability(r.deviceCertificate.claims, capability);
  }
  // True only when all five mailbox fields are empty.
  bool messageKeysAbsent() const {
    return r.exchangeID.empty() && r.messageID.empty() && r.messageIDs.empty() &&
           r.recipientDeviceID.empty() && r.payload.empty();
  }
  bool targetKeysAbsent() const {
    return r.targetDeviceID.empty() && r.targetMembershipSerialNumber.empty();
  }
  bool probeFiguresAbsent() const {
    return r.directProbeElapsedMilliseconds == 0 && r.directProbeCount == 0;
  }
  bool lifetimeAtMost(std::uint64_t bound) const { return lifetime <= bound; }
  // Requires UUID form, then compares case-insensitively with the certificate's device ID.
  bool recipientIsSigner() const {
    return isUUID(r.recipientDeviceID) && sameIdentifier(r.recipientDeviceID, signer);
  }
};

// The host's own device must sign, with either capability. A release only needs a lifetime within
// the description bound. An upsert or heartbeat must fall inside the lease min–max window.
error checkLease(const requestFacts& f, bool release) {
  const bool ok = f.hostSigned && (f.has(capabilityControllable) || f.has(capabilityController)) &&
                  f.messageKeysAbsent() && f.targetKeysAbsent() &&
                  (release ? f.lifetimeAtMost(controlDescriptionMaxLifeMilliseconds)
                           : f.lifetime >= controlLeaseMinLifeMilliseconds &&
                                 f.lifetime <= controlLeaseMaxLifeMilliseconds);
  if (ok) return {};
  return release ? errControlInvalidHostLeaseRelease : errControlInvalidHostLease;
}

// Structure is checked first, and only then direction. A controller may send its offer to the
// host, or the host may answer. Sending to oneself is refused.
error checkPublishDescription(const requestFacts& f) {
  const controlRequest& r = f.r;
  const bool ok = isUUID(r.exchangeID) && isUUID(r.messageID) && isUUID(r.recipientDeviceID) &&
                  !sameIdentifier(r.recipientDeviceID, f.signer) && !r.payload.empty() &&
                  r.payload.size() <= controlDescriptionMaxBytes && r.messageIDs.empty() &&
                  f.targetKeysAbsent() && f.lifetimeAtMost(controlDescriptionMaxLifeMilliseconds);
  if (!ok) return errControlInvalidConnectivityDescription;
  const bool controllerOffer =
      f.has(capabilityController) && sameIdentifier(r.recipientDeviceID, r.hostDeviceID);
  const bool hostAnswer = f.has(capabilityControllable) && f.hostSigned;
  if (!controllerOffer && !hostAnswer) return errControlInvalidDescriptionDirection;
  return {};
}

error checkFetchDescriptions(const requestFacts& f) {
  const controlRequest& r = f.r;
  // The exchangeID is optional here: an empty one passes, and a non-empty one must be a UUID.
  const bool ok = f.recipientIsSigner() && (r.exchangeID.empty() || isUUID(r.exchangeID)) &&
                  r.messageID.empty() && r.messageIDs.empty() && r.payload.empty() &&
                  f.targetKeysAbsent() && f.lifetimeAtMost(controlDescriptionMaxLifeMilliseconds);
  return ok ? error{} : errControlInvalidMailboxFetch;
}

// The list size is checked before each ID, and a malformed ID gets its own error. For example, two
// valid UUIDs and "x" return the acknowledged-message error.
error checkAcknowledgeMessages(const requestFacts& f) {
  const controlRequest& r = f.r;
  const bool ok = f.recipientIsSigner() && !r.messageIDs.empty() &&
                  r.messageIDs.size() <= controlMaximumAcknowledgedMessages && r.exchangeID.empty() &&
                  r.messageID.empty() && r.payload.empty() && f.targetKeysAbsent() &&
                  f.lifetimeAtMost(controlDescriptionMaxLifeMilliseconds);
  if (!ok) return errControlInvalidMailboxAcknowledgement;
  for (const std::string& id : r.messageIDs)
    if (!isUUID(id)) return errControlInvalidAcknowledgedMessage;
  return {};
}

error checkAllocateRelay(const requestFacts& f) {
  const controlRequest& r = f.r;
  // At least one probe is needed, and its elapsed time must lie inside the min–max window.
  const bool ok = f.has(capabilityController) && isUUID(r.exchangeID) && r.directProbeCount >= 1 &&
                  r.directProbeElapsedMilliseconds >= controlMinDirectProbeWindowMilliseconds &&
                  r.directProbeElapsedMilliseconds <= controlMaxDirectProbeWindowMilliseconds &&
                  r.messageID.empty() && r.messageIDs.empty() && r.recipientDeviceID.empty() &&
                  r.payload.empty() && f.targetKeysAbsent() &&
                  f.lifetimeAtMost(controlRelayAllocationMaxLifeMilliseconds);
  return ok ? error{} : errControlInvalidRelayAllocationRequest;
}

// Beyond the envelope, the payload is fully decoded, and the decoder's error is returned as is.
error checkReportSession(const requestFacts& f, controlClock::time_point now) {
  const controlRequest& r = f.r;
  const bool ok = f.has(capabilityController) && isUUID(r.exchangeID) && !r.payload.empty() &&
                  r.payload.size() <= controlSessionUsageMaxBytes && r.messageID.empty() &&
                  r.messageIDs.empty() && r.recipientDeviceID.empty() && f.targetKeysAbsent() &&
                  f.probeFiguresAbsent() && f.lifetimeAtMost(controlDescriptionMaxLifeMilliseconds);
  if (!ok) return errControlInvalidSessionUsageReport;
  auto report = decodeSessionUsageReport(r.payload, now);
  return report ? error{} : report.error();
}

error checkRevokeMembership(const requestFacts& f) {
  const controlRequest& r = f.r;
  // The serial number is optional, but if present it must be a UUID.
  const bool ok = f.has(capabilityEnrollmentAuthority) && isUUID(r.targetDeviceID) &&
                  (r.targetMembershipSerialNumber.empty() || isUUID(r.targetMembershipSerialNumber)) &&
                  f.messageKeysAbsent() && f.lifetimeAtMost(controlDescriptionMaxLifeMilliseconds);
  return ok ? error{} : errControlInvalidMembershipRevocation;
}

error checkDeleteAccount(const requestFacts& f) {
  // The host device itself must sign and must carry enrollment authority.
  const bool ok = f.hostSigned && f.has(capabilityEnrollmentAuthority) && f.messageKeysAbsent() &&
                  f.targetKeysAbsent() && f.probeFiguresAbsent() &&
                  f.lifetimeAtMost(controlDescriptionMaxLifeMilliseconds);
  return ok ? error{} : errControlInvalidAccountDeletion;
}

// The payload is decoded as a reverse-control request or a presence query, chosen by the
// operation. Delegated authorization must be absent.
error checkReverseControl(const requestFacts& f, controlOperation operation) {
  const controlRequest& r = f.r;
  const bool ok = f.hostSigned && f.has(capabilityController) && !r.payload.empty() &&
                  r.payload.size() <= controlDescriptionMaxBytes && r.exchangeID.empty() &&
                  r.messageID.empty() && r.messageIDs.empty() && r.recipientDeviceID.empty() &&
                  f.targetKeysAbsent() && f.probeFiguresAbsent() && !r.delegatedAuthorization &&
                  f.lifetimeAtMost(controlDescriptionMaxLifeMilliseconds);
  if (!ok) return errControlInvalidReverseControlRequest;
  if (operation == controlOperation::requestReverseControl) {
    reverseControlRequest payload;
    return decodeControlInvitationPayload(r.payload, payload);
  }
  controllerPresenceQuery payload;
  return decodeControlInvitationPayload(r.payload, payload);
}

void appendLine(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

// An empty identifier is written as "none", and others are lowercased, so case differences never
// change the signed text.
void appendIdentifierLine(std::string& out, std::string_view id) {
  if (id.empty()) appendLine(out, "none");
  else appendLine(out, lowerIdentifier(id));
}

}  // namespace

// A linear, case-sensitive exact match against the table. An unknown name yields nullopt.
std::optional<controlOperation> parseControlOperation(std::string_view name) {
  for (std::size_t k = 0; k < operationNames.size(); ++k)
    if (operationNames[k] == name) return static_cast<controlOperation>(k);
  return std::nullopt;
}

// The operation must be a valid enum value, since it indexes the array directly.
std::string_view controlOperationName(controlOperation operation) {
  return operationNames[static_cast<std::size_t>(operation)];
}

std::int64_t unixMilliseconds(controlClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Checks length 36, hyphens at 8, 13, 18 and 23, and hex in either case elsewhere. For example,
// "00000000-0000-4000-8000-000000000001" passes. Version and variant digits are not checked.
bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string lowerIdentifier(std::string_view id) {
  if (!isASCII(id)) return platform::lowerCase(id);
  std::string out(id);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// ASCII pairs compare byte by byte after folding. Anything else compares the platform lowercasings
// of both whole strings.
bool sameIdentifier(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (asciiLower(a[k]) != asciiLower(b[k])) return false;
    return true;
  }
  return platform::lowerCase(a) == platform::lowerCase(b);
}

platform::result<controlRequest> decodeControlRequest(std::string_view body) {
  // The decode is bounded by controlRequestMaxBytes.
  return platform::json::decode<controlRequest>(body, controlRequestMaxBytes);
}

std::string encodeControlRequest(const controlRequest& request) {
  return platform::json::encode(request);
}

error validateControlRequest(const controlRequest& request, controlClock::time_point now) {
  if (request.version != controlProtocolVersion || request.nonce.size() != controlNonceBytes ||
      request.signature.size() != platform::ed25519SignatureSize)
    return errControlInvalidEnvelope;
  // Milliseconds of zero or less are refused before the value is cast to unsigned.
  const std::int64_t signedNow = unixMilliseconds(now);
  if (signedNow <= 0) return errControlInvalidServerClock;
  const auto nowMS = static_cast<std::uint64_t>(signedNow);
  const std::uint64_t issued = request.issuedAtMilliseconds;
  // Skew counts in both directions. For example, now 1000 with issued 1500, or now 1500 with
  // issued 1000, both give 500.
  const std::uint64_t skew = issued > nowMS ? issued - nowMS : nowMS - issued;
  if (skew > controlRequestMaxClockSkewMilliseconds) return errControlExpiredRequest;
  if (error e = validateMembership(request.account, request.deviceCertificate, nowMS)) return e;
  if (!isUUID(request.hostDeviceID) || !isUUID(request.deviceCertificate.claims.deviceID))
    return errControlInvalidDeviceIdentifier;
  // A request whose expiry equals the current millisecond is already expired.
  if (nowMS >= request.expiresAtMilliseconds) return errControlRequestAlreadyExpired;
  if (error e = validateControlRequestShape(request, now)) return e;
  const std::string payload = controlRequestSigningPayload(request);
  if (!platform::ed25519Verify(request.deviceCertificate.claims.deviceSigningPublicKey,
                               platform::asBytes(payload), request.signature))
    return errControlInvalidDeviceSignature;
  return {};
}

error validateControlRequestShape(const controlRequest& request, controlClock::time_point now) {
  // This general rule holds for every operation, and the per-operation checks may narrow it. The
  // span must be positive and no longer than the relay-allocation bound.
  if (request.issuedAtMilliseconds >= request.expiresAtMilliseconds ||
      request.expiresAtMilliseconds - request.issuedAtMilliseconds >
          controlRelayAllocationMaxLifeMilliseconds)
    return errControlInvalidRequestLifetime;
  // Delegated authorization is checked before the operation is looked up.
  if (error e = validateControlDelegatedShape(request, now)) return e;
  const std::optional<controlOperation> operation = parseControlOperation(request.operation);
  if (!operation) return errControlUnsupportedOperation;

  const requestFacts f(request);
  switch (*operation) {
    case controlOperation::leaseUpsert:
    case controlOperation::leaseHeartbeat:
      return checkLease(f, false);
    case controlOperation::leaseRelease:
      return checkLease(f, true);
    case controlOperation::queryPresence: {
      const bool ok = f.has(capabilityController) && f.messageKeysAbsent() && f.targetKeysAbsent() &&
                      f.lifetimeAtMost(controlDescriptionMaxLifeMilliseconds);
      return ok ? error{} : errControlInvalidPresenceQuery;
    }
    case controlOperation::publishDescription:
      return checkPublishDescription(f);
    case controlOperation::fetchDescriptions:
      return checkFetchDescriptions(f);
    case controlOperation::acknowledgeMessages:
      return checkAcknowledgeMessages(f);
    case controlOperation::allocateRelay:
      return checkAllocateRelay(f);
    case controlOperation::reportSession:
      return checkReportSession(f, now);
    case controlOperation::revokeMembership:
      return checkRevokeMembership(f);
    case controlOperation::deleteAccount:
      return checkDeleteAccount(f);
    case controlOperation::createInvitation:
    case controlOperation::fetchInvitation:
    case controlOperation::inspectInvitation:
    case controlOperation::redeemInvitation:
    case controlOperation::rejectInvitation:
    case controlOperation::revokeControlGrant:
      // Invitation and grant operations use their own validator, which reads the request directly.
      return validateControlInvitationRequestShape(request);
    case controlOperation::requestReverseControl:
    case controlOperation::queryControllerPresence:
      return checkReverseControl(f, *operation);
  }
  // Reached only for an enum value outside the cases above.
  return errControlUnsupportedOperation;
}

// Builds one field per newline-terminated line in a fixed order. Empty identifiers become "none",
// and the payload appears as its SHA-256 in hex. The account ID and operation are taken verbatim,
// while device IDs are lowercased.
std::string controlRequestSigningPayload(const controlRequest& request) {
  std::string out;
  out.reserve(512);
  appendLine(out, "VeltHarrowControl/v2");
  appendLine(out, request.operation);
  appendLine(out, request.account.accountID);
  appendLine(out, lowerIdentifier(request.deviceCertificate.claims.deviceID));
  appendLine(out, lowerIdentifier(request.hostDeviceID));
  appendIdentifierLine(out, request.exchangeID);
  appendIdentifierLine(out, request.messageID);
  if (request.messageIDs.empty()) {
    appendLine(out, "none");
  } else {
    // Lowercasing and sorting the IDs makes the signed text independent of their order and case in
    // the request. For example, ["B…","a…"] and ["a…","b…"] sign the same.
    std::vector<std::string> ids;
    ids.reserve(request.messageIDs.size());
    for (const std::string& id : request.messageIDs) ids.push_back(lowerIdentifier(id));
    std::sort(ids.begin(), ids.end());  // std::string orders bytewise
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (k) out += ',';
      out += ids[k];
    }
    out += '\n';
  }
  appendIdentifierLine(out, request.recipientDeviceID);
  appendLine(out, std::to_string(request.expiresAtMilliseconds));
  appendLine(out, platform::encodeHex(platform::sha256(request.payload)));
  appendIdentifierLine(out, request.targetDeviceID);
  appendIdentifierLine(out, request.targetMembershipSerialNumber);
  appendLine(out, std::to_string(request.directProbeElapsedMilliseconds));
  appendLine(out, std::to_string(request.directProbeCount));
  appendLine(out, std::to_string(request.issuedAtMilliseconds));
  // The nonce ends the text without a newline. The delegated digest is added on its own line only
  // when present.
  out += platform::encodeBase64(request.nonce);
  if (request.delegatedAuthorization) {
    out += '\n';
    out += platform::encodeHex(delegatedAuthorizationDigest(*request.delegatedAuthorization));
  }
  return out;
}

platform::result<sessionUsageReport> decodeSessionUsageReport(platform::byteView payload,
                                                              controlClock::time_point now) {
  // Every failure, including a JSON decode error, returns this one error.
  const error invalid = errControlInvalidSessionUsageReport;
  auto decoded =
      platform::json::decode<sessionUsageReport>(platform::asText(payload), controlSessionUsageMaxBytes);
  if (!decoded) return invalid;
  const sessionUsageReport& report = *decoded;
  const std::uint64_t nowMS = clampedMilliseconds(now);

  if (report.version != 1 && report.version != 2) return invalid;
  // The end must come strictly after the start. The span then becomes the bound for every duration
  // below.
  if (report.startedAtMilliseconds >= report.endedAtMilliseconds) return invalid;
  const std::uint64_t duration = report.endedAtMilliseconds - report.startedAtMilliseconds;
  if (duration > controlSessionUsageMaxLifeMilliseconds) return invalid;
  // A session may end slightly ahead of the server clock, and at most a day ago.
  if (report.endedAtMilliseconds > nowMS &&
      report.endedAtMilliseconds - nowMS > controlRequestMaxClockSkewMilliseconds)
    return invalid;
  if (report.endedAtMilliseconds < nowMS &&
      nowMS - report.endedAtMilliseconds > controlSessionUsageMaxDelayMilliseconds)
    return invalid;
  // The segment count is capped before the loops.
  if (report.segments.size() > controlMaximumReportSegments) return invalid;
  if (report.result != "completed" && report.result != "userEnded" && report.result != "failed")
    return invalid;
  // With N segments, at most N−1 path switches are allowed, so 3 segments allow 2. The subtraction
  // is safe because the list is non-empty. An empty list is only allowed for a failed version-2
  // report with no switches.
  if (!report.segments.empty()) {
    if (report.pathSwitchCount > report.segments.size() - 1) return invalid;
  } else if (report.version != 2 || report.result != "failed" || report.pathSwitchCount != 0) {
    return invalid;
  }

  // Version 1 must carry none of the version-2 fields.
  if (report.version == 1) {
    if (report.firstFrameMilliseconds || report.recoveryAttemptCount ||
        report.recoveryDurationsMilliseconds)
      return invalid;
  } else {
    if (!report.recoveryAttemptCount || !report.recoveryDurationsMilliseconds) return invalid;
    const std::uint16_t attempts = *report.recoveryAttemptCount;
    const auto& recoveries = *report.recoveryDurationsMilliseconds;
    // There must be at most one recovery duration per attempt.
    if (attempts > controlMaximumRecoveryAttempts || recoveries.size() > attempts) return invalid;
    // A report with no first frame is allowed only when it failed with zero attempts. Otherwise
    // the first frame must fall within the session.
    if (!report.firstFrameMilliseconds) {
      if (report.result != "failed" || attempts != 0) return invalid;
    } else if (*report.firstFrameMilliseconds < 1 || *report.firstFrameMilliseconds > duration) {
      return invalid;
    }
    std::uint64_t sum = 0;
    for (std::uint64_t d : recoveries) {
      if (d < 1 || d > duration) return invalid;
      // This checks for wraparound before adding, so a huge list cannot overflow the sum.
      if (d > std::numeric_limits<std::uint64_t>::max() - sum) return invalid;
      sum += d;
    }
    // All recovery durations together must fit within the session.
    if (sum > duration) return invalid;
  }

  std::uint64_t segmentSum = 0;
  for (const sessionUsageSegment& s : report.segments) {
    // Each segment's path must be one of the listed relay or direct names. Any other name refuses
    // the report.
    const bool relayPath = s.path == "veltHarrowRelay" || s.path == "tcp443Relay";
    const bool directPath =
        s.path == "localDirect" || s.path == "internetDirect" || s.path == "legacyTailscale";
    if (!relayPath && !directPath) return invalid;
    // A region is 1 to 32 characters of letters, digits, '-', '.' or '_'.
    const bool regionValid =
        !s.relayRegion.empty() && s.relayRegion.size() <= 32 &&
        std::all_of(s.relayRegion.begin(), s.relayRegion.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_';
        });
    // A region, well-formed or not, belongs to the relay paths only.
    if (relayPath ? !regionValid : !s.relayRegion.empty()) return invalid;
    if (s.durationMilliseconds < 1 || s.durationMilliseconds > controlSessionUsageMaxLifeMilliseconds)
      return invalid;
    // Each direction's byte count is capped at 2^40.
    if (s.bytesSent > (std::uint64_t{1} << 40) || s.bytesReceived > (std::uint64_t{1} << 40))
      return invalid;
    if (s.averageBitrateBitsPerSecond > 200000000 || s.p95BitrateBitsPerSecond > 200000000)
      return invalid;
    // An overflow guard on the running total, like the one for recoveries.
    if (s.durationMilliseconds > std::numeric_limits<std::uint64_t>::max() - segmentSum)
      return invalid;
    segmentSum += s.durationMilliseconds;
  }
  // The segments may not add up to more than the session. For example, a 10000 ms session with
  // segments of 6000 and 5000 is refused.
  if (segmentSum > duration) return invalid;
  return std::move(decoded).value();
}

}  // namespace control
