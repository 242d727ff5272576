/*
 * Checks both replay digests against their definitions and the equalities that follow from them.
 * The key depends only on the account, the case-folded device and the nonce, with separators
 * between them. The fingerprint follows the signing payload, so a case change to a signed
 * identifier leaves it unchanged while a new exchange ID alters it.
 */
#include "relay/control/control_replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "relay/control/control_store_test_support.hpp"

namespace control {
namespace {

using namespace testSupport;

// Upper-cases byte by byte with ::toupper, to build case variants of identifiers.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

TEST(ControlReplayKey, DigestsAccountDeviceAndNonceWithSeparators) {
  testDevice d = newController(newTestAccount());
  auto r = leaseRequest(d, "leaseUpsert", baseTime);
  std::string material = d.accountID();
  material += '\0';
  material += lowerIdentifier(d.deviceID());
  material += '\0';
  // The nonce is appended as raw bytes, not hex, just as controlReplayKey appends it through
  // asText.
  material.append(r.nonce.begin(), r.nonce.end());
  EXPECT_EQ(controlReplayKey(r), platform::encodeHex(platform::sha256(platform::asBytes(material))));
}

TEST(ControlReplayKey, OneNonceOfOneDeviceOfOneAccountGivesOneKey) {
  testAccount account = newTestAccount();
  testDevice d = newController(account);
  const auto base = leaseRequest(d, "leaseUpsert", baseTime);
  const std::string key = controlReplayKey(base);

  auto otherBody = base;  // the key ignores everything but account, device and nonce
  otherBody.operation = "fetchDescriptions";
  otherBody.payload = platform::toBytes("x");
  EXPECT_EQ(controlReplayKey(otherBody), key);

  auto upperDevice = base;
  upperDevice.deviceCertificate.claims.deviceID = upper(d.deviceID());
  // Only the case differs, and the key lower-cases the device ID, so the key is unchanged.
  EXPECT_EQ(controlReplayKey(upperDevice), key);

  auto otherNonce = base;
  // Flipping one bit of byte 31 of the nonce is enough to give a different key.
  otherNonce.nonce[31] ^= 1;
  EXPECT_NE(controlReplayKey(otherNonce), key);

  auto otherDevice = base;
  otherDevice.deviceCertificate.claims.deviceID = platform::randomUUID();
  EXPECT_NE(controlReplayKey(otherDevice), key);

  // The separators keep (account, device) pairs apart that concatenate alike.
  auto shifted = base;
  shifted.account.accountID = base.account.accountID + "a";
  shifted.deviceCertificate.claims.deviceID = lowerIdentifier(d.deviceID()).substr(1);
  // Without the zero bytes, both requests would hash the account + "a" + the device ID minus its
  // first character; the separator falls after the "a" in one and before it in the other.
  auto unshifted = base;
  unshifted.deviceCertificate.claims.deviceID = "a" + lowerIdentifier(d.deviceID()).substr(1);
  EXPECT_NE(controlReplayKey(shifted), controlReplayKey(unshifted));
}

TEST(ControlRequestFingerprint, IsTheDigestOfTheSigningPayload) {
  testDevice d = newController(newTestAccount());
  auto r = fetchRequest(d, d.deviceID(), baseTime);
  EXPECT_EQ(controlRequestFingerprint(r),
            platform::encodeHex(platform::sha256(platform::asBytes(controlRequestSigningPayload(r)))));
  auto sameSigned = r;  // identifiers sign lower-cased, so case does not change the request
  sameSigned.recipientDeviceID = upper(r.recipientDeviceID);
  EXPECT_EQ(controlRequestFingerprint(sameSigned), controlRequestFingerprint(r));
  auto other = r;
  // The exchange ID is part of the signing payload, so a new one gives another fingerprint.
  other.exchangeID = platform::randomUUID();
  EXPECT_NE(controlRequestFingerprint(other), controlRequestFingerprint(r));
}

}  // namespace
}  // namespace control
