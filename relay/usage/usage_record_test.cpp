/*
 * Tests of the usage ledger record: decoding, validation, encoding and receipts. Golden lines from
 * the fixture file must decode, validate, re-encode byte for byte and hash to their stored
 * receipts. Other cases cover the encoder's fixed key order and its dropping of empty values, the
 * decoder's refusal of malformed or oversized text, the validation rules with their exact texts
 * and which rule reports first, the usage key shape, and how the retention refusal keeps its
 * cutoff through wrapping. Records to vary come from validClientRecord and validRelayRecord, which
 * each case copies and changes.
 */
#include "relay/usage/usage_record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "relay/usage/usage_record_test_support.hpp"

namespace usage {
namespace {

using namespace usage::testing;

// Each line is decoded, validated and encoded again with encodeUsageLedgerLine, and must match to
// the byte, so any change to key order or number spelling in the encoder breaks this test. The
// receipt is checked two ways, from the decoded event and from the raw line with its newline
// dropped, so both routes must hash the same text.
TEST(UsageRecord, GoldenLinesRoundTripByteForByteWithTheirReceipts) {
  auto vectors = loadRecordVectors();
  // Exactly four fixtures are expected; adding or removing one means changing this count.
  ASSERT_EQ(vectors.size(), 4u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    ASSERT_FALSE(v.line.empty());
    ASSERT_EQ(v.line.back(), '\n');
    auto decoded = decodeUsageLedgerEvent(v.line);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_FALSE(validateUsageLedgerEvent(*decoded)) << validateUsageLedgerEvent(*decoded).text();
    EXPECT_EQ(encodeUsageLedgerLine(*decoded), v.line);
    EXPECT_EQ(relayUsageReceipt(*decoded), v.receipt);
    EXPECT_EQ(relayUsageReceiptOfEncoding(v.line.substr(0, v.line.size() - 1)), v.receipt);
  }
}

TEST(UsageRecord, EncoderWritesTheFirstFiveKeysAlwaysAndLeavesEmptyOnesOut) {
  // Encoding a default event shows the five keys that are written even when zero or empty; every
  // later key appears only when set, in a fixed order.
  usageLedgerEvent e;  // everything zero: only keys 1-5 appear
  EXPECT_EQ(encodeUsageLedgerEvent(e),
            R"({"version":0,"eventID":"","source":"","accountKey":"","endedAtMilliseconds":0})");
  e = validClientRecord("x", 5);
  e.experienceMeasured = true;
  e.firstFrameMilliseconds = 7;
  e.recoveryAttemptCount = 2;
  // A zero inside the array is still written, and the largest uint64 value must print in full as
  // an integer.
  e.recoveryDurationsMilliseconds = {0, 18446744073709551615u};
  // Zeroing this drops the key that validClientRecord's 1000 would otherwise add, which is why it
  // is absent from the expected text.
  e.localDirectMilliseconds = 0;
  const std::string expected = R"({"version":1,"eventID":")" + usageKey("x") +
                               R"(","source":"clientSessionReport","accountKey":")" + usageKey("account") +
                               R"(","endedAtMilliseconds":5,"result":"completed","experienceMeasured":true,)"
                               R"("firstFrameMilliseconds":7,"recoveryAttemptCount":2,)"
                               R"("recoveryDurationsMilliseconds":[0,18446744073709551615]})";
  EXPECT_EQ(encodeUsageLedgerEvent(e), expected);
  // The line form is the same text plus one newline.
  EXPECT_EQ(encodeUsageLedgerLine(e), expected + "\n");
}

// The receipt is the hex SHA-256 of the 34-byte prefix followed by the encoded event without its
// newline, so changing the prefix constant or the encoder's output changes every receipt. A
// one-byte change to a counter must give a different receipt.
TEST(UsageRecord, ReceiptIsSha256OfPrefixAndLineWithoutNewline) {
  usageLedgerEvent e = validRelayRecord();
  std::string input = "VeltHarrow durable relay usage/v1:" + encodeUsageLedgerEvent(e);
  ASSERT_EQ(std::string(usageReceiptPrefix).size(), 34u);
  EXPECT_EQ(relayUsageReceipt(e), platform::encodeHex(platform::sha256(platform::asBytes(input))));
  usageLedgerEvent other = e;
  other.authoritativeUDPRelayBytes += 1;
  EXPECT_NE(relayUsageReceipt(other), relayUsageReceipt(e));
}

TEST(UsageRecord, DecoderIsStrictAndBounded) {
  const std::string good = encodeUsageLedgerEvent(validRelayRecord());
  // Dropping the first and last characters of the encoded object leaves its inner key-value list,
  // so a case can add one more pair inside fresh braces.
  const std::string body = good.substr(1, good.size() - 2);
  struct refusal {
    const char* name;
    std::string text;
  };
  // Refused are unknown keys, anything after the single object, non-object values, blank text,
  // negative, fractional or exponent numbers, a version above 65535, a number where a boolean
  // belongs, a text longer than maximumUsageRecordBytes and a truncated object.
  const refusal refused[] = {
      {"unknown key", "{" + body + R"(,"allocationHash":"ab"})"},
      {"trailing text", good + "x"},
      {"a second object", good + good},
      {"an array", "[" + good + "]"},
      {"a string", R"("record")"},
      {"blank", "   "},
      {"negative count", "{" + body + R"(,"recoveryAttemptCount":-1})"},
      {"fraction", "{" + body + R"(,"firstFrameMilliseconds":1.5})"},
      {"exponent", "{" + body + R"(,"firstFrameMilliseconds":1e3})"},
      {"version beyond 16 bits", R"({"version":65536})"},
      {"boolean as number", "{" + body + R"(,"experienceMeasured":1})"},
      {"too long", "{" + body + std::string(maximumUsageRecordBytes, ' ') + "}"},
      {"cut short", good.substr(0, good.size() - 3)},
  };
  for (const auto& r : refused) EXPECT_FALSE(decodeUsageLedgerEvent(r.text).has_value()) << r.name;
  // White space around the one object is fine.
  auto spaced = decodeUsageLedgerEvent(" \t" + good + " \r");
  ASSERT_TRUE(spaced.has_value());
  // Surrounding white space is trimmed without losing anything: the result equals the original
  // record.
  EXPECT_EQ(*spaced, validRelayRecord());
}

// Each case starts from a valid client or relay record, applies one change and compares the whole
// error text, with an empty expected text marking a valid record. End times run from 1 up to
// 2^63-1, with 0 and 2^63 both refused. Cases with two changes pin which check reports first: the
// general event checks before the client result, and the client result before the cohort.
TEST(UsageRecord, ValidationRulesInOrderWithTheirTexts) {
  struct rule {
    const char* name;
    std::function<void(usageLedgerEvent&)> change;
    bool relay;  // start from the relay record instead of the client one
    const char* text;  // "" = valid
  };
  const rule rules[] = {
      {"valid client", [](usageLedgerEvent&) {}, false, ""},
      {"valid relay", [](usageLedgerEvent&) {}, true, ""},
      {"version 2", [](usageLedgerEvent& e) { e.version = 2; }, false, "invalid usage ledger event"},
      {"upper-case event ID", [](usageLedgerEvent& e) { e.eventID[0] = 'A'; e.eventID[1] = 'B'; }, false,
       "invalid usage ledger event"},
      {"short account key", [](usageLedgerEvent& e) { e.accountKey.pop_back(); }, true, "invalid usage ledger event"},
      {"unknown source", [](usageLedgerEvent& e) { e.source = "other"; }, false, "invalid usage ledger event"},
      {"end 0", [](usageLedgerEvent& e) { e.endedAtMilliseconds = 0; }, true, "invalid usage ledger event"},
      {"end 2^63", [](usageLedgerEvent& e) { e.endedAtMilliseconds = std::uint64_t{1} << 63; }, true,
       "invalid usage ledger event"},
      {"end 2^63-1", [](usageLedgerEvent& e) { e.endedAtMilliseconds = (std::uint64_t{1} << 63) - 1; }, true, ""},
      // rule 1 decides before rule 2
      {"version and result", [](usageLedgerEvent& e) { e.version = 0; e.result = "odd"; }, false,
       "invalid usage ledger event"},
      {"no result", [](usageLedgerEvent& e) { e.result.clear(); }, false, "invalid client usage ledger event"},
      {"result userEnded", [](usageLedgerEvent& e) { e.result = "userEnded"; }, false, ""},
      {"bad cohort", [](usageLedgerEvent& e) { e.rolloutCohort = "Included"; }, false,
       "invalid client rollout cohort"},
      {"cohort excluded", [](usageLedgerEvent& e) { e.rolloutCohort = "excluded"; }, false, ""},
      // rule 2's result check comes before its cohort check
      {"result and cohort", [](usageLedgerEvent& e) { e.result = "x"; e.rolloutCohort = "x"; }, false,
       "invalid client usage ledger event"},
      {"unmeasured with first frame", [](usageLedgerEvent& e) { e.firstFrameMilliseconds = 1; }, false,
       "invalid client experience ledger event"},
      {"unmeasured with attempts", [](usageLedgerEvent& e) { e.recoveryAttemptCount = 1; }, false,
       "invalid client experience ledger event"},
      {"unmeasured with durations", [](usageLedgerEvent& e) { e.recoveryDurationsMilliseconds = {5}; }, false,
       "invalid client experience ledger event"},
      {"measured, no first frame", [](usageLedgerEvent& e) { e.experienceMeasured = true; }, false,
       "invalid client experience ledger event"},
      {"measured failed, no first frame, no attempts",
       [](usageLedgerEvent& e) { e.experienceMeasured = true; e.result = "failed"; }, false, ""},
      {"measured failed, no first frame, one attempt",
       [](usageLedgerEvent& e) {
         // A measured failed session may lack a first frame only while it has no recovery
         // attempts.
         e.experienceMeasured = true;
         e.result = "failed";
         e.recoveryAttemptCount = 1;
       },
       false, "invalid client experience ledger event"},
      {"more durations than attempts",
       [](usageLedgerEvent& e) {
         // Two durations against one attempt are refused: durations may not outnumber attempts.
         e.experienceMeasured = true;
         e.firstFrameMilliseconds = 3;
         e.recoveryAttemptCount = 1;
         e.recoveryDurationsMilliseconds = {1, 2};
       },
       false, "invalid client experience ledger event"},
      {"32 attempts",
       [](usageLedgerEvent& e) {
         // Thirty-two recovery attempts is the largest accepted count; the next case shows 33
         // refused.
         e.experienceMeasured = true;
         e.firstFrameMilliseconds = 3;
         e.recoveryAttemptCount = 32;
       },
       false, ""},
      {"33 attempts",
       [](usageLedgerEvent& e) {
         e.experienceMeasured = true;
         e.firstFrameMilliseconds = 3;
         e.recoveryAttemptCount = 33;
       },
       false, "invalid client experience ledger event"},
      {"relay with result", [](usageLedgerEvent& e) { e.result = "completed"; }, true,
       "invalid relay usage ledger event"},
      {"relay with cohort", [](usageLedgerEvent& e) { e.rolloutCohort = "included"; }, true,
       "invalid relay usage ledger event"},
      // nothing else of a relay record is looked at
      {"relay with client figures",
       [](usageLedgerEvent& e) {
         e.experienceMeasured = true;
         e.recoveryAttemptCount = 90;
         e.localDirectMilliseconds = 4;
       },
       true, ""},
  };
  for (const auto& r : rules) {
    usageLedgerEvent e = r.relay ? validRelayRecord() : validClientRecord();
    r.change(e);
    EXPECT_EQ(validateUsageLedgerEvent(e).text(), r.text) << r.name;
  }
  // Besides its text, the missing-result refusal must match errInvalidClientUsageLedgerEvent
  // through is().
  EXPECT_TRUE(validateUsageLedgerEvent([] {
                usageLedgerEvent e = validClientRecord();
                e.result.clear();
                return e;
              }()).is(errInvalidClientUsageLedgerEvent));
}

// A usage key is exactly 64 hex characters: 63 or 65 characters, upper-case letters, a letter past
// f and an empty text are all refused.
TEST(UsageRecord, UsageKeyShape) {
  EXPECT_TRUE(validUsageKey(usageKey("a")));
  EXPECT_TRUE(validUsageKey(std::string(64, '0')));
  EXPECT_FALSE(validUsageKey(std::string(63, '0')));
  EXPECT_FALSE(validUsageKey(std::string(65, '0')));
  EXPECT_FALSE(validUsageKey(std::string(64, 'A')));
  EXPECT_FALSE(validUsageKey(std::string(63, '0') + "g"));
  EXPECT_FALSE(validUsageKey(""));
}

// The retention refusal stores its cutoff milliseconds, read back by usageLedgerRetentionCutoff
// even after wrap adds context, and a negative cutoff comes back unchanged. Errors of other kinds
// yield no cutoff, and neither does a new error made from the same text, so the cutoff is tied to
// the error itself and not to its message.
TEST(UsageRecord, RetentionErrorCarriesItsCutoffThroughWrapping) {
  platform::error err = usageLedgerRetentionError(-5);
  EXPECT_EQ(err.text(), "usage ledger event is older than the collector retention window");
  EXPECT_TRUE(err.is(errUsageLedgerRetention));
  EXPECT_EQ(usageLedgerRetentionCutoff(err), -5);
  platform::error wrapped = platform::wrap(usageLedgerRetentionError(1767225600000), "forward relay usage");
  EXPECT_TRUE(wrapped.is(errUsageLedgerRetention));
  EXPECT_EQ(usageLedgerRetentionCutoff(wrapped), 1767225600000);
  EXPECT_FALSE(usageLedgerRetentionCutoff(errInvalidUsageLedgerEvent).has_value());
  // A look-alike text is not the refusal.
  EXPECT_FALSE(usageLedgerRetentionCutoff(platform::makeError(err.text())).has_value());
}

}  // namespace
}  // namespace usage
