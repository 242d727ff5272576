// The relay usage username of a relay allocation's TURN credential: six
// fields joined by ":" (expiry in Unix seconds, allocation UUID, the
// controller account's usage key, maximum bitrate, maximum session seconds,
// maximum packets per second); readers also accept the first two or three
// fields alone. These parsers read network input, so they are plain code
// without allocation beyond their results, and fuzzed. The expiry field is
// never read here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay/control/control_response.hpp"

namespace relayplane {

// The lower-cased allocation UUID of a 2-, 3- or 6-field username.
std::optional<std::string> turnUsernameAllocationID(std::string_view username);
// The usage key of a 3- or 6-field username, as written.
std::optional<std::string> turnUsernameAccountKey(std::string_view username);
// The limits of a 6-field username: bitrate (64 bits), session seconds and
// packets per second (32 bits each), all above 0, session seconds at most
// 28800. Anything else carries no limits.
std::optional<control::relayAllocationLimits> turnUsernameLimits(std::string_view username);

// What the TURN plane reads of a credential before anything else.
struct turnCredentialUsernameParts {
  std::string allocationID;  // lower-cased
  std::int64_t expiresAt = 0;  // Unix seconds, above 0
  bool operator==(const turnCredentialUsernameParts&) const = default;
};
// A TURN credential's shape: 2, 3 or 6 fields, a UUID in field 2, a usage
// key in field 3 (3 or 6 fields), limits accepted by turnUsernameLimits (6
// fields) and a signed 64-bit decimal expiry above 0 in field 1.
std::optional<turnCredentialUsernameParts> parseTURNCredentialUsernameParts(std::string_view username);
// A fresh credential on top: now (Unix seconds) < expiry <= now + 900.
inline constexpr std::int64_t turnCredentialMaximumLeadSeconds = 900;
std::optional<std::string> parseTURNCredentialUsername(std::string_view username,
                                                       std::chrono::system_clock::time_point now);

}  // namespace relayplane
