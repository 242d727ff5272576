// Builds signed host registrations for a store's epoch, for the rendezvous's
// test files.
#pragma once

#include <string>

#include "relay/platform/crypto.hpp"
#include "relay/registration/pairing_rendezvous_store.hpp"

namespace registration::testing {

// 64 lower-case hex characters, which meets the service-ID rule the store checks.
inline const std::string testServiceID(64, 'a');
inline constexpr std::int64_t testNow = 1767225600000;  // 2026-01-01T00:00:00Z

// An Ed25519 key pair from a 32-byte seed filled with label, so equal labels give the same host
// key.
struct testHost {
  bytes seed;
  bytes publicKey;
  explicit testHost(std::uint8_t label) : seed(32, label) {
    publicKey = platform::ed25519KeyPairFromSeed(seed)->publicKey;
  }
};

// A request ID of the canonical form that differs by `n`.
inline std::string testRequestID(unsigned n) {
  char tail[13];
  // Twelve lower-case hex digits of n + 1; n = 0 gives the tail 000000000001 and n = 26 gives
  // 00000000001b.
  std::snprintf(tail, sizeof tail, "%012x", n + 1);
  return std::string("6f1c2d3e-4a5b-4c6d-8e7f-") + tail;
}

inline bytes testToken(unsigned n) { return bytes(32, static_cast<std::uint8_t>(n + 1)); }

inline pairingRendezvousBinding testBinding(const pairingRendezvousStore& store, const testHost& host,
                                            unsigned n, std::int64_t issued = testNow,
                                            std::int64_t lifetime = 120000) {
  pairingRendezvousBinding b;
  b.version = 1;
  b.serviceID = store.serviceID();
  b.serviceEpoch = store.serviceEpoch();
  b.requestID = testRequestID(n);
  b.hostDeviceID = "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9";
  b.hostSigningPublicKey = host.publicKey;
  b.descriptorDigest = bytes(32, 3);
  b.tlsCertificateFingerprint = bytes(32, 4);
  // The binding carries the SHA-256 of testToken(n), so a claim presenting that token matches.
  auto hash = platform::sha256(testToken(n));
  b.controllerTokenHash = bytes(hash.begin(), hash.end());
  b.issuedAtMilliseconds = static_cast<std::uint64_t>(issued);
  b.expiresAtMilliseconds = static_cast<std::uint64_t>(issued + lifetime);
  return b;
}

inline pairingRendezvousRegistration signRegistration(const pairingRendezvousBinding& b, const testHost& host,
                                                      byteView challenge) {
  pairingRendezvousRegistration r;
  r.binding = b;
  // Signs the store's signing payload over binding and challenge with the seed, so the
  // registration verifies only against that same challenge.
  r.signature = *platform::ed25519Sign(host.seed, platform::asBytes(pairingRendezvousSigningPayload(b, challenge)));
  return r;
}

}  // namespace registration::testing
