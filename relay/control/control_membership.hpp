// Account profiles and membership certificates: the pair with which a device
// proves who it is. The account key signs the device's claims; the canonical
// bytes it signs are a wire format that client apps build too, so
// `canonicalMembershipClaims` must not change by a single byte.
//
// Everything here is pure and thread-safe. `validateMembership` checks the pair
// only; whether the device or serial is revoked or the account deleted is the
// control store's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace control {

inline constexpr std::uint16_t accountProfileVersion = 1;
inline constexpr std::uint16_t membershipClaimsVersion = 1;
inline constexpr std::size_t membershipDeviceNameMaxBytes = 80;
// How far a certificate's issue time may lie ahead of the verifier's clock.
inline constexpr std::uint64_t membershipMaxIssueAheadMilliseconds = 300000;

// The capabilities the system acts on (a certificate may list other texts).
inline constexpr std::string_view capabilityController = "controller";
inline constexpr std::string_view capabilityControllable = "controllable";
inline constexpr std::string_view capabilityEnrollmentAuthority = "enrollmentAuthority";

// An account's public identity. `accountID` is the lower-case hex SHA-256 of
// `signingPublicKey`; the two trailing members are carried, never examined.
struct accountProfile {
  std::uint16_t version = 0;
  std::string accountID;
  platform::bytes signingPublicKey;
  std::uint64_t createdAtMilliseconds = 0;
  std::string registrationState;

  friend bool operator==(const accountProfile&, const accountProfile&) = default;
};
constexpr auto jsonFields(const accountProfile*) {
  using namespace platform::json;
  return std::tuple{field("version", &accountProfile::version),
                    field("accountID", &accountProfile::accountID),
                    field("signingPublicKey", &accountProfile::signingPublicKey),
                    field("createdAtMilliseconds", &accountProfile::createdAtMilliseconds),
                    field("registrationState", &accountProfile::registrationState)};
}

// A device's claims. `capabilities` keeps an absent list (null) apart from an
// empty one, because certificates are compared member for member elsewhere;
// both sign the same canonical bytes.
struct membershipClaims {
  std::uint16_t version = 0;
  std::string accountID;
  std::string deviceID;
  std::string deviceName;
  platform::bytes deviceSigningPublicKey;
  std::optional<std::vector<std::string>> capabilities;
  std::uint64_t issuedAtMilliseconds = 0;
  std::string serialNumber;

  friend bool operator==(const membershipClaims&, const membershipClaims&) = default;
};
constexpr auto jsonFields(const membershipClaims*) {
  using namespace platform::json;
  return std::tuple{field("version", &membershipClaims::version),
                    field("accountID", &membershipClaims::accountID),
                    field("deviceID", &membershipClaims::deviceID),
                    field("deviceName", &membershipClaims::deviceName),
                    field("deviceSigningPublicKey", &membershipClaims::deviceSigningPublicKey),
                    field("capabilities", &membershipClaims::capabilities),
                    field("issuedAtMilliseconds", &membershipClaims::issuedAtMilliseconds),
                    field("serialNumber", &membershipClaims::serialNumber)};
}

struct membershipCertificate {
  membershipClaims claims;
  platform::bytes accountSignature;  // Ed25519 by the account key over the canonical claims

  friend bool operator==(const membershipCertificate&, const membershipCertificate&) = default;
};
constexpr auto jsonFields(const membershipCertificate*) {
  using namespace platform::json;
  return std::tuple{field("claims", &membershipCertificate::claims),
                    field("accountSignature", &membershipCertificate::accountSignature)};
}

// "invalid account": profile version or key length wrong.
extern const platform::error errControlInvalidAccount;
// "invalid account identifier": accountID is not the key's digest, byte for byte.
extern const platform::error errControlInvalidAccountIdentifier;
// "invalid membership": a claims rule or the account signature's length.
extern const platform::error errControlInvalidMembership;
// "invalid membership signature": the account signature does not verify.
extern const platform::error errControlInvalidMembershipSignature;

// True when the list holds exactly this text.
bool hasCapability(const membershipClaims& claims, std::string_view capability);

// The bytes the account signature covers: keys in byte order, capabilities
// sorted bytewise (null when empty or absent), the key as padded base64,
// "<", ">" and "&" raw, U+2028/U+2029 escaped, invalid UTF-8 bytes as U+FFFD,
// and every "/" written "\/". Built from the decoded values, never from the
// text a client sent. Cannot fail.
std::string canonicalMembershipClaims(const membershipClaims& claims);

// Checks the profile, the claims and the account signature, in that order.
// `nowMilliseconds` is the verifier's clock in Unix milliseconds; a caller
// checking an old grant passes the grant's issue time instead. Returns one of
// the four errors above, or success.
platform::error validateMembership(const accountProfile& account,
                                   const membershipCertificate& certificate,
                                   std::uint64_t nowMilliseconds);

}  // namespace control
