// The signed control request: the envelope every control operation arrives
// in, its stateless validation, the bytes the device signature covers, the
// identifier syntax check of the whole system, and the session usage report of
// "reportSession".
//
// Who calls what:
//   - The control request pipeline decodes a body with `decodeControlRequest`
//     and runs `validateControlRequest` with the wall clock when the request
//     arrives and, for operations that take account data locks, again with a
//     fresh clock once they are held (a request may expire in between). Every
//     failure is answered 401 "authentication rejected"; the texts stay inside.
//   - The control store runs its own store-side authorization afterwards
//     (deleted accounts, revocations, grant state); nothing here reads state.
//   - `controlRequestSigningPayload` is also the input of the replay
//     fingerprint; `decodeSessionUsageReport` is also used by the pipeline to
//     build a usage record from a validated "reportSession".
// Every function is pure and thread-safe; `now` is always the caller's wall
// clock (std::chrono::system_clock), nothing reads a clock here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/control/control_delegation.hpp"
#include "relay/control/control_invitation_codec.hpp"
#include "relay/control/control_membership.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace control {

using controlClock = std::chrono::system_clock;

inline constexpr std::uint16_t controlProtocolVersion = 2;
inline constexpr std::size_t controlRequestMaxBytes = 98304;  // the pipeline's body bound
inline constexpr std::size_t controlNonceBytes = 32;
inline constexpr std::uint64_t controlRequestMaxClockSkewMilliseconds = 120000;
inline constexpr std::uint64_t controlRelayAllocationMaxLifeMilliseconds = 900000;
inline constexpr std::uint64_t controlLeaseMinLifeMilliseconds = 15000;
inline constexpr std::uint64_t controlLeaseMaxLifeMilliseconds = 90000;
inline constexpr std::uint64_t controlDescriptionMaxLifeMilliseconds = 120000;
inline constexpr std::size_t controlDescriptionMaxBytes = 65536;
inline constexpr std::uint64_t controlMinDirectProbeWindowMilliseconds = 1500;
inline constexpr std::uint64_t controlMaxDirectProbeWindowMilliseconds = 30000;
inline constexpr std::size_t controlSessionUsageMaxBytes = 16384;
inline constexpr std::uint64_t controlSessionUsageMaxLifeMilliseconds = 86400000;
inline constexpr std::uint64_t controlSessionUsageMaxDelayMilliseconds = 86400000;
inline constexpr std::size_t controlMaximumAcknowledgedMessages = 32;
inline constexpr std::size_t controlMaximumReportSegments = 32;
inline constexpr std::uint16_t controlMaximumRecoveryAttempts = 32;

// The 19 operations; the wire carries their names (`controlOperationName`).
enum class controlOperation {
  leaseUpsert,
  leaseHeartbeat,
  leaseRelease,
  queryPresence,
  publishDescription,
  fetchDescriptions,
  acknowledgeMessages,
  allocateRelay,
  reportSession,
  revokeMembership,
  deleteAccount,
  createInvitation,
  fetchInvitation,
  inspectInvitation,
  redeemInvitation,
  rejectInvitation,
  revokeControlGrant,
  requestReverseControl,
  queryControllerPresence,
};

// The operation named exactly (case matters), or none.
std::optional<controlOperation> parseControlOperation(std::string_view name);
std::string_view controlOperationName(controlOperation operation);

// The envelope. Members in wire order; the writer leaves out the optional ones
// when empty, so a request written into a mailbox reads back the same.
struct controlRequest {
  std::uint16_t version = 0;
  std::string operation;
  accountProfile account;
  membershipCertificate deviceCertificate;
  std::optional<delegatedControlAuthorization> delegatedAuthorization;
  std::string hostDeviceID;
  std::string exchangeID;
  std::string messageID;
  std::vector<std::string> messageIDs;
  std::string recipientDeviceID;
  std::uint64_t expiresAtMilliseconds = 0;
  platform::bytes payload;
  std::string targetDeviceID;
  std::string targetMembershipSerialNumber;
  std::uint64_t directProbeElapsedMilliseconds = 0;
  std::uint16_t directProbeCount = 0;
  std::uint64_t issuedAtMilliseconds = 0;
  platform::bytes nonce;      // 32 bytes
  platform::bytes signature;  // 64 bytes: Ed25519 by the device key

  friend bool operator==(const controlRequest&, const controlRequest&) = default;
};
constexpr auto jsonFields(const controlRequest*) {
  using namespace platform::json;
  using r = controlRequest;
  return std::tuple{field("version", &r::version),
                    field("operation", &r::operation),
                    field("account", &r::account),
                    field("deviceCertificate", &r::deviceCertificate),
                    field("delegatedAuthorization", &r::delegatedAuthorization, omitEmpty),
                    field("hostDeviceID", &r::hostDeviceID),
                    field("exchangeID", &r::exchangeID, omitEmpty),
                    field("messageID", &r::messageID, omitEmpty),
                    field("messageIDs", &r::messageIDs, omitEmpty),
                    field("recipientDeviceID", &r::recipientDeviceID, omitEmpty),
                    field("expiresAtMilliseconds", &r::expiresAtMilliseconds),
                    field("payload", &r::payload, omitEmpty),
                    field("targetDeviceID", &r::targetDeviceID, omitEmpty),
                    field("targetMembershipSerialNumber", &r::targetMembershipSerialNumber, omitEmpty),
                    field("directProbeElapsedMilliseconds", &r::directProbeElapsedMilliseconds, omitEmpty),
                    field("directProbeCount", &r::directProbeCount, omitEmpty),
                    field("issuedAtMilliseconds", &r::issuedAtMilliseconds),
                    field("nonce", &r::nonce),
                    field("signature", &r::signature)};
}

// Payload of "requestReverseControl".
struct reverseControlRequest {
  controlInvitation invitation;
  delegatedControlAuthorization previousAuthorization;
};
constexpr auto jsonFields(const reverseControlRequest*) {
  using namespace platform::json;
  return std::tuple{field("invitation", &reverseControlRequest::invitation),
                    field("previousAuthorization", &reverseControlRequest::previousAuthorization)};
}

// Payload of "queryControllerPresence".
struct controllerPresenceQuery {
  delegatedControlAuthorization authorization;
};
constexpr auto jsonFields(const controllerPresenceQuery*) {
  using namespace platform::json;
  return std::tuple{field("authorization", &controllerPresenceQuery::authorization)};
}

// One stretch of a reported session on one path.
struct sessionUsageSegment {
  std::string path;
  std::string relayRegion;
  std::uint64_t durationMilliseconds = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  std::uint64_t averageBitrateBitsPerSecond = 0;
  std::uint64_t p95BitrateBitsPerSecond = 0;

  friend bool operator==(const sessionUsageSegment&, const sessionUsageSegment&) = default;
};
constexpr auto jsonFields(const sessionUsageSegment*) {
  using namespace platform::json;
  using s = sessionUsageSegment;
  return std::tuple{field("path", &s::path),
                    field("relayRegion", &s::relayRegion, omitEmpty),
                    field("durationMilliseconds", &s::durationMilliseconds),
                    field("bytesSent", &s::bytesSent),
                    field("bytesReceived", &s::bytesReceived),
                    field("averageBitrateBitsPerSecond", &s::averageBitrateBitsPerSecond),
                    field("p95BitrateBitsPerSecond", &s::p95BitrateBitsPerSecond)};
}

// The payload of "reportSession". For the three optional members a missing
// key and null both mean absent; [] for the durations is present. The writer
// leaves out the two absent numbers and writes an absent list as null, so a
// written report reads back the same.
struct sessionUsageReport {
  std::uint16_t version = 0;
  std::uint64_t startedAtMilliseconds = 0;
  std::uint64_t endedAtMilliseconds = 0;
  std::string result;
  std::uint16_t pathSwitchCount = 0;
  std::vector<sessionUsageSegment> segments;
  std::optional<std::uint64_t> firstFrameMilliseconds;
  std::optional<std::uint16_t> recoveryAttemptCount;
  std::optional<std::vector<std::uint64_t>> recoveryDurationsMilliseconds;

  friend bool operator==(const sessionUsageReport&, const sessionUsageReport&) = default;
};
constexpr auto jsonFields(const sessionUsageReport*) {
  using namespace platform::json;
  using s = sessionUsageReport;
  return std::tuple{field("version", &s::version),
                    field("startedAtMilliseconds", &s::startedAtMilliseconds),
                    field("endedAtMilliseconds", &s::endedAtMilliseconds),
                    field("result", &s::result),
                    field("pathSwitchCount", &s::pathSwitchCount),
                    field("segments", &s::segments),
                    field("firstFrameMilliseconds", &s::firstFrameMilliseconds, omitEmpty),
                    field("recoveryAttemptCount", &s::recoveryAttemptCount, omitEmpty),
                    field("recoveryDurationsMilliseconds", &s::recoveryDurationsMilliseconds)};
}

// Validation texts (the membership, delegation and invitation texts pass
// through from their own headers).
extern const platform::error errControlInvalidEnvelope;             // "invalid envelope"
extern const platform::error errControlInvalidServerClock;          // "invalid server clock"
extern const platform::error errControlExpiredRequest;              // "expired request"
extern const platform::error errControlInvalidDeviceIdentifier;     // "invalid device identifier"
extern const platform::error errControlRequestAlreadyExpired;       // "request already expired"
extern const platform::error errControlInvalidRequestLifetime;      // "invalid request lifetime"
extern const platform::error errControlUnsupportedOperation;        // "unsupported operation"
extern const platform::error errControlInvalidHostLease;            // "invalid host lease"
extern const platform::error errControlInvalidHostLeaseRelease;     // "invalid host lease release"
extern const platform::error errControlInvalidPresenceQuery;        // "invalid presence query"
extern const platform::error errControlInvalidConnectivityDescription;  // "invalid connectivity description"
extern const platform::error errControlInvalidDescriptionDirection; // "invalid description direction"
extern const platform::error errControlInvalidMailboxFetch;         // "invalid mailbox fetch"
extern const platform::error errControlInvalidMailboxAcknowledgement;  // "invalid mailbox acknowledgement"
extern const platform::error errControlInvalidAcknowledgedMessage;  // "invalid acknowledged message"
extern const platform::error errControlInvalidRelayAllocationRequest;  // "invalid relay allocation request"
extern const platform::error errControlInvalidSessionUsageReport;   // "invalid session usage report"
extern const platform::error errControlInvalidMembershipRevocation; // "invalid membership revocation"
extern const platform::error errControlInvalidAccountDeletion;      // "invalid account deletion"
extern const platform::error errControlInvalidReverseControlRequest;  // "invalid reverse control request"
extern const platform::error errControlInvalidDeviceSignature;      // "invalid device signature"

// Unix milliseconds of a wall-clock time (negative before the epoch).
std::int64_t unixMilliseconds(controlClock::time_point t);

// 36 bytes, "-" at 8, 13, 18 and 23, hex digits of either case elsewhere.
bool isUUID(std::string_view text);

// Identifiers are compared without regard to letter case and kept lower-cased.
std::string lowerIdentifier(std::string_view id);
bool sameIdentifier(std::string_view a, std::string_view b);

// Strict decoding of a request body: at most 98304 bytes, one object, no key
// outside the envelope.
platform::result<controlRequest> decodeControlRequest(std::string_view body);
// The envelope as the control listener writes JSON (no trailing newline).
std::string encodeControlRequest(const controlRequest& request);

// The full check, in order: envelope, server clock, clock window, membership,
// identifiers, expiry, shape, device signature. Success means the request may
// go to the store.
platform::error validateControlRequest(const controlRequest& request, controlClock::time_point now);

// The lifetime, delegation and per-operation rules; called by
// validateControlRequest, and usable alone (it verifies no device signature,
// only the signatures inside a delegation proof).
platform::error validateControlRequestShape(const controlRequest& request,
                                            controlClock::time_point now);

// The 17 lines (18 with a delegation proof) the device signature covers,
// joined by "\n" without a final newline.
std::string controlRequestSigningPayload(const controlRequest& request);

// Decodes and checks a "reportSession" payload against the wall clock `now`.
// Any failure is errControlInvalidSessionUsageReport.
platform::result<sessionUsageReport> decodeSessionUsageReport(platform::byteView payload,
                                                              controlClock::time_point now);

}  // namespace control
