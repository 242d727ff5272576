/*
 * Exercises the authenticator and the signing helpers it relies on: a fixed MAC vector, the strict
 * timestamp form, per-field rejection, replay refusal across the clock window, table capacity and
 * secret decoding. Helpers sign a timestamp, nonce and body with the shared test secret and place
 * them in headers. Each case changes one field and checks both the verdict and nonceCount.
 * Table-driven cases build a fresh authenticator per row so that nonces cannot carry over between
 * rows.
 */
#include "relay/relayplane/relay_node_events.hpp"

#include <gtest/gtest.h>

#include "relay/platform/encoding.hpp"
#include "relay/service/relay_node_event_records.hpp"

namespace relayplane {
namespace {

using namespace std::chrono_literals;
using timePoint = std::chrono::system_clock::time_point;

// 32 bytes, exactly the minimum that decodeRelayNodeSecret accepts.
const platform::bytes secret(32, 0x42);
// 2025-01-01 12:00:00 UTC.
const timePoint t0 = timePoint(std::chrono::milliseconds(1735732800000));
constexpr std::string_view body = R"({"version":1,"kind":"sessionEnd","nodeID":"eu-node-1"})";

// Distinct valid nonces: the hex of n's decimal digits, left-padded with '0' to 32 characters; for
// n = 1 that is 30 zeros followed by "31".
std::string nonceOf(int n) {
  std::string hex = platform::encodeHex(platform::toBytes(std::to_string(n)));
  return std::string(32 - hex.size(), '0') + hex;
}

struct signedRequest {
  std::string timestamp;
  std::string nonce;
  std::string signature;
  platform::http::headerMap headers() const {
    platform::http::headerMap h;
    h.add("X-VeltHarrow-Timestamp", timestamp);
    h.add("X-VeltHarrow-Nonce", nonce);
    h.add("X-VeltHarrow-Signature", signature);
    return h;
  }
};

// Always signs for POST on the events path, so calls that change the method or path against this
// signature must fail.
signedRequest sign(std::string timestamp, std::string nonce, std::string_view text = body) {
  auto mac = service::relayNodeSignature(secret, "POST", service::relayNodeEventsPath, timestamp, nonce, text);
  return {timestamp, nonce, platform::encodeHex(mac)};
}

// Formatting from a time point guarantees the accepted timestamp form.
signedRequest signAt(timePoint at, std::string nonce) { return sign(service::formatRelayNodeTimestamp(at), nonce); }

bool check(relayNodeAuthenticator& a, const signedRequest& r, timePoint now, std::string_view text = body) {
  return a.authenticate("POST", service::relayNodeEventsPath, r.headers(), text, now);
}

// Pins relayNodeSignature to a fixed output, so any change to how the signing text is assembled
// fails here.
TEST(RelayNodeSignature, MatchesTheKnownVector) {
  const std::string eventBody =
      R"({"version":1,"kind":"sessionEnd","nodeID":"eu-node-1","allocationID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("accountKey":"84e41e34c79b74c0293d7c50a241b4b0106df0cd2c10987dd1f7723fc1ba727d","observedAtMilliseconds":1735732800000})";
  auto mac = service::relayNodeSignature(secret, "POST", "/internal/v1/relay-events", "20250101120000.000",
                                         "00112233445566778899aabbccddeeff", eventBody);
  EXPECT_EQ(platform::encodeHex(mac), "af2aa7cc24e0ce5d23ef3a991d68ab1c4ff8eaeabcf641598b8b0ee4244f0b51");
}

// Each accepted string must format back to itself, so every instant has one spelling; a leap day
// passes only in a leap year.
TEST(RelayNodeTimestamp, OneStrictForm) {
  EXPECT_EQ(service::formatRelayNodeTimestamp(t0 + 7ms), "20250101120000.007");
  struct row {
    std::string_view text;
    bool parses;
  } rows[] = {
      {"20250101120000.007", true},   {"20240229235959.999", true},  {"20250101120000.00", false},
      {"20250101120000.0000", false}, {"20250101120000.000Z", false}, {"20250230120000.000", false},
      {"20230229120000.000", false},  {"20250101240000.000", false}, {"20250101126000.000", false},
      {"20250101120060.000", false},  {"20251301120000.000", false}, {"20250001120000.000", false},
      {"2025010112000a.000", false},  {"20250101120000,000", false}, {"+0250101120000.000", false},
      {"", false},
  };
  for (const auto& r : rows) {
    auto parsed = service::parseRelayNodeTimestamp(r.text);
    EXPECT_EQ(parsed.has_value(), r.parses) << r.text;
    if (parsed) EXPECT_EQ(service::formatRelayNodeTimestamp(*parsed), r.text);
  }
  // The parsed value equals t0 plus 7 ms, matching the formatting check above.
  EXPECT_EQ(service::parseRelayNodeTimestamp("20250101120000.007"), t0 + 7ms);
}

TEST(RelayNodeAuthenticator, Checks) {
  const std::string nonce = "00112233445566778899aabbccddeeff";
  std::string upperNonce = "00112233445566778899AABBCCDDEEFF";
  // The upper-cased signature row is accepted, so signature hex is case-insensitive while nonce
  // hex is not.
  auto upperSignature = signAt(t0, nonce);
  for (char& c : upperSignature.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto wrongMac = signAt(t0, nonce);
  // Replacing the first character with a different digit always changes the decoded MAC.
  wrongMac.signature[0] = wrongMac.signature[0] == '0' ? '1' : '0';
  // Rows cover timestamp shape, both inclusive edges of the 120 s window, nonce shape, and the
  // signature's case, length and value.
  struct row {
    const char* name;
    signedRequest request;
    bool accepted;
  } rows[] = {
      {"current", signAt(t0, nonce), true},
      {"17 characters", sign("20250101120000.00", nonce), false},
      {"19 characters", sign("20250101120000.0000", nonce), false},
      {"two millisecond digits", sign("2025010112000.000", nonce), false},
      {"zone suffix", sign("20250101120000.000Z", nonce), false},
      {"30 February", sign("20250230120000.000", nonce), false},
      {"120 s old", signAt(t0 - 120s, nonce), true},
      {"120 s ahead", signAt(t0 + 120s, nonce), true},
      {"120.001 s old", signAt(t0 - 120001ms, nonce), false},
      {"120.001 s ahead", signAt(t0 + 120001ms, nonce), false},
      {"upper-case nonce", signAt(t0, upperNonce), false},
      {"short nonce", signAt(t0, nonce.substr(1)), false},
      {"upper-case signature", upperSignature, true},
      {"wrong MAC", wrongMac, false},
      {"short signature", {service::formatRelayNodeTimestamp(t0), nonce, upperSignature.signature.substr(2)}, false},
  };
  for (const auto& r : rows) {
    // A fresh authenticator per row, so nonceCount is 1 exactly when the row was accepted.
    relayNodeAuthenticator a(secret);
    EXPECT_EQ(check(a, r.request, t0), r.accepted) << r.name;
    EXPECT_EQ(a.nonceCount(), r.accepted ? 1u : 0u) << r.name;
  }
}

TEST(RelayNodeAuthenticator, SignsMethodPathAndBody) {
  relayNodeAuthenticator a(secret);
  auto r = signAt(t0, nonceOf(1));
  // A different method, a path with a trailing slash and a body with a trailing space each change
  // the signed text; all three are refused and store nothing.
  EXPECT_FALSE(a.authenticate("PUT", service::relayNodeEventsPath, r.headers(), body, t0));
  EXPECT_FALSE(a.authenticate("POST", "/internal/v1/relay-events/", r.headers(), body, t0));
  EXPECT_FALSE(a.authenticate("POST", service::relayNodeEventsPath, r.headers(), std::string(body) + " ", t0));
  EXPECT_EQ(a.nonceCount(), 0u);
  // The first value of each header counts.
  auto h = r.headers();
  // The appended all-zero signature would fail, so acceptance shows the original first signature
  // was used; the nonce is still fresh because the refusals above stored nothing.
  h.add("X-VeltHarrow-Signature", std::string(64, '0'));
  EXPECT_TRUE(a.authenticate("POST", service::relayNodeEventsPath, h, body, t0));
}

TEST(RelayNodeAuthenticator, WrongMacLeavesTheTableUntouched) {
  relayNodeAuthenticator a(secret);
  ASSERT_TRUE(check(a, signAt(t0, nonceOf(1)), t0));
  // Signed for t0+200 s and checked at that time, so only the altered MAC can make it fail.
  auto bad = signAt(t0 + 200s, nonceOf(2));
  bad.signature[5] = bad.signature[5] == 'a' ? 'b' : 'a';
  // Long after the first entry expired: a bad MAC neither prunes nor adds.
  EXPECT_FALSE(check(a, bad, t0 + 200s));
  // The first entry's expiry, t0+120 s, has passed, yet it remains because pruning happens only
  // after a MAC matches.
  EXPECT_EQ(a.nonceCount(), 1u);
  EXPECT_TRUE(check(a, signAt(t0 + 200s, nonceOf(3)), t0 + 200s));
  // A valid request at t0+200 s prunes the old entry and adds its own, so the count stays at 1.
  EXPECT_EQ(a.nonceCount(), 1u);
}

TEST(RelayNodeAuthenticator, ReplaysAreRefusedWhileTheTimestampPasses) {
  {
    relayNodeAuthenticator a(secret);
    auto r = signAt(t0, nonceOf(1));
    ASSERT_TRUE(check(a, r, t0));
    // The entry expires at t0+120 s and is kept while its time is not before now, so the replays
    // at +60 s and +120 s are both refused.
    EXPECT_FALSE(check(a, r, t0 + 60s));
    EXPECT_FALSE(check(a, r, t0 + 120s));
  }
  {
    // The sender's clock runs 60 s ahead: its timestamp passes until t + 180 s.
    relayNodeAuthenticator a(secret);
    // forgetAt = max(t0, t0+60 s) + 120 s = t0+180 s.
    auto r = signAt(t0 + 60s, nonceOf(2));
    ASSERT_TRUE(check(a, r, t0));
    EXPECT_FALSE(check(a, r, t0 + 150s));
    EXPECT_FALSE(check(a, r, t0 + 180s));
    // Once the timestamp no longer passes, the entry may go.
    EXPECT_TRUE(check(a, signAt(t0 + 181s, nonceOf(3)), t0 + 181s));
    EXPECT_EQ(a.nonceCount(), 1u);
  }
}

TEST(RelayNodeAuthenticator, FullTableRefusesUntilEntriesExpire) {
  relayNodeAuthenticator a(secret);
  const std::string ts = service::formatRelayNodeTimestamp(t0);
  // Fills the table with distinct nonces that all expire at t0+120 s.
  for (int i = 0; i < static_cast<int>(service::relayNodeNonceTableEntries); ++i)
    ASSERT_TRUE(check(a, sign(ts, nonceOf(i)), t0)) << i;
  EXPECT_EQ(a.nonceCount(), service::relayNodeNonceTableEntries);
  const int next = static_cast<int>(service::relayNodeNonceTableEntries);
  // At +100 s and +120 s nothing has expired (an expiry equal to now is kept), so a valid new
  // nonce is refused.
  EXPECT_FALSE(check(a, signAt(t0 + 100s, nonceOf(next)), t0 + 100s));
  EXPECT_FALSE(check(a, signAt(t0 + 120s, nonceOf(next)), t0 + 120s));
  EXPECT_EQ(a.nonceCount(), service::relayNodeNonceTableEntries);
  // At +120.001 s every earlier entry is pruned at once, because they all share the same expiry.
  EXPECT_TRUE(check(a, signAt(t0 + 120001ms, nonceOf(next)), t0 + 120001ms));
  EXPECT_EQ(a.nonceCount(), 1u);
}

TEST(RelayNodeAuthenticator, Construction) {
  // 31 bytes is one below the minimum; dropping the last base64 character of the 32-byte secret
  // leaves text the decoder refuses here.
  const std::string thirtyTwo = platform::encodeBase64(platform::bytes(32, 7));
  const std::string thirtyOne = platform::encodeBase64(platform::bytes(31, 7));
  // Whitespace-only input trims to empty, which gives success with a null pointer.
  auto blank = newRelayNodeAuthenticator("  \t");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, nullptr);
  // Surrounding whitespace is trimmed before decoding.
  auto good = newRelayNodeAuthenticator(" " + thirtyTwo + "\n");
  ASSERT_TRUE(good);
  EXPECT_NE(*good, nullptr);
  for (std::string bad : {thirtyOne, std::string("not base64!"), thirtyTwo.substr(0, thirtyTwo.size() - 1)}) {
    auto refused = newRelayNodeAuthenticator(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "relay node internal secret must contain at least 32 bytes");
  }
}

}  // namespace
}  // namespace relayplane
