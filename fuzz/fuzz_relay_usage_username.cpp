// Feeds arbitrary text to the three relay usage username parsers. Whatever
// they accept must hold their rules: a lower-case UUID, a usage key, limits
// above 0 with session seconds at most 28800, taken from exactly six fields.
#include <algorithm>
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
  return 0;
}
