// The TURN credential checks over a table: the shape of 2, 3 and 6 fields,
// a bad UUID, usage key, limits or expiry, and freshness around now and
// now + 900 s.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "relay/relayplane/relay_usage_username.hpp"

namespace relayplane {
namespace {

// The lower-case UUID is what every accepted case returns; uuidUpper is the same UUID in capitals
// and must come back as uuidLower.
const std::string uuidLower = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string uuidUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Sixty-four lower-case 'a' characters are accepted as a usage key; one character shorter, or
// "xyz", makes a three- or six-field username malformed.
const std::string key(64, 'a');
// Limits of bitrate 1000, 60 session seconds and 5 packets a second are all above 0 and within
// 28800 seconds, so a six-field username carries them.
const std::string limits = ":1000:60:5";
constexpr std::int64_t nowSeconds = 1'760'000'000;
// The 400 ms must be dropped rather than rounded up: with now counted as nowSeconds + 1, the "1 s
// ahead" expiry would equal now and no longer be fresh.
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(nowSeconds)) +
                 std::chrono::milliseconds(400);  // a fraction of a second is dropped

// Renders an expiry as the decimal text of field 1.
std::string at(std::int64_t expiry) { return std::to_string(expiry); }

TEST(TURNCredentialUsername, PartsFollowTheShapeRules) {
  struct testCase {
    std::string name;
    std::string username;
    std::optional<turnCredentialUsernameParts> parts;
  };
  // The expiry is prepended to this, so "empty expiry" passes id alone and leaves field 1 empty.
  const std::string id = ":" + uuidLower;
  // The expiry bounds are traced at both ends: INT64_MAX (9223372036854775807) is accepted and one
  // more is refused, "+5" is accepted while " 5", "5x", "0" and "-5" are refused.
  const testCase cases[] = {
      {"two fields", "1700000000" + id, turnCredentialUsernameParts{uuidLower, 1700000000}},
      {"three fields", "1700000000" + id + ":" + key, turnCredentialUsernameParts{uuidLower, 1700000000}},
      {"six fields", "1700000000" + id + ":" + key + limits, turnCredentialUsernameParts{uuidLower, 1700000000}},
      {"upper-case UUID is lower-cased", "5:" + uuidUpper, turnCredentialUsernameParts{uuidLower, 5}},
      {"plus sign on the expiry", "+5" + id, turnCredentialUsernameParts{uuidLower, 5}},
      {"largest expiry", "9223372036854775807" + id, turnCredentialUsernameParts{uuidLower, INT64_MAX}},
      {"one field", uuidLower, std::nullopt},
      {"four fields", "5" + id + ":" + key + ":1000", std::nullopt},
      {"five fields", "5" + id + ":" + key + ":1000:60", std::nullopt},
      {"seven fields", "5" + id + ":" + key + limits + ":1", std::nullopt},
      {"bad UUID", "5:0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"bad usage key, three fields", "5" + id + ":" + key.substr(1), std::nullopt},
      {"bad usage key, six fields", "5" + id + ":xyz" + limits, std::nullopt},
      {"bitrate 0", "5" + id + ":" + key + ":0:60:5", std::nullopt},
      {"session seconds above 28800", "5" + id + ":" + key + ":1000:28801:5", std::nullopt},
      {"expiry 0", "0" + id, std::nullopt},
      {"negative expiry", "-5" + id, std::nullopt},
      {"expiry above 64 bits", "9223372036854775808" + id, std::nullopt},
      {"empty expiry", id, std::nullopt},
      {"expiry not decimal", "5x" + id, std::nullopt},
      {"expiry with a blank", " 5" + id, std::nullopt},
  };
  // Optional equality checks presence first, then both fields through the defaulted operator==.
  for (const auto& c : cases) EXPECT_EQ(parseTURNCredentialUsernameParts(c.username), c.parts) << c.name;
}

TEST(TURNCredentialUsername, FreshOnlyBetweenNowAndNinehundredSecondsAhead) {
  struct testCase {
    std::string name;
    std::string username;
    bool fresh;
  };
  const std::string id = ":" + uuidLower;
  // Fresh means now < expiry <= now + 900: nowSeconds + 900 passes, + 901 and nowSeconds itself
  // fail, and INT64_MAX lies far beyond the window, so it must fail too.
  const testCase cases[] = {
      {"1 s ahead", at(nowSeconds + 1) + id, true},
      {"900 s ahead", at(nowSeconds + 900) + id + ":" + key + limits, true},
      {"901 s ahead", at(nowSeconds + 901) + id, false},
      {"expiry is now", at(nowSeconds) + id, false},
      {"expiry has passed", at(nowSeconds - 1) + id, false},
      {"far future does not wrap", "9223372036854775807" + id, false},
      {"fresh but malformed", at(nowSeconds + 60) + ":not-a-uuid", false},
  };
  for (const auto& c : cases) {
    const auto got = parseTURNCredentialUsername(c.username, now);
    EXPECT_EQ(got.has_value(), c.fresh) << c.name;
    // A fresh credential yields its lower-cased allocation UUID.
    if (got) EXPECT_EQ(*got, uuidLower) << c.name;
  }
}

}  // namespace
}  // namespace relayplane
