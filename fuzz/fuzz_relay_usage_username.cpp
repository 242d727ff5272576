// Feeds arbitrary text to the relay usage username parsers and the TURN
// credential checks. Whatever they accept must hold their rules: a
// lower-case UUID, a usage key, limits above 0 with session seconds at most
// 28800, taken from exactly six fields; a credential of 2, 3 or 6 fields
// whose parts agree with the field parsers, with an expiry above 0, fresh
// only when it lies within 900 s after now.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/control/control_protocol.hpp"
#include "relay/relayplane/relay_usage_username.hpp"
#include "relay/usage/usage_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view username(reinterpret_cast<const char*>(data), size);
  const auto id = relayplane::turnUsernameAllocationID(username);
  if (id && (!control::isUUID(*id) || control::lowerIdentifier(*id) != *id)) std::abort();
  const auto key = relayplane::turnUsernameAccountKey(username);
  if (key && !usage::validUsageKey(*key)) std::abort();
  if (const auto limits = relayplane::turnUsernameLimits(username)) {
    if (limits->maximumBitrateBitsPerSecond == 0 || limits->maximumSessionSeconds == 0 ||
        limits->maximumSessionSeconds > 28800 || limits->maximumPacketsPerSecond == 0)
      std::abort();
    if (std::count(username.begin(), username.end(), ':') != 5) std::abort();  // exactly six fields
  }
  const auto fields = std::count(username.begin(), username.end(), ':') + 1;
  const auto parts = relayplane::parseTURNCredentialUsernameParts(username);
  if (parts) {
    if (fields != 2 && fields != 3 && fields != 6) std::abort();
    if (!id || *id != parts->allocationID || parts->expiresAt <= 0) std::abort();
    if (fields >= 3 && !key) std::abort();
    if (fields == 6 && !relayplane::turnUsernameLimits(username)) std::abort();
  }
  constexpr std::int64_t nowSeconds = 1'760'000'000;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds));
  if (const auto fresh = relayplane::parseTURNCredentialUsername(username, now)) {
    if (!parts || *fresh != parts->allocationID) std::abort();
    if (parts->expiresAt <= nowSeconds || parts->expiresAt > nowSeconds + 900) std::abort();
  } else if (parts && parts->expiresAt > nowSeconds && parts->expiresAt <= nowSeconds + 900) {
    std::abort();
  }
  return 0;
}
