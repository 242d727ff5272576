// The pure half of invitations: the invitation record and the operation
// payloads, the code's alphabet, normalisation and digest, the strict payload
// decoder, and the shape rules of the six invitation operations. Everything
// here is pure and thread-safe; the invitation table, its capacity and its
// state changes belong to the control store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/control/control_delegation.hpp"
#include "relay/control/control_membership.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace control {

struct controlRequest;

inline constexpr std::string_view controlInvitationCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t controlInvitationCodeLength = 12;
inline constexpr std::size_t controlInvitationPayloadMaxBytes = 65536;
inline constexpr std::size_t controlMaximumInvitationAuthorizations = 16;
inline constexpr std::uint64_t controlInvitationMaxRequestLifeMilliseconds = 120000;

// An invitation between accounts. The store keeps it without `code`; only the
// answer to "createInvitation" carries the code.
struct controlInvitation {
  std::uint16_t version = 0;
  std::string invitationID;
  std::string serviceID;
  accountProfile controllerAccount;
  membershipCertificate controllerCertificate;
  std::string status;  // "pending", "redeemed", "rejected" or "expired"
  std::uint64_t createdAtMilliseconds = 0;
  std::uint64_t expiresAtMilliseconds = 0;
  std::string code;
  std::vector<delegatedControlAuthorization> authorizations;

  friend bool operator==(const controlInvitation&, const controlInvitation&) = default;
};
constexpr auto jsonFields(const controlInvitation*) {
  using namespace platform::json;
  using i = controlInvitation;
  return std::tuple{field("version", &i::version),
                    field("invitationID", &i::invitationID),
                    field("serviceID", &i::serviceID),
                    field("controllerAccount", &i::controllerAccount),
                    field("controllerCertificate", &i::controllerCertificate),
                    field("status", &i::status),
                    field("createdAtMilliseconds", &i::createdAtMilliseconds),
                    field("expiresAtMilliseconds", &i::expiresAtMilliseconds),
                    field("code", &i::code, omitEmpty),
                    field("authorizations", &i::authorizations, omitEmpty)};
}

// Payload of "fetchInvitation".
struct controlInvitationLookupRequest {
  std::string invitationID;
};
constexpr auto jsonFields(const controlInvitationLookupRequest*) {
  using namespace platform::json;
  return std::tuple{field("invitationID", &controlInvitationLookupRequest::invitationID)};
}

// Payload of "inspectInvitation" and "rejectInvitation".
struct controlInvitationCodeRequest {
  std::string code;
};
constexpr auto jsonFields(const controlInvitationCodeRequest*) {
  using namespace platform::json;
  return std::tuple{field("code", &controlInvitationCodeRequest::code)};
}

// Payload of "redeemInvitation".
struct controlInvitationRedemptionRequest {
  std::string code;
  std::vector<delegatedControlAuthorization> authorizations;
};
constexpr auto jsonFields(const controlInvitationRedemptionRequest*) {
  using namespace platform::json;
  using r = controlInvitationRedemptionRequest;
  return std::tuple{field("code", &r::code), field("authorizations", &r::authorizations)};
}

// Payload of "revokeControlGrant".
struct controlGrantRevocationRequest {
  std::string grantID;
  std::optional<delegatedControlAuthorization> authorization;
};
constexpr auto jsonFields(const controlGrantRevocationRequest*) {
  using namespace platform::json;
  using r = controlGrantRevocationRequest;
  return std::tuple{field("grantID", &r::grantID),
                    field("authorization", &r::authorization, omitEmpty)};
}

// "invitation unavailable"
extern const platform::error errControlInvitationUnavailable;

// Removes "-" and Unicode white space, upper-cases the rest; the result must
// be exactly 12 characters of the alphabet, else errControlInvitationUnavailable.
platform::result<std::string> normalizeControlInvitationCode(std::string_view value);

// Character i is alphabet[random[i] & 0x1F]. The store reads the 12 bytes from
// the secure random source.
std::string controlInvitationCodeFromBytes(std::span<const std::uint8_t, controlInvitationCodeLength> random);

// Lower-case hex SHA-256 of "VeltHarrowInvitationCode/v1\n" + serviceID + "\n" +
// code: the table key of a pending invitation (the code itself is never kept).
std::string controlInvitationCodeDigest(std::string_view serviceID, std::string_view code);

// Strict decoding of an operation payload: 1 to 65536 bytes, one JSON value of
// the record, no key outside it. Any failure is errControlInvitationUnavailable.
template <class T>
platform::error decodeControlInvitationPayload(platform::byteView payload, T& value) {
  if (payload.empty() || payload.size() > controlInvitationPayloadMaxBytes)
    return errControlInvitationUnavailable;
  auto decoded = platform::json::decode<T>(platform::asText(payload), controlInvitationPayloadMaxBytes);
  if (!decoded) return errControlInvitationUnavailable;
  value = std::move(*decoded);
  return {};
}

// Shape rules of "createInvitation", "fetchInvitation", "inspectInvitation",
// "redeemInvitation", "rejectInvitation" and "revokeControlGrant": not
// delegated, signed by a "controller" naming itself as host, no message,
// target or probe keys, lifetime up to 120 s, and the operation's payload.
// Returns errControlInvitationUnavailable or errControlDelegationInvalid (per
// redemption entry, and for the grant revocation's own rules), or success.
// Called by the request shape check, by the store-side authorization and again
// by the store's invitation processing.
platform::error validateControlInvitationRequestShape(const controlRequest& request);

}  // namespace control
