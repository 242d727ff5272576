// The answer of every control operation and the records it carries.
//
// `controlResponse` is written by the control API with the house JSON writer:
// members in declaration order, optional members left out when absent or
// empty, "message" always present. Every record here is a plain value, so a
// copy shares nothing with its original; the store hands out and caches
// answers only as such copies (`cloneControlResponse`).
//
// The relay records (`relayEndpoint`, `relayAllocationLimits`,
// `relayAllocation`) live here because the answer carries them; the relay
// credential issuer builds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "relay/control/control_invitation_codec.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace control {

// "presence" of an answer. Offline answers carry neither name nor expiry.
struct controlPresence {
  bool online = false;
  std::string hostDeviceID;  // lower-cased
  std::string deviceName;
  std::uint64_t leaseExpiresAtMilliseconds = 0;

  friend bool operator==(const controlPresence&, const controlPresence&) = default;
};
constexpr auto jsonFields(const controlPresence*) {
  using namespace platform::json;
  using p = controlPresence;
  return std::tuple{field("online", &p::online),
                    field("hostDeviceID", &p::hostDeviceID),
                    field("deviceName", &p::deviceName, omitEmpty),
                    field("leaseExpiresAtMilliseconds", &p::leaseExpiresAtMilliseconds, omitEmpty)};
}

// One mailbox message. Identifiers are lower-cased. The three delegation
// members are never written: they let grant revocation and account deletion
// find the messages that belong to a delegation.
struct controlDescriptionEnvelope {
  std::string messageID;
  std::string exchangeID;
  std::string hostDeviceID;
  std::string senderDeviceID;
  std::string recipientDeviceID;
  std::uint64_t expiresAtMilliseconds = 0;
  platform::bytes payload;

  std::string delegatedOwnerAccountID;
  std::string delegatedControllerAccountID;
  std::string delegatedGrantID;

  friend bool operator==(const controlDescriptionEnvelope&,
                         const controlDescriptionEnvelope&) = default;
};
constexpr auto jsonFields(const controlDescriptionEnvelope*) {
  using namespace platform::json;
  using d = controlDescriptionEnvelope;
  return std::tuple{field("messageID", &d::messageID),
                    field("exchangeID", &d::exchangeID),
                    field("hostDeviceID", &d::hostDeviceID),
                    field("senderDeviceID", &d::senderDeviceID),
                    field("recipientDeviceID", &d::recipientDeviceID),
                    field("expiresAtMilliseconds", &d::expiresAtMilliseconds),
                    field("payload", &d::payload)};
}

struct relayEndpoint {
  std::string region;
  std::string host;
  std::uint16_t port = 0;
  std::string transport;  // "turn-udp" or "tcp-tls"
  std::string nodeID;
  std::uint16_t priority = 0;
  std::uint8_t capacityWeight = 0;
  bool draining = false;

  friend bool operator==(const relayEndpoint&, const relayEndpoint&) = default;
};
constexpr auto jsonFields(const relayEndpoint*) {
  using namespace platform::json;
  using e = relayEndpoint;
  return std::tuple{field("region", &e::region),
                    field("host", &e::host),
                    field("port", &e::port),
                    field("transport", &e::transport),
                    field("nodeID", &e::nodeID, omitEmpty),
                    field("priority", &e::priority, omitEmpty),
                    field("capacityWeight", &e::capacityWeight, omitEmpty),
                    field("draining", &e::draining, omitEmpty)};
}

struct relayAllocationLimits {
  std::uint64_t maximumBitrateBitsPerSecond = 0;
  std::uint32_t maximumSessionSeconds = 0;
  std::uint32_t maximumPacketsPerSecond = 0;

  friend bool operator==(const relayAllocationLimits&, const relayAllocationLimits&) = default;
};
constexpr auto jsonFields(const relayAllocationLimits*) {
  using namespace platform::json;
  using l = relayAllocationLimits;
  return std::tuple{field("maximumBitrateBitsPerSecond", &l::maximumBitrateBitsPerSecond),
                    field("maximumSessionSeconds", &l::maximumSessionSeconds),
                    field("maximumPacketsPerSecond", &l::maximumPacketsPerSecond)};
}

struct relayAllocation {
  std::string allocationID;  // lower-case UUID
  std::string exchangeID;    // lower-cased
  std::string username;
  std::string credential;
  std::string accessToken;
  std::vector<relayEndpoint> endpoints;
  std::uint64_t expiresAtMilliseconds = 0;
  relayAllocationLimits limits;

  friend bool operator==(const relayAllocation&, const relayAllocation&) = default;
};
constexpr auto jsonFields(const relayAllocation*) {
  using namespace platform::json;
  using a = relayAllocation;
  return std::tuple{field("allocationID", &a::allocationID),
                    field("exchangeID", &a::exchangeID),
                    field("username", &a::username),
                    field("credential", &a::credential),
                    field("accessToken", &a::accessToken, omitEmpty),
                    field("endpoints", &a::endpoints),
                    field("expiresAtMilliseconds", &a::expiresAtMilliseconds),
                    field("limits", &a::limits)};
}

// The receipt of a completed account deletion; all four members always written.
struct accountDeletionReceipt {
  std::uint16_t version = 0;
  std::string receiptID;
  std::uint64_t tombstoneAtMilliseconds = 0;
  std::uint64_t completedAtMilliseconds = 0;

  friend bool operator==(const accountDeletionReceipt&, const accountDeletionReceipt&) = default;
};
constexpr auto jsonFields(const accountDeletionReceipt*) {
  using namespace platform::json;
  using r = accountDeletionReceipt;
  return std::tuple{field("version", &r::version),
                    field("receiptID", &r::receiptID),
                    field("tombstoneAtMilliseconds", &r::tombstoneAtMilliseconds),
                    field("completedAtMilliseconds", &r::completedAtMilliseconds)};
}

// The per-device rollout answer the control API adds; all members always written.
struct clientRolloutPolicy {
  std::uint16_t version = 0;
  std::string rolloutID;
  std::string connectivityMode;
  bool cohortIncluded = false;
  std::string minimumReleaseVersion;
  std::uint64_t minimumBuild = 0;
  bool updateRequired = false;
  std::uint64_t expiresAtMilliseconds = 0;

  friend bool operator==(const clientRolloutPolicy&, const clientRolloutPolicy&) = default;
};
constexpr auto jsonFields(const clientRolloutPolicy*) {
  using namespace platform::json;
  using c = clientRolloutPolicy;
  return std::tuple{field("version", &c::version),
                    field("rolloutID", &c::rolloutID),
                    field("connectivityMode", &c::connectivityMode),
                    field("cohortIncluded", &c::cohortIncluded),
                    field("minimumReleaseVersion", &c::minimumReleaseVersion),
                    field("minimumBuild", &c::minimumBuild),
                    field("updateRequired", &c::updateRequired),
                    field("expiresAtMilliseconds", &c::expiresAtMilliseconds)};
}

struct controlResponse {
  std::uint16_t version = 0;
  bool accepted = false;
  std::uint64_t serverTimeMilliseconds = 0;
  std::optional<std::uint64_t> expiresAtMilliseconds;
  std::optional<controlPresence> presence;
  std::vector<controlDescriptionEnvelope> descriptions;
  // Boxed: large and usually absent, and the replay cache keeps an answer per request.
  platform::boxed<control::relayAllocation> relayAllocation;
  std::optional<accountDeletionReceipt> accountDeletion;
  std::optional<clientRolloutPolicy> clientPolicy;
  platform::boxed<controlInvitation> invitation;
  std::vector<std::string> revokedControlGrantIDs;
  std::string message;

  friend bool operator==(const controlResponse&, const controlResponse&) = default;
};
constexpr auto jsonFields(const controlResponse*) {
  using namespace platform::json;
  using r = controlResponse;
  return std::tuple{field("version", &r::version),
                    field("accepted", &r::accepted),
                    field("serverTimeMilliseconds", &r::serverTimeMilliseconds),
                    field("expiresAtMilliseconds", &r::expiresAtMilliseconds, omitEmpty),
                    field("presence", &r::presence, omitEmpty),
                    field("descriptions", &r::descriptions, omitEmpty),
                    field("relayAllocation", &r::relayAllocation, omitEmpty),
                    field("accountDeletion", &r::accountDeletion, omitEmpty),
                    field("clientPolicy", &r::clientPolicy, omitEmpty),
                    field("invitation", &r::invitation, omitEmpty),
                    field("revokedControlGrantIDs", &r::revokedControlGrantIDs, omitEmpty),
                    field("message", &r::message)};
}

// A copy that shares nothing changeable with `response` (every list and byte
// string is its own).
controlResponse cloneControlResponse(const controlResponse& response);

// The answer as the control API writes it: one JSON object and "\n".
std::string encodeControlResponse(const controlResponse& response);

}  // namespace control
