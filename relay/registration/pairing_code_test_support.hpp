// Signed code and alias publications for the pairing code tests. Only
// *_test.cpp files include this header.
#pragma once

#include <string>

#include "relay/platform/crypto.hpp"
#include "relay/registration/pairing_code.hpp"
#include "relay/registration/pairing_rendezvous_store_test_support.hpp"

namespace registration::testing {

// The default alias target, which the front accepts in the HTTP alias test.
inline const std::string testLocator = "7K3QZ-M9XDR-0PW4T-HC2NB-S8VYJW";

// 32 bytes all equal to 0x80 + n, e.g. n=5 gives 0x85 repeated, so each n from 0 to 127 has its
// own hash.
inline bytes testLookupHash(unsigned n) { return bytes(32, static_cast<std::uint8_t>(0x80 + n)); }

// `binding` names the lease (request ID, expiry); the publication is signed
// by `host` over `challenge`.
inline pairingCodePublication codePublication(const pairingRendezvousStore& store, const testHost& host,
                                              const pairingRendezvousBinding& binding, byteView challenge,
                                              bytes lookupHash, std::size_t sealedSize = 28) {
  // Fields come from the store and the lease's binding so the publication matches that lease; the
  // signature is made last, over the payload of every field set before it.
  pairingCodePublication p;
  p.version = 1;
  p.serviceID = store.serviceID();
  p.serviceEpoch = store.serviceEpoch();
  p.requestID = binding.requestID;
  p.lookupHash = std::move(lookupHash);
  // Every sealed byte is 0x5e so tests can compare a resolved invitation with bytes(size, 0x5e).
  p.sealedInvitation = bytes(sealedSize, 0x5e);
  p.expiresAtMilliseconds = binding.expiresAtMilliseconds;
  p.challenge.assign(challenge.begin(), challenge.end());
  p.signature = *platform::ed25519Sign(host.seed, platform::asBytes(pairingCodePublicationPayload(p)));
  return p;
}

// Re-signs after a test has changed a field, so the field itself, not a stale signature, decides
// the outcome.
inline void resign(pairingCodePublication& p, const testHost& host) {
  p.signature = *platform::ed25519Sign(host.seed, platform::asBytes(pairingCodePublicationPayload(p)));
}

inline pairingCodeResolutionRequest codeRequest(const pairingRendezvousStore& store, byteView challenge,
                                                bytes lookupHash) {
  // The request is unsigned: the service ID, epoch, connection challenge and lookup hash are all
  // it carries.
  pairingCodeResolutionRequest r;
  r.version = 1;
  r.serviceID = store.serviceID();
  r.serviceEpoch = store.serviceEpoch();
  r.lookupHash = std::move(lookupHash);
  r.challenge.assign(challenge.begin(), challenge.end());
  return r;
}

inline pairingCodeAliasPublication aliasPublication(const pairingRendezvousStore& store, const testHost& host,
                                                    const pairingRendezvousBinding& binding, byteView challenge,
                                                    bytes lookupHash, std::string locator = testLocator) {
  pairingCodeAliasPublication p;
  p.version = 1;
  p.serviceID = store.serviceID();
  p.serviceEpoch = store.serviceEpoch();
  p.requestID = binding.requestID;
  p.lookupHash = std::move(lookupHash);
  p.invitationCode = std::move(locator);
  p.expiresAtMilliseconds = binding.expiresAtMilliseconds;
  p.challenge.assign(challenge.begin(), challenge.end());
  // Signed last, as in codePublication, so the payload covers the locator and every other field.
  p.signature = *platform::ed25519Sign(host.seed, platform::asBytes(pairingCodeAliasPayload(p)));
  return p;
}

inline void resign(pairingCodeAliasPublication& p, const testHost& host) {
  p.signature = *platform::ed25519Sign(host.seed, platform::asBytes(pairingCodeAliasPayload(p)));
}

inline pairingCodeAliasRequest aliasRequest(const pairingRendezvousStore& store, byteView challenge,
                                            std::string code) {
  // An alias request names the short code text where a resolution request names a lookup hash.
  pairingCodeAliasRequest r;
  r.version = 1;
  r.serviceID = store.serviceID();
  r.serviceEpoch = store.serviceEpoch();
  r.code = std::move(code);
  r.challenge.assign(challenge.begin(), challenge.end());
  return r;
}

}  // namespace registration::testing
