/*
 * Derives the access-token key from the TURN shared secret, signs claims into a "<payload>.<mac>"
 * token and verifies such tokens. Signing encodes the claims as JSON, base64url-encodes that text
 * and appends a base64url HMAC-SHA256 of the encoded text. Verification checks the token's shape,
 * then the MAC, and only then decodes the payload and validates the claims, ending with the same
 * limits check used wherever limits are accepted.
 */
#include "relay/relayplane/relay_access_token.hpp"

#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"

namespace relayplane {

using platform::makeError;
using platform::result;

namespace {

// Domain tag of the access-token key, so the TURN secret itself never keys
// two different MACs. Every node that verifies tokens must use the same text.
constexpr std::string_view accessTokenLabel = "VeltHarrowRelayAccessToken/v1";
// Pins the label at 29 bytes, as the header describes; any change to the text changes every
// derived key.
static_assert(accessTokenLabel.size() == 29);

// A token's claims are a few hundred bytes; anything far larger is not ours.
constexpr std::size_t claimsMaximumBytes = 8192;

}  // namespace

bool validRelayAllocationLimits(const control::relayAllocationLimits& limits) {
  // Example: limits {1000000, 3600, 1000} pass; a session of 0 or 28801 seconds, or a zero bitrate
  // or packet rate, fails.
  return limits.maximumBitrateBitsPerSecond > 0 && limits.maximumSessionSeconds >= 1 &&
         limits.maximumSessionSeconds <= relayAllocationMaximumSessionSeconds &&
         limits.maximumPacketsPerSecond > 0;
}

platform::bytes relayAccessTokenKey(platform::byteView turnSharedSecret) {
  const auto key = platform::hmacSha256(turnSharedSecret, platform::asBytes(accessTokenLabel));
  // Copies the fixed-size MAC into an owned byte buffer.
  return platform::bytes(key.begin(), key.end());
}

result<std::string> signRelayAccessToken(platform::byteView key, const relayCredentialClaims& claims) {
  const std::string json = platform::json::encode(claims);
  std::string token = platform::encodeBase64URL(platform::asBytes(json));
  // The MAC covers the base64url text rather than the raw JSON, so a verifier can check it before
  // decoding anything.
  const auto mac = platform::hmacSha256(key, platform::asBytes(token));
  token += '.';
  token += platform::encodeBase64URL(mac);
  return token;
}

result<relayCredentialClaims> verifyRelayAccessToken(platform::byteView key, std::string_view token,
                                                     std::uint64_t nowMilliseconds) {
  const std::size_t dot = token.find('.');
  // Exactly one dot is required: "a.b.c" and a token with no dot both fail here.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos)
    return makeError("invalid relay credential");
  const std::string_view payloadPart = token.substr(0, dot);
  const std::string_view macPart = token.substr(dot + 1);

  auto mac = platform::decodeBase64URL(macPart);
  if (!mac) return makeError("invalid relay credential signature");
  const auto expected = platform::hmacSha256(key, platform::asBytes(payloadPart));
  // The MAC is checked before the payload is decoded, so payload bytes without a valid MAC never
  // reach the JSON parser.
  if (!platform::constantTimeEqual(*mac, expected)) return makeError("invalid relay credential signature");

  auto payload = platform::decodeBase64URL(payloadPart);
  if (!payload) return makeError("invalid relay credential payload");

  const auto invalid = [] { return makeError("expired or invalid relay credential"); };
  // At most 8192 bytes of JSON are parsed; unknown fields are accepted, so only the listed claims
  // are checked.
  auto claims = platform::json::decode<relayCredentialClaims>(platform::asText(*payload), claimsMaximumBytes,
                                                              {.allowUnknownFields = true});
  if (!claims) return invalid();
  if (claims->version != relayCredentialClaimsVersion || !control::isUUID(claims->allocationID) ||
      !control::isUUID(claims->controllerDeviceID) || !control::isUUID(claims->hostDeviceID) ||
      !control::isUUID(claims->exchangeID))
    return invalid();
  // Expiry is exclusive: a token expiring at t is already rejected when now equals t.
  if (nowMilliseconds >= claims->expiresAtMilliseconds) return invalid();
  // Rebuilds the limits from the claims, in the order bitrate, session seconds, packet rate, so a
  // token passes the same range check as any allocation.
  const control::relayAllocationLimits limits{claims->maximumBitrateBitsPerSecond,
                                              claims->maximumSessionSeconds, claims->maximumPacketsPerSecond};
  if (!validRelayAllocationLimits(limits)) return invalid();
  return std::move(*claims);
}

}  // namespace relayplane
