// Feeds arbitrary text to the relay access-token check, twice: as a token,
// and as the claims JSON of a token whose MAC is right (so the payload rules
// are reached, not only the MAC). Bad input must end in an error value;
// whatever verifies must hold the checked claims and sign back to a token
// that verifies to the same claims.
#include <cstdlib>
#include <string>

#include "relay/control/control_protocol.hpp"
#include "relay/platform/crypto.hpp"
#include "relay/platform/encoding.hpp"
#include "relay/relayplane/relay_access_token.hpp"

namespace {

// The seed tokens are signed under this secret: bytes 0..31.
const platform::bytes& tokenKey() {
  static const platform::bytes key = [] {
    platform::bytes secret(32);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
    return relayplane::relayAccessTokenKey(secret);
  }();
  return key;
}

constexpr std::uint64_t nowMilliseconds = 1700000000000;

void check(std::string_view token) {
  auto claims = relayplane::verifyRelayAccessToken(tokenKey(), token, nowMilliseconds);
  if (!claims) {
    if (claims.error().text().empty()) std::abort();
    return;
  }
  if (claims->version != relayplane::relayCredentialClaimsVersion || !control::isUUID(claims->allocationID) ||
      nowMilliseconds >= claims->expiresAtMilliseconds ||
      !relayplane::validRelayAllocationLimits({claims->maximumBitrateBitsPerSecond, claims->maximumSessionSeconds,
                                               claims->maximumPacketsPerSecond}))
    std::abort();
  auto resigned = relayplane::signRelayAccessToken(tokenKey(), *claims);
  if (!resigned) std::abort();
  auto again = relayplane::verifyRelayAccessToken(tokenKey(), *resigned, nowMilliseconds);
  if (!again || !(*again == *claims)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  std::string payload = platform::encodeBase64URL(platform::byteView(data, size));
  const auto mac = platform::hmacSha256(tokenKey(), platform::asBytes(payload));
  check(payload + "." + platform::encodeBase64URL(mac));
  return 0;
}
