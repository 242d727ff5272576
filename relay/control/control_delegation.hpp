// Delegated control grants: the records, their signing payload, the two
// digests that identify a grant and a whole proof, and the pure checks of a
// proof and of a delegated request's shape.
//
// The service never issues grants; a client signs them, either with the owner
// account's key (issuer empty or "accountOwner") or with the target host's
// device key (issuer "targetHost"). Every function here is pure and
// thread-safe. The store-side half (deleted accounts, revocations, revoked
// grant IDs, the service's own ID) belongs to the control store, which calls
// `validateDelegatedAuthorization` with its expected service ID under its
// mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/control/control_membership.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace control {

struct controlRequest;

inline constexpr std::uint16_t controlGrantVersion = 1;
inline constexpr std::string_view grantIssuerAccountOwner = "accountOwner";
inline constexpr std::string_view grantIssuerTargetHost = "targetHost";
inline constexpr std::string_view grantLifetimeOnce = "once";
inline constexpr std::string_view grantLifetimeToday = "today";
inline constexpr std::string_view grantLifetimeUntilRevoked = "untilRevoked";
inline constexpr std::uint64_t grantOnceMaxMilliseconds = 1800000;    // 30 minutes
inline constexpr std::uint64_t grantTodayMaxMilliseconds = 97200000;  // 27 hours
// How far a grant's issue time may lie ahead of the verifier's clock.
inline constexpr std::uint64_t grantMaxIssueAheadMilliseconds = 300000;

struct controlGrantClaims {
  std::uint16_t version = 0;
  std::string issuer;  // "", "accountOwner" or "targetHost"
  std::string grantID;
  std::string serviceID;
  std::string ownerAccountID;
  std::string controllerAccountID;
  std::string controllerDeviceID;
  std::string controllerMembershipSerialNumber;
  std::string targetHostDeviceID;
  std::string targetHostMembershipSerialNumber;
  std::string lifetime;  // "once", "today" or "untilRevoked"
  std::uint64_t issuedAtMilliseconds = 0;
  std::optional<std::uint64_t> expiresAtMilliseconds;  // absent for "untilRevoked"

  friend bool operator==(const controlGrantClaims&, const controlGrantClaims&) = default;
};
constexpr auto jsonFields(const controlGrantClaims*) {
  using namespace platform::json;
  using c = controlGrantClaims;
  return std::tuple{field("version", &c::version),
                    field("issuer", &c::issuer, omitEmpty),
                    field("grantID", &c::grantID),
                    field("serviceID", &c::serviceID),
                    field("ownerAccountID", &c::ownerAccountID),
                    field("controllerAccountID", &c::controllerAccountID),
                    field("controllerDeviceID", &c::controllerDeviceID),
                    field("controllerMembershipSerialNumber", &c::controllerMembershipSerialNumber),
                    field("targetHostDeviceID", &c::targetHostDeviceID),
                    field("targetHostMembershipSerialNumber", &c::targetHostMembershipSerialNumber),
                    field("lifetime", &c::lifetime),
                    field("issuedAtMilliseconds", &c::issuedAtMilliseconds),
                    field("expiresAtMilliseconds", &c::expiresAtMilliseconds, omitEmpty)};
}

struct controlGrant {
  controlGrantClaims claims;
  platform::bytes ownerSignature;  // Ed25519 over controlGrantSigningPayload(claims)

  friend bool operator==(const controlGrant&, const controlGrant&) = default;
};
constexpr auto jsonFields(const controlGrant*) {
  using namespace platform::json;
  return std::tuple{field("claims", &controlGrant::claims),
                    field("ownerSignature", &controlGrant::ownerSignature)};
}

// The proof a controller carries when it acts on a host under a grant.
struct delegatedControlAuthorization {
  accountProfile ownerAccount;
  accountProfile controllerAccount;
  membershipCertificate controllerCertificate;
  membershipCertificate targetHostCertificate;
  controlGrant grant;

  friend bool operator==(const delegatedControlAuthorization&,
                         const delegatedControlAuthorization&) = default;
};
constexpr auto jsonFields(const delegatedControlAuthorization*) {
  using namespace platform::json;
  using d = delegatedControlAuthorization;
  return std::tuple{field("ownerAccount", &d::ownerAccount),
                    field("controllerAccount", &d::controllerAccount),
                    field("controllerCertificate", &d::controllerCertificate),
                    field("targetHostCertificate", &d::targetHostCertificate),
                    field("grant", &d::grant)};
}

// "invalid delegated authorization"
extern const platform::error errControlDelegationInvalid;

// The 13 lines (14 for issuer "targetHost") the grant signature covers, joined
// by "\n" without a final newline. An empty issuer and "accountOwner" sign the
// same bytes.
std::string controlGrantSigningPayload(const controlGrantClaims& claims);

// SHA-256 of "VeltHarrowControlGrantBinding/v1\n", the signing payload, "\n"
// and the base64 of the signature: binds the claims to one signature.
std::array<std::uint8_t, 32> controlGrantBindingDigest(const controlGrant& grant);

// Identity of a whole proof: line 18 of the request signing payload (as hex)
// and the identity of a delegated exchange (raw).
std::array<std::uint8_t, 32> delegatedAuthorizationDigest(
    const delegatedControlAuthorization& proof);

// Checks the proof against an expected service ID (64 lower-case hex, the
// claims' serviceID must equal it) at `nowMilliseconds` (Unix ms; the caller
// revoking an old grant passes the grant's own issue time). Verifies both
// certificates and the grant signature. Returns errControlDelegationInvalid or
// success.
platform::error validateDelegatedAuthorization(const delegatedControlAuthorization& proof,
                                               std::string_view expectedServiceID,
                                               std::uint64_t nowMilliseconds);

// The delegation step of the request shape check: a request without a proof
// passes; one with a proof passes only for "allocateRelay", "queryPresence",
// "reportSession" and a "publishDescription" addressed to the host, only when
// the proof names the request's own account and certificate (member for
// member) and host, and only when the proof is sound for the grant's own
// service ID (the store binds it to its own ID afterwards). Returns
// errControlDelegationInvalid or success.
platform::error validateControlDelegatedShape(const controlRequest& request,
                                              std::chrono::system_clock::time_point now);

}  // namespace control
