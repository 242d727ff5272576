// The signed account-deletion request that an owner's device sends to POST
// "/v1/account-deletion", and the receipt the service signs in answer.
//
// The request is bound to one service by its `serviceID` and to one owner
// device by its membership certificate; the receipt is signed with the
// service identity's key, so a client holding the manifest's public key can
// verify it. The signing payloads are a wire format that client apps build
// too: they must not change by a single byte.
//
// Everything here is plain C++ (the fuzz build reaches it) and pure: the
// functions read their arguments and the clock reading they are given, and
// share nothing. Every error is a named error; the endpoint maps them all to
// client codes and never shows their texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/control/control_membership.hpp"
#include "relay/control/control_response.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace service {

inline constexpr std::size_t serviceAccountDeletionMaximumBytes = 16384;
inline constexpr std::uint16_t serviceAccountDeletionVersion = 1;
inline constexpr std::uint64_t serviceAccountDeletionMaximumLifetimeMilliseconds = 60000;
inline constexpr std::uint64_t serviceAccountDeletionMaximumSkewMilliseconds = 30000;
inline constexpr std::size_t serviceAccountDeletionNonceBytes = 32;
inline constexpr std::string_view serviceAccountDeletionDomain = "VeltHarrowServiceAccountDeletion/v1";
inline constexpr std::string_view serviceAccountDeletionReceiptDomain = "VeltHarrowServiceAccountDeletionReceipt/v1";

extern const platform::error errServiceDeletionEncoding;   // "invalid service deletion encoding"
extern const platform::error errServiceDeletionScope;      // "invalid service deletion scope"
extern const platform::error errServiceDeletionLifetime;   // "invalid service deletion lifetime"
extern const platform::error errServiceDeletionOwner;      // "invalid service deletion owner"
extern const platform::error errServiceDeletionNotOwner;   // "service deletion requires account owner"
extern const platform::error errServiceDeletionSignature;  // "invalid service deletion signature"
// The receipt's own refusals.
extern const platform::error errServiceDeletionIdentityRequired;  // "service deletion signing identity required"
extern const platform::error errServiceDeletionIdentityMismatch;  // "service deletion signing identity mismatch"
extern const platform::error errServiceDeletionIncomplete;        // "service account deletion is not complete"

// Exactly 64 characters that decode as hex to 32 bytes, none upper-case.
bool serviceDeletionDigest(std::string_view value);

struct serviceAccountDeletionRequest {
  std::uint16_t version = 0;
  std::string serviceID;
  control::accountProfile account;
  control::membershipCertificate deviceCertificate;
  std::string requestID;
  std::uint64_t issuedAtMilliseconds = 0;
  std::uint64_t expiresAtMilliseconds = 0;
  platform::bytes nonce;      // 32 bytes
  platform::bytes signature;  // 64 bytes, Ed25519 by the device key over signingPayload()

  // The 11 lines the device signs, joined by "\n", no trailing newline.
  std::string signingPayload() const;
  // Lower-case hex SHA-256 of the payload followed by the raw signature bytes.
  std::string fingerprint() const;
  // The seven checks in order; the first failure's error, or success.
  platform::error validate(std::string_view serviceID, std::chrono::system_clock::time_point now) const;
};
constexpr auto jsonFields(const serviceAccountDeletionRequest*) {
  using namespace platform::json;
  using r = serviceAccountDeletionRequest;
  return std::tuple{field("version", &r::version),
                    field("serviceID", &r::serviceID),
                    field("account", &r::account),
                    field("deviceCertificate", &r::deviceCertificate),
                    field("requestID", &r::requestID),
                    field("issuedAtMilliseconds", &r::issuedAtMilliseconds),
                    field("expiresAtMilliseconds", &r::expiresAtMilliseconds),
                    field("nonce", &r::nonce),
                    field("signature", &r::signature)};
}

// What the receipt needs of the service identity: its key pair (the 64-byte
// private key is the seed followed by the public key) and its service ID.
struct serviceDeletionSigningIdentity {
  platform::bytes privateKey;
  platform::bytes publicKey;
  std::string serviceID;
};

struct serviceAccountDeletionReceipt {
  std::uint16_t version = 0;
  std::string serviceID;
  std::string accountID;
  std::string requestFingerprint;
  control::accountDeletionReceipt receipt;
  std::uint64_t issuedAtMilliseconds = 0;
  platform::bytes signature;  // 64 bytes, Ed25519 by the service key over signingPayload()

  // The 10 lines the service signs, joined by "\n", no trailing newline.
  std::string signingPayload() const;
};
constexpr auto jsonFields(const serviceAccountDeletionReceipt*) {
  using namespace platform::json;
  using r = serviceAccountDeletionReceipt;
  return std::tuple{field("version", &r::version),
                    field("serviceID", &r::serviceID),
                    field("accountID", &r::accountID),
                    field("requestFingerprint", &r::requestFingerprint),
                    field("receipt", &r::receipt),
                    field("issuedAtMilliseconds", &r::issuedAtMilliseconds),
                    field("signature", &r::signature)};
}

struct decodedServiceAccountDeletion {
  serviceAccountDeletionRequest request;  // as far as it decoded, also on error
  platform::error error;
};

// Size bound, one strict JSON value, nothing but white space after it, then
// `validate`. A malformed body gives the JSON reader's own error.
decodedServiceAccountDeletion decodeServiceAccountDeletionRequest(std::string_view data, std::string_view serviceID,
                                                                  std::chrono::system_clock::time_point now);

// The signed receipt for a request whose deletion `completed` describes, made
// at `now`; the request is validated again at `now`. `signer` may be null.
platform::result<serviceAccountDeletionReceipt> newServiceAccountDeletionReceipt(
    const serviceAccountDeletionRequest& request, const serviceDeletionSigningIdentity* signer,
    const control::accountDeletionReceipt& completed, std::chrono::system_clock::time_point now);

}  // namespace service
