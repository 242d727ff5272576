// Test helpers for the signed account-deletion request: real Ed25519
// accounts, owner devices with certificates signed by the account key, and
// requests signed as a client signs them. Test-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "relay/control/control_membership.hpp"
#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/service/service_account_deletion.hpp"

namespace service::deletionTesting {

// Fixed clock reading shared by the tests; newRequest issues at this value by default, so a
// default request checked at `now` is inside its window.
inline constexpr std::uint64_t nowMS = 1767225600000;
inline const std::chrono::system_clock::time_point now{std::chrono::milliseconds(nowMS)};

// Milliseconds since the Unix epoch to a clock reading on the same scale as `now`; at(nowMS +
// 60001) is one millisecond past a default request's expiry.
inline std::chrono::system_clock::time_point at(std::uint64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// An account with its own key pair and one device whose certificate claims are signed by that
// account key; the device key, not the account key, signs requests.
struct testOwner {
  platform::ed25519KeyPair accountKey;
  control::accountProfile account;
  platform::ed25519KeyPair deviceKey;
  control::membershipCertificate certificate;

  const std::string& accountID() const { return account.accountID; }
  // Signs the canonical form of the current claims with the account seed, so a test that edits
  // claims must call this afterwards or the old signature no longer matches them.
  void resign() {
    certificate.accountSignature =
        platform::ed25519Sign(accountKey.seed,
                              platform::asBytes(control::canonicalMembershipClaims(certificate.claims)))
            .value();
  }
};

inline testOwner newOwner(std::vector<std::string> capabilities = {"controllable", "enrollmentAuthority"},
                          std::string deviceID = {}) {
  testOwner o;
  o.accountKey = platform::generateEd25519KeyPair().value();
  o.account.version = control::accountProfileVersion;
  o.account.signingPublicKey = o.accountKey.publicKey;
  // The account ID is derived from the account public key, so a fresh key gives a fresh ID.
  o.account.accountID = platform::encodeHex(platform::sha256(o.accountKey.publicKey));
  o.account.createdAtMilliseconds = 1'700'000'000'000;
  o.account.registrationState = "registered";
  o.deviceKey = platform::generateEd25519KeyPair().value();
  auto& c = o.certificate.claims;
  c.version = control::membershipClaimsVersion;
  c.accountID = o.account.accountID;
  // A blank deviceID draws a random UUID, so two owners share a device ID only when a test passes
  // the same one.
  c.deviceID = deviceID.empty() ? platform::randomUUID() : std::move(deviceID);
  c.deviceName = "Studio Mac";
  c.deviceSigningPublicKey = o.deviceKey.publicKey;
  c.capabilities = std::move(capabilities);
  c.issuedAtMilliseconds = 1'700'000'000'000;
  c.serialNumber = platform::randomUUID();
  // Signed last, once every claim field is set.
  o.resign();
  return o;
}

// Re-sign after changing any request field, since the signature covers the payload as it is at
// call time.
inline void signRequest(serviceAccountDeletionRequest& r, const testOwner& o) {
  r.signature = platform::ed25519Sign(o.deviceKey.seed, platform::asBytes(r.signingPayload())).value();
}

inline serviceAccountDeletionRequest newRequest(const testOwner& o, const std::string& serviceID,
                                                std::uint64_t issued = nowMS, std::uint64_t lifetime = 60000) {
  serviceAccountDeletionRequest r;
  r.version = 1;
  r.serviceID = serviceID;
  r.account = o.account;
  r.deviceCertificate = o.certificate;
  r.requestID = platform::randomUUID();
  r.issuedAtMilliseconds = issued;
  r.expiresAtMilliseconds = issued + lifetime;
  r.nonce = platform::randomBytes(32);
  signRequest(r, o);
  return r;
}

// A service identity from a fresh key pair.
inline serviceDeletionSigningIdentity newIdentity() {
  auto key = platform::generateEd25519KeyPair().value();
  serviceDeletionSigningIdentity id;
  id.privateKey = key.seed;
  // privateKey is the seed followed by the public key, the same layout newServiceInfoSigner
  // stores.
  id.privateKey.insert(id.privateKey.end(), key.publicKey.begin(), key.publicKey.end());
  id.publicKey = key.publicKey;
  id.serviceID = platform::encodeHex(platform::sha256(key.publicKey));
  return id;
}

}  // namespace service::deletionTesting
