// The TCP-TLS relay's access token: signed claims of one allocation.
//
// "<payload>.<mac>": the payload is the compact JSON of the claims in URL-safe
// base64 without padding, the MAC HMAC-SHA256 of the payload text under the
// access-token key, URL-safe base64 without padding. The encoding is
// deterministic, so the same claims always give the same token.
//
// Plain C++ without coroutines: tokens are outside input of the data plane,
// and the fuzz build (clang) compiles this file. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/control/control_response.hpp"
#include "relay/platform/bytes.hpp"
#include "relay/platform/error.hpp"
#include "relay/platform/json.hpp"

namespace relayplane {

inline constexpr std::uint32_t relayAllocationMaximumSessionSeconds = 28800;
inline constexpr std::uint16_t relayCredentialClaimsVersion = 1;

// Bitrate above 0, session seconds 1..28800, packet rate above 0: the one
// test wherever limits are accepted.
bool validRelayAllocationLimits(const control::relayAllocationLimits& limits);

// The signed content of a TCP-TLS access token; every key always written.
struct relayCredentialClaims {
  std::uint16_t version = 0;
  std::string allocationID;
  std::string accountID;
  std::string controllerDeviceID;
  std::string hostDeviceID;
  std::string exchangeID;
  std::uint64_t expiresAtMilliseconds = 0;
  std::uint64_t maximumBitrateBitsPerSecond = 0;
  std::uint32_t maximumSessionSeconds = 0;
  std::uint32_t maximumPacketsPerSecond = 0;

  friend bool operator==(const relayCredentialClaims&, const relayCredentialClaims&) = default;
};
constexpr auto jsonFields(const relayCredentialClaims*) {
  using namespace platform::json;
  using c = relayCredentialClaims;
  return std::tuple{field("version", &c::version),
                    field("allocationID", &c::allocationID),
                    field("accountID", &c::accountID),
                    field("controllerDeviceID", &c::controllerDeviceID),
                    field("hostDeviceID", &c::hostDeviceID),
                    field("exchangeID", &c::exchangeID),
                    field("expiresAtMilliseconds", &c::expiresAtMilliseconds),
                    field("maximumBitrateBitsPerSecond", &c::maximumBitrateBitsPerSecond),
                    field("maximumSessionSeconds", &c::maximumSessionSeconds),
                    field("maximumPacketsPerSecond", &c::maximumPacketsPerSecond)};
}

// The 32-byte access-token key: HMAC-SHA256 of a fixed 29-byte label under
// the TURN shared secret.
platform::bytes relayAccessTokenKey(platform::byteView turnSharedSecret);

// The token of `claims` under `key`.
platform::result<std::string> signRelayAccessToken(platform::byteView key, const relayCredentialClaims& claims);

// Checks a token at `nowMilliseconds` (Unix). Errors, in the order checked:
// "invalid relay credential" (not two "."-separated parts), "invalid relay
// credential signature", "invalid relay credential payload", "expired or
// invalid relay credential". The claims come back as they stand in the token.
platform::result<relayCredentialClaims> verifyRelayAccessToken(platform::byteView key, std::string_view token,
                                                               std::uint64_t nowMilliseconds);

}  // namespace relayplane
