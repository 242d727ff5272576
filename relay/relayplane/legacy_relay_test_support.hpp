// Accounts, devices and signed coordinator lines for the legacy relay's
// tests, built with the platform's Ed25519 and the canonical claims.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "relay/control/control_membership.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/platform/json.hpp"
#include "relay/relayplane/legacy_relay_protocol.hpp"

namespace relayplane::legacyTest {

// 2023-11-14T22:13:20Z, a fixed clock for the checks.
inline constexpr std::uint64_t fixedNow = 1700000000000;

// An account key pair and its profile; newAccount derives the account id as the hex SHA-256 of the
// public key, so each new key pair gives a fresh id.
struct testAccount {
  platform::ed25519KeyPair key;
  control::accountProfile profile;
};

inline testAccount newAccount() {
  testAccount a{*platform::generateEd25519KeyPair(), {}};
  a.profile.version = 1;
  a.profile.signingPublicKey = a.key.publicKey;
  a.profile.accountID = platform::encodeHex(platform::sha256(a.key.publicKey));
  a.profile.createdAtMilliseconds = fixedNow;
  a.profile.registrationState = "registered";
  return a;
}

// A device of one account: its own key pair and a membership certificate signed by the account
// key. It keeps a pointer to the account, so the testAccount must outlive it.
struct testDevice {
  const testAccount* account = nullptr;
  platform::ed25519KeyPair key;
  control::membershipCertificate certificate;
  // A reference into the certificate, valid only while the device lives.
  const std::string& id() const { return certificate.claims.deviceID; }
};

inline testDevice newDevice(const testAccount& account, std::vector<std::string> capabilities, std::string name,
                            std::string deviceID = platform::randomUUID()) {
  testDevice d{&account, *platform::generateEd25519KeyPair(), {}};
  auto& c = d.certificate.claims;
  c.version = 1;
  c.accountID = account.profile.accountID;
  c.deviceID = std::move(deviceID);
  c.deviceName = std::move(name);
  c.deviceSigningPublicKey = d.key.publicKey;
  c.capabilities = std::move(capabilities);
  // One second before fixedNow, so at the tests' clock the certificate's issue time already lies
  // in the past.
  c.issuedAtMilliseconds = fixedNow - 1000;
  c.serialNumber = platform::randomUUID();
  // The account key signs the canonical claims text, so a claims field changed after this line no
  // longer matches the signature.
  d.certificate.accountSignature =
      *platform::ed25519Sign(account.key.seed, platform::asBytes(control::canonicalMembershipClaims(c)));
  return d;
}

// A request signed by `device`; `signText` is the text signed when given.
inline authenticationRequest signedRequest(const testDevice& device, std::string role, std::string hostDeviceID,
                                           std::string channel, std::uint64_t issuedAt = fixedNow) {
  authenticationRequest r;
  r.version = 1;
  r.role = std::move(role);
  // The profile comes through the device's account pointer, so the request names the account that
  // signed the certificate.
  r.account = device.account->profile;
  r.deviceCertificate = device.certificate;
  r.hostDeviceID = std::move(hostDeviceID);
  r.channel = std::move(channel);
  r.issuedAtMilliseconds = issuedAt;
  // 32 fresh random bytes per request, so two requests with the same fields still differ.
  r.nonce = platform::randomBytes(32);
  // Signed over legacySigningText once every field is set; a test that edits a field afterwards
  // must call resign.
  r.signature = *platform::ed25519Sign(device.key.seed, platform::asBytes(legacySigningText(r)));
  return r;
}

inline void resign(authenticationRequest& r, const testDevice& device) {
  // Uses the given device's key, which need not be the device that built the request.
  r.signature = *platform::ed25519Sign(device.key.seed, platform::asBytes(legacySigningText(r)));
}

// The request as a device writes it on the wire, newline included.
inline std::string requestLine(const authenticationRequest& r) { return platform::json::encodeLine(r); }

}  // namespace relayplane::legacyTest
