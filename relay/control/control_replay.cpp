/*
 * Derives the two digests that replay records are keyed and compared by: one over account, device
 * and nonce, and one over the whole signing payload.
 */
#include "relay/control/control_replay.hpp"

#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace control {

std::string controlReplayKey(const controlRequest& request) {
  std::string material;
  // Lower-casing the device ID gives case variants of one device the same key.
  const std::string device = lowerIdentifier(request.deviceCertificate.claims.deviceID);
  material.reserve(request.account.accountID.size() + device.size() + 2 + request.nonce.size());
  material += request.account.accountID;
  // The zero bytes stop a character from counting as the end of the account and also as the start
  // of the device.
  material += '\0';
  material += device;
  material += '\0';
  material += platform::asText(request.nonce);
  return platform::encodeHex(platform::sha256(platform::asBytes(material)));
}

std::string controlRequestFingerprint(const controlRequest& request) {
  // Any change to what the request signs changes this digest.
  return platform::encodeHex(platform::sha256(platform::asBytes(controlRequestSigningPayload(request))));
}

}  // namespace control
