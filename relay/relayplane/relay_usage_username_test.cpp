// The three relay usage username parsers over a table of usernames: field
// counts 2 to 6 (and 7), letter case of the UUID, field 3 that is no usage
// key, and limits with a 0, more than 28800 session seconds or a value past
// its width, which all mean "no limits".
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/relayplane/relay_usage_username.hpp"

namespace relayplane {
namespace {

const std::string uuidLower = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string uuidUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string key(64, 'a');
// It has the same length as key but uses capitals, so it shows that the usage-key check is case
// sensitive.
const std::string keyUpper(64, 'A');

// The expected result of each of the three parsers; nullopt means that parser yields nothing for
// the username.
struct testCase {
  std::string name;
  std::string username;
  std::optional<std::string> id;
  std::optional<std::string> accountKey;
  std::optional<control::relayAllocationLimits> limits;
};

TEST(RelayUsageUsername, ParsersFollowTheFieldRules) {
  using L = control::relayAllocationLimits;
  // Two fields, expiry and UUID, which the other cases extend.
  const std::string base = "1700000000:" + uuidLower;
  // Only 2, 3 or 6 fields count: 4, 5 and 7 fields make all three parsers yield nothing. Otherwise
  // each field is judged alone, so a bad UUID still gives the key, a bad key still gives the
  // limits, and bad limits keep the UUID and key. The limit bounds tested are 28800 session
  // seconds, 4294967295 packets and 18446744073709551615 bit/s, and a sign, a blank or an empty
  // number is refused.
  const testCase cases[] = {
      {"two fields", base, uuidLower, std::nullopt, std::nullopt},
      {"upper-case UUID is lower-cased", "1700000000:" + uuidUpper, uuidLower, std::nullopt, std::nullopt},
      {"three fields", base + ":" + key, uuidLower, key, std::nullopt},
      {"four fields", base + ":" + key + ":1000", std::nullopt, std::nullopt, std::nullopt},
      {"five fields", base + ":" + key + ":1000:60", std::nullopt, std::nullopt, std::nullopt},
      {"six fields", base + ":" + key + ":1000:60:5", uuidLower, key, L{1000, 60, 5}},
      {"seven fields", base + ":" + key + ":1000:60:5:1", std::nullopt, std::nullopt, std::nullopt},
      {"one field", uuidLower, std::nullopt, std::nullopt, std::nullopt},
      {"field 2 no UUID", "1700000000:not-a-uuid:" + key, std::nullopt, key, std::nullopt},
      {"field 3 upper-case hex is no usage key", base + ":" + keyUpper, uuidLower, std::nullopt, std::nullopt},
      {"field 3 too short", base + ":" + key.substr(1), uuidLower, std::nullopt, std::nullopt},
      {"field 3 not hex, limits still read", base + ":xyz:1000:60:5", uuidLower, std::nullopt, L{1000, 60, 5}},
      {"bitrate 0", base + ":" + key + ":0:60:5", uuidLower, key, std::nullopt},
      {"session seconds 0", base + ":" + key + ":1000:0:5", uuidLower, key, std::nullopt},
      {"packets 0", base + ":" + key + ":1000:60:0", uuidLower, key, std::nullopt},
      {"28800 session seconds", base + ":" + key + ":1000:28800:5", uuidLower, key, L{1000, 28800, 5}},
      {"28801 session seconds", base + ":" + key + ":1000:28801:5", uuidLower, key, std::nullopt},
      {"packets above 32 bits", base + ":" + key + ":1000:60:4294967296", uuidLower, key, std::nullopt},
      {"packets at 32 bits", base + ":" + key + ":1000:60:4294967295", uuidLower, key, L{1000, 60, 4294967295u}},
      {"bitrate at 64 bits", base + ":" + key + ":18446744073709551615:60:5", uuidLower, key,
       L{18446744073709551615ull, 60, 5}},
      {"bitrate above 64 bits", base + ":" + key + ":18446744073709551616:60:5", uuidLower, key, std::nullopt},
      {"signed number", base + ":" + key + ":+1000:60:5", uuidLower, key, std::nullopt},
      {"empty number", base + ":" + key + "::60:5", uuidLower, key, std::nullopt},
      {"blank in a number", base + ":" + key + ":1000 :60:5", uuidLower, key, std::nullopt},
  };
  // Every username goes through all three parsers, so each row pins the independence of the fields
  // as well as each result.
  for (const auto& c : cases) {
    EXPECT_EQ(turnUsernameAllocationID(c.username), c.id) << c.name;
    EXPECT_EQ(turnUsernameAccountKey(c.username), c.accountKey) << c.name;
    EXPECT_EQ(turnUsernameLimits(c.username), c.limits) << c.name;
  }
}

}  // namespace
}  // namespace relayplane
