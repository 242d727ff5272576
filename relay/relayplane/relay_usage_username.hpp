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

}  // namespace relayplane
