// The customer API's pure pieces: e-mail and text rules, signing bytes,
// query and cookie reading, and the replay cache's sweep.
#include "relay/management/zellquarry_customer_codec.hpp"

#include <gtest/gtest.h>

#include "relay/platform/encoding.hpp"

namespace management {
namespace {

// Rows cover accepted ASCII and UTF-8 atext, RFC 5322 forms that are not a bare mailbox, and a
// no-break space that the non-ASCII rule excludes.
TEST(managementEmail, acceptsBareAddressesOnly) {
  struct row {
    std::string text;
    bool ok;
  } rows[] = {
      {"ada@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"jos\xc3\xa9@exa\xc3\xb1o.es", true},       // UTF-8 letters
      {"\xe7\x94\xa8\xe6\x88\xb7@\xe4\xbe\x8b\xe5\xad\x90.cn", true},
      {"ada@localhost", true},
      {"Ada <ada@example.com>", false},
      {"<ada@example.com>", false},
      {"ada@example.com (Ada)", false},
      {"\"ada\"@example.com", false},
      {"ada@[127.0.0.1]", false},                  // domain literals refused
      {" ada@example.com", false},
      {"ada @example.com", false},
      {"ada@example.com\n", false},
      {"ada\xc2\xa0@example.com", false},          // no-break space
      {"ada..b@example.com", false},
      {".ada@example.com", false},
      {"ada.@example.com", false},
      {"ada@example..com", false},
      {"ada@example.com.", false},
      {"ada@", false},
      {"@example.com", false},
      {"ada@b@example.com", false},
      {"ada", false},
      {"", false},
      {"a\xff@example.com", false},                // invalid UTF-8
      {"a\x01@example.com", false},
  };
  for (const auto& r : rows) EXPECT_EQ(validManagementEmail(r.text), r.ok) << r.text;
  // 64 + 1 + 185 + 3 gives 253 bytes; one more reaches the 254-byte bound and passes, two more
  // exceed it.
  const std::string local(64, 'a');
  const std::string at254 = local + "@" + std::string(185, 'b') + ".cc";
  ASSERT_EQ(at254.size(), 253u);
  EXPECT_TRUE(validManagementEmail(at254 + "c"));
  EXPECT_FALSE(validManagementEmail(at254 + "cc"));
}

TEST(managementText, boundsTrimmedBelowAndRawAbove) {
  EXPECT_TRUE(managementText("a", 1, 1));
  // Three spaces trim to nothing, so they fail a minimum of 1 but pass a minimum of 0.
  EXPECT_FALSE(managementText("   ", 1, 80));
  EXPECT_TRUE(managementText("   ", 0, 80));
  EXPECT_TRUE(managementText(" a ", 1, 3));
  // The raw length 3 exceeds a maximum of 2 though the trimmed length is 1.
  EXPECT_FALSE(managementText(" a ", 1, 2));
  EXPECT_FALSE(managementText(std::string_view("a\0b", 3), 1, 80));
  // A lead byte with no continuation byte is invalid UTF-8.
  EXPECT_FALSE(managementText("a\xc3", 1, 80));
  // One character of two bytes: both bounds count bytes.
  EXPECT_TRUE(managementText("\xc3\xa9", 2, 2));
}

TEST(managementSigningBytes, sevenLinesWithTheDeviceLowerCased) {
  managementRequest r;
  r.audience = "AUD";
  r.account.accountID = "Acc";
  r.deviceCertificate.claims.deviceID = "ABCDEF00-0000-4000-8000-00000000000A";
  r.issuedAt = 1767225600123;
  r.nonce = platform::bytes{0xff, 0xfe};
  r.payload = platform::bytes{'{', '}'};
  // The device line is lower-cased, 0xff 0xfe and "{}" appear as padded base64, and no newline
  // follows the last line.
  EXPECT_EQ(managementSigningBytes(r),
            "ZellQuarry Customer v1\nAUD\nAcc\nabcdef00-0000-4000-8000-00000000000a\n1767225600123\n//4=\ne30=");
  EXPECT_EQ(managementNonceKey(r), "Acc://4=");
}

TEST(managementPayload, requestIDAndOffsetAreChecked) {
  auto decode = [](std::string text) { return decodeManagementPayload(platform::asBytes(text)); };
  const std::string id = "\"requestID\":\"00000000-0000-4000-8000-000000000001\"";
  EXPECT_TRUE(decode("{\"operation\":\"tickets\"," + id + "}"));
  // 100000 is inside the bound; 100001 and -1 fail the range check, a missing requestID fails the
  // UUID check, and an unknown field or trailing text fails the strict decode.
  EXPECT_TRUE(decode("{" + id + ",\"offset\":100000}"));
  EXPECT_FALSE(decode("{" + id + ",\"offset\":100001}"));
  EXPECT_FALSE(decode("{" + id + ",\"offset\":-1}"));
  EXPECT_FALSE(decode("{\"operation\":\"tickets\"}"));
  EXPECT_FALSE(decode("{" + id + ",\"unknown\":1}"));
  EXPECT_FALSE(decode("{" + id + "} x"));
}

TEST(managementQuery, offsetsCountAsZeroUnlessDecimalIntegers) {
  struct row {
    std::string text;
    std::optional<std::int64_t> value;
  } rows[] = {{"", 0},        {"abc", 0},          {"1.5", 0},        {"1e3", 0},          {"0x10", 0},
              {"7", 7},       {"+7", 7},           {"007", 7},        {"100000", 100000},  {"-0", 0},
              {"-1", std::nullopt}, {"100001", std::nullopt}, {"99999999999999999999999", std::nullopt},
              {"-", 0},       {" 5", 0}};
  // "-" and " 5" count as 0 as non-decimal text; 23 nines are refused by length before any
  // arithmetic.
  for (const auto& r : rows) EXPECT_EQ(managementOffset(r.text), r.value) << r.text;
}

TEST(managementQuery, theFirstCookieOfTheNameWins) {
  const std::string name = "__Host-zellquarry-admin";
  // The first match wins within a line and, in the next call, across lines.
  EXPECT_EQ(managementCookie({"a=1; __Host-zellquarry-admin=tok; __Host-zellquarry-admin=later"}, name), "tok");
  EXPECT_EQ(managementCookie({"x=1", "__Host-zellquarry-admin=second-line"}, name), "second-line");
  // Names compare case-sensitively, a pair without '=' is no match, quotes are stripped, and an
  // empty value gives an empty string, not no value.
  EXPECT_EQ(managementCookie({"__host-zellquarry-admin=case"}, name), std::nullopt);
  EXPECT_EQ(managementCookie({"__Host-zellquarry-admin"}, name), std::nullopt);
  EXPECT_EQ(managementCookie({"__Host-zellquarry-admin=\"q\""}, name), "q");
  EXPECT_EQ(managementCookie({}, name), std::nullopt);
  EXPECT_EQ(managementCookie({"__Host-zellquarry-admin="}, name), "");
}

TEST(customerReplayCache, entriesLiveThreeHundredSecondsAndTheCapIsFirm) {
  customerReplayCache cache;
  EXPECT_EQ(cache.admit("a", 1000), customerReplayCache::outcome::accepted);
  // Stored at 1000, "a" expires at 301000, so one millisecond earlier it is still live.
  EXPECT_EQ(cache.admit("a", 1000 + 299999), customerReplayCache::outcome::replayed);
  // Expiry not after now is gone.
  EXPECT_EQ(cache.admit("a", 1000 + 300000), customerReplayCache::outcome::accepted);
  // k1 to k9999 at 400001 to 409999, plus "a", make exactly 10000 entries, expiring at 700001 to
  // 709999.
  for (int i = 1; i < 10000; ++i) ASSERT_EQ(cache.admit("k" + std::to_string(i), 400000 + i), customerReplayCache::outcome::accepted);
  EXPECT_EQ(cache.size(), 10000u);
  EXPECT_EQ(cache.admit("new", 400000 + 10000), customerReplayCache::outcome::full);
  // A known key reads as replayed even while the cache is full.
  EXPECT_EQ(cache.admit("k5", 400000 + 10000), customerReplayCache::outcome::replayed);
  // Once the oldest entries expire there is room again, and only they went.
  EXPECT_EQ(cache.admit("new", 301000 + 300000), customerReplayCache::outcome::accepted);
  // At 601000 only "a" had expired, so one entry left and "new" took its place.
  EXPECT_EQ(cache.size(), 10000u);
  // At 701000 the keys k1 to k1000, with expiry 700000 + i at or below 701000, are swept, so k1 is
  // fresh again; k9999 expires at 709999 and is still live.
  EXPECT_EQ(cache.admit("k1", 701000), customerReplayCache::outcome::accepted);
  EXPECT_EQ(cache.admit("k9999", 701000), customerReplayCache::outcome::replayed);
}

}  // namespace
}  // namespace management
